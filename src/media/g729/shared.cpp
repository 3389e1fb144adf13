/*
 * Holds the fixed-point routines that both directions of G.729 coding draw on: table-driven log
 * and root functions, short filters, conversions between predictor coefficients, LSPs and LSFs,
 * gain decoding and comfort-noise excitation. Spectral data runs from coefficients through a root
 * search to LSPs and LSFs, and back from codebook indices through prediction, stabilising and the
 * polynomial products. Nothing here keeps state of its own: LSF history, gain history, filter
 * memories, random seed and taming values belong to the caller and are updated in place, so calls
 * must follow signal order. Several loops run in plain arithmetic when a bound taken beforehand
 * rules out saturation, and otherwise take the saturating sequence, with the same result.
 */
#include "media/g729/shared.h"

#include <algorithm>
#include <cstdlib>

#include "media/g729/dot.h"
#include "media/g729/tables.h"

namespace brenvo::media {

using namespace g729::op;

// Seeds the whole prediction history and the last LSF vector with one table row. lsf_compose adds
// weighted history to the residual, so a zeroed history would pull the first decoded vectors
// towards zero.
G729LspMemory G729LspMemory::reset() noexcept {
    G729LspMemory m;
    for (auto& row : m.past) std::copy(std::begin(g729::tab::freq_prev_reset), std::end(g729::tab::freq_prev_reset), row.begin());
    std::copy(std::begin(g729::tab::freq_prev_reset), std::end(g729::tab::freq_prev_reset), m.last.begin());
    return m;
}

namespace g729 {

// Normalises the input, looks up the inverse root of the mantissa with linear interpolation, then
// shifts by half the exponent. For x = 1 the normalising shift is 30, the exponent 0, the table
// index 0 and the final shift 1.
W32 inv_sqrt(W32 x) noexcept {
    // Zero has no inverse root, and carrying on with it would give table index -16.
    if (x <= 0) return 0x3fffffff;
    W16 exp = norm_l(x);
    x = L_shl(x, exp);
    exp = static_cast<W16>(30 - exp);
    // An even exponent moves one bit into the mantissa, so that the exponent left over can be
    // halved exactly. The mantissa then spans 2^29 up to 2^31, which makes the index below run
    // from 0 to 47.
    if ((exp & 1) == 0) x = L_shr(x, 1);
    exp = static_cast<W16>((exp >> 1) + 1);
    x = L_shr(x, 9);
    W16 i = extract_h(x);
    x = L_shr(x, 1);
    W16 a = static_cast<W16>(extract_l(x) & 0x7fff);
    i = static_cast<W16>(i - 16);
    W32 y = L_deposit_h(tab::tabsqr[i]);
    // Interpolates between two neighbouring entries, so the table needs one entry past the highest
    // index. The 15 bits under the index are the weight.
    W16 t = sub(tab::tabsqr[i], tab::tabsqr[i + 1]);
    y = L_msu(y, t, a);
    return L_shr(y, exp);
}

// Splits log2(x) into an integer part and a Q15 fraction. The exponent is the position of the
// leading bit, so 8192 gives 13, and the mantissa picks one of 32 interpolated segments. Zero and
// negative inputs yield 0 and 0, which lets callers pass the energy of a silent vector.
void log2(W32 x, W16& exponent, W16& fraction) noexcept {
    if (x <= 0) {
        exponent = 0;
        fraction = 0;
        return;
    }
    W16 exp = norm_l(x);
    x = L_shl(x, exp);
    exponent = static_cast<W16>(30 - exp);
    x = L_shr(x, 9);
    W16 i = extract_h(x);
    x = L_shr(x, 1);
    W16 a = static_cast<W16>(extract_l(x) & 0x7fff);
    i = static_cast<W16>(i - 32);
    W32 y = L_deposit_h(tab::tablog[i]);
    W16 t = sub(tab::tablog[i], tab::tablog[i + 1]);
    y = L_msu(y, t, a);
    fraction = extract_h(y);
}

// Inverse of log2. The top five bits of the fraction choose the segment and the next ten
// interpolate: 16384 times 64 is 2^20, so one half lands on index 16 with weight 0. The fraction
// must not be negative, or the index would be too.
W32 pow2(W16 exponent, W16 fraction) noexcept {
    W32 x = L_mult(fraction, 32);
    W16 i = extract_h(x);
    x = L_shr(x, 1);
    W16 a = static_cast<W16>(extract_l(x) & 0x7fff);
    x = L_deposit_h(tab::tabpow[i]);
    W16 t = sub(tab::tabpow[i], tab::tabpow[i + 1]);
    x = L_msu(x, t, a);
    return L_shr_r(x, static_cast<W16>(30 - exponent));
}

W32 l_shl(W32 value, W16 shift) noexcept { return L_shl(value, shift); }
W16 div_s(W16 num, W16 den) noexcept { return op::div_s(num, den); }

W16 random16(W16& seed) noexcept {
    // The product stays within int, at most about 1.04e9 in magnitude, and the cast keeps its low
    // 16 bits. Seed 0 gives 13849. The result is also the next state, so two sides starting from
    // one seed stay in step only if they draw equally often.
    seed = static_cast<W16>(static_cast<std::uint16_t>(seed * 31821 + 13849));
    return seed;
}

// Runs the all-pole filter 1/A(z) with coefficients in Q12 and reports whether a step saturated.
// With a[0] = 4096 and no feedback, x = 100 becomes 819200, then 6553600 after the shift by 3, and
// rounds back to 100. `mem` is read but not advanced, which is left to the caller. Outputs gather
// in `buf`, so y may be the same array as x, and n may not exceed 100.
bool synthesis_filter(const W16* a, const W16* x, W16* y, int n, const W16* mem) noexcept {
    // The feedback of a sample: its two latest outputs one by one, the eight
    // before them as one product with the reversed coefficients, so the vector
    // read never waits on an output just written.
    W16 buf[kOrder + 100];
    std::copy(mem, mem + kOrder, buf);
    W16 rev[8];
    for (int k = 0; k < 8; ++k) rev[k] = a[kOrder - k];
    bool ovf = false;
    W16* yy = buf + kOrder;
    // While every sample a product can meet stays below `limit`, no partial sum
    // can leave 32 bits and the plain sum is the saturating one. Once one sample
    // reaches it the rest goes the saturating way.
    std::int64_t taps = 0;
    for (int j = 0; j <= kOrder; ++j) taps += std::abs(int{a[j]});
    // Samples under this limit keep the sum of products below 2^30, and so its double below 2^31.
    // A lone tap of 4096 gives 262144, which no 16-bit sample reaches. The zero case avoids a
    // division by zero.
    const int limit = taps == 0 ? kMax32 : static_cast<int>((std::int64_t{1} << 30) / taps);
    bool bounded = true;
    for (int j = 0; j < kOrder; ++j) bounded = bounded && std::abs(int{mem[j]}) < limit;
    int i = 0;
    for (; bounded && i < n; ++i) {
        if (std::abs(int{x[i]}) >= limit) break;
        const W32 feedback = dot(rev, yy + i - kOrder, 8) + W32{a[2]} * yy[i - 2] + W32{a[1]} * yy[i - 1];
        W32 s = 2 * (W32{x[i]} * a[0] - feedback);
        s = L_shl(s, 3, ovf);
        yy[i] = round16(s, ovf);
        // An output is an input of the next ten samples, so it has to pass the same limit. When it
        // fails, i still advances, and the loop below resumes at the first sample not yet
        // computed.
        bounded = std::abs(int{yy[i]}) < limit;
    }
    for (; i < n; ++i) {
        W32 s = L_mult(x[i], a[0], ovf);
        for (int j = 1; j <= kOrder; ++j) s = L_msu(s, a[j], yy[i - j], ovf);
        s = L_shl(s, 3, ovf);
        yy[i] = round16(s, ovf);
    }
    std::copy(yy, yy + n, y);
    return ovf;
}

// Applies A(z) in Q12, the inverse of synthesis_filter. It reads the kOrder samples in front of x,
// so the caller must keep history there, and y must be a separate array because later outputs
// still read earlier inputs.
void residual_filter(const W16* a, const W16* x, W16* y, int n) noexcept {
    // Bounded input: no partial sum can leave 32 bits and the plain sum is exact.
    std::int64_t taps = 0;
    for (int j = 0; j <= kOrder; ++j) taps += std::abs(int{a[j]});
    int max = 0;
    for (int i = -kOrder; i < n; ++i) max = std::max(max, std::abs(int{x[i]}));
    if (2 * taps * max <= kMax32) {
        W16 rev[kOrder + 1];
        for (int j = 0; j <= kOrder; ++j) rev[kOrder - j] = a[j];
        for (int i = 0; i < n; ++i) y[i] = round16(L_shl(2 * dot(rev, x + i - kOrder, kOrder + 1), 3));
        return;
    }
    for (int i = 0; i < n; ++i) {
        W32 s = L_mult(x[i], a[0]);
        for (int j = 1; j <= kOrder; ++j) s = L_mac(s, a[j], x[i - j]);
        s = L_shl(s, 3);
        y[i] = round16(s);
    }
}

// Correlates the target with the impulse response at every delay of the subframe, then scales the
// results by one common shift, which it returns. The largest magnitude lands between 4096 and
// 8192: a maximum of 2^20 has norm 10, so the shift is 8 and the value 4096.
W16 target_correlation(const W16* h, const W16* x, W16* d) noexcept {
    W32 y32[kSubframe];
    W32 max = 0;
    std::int64_t ex = 0, eh = 0;
    for (int i = 0; i < kSubframe; ++i) {
        ex += std::int64_t{x[i]} * x[i];
        eh += std::int64_t{h[i]} * h[i];
    }
    // Both energies below 2^30: no partial correlation can leave 32 bits.
    const bool bounded = ex < (std::int64_t{1} << 30) && eh < (std::int64_t{1} << 30);
    // Zeros past the end round every product run up to a multiple of 8.
    W16 xz[kSubframe + 8] = {}, hz[kSubframe + 8] = {};
    std::copy(x, x + kSubframe, xz);
    std::copy(h, h + kSubframe, hz);
    for (int i = 0; i < kSubframe; ++i) {
        W32 s = 0;
        if (bounded) {
            s = 2 * dot(xz + i, hz, (kSubframe - i + 7) & ~7);
        } else {
            for (int j = i; j < kSubframe; ++j) s = L_mac(s, x[j], h[j - i]);
        }
        y32[i] = s;
        s = L_abs(s);
        if (L_sub(s, max) > 0) max = s;
    }
    W16 j = norm_l(max);
    // Capping the norm at 16 keeps the shift at 2 or more, so small correlations are not
    // amplified; a maximum of 100 ends up as 25.
    if (j > 16) j = 16;
    j = static_cast<W16>(18 - j);
    for (int i = 0; i < kSubframe; ++i) d[i] = extract_l(L_shr(y32[i], j));
    return j;
}

// Replaces a[i] by a[i] times gamma^i, with gamma in Q15 and the power rounded at each step. For
// gamma = 16384 the factors run 16384, 8192, 4096. The last tap sits outside the loop because no
// further power is needed.
void weight_filter(const W16* a, W16 gamma, W16* ap) noexcept {
    ap[0] = a[0];
    W16 fac = gamma;
    for (int i = 1; i < kOrder; ++i) {
        ap[i] = round16(L_mult(a[i], fac));
        fac = round16(L_mult(fac, gamma));
    }
    ap[kOrder] = round16(L_mult(a[kOrder], fac));
}

// Builds one subframe of excitation in place from the signal lag + frac/3 samples earlier, using a
// 20-tap interpolation. The history in front of `exc` must reach about ten samples further back
// than the lag.
void adaptive_vector(W16* exc, W16 lag, W16 frac) noexcept {
    const W16* x0 = exc - lag;
    frac = negate(frac);
    // The filter phase has to be 0, 1 or 2. A frac of 1 turns into -1, then into phase 2 starting
    // one sample earlier: -(lag + 1) + 2/3 is the wanted -(lag + 1/3).
    if (frac < 0) {
        frac = static_cast<W16>(frac + 3);
        --x0;
    }
    // Bounded samples cannot saturate an accumulation: the largest magnitude the
    // 20 taps of any phase can gather stays inside 32 bits. The output overwrites
    // the input as it goes (lags under 40 read what was just written), so the
    // bound is taken over what each output reads.
    static constexpr int kLimit = [] {
        int worst = 0;
        for (int f = 0; f < 3; ++f) {
            int sum = 0;
            for (int k = 0; k < 30; k += 3) {
                const int a = tab::inter_3l[f + k], b = tab::inter_3l[3 - f + k];
                sum += (a < 0 ? -a : a) + (b < 0 ? -b : b);
            }
            worst = sum > worst ? sum : worst;
        }
        return static_cast<int>((std::int64_t{1} << 30) / worst);
    }();
    const W16* c1 = &tab::inter_3l[frac];
    const W16* c2 = &tab::inter_3l[3 - frac];
    // The 20 taps of this phase over x0[j - 9 .. j + 10], oldest first, and four
    // zero ones after them for whole vectors (they read samples of the buffer
    // that this output cannot depend on).
    W16 taps[24] = {};
    for (int i = 0; i < 10; ++i) {
        taps[9 - i] = c1[3 * i];
        taps[10 + i] = c2[3 * i];
    }
    int seen = 0;
    // The scan covers the full reach of the subframe, including places not written yet. Counting
    // their old contents can only make the bound stricter and lead to the saturating branch.
    for (int i = -9; i <= kSubframe + 9; ++i) seen = std::max(seen, std::abs(int{x0[i]}));
    for (int j = 0; j < kSubframe; ++j) {
        const W16* x1 = x0++;
        const W16* x2 = x0;
        W32 s = 0;
        if (seen < kLimit) {
            s = 2 * dot(taps, x1 - 9, 24);
        } else {
            for (int i = 0, k = 0; i < 10; ++i, k += 3) {
                s = L_mac(s, x1[-i], c1[k]);
                s = L_mac(s, x2[i], c2[k]);
            }
        }
        exc[j] = round16(s);
        seen = std::max(seen, std::abs(int{exc[j]}));
    }
}

namespace {

// One frame of the second-order recursion; `Plain` when no partial sum can leave 32 bits.
template <bool Plain>
void high_pass_frame(const W16* b, const W16* a, W16 state_shift, W16 output_shift, W32* y, W16* x_mem,
                     W16* signal) noexcept {
    // A coefficient of -32768 times a high half of -32768 saturates in Mpy_32_16 but not in the
    // plain products below, so such filters must not take the plain sum.
    const bool splittable = a[1] != kMin16 && a[2] != kMin16;
    W32 y1 = y[0], y2 = y[1];
    W16 x1 = x_mem[0], x2 = x_mem[1];
    for (int i = 0; i < kFrame; ++i) {
        const W16 x0 = signal[i];
        W32 t;
        // Half of what Mpy_32_16 would return for this state; the doubling is applied once to the
        // whole sum.
        const W32 f1 = (y1 >> 16) * W32{a[1]} + (((y1 >> 1) & 0x7fff) * W32{a[1]} >> 15);
        const W32 f2 = (y2 >> 16) * W32{a[2]} + (((y2 >> 1) & 0x7fff) * W32{a[2]} >> 15);
        if constexpr (Plain) {
            t = 2 * (f1 + f2 + W32{x0} * b[0] + W32{x1} * b[1] + W32{x2} * b[2]);
        } else {
            // Each partial sum is checked; one leaving 32 bits takes the saturating sequence.
            const std::int64_t p1 = 2 * (std::int64_t{f1} + f2);
            const std::int64_t p2 = p1 + 2 * W32{x0} * b[0];
            const std::int64_t p3 = p2 + 2 * W32{x1} * b[1];
            const std::int64_t p4 = p3 + 2 * W32{x2} * b[2];
            // One unsigned comparison tests both ends: subtracting the minimum maps the 32-bit
            // range onto 0 to 2^32 - 1, and a value below it wraps to a huge number.
            auto fits = [](std::int64_t v) { return static_cast<std::uint64_t>(v - kMin32) <= 0xffffffffu; };
            if (splittable && fits(p1) && fits(p2) && fits(p3) && fits(p4)) {
                t = static_cast<W32>(p4);
            } else {
                W16 y1_hi, y1_lo, y2_hi, y2_lo;
                L_Extract(y1, y1_hi, y1_lo);
                L_Extract(y2, y2_hi, y2_lo);
                t = Mpy_32_16(y1_hi, y1_lo, a[1]);
                t = L_add(t, Mpy_32_16(y2_hi, y2_lo, a[2]));
                t = L_mac(t, x0, b[0]);
                t = L_mac(t, x1, b[1]);
                t = L_mac(t, x2, b[2]);
            }
        }
        // Both shifts are small and non-negative: a saturating left shift is the
        // wide shift clamped to 32 bits.
        t = static_cast<W32>(std::clamp<std::int64_t>(std::int64_t{t} << state_shift, kMin32, kMax32));
        // The recursion feeds back `t`, not this further shifted value, so clamping or rounding
        // the output does not disturb the filter state.
        const auto out = std::clamp<std::int64_t>(std::int64_t{t} << output_shift, kMin32, kMax32);
        signal[i] = extract_h(static_cast<W32>(std::min<std::int64_t>(out + 0x8000, kMax32)));
        x2 = x1;
        x1 = x0;
        y2 = y1;
        y1 = t;
    }
    y[0] = y1;
    y[1] = y2;
    x_mem[0] = x1;
    x_mem[1] = x2;
}

}  // namespace

// Filters one frame in place. `y` holds the last two 32-bit outputs of the recursion and `x_mem`
// the last two inputs, newest first, and both must be carried unchanged to the next frame.
void high_pass(const W16* b, const W16* a, W16 state_shift, W16 output_shift, W32* y, W16* x_mem,
               W16* signal) noexcept {
    // The feedback of a state splits it into its high half and its low 15 bits,
    // each product is a 16 by 16 one and none of them saturates (no coefficient
    // is -32768); when the coefficients and the frame's input are small enough
    // that no sum of them can leave 32 bits either, the recursion runs in plain
    // arithmetic.
    // The feedback terms stay within (2^16 + 2)(|a1| + |a2|) whatever the state,
    // the input terms within 2 max|x| Σ|b| over this frame's inputs.
    std::int64_t input = 0;
    for (int k = 0; k < 3; ++k) input += std::abs(int{b[k]});
    int loudest = std::max(std::abs(int{x_mem[0]}), std::abs(int{x_mem[1]}));
    for (int i = 0; i < kFrame; ++i) loudest = std::max(loudest, std::abs(int{signal[i]}));
    // As an example, feedback coefficients whose magnitudes add to 12000 take 786456000 of the
    // range. Input coefficients adding to 8000 would then need a sample above 85000 to break the
    // bound, so such a filter stays on the plain path.
    const std::int64_t reach =
        65538 * (std::int64_t{std::abs(int{a[1]})} + std::abs(int{a[2]})) + 2 * input * loudest;
    if (a[1] != kMin16 && a[2] != kMin16 && reach <= kMax32) {
        high_pass_frame<true>(b, a, state_shift, output_shift, y, x_mem, signal);
    } else {
        high_pass_frame<false>(b, a, state_shift, output_shift, y, x_mem, signal);
    }
}

// Multiplies out five factors 1 - 2qz^-1 + z^-2, q being every second LSP from the one passed in,
// with coefficients in Q24. The product is symmetric, so six coefficients describe it.
void lsp_polynomial(const W16* lsp, W32* f) noexcept {
    f[0] = L_mult(4096, 2048);
    f[1] = L_msu(0, lsp[0], 512);
    for (int i = 2; i <= 5; ++i) {
        W16 q = lsp[2 * (i - 1)];
        // By symmetry the new middle coefficient of the previous product equals the one two places
        // below it.
        f[i] = f[i - 2];
        // Runs downwards so that f[j - 1] and f[j - 2] still belong to the previous product. f[1]
        // is updated after the loop because the step for j = 2 reads its old value.
        for (int j = i; j > 1; --j) {
            W16 hi, lo;
            L_Extract(f[j - 1], hi, lo);
            W32 t = L_shl(Mpy_32_16(hi, lo, q), 1);
            f[j] = L_add(f[j], f[j - 2]);
            f[j] = L_sub(f[j], t);
        }
        f[1] = L_msu(f[1], q, 512);
    }
}

void lsp_to_lpc(const W16* lsp, W16* a) noexcept {
    W32 f1[6], f2[6];
    lsp_polynomial(&lsp[0], f1);
    lsp_polynomial(&lsp[1], f2);
    // Multiplies the first polynomial by 1 + z^-1 and the second by 1 - z^-1. Going down keeps f[i
    // - 1] unmodified until it has been used.
    for (int i = 5; i > 0; --i) {
        f1[i] = L_add(f1[i], f1[i - 1]);
        f2[i] = L_sub(f2[i], f2[i - 1]);
    }
    a[0] = 4096;
    for (int i = 1, j = 10; i <= 5; ++i, --j) {
        // The shift of 13 takes Q24 to Q12 and halves the sum. One polynomial is now symmetric and
        // the other antisymmetric, so the difference gives the mirrored coefficient.
        a[i] = extract_l(L_shr_r(L_add(f1[i], f2[i]), 13));
        a[j] = extract_l(L_shr_r(L_sub(f1[i], f2[i]), 13));
    }
}

void interpolate_lpc(const W16* lsp_old, const W16* lsp_new, W16* a_two) noexcept {
    W16 lsp[kOrder];
    // Halving before adding keeps the mean in range: 30000 and 30000 give 15000 + 15000, while
    // their direct sum would saturate. The first filter uses this mean, the second the new LSPs
    // alone.
    for (int i = 0; i < kOrder; ++i) lsp[i] = add(shr(lsp_new[i], 1), shr(lsp_old[i], 1));
    lsp_to_lpc(lsp, a_two);
    lsp_to_lpc(lsp_new, a_two + kOrder + 1);
}

// Maps a frequency to its cosine through 64 interpolated segments of 256 units. An LSF of 12868
// scales to 8192, which is segment 32 with offset 0, so the result is table2[32].
void lsf_to_lsp(const W16* lsf, W16* lsp) noexcept {
    for (int i = 0; i < kOrder; ++i) {
        W16 freq = mult(lsf[i], 20861);
        W16 ind = shr(freq, 8);
        W16 offset = static_cast<W16>(freq & 0x00ff);
        if (ind > 63) ind = 63;
        if (ind < 0) ind = 0;
        W32 t = L_mult(tab::slope_cos[ind], offset);
        lsp[i] = add(tab::table2[ind], extract_l(L_shr(t, 13)));
    }
}

// Inverse of lsf_to_lsp: segment 32 with offset 0 gives 16384, which scales back to 12868. LSPs
// must fall with their index. Walking from the last one up, the values rise, so `ind` only has to
// move down and one pass over the table serves the whole vector.
void lsp_to_lsf(const W16* lsp, W16* lsf) noexcept {
    int ind = 63;
    for (int i = kOrder - 1; i >= 0; --i) {
        while (ind > 0 && tab::table2[ind] < lsp[i]) --ind;
        W16 offset = sub(lsp[i], tab::table2[ind]);
        W32 t = L_mult(tab::slope_acos[ind], offset);
        W16 freq = add(static_cast<W16>(ind << 9), extract_l(L_shr(t, 12)));
        lsf[i] = mult(freq, 25736);
    }
}

void lsp_to_normalised_lsf(const W16* lsp, W16* lsf) noexcept {
    int ind = 63;
    for (int i = kOrder - 1; i >= 0; --i) {
        while (ind > 0 && tab::table[ind] < lsp[i]) --ind;
        W32 t = L_mult(sub(lsp[i], tab::table[ind]), tab::slope[ind]);
        W16 v = round16(L_shl(t, 3));
        // Segments are 256 units apart here, and there is no final scaling, so segment 32 stands
        // for 8192.
        lsf[i] = add(v, static_cast<W16>(ind << 8));
    }
}

// Forms the sum and difference polynomials of A(z) and divides out their fixed roots, which is
// what subtracting or adding the preceding term does. The return value tells whether a step
// overflowed, in which case the coefficients are unusable.
bool lpc_to_lsp_polynomials(const W16* a, W16* f1, W16* f2, int q) noexcept {
    // q 11: coefficients in Q11; q 10: halved again after an overflow in Q11.
    const W16 half = q == 11 ? 16384 : 8192;
    bool ovf = false;
    f1[0] = static_cast<W16>(q == 11 ? 2048 : 1024);
    f2[0] = f1[0];
    for (int i = 0; i < 5; ++i) {
        W32 t = L_mult(a[i + 1], half, ovf);
        t = L_mac(t, a[kOrder - i], half, ovf);
        W16 x = extract_h(t);
        f1[i + 1] = sub(x, f1[i], ovf);
        t = L_mult(a[i + 1], half, ovf);
        t = L_msu(t, a[kOrder - i], half, ovf);
        x = extract_h(t);
        f2[i + 1] = add(x, f2[i], ovf);
    }
    return ovf;
}

// Evaluates the series by the Clenshaw recurrence b0 = 2x b1 - b2 + f[i], with the terms held as
// high and low halves for precision. Both scalings end in Q14.
W16 chebyshev(W16 x, const W16* f, int q) noexcept {
    // q 11: series in Q11, evaluated in Q24; q 10: in Q10, evaluated in Q23. A
    // coefficient in Qq doubled by 4096 is in Q(q + 13) either way.
    const bool q11 = q == 11;
    W16 b2_h = q11 ? 256 : 128;
    W16 b2_l = 0;
    W32 t = L_mult(x, q11 ? 512 : 256);
    t = L_mac(t, f[1], 4096);
    W16 b1_h, b1_l;
    L_Extract(t, b1_h, b1_l);
    for (int i = 2; i < 5; ++i) {
        t = Mpy_32_16(b1_h, b1_l, x);
        t = L_shl(t, 1);
        // Multiplying by -32768 subtracts the high half shifted up by 16, since +32768 does not
        // fit in 16 bits. The next line subtracts the low half.
        t = L_mac(t, b2_h, -32768);
        t = L_msu(t, b2_l, 1);
        t = L_mac(t, f[i], 4096);
        W16 b0_h, b0_l;
        L_Extract(t, b0_h, b0_l);
        b2_l = b1_l;
        b2_h = b1_h;
        b1_l = b0_l;
        b1_h = b0_h;
    }
    t = Mpy_32_16(b1_h, b1_l, x);
    t = L_mac(t, b2_h, -32768);
    t = L_msu(t, b2_l, 1);
    // The closing step uses x rather than 2x and half of the last coefficient, hence no doubling
    // shift and 2048 in place of 4096.
    t = L_mac(t, f[5], 2048);
    t = L_shl(t, q11 ? 6 : 7);
    return extract_h(t);
}

// Finds the LSPs as sign changes of the two polynomials along a cosine grid, in falling order.
// Their roots alternate, so the search swaps polynomials after each one. The old LSPs replace the
// whole result when fewer than ten roots turn up.
void lpc_to_lsp(const W16* a, W16* lsp, const W16* old_lsp) noexcept {
    W16 f1[6], f2[6];
    int q = 11;
    if (lpc_to_lsp_polynomials(a, f1, f2, 11)) {
        q = 10;
        lpc_to_lsp_polynomials(a, f1, f2, 10);
    }
    int nf = 0;
    int ip = 0;
    const W16* coef = f1;
    W16 xlow = tab::grid[0];
    W16 ylow = chebyshev(xlow, coef, q);
    int j = 0;
    while (nf < kOrder && j < 50) {
        ++j;
        W16 xhigh = xlow;
        W16 yhigh = ylow;
        xlow = tab::grid[j];
        ylow = chebyshev(xlow, coef, q);
        if (L_mult(ylow, yhigh) <= 0) {
            // Two bisections cut the grid interval to a quarter before the straight-line step,
            // which is then accurate enough.
            for (int i = 0; i < 2; ++i) {
                W16 xmid = add(shr(xlow, 1), shr(xhigh, 1));
                W16 ymid = chebyshev(xmid, coef, q);
                if (L_mult(ylow, ymid) <= 0) {
                    yhigh = ymid;
                    xhigh = xmid;
                } else {
                    ylow = ymid;
                    xlow = xmid;
                }
            }
            W16 x = sub(xhigh, xlow);
            W16 y = sub(yhigh, ylow);
            W16 xint;
            if (y == 0) {
                xint = xlow;
            } else {
                W16 sign = y;
                y = abs_s(y);
                W16 exp = norm_s(y);
                y = shl(y, exp);
                // Normalising y to at least 16384 keeps the divisor above the numerator, as div_s
                // requires. The slope comes out in Q10: x = 256 over y = 512 gives 511. With ylow
                // = -256 the correction is -128, so the root is placed midway, at xlow + 128.
                y = op::div_s(16383, y);
                W32 t = L_mult(x, y);
                t = L_shr(t, static_cast<W16>(20 - exp));
                y = extract_l(t);
                if (sign < 0) y = negate(y);
                t = L_mult(ylow, y);
                t = L_shr(t, 11);
                xint = sub(xlow, extract_l(t));
            }
            lsp[nf++] = xint;
            // The search for the next root starts at this one on the other polynomial, and not at
            // the grid point, so a second root in the same interval is not skipped.
            xlow = xint;
            ip ^= 1;
            coef = ip ? f2 : f1;
            ylow = chebyshev(xlow, coef, q);
        }
    }
    if (nf < kOrder) std::copy(old_lsp, old_lsp + kOrder, lsp);
}

// Pushes neighbours that are closer than `gap` apart, half each way: 100 and 96 with gap 10 become
// 93 and 103. Lowering the left one may narrow the gap behind it, which this single pass does not
// revisit.
void lsf_rearrange(W16* lsf, W16 gap) noexcept {
    for (int j = 1; j < kOrder; ++j) {
        W16 diff = sub(lsf[j - 1], lsf[j]);
        W16 t = shr(add(diff, gap), 1);
        if (t > 0) {
            lsf[j - 1] = sub(lsf[j - 1], t);
            lsf[j] = add(lsf[j], t);
        }
    }
}

// Makes the vector ordered and spaced so the synthesis filter built from it is well behaved. The
// floor must precede the spacing pass, which builds upwards from the first value: 41 followed by
// 100 becomes 41 and 362. The ceiling follows because spacing can push the top value past it.
void lsf_stabilise(W16* lsf) noexcept {
    std::sort(lsf, lsf + kOrder);
    if (lsf[0] < 41) lsf[0] = 41;
    for (int j = 0; j < kOrder - 1; ++j) {
        if (W32{lsf[j + 1]} - lsf[j] < 321) lsf[j + 1] = add(lsf[j], 321);
    }
    if (lsf[kOrder - 1] > 25682) lsf[kOrder - 1] = 25682;
}

// Gives larger weights to LSFs with close neighbours, where errors matter more. `buf` is the
// neighbour distance less 1.0 in Q13. A positive value weighs 2048, which is 1.0 in Q11, and
// otherwise the weight is 1 + 10 times its square: -4096 gives 2048, then 5120, and 7168 in total.
void lsf_weights(const W16* lsf, W16* weights) noexcept {
    W16 buf[kOrder];
    buf[0] = sub(lsf[1], 1029 + 8192);
    for (int i = 1; i < kOrder - 1; ++i) buf[i] = sub(sub(lsf[i + 1], lsf[i - 1]), 8192);
    buf[kOrder - 1] = sub(23677 - 8192, lsf[kOrder - 2]);
    for (int i = 0; i < kOrder; ++i) {
        if (buf[i] > 0) {
            weights[i] = 2048;
        } else {
            W16 t = extract_h(L_shl(L_mult(buf[i], buf[i]), 2));
            t = extract_h(L_shl(L_mult(t, 20480), 2));
            weights[i] = add(t, 2048);
        }
    }
    // Raises the two middle weights by a factor of 1.2.
    weights[4] = extract_h(L_shl(L_mult(weights[4], 19661), 1));
    weights[5] = extract_h(L_shl(L_mult(weights[5], 19661), 1));
    W16 max = 0;
    for (int i = 0; i < kOrder; ++i) max = std::max(max, weights[i]);
    // One common shift preserves the ratios, which is what the codebook comparisons depend on,
    // while using the full 16 bits.
    W16 sft = norm_s(max);
    for (int i = 0; i < kOrder; ++i) weights[i] = shl(weights[i], sft);
}

// Searches 32 entries over five coefficients, the lower ones for half 0 and the upper ones
// otherwise. Three variants trade speed for range but pick the same entry. Comparisons are strict,
// so the lowest index wins a tie, and index 0 remains if every distance saturates.
int lsf_second_stage_search(const W16* target, const W16* weights, int half) noexcept {
    const int from = half == 0 ? 0 : 5;
    W32 best = kMax32;
    int index = 0;
    // With no difference saturating, every weighted square is non-negative (the
    // weights are), so the saturating distance is the plain one capped at the
    // 32-bit maximum.
    static constexpr ColumnRange kRange = column_range(tab::lspcb2);
    static constexpr auto kWide = widen(tab::lspcb2);
    bool weighted = true;
    for (int j = from; j < from + 5; ++j) weighted = weighted && weights[j] >= 0;
    const bool fit = differences_fit(target, kRange, from, from + 5);
    // Each weighted square is at most the square: below 29309 in magnitude five
    // of them sum below 2^32.
    if (weighted && fit && difference_spread(target, kRange, from, from + 5) <= 29308) {
        W16 t[8] = {}, w[8] = {};  // lanes past the five weigh nothing
        std::copy(target + from, target + from + 5, t);
        std::copy(weights + from, weights + from + 5, w);
        for (int k = 0; k < 32; ++k) {
            const auto sum = static_cast<std::uint32_t>(weighted_distance8(w, t, kWide[k].data() + from));
            // Doubling a sum of 2^30 or more would pass the 32-bit maximum, so it is capped as the
            // saturating accumulation would be.
            const W32 dist = sum >= (1u << 30) ? kMax32 : static_cast<W32>(2 * sum);
            if (dist < best) {
                best = dist;
                index = k;
            }
        }
        return index;
    }
    if (weighted && fit) {
        for (int k = 0; k < 32; ++k) {
            std::int64_t dist = 0;
            for (int j = from; j < from + 5; ++j) {
                const W32 t = target[j] - tab::lspcb2[k][j];
                dist += 2 * std::int64_t{(weights[j] * t) >> 15} * t;
            }
            if (dist < best) {
                // The cast cannot lose bits, because `dist` has just been found smaller than a
                // 32-bit value.
                best = static_cast<W32>(dist);
                index = k;
            }
        }
        return index;
    }
    for (int k = 0; k < 32; ++k) {
        W32 dist = 0;
        for (int j = from; j < from + 5; ++j) {
            W16 t = sub(target[j], tab::lspcb2[k][j]);
            W16 t2 = mult(weights[j], t);
            dist = L_mac(dist, t2, t);
        }
        if (L_sub(dist, best) < 0) {
            best = dist;
            index = k;
        }
    }
    return index;
}

namespace {

const W16 (*speech_fg(int mode))[10] { return tab::fg[mode]; }

}  // namespace

// Undoes lsf_compose: subtracts the part predicted from the four past residuals, then multiplies
// by the inverse of the remaining gain, held in Q12. A mode other than 0 or 1 uses a zero inverse
// and so yields a zero residual.
void lsf_prediction_residual(const W16* lsf, const G729LspMemory& memory, int mode, W16* residual) noexcept {
    static constexpr W16 kZero[4][10] = {};
    const W16 (*fg)[10] = (mode == 0 || mode == 1) ? speech_fg(mode) : kZero;
    const W16 inv = 0;
    for (int j = 0; j < kOrder; ++j) {
        W32 t = L_deposit_h(lsf[j]);
        for (int k = 0; k < 4; ++k) t = L_msu(t, memory.past[k][j], fg[k][j]);
        W16 v = extract_h(t);
        W16 s = (mode == 0 || mode == 1) ? tab::fg_sum_inv[mode][j] : inv;
        residual[j] = extract_h(L_shl(L_mult(v, s), 3));
    }
}

// Adds the scaled residual to a weighted sum of the four previous ones. `fg` and `fg_sum` must
// come from the same mode, and the call must precede lsf_memory_push, or the current residual
// would count as its own past.
void lsf_compose(const W16* residual, const G729LspMemory& memory, const W16 (*fg)[10], const W16* fg_sum,
                 W16* lsf) noexcept {
    for (int j = 0; j < kOrder; ++j) {
        W32 acc = L_mult(residual[j], fg_sum[j]);
        for (int k = 0; k < 4; ++k) acc = L_mac(acc, memory.past[k][j], fg[k][j]);
        lsf[j] = extract_h(acc);
    }
}

// Stores the residual, not the finished LSFs, with the newest at row 0. Copying from the oldest
// row down avoids overwriting a row before it has moved.
void lsf_memory_push(G729LspMemory& memory, const W16* residual) noexcept {
    for (int k = 3; k > 0; --k) memory.past[k] = memory.past[k - 1];
    std::copy(residual, residual + kOrder, memory.past[0].begin());
}

// Sums one first-stage entry and two half-vector refinements, then predicts the LSFs. Out-of-range
// indices contribute zeros.
void decode_lsp(int l0, int l1, int l2, int l3, G729LspMemory& memory, W16* lsf) noexcept {
    auto entry1 = [](int i, int j) -> W16 { return (i >= 0 && i < 128) ? tab::lspcb1[i][j] : W16{0}; };
    auto entry2 = [](int i, int j) -> W16 { return (i >= 0 && i < 32) ? tab::lspcb2[i][j] : W16{0}; };
    const int mode = l0 & 1;
    W16 buf[kOrder];
    for (int j = 0; j < 5; ++j) buf[j] = add(entry1(l1, j), entry2(l2, j));
    for (int j = 5; j < kOrder; ++j) buf[j] = add(entry1(l1, j), entry2(l3, j));
    lsf_rearrange(buf, 10);
    lsf_rearrange(buf, 5);
    lsf_compose(buf, memory, tab::fg[mode], tab::fg_sum[mode], lsf);
    // The history takes the spaced residual before stabilising, whereas `last` receives the
    // stabilised LSFs. An encoder must push the same vector to keep its predictions equal.
    lsf_memory_push(memory, buf);
    lsf_stabilise(lsf);
    std::copy(lsf, lsf + kOrder, memory.last.begin());
    memory.mode = static_cast<std::uint8_t>(mode);
}

// Silence-frame counterpart of decode_lsp, with index maps into the speech codebooks and its own
// predictors. It pushes into the same history, so later speech frames predict from it, but leaves
// `last` and `mode` untouched.
void decode_sid_lsf(int l0, int l1, int l2, G729LspMemory& memory, W16* lsf) noexcept {
    const int mode = l0 & 1;
    const W16* first = tab::lspcb1[tab::PtrTab_1[l1 & 31]];
    W16 buf[kOrder];
    for (int i = 0; i < 5; ++i) buf[i] = add(first[i], tab::lspcb2[tab::PtrTab_2[0][l2 & 15]][i]);
    for (int i = 5; i < kOrder; ++i) buf[i] = add(first[i], tab::lspcb2[tab::PtrTab_2[1][l2 & 15]][i]);
    lsf_rearrange(buf, 10);
    lsf_compose(buf, memory, tab::noise_fg[mode], tab::noise_fg_sum[mode], lsf);
    lsf_memory_push(memory, buf);
    lsf_stabilise(lsf);
}

// Predicts the fixed-codebook gain in dB from the energy of the code vector and four past
// corrections, then converts it to a mantissa and a scale. The true gain is `gain` divided by
// 2^exponent.
void predict_code_gain(const W16* code, const W16* past_energy, W16& gain, W16& exponent) noexcept {
    W32 t = 0;
    for (int i = 0; i < kSubframe; ++i) t = L_mac(t, code[i], code[i]);
    W16 exp, frac;
    log2(t, exp, frac);
    t = Mpy_32_16(exp, frac, -24660);
    t = L_mac(t, 32588, 32);
    t = L_shl(t, 10);
    for (int i = 0; i < 4; ++i) t = L_mac(t, tab::pred[i], past_energy[i]);
    gain = extract_h(t);
    t = L_mult(gain, 5439);
    t = L_shr(t, 8);
    L_Extract(t, exp, frac);
    // Using 14 in place of the real exponent keeps the mantissa between 2^14 and 2^15 for full
    // precision; the real one goes into the scale, so 3 gives Q11.
    gain = extract_l(pow2(14, frac));
    exponent = sub(14, exp);
}

// Records the correction in dB, Q10, as the newest entry. Subtracting 13 removes the Q13 scale:
// 16384, meaning 2.0, leaves a logarithm of 1, then 8192 and finally 6165, about 6.02 dB.
void update_past_energy(W16* past_energy, W32 correction_q13) noexcept {
    for (int i = 3; i > 0; --i) past_energy[i] = past_energy[i - 1];
    W16 exp, frac;
    log2(correction_q13, exp, frac);
    W32 acc = L_Comp(sub(exp, 13), frac);
    W16 t = extract_h(L_shl(acc, 13));
    past_energy[0] = mult(t, 24660);
}

void decode_gains(int ga, int gb, const W16* code, W16* past_energy, W16& pitch_gain, W16& code_gain) noexcept {
    const int i1 = tab::imap1[ga & 7];
    const int i2 = tab::imap2[gb & 15];
    pitch_gain = add(tab::gbk1[i1][0], tab::gbk2[i2][0]);
    W16 gcode0, exp_gcode0;
    // The prediction must use the history of earlier subframes, so update_past_energy runs last.
    predict_code_gain(code, past_energy, gcode0, exp_gcode0);
    W32 gbk12 = W32{tab::gbk1[i1][1]} + tab::gbk2[i2][1];
    W16 t = extract_l(L_shr(gbk12, 1));
    W32 acc = L_mult(t, gcode0);
    // Brings the product to Q17, so its high half is the gain in Q1. A correction of 4096 and a
    // mantissa of 16384 with exponent 14 give 2^27, shifted right by 10 to 2^17, hence 2, which is
    // 1.0.
    acc = L_shl(acc, static_cast<W16>(-exp_gcode0 + (-12 - 1 + 1 + 16)));
    code_gain = extract_h(acc);
    update_past_energy(past_energy, gbk12);
}

// Adds autocorrelation sets that carry different scales. The smallest shift plus 14 becomes the
// common one: shifts 2 and 5 give 16, so the sets move up by 14 and 11. Four 16-bit sets then fit
// in 32 bits. `count` must be at least 1.
void sum_autocorrelations(const W16* sets, const W16* shifts, int count, W16* sum, W16& shift) noexcept {
    W16 sh0 = shifts[0];
    for (int i = 1; i < count; ++i) sh0 = std::min(sh0, shifts[i]);
    sh0 = add(sh0, 14);
    W32 acc[kOrder + 1] = {};
    for (int i = 0; i < count; ++i) {
        W16 t = sub(sh0, shifts[i]);
        for (int j = 0; j <= kOrder; ++j) acc[j] = L_add(acc[j], L_shl(L_deposit_l(sets[i * (kOrder + 1) + j]), t));
    }
    // r(0) is the largest term of an autocorrelation, so its norm is a shift that suits the others
    // too.
    W16 n = norm_l(acc[0]);
    for (int j = 0; j <= kOrder; ++j) sum[j] = extract_h(L_shl(acc[j], n));
    shift = add(sh0, sub(n, 16));
}

// Quantises the log energy, in Q10, to 32 levels in dB, with steps of 4 at low levels and 2 above.
// Energy 1.0 has logarithm 0, giving index 2 and level 0; a logarithm of 10240 gives index 13 and
// level 30, close to the true 30.1 dB.
void quantise_sid_energy(W32 energy, W16 shift, W16& index, W16& level) noexcept {
    W16 exp, frac;
    log2(energy, exp, frac);
    W32 y = L_Comp(sub(exp, shift), frac);
    W16 t = extract_h(L_shl(y, 10));
    if (t <= -2721) {
        level = -12;
        index = 0;
    } else if (t > 22111) {
        level = 66;
        index = 31;
    } else if (t <= 4762) {
        t = add(t, 3401);
        W16 idx = mult(t, 24);
        if (idx < 1) idx = 1;
        index = idx;
        level = sub(shl(idx, 2), 8);
    } else {
        t = sub(t, 340);
        W16 idx = sub(shr(mult(t, 193), 2), 1);
        if (idx < 6) idx = 6;
        index = idx;
        level = add(shl(idx, 1), 4);
    }
}

// Tracks a worst-case gain of errors circulating in the long-term predictor, where 0x4000 is 1.0.
// An earlier bound of 1.0 with a pitch gain of 16384 gives 2.0.
void update_taming(W32* taming, W16 pitch_gain, W16 lag) noexcept {
    W32 worst = -1;
    auto propagate = [&](W32 err) {
        W16 hi, lo;
        L_Extract(err, hi, lo);
        W32 t = L_shl(Mpy_32_16(hi, lo, pitch_gain), 1);
        t = L_add(0x00004000, t);
        if (L_sub(t, worst) > 0) worst = t;
        return t;
    };
    W16 n = sub(lag, kSubframe);
    // A lag shorter than the subframe makes the predictor read its own output, so the gain is
    // applied a second time to the first result. Longer lags take the maximum over the zones they
    // reach.
    if (n < 0) {
        W32 t = propagate(taming[0]);
        propagate(t);
    } else {
        const int zone1 = tab::tab_zone[n];
        const int zone2 = tab::tab_zone[lag - 1];
        for (int i = zone1; i <= zone2; ++i) propagate(taming[i]);
    }
    for (int i = 3; i > 0; --i) taming[i] = taming[i - 1];
    taming[0] = worst;
}

namespace {

// Summing twelve uniform draws approximates a Gaussian value, within about 3072 of zero. The seed
// advances twelve times per call.
W16 gauss(W16& seed) noexcept {
    W32 acc = 0;
    for (int i = 0; i < 12; ++i) acc = L_add(acc, L_deposit_l(random16(seed)));
    return extract_l(L_shr(acc, 7));
}

// Largest r with 2 r^2 <= num, bit by bit.
W16 root(W32 num) noexcept {
    W16 r = 0;
    W16 bit = 0x4000;
    for (int i = 0; i < 14; ++i) {
        W16 c = add(r, bit);
        if (num >= L_mult(c, c)) r = c;
        bit = shr(bit, 1);
    }
    return r;
}

}  // namespace

// Fills a frame with noise at the requested gain, mixing past excitation, Gaussian noise and four
// pulses in each subframe. The pulse amplitude is solved so that the energy meets the target. The
// order and number of draws from `seed` are part of the result, and a zero gain draws none.
// `taming` may be null when no tracking is wanted.
void random_excitation(W16 gain, W16* exc, W16& seed, W32* taming) noexcept {
    if (gain == 0) {
        std::fill(exc, exc + kFrame, W16{0});
        if (taming != nullptr) {
            update_taming(taming, 0, kSubframe + 1);
            update_taming(taming, 0, kSubframe + 1);
        }
        return;
    }
    for (int sub_start = 0; sub_start < kFrame; sub_start += kSubframe) {
        W16* cur = exc + sub_start;
        W16 pos[4];
        W16 sign[4];
        W16 t1 = random16(seed);
        W16 frac = sub(static_cast<W16>(t1 & 3), 1);
        // Of the four values, two end up as 0, so the integer lag is twice as likely as either
        // fraction.
        if (frac == 2) frac = 0;
        t1 = shr(t1, 2);
        W16 t0 = add(static_cast<W16>(t1 & 0x3f), 40);
        t1 = shr(t1, 6);
        W16 t2 = static_cast<W16>(t1 & 7);
        // The pulses take positions with different remainders modulo 5, the last one choosing
        // between 3 and 4, so two cannot coincide. A draw of 5 for the last gives 1 + 3 + 10 = 14.
        pos[0] = static_cast<W16>(5 * t2);
        t1 = shr(t1, 3);
        sign[0] = static_cast<W16>(t1 & 1);
        t1 = shr(t1, 1);
        t2 = static_cast<W16>(t1 & 7);
        pos[1] = static_cast<W16>(5 * t2 + 1);
        t1 = shr(t1, 3);
        sign[1] = static_cast<W16>(t1 & 1);
        t1 = random16(seed);
        t2 = static_cast<W16>(t1 & 7);
        pos[2] = static_cast<W16>(5 * t2 + 2);
        t1 = shr(t1, 3);
        sign[2] = static_cast<W16>(t1 & 1);
        t1 = shr(t1, 1);
        t2 = static_cast<W16>(t1 & 0xf);
        pos[3] = static_cast<W16>((t2 & 1) + 3 + 5 * ((t2 >> 1) & 7));
        t1 = shr(t1, 4);
        sign[3] = static_cast<W16>(t1 & 1);
        W16 gp = static_cast<W16>(random16(seed) & 0x1fff);
        W16 gp2 = shl(gp, 1);

        W16 excg[kSubframe];
        W32 acc = 0;
        for (int i = 0; i < kSubframe; ++i) {
            excg[i] = gauss(seed);
            acc = L_mac(acc, excg[i], excg[i]);
        }
        // Dividing by the root of its own energy makes the noise level depend on `gain` and not on
        // the draw.
        acc = inv_sqrt(L_shr(acc, 1));
        W16 hi, lo;
        L_Extract(acc, hi, lo);
        W16 g1 = add(gain, mult_r(gain, 19043));
        acc = Mpy_32_16(hi, lo, g1);
        W16 sh = norm_l(acc);
        W16 fac = extract_h(L_shl(acc, sh));
        sh = sub(sh, 14);
        for (int i = 0; i < kSubframe; ++i) excg[i] = shr_r(mult_r(excg[i], fac), sh);

        adaptive_vector(cur, t0, frac);
        W16 max = 0;
        for (int i = 0; i < kSubframe; ++i) {
            W16 v = add(mult_r(cur[i], gp2), excg[i]);
            cur[i] = v;
            max = std::max(max, abs_s(v));
        }
        sh = 0;
        if (max != 0) {
            // Leaves samples below 4096, so 40 doubled squares stay under 2^31. A peak of 20000
            // gets a shift of 3 and becomes 2500; a peak of 3000 needs none.
            sh = sub(3, norm_s(max));
            if (sh < 0) sh = 0;
        }
        W32 energy = 0;
        for (int i = 0; i < kSubframe; ++i) {
            W16 v = shr(cur[i], sh);
            energy = L_mac(energy, v, v);
        }
        W16 inter = 0;
        for (int i = 0; i < 4; ++i) {
            W16 v = shr(cur[pos[i]], sh);
            inter = sign[i] == 0 ? sub(inter, v) : add(inter, v);
        }
        // With pulse amplitude g, the energy is E + 2g inter + 4g^2, and setting it to the target
        // gives a quadratic in g. `acc` collects twice its reduced discriminant. For gain 64, k is
        // 10240 and the unshifted target term 5120.
        acc = L_shr(L_mult(gain, kSubframe), 6);
        W16 gl = extract_l(acc);
        W32 k = L_mult(gain, gl);
        acc = L_shr(k, add(1, shl(sh, 1)));
        acc = L_sub(acc, energy);
        inter = shr(inter, 1);
        acc = L_mac(acc, inter, inter);
        // No real solution means the mixture is already too loud. The adaptive part is dropped,
        // the Gaussian part stands alone with three quarters of the target, and `gp` becomes 0 so
        // that the taming update sees no pitch contribution.
        if (acc < 0) {
            std::copy(excg, excg + kSubframe, cur);
            W16 m = static_cast<W16>(abs_s(excg[pos[0]]) | abs_s(excg[pos[1]]) | abs_s(excg[pos[2]]) |
                                     abs_s(excg[pos[3]]));
            sh = (m & 0x4000) == 0 ? 1 : 2;
            inter = 0;
            for (int i = 0; i < 4; ++i) {
                W16 v = shr_r(excg[pos[i]], sh);
                inter = sign[i] == 0 ? sub(inter, v) : add(inter, v);
            }
            L_Extract(k, hi, lo);
            acc = Mpy_32_16(hi, lo, 24576);
            acc = L_shr(acc, sub(shl(sh, 1), 1));
            acc = L_mac(acc, inter, inter);
            gp = 0;
        }
        W16 r = root(acc);
        W16 x1 = sub(r, inter);
        W16 x2 = negate(add(inter, r));
        // Takes the root of smaller magnitude, so the pulses disturb the noise as little as
        // possible.
        if (abs_s(x2) < abs_s(x1)) x1 = x2;
        W16 g = shr_r(x1, sub(1, sh));
        if (g >= 0) {
            if (g > 5000) g = 5000;
        } else if (g < -5000) {
            g = -5000;
        }
        for (int i = 0; i < 4; ++i) cur[pos[i]] = sign[i] != 0 ? add(cur[pos[i]], g) : sub(cur[pos[i]], g);
        if (taming != nullptr) update_taming(taming, gp, t0);
    }
}

}  // namespace g729
}  // namespace brenvo::media
