#include "core/message/grammar_text.h"

#include <bit>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

#include "base/ascii.h"

namespace brenvo::message::grammar {

std::optional<DigitsValue> read_digits(std::string_view text) noexcept {
    if (text.empty()) return std::nullopt;
    DigitsValue out;
    if (text.size() <= 9) {
        // Nine digits stay below 2^32: the usual short numbers skip the fit test.
        std::uint32_t v = 0;
        for (const char c : text) {
            const auto d = static_cast<std::uint32_t>(static_cast<unsigned char>(c)) - '0';
            if (d > 9) return std::nullopt;
            v = v * 10 + d;
        }
        out.value = v;
        out.digits = text.size();
        return out;
    }
    std::uint64_t v = 0;
    for (const char c : text) {
        if (!ascii::is_digit(c)) return std::nullopt;
        if (out.fits) {
            v = v * 10 + static_cast<std::uint64_t>(c - '0');
            if (v > 0xFFFFFFFFull) out.fits = false;
        }
        ++out.digits;
    }
    out.value = out.fits ? static_cast<std::uint32_t>(v) : 0;
    return out;
}

// Offset of the first '"' or '\\' at or after `i`, or the size.
std::size_t find_quote_or_backslash(std::string_view s, std::size_t i) noexcept {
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
