#pragma once
// AES-GCM (128- or 256-bit key) with a 12-byte nonce and a detached 16-byte tag, as
// SRTP/SRTCP (AEAD_AES_128_GCM, AEAD_AES_256_GCM) use it.

#include <cstdint>
#include <memory>
#include <span>

#include "base/bytes.h"
#include "base/result.h"
#include "crypto/error.h"

struct evp_cipher_ctx_st;

namespace brenvo::crypto {

class AesGcm {
public:
    static constexpr std::size_t kNonceSize = 12;
    static constexpr std::size_t kTagSize = 16;

    // Key of 16 or 32 bytes; its schedule is held by one OpenSSL context, cleansed on free.
    static Result<AesGcm, CryptoError> create(ByteView key);

    AesGcm(AesGcm&&) noexcept;
    AesGcm& operator=(AesGcm&&) noexcept;
    AesGcm(const AesGcm&) = delete;
    AesGcm& operator=(const AesGcm&) = delete;
    ~AesGcm();
    // A second context with the same key schedule.
    Result<AesGcm, CryptoError> clone() const;

    // Encrypts plaintext into the first plaintext.size() bytes of out_ciphertext (which
    // may be the plaintext buffer itself) and writes the tag. A nonce must never be
    // used twice with one key; choosing it is the caller's job.
    Result<void, CryptoError> seal(ByteView nonce12, ByteView aad, ByteView plaintext,
                                   MutableByteView out_ciphertext, std::span<std::uint8_t, 16> out_tag);

    // Decrypts into the first ciphertext.size() bytes of out_plaintext (which may be
    // the ciphertext buffer itself) and checks the tag. On any failure those bytes are
    // zeroed before returning, so no unauthenticated plaintext is released; the caller
    // must not use the output unless the result is a success. (Decrypting in place
    // therefore destroys a forged packet's ciphertext; decrypt to a scratch buffer if
    // it must be kept.)
    Result<void, CryptoError> open(ByteView nonce12, ByteView aad, ByteView ciphertext, ByteView tag16,
                                   MutableByteView out_plaintext);

private:
    struct CtxFree { void operator()(evp_cipher_ctx_st* ctx) const noexcept; };
    explicit AesGcm(std::unique_ptr<evp_cipher_ctx_st, CtxFree> ctx) noexcept;

    std::unique_ptr<evp_cipher_ctx_st, CtxFree> ctx_;
};

}  // namespace brenvo::crypto
