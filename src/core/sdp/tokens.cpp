/*
 * Decodes UTF-8 one sequence at a time to tell white space from text. A zero length from decode_at
 * marks bytes it refuses, which both public functions treat as text. The trimmed result is a view
 * into the caller's bytes.
 */
#include "core/sdp/tokens.h"

namespace brenvo::sdp {

namespace {

// Length of the UTF-8 sequence at `i` and its code point; length 0 when the
// bytes there are not one well-formed sequence.
std::size_t decode_at(std::string_view text, std::size_t i, std::uint32_t& cp) noexcept {
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t len = 0;
    if (b < 0x80) {
        cp = b;
        return 1;
    }
    // C0 and C1 are left out because they could only begin overlong forms. The bytes C2 A0 start
    // with 2, then (2 << 6) | 0x20 gives A0, the no-break space.
    if (b >= 0xC2 && b < 0xE0) {
        len = 2;
        cp = b & 0x1Fu;
    } else if (b >= 0xE0 && b < 0xF0) {
        len = 3;
        cp = b & 0x0Fu;
    } else if (b >= 0xF0 && b < 0xF5) {
        len = 4;
        cp = b & 0x07u;
    } else {
        return 0;
    }
    if (i + len > text.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto c = static_cast<unsigned char>(text[i + k]);
        if ((c & 0xC0u) != 0x80u) return 0;
        cp = (cp << 6) | (c & 0x3Fu);
    }
    return len;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) noexcept {
    // A begin equal to the size means no text found yet.
    std::size_t begin = text.size();
    std::size_t end = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        std::uint32_t cp = 0;
        std::size_t len = decode_at(text, i, cp);
        const bool space = len != 0 && is_unicode_space(cp);
        if (len == 0) len = 1;
        if (!space) {
            if (begin == text.size()) begin = i;
            // The end moves with each non-space, so inner spaces stay: " a b " gives begin 1 and
            // end 4.
            end = i + len;
        }
        i += len;
    }
    if (begin == text.size()) return {};
    return text.substr(begin, end - begin);
}

bool only_unicode_space(std::string_view text) noexcept {
    std::size_t i = 0;
    while (i < text.size()) {
        std::uint32_t cp = 0;
        const std::size_t len = decode_at(text, i, cp);
        if (len == 0 || !is_unicode_space(cp)) return false;
        i += len;
    }
    return true;
}

}  // namespace brenvo::sdp
