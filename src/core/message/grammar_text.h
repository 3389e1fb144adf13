#pragma once
// Small lexical steps the header grammars share beyond the generic value
// readings: the blank class and a strict decimal reader.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace brenvo::message::grammar {

// SP, HT, CR, LF: the blanks header grammars trim and split at.
constexpr bool is_wsp(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// One or more decimal digits and nothing else (no trimming).
struct DigitsValue {
    std::uint32_t value = 0;
    bool fits = true;  // false above 4294967295; value is then meaningless (0)
    std::size_t digits = 0;
};
std::optional<DigitsValue> read_digits(std::string_view text) noexcept;

// Offset of the first '"' or '\\' at or after `i`, or the size. Inline: the
// one-pass auth parameter reading runs it once per quoted value, and most are
// shorter than the call.
inline std::size_t find_quote_or_backslash(std::string_view s, std::size_t i) noexcept {
    if (i >= s.size()) return s.size();
#if defined(__SSE2__) || defined(_M_X64)
    for (; s.size() - i >= 16; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
        const auto mask = static_cast<unsigned>(_mm_movemask_epi8(
            _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\\')))));
        if (mask != 0) return i + static_cast<std::size_t>(std::countr_zero(mask));
    }
#endif
    while (i < s.size() && s[i] != '"' && s[i] != '\\') ++i;
    return i;
}

}  // namespace brenvo::message::grammar
