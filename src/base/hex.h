#pragma once
// Hexadecimal text of bytes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"

namespace brenvo {

std::string hex_lower(ByteView bytes);
std::string hex_upper(ByteView bytes);

// Two hex digits per byte, either case; none for an odd length or any other
// character (no blanks, no "0x").
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

}  // namespace brenvo
