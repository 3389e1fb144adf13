#pragma once
// ECDSA over P-256 with SHA-256 digests: verification of DER or raw r||s signatures,
// and deterministic signing (RFC 6979), so signing needs no random source. Digests
// are computed by the caller (digest::sha256).

#include <array>
#include <cstdint>

#include "base/bytes.h"
#include "base/result.h"
#include "crypto/error.h"

namespace brenvo::crypto::ecdsa {

// pub_sec1: SEC1 point, 65 bytes uncompressed or 33 compressed. digest32: 32 bytes.
// der_sig: exactly one DER SEQUENCE of two INTEGERs with minimal encodings and no
// trailing bytes. r and s must lie in [1, n-1]. Any malformed input is simply false.
// Both s and n - s verify (no low-s rule), as plain ECDSA defines.
bool verify_der(ByteView pub_sec1, ByteView digest32, ByteView der_sig);
// rs64: r || s, 32 big-endian bytes each.
bool verify_raw(ByteView pub_sec1, ByteView digest32, ByteView rs64);

// r || s with k from RFC 6979 section 3.2 (HMAC-SHA-256, qlen 256). s is not
// normalised to the lower half. priv32 must be in [1, n-1].
Result<std::array<std::uint8_t, 64>, CryptoError> sign_deterministic(ByteView priv32, ByteView digest32);

namespace detail {

// The RFC 6979 section 3.2 generator for P-256 / SHA-256. next() yields candidate
// after candidate (step h, then the K/V update of the retry), including any that
// are out of range; the signer skips those. Wipes K and V when destroyed.
class Rfc6979Generator {
public:
    // priv32 in [1, n-1] and digest32 of 32 bytes (checked by the callers).
    Rfc6979Generator(ByteView priv32, ByteView digest32) noexcept;
    ~Rfc6979Generator();
    Rfc6979Generator(const Rfc6979Generator&) = delete;
    Rfc6979Generator& operator=(const Rfc6979Generator&) = delete;

    std::array<std::uint8_t, 32> next() noexcept;

private:
    std::array<std::uint8_t, 32> k_;
    std::array<std::uint8_t, 32> v_;
    bool first_ = true;
};

// The first in-range k the generator yields; exposed for the published k values.
Result<std::array<std::uint8_t, 32>, CryptoError> rfc6979_nonce(ByteView priv32, ByteView digest32);

}  // namespace detail
}  // namespace brenvo::crypto::ecdsa
