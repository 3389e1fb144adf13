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

// Σ (a[k] - b[k])² for k < 16, every difference fitting 16 bits, in wrapping
// 32-bit arithmetic.
inline std::int32_t distance16_scalar(const std::int16_t* a, const std::int16_t* b) noexcept {
    std::uint32_t s = 0;
    for (int k = 0; k < 16; ++k) {
        const std::int32_t d = a[k] - b[k];
        s += static_cast<std::uint32_t>(d * d);
    }
    return static_cast<std::int32_t>(s);
}

inline std::int32_t distance16(const std::int16_t* a, const std::int16_t* b) noexcept {
#if defined(BRENVO_G729_SSE2)
    const __m128i d0 = _mm_sub_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a)),
                                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(b)));
    const __m128i d1 = _mm_sub_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 8)),
                                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 8)));
    __m128i acc = _mm_add_epi32(_mm_madd_epi16(d0, d0), _mm_madd_epi16(d1, d1));
    acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, 0x4e));
    acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, 0xb1));
    return _mm_cvtsi128_si32(acc);
#else
    return distance16_scalar(a, b);
#endif
}

// Σ mult(w[k], a[k] - b[k]) · (a[k] - b[k]) for k < 8, every difference fitting
// 16 bits and every weight non-negative, in wrapping 32-bit arithmetic; mult is
// the product shifted right by 15.
inline std::int32_t weighted_distance8_scalar(const std::int16_t* w, const std::int16_t* a,
                                              const std::int16_t* b) noexcept {
    std::uint32_t s = 0;
    for (int k = 0; k < 8; ++k) {
        const std::int32_t d = a[k] - b[k];
        s += static_cast<std::uint32_t>(((w[k] * d) >> 15) * d);
    }
    return static_cast<std::int32_t>(s);
}

inline std::int32_t weighted_distance8(const std::int16_t* w, const std::int16_t* a, const std::int16_t* b) noexcept {
#if defined(BRENVO_G729_SSE2)
    const __m128i d = _mm_sub_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a)),
                                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(b)));
    const __m128i ww = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w));
    // (w·d) >> 15 from the high and low halves of the 32-bit product.
    const __m128i hi = _mm_mulhi_epi16(ww, d);
    const __m128i lo = _mm_mullo_epi16(ww, d);
    const __m128i t = _mm_or_si128(_mm_slli_epi16(hi, 1), _mm_srli_epi16(lo, 15));
    __m128i acc = _mm_madd_epi16(t, d);
    acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, 0x4e));
    acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, 0xb1));
    return _mm_cvtsi128_si32(acc);
#else
    return weighted_distance8_scalar(w, a, b);
#endif
}

}  // namespace brenvo::media::g729
