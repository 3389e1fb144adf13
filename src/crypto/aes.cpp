/*
 * Encrypts whole 16-byte blocks through an OpenSSL cipher context that holds the expanded key.
 * create() chooses the AES variant by key length and hands out an object only once its context is
 * fully set up. Each later call reuses that context, so one object must not be used by two threads
 * at once.
 */
#include "crypto/aes.h"

#include <algorithm>
#include <cassert>
#include <climits>

#include <openssl/evp.h>

#include "crypto/openssl_util.h"

namespace brenvo::crypto {

// The deleter is defined here because the header only forward-declares the context type.
void AesBlockCipher::CtxFree::operator()(evp_cipher_ctx_st* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }

AesBlockCipher::AesBlockCipher(std::unique_ptr<evp_cipher_ctx_st, CtxFree> ctx) noexcept : ctx_(std::move(ctx)) {}
// A moved-from object has a null context and must not encrypt until it is assigned a new one.
AesBlockCipher::AesBlockCipher(AesBlockCipher&&) noexcept = default;
AesBlockCipher& AesBlockCipher::operator=(AesBlockCipher&&) noexcept = default;
AesBlockCipher::~AesBlockCipher() = default;

Result<AesBlockCipher, CryptoError> AesBlockCipher::create(ByteView key) {
    // A 24-byte key, though valid for AES, is refused like any other length.
    const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_ecb()
                               : key.size() == 32 ? EVP_aes_256_ecb()
                                                  : nullptr;
    if (cipher == nullptr) return fail(CryptoError{CryptoError::Kind::InvalidKeyLength, "AesBlockCipher::create"});
    std::unique_ptr<evp_cipher_ctx_st, CtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key.data(), nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
        ossl::clear_errors();
        return fail(CryptoError{CryptoError::Kind::BackendFailure, "AesBlockCipher::create"});
    }
    return AesBlockCipher(std::move(ctx));
}

void AesBlockCipher::encrypt_blocks(ByteView in, MutableByteView out) noexcept {
    assert(in.size() % kBlockSize == 0);
    assert(out.size() >= in.size());
    assert(ctx_);
    // With asserts off, this rounds down to whole blocks that fit both buffers: 40 bytes in and 40
    // out process 32 and leave the last 8 output bytes untouched.
    std::size_t remaining = std::min(in.size(), out.size()) / kBlockSize * kBlockSize;
    const std::uint8_t* src = in.data();
    std::uint8_t* dst = out.data();
    // EVP takes an int length; huge buffers go in block-aligned chunks.
    constexpr std::size_t kMaxChunk = (INT_MAX / kBlockSize) * kBlockSize;
    while (remaining > 0) {
        // Chunks that end on a block boundary leave no partial block in the context for the next
        // call.
        const std::size_t chunk = std::min(remaining, kMaxChunk);
        int written = 0;
        // ECB without padding over whole blocks cannot fail once initialised.
        [[maybe_unused]] const int ok = EVP_EncryptUpdate(ctx_.get(), dst, &written, src, static_cast<int>(chunk));
        assert(ok == 1 && static_cast<std::size_t>(written) == chunk);
        src += chunk;
        dst += chunk;
        remaining -= chunk;
    }
}

void AesBlockCipher::encrypt_block(const std::uint8_t in[16], std::uint8_t out[16]) noexcept {
    encrypt_blocks(ByteView(in, kBlockSize), MutableByteView(out, kBlockSize));
}

}  // namespace brenvo::crypto
