#pragma once
// The library's own SHA-256 and HMAC-SHA-256 (no OpenSSL): used for digest
// authentication, RFC 6979 nonces and SRTP-style keyed checks, and fast enough to
// sit on the media path. Nothing here allocates.

#include <array>
#include <cstdint>

#include "base/bytes.h"

namespace brenvo::digest {

// One SHA-256 compression of a 64-byte block into state. Uses the x86 SHA
// extensions when the CPU has them, portable code otherwise.
void sha256_compress(std::array<std::uint32_t, 8>& state, const std::uint8_t block[64]) noexcept;

namespace detail {
// Each implementation on its own, so tests can hold them against each other.
void sha256_compress_portable(std::array<std::uint32_t, 8>& state, const std::uint8_t block[64]) noexcept;
// False (state untouched) where the CPU lacks the SHA extensions.
bool sha256_compress_hardware(std::array<std::uint32_t, 8>& state, const std::uint8_t* blocks,
                              std::size_t count) noexcept;
}  // namespace detail

class Sha256 {
public:
    static constexpr std::size_t kBlockSize = 64;
    static constexpr std::size_t kDigestSize = 32;
    using State = std::array<std::uint32_t, 8>;

    Sha256() noexcept { reset(); }

    // Continues from a chaining state reached after `length` bytes, which must be a
    // multiple of 64 (HMAC keeps its keyed states this way).
    static Sha256 resume(const State& state, std::uint64_t length) noexcept;

    void update(ByteView data) noexcept;
    // Returns the digest and restarts for a new message.
    std::array<std::uint8_t, kDigestSize> finish() noexcept;
    void reset() noexcept;
    // Zeroes the state and buffered input (they may derive from a key).
    void wipe() noexcept;

    const State& state() const noexcept { return state_; }
    std::uint64_t length() const noexcept { return length_; }

private:
    State state_;
    std::array<std::uint8_t, kBlockSize> buffer_{};
    std::uint64_t length_;  // bytes absorbed so far
};

std::array<std::uint8_t, 32> sha256(ByteView data) noexcept;

}  // namespace brenvo::digest

namespace brenvo::hmac {

// HMAC-SHA-256 (RFC 2104). A key longer than 64 bytes is hashed first. The keyed
// inner and outer states are kept, so one object authenticates many messages.
class HmacSha256 {
public:
    static constexpr std::size_t kTagSize = 32;

    explicit HmacSha256(ByteView key) noexcept;
    HmacSha256(const HmacSha256&) noexcept = default;
    HmacSha256& operator=(const HmacSha256&) noexcept = default;
    ~HmacSha256();

    void update(ByteView data) noexcept { inner_.update(data); }
    // Returns the tag and restarts with the same key.
    std::array<std::uint8_t, kTagSize> finish() noexcept;

private:
    digest::Sha256::State inner_key_state_;
    digest::Sha256::State outer_key_state_;
    digest::Sha256 inner_;
};

std::array<std::uint8_t, 32> sha256(ByteView key, ByteView message) noexcept;

}  // namespace brenvo::hmac
