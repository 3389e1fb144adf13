#pragma once
// The search for a line end that reading and writing SIP messages share.

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace brenvo::message {

// Offset of the first CR or LF in [from, to), or `to`; sixteen or eight bytes
// at a time. Inlined: the parser runs it once per line, the message writer once
// per header value. `Offset` is the parser's 32-bit offset or a size.
template <class Offset>
[[gnu::always_inline]] inline Offset find_cr_or_lf(const std::uint8_t* data, Offset from, Offset to) noexcept {
    Offset i = from;
#if defined(__SSE2__) || defined(_M_X64)
    const __m128i lf16 = _mm_set1_epi8('\n');
    const __m128i cr16 = _mm_set1_epi8('\r');
    // Thirty-two bytes a round while they last: one test and branch for two blocks.
    for (; to - i >= 32; i += 32) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 16));
        const auto lo = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(x, lf16), _mm_cmpeq_epi8(x, cr16))));
        const auto hi = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(y, lf16), _mm_cmpeq_epi8(y, cr16))));
        if (const std::uint32_t hits = lo | (hi << 16); hits != 0) {
            return i + static_cast<Offset>(std::countr_zero(hits));
        }
    }
    for (; to - i >= 16; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        const auto hits = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(x, lf16), _mm_cmpeq_epi8(x, cr16))));
        if (hits != 0) return i + static_cast<Offset>(std::countr_zero(hits));
    }
#endif
    if constexpr (std::endian::native == std::endian::little) {
        constexpr std::uint64_t ones = 0x0101010101010101ULL;
        constexpr std::uint64_t highs = 0x8080808080808080ULL;
        for (; to - i >= 8; i += 8) {
            std::uint64_t x;
            std::memcpy(&x, data + i, sizeof x);
            const std::uint64_t lf = x ^ (ones * '\n');
            const std::uint64_t cr = x ^ (ones * '\r');
            // A byte's high bit is set where it was zero; a borrow can mark bytes
            // above a true hit, never below, so the lowest mark is exact.
            const std::uint64_t hits = (((lf - ones) & ~lf) | ((cr - ones) & ~cr)) & highs;
            if (hits != 0) return i + static_cast<Offset>(std::countr_zero(hits) / 8);
        }
    }
    for (; i < to; ++i) {
        if (data[i] == '\n' || data[i] == '\r') return i;
    }
    return to;
}

// The position of the first CR or LF in `text` at or after `from`, or npos.
inline std::size_t find_cr_or_lf(std::string_view text, std::size_t from = 0) noexcept {
    if (from >= text.size()) return std::string_view::npos;
    const std::size_t at =
        find_cr_or_lf<std::size_t>(reinterpret_cast<const std::uint8_t*>(text.data()), from, text.size());
    return at == text.size() ? std::string_view::npos : at;
}

}  // namespace brenvo::message
