#pragma once
// Sums of 16-bit products for the coder's inner loops, for callers that have
// bounded the sum: wherever every partial sum fits 32 bits, the plain sum is the
// saturating one and its order does not matter. With SSE2 eight products go in
// one multiply-add; elsewhere, and for the tail, the scalar loop.

#include <cstdint>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define BRENVO_G729_SSE2 1
#endif

namespace brenvo::media::g729 {

// Σ a[k]·b[k] for k < n, in wrapping 32-bit arithmetic (exact when the sum fits).
inline std::int32_t dot_scalar(const std::int16_t* a, const std::int16_t* b, int n) noexcept {
    std::uint32_t s = 0;
    for (int k = 0; k < n; ++k) s += static_cast<std::uint32_t>(std::int32_t{a[k]} * b[k]);
    return static_cast<std::int32_t>(s);
}

inline std::int32_t dot(const std::int16_t* a, const std::int16_t* b, int n) noexcept {
#if defined(BRENVO_G729_SSE2)
    __m128i acc = _mm_setzero_si128();
    int k = 0;
    for (; k + 8 <= n; k += 8) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + k));
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + k));
        acc = _mm_add_epi32(acc, _mm_madd_epi16(x, y));
    }
    acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, 0x4e));
    acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, 0xb1));
    const auto head = static_cast<std::uint32_t>(_mm_cvtsi128_si32(acc));
    return static_cast<std::int32_t>(head + static_cast<std::uint32_t>(dot_scalar(a + k, b + k, n - k)));
#else
    return dot_scalar(a, b, n);
#endif
}

}  // namespace brenvo::media::g729
