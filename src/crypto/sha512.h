#pragma once
// The library's own SHA-512 compression and SHA-512/256 (FIPS 180-4), for the
// digest authentication algorithm "SHA-512-256". Nothing here allocates.

#include <array>
#include <cstdint>

#include "base/bytes.h"

namespace brenvo::digest {

// One SHA-512 compression of a 128-byte block into state.
void sha512_compress(std::array<std::uint64_t, 8>& state, const std::uint8_t block[128]) noexcept;

// SHA-512 with the SHA-512/256 initial values, truncated to 32 bytes.
std::array<std::uint8_t, 32> sha512_256(ByteView data) noexcept;

}  // namespace brenvo::digest
