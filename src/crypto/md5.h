#pragma once
// The library's own MD5 (RFC 1321). Only for protocols that still name it (the
// STUN long-term credential key); never for anything new. Nothing here allocates.

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/bytes.h"

namespace brenvo::digest {

class Md5 {
public:
    static constexpr std::size_t kBlockSize = 64;
    static constexpr std::size_t kDigestSize = 16;
    using State = std::array<std::uint32_t, 4>;

    Md5() noexcept { reset(); }
    Md5(const Md5&) noexcept = default;
    Md5& operator=(const Md5&) noexcept = default;
    // The input may be a password: the buffered bytes are wiped.
    ~Md5() { wipe(); }

    void update(ByteView data) noexcept;
    // Gives the digest and restarts for a new message.
    std::array<std::uint8_t, kDigestSize> finish() noexcept;
    void reset() noexcept;
    // Zeroes the state and buffered input.
    void wipe() noexcept;

private:
    State state_{};
    std::array<std::uint8_t, kBlockSize> buffer_{};
    std::uint64_t length_ = 0;  // bytes absorbed so far
};

// One MD5 compression of a 64-byte block into state.
void md5_compress(Md5::State& state, const std::uint8_t block[64]) noexcept;

std::array<std::uint8_t, 16> md5(ByteView data) noexcept;

}  // namespace brenvo::digest
