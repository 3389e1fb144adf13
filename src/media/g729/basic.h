/*
 * Supplies saturating arithmetic on 16- and 32-bit integers as inline functions, built in layers:
 * the sat16 and sat32 clamps at the bottom, sums and products above them, then shifts,
 * normalisation, division and products of split 32-bit values. Fractions are read as Q15 in 16
 * bits and Q31 in 32 bits, which is why L_mult doubles its integer product. Nothing here holds
 * state. A saturation flag is set but not cleared by these functions, so one flag can cover a
 * whole loop.
 */
#pragma once
// The 16/32-bit saturating fixed-point operations the G.729 coder is defined in.
// Every operation saturates instead of wrapping; the variants taking a `bool&`
// also report a saturation, which the callers that rescale and repeat need.

#include <cstdint>

namespace brenvo::media::g729::op {

using W16 = std::int16_t;
using W32 = std::int32_t;

inline constexpr W16 kMax16 = 32767;
inline constexpr W16 kMin16 = -32768;
inline constexpr W32 kMax32 = 0x7fffffff;
inline constexpr W32 kMin32 = static_cast<W32>(0x80000000u);

// The flag is left alone when v fits, so the caller must set it to false before the first
// operation it wants covered.
inline W16 sat16(W32 v, bool& ovf) noexcept {
    if (v > kMax16) {
        ovf = true;
        return kMax16;
    }
    if (v < kMin16) {
        ovf = true;
        return kMin16;
    }
    return static_cast<W16>(v);
}
inline W16 sat16(W32 v) noexcept {
    return v > kMax16 ? kMax16 : (v < kMin16 ? kMin16 : static_cast<W16>(v));
}
inline W32 sat32(std::int64_t v, bool& ovf) noexcept {
    if (v > kMax32) {
        ovf = true;
        return kMax32;
    }
    if (v < kMin32) {
        ovf = true;
        return kMin32;
    }
    return static_cast<W32>(v);
}
inline W32 sat32(std::int64_t v) noexcept {
    return v > kMax32 ? kMax32 : (v < kMin32 ? kMin32 : static_cast<W32>(v));
}

inline W16 add(W16 a, W16 b) noexcept { return sat16(W32{a} + b); }
inline W16 add(W16 a, W16 b, bool& ovf) noexcept { return sat16(W32{a} + b, ovf); }
inline W16 sub(W16 a, W16 b) noexcept { return sat16(W32{a} - b); }
inline W16 sub(W16 a, W16 b, bool& ovf) noexcept { return sat16(W32{a} - b, ovf); }
inline W16 abs_s(W16 a) noexcept { return a == kMin16 ? kMax16 : static_cast<W16>(a < 0 ? -a : a); }
inline W16 negate(W16 a) noexcept { return a == kMin16 ? kMax16 : static_cast<W16>(-a); }
inline W16 extract_h(W32 v) noexcept { return static_cast<W16>(v >> 16); }
inline W16 extract_l(W32 v) noexcept { return static_cast<W16>(static_cast<std::uint32_t>(v) & 0xffffu); }
inline W32 L_deposit_h(W16 a) noexcept { return static_cast<W32>(static_cast<std::uint32_t>(static_cast<W32>(a)) << 16); }
inline W32 L_deposit_l(W16 a) noexcept { return a; }

// The shift rounds towards minus infinity, so mult(-1, 1) is -1. Only -32768 times -32768 leaves
// the range: 2^30 >> 15 is 32768, clamped to 32767.
inline W16 mult(W16 a, W16 b) noexcept { return sat16((W32{a} * b) >> 15); }
inline W16 mult_r(W16 a, W16 b) noexcept { return sat16((W32{a} * b + 0x4000) >> 15); }

inline W32 L_mult(W16 a, W16 b, bool& ovf) noexcept {
    W32 p = W32{a} * b;
    // Only -32768 squared gives this product. Doubling it would overflow 32 bits, while other
    // products double exactly.
    if (p == 0x40000000) {
        ovf = true;
        return kMax32;
    }
    return p * 2;
}
inline W32 L_mult(W16 a, W16 b) noexcept {
    W32 p = W32{a} * b;
    return p == 0x40000000 ? kMax32 : p * 2;
}
inline W32 L_add(W32 a, W32 b) noexcept { return sat32(std::int64_t{a} + b); }
inline W32 L_add(W32 a, W32 b, bool& ovf) noexcept { return sat32(std::int64_t{a} + b, ovf); }
inline W32 L_sub(W32 a, W32 b) noexcept { return sat32(std::int64_t{a} - b); }
inline W32 L_sub(W32 a, W32 b, bool& ovf) noexcept { return sat32(std::int64_t{a} - b, ovf); }
// Product and sum saturate separately, so once a partial sum clips, the result depends on the
// order of the terms.
inline W32 L_mac(W32 acc, W16 a, W16 b) noexcept { return L_add(acc, L_mult(a, b)); }
inline W32 L_mac(W32 acc, W16 a, W16 b, bool& ovf) noexcept { return L_add(acc, L_mult(a, b, ovf), ovf); }
inline W32 L_msu(W32 acc, W16 a, W16 b) noexcept { return L_sub(acc, L_mult(a, b)); }
inline W32 L_msu(W32 acc, W16 a, W16 b, bool& ovf) noexcept { return L_sub(acc, L_mult(a, b, ovf), ovf); }
inline W32 L_negate(W32 a) noexcept { return a == kMin32 ? kMax32 : -a; }
inline W32 L_abs(W32 a) noexcept { return a == kMin32 ? kMax32 : (a < 0 ? -a : a); }

inline W32 L_shl(W32 v, W16 n, bool& ovf) noexcept;
inline W32 L_shr(W32 v, W16 n, bool& ovf) noexcept {
    if (n < 0) return L_shl(v, static_cast<W16>(-n), ovf);
    if (n >= 31) return v < 0 ? -1 : 0;
    return v >> n;
}
inline W32 L_shl(W32 v, W16 n, bool& ovf) noexcept {
    if (n <= 0) {
        // Shifting right by 32 already leaves only the sign, and the clamp keeps the negated count
        // within 16 bits.
        if (n < -32) n = -32;
        return L_shr(v, static_cast<W16>(-n), ovf);
    }
    // Doubling n times saturates exactly when the final product leaves 32 bits.
    if (n >= 32) {
        if (v == 0) return 0;
        ovf = true;
        return v > 0 ? kMax32 : kMin32;
    }
    // kMax32 >> n is the largest value that survives the shift: for n = 1, 0x3fffffff passes and
    // 0x40000000 saturates.
    if (v > (kMax32 >> n)) {
        ovf = true;
        return kMax32;
    }
    if (v < (kMin32 >> n)) {
        ovf = true;
        return kMin32;
    }
    return static_cast<W32>(static_cast<std::uint32_t>(v) << n);
}
inline W32 L_shl(W32 v, W16 n) noexcept {
    bool ovf = false;
    return L_shl(v, n, ovf);
}
inline W32 L_shr(W32 v, W16 n) noexcept {
    bool ovf = false;
    return L_shr(v, n, ovf);
}
inline W32 L_shr_r(W32 v, W16 n) noexcept {
    if (n > 31) return 0;
    W32 out = L_shr(v, n);
    // Adding the last bit shifted out rounds halves upwards: 3 shifted by 1 gives 2, and -3
    // shifted by 1 gives -1.
    if (n > 0 && (v & (W32{1} << (n - 1))) != 0) out++;
    return out;
}

inline W16 shr(W16 a, W16 n) noexcept;
inline W16 shl(W16 a, W16 n) noexcept {
    if (n < 0) {
        if (n < -16) n = -16;
        return shr(a, static_cast<W16>(-n));
    }
    // Capping the exponent at 16 keeps the product inside 32 bits even for -32768. The n > 15 test
    // then saturates a non-zero value.
    W32 r = W32{a} * (W32{1} << (n > 16 ? 16 : n));
    if ((n > 15 && a != 0) || r != static_cast<W16>(r)) return a > 0 ? kMax16 : kMin16;
    return static_cast<W16>(r);
}
inline W16 shr(W16 a, W16 n) noexcept {
    if (n < 0) {
        if (n < -16) n = -16;
        return shl(a, static_cast<W16>(-n));
    }
    if (n >= 15) return a < 0 ? -1 : 0;
    return static_cast<W16>(a >> n);
}
inline W16 shr_r(W16 a, W16 n) noexcept {
    if (n > 15) return 0;
    W16 out = shr(a, n);
    if (n > 0 && (a & (1 << (n - 1))) != 0) out++;
    return out;
}
inline W16 round16(W32 v) noexcept { return extract_h(L_add(v, 0x8000)); }
inline W16 round16(W32 v, bool& ovf) noexcept { return extract_h(L_add(v, 0x8000, ovf)); }

inline W16 norm_s(W16 a) noexcept {
    if (a == 0) return 0;
    // The complement of -1 is 0, which the loop below could never bring up to 0x4000. For
    // comparison, an input of 1 gives 14.
    if (a == -1) return 15;
    if (a < 0) a = static_cast<W16>(~a);
    W16 n = 0;
    for (; a < 0x4000; ++n) a = static_cast<W16>(a << 1);
    return n;
}
inline W16 norm_l(W32 v) noexcept {
    if (v == 0) return 0;
    if (v == -1) return 31;
    if (v < 0) v = ~v;
    W16 n = 0;
    for (; v < 0x40000000; ++n) v <<= 1;
    return n;
}

// Q15 quotient of 0 < num <= den by restoring division; 0 outside that range.
inline W16 div_s(W16 num, W16 den) noexcept {
    if (num <= 0 || den <= 0 || num > den) return 0;
    if (num == den) return kMax16;
    W32 n = num;
    W32 d = den;
    W16 out = 0;
    for (int i = 0; i < 15; ++i) {
        out = static_cast<W16>(out << 1);
        n <<= 1;
        // The remainder is below d before each doubling, so one subtraction per bit is enough. For
        // 1/2 the first bit is 1 and fourteen zeros follow, giving 16384.
        if (n >= d) {
            n -= d;
            out = static_cast<W16>(out + 1);
        }
    }
    return out;
}

// Double precision: a 32-bit value as a high half and a 15-bit low half.
inline void L_Extract(W32 v, W16& hi, W16& lo) noexcept {
    hi = extract_h(v);
    // Subtracts hi * 2^15 from v / 2, leaving 0 to 32767 and dropping the lowest bit of v. For
    // 0x18002, hi is 1 and lo is 0x4001; L_Comp restores the value as hi * 65536 + 2 * lo.
    lo = extract_l(L_msu(L_shr(v, 1), hi, 16384));
}
inline W32 L_Comp(W16 hi, W16 lo) noexcept { return L_mac(L_deposit_h(hi), lo, 1); }
inline W32 Mpy_32(W16 hi1, W16 lo1, W16 hi2, W16 lo2) noexcept {
    // The product of the two low halves is left out, being too small to matter at this precision.
    W32 v = L_mult(hi1, hi2);
    v = L_mac(v, mult(hi1, lo2), 1);
    return L_mac(v, mult(lo1, hi2), 1);
}
inline W32 Mpy_32_16(W16 hi, W16 lo, W16 n) noexcept { return L_mac(L_mult(hi, n), mult(lo, n), 1); }
inline W32 Div_32(W32 num, W16 den_hi, W16 den_lo) noexcept {
    // A first estimate of 1/(2 * den) is refined by one Newton step to 1/(4 * den), which the
    // final shift by 2 makes up for. den_hi must be normalised (at least 0x4000), since div_s
    // returns 0 when its numerator is the larger.
    W16 approx = div_s(0x3fff, den_hi);
    W32 v = Mpy_32_16(den_hi, den_lo, approx);
    v = L_sub(kMax32, v);
    W16 hi, lo;
    L_Extract(v, hi, lo);
    v = Mpy_32_16(hi, lo, approx);
    L_Extract(v, hi, lo);
    W16 n_hi, n_lo;
    L_Extract(num, n_hi, n_lo);
    v = Mpy_32(n_hi, n_lo, hi, lo);
    return L_shl(v, 2);
}

}  // namespace brenvo::media::g729::op
