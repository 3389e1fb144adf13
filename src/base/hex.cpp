/*
 * Turns bytes into hexadecimal text and back; both encoders share one loop and differ only in the
 * digit table they pass.
 */
#include "base/hex.h"

#include "base/ascii.h"

namespace brenvo {
namespace {

std::string encode(ByteView bytes, const char* digits) {
    std::string out;
    out.resize(bytes.size() * 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // High nibble first: 0xA7 becomes 'a' then '7' with the lowercase table.
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0x0F];
    }
    return out;
}

}  // namespace

std::string hex_lower(ByteView bytes) { return encode(bytes, "0123456789abcdef"); }

std::string hex_upper(ByteView bytes) { return encode(bytes, "0123456789ABCDEF"); }

std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
    // Empty text passes this check and yields an empty vector, not nullopt.
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> out(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = ascii::hex_value(text[2 * i]);
        const int lo = ascii::hex_value(text[2 * i + 1]);
        // Tested before the shift, so a negative value never gets merged into a byte.
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
    }
    return out;
}

}  // namespace brenvo
