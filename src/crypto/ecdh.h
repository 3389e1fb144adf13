#pragma once
// P-256 Diffie-Hellman key agreement. The private scalar always comes from the
// caller: the library draws no randomness.

#include <array>
#include <cstdint>

#include "base/bytes.h"
#include "base/result.h"
#include "base/secret.h"
#include "crypto/error.h"

namespace brenvo::crypto {

class P256KeyPair {
public:
    // A 32-byte big-endian scalar d with 1 <= d < n; anything else is InvalidPrivateKey.
    static Result<P256KeyPair, CryptoError> from_private(ByteView private32);

    // 04 || X || Y.
    const std::array<std::uint8_t, 65>& public_sec1_uncompressed() const noexcept { return public_; }

    // The X coordinate (32 bytes) of d * peer. peer_sec1 is a SEC1 point, uncompressed
    // (65 bytes) or compressed (33 bytes); a malformed encoding, a coordinate >= p, a
    // point off the curve or the point at infinity is InvalidPublicKey.
    Result<SecretBytes, CryptoError> shared_secret(ByteView peer_sec1) const;

private:
    P256KeyPair(SecretBytes d, const std::array<std::uint8_t, 65>& pub) : private_(std::move(d)), public_(pub) {}

    SecretBytes private_;
    std::array<std::uint8_t, 65> public_;
};

}  // namespace brenvo::crypto
