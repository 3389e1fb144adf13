#pragma once
// Raw AES block encryption (AES-128 or AES-256), the building block of the counter
// modes (SRTP's AES-CM, key derivation). Only the forward direction is offered.

#include <cstdint>
#include <memory>

#include "base/bytes.h"
#include "base/result.h"
#include "crypto/error.h"

struct evp_cipher_ctx_st;

namespace brenvo::crypto {

class AesBlockCipher {
public:
    static constexpr std::size_t kBlockSize = 16;

    // Key of 16 (AES-128) or 32 (AES-256) bytes. The key schedule lives only inside
    // the OpenSSL context, which is cleansed when freed.
    static Result<AesBlockCipher, CryptoError> create(ByteView key);

    AesBlockCipher(AesBlockCipher&&) noexcept;
    AesBlockCipher& operator=(AesBlockCipher&&) noexcept;
    AesBlockCipher(const AesBlockCipher&) = delete;
    AesBlockCipher& operator=(const AesBlockCipher&) = delete;
    ~AesBlockCipher();

    // Encrypts in.size() / 16 independent blocks (ECB) in one call. in.size() must be
    // a multiple of 16 and out at least as large; in and out may be the same buffer
    // (exactly, not partially overlapping). Makes no allocation. A violated size
    // precondition asserts in debug builds; otherwise only the whole blocks that fit
    // in both buffers are processed.
    void encrypt_blocks(ByteView in, MutableByteView out) noexcept;
    void encrypt_block(const std::uint8_t in[16], std::uint8_t out[16]) noexcept;

private:
    struct CtxFree { void operator()(evp_cipher_ctx_st* ctx) const noexcept; };
    explicit AesBlockCipher(std::unique_ptr<evp_cipher_ctx_st, CtxFree> ctx) noexcept;

    std::unique_ptr<evp_cipher_ctx_st, CtxFree> ctx_;
};

}  // namespace brenvo::crypto
