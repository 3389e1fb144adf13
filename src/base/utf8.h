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

// Byte length of the White_Space character (Unicode property, UTF-8 encoded) that
// starts at `i`, or 0 when none does there.
std::size_t white_space_at(std::string_view text, std::size_t i) noexcept;
// The text without the White_Space characters at both ends.
std::string_view trim_white_space(std::string_view text) noexcept;

// Reads the code point of the well-formed sequence at `i` and moves `i` past it;
// none (i unchanged) at the end or at an ill-formed sequence.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& i) noexcept;
// Appends the UTF-8 encoding of a scalar value to a string or a byte vector.
template <class Out>
void append_code_point(Out& out, char32_t c) {
    using Unit = typename Out::value_type;
    if (c < 0x80) {
        out.push_back(static_cast<Unit>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<Unit>(0xC0 | (c >> 6)));
        out.push_back(static_cast<Unit>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<Unit>(0xE0 | (c >> 12)));
        out.push_back(static_cast<Unit>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<Unit>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<Unit>(0xF0 | (c >> 18)));
        out.push_back(static_cast<Unit>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<Unit>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<Unit>(0x80 | (c & 0x3F)));
    }
}
// Appends the full lower-case mapping of c (UnicodeData plus the unconditional
// mappings of SpecialCasing, Unicode 15.0), one code point or more.
void append_lower(std::string& out, char32_t c);

}  // namespace brenvo::utf8
