/*
 * Computes a CRC-32 one byte at a time from a table built at compile time.
 */
#include "crypto/crc32.h"

#include <array>

namespace brenvo::crc32 {
namespace {

constexpr std::array<std::uint32_t, 256> make_table() noexcept {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[i] = c;
    }
    return t;
}

constexpr auto kTable = make_table();

}  // namespace

std::uint32_t extend(std::uint32_t crc, ByteView data) noexcept {
    // Undoing the final complement restores the running register; a crc of 0 becomes 0xFFFFFFFF,
    // the initial value, which is why compute() passes 0.
    std::uint32_t c = ~crc;
    for (const std::uint8_t b : data) c = kTable[(c ^ b) & 0xFF] ^ (c >> 8);
    return ~c;
}

std::uint32_t compute(ByteView data) noexcept { return extend(0, data); }

}  // namespace brenvo::crc32
