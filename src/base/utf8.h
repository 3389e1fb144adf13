#pragma once
// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace brenvo::utf8 {

bool is_valid(std::string_view text) noexcept;

// Offset of the first byte of the first ill-formed sequence; none when valid.
std::optional<std::size_t> first_invalid(std::string_view text) noexcept;
inline std::optional<std::size_t> first_invalid(ByteView bytes) noexcept {
    return first_invalid(as_text(bytes));
}
inline bool is_valid(ByteView bytes) noexcept { return is_valid(as_text(bytes)); }

// Decodes bytes, replacing each maximal ill-formed subpart by U+FFFD (the
// Unicode "best practice" that the WHATWG decoder follows).
std::string decode_lossy(ByteView bytes);
inline std::string decode_lossy(std::string_view text) { return decode_lossy(as_bytes(text)); }

}  // namespace brenvo::utf8
