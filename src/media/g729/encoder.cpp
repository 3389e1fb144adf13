// G.729 Annex A encoder: pre-processing, LP analysis, LSP quantisation,
// open- and closed-loop pitch, the fixed-codebook tree search and gain
// quantisation; inactive frames go to the Annex B side.

#include <algorithm>
#include <array>
#include <cstdlib>

#include "media/g729/dot.h"
#include "media/g729/encoder.h"
#include "media/g729/tables.h"

namespace brenvo::media::g729 {

using namespace op;

namespace {

// The 240 samples are windowed, then scaled until r(0) fits 32 bits. One shared shift `norm` is
// applied to every lag, so the ratios between the lags survive, and `exponent` records the total
// scaling. Example: one rescale pass and a norm of 3 give 1 + 4 - 3 = 2.
void autocorrelate(const W16* x, Autocorrelation& r) noexcept {
    W16 y[240 + 8] = {};  // zeros past the end round the product runs up to a multiple of 8
    for (int i = 0; i < 240; ++i) y[i] = mult_r(x[i], tab::hamwindow[i]);
    W16 exp = 1;
    // Every term of r(0) is non-negative, so its accumulation saturated exactly
    // when the plain sum leaves 32 bits.
    std::int64_t energy;
    for (;;) {
        // Starting from 1 instead of 0 keeps r(0) positive for an all-zero frame: norm_l(1) is 30,
        // r(0) becomes 2^30, and `levinson` can divide by it.
        energy = 1;
        for (int i = 0; i < 240; ++i) energy += 2 * std::int64_t{y[i]} * y[i];
        if (energy <= kMax32) break;
        // Dropping two bits per sample divides the energy by 16, which is the 4 added to `exp`.
        // The sum is then taken afresh from the shifted samples, so their truncation is included.
        for (auto& v : y) v = shr(v, 2);
        exp = add(exp, 4);
    }
    W32 sum = static_cast<W32>(energy);
    W16 norm = norm_l(sum);
    sum = L_shl(sum, norm);
    L_Extract(sum, r.hi[0], r.lo[0]);
    r.exponent = sub(exp, norm);
    // Every partial sum of r(i) is bounded by r(0) (Cauchy-Schwarz): none saturates.
    for (int i = 1; i <= 12; ++i) {
        W32 s = 0;
        // The length is rounded up to a multiple of 8 and the extra products meet the zero tail of
        // `y`. Lag 7 is the furthest reach: 233 rounds to 240, so the last index read is 7 + 239 =
        // 246, inside the 248 entries.
        s = 2 * dot(y, y + i, (240 - i + 7) & ~7);
        s = L_shl(s, norm);
        L_Extract(s, r.hi[i], r.lo[i]);
    }
}

// r(0) is left as it is, and the tables start at lag 1, hence the index i - 1. The work stays in
// split hi/lo form to keep more than 16 bits of each lag for the recursion that follows.
void lag_window(Autocorrelation& r) noexcept {
    for (int i = 1; i <= 12; ++i) {
        W32 x = Mpy_32(r.hi[i], r.lo[i], tab::lag_h[i - 1], tab::lag_l[i - 1]);
        L_Extract(x, r.hi[i], r.lo[i]);
    }
}

// Open-loop pitch on the weighted speech; signal[-143..79] readable.
W16 open_loop_pitch(const W16* signal) noexcept {
    // The buffer holds the history and the frame, and `sig` points at the frame start so that
    // negative indices reach back through the lags.
    W16 scaled_buf[kFrame + kPitchMax];
    W16* sig = scaled_buf + kPitchMax;
    bool ovf = false;
    W32 sum = 0;
    // The energy of every second sample picks the scale: overflow shifts the signal down by 3, a
    // sum below 2^20 shifts it up by 3, and otherwise it is copied unchanged. Weak signals thus
    // keep precision in the 16-bit steps below.
    for (int i = -kPitchMax; i < kFrame; i += 2) sum = L_mac(sum, signal[i], signal[i], ovf);
    if (ovf) {
        for (int i = -kPitchMax; i < kFrame; ++i) sig[i] = shr(signal[i], 3);
    } else if (L_sub(sum, 1048576) < 0) {
        for (int i = -kPitchMax; i < kFrame; ++i) sig[i] = shl(signal[i], 3);
    } else {
        for (int i = -kPitchMax; i < kFrame; ++i) sig[i] = signal[i];
    }
    std::int64_t total = 0;
    for (int i = -kPitchMax; i < kFrame; ++i) total += std::int64_t{sig[i]} * sig[i];
    // Below 2^30 no correlation of two parts of the buffer can leave 32 bits.
    const bool bounded = total < (std::int64_t{1} << 30);
    // The even and the odd samples apart: even[m] is sig[2m - 142], odd[m] sig[2m - 143],
    // so the products of every second sample at any lag are one contiguous run.
    W16 even[111], odd[112];
    for (int m = 0; m < 111; ++m) even[m] = sig[2 * m - 142];
    for (int m = 0; m < 112; ++m) odd[m] = sig[2 * m - 143];
    auto corr = [&](int lag) {
        W32 s = 0;
        if (bounded) {
            // Entry 71 of `even` is sig[0]. Lag 20 starts at even + 61, which is sig[-20]; lag 21
            // starts at odd + 61, which is sig[-21]. Stepping by one in either array steps by two
            // in `sig`, matching the fallback loop.
            const W16* lagged = (lag & 1) == 0 ? even + 71 - lag / 2 : odd + (143 - lag) / 2;
            s = 2 * g729::dot(even + 71, lagged, kFrame / 2);
        } else {
            for (int j = 0; j < kFrame; j += 2) s = L_mac(s, sig[j], sig[j - lag]);
        }
        return s;
    };
    // Correlation divided by the square root of the lagged segment's energy. Without it a loud
    // stretch of history would win over a better matching quiet one, and the three sections could
    // not be compared.
    auto normalised = [&](W32 max, int lag) {
        W32 e = 0;
        for (int i = 0; i < kFrame; i += 2) e = L_mac(e, sig[i - lag], sig[i - lag]);
        e = inv_sqrt(e);
        W16 max_h, max_l, e_h, e_l;
        L_Extract(max, max_h, max_l);
        L_Extract(e, e_h, e_l);
        return extract_l(Mpy_32(max_h, max_l, e_h, e_l));
    };
    // The comparison is strict, so of equal correlations the shortest lag is kept. `t` is preset
    // to `from`, so it holds a valid lag even if no candidate wins.
    auto section = [&](int from, int to, int step, W16& t) {
        W32 max = kMin32;
        t = static_cast<W16>(from);
        for (int i = from; i < to; i += step) {
            W32 s = corr(i);
            if (L_sub(s, max) > 0) {
                max = s;
                t = static_cast<W16>(i);
            }
        }
        return max;
    };
    W16 t1 = 20, t2 = 40, t3 = 80;
    const W32 m1 = section(20, 40, 1, t1);
    W16 max1 = normalised(m1, t1);
    const W32 m2 = section(40, 80, 1, t2);
    W16 max2 = normalised(m2, t2);
    // Only even lags are tried in the long range, 80 to 142; the block below then tests the two
    // odd neighbours of the winner. At 142 the upper neighbour is 143, the furthest lag the buffer
    // can serve.
    W32 m3 = section(80, 143, 2, t3);
    {
        // The centre is held in `i` because `t3` may move to i + 1 before i - 1 is tested.
        const W16 i = t3;
        W32 s = corr(i + 1);
        if (L_sub(s, m3) > 0) {
            m3 = s;
            t3 = static_cast<W16>(i + 1);
        }
        s = corr(i - 1);
        if (L_sub(s, m3) > 0) {
            m3 = s;
            t3 = static_cast<W16>(i - 1);
        }
    }
    W16 max3 = normalised(m3, t3);
    // A shorter lag is favoured when the longer one looks like its double or triple. With t2 = 45
    // and t3 = 135, 2 * t2 - t3 is -45 and earns nothing, but adding t2 gives 0, inside the limit
    // of 6, so `max2` gains a quarter of `max3`.
    W16 i = sub(shl(t2, 1), t3);
    if (sub(abs_s(i), 5) < 0) max2 = add(max2, shr(max3, 2));
    i = add(i, t2);
    if (sub(abs_s(i), 7) < 0) max2 = add(max2, shr(max3, 2));
    // The same test between the first two sections, with a fifth as the bonus (6554 / 32768 is
    // about 0.2). It must come after the step above, because `max2` may already carry its own
    // bonus.
    i = sub(shl(t1, 1), t2);
    if (sub(abs_s(i), 5) < 0) max1 = add(max1, mult(max2, 6554));
    i = add(i, t1);
    if (sub(abs_s(i), 7) < 0) max1 = add(max1, mult(max2, 6554));
    // Both comparisons are strict, so on a tie the shorter section's lag stays.
    if (max1 < max2) {
        max1 = max2;
        t1 = t2;
    }
    if (max1 < max3) t1 = t3;
    return t1;
}

// Sums with plain arithmetic when twice the largest |a| times the sum of |b| fits 32 bits, since
// then no partial sum can saturate. Otherwise the terms are accumulated one by one with
// saturation, where the order matters. The widening to int lets the magnitude of -32768 be
// represented.
W32 dot(const W16* a, const W16* b) noexcept {
    std::int64_t bound = 0;
    int max_a = 0;
    for (int i = 0; i < kSubframe; ++i) {
        max_a = std::max(max_a, std::abs(int{a[i]}));
        bound += std::abs(int{b[i]});
    }
    W32 s = 0;
    if (2 * bound * max_a <= kMax32) {
        s = 2 * g729::dot(a, b, kSubframe);
    } else {
        for (int i = 0; i < kSubframe; ++i) s = L_mac(s, a[i], b[i]);
    }
    return s;
}

// On entry exc[0..39] holds the caller's LP residual and the negative indices hold past
// excitation; on return exc[0..39] holds the chosen adaptive vector. Candidates are correlated
// with `dn`, the target already correlated with `h`, which spares filtering each lagged
// excitation.
W16 closed_loop_pitch(W16* exc, const W16* xn, const W16* h, int t0_min, int t0_max, int subframe,
                      W16& frac) noexcept {
    W16 dn[kSubframe];
    target_correlation(h, xn, dn);
    W32 max = kMin32;
    W16 t0 = static_cast<W16>(t0_min);
    // One bound for every lag: 40 products of the largest magnitudes fit 32 bits.
    int max_dn = 0, max_exc = 0;
    for (int i = 0; i < kSubframe; ++i) max_dn = std::max(max_dn, std::abs(int{dn[i]}));
    // These limits cover each window exc - t of the lag loop: the oldest sample is at -t0_max, the
    // newest at 39 - t0_min. For lags under 40 the windows run into the current subframe, so the
    // residual there takes part.
    for (int i = -t0_max; i < kSubframe - t0_min; ++i) max_exc = std::max(max_exc, std::abs(int{exc[i]}));
    const bool bounded = 2 * std::int64_t{kSubframe} * max_dn * max_exc <= kMax32;
    for (int t = t0_min; t <= t0_max; ++t) {
        W32 c = bounded ? 2 * g729::dot(dn, exc - t, kSubframe) : dot(dn, exc - t);
        if (L_sub(c, max) > 0) {
            max = c;
            t0 = static_cast<W16>(t);
        }
    }
    // From here on the residual in `exc` is overwritten, so the integer search has to be finished
    // first. `max` is recomputed from the vector itself so that the three fractions are compared
    // on equal terms.
    adaptive_vector(exc, t0, 0);
    max = dot(dn, exc);
    frac = 0;
    // Above 84 the first subframe sends whole lags only, as the index formula for `p1` in
    // `encode_speech_frame` has no room for fractions there. The second subframe tries fractions
    // at every lag.
    if (subframe == 0 && t0 > 84) return t0;
    W16 keep[kSubframe];
    // Each trial overwrites `exc`, so `keep` holds the best vector so far. If the last trial, +1,
    // wins, its vector is already in place; otherwise `keep` is copied back.
    std::copy(exc, exc + kSubframe, keep);
    adaptive_vector(exc, t0, -1);
    W32 c = dot(dn, exc);
    if (L_sub(c, max) > 0) {
        max = c;
        frac = -1;
        std::copy(exc, exc + kSubframe, keep);
    }
    adaptive_vector(exc, t0, 1);
    c = dot(dn, exc);
    if (L_sub(c, max) > 0) {
        frac = 1;
    } else {
        std::copy(keep, keep + kSubframe, exc);
    }
    return t0;
}

// Returns <xn, y1> / <y1, y1> with 14 fractional bits, capped at 19661, about 1.2. `g_coeff`
// receives both correlations as a normalised mantissa followed by 15 minus the shift, which the
// caller turns into the first two terms for the gain quantiser.
W16 pitch_gain(const W16* xn, const W16* y1, W16* g_coeff) noexcept {
    W16 scaled[kSubframe];
    for (int i = 0; i < kSubframe; ++i) scaled[i] = shr(y1[i], 2);
    bool ovf = false;
    // The start value 1 keeps the energy nonzero, so after normalising `yy` is at least 16384 and
    // can be divided by.
    W32 s = 1;
    for (int i = 0; i < kSubframe; ++i) s = L_mac(s, y1[i], y1[i], ovf);
    W16 exp_yy, yy;
    if (!ovf) {
        exp_yy = norm_l(s);
        yy = round16(L_shl(s, exp_yy));
    } else {
        s = 1;
        for (int i = 0; i < kSubframe; ++i) s = L_mac(s, scaled[i], scaled[i]);
        exp_yy = norm_l(s);
        yy = round16(L_shl(s, exp_yy));
        // Both factors were shifted down by 2, so the energy is 16 times too small and the
        // exponent drops by 4. In the cross term below only `y1` is shifted, so that correction is
        // 2.
        exp_yy = sub(exp_yy, 4);
    }
    ovf = false;
    s = 0;
    for (int i = 0; i < kSubframe; ++i) s = L_mac(s, xn[i], y1[i], ovf);
    W16 exp_xy, xy;
    if (!ovf) {
        exp_xy = norm_l(s);
        xy = round16(L_shl(s, exp_xy));
    } else {
        s = 0;
        for (int i = 0; i < kSubframe; ++i) s = L_mac(s, xn[i], scaled[i]);
        exp_xy = norm_l(s);
        xy = round16(L_shl(s, exp_xy));
        exp_xy = sub(exp_xy, 2);
    }
    g_coeff[0] = yy;
    g_coeff[1] = sub(15, exp_yy);
    g_coeff[2] = xy;
    g_coeff[3] = sub(15, exp_xy);
    // Negative correlations land here too, so the division below sees a positive numerator.
    if (xy < 4) {
        // No pitch contribution. The gain quantiser still gets this correlation,
        // zero or negative, but with the exponent of a sum normalised by 30, so
        // that it counts for almost nothing and does not set the scale the other
        // correlations are aligned to.
        g_coeff[3] = 15 - 30;
        return 0;
    }
    // Halving brings `xy` to at most 16383, below the smallest normalised `yy` as div_s requires,
    // and also turns the 15-bit fraction into 14 bits. With xy = yy = 20000 and equal exponents,
    // 10000 / 20000 gives 16384, which is 1.0.
    xy = shr(xy, 1);
    W16 gain = op::div_s(xy, yy);
    gain = shr(gain, sub(exp_xy, exp_yy));
    return std::min<W16>(gain, 19661);
}

// Looks up the largest accumulated value in `taming` over the zones the lag can draw from, and
// reports whether it exceeds the limit. A positive fraction rounds the lag up: t0 = 60 with frac =
// 1 gives 61, so the table is read at 11 and 69. Lags below 50 are floored at index 0.
bool taming_needed(const W32* taming, W16 t0, W16 frac) noexcept {
    W16 t1 = frac > 0 ? add(t0, 1) : t0;
    W16 i = sub(t1, 50);
    if (i < 0) i = 0;
    const int zone1 = tab::tab_zone[i];
    const int zone2 = tab::tab_zone[add(t1, 8)];
    W32 max = -1;
    for (int k = zone2; k >= zone1; --k)
        if (L_sub(taming[k], max) > 0) max = taming[k];
    return L_sub(max, 983040000) > 0;
}

// Fixed-codebook search (four pulses, depth-first over track pairs).
struct Codebook {
    // Magnitudes after `fixed_codebook` has folded the signs out; the pulse searches rely on no
    // entry being negative.
    W16 dn[kSubframe];
    // Either kMax16 or kMin16, standing for plus and minus one as a factor of `mult`. `sign_inv`
    // holds the opposite choice for each position.
    W16 sign[kSubframe];
    W16 sign_inv[kSubframe];
    W16 diag[5][8];      // rr of each track position with itself
    W16 cross[5][5][64];  // rr of track a position m with track b position n, signs folded, [a][b][m * 8 + n], a < b
    bool small_dn = false;  // four dn values can be added without saturating
    // rr of track a position ma with every position of track b: row[n * stride].
    struct Row {
        const W16* row;
        int stride;
        W16 operator[](int n) const noexcept { return row[n * stride]; }
    };
    // Tables exist only for a < b, so the other order reads a column of the transposed table.
    // rr_row(3, 2, 0) starts at cross[0][3][2] and steps by 8, giving each position of track 0
    // against position 2 of track 3. The pair 3 and 4 is never filled and must not be asked for.
    Row rr_row(int a, int ma, int b) const noexcept {
        return a < b ? Row{&cross[a][b][ma * 8], 1} : Row{&cross[b][a][ma], 8};
    }
};

// Fills `diag` and `cross` from the impulse response. cb.sign and cb.sign_inv must be set
// beforehand, because the pulse signs are folded into `cross` here.
void correlation_matrix(const W16* h_in, Codebook& cb) noexcept {
    W16 h[kSubframe];
    W32 cor = 0;
    for (int i = 0; i < kSubframe; ++i) cor = L_mac(cor, h_in[i], h_in[i]);
    if (extract_h(cor) > 32000) {
        for (int i = 0; i < kSubframe; ++i) h[i] = shr(h_in[i], 1);
    } else {
        // Energy grows with the square of the amplitude, so only half the spare bits may be used:
        // a norm of 7 gives a shift of 3, which raises the energy by 6 bits.
        W16 k = shr(norm_l(cor), 1);
        for (int i = 0; i < kSubframe; ++i) h[i] = shl(h_in[i], k);
    }
    // cum[d][k]: the running sum over n = 0..k of h[n]·h[n + d]; a pulse pair at
    // positions p, q correlates over the samples both responses cover.
    // Every partial sum of h[n]·h[n + d] is at most the energy of h in magnitude
    // (Cauchy-Schwarz), so while twice the energy fits 32 bits the plain sums are
    // the saturating ones.
    std::int64_t energy = 0;
    for (int i = 0; i < kSubframe; ++i) energy += W32{h[i]} * h[i];
    W32 cum[kSubframe][kSubframe];
    if (2 * energy <= kMax32) {
        for (int d = 0; d < kSubframe; ++d) {
            W32 s = 0;
            for (int n = 0; n + d < kSubframe; ++n) {
                s += 2 * W32{h[n]} * h[n + d];
                cum[d][n] = s;
            }
        }
    } else {
        for (int d = 0; d < kSubframe; ++d) {
            W32 s = 0;
            for (int n = 0; n + d < kSubframe; ++n) {
                s = L_mac(s, h[n], h[n + d]);
                cum[d][n] = s;
            }
        }
    }
    // Where in cum the correlation of positions p and q is: at their distance,
    // ending where the later response ends.
    static constexpr auto kAt = [] {
        std::array<std::array<std::uint16_t, kSubframe>, kSubframe> at{};
        for (int p = 0; p < kSubframe; ++p)
            for (int q = 0; q < kSubframe; ++q) {
                const int d = p > q ? p - q : q - p;
                // Positions 12 and 7 are 5 apart and the later response ends after 28 samples, so
                // the index is 5 * 40 + 27 = 227. Distance plus end never passes 39, so the
                // unfilled part of each row of `cum` is not read.
                at[p][q] = static_cast<std::uint16_t>(d * kSubframe + kSubframe - 1 - (p > q ? p : q));
            }
        return at;
    }();
    const W32* flat = &cum[0][0];
    for (int t = 0; t < 5; ++t)
        for (int m = 0; m < 8; ++m) {
            const int p = 5 * m + t;
            cb.diag[t][m] = extract_h(flat[kAt[p][p]]);
        }
    // The signs of each track's positions, and their opposites, in track order.
    W16 track_sign[5][8], track_sign_inv[5][8];
    for (int t = 0; t < 5; ++t)
        for (int n = 0; n < 8; ++n) {
            track_sign[t][n] = cb.sign[5 * n + t];
            track_sign_inv[t][n] = cb.sign_inv[5 * n + t];
        }
    for (int a = 0; a < 5; ++a)
        for (int b = a + 1; b < 5; ++b) {
            if (a == 3) continue;  // tracks 3 and 4 are alternatives, never paired
            for (int m = 0; m < 8; ++m) {
                const int p = 5 * m + a;
                // The sign of p selects the other track's signs or their opposites, so one
                // multiplication applies the product of both. Plus is 32767 / 32768, so it is not
                // exact: mult(100, 32767) is 99, while mult(100, -32768) is -100.
                const W16* psign = cb.sign[p] >= 0 ? track_sign[b] : track_sign_inv[b];
                const auto& at = kAt[p];
                W16* row = &cb.cross[a][b][m * 8];
                for (int n = 0; n < 8; ++n) row[n] = mult(extract_h(flat[at[5 * n + b]]), psign[n]);
            }
        }
}

// The best candidate is kept as a fraction, squared correlation `psk` over energy `alpk`. The
// start of -1 over 1 is below any real candidate. ip[k] is the pulse of track k, except that ip[3]
// may lie on track 3 or 4.
struct Search {
    W16 psk = -1, alpk = 1;
    int ip[4] = {0, 1, 2, 3};
};

// First pulse of a pair: the two largest-correlation positions of track `ta`;
// second pulse: every position of track `tb`. Returns (ps, alp, i0, i1).
void pair_phase_a(const Codebook& cb, int ta, int tb, W16& ps, W16& alp, int& ix, int& iy) noexcept {
    // `ix` and `iy` are written only when a candidate wins, so the caller has to preset them.
    W16 sq = -1;
    alp = 1;
    ps = 0;
    // The position found in the first pass is excluded from the second, which makes the second
    // pass take the runner-up.
    int prev = -1;
    for (int k = 0; k < 2; ++k) {
        W16 max = -1;
        int i0 = ta;
        for (int j = ta; j < kSubframe; j += 5) {
            if (cb.dn[j] > max && prev != j) {
                max = cb.dn[j];
                i0 = j;
            }
        }
        prev = i0;
        const int m0 = i0 / 5;
        W16 ps1 = cb.dn[i0];
        // The energy is kept at a quarter scale: L_mult by 8192 puts a diagonal term divided by 4
        // in the high half, and 16384 puts a cross term divided by 2 there. That is (d0 + d1 + 2c)
        // / 4, a cross term counting twice in the energy of a sum.
        W32 alp1 = L_mult(cb.diag[ta][m0], 8192);
        const Codebook::Row row = cb.rr_row(ta, m0, tb);
        for (int i1 = tb, m1 = 0; i1 < kSubframe; i1 += 5, ++m1) {
            W16 ps2 = add(ps1, cb.dn[i1]);
            W32 alp2 = L_mac(alp1, row[m1], 16384);
            alp2 = L_mac(alp2, cb.diag[tb][m1], 8192);
            W16 sq2 = mult(ps2, ps2);
            W16 alp16 = round16(alp2);
            // Compares sq2 / alp16 with sq / alp by cross-multiplying, so no division is needed.
            // The test is strict, and the earlier pair stays on a tie.
            W32 s = L_msu(L_mult(alp, sq2), sq, alp16);
            if (s > 0) {
                sq = sq2;
                ps = ps2;
                alp = alp16;
                ix = i0;
                iy = i1;
            }
        }
    }
}

// With pulses i0 (track ta) and i1 (track tb) fixed, all positions of tracks tc, td.
void pair_phase_b(const Codebook& cb, int ta, int i0, int tb, int i1, int tc, int td, W16 ps0, W16 alp_in, W16& sq,
                  W16& alp, int& ix, int& iy) noexcept {
    const int m0 = i0 / 5;
    const int m1 = i1 / 5;
    // `alp_in` arrives at quarter scale and is divided by 4 again, so this phase works at one
    // sixteenth. It is passed by value, which lets the callers give the same variable as input and
    // as `alp`, reset just below.
    W32 alp0 = L_mult(alp_in, 8192);
    sq = -1;
    alp = 1;
    W16 tmp[8];
    const Codebook::Row r0d = cb.rr_row(ta, m0, td), r1d = cb.rr_row(tb, m1, td);
    const Codebook::Row r0c = cb.rr_row(ta, m0, tc), r1c = cb.rr_row(tb, m1, tc);
    // `tmp` gathers what depends on the fourth pulse alone: its cross terms with the two fixed
    // pulses and its own diagonal. It is formed at twice the final scale and halved later by the
    // factor 16384, so the 64 combinations need only one more cross term each.
    for (int n = 0; n < 8; ++n) {
        W32 s = L_mult(r0d[n], 8192);
        s = L_mac(s, r1d[n], 8192);
        s = L_mac(s, cb.diag[td][n], 4096);
        tmp[n] = round16(s);
    }
    // When the largest energy any step can reach fits 32 bits with room for the
    // rounding, the saturating steps are plain ones: the energies of the eight
    // i2 first, then for each the 8 candidates, then the comparisons in order.
    int max_c = 0, max_diag = 0, max_row = 0, max_tmp = 0;
    for (int n = 0; n < 8; ++n) {
        max_c = std::max(max_c, std::abs(int{r0c[n]}) + std::abs(int{r1c[n]}));
        max_diag = std::max(max_diag, std::abs(int{cb.diag[tc][n]}));
        max_tmp = std::max(max_tmp, std::abs(int{tmp[n]}));
    }
    for (int k = 0; k < 64; ++k) max_row = std::max(max_row, std::abs(int{cb.cross[tc][td][k]}));
    // Worst-case magnitude of the energy sum. Each factor is twice the multiplier in the
    // saturating loop below, because L_mac doubles its product: 4096 becomes 8192, 2048 becomes
    // 4096 and 16384 becomes 32768. The last term is the rounding constant.
    const std::int64_t reach = std::abs(std::int64_t{alp0}) + 8192 * std::int64_t{max_c} + 4096 * std::int64_t{max_diag} +
                               8192 * std::int64_t{max_row} + 32768 * std::int64_t{max_tmp} + 0x8000;
    // Two conditions are needed: `reach` covers the energies, while `small_dn` covers the sum of
    // four correlations, which must stay within 16 bits.
    if (cb.small_dn && reach <= kMax32) {
        W16 ps1v[8], dn_d[8];
        W32 alp1v[8];
        for (int n = 0; n < 8; ++n) {
            ps1v[n] = static_cast<W16>(ps0 + cb.dn[tc + 5 * n]);
            alp1v[n] = alp0 + 8192 * (W32{r0c[n]} + r1c[n]) + 4096 * W32{cb.diag[tc][n]};
            dn_d[n] = cb.dn[td + 5 * n];
        }
        for (int m2 = 0; m2 < 8; ++m2) {
            const W16* row = &cb.cross[tc][td][m2 * 8];
            W32 sq2v[8], alp16v[8];
            for (int m3 = 0; m3 < 8; ++m3) {
                const W32 ps2 = ps1v[m2] + dn_d[m3];
                sq2v[m3] = (ps2 * ps2) >> 15;
                alp16v[m3] = (alp1v[m2] + 8192 * W32{row[m3]} + 32768 * W32{tmp[m3]} + 0x8000) >> 16;
            }
            for (int m3 = 0; m3 < 8; ++m3) {
                // Same test as the cross-multiplied one in the saturating loop, in the same
                // candidate order, so ties resolve alike on both paths.
                if (W32{alp} * sq2v[m3] > W32{sq} * alp16v[m3]) {
                    sq = static_cast<W16>(sq2v[m3]);
                    alp = static_cast<W16>(alp16v[m3]);
                    ix = tc + 5 * m2;
                    iy = td + 5 * m3;
                }
            }
        }
        return;
    }
    // Both callers pass tc < td, so the rr row of each i2 over the positions of td is contiguous.
    for (int i2 = tc, m2 = 0; i2 < kSubframe; i2 += 5, ++m2) {
        W16 ps1 = add(ps0, cb.dn[i2]);
        W32 alp1 = L_mac(alp0, r0c[m2], 4096);
        alp1 = L_mac(alp1, r1c[m2], 4096);
        alp1 = L_mac(alp1, cb.diag[tc][m2], 2048);
        const W16* row = &cb.cross[tc][td][m2 * 8];
        for (int i3 = td, m3 = 0; i3 < kSubframe; i3 += 5, ++m3) {
            W16 ps2 = add(ps1, cb.dn[i3]);
            W32 alp2 = L_mac(alp1, row[m3], 4096);
            alp2 = L_mac(alp2, tmp[m3], 16384);
            W16 sq2 = mult(ps2, ps2);
            W16 alp16 = round16(alp2);
            W32 s = L_msu(L_mult(alp, sq2), sq, alp16);
            if (s > 0) {
                sq = sq2;
                alp = alp16;
                ix = i2;
                iy = i3;
            }
        }
    }
}

// Tries four pulse arrangements, each by `pair_phase_a` followed by `pair_phase_b`, and returns
// the 13-bit position index. `h` is changed in place by the pitch sharpening, and `code` and `y`
// receive the sharpened codevector and its filtered form.
W16 fixed_codebook(const W16* x, W16* h, W16 t0, W16 sharp, W16* code, W16* y, W16& signs) noexcept {
    // `sharp` has 14 fractional bits and `mult` expects 15, so it is doubled: 8192, which is 0.5,
    // becomes 16384.
    const W16 sharp2 = shl(sharp, 1);
    // Sharpening the response first lets the search, the correlations and `y` account for the
    // pitch repetition. With a lag of 40 or more there is no earlier sample within the subframe to
    // repeat.
    if (t0 < kSubframe)
        for (int i = t0; i < kSubframe; ++i) h[i] = add(h[i], mult(h[i - t0], sharp2));
    Codebook cb;
    target_correlation(h, x, cb.dn);
    for (int i = 0; i < kSubframe; ++i) {
        // A zero correlation counts as positive. Fixing each position's sign in advance leaves the
        // search with positions only.
        if (cb.dn[i] >= 0) {
            cb.sign[i] = kMax16;
            cb.sign_inv[i] = kMin16;
        } else {
            cb.sign[i] = kMin16;
            cb.sign_inv[i] = kMax16;
            cb.dn[i] = negate(cb.dn[i]);
        }
    }
    int max_dn = 0;
    for (int i = 0; i < kSubframe; ++i) max_dn = std::max(max_dn, int{cb.dn[i]});
    // For example, a maximum of 8191 gives 32764 and passes, while 8192 gives 32768 and takes the
    // saturating path.
    cb.small_dn = 4 * max_dn <= kMax16;
    correlation_matrix(h, cb);
    Search best;
    // The fourth pulse may lie on track 3 or on track 4, so the whole search is run for both and
    // the best ratio is carried across.
    for (int track = 3; track < 5; ++track) {
        W16 ps, alp, sq;
        int i0 = 0, i1 = 0, ix = 0, iy = 0;
        // Pulses on tracks 2 and 3/4 first, then 0 and 1.
        pair_phase_a(cb, 2, track, ps, alp, i0, i1);
        pair_phase_b(cb, 2, i0, track, i1, 0, 1, ps, alp, sq, alp, ix, iy);
        if (L_msu(L_mult(best.alpk, sq), best.psk, alp) > 0) {
            best.psk = sq;
            best.alpk = alp;
            best.ip[2] = i0;
            best.ip[3] = i1;
            best.ip[0] = ix;
            best.ip[1] = iy;
        }
        // Pulses on tracks 3/4 and 0 first, then 1 and 2.
        pair_phase_a(cb, track, 0, ps, alp, i0, i1);
        pair_phase_b(cb, track, i0, 0, i1, 1, 2, ps, alp, sq, alp, ix, iy);
        if (L_msu(L_mult(best.alpk, sq), best.psk, alp) > 0) {
            best.psk = sq;
            best.alpk = alp;
            best.ip[3] = i0;
            best.ip[0] = i1;
            best.ip[1] = ix;
            best.ip[2] = iy;
        }
    }
    std::fill(code, code + kSubframe, W16{0});
    std::fill(y, y + kSubframe, W16{0});
    W16 s[4];
    // `code` gets bare pulses of 8191 or -8192, while `y` adds the already sharpened response at
    // each pulse. The bare code is sharpened separately at the end, so that both describe the same
    // vector.
    for (int k = 0; k < 4; ++k) {
        s[k] = cb.sign[best.ip[k]];
        code[best.ip[k]] = shr(s[k], 2);
        for (int i = best.ip[k], j = 0; i < kSubframe; ++i, ++j) y[i] = s[k] > 0 ? add(y[i], h[j]) : sub(y[i], h[j]);
    }
    // Bit k is set when the pulse of track k is positive: signs +, -, +, + give 1 + 4 + 8 = 13.
    signs = 0;
    for (int k = 0; k < 4; ++k)
        if (s[k] > 0) signs = static_cast<W16>(signs + (1 << k));
    const int p0 = best.ip[0] / 5, p1 = best.ip[1] / 5, p2 = best.ip[2] / 5;
    const int q = best.ip[3] / 5;
    // The extra low bit tells track 4 from track 3. Position 19 has q = 3 and 19 - 18 = 1, so p3
    // is 7; position 18 gives 6. The fields take 3, 3, 3 and 4 bits.
    const int p3 = 2 * q + (best.ip[3] - (5 * q + 3));
    if (t0 < kSubframe)
        for (int i = t0; i < kSubframe; ++i) code[i] = add(code[i], mult(code[i - t0], sharp2));
    return static_cast<W16>(p0 + (p1 << 3) + (p2 << 6) + (p3 << 9));
}

// Fills entries 2 to 4 of the five terms used by `quantise_gains`: the energy of `y2`, minus twice
// <xn, y2>, and twice <y1, y2>. A value stands for g * 2^-e, so lowering an exponent by 1 is what
// doubles a term.
void gain_correlations(const W16* xn, const W16* y1, const W16* y2, W16* g, W16* e) noexcept {
    W16 scaled[kSubframe];
    for (int i = 0; i < kSubframe; ++i) scaled[i] = shr(y2[i], 3);
    auto norm_round = [](W32 acc, W16& value, W16 base) {
        W16 exp = norm_l(acc);
        value = round16(L_shl(acc, exp));
        return static_cast<W16>(exp + base);
    };
    // Starting at 1 keeps the energy from being zero when the scaled vector vanishes.
    W32 acc = 1;
    for (int i = 0; i < kSubframe; ++i) acc = L_mac(acc, scaled[i], scaled[i]);
    e[2] = norm_round(acc, g[2], 19 - 16);
    acc = 0;  // from 0, as the target correlation of the pitch gain
    for (int i = 0; i < kSubframe; ++i) acc = L_mac(acc, xn[i], scaled[i]);
    W16 xny2;
    e[3] = sub(norm_round(acc, xny2, 10 - 16), 1);
    g[3] = negate(xny2);
    acc = 1;
    for (int i = 0; i < kSubframe; ++i) acc = L_mac(acc, y1[i], scaled[i]);
    e[4] = sub(norm_round(acc, g[4], 10 - 16), 1);
}

// The exponent-aligned difference a·2^-ea - b·2^-eb, normalised to 16 bits.
W16 scaled_difference(W32 a, W16 ea, W32 b, W16 eb, W16 bias, W16& exponent) noexcept {
    W32 t;
    W16 exp;
    // The operand with the larger exponent is shifted down to meet the other; `bias` shifts both
    // further to leave headroom for the subtraction. With ea = 5, eb = 3 and bias = 1, `a` moves
    // by 3, `b` by 1, and the result has exponent 2.
    if (ea > eb) {
        t = L_sub(L_shr(a, add(sub(ea, eb), bias)), L_shr(b, bias));
        exp = sub(eb, bias);
    } else {
        t = L_sub(L_shr(a, bias), L_shr(b, add(sub(eb, ea), bias)));
        exp = sub(ea, bias);
    }
    W16 sft = norm_l(t);
    // The 16 accounts for the low half dropped by extract_h on the next line.
    exponent = sub(add(exp, sft), 16);
    return extract_h(L_shl(t, sft));
}

// Picks where the search windows start in the two gain codebooks from the unquantised gains.
// `cand1` ends in 0..4 and `cand2` in 0..8, so the 4 and 8 entries tried from there stay within 8
// and 16.
void preselect(const W16* best_gain, W16 gcode0, int& cand1, int& cand2) noexcept {
    W32 cfbg = L_mult(tab::coef[0][0], best_gain[0]);
    W32 acc = L_shr(tab::L_coef[1][1], 15);
    acc = L_add(cfbg, acc);
    W16 acc_h = extract_h(acc);
    W32 preg = L_mult(acc_h, gcode0);
    acc = L_shl(L_deposit_l(best_gain[1]), 7);
    acc = L_sub(acc, preg);
    acc_h = extract_h(L_shl(acc, 2));
    const W32 tmp_x = L_mult(acc_h, -17103);
    acc = L_shr(tab::L_coef[0][1], 10);
    acc = L_sub(cfbg, acc);
    acc_h = extract_h(acc);
    acc_h = mult(acc_h, gcode0);
    W32 tmp = L_mult(acc_h, tab::coef[1][0]);
    preg = L_mult(tab::coef[0][0], best_gain[1]);
    acc = L_sub(tmp, L_shr(preg, 3));
    acc_h = extract_h(L_shl(acc, 2));
    const W32 tmp_y = L_mult(acc_h, -17103);
    const W16 sft_y = (14 + 4 + 1) - 16;
    const W16 sft_x = (15 + 4 + 1) - 15;
    cand1 = 0;
    cand2 = 0;
    // The thresholds are multiplied by `gcode0`, so a value that is not positive turns their order
    // round and the comparisons have to be reversed with it.
    if (gcode0 > 0) {
        while (cand1 < 8 - 4 && L_sub(tmp_y, L_shr(L_mult(tab::thr1[cand1], gcode0), sft_y)) > 0) ++cand1;
        while (cand2 < 16 - 8 && L_sub(tmp_x, L_shr(L_mult(tab::thr2[cand2], gcode0), sft_x)) > 0) ++cand2;
    } else {
        while (cand1 < 8 - 4 && L_sub(tmp_y, L_shr(L_mult(tab::thr1[cand1], gcode0), sft_y)) < 0) ++cand1;
        while (cand2 < 16 - 8 && L_sub(tmp_x, L_shr(L_mult(tab::thr2[cand2], gcode0), sft_x)) < 0) ++cand2;
    }
}

// Solves for the ideal pair of gains, uses it to narrow both codebooks, then tries 32 combinations
// against the exact error. `ga` and `gb` are the transmitted indices, after the mapping tables.
void quantise_gains(const W16* code, const W16* g, const W16* e, const W16* past_energy, bool taming, int& ga,
                    int& gb) noexcept {
    W16 gcode0, exp_gcode0;
    predict_code_gain(code, past_energy, gcode0, exp_gcode0);
    W16 exp_denom;
    // This is 4 * g0 * g2 - g4 * g4, the determinant of the two equations that set the error's
    // derivatives to zero. In the first exponent, +1 undoes the doubling in L_mult and -2 supplies
    // the factor 4.
    W16 denom = scaled_difference(L_mult(g[0], g[2]), add(add(e[0], e[2]), 1 - 2), L_mult(g[4], g[4]),
                                  add(add(e[4], e[4]), 1), 0, exp_denom);
    W16 inv_denom = negate(op::div_s(16384, denom));
    // The numerator 16384 is 2^14 and div_s returns 15 fractional bits, hence 14 + 15. The minus
    // sign of the solution is already in `inv_denom`.
    W16 exp_inv_denom = sub(14 + 15, exp_denom);
    W16 best_gain[2];
    W16 exp_nume;
    W16 nume = scaled_difference(L_mult(g[2], g[1]), add(e[2], e[1]), L_mult(g[3], g[4]), add(add(e[3], e[4]), 1), 1,
                                 exp_nume);
    // Leaves 9 fractional bits in `best_gain[0]`: 16 more go with extract_h and one is given back
    // for the doubling in L_mult. The taming limit of 481 is therefore about 0.94. The code gain
    // below is left with 2 fractional bits in the same way.
    W16 sft = sub(add(exp_nume, exp_inv_denom), 9 + 16 - 1);
    best_gain[0] = extract_h(L_shr(L_mult(nume, inv_denom), sft));
    if (taming && best_gain[0] > 481) best_gain[0] = 481;
    nume = scaled_difference(L_mult(g[0], g[3]), add(e[0], e[3]), L_mult(g[1], g[4]), add(add(e[1], e[4]), 1), 1,
                             exp_nume);
    sft = sub(add(exp_nume, exp_inv_denom), 2 + 16 - 1);
    best_gain[1] = extract_h(L_shr(L_mult(nume, inv_denom), sft));
    W16 gcode0_q4;
    if (exp_gcode0 >= 4) {
        gcode0_q4 = shr(gcode0, sub(exp_gcode0, 4));
    } else {
        // Brings the predicted gain to 4 fractional bits through the high half: with an exponent
        // of 2 the shift is 18, and dropping 16 leaves a net left shift of 2.
        gcode0_q4 = extract_h(L_shl(L_deposit_l(gcode0), sub(4 + 16, exp_gcode0)));
    }
    int cand1, cand2;
    preselect(best_gain, gcode0_q4, cand1, cand2);

    W16 exp_min[5] = {add(e[0], 13), add(e[1], 14), add(e[2], sub(shl(exp_gcode0, 1), 21)), add(e[3], sub(exp_gcode0, 3)),
                      add(e[4], sub(exp_gcode0, 4))};
    // All five terms are brought to the smallest exponent by right shifts only, so they can be
    // summed directly and none overflows in the alignment.
    W16 e_min = *std::min_element(exp_min, exp_min + 5);
    W16 coeff[5], coeff_lo[5];
    for (int i = 0; i < 5; ++i) L_Extract(L_shr(L_deposit_h(g[i]), sub(exp_min[i], e_min)), coeff[i], coeff_lo[i]);
    W32 dist_min = kMax32;
    // Preset to the start of both windows, so the indices are valid even if taming skips every
    // combination or none beats the initial distance.
    int index1 = cand1, index2 = cand2;
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 8; ++j) {
            W16 g_pitch = add(tab::gbk1[cand1 + i][0], tab::gbk2[cand2 + j][0]);
            // Gains from about 1.0 upwards (16384 with 14 fractional bits) are barred while taming
            // is on, so that past excitation is not amplified further.
            if (taming && g_pitch >= 16383) continue;
            W16 t = extract_l(L_shr(L_add(tab::gbk1[cand1 + i][1], tab::gbk2[cand2 + j][1]), 1));
            W16 g_code = mult(gcode0, t);
            W16 g2_pitch = mult(g_pitch, g_pitch);
            W16 g2_code = mult(g_code, g_code);
            W16 g_pit_cod = mult(g_code, g_pitch);
            // The five products add up to the squared error of the two-gain fit, less the target's
            // own energy, which is the same for each candidate. The sum can therefore be negative,
            // and only its order matters.
            W32 d = Mpy_32_16(coeff[0], coeff_lo[0], g2_pitch);
            d = L_add(d, Mpy_32_16(coeff[1], coeff_lo[1], g_pitch));
            d = L_add(d, Mpy_32_16(coeff[2], coeff_lo[2], g2_code));
            d = L_add(d, Mpy_32_16(coeff[3], coeff_lo[3], g_code));
            d = L_add(d, Mpy_32_16(coeff[4], coeff_lo[4], g_pit_cod));
            if (L_sub(d, dist_min) < 0) {
                dist_min = d;
                index1 = cand1 + i;
                index2 = cand2 + j;
            }
        }
    }
    ga = tab::map1[index1];
    gb = tab::map2[index2];
}

// Runs the full two-stage search once per predictor mode and keeps the mode with the smaller
// weighted error. The chosen indices are then decoded through `decode_lsp`, so `lsp_q` is built
// from exactly what is transmitted.
void quantise_lsp(G729Encoder& e, const W16* lsp, W16* lsp_q, G729Parameters& prm) noexcept {
    W16 lsf[kOrder];
    lsp_to_lsf(lsp, lsf);
    W16 w[kOrder];
    lsf_weights(lsf, w);
    int cand[2], idx1[2], idx2[2];
    W32 dist[2];
    for (int mode = 0; mode < 2; ++mode) {
        W16 target[kOrder];
        lsf_prediction_residual(lsf, e.lsp, mode, target);
        W32 dmin = kMax32;
        cand[mode] = 0;
        // With no difference saturating, the saturating sum of squares is the
        // plain one capped at the 32-bit maximum.
        static constexpr ColumnRange kRange = column_range(tab::lspcb1);
        const bool plain = differences_fit(target, kRange, 0, kOrder);
        // No difference above 20724 in magnitude: the ten squares sum below 2^32.
        static constexpr auto kWide = widen(tab::lspcb1);
        const int spread = difference_spread(target, kRange, 0, kOrder);
        W16 padded[16] = {};
        std::copy(target, target + kOrder, padded);
        for (int i = 0; i < 128; ++i) {
            W32 d = 0;
            if (plain && spread <= 20724) {
                const auto sum = static_cast<std::uint32_t>(distance16(padded, kWide[static_cast<std::size_t>(i)].data()));
                // The doubled sum would no longer fit once `sum` reaches 2^30, so it is capped
                // there, as the saturating accumulation would be. The sum itself can approach
                // 2^32, hence the unsigned type.
                d = sum >= (1u << 30) ? kMax32 : static_cast<W32>(2 * sum);
            } else if (plain) {
                std::int64_t sum = 0;
                for (int j = 0; j < kOrder; ++j) {
                    const W32 t = target[j] - tab::lspcb1[i][j];
                    sum += t * t;
                }
                d = static_cast<W32>(std::min<std::int64_t>(2 * sum, kMax32));
            } else {
                for (int j = 0; j < kOrder; ++j) {
                    W16 t = sub(target[j], tab::lspcb1[i][j]);
                    d = L_mac(d, t, t);
                }
            }
            // A strict comparison keeps the lowest index on ties, and index 0 if every distance is
            // capped at the maximum.
            if (L_sub(d, dmin) < 0) {
                dmin = d;
                cand[mode] = i;
            }
        }
        W16 rest[kOrder];
        for (int j = 0; j < kOrder; ++j) rest[j] = sub(target[j], tab::lspcb1[cand[mode]][j]);
        idx1[mode] = lsf_second_stage_search(rest, w, 0);
        idx2[mode] = lsf_second_stage_search(rest, w, 1);
        W16 buf[kOrder];
        // The second stage is split: one index supplies the lower five coefficients, the other the
        // upper five, both added to the same first-stage vector.
        for (int j = 0; j < 5; ++j) buf[j] = add(tab::lspcb1[cand[mode]][j], tab::lspcb2[idx1[mode]][j]);
        for (int j = 5; j < kOrder; ++j) buf[j] = add(tab::lspcb1[cand[mode]][j], tab::lspcb2[idx2[mode]][j]);
        lsf_rearrange(buf, 10);
        lsf_rearrange(buf, 5);
        W32 d = 0;
        for (int j = 0; j < kOrder; ++j) {
            // The two modes have different residual scales; multiplying by the mode's `fg_sum`
            // before squaring makes the two distances comparable. `u` carries the weight, so each
            // term is w * t * t.
            W16 t = mult(sub(buf[j], target[j]), tab::fg_sum[mode][j]);
            W16 u = extract_h(L_shl(L_mult(w[j], t), 4));
            d = L_mac(d, u, t);
        }
        dist[mode] = d;
    }
    const int mode = L_sub(dist[1], dist[0]) < 0 ? 1 : 0;
    prm.l0 = static_cast<W16>(mode);
    prm.l1 = static_cast<W16>(cand[mode]);
    prm.l2 = static_cast<W16>(idx1[mode]);
    prm.l3 = static_cast<W16>(idx2[mode]);
    W16 lsf_q[kOrder];
    decode_lsp(mode, cand[mode], idx1[mode], idx2[mode], e.lsp, lsf_q);
    lsf_to_lsp(lsf_q, lsp_q);
}

// Powers of 0.75 with 15 fractional bits: 24576 is 0.75, 18432 is 0.5625, and so on up to the
// tenth.
constexpr W16 kGammaFactors[10] = {24576, 18432, 13824, 10368, 7776, 5832, 4374, 3281, 2461, 1846};

void weigh(const W16* a, W16* ap) noexcept {
    ap[0] = 4096;
    for (int i = 1; i <= kOrder; ++i) ap[i] = round16(L_mult(a[i], kGammaFactors[i - 1]));
}

// Multiplies the weighted polynomial by (1 - 0.7 z^-1), 22938 being 0.7 with 15 fractional bits.
// The eleventh-order term of the product is dropped, so the filter keeps order 10.
void weighted_denominator(const W16* ap, W16* ap1) noexcept {
    ap1[0] = 4096;
    for (int i = 1; i <= kOrder; ++i) ap1[i] = sub(ap[i], mult(ap[i - 1], 22938));
}

// The spectrum is quantised first, then the residual and weighted speech are made for the whole
// frame, then each subframe runs pitch, codebook and gain search. The second subframe depends on
// the excitation, sharpening, taming and error memory left by the first.
G729Parameters encode_speech_frame(G729Encoder& e, const W16* lsp_new) noexcept {
    G729Parameters prm;
    W16 lsp_q[kOrder];
    quantise_lsp(e, lsp_new, lsp_q, prm);
    W16 aq[2 * (kOrder + 1)];
    // Needs the previous frame's quantised LSPs, so they may be replaced only after this call.
    // `aq` holds two sets of 11 coefficients, one per subframe.
    interpolate_lpc(e.prev_lsp_q.data(), lsp_q, aq);
    std::copy(lsp_q, lsp_q + kOrder, e.prev_lsp_q.begin());
    W16 ap[2 * (kOrder + 1)];
    weigh(aq, ap);
    weigh(aq + kOrder + 1, ap + kOrder + 1);

    // The frame being coded starts at 120 while new input is written from 160, so coding runs 40
    // samples behind and the LP window looks that far ahead.
    W16* speech = e.speech.data() + 120;
    W16* exc = e.exc.data() + kExcHistory;
    W16* wsp = e.wsp.data() + kPitchMax;
    for (int s = 0; s < 2; ++s) {
        // The residual is placed where the excitation will go. It feeds the weighted speech and
        // the target, and fills in for lags shorter than a subframe, until the pitch search
        // overwrites it.
        residual_filter(aq + s * (kOrder + 1), speech + s * kSubframe, exc + s * kSubframe, kSubframe);
    }
    for (int s = 0; s < 2; ++s) {
        W16 ap1[kOrder + 1];
        weighted_denominator(ap + s * (kOrder + 1), ap1);
        synthesis_filter(ap1, exc + s * kSubframe, wsp + s * kSubframe, kSubframe, e.wsp_mem.data());
        std::copy(wsp + s * kSubframe + kSubframe - kOrder, wsp + s * kSubframe + kSubframe, e.wsp_mem.begin());
    }
    const W16 t_op = open_loop_pitch(wsp);
    int t0_min = std::max(t_op - 3, kPitchMin);
    int t0_max = t0_min + 6;
    // The window always spans seven lags. An open-loop lag of 142 would give 139 to 145, so it is
    // moved to 137 to 143 instead of being cut short.
    if (t0_max > kPitchMax) {
        t0_max = kPitchMax;
        t0_min = t0_max - 6;
    }
    static constexpr W16 kZero[kOrder] = {};
    for (int s = 0; s < 2; ++s) {
        const W16* a_p = ap + s * (kOrder + 1);
        W16* ex = exc + s * kSubframe;
        // A unit impulse, 4096 being 1.0 with 12 fractional bits, filtered in place from zero
        // memory, gives the impulse response of the weighted synthesis filter.
        W16 h[kSubframe] = {4096};
        synthesis_filter(a_p, h, h, kSubframe, kZero);
        W16 xn[kSubframe];
        // Starting from `err_mem` instead of zeros puts the ringing of earlier coding errors into
        // the target, so the searches compensate for it.
        synthesis_filter(a_p, ex, xn, kSubframe, e.err_mem.data());
        W16 frac;
        const W16 t0 = closed_loop_pitch(ex, xn, h, t0_min, t0_max, s, frac);
        if (s == 0) {
            // Up to 85 the index counts thirds of a sample, above that whole lags: 85 gives 197,
            // 86 gives 198 and 143 gives 255, so it fits 8 bits.
            prm.p1 = t0 <= 85 ? static_cast<W16>(3 * t0 - 58 + frac) : static_cast<W16>(t0 + 112);
            int ones = 0;
            for (int b = 2; b <= 7; ++b) ones += (prm.p1 >> b) & 1;
            // Parity over the six upper bits of `p1`, chosen to make the count of ones odd. For
            // 197, bits 7, 6 and 2 are set, so the count is 3 and `p0` is 0.
            prm.p0 = static_cast<W16>((ones + 1) & 1);
            // The second subframe searches ten lags around the first one's: 60 gives 55 to 64.
            // `p2` is relative to `t0_min`, which is why the window is moved, not shortened, at
            // the upper end; its largest value is 27 + 2 + 1 = 30.
            t0_min = std::max(t0 - 5, kPitchMin);
            t0_max = t0_min + 9;
            if (t0_max > kPitchMax) {
                t0_max = kPitchMax;
                t0_min = t0_max - 9;
            }
        } else {
            prm.p2 = static_cast<W16>(3 * (t0 - t0_min) + 2 + frac);
        }
        W16 y1[kSubframe];
        synthesis_filter(a_p, ex, y1, kSubframe, kZero);
        W16 g_coeff[4];
        W16 gain_pit = pitch_gain(xn, y1, g_coeff);
        const bool taming = taming_needed(e.taming.data(), t0, frac);
        // Limits the gain to about 0.95 before the target for the fixed codebook is formed, so
        // that stage already works with the restrained pitch contribution.
        if (taming && gain_pit > 15564) gain_pit = 15564;
        W16 xn2[kSubframe];
        for (int i = 0; i < kSubframe; ++i) xn2[i] = sub(xn[i], extract_h(L_shl(L_mult(y1[i], gain_pit), 1)));
        W16 code[kSubframe], y2[kSubframe], signs;
        // `e.sharp` still holds the clamped pitch gain of the preceding subframe here; it is
        // replaced only after the gains of this one are decoded.
        const W16 index = fixed_codebook(xn2, h, t0, e.sharp, code, y2, signs);
        W16 gc[5], ge[5];
        gc[0] = g_coeff[0];
        ge[0] = negate(g_coeff[1]);
        gc[1] = negate(g_coeff[2]);
        // Converts the stored 15 - shift into the quantiser's sign convention and, with the
        // negated mantissa, makes the term minus twice <xn, y1>.
        ge[1] = negate(add(g_coeff[3], 1));
        gain_correlations(xn, y1, y2, gc, ge);
        int ga, gb;
        quantise_gains(code, gc, ge, e.past_energy.data(), taming, ga, gb);
        W16 gain_code;
        // Replaces the unquantised `gain_pit` by the value the indices stand for. Everything below
        // must use it, so that the encoder's memories follow the transmitted parameters.
        decode_gains(ga, gb, code, e.past_energy.data(), gain_pit, gain_code);
        if (s == 0) {
            prm.c1 = index;
            prm.s1 = signs;
            prm.ga1 = static_cast<W16>(ga);
            prm.gb1 = static_cast<W16>(gb);
        } else {
            prm.c2 = index;
            prm.s2 = signs;
            prm.ga2 = static_cast<W16>(ga);
            prm.gb2 = static_cast<W16>(gb);
        }
        e.sharp = std::clamp<W16>(gain_pit, kSharpMin, kSharpMax);
        for (int i = 0; i < kSubframe; ++i) {
            W32 l = L_mult(ex[i], gain_pit);
            l = L_mac(l, code[i], gain_code);
            // The residual or adaptive vector in `exc` gives way to the total quantised
            // excitation, which the next subframe's lag search and later frames read as history.
            ex[i] = round16(L_shl(l, 1));
        }
        update_taming(e.taming.data(), gain_pit, t0);
        for (int i = kSubframe - kOrder, j = 0; i < kSubframe; ++i, ++j) {
            W16 t = extract_h(L_shl(L_mult(y1[i], gain_pit), 1));
            W16 k = extract_h(L_shl(L_mult(y2[i], gain_code), 2));
            // The last ten weighted error samples, target minus both scaled contributions, become
            // the filter memory for the next subframe's target.
            e.err_mem[j] = sub(xn[i], add(t, k));
        }
    }
    return prm;
}

// Moves both histories back by one frame. It belongs after the frame's excitation and weighted
// speech are complete, on the speech path and the inactive path alike. The copies go towards lower
// addresses, so the overlap does no harm.
void advance(G729Encoder& e) noexcept {
    std::copy(e.exc.begin() + kFrame, e.exc.end(), e.exc.begin());
    std::copy(e.wsp.begin() + kFrame, e.wsp.end(), e.wsp.begin());
}

}  // namespace

// Levinson-Durbin recursion in split 32-bit arithmetic. It returns false when a reflection
// coefficient comes too close to one; `a` and `k2` then hold the last good results, and `energy`
// is left untouched, so the caller has to preset it.
bool levinson(G729Encoder& enc, const W16* rh, const W16* rl, W16* a, W16& k2, W16& energy) noexcept {
    W16 ah[kOrder + 1], al[kOrder + 1], anh[kOrder + 1], anl[kOrder + 1];
    W16 hi, lo, kh, kl;
    W32 t1 = L_Comp(rh[1], rl[1]);
    W32 t2 = L_abs(t1);
    W32 t0 = Div_32(t2, rh[0], rl[0]);
    if (t1 > 0) t0 = L_negate(t0);
    L_Extract(t0, kh, kl);
    W16 rc1 = kh;
    // Coefficients are kept with 27 fractional bits instead of 31, so they can reach magnitudes up
    // to 16 during the recursion.
    t0 = L_shr(t0, 4);
    L_Extract(t0, ah[1], al[1]);
    t0 = Mpy_32(kh, kl, kh, kl);
    t0 = L_abs(t0);
    t0 = L_sub(kMax32, t0);
    L_Extract(t0, hi, lo);
    t0 = Mpy_32(rh[0], rl[0], hi, lo);
    // The prediction error is kept normalised for Div_32, and `alp_exp` accumulates the shifts.
    // Each quotient is shifted by it to undo that scaling.
    W16 alp_exp = norm_l(t0);
    t0 = L_shl(t0, alp_exp);
    W16 alp_h, alp_l;
    L_Extract(t0, alp_h, alp_l);
    W16 rc2 = 0;
    for (int i = 2; i <= kOrder; ++i) {
        t0 = 0;
        for (int j = 1; j < i; ++j) t0 = L_add(t0, Mpy_32(rh[j], rl[j], ah[i - j], al[i - j]));
        // Undoes the 4-bit reduction of the coefficients so that the sum can be added to r(i).
        t0 = L_shl(t0, 4);
        t1 = L_Comp(rh[i], rl[i]);
        t0 = L_add(t0, t1);
        t1 = L_abs(t0);
        t2 = Div_32(t1, alp_h, alp_l);
        if (t0 > 0) t2 = L_negate(t2);
        t2 = L_shl(t2, alp_exp);
        L_Extract(t2, kh, kl);
        if (i == 2) rc2 = kh;
        // 32750 is about 0.9995 of full scale. Beyond it the synthesis filter would be at the edge
        // of stability, so the stored filter is reused.
        if (abs_s(kh) > 32750) {
            std::copy(enc.prev_a.begin(), enc.prev_a.end(), a);
            k2 = enc.prev_k2;
            return false;
        }
        for (int j = 1; j < i; ++j) {
            // The new set goes to `anh` and `anl` because each update needs the old coefficient at
            // i - j as well; writing in place would spoil later terms.
            t0 = Mpy_32(kh, kl, ah[i - j], al[i - j]);
            t0 = L_add(t0, L_Comp(ah[j], al[j]));
            L_Extract(t0, anh[j], anl[j]);
        }
        t2 = L_shr(t2, 4);
        L_Extract(t2, anh[i], anl[i]);
        t0 = Mpy_32(kh, kl, kh, kl);
        t0 = L_abs(t0);
        t0 = L_sub(kMax32, t0);
        L_Extract(t0, hi, lo);
        t0 = Mpy_32(alp_h, alp_l, hi, lo);
        W16 n = norm_l(t0);
        t0 = L_shl(t0, n);
        L_Extract(t0, alp_h, alp_l);
        alp_exp = add(alp_exp, n);
        for (int j = 1; j <= i; ++j) {
            ah[j] = anh[j];
            al[j] = anl[j];
        }
    }
    (void)rc1;
    a[0] = 4096;
    // A shift by 1 and rounding away 16 bits turn 27 fractional bits into 12, matching a[0] =
    // 4096.
    for (int i = 1; i <= kOrder; ++i) a[i] = round16(L_shl(L_Comp(ah[i], al[i]), 1));
    std::copy(a, a + kOrder + 1, enc.prev_a.begin());
    enc.prev_k2 = rc2;
    k2 = rc2;
    energy = shr(alp_h, alp_exp);
    return true;
}

// Brings the weighted speech and the error memory up to date without a codebook search. `exc` must
// already hold the frame's excitation, and `aq` two sets of coefficients.
void update_inactive_memories(G729Encoder& e, const W16* aq) noexcept {
    W16* speech = e.speech.data() + 120;
    W16* exc = e.exc.data() + kExcHistory;
    W16* wsp = e.wsp.data() + kPitchMax;
    for (int s = 0; s < 2; ++s) {
        const W16* a = aq + s * (kOrder + 1);
        W16 xn[kSubframe];
        residual_filter(a, speech + s * kSubframe, xn, kSubframe);
        W16 ap[kOrder + 1], ap1[kOrder + 1];
        weigh(a, ap);
        weighted_denominator(ap, ap1);
        synthesis_filter(ap1, xn, wsp + s * kSubframe, kSubframe, e.wsp_mem.data());
        std::copy(wsp + s * kSubframe + kSubframe - kOrder, wsp + s * kSubframe + kSubframe, e.wsp_mem.begin());
        // Residual minus actual excitation is the excitation error. Filtered through the weighted
        // synthesis filter, its last ten samples become the target memory for the next speech
        // frame.
        for (int i = 0; i < kSubframe; ++i) xn[i] = sub(xn[i], exc[s * kSubframe + i]);
        synthesis_filter(ap, xn, xn, kSubframe, e.err_mem.data());
        std::copy(xn + kSubframe - kOrder, xn + kSubframe, e.err_mem.begin());
    }
    e.sharp = kSharpMin;
}

G729Encoder new_encoder() noexcept { return G729Encoder{}; }

// With `annex_b` off, `encode_frame` skips the voice decision and codes every frame as speech.
G729Encoder new_encoder_without_annex_b() noexcept {
    G729Encoder e;
    e.annex_b = false;
    return e;
}

// Shifts the 240-sample window by one frame, analyses it and codes the frame as speech or hands it
// to the inactive path. The filter, window and predictor memories carry over in `e`, so frames of
// one stream must come in order with the same encoder.
G729EncodedFrame encode_frame(G729Encoder& e, std::span<const std::int16_t, kG729FrameSamples> samples) noexcept {
    std::copy(e.speech.begin() + kFrame, e.speech.end(), e.speech.begin());
    std::copy(samples.begin(), samples.end(), e.speech.begin() + 160);
    // Pre-processing: the 140 Hz high-pass with the input halved in its numerator.
    high_pass(tab::b140, tab::a140, 3, 0, e.hp_y.data(), e.hp_x.data(), e.speech.data() + 160);

    Autocorrelation r;
    autocorrelate(e.speech.data(), r);
    W16 r_before[kOrder + 1];
    // Copied before `lag_window` changes the values in place, because the DTX memory is given the
    // unwindowed lags.
    std::copy(r.hi, r.hi + kOrder + 1, r_before);
    lag_window(r);
    W16 a[kOrder + 1], k2, energy = 0;
    // The result can be ignored: on failure `a` and `k2` are filled from the previous frame.
    levinson(e, r.hi, r.lo, a, k2, energy);
    W16 lsp_new[kOrder];
    lpc_to_lsp(a, lsp_new, e.prev_lsp.data());

    G729EncodedFrame out;
    if (e.annex_b) {
        const bool active = detect_voice(e, r, k2, lsp_new);
        dtx_update_memory(e.dtx, r_before, r.exponent, active);
        // Read before the history is shifted, since `dtx_encode_inactive` needs the decision of
        // the preceding frame and not the one just made.
        const bool previous = e.vad.prev_active;
        e.vad.prev_prev_active = e.vad.prev_active;
        e.vad.prev_active = active;
        if (!active) {
            out = dtx_encode_inactive(e, previous);
            advance(e);
            return out;
        }
        // Each speech frame resets the seed, so every run of inactive frames after speech starts
        // from the same value.
        e.dtx.seed = 11111;
    }
    std::copy(lsp_new, lsp_new + kOrder, e.prev_lsp.begin());
    const G729Parameters prm = encode_speech_frame(e, lsp_new);
    advance(e);
    out.kind = G729EncodedFrame::Kind::Speech;
    pack_frame(prm, out.bytes);
    return out;
}

// Codes whole frames only and returns the bytes written. The frame count is limited by the room
// for full-size speech frames, even though an inactive frame may take fewer bytes; samples left
// over are not consumed or stored.
std::size_t encode_packet(G729Encoder& encoder, std::span<const std::int16_t> samples,
                          std::span<std::uint8_t> output) noexcept {
    const std::size_t n = std::min(samples.size() / kG729FrameSamples, output.size() / kG729FrameBytes);
    std::size_t written = 0;
    for (std::size_t i = 0; i < n; ++i) {
        G729EncodedFrame f = encode_frame(encoder, samples.subspan(i * kG729FrameSamples).first<kG729FrameSamples>());
        const auto bytes = f.octets();
        std::copy(bytes.begin(), bytes.end(), output.begin() + static_cast<std::ptrdiff_t>(written));
        // Advances by the real size of the frame, so frames of differing length are packed without
        // gaps.
        written += bytes.size();
    }
    return written;
}

}  // namespace brenvo::media::g729
