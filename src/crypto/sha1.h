#pragma once
// The library's own SHA-1 (FIPS 180-4) and HMAC-SHA1 (RFC 2104): SRTP's packet
// authentication and STUN's MESSAGE-INTEGRITY. Nothing here allocates, and every
// state that may derive from a key is wiped when finished or destroyed.

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/bytes.h"

namespace brenvo::sha1 {

inline constexpr std::size_t kBlockSize = 64;
inline constexpr std::size_t kDigestSize = 20;

using State = std::array<std::uint32_t, 5>;
using Digest = std::array<std::uint8_t, kDigestSize>;

inline constexpr State kInitialState = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};

// The 80-round compression of `count` consecutive 64-byte blocks into state, by the
// x86 SHA extensions where the CPU has them (chosen once, at the first call),
// otherwise by the portable code.
void compress(State& state, const std::uint8_t* blocks, std::size_t count) noexcept;
// Both ways by name, so they can be checked against each other.
void compress_portable(State& state, const std::uint8_t* blocks, std::size_t count) noexcept;
bool accelerated_available() noexcept;
// False, with state untouched, where the extensions are not available.
[[nodiscard]] bool compress_accelerated(State& state, const std::uint8_t* blocks, std::size_t count) noexcept;

class Sha1 {
public:
    Sha1() noexcept = default;
    // Continues from a chaining state reached after `length` bytes, a multiple of 64
    // (HMAC keeps its keyed states this way).
    static Sha1 resume(const State& state, std::uint64_t length) noexcept;

    Sha1(const Sha1&) noexcept = default;
    Sha1& operator=(const Sha1&) noexcept = default;
    ~Sha1() {
        if (holds_data_) wipe();
    }

    void update(ByteView data) noexcept;
    // What resume gives, in place (no temporary to wipe).
    void restart(const State& state, std::uint64_t length) noexcept;
    // Zeroes state, buffered bytes and counts.
    void wipe() noexcept;

    const State& state() const noexcept { return state_; }
    std::uint64_t length() const noexcept { return length_; }

private:
    friend Digest finish(Sha1& hasher) noexcept;
    friend std::size_t finish_compressions(const Sha1& hasher) noexcept;
    friend class HmacSha1;

    // Pads and compresses the last block(s), leaving the digest's words in state_ and
    // no message byte in the buffer.
    void pad_and_compress() noexcept;

    State state_ = kInitialState;
    std::array<std::uint8_t, kBlockSize> buffer_{};
    std::size_t buffered_ = 0;
    std::uint64_t length_ = 0;  // bytes hashed so far
    bool holds_data_ = false;   // anything hashed or resumed since the last wipe
};

// Pads, gives the digest and wipes the hasher (which must not be used again
// without assigning a fresh one).
Digest finish(Sha1& hasher) noexcept;
// How many compressions finishing would take now: one with up to 55 buffered bytes,
// two with more.
std::size_t finish_compressions(const Sha1& hasher) noexcept;

Digest digest(ByteView data) noexcept;

// HMAC-SHA1 with the keyed inner and outer states computed once, so each message
// costs its own blocks plus two finishing compressions. Keys longer than 64 bytes
// are hashed first (RFC 2104).
class HmacSha1 {
public:
    explicit HmacSha1(ByteView key) noexcept;
    HmacSha1(const HmacSha1&) noexcept = default;
    HmacSha1& operator=(const HmacSha1&) noexcept = default;
    ~HmacSha1() { wipe(); }

    void update(ByteView data) noexcept { inner_.update(data); }
    // Gives the tag and restarts with the same key.
    Digest finish() noexcept;
    // Forgets the key.
    void wipe() noexcept;

private:
    State inner_key_state_{};
    State outer_key_state_{};
    Sha1 inner_;
};

Digest hmac(ByteView key, ByteView message) noexcept;

}  // namespace brenvo::sha1
