#include "crypto/gcm.h"

#include <climits>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "base/secret.h"
#include "crypto/openssl_util.h"

namespace brenvo::crypto {

namespace {

using Kind = CryptoError::Kind;

// One EVP call takes an int length. GCM itself stops at 2^36 - 32 bytes, far above
// any packet, so larger inputs are simply refused.
constexpr std::size_t kMaxLength = INT_MAX;

// The direction is known at each call site, so the update goes straight to it rather
// than through EVP_CipherUpdate's dispatch on the context's direction.
using UpdateFn = int (*)(EVP_CIPHER_CTX*, unsigned char*, int*, const unsigned char*, int);

inline bool feed_aad(EVP_CIPHER_CTX* ctx, UpdateFn update, ByteView aad) {
    if (aad.empty()) return true;
    int n = 0;
    return update(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1;
}

inline bool feed_data(EVP_CIPHER_CTX* ctx, UpdateFn update, ByteView in, std::uint8_t* out) {
    if (in.empty()) return true;
    int n = 0;
    return update(ctx, out, &n, in.data(), static_cast<int>(in.size())) == 1 &&
           static_cast<std::size_t>(n) == in.size();
}

}  // namespace

void AesGcm::CtxFree::operator()(evp_cipher_ctx_st* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }

AesGcm::AesGcm(std::unique_ptr<evp_cipher_ctx_st, CtxFree> ctx) noexcept : ctx_(std::move(ctx)) {}
AesGcm::AesGcm(AesGcm&&) noexcept = default;
AesGcm& AesGcm::operator=(AesGcm&&) noexcept = default;
AesGcm::~AesGcm() = default;

Result<AesGcm, CryptoError> AesGcm::clone() const {
    std::unique_ptr<evp_cipher_ctx_st, CtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx_ || !ctx || EVP_CIPHER_CTX_copy(ctx.get(), ctx_.get()) != 1) {
        ossl::clear_errors();
        return fail(CryptoError{Kind::BackendFailure, "AesGcm::clone"});
    }
    return AesGcm(std::move(ctx));
}

Result<AesGcm, CryptoError> AesGcm::create(ByteView key) {
    const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_gcm()
                               : key.size() == 32 ? EVP_aes_256_gcm()
                                                  : nullptr;
    if (cipher == nullptr) return fail(CryptoError{Kind::InvalidKeyLength, "AesGcm::create"});
    std::unique_ptr<evp_cipher_ctx_st, CtxFree> ctx(EVP_CIPHER_CTX_new());
    // The key is set once; each seal/open only sets the nonce and the direction.
    if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), nullptr, 1) != 1) {
        ossl::clear_errors();
        return fail(CryptoError{Kind::BackendFailure, "AesGcm::create"});
    }
    return AesGcm(std::move(ctx));
}

Result<void, CryptoError> AesGcm::seal(ByteView nonce12, ByteView aad, ByteView plaintext,
                                       MutableByteView out_ciphertext, std::span<std::uint8_t, 16> out_tag) {
    if (nonce12.size() != kNonceSize) return fail(CryptoError{Kind::InvalidNonceLength, "AesGcm::seal"});
    if (out_ciphertext.size() < plaintext.size() || plaintext.size() > kMaxLength || aad.size() > kMaxLength) {
        return fail(CryptoError{Kind::InvalidLength, "AesGcm::seal"});
    }
    EVP_CIPHER_CTX* ctx = ctx_.get();
    // The tag is read straight from the provider: the request is built here instead of
    // by EVP_CIPHER_CTX_ctrl, which would translate the same request on every packet.
    OSSL_PARAM tag_request[2] = {
        {OSSL_CIPHER_PARAM_AEAD_TAG, OSSL_PARAM_OCTET_STRING, out_tag.data(), kTagSize, OSSL_PARAM_UNMODIFIED},
        OSSL_PARAM_END,
    };
    int n = 0;
    // GCM's final step emits nothing; the tag buffer serves as EVP's output pointer.
    if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce12.data()) != 1 ||
        !feed_aad(ctx, EVP_EncryptUpdate, aad) || !feed_data(ctx, EVP_EncryptUpdate, plaintext, out_ciphertext.data()) ||
        EVP_EncryptFinal_ex(ctx, out_tag.data(), &n) != 1 || EVP_CIPHER_CTX_get_params(ctx, tag_request) != 1 ||
        tag_request[0].return_size != kTagSize) {
        ossl::clear_errors();
        secure_wipe(out_ciphertext.data(), plaintext.size());
        return fail(CryptoError{Kind::BackendFailure, "AesGcm::seal"});
    }
    return {};
}

Result<void, CryptoError> AesGcm::open(ByteView nonce12, ByteView aad, ByteView ciphertext, ByteView tag16,
                                       MutableByteView out_plaintext) {
    if (nonce12.size() != kNonceSize) return fail(CryptoError{Kind::InvalidNonceLength, "AesGcm::open"});
    if (tag16.size() != kTagSize || out_plaintext.size() < ciphertext.size() || ciphertext.size() > kMaxLength ||
        aad.size() > kMaxLength) {
        return fail(CryptoError{Kind::InvalidLength, "AesGcm::open"});
    }
    EVP_CIPHER_CTX* ctx = ctx_.get();
    // OpenSSL copies the expected tag; the const_cast only satisfies its signature. As
    // in seal, the request goes to the provider as it is.
    const OSSL_PARAM tag_given[2] = {
        {OSSL_CIPHER_PARAM_AEAD_TAG, OSSL_PARAM_OCTET_STRING, const_cast<std::uint8_t*>(tag16.data()), kTagSize,
         OSSL_PARAM_UNMODIFIED},
        OSSL_PARAM_END,
    };
    if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce12.data()) != 1 ||
        !feed_aad(ctx, EVP_DecryptUpdate, aad) || !feed_data(ctx, EVP_DecryptUpdate, ciphertext, out_plaintext.data()) ||
        EVP_CIPHER_CTX_set_params(ctx, tag_given) != 1) {
        ossl::clear_errors();
        secure_wipe(out_plaintext.data(), ciphertext.size());
        return fail(CryptoError{Kind::BackendFailure, "AesGcm::open"});
    }
    std::uint8_t final_block[16];  // GCM's final step emits nothing; EVP still wants a buffer
    int n = 0;
    // Final compares the tag in constant time; until it says yes the output is not ours to release.
    if (EVP_DecryptFinal_ex(ctx, final_block, &n) != 1) {
        ossl::clear_errors();
        secure_wipe(out_plaintext.data(), ciphertext.size());
        return fail(CryptoError{Kind::AuthenticationFailed, "AesGcm::open"});
    }
    return {};
}

}  // namespace brenvo::crypto
