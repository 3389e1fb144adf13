// G.729 Annex A decoding with erasure concealment, Annex B comfort noise and
// the Annex A post-processing.

#include <algorithm>
#include <cstdlib>

#include "media/g729.h"
#include "media/g729/dot.h"
#include "media/g729/shared.h"
#include "media/g729/tables.h"

namespace brenvo::media {

using namespace g729::op;
using g729::kExcHistory;
using g729::kFrame;
using g729::kOrder;
using g729::kSubframe;

G729Decoder::G729Decoder() noexcept {
    // Both LSP sets start equal, so noise decoded before a SID frame has a defined filter. The
    // energies start at the same floor to which the erasure path clamps them.
    std::copy(std::begin(g729::kResetLsp), std::end(g729::kResetLsp), prev_lsp.begin());
    sid_lsp = prev_lsp;
    past_energy.fill(-14336);
}

std::size_t G729EncodedFrame::size() const noexcept {
    switch (kind) {
        case Kind::Speech: return kG729FrameBytes;
        case Kind::Sid: return kG729SidBytes;
        case Kind::Untransmitted: return 0;
    }
    return 0;
}

namespace g729 {
namespace {

// The widths add up to 80 bits, exactly ten octets, and must stay in step with the pointer order
// in field().
constexpr int kWidths[15] = {1, 7, 5, 5, 8, 1, 13, 4, 3, 4, 5, 13, 4, 3, 4};

// Fields in transmission order: L0 L1 L2 L3 P1 P0 C1 S1 GA1 GB1 P2 C2 S2 GA2 GB2.
std::int16_t* field(G729Parameters& p, int i) noexcept {
    std::int16_t* order[15] = {&p.l0, &p.l1, &p.l2, &p.l3, &p.p1,  &p.p0, &p.c1, &p.s1,
                               &p.ga1, &p.gb1, &p.p2, &p.c2, &p.s2, &p.ga2, &p.gb2};
    return order[i];
}

// Only the upper six bits of P1 are covered: together with P0 they must hold an odd number of
// ones. P1 = 0 with P0 = 1 passes, while an error in the two lowest bits goes unnoticed.
bool parity_error(W16 p1, W16 p0) noexcept {
    int ones = 0;
    for (int b = 2; b <= 7; ++b) ones += (p1 >> b) & 1;
    return ((ones + p0) & 1) == 0;
}

void synthesise(G729Decoder& d, const W16* a, W16* exc, W16* out) noexcept {
    if (synthesis_filter(a, exc, out, kSubframe, d.syn_mem.data())) {
        // When the filter returns true, the entire excitation buffer is divided by 4, not just
        // this subframe, so that later pitch prediction reads a past on the same scale. exc points
        // into that buffer, so the second run filters the reduced samples.
        for (auto& v : d.exc) v = shr(v, 2);
        synthesis_filter(a, exc, out, kSubframe, d.syn_mem.data());
    }
    std::copy(out + kSubframe - kOrder, out + kSubframe, d.syn_mem.begin());
}

// `from` plus the saturating energy of 40 samples of at most 2^13 in magnitude:
// no term is negative, so the sum is the plain one capped at the 32-bit maximum.
// Each half of the squares fits 32 bits.
W32 small_energy(const W16* x, W32 from) noexcept {
    // Twenty squares of at most 2^26 total 1342177280, below 2^31; forty would not fit, hence the
    // two halves. The doubling in the next line matches the one L_mac applies.
    const std::int64_t sum = std::int64_t{g729::dot(x, x, kSubframe / 2)} + g729::dot(x + 20, x + 20, kSubframe / 2);
    return static_cast<W32>(std::min<std::int64_t>(from + 2 * sum, kMax32));
}

// Energy of 40 samples shifted right by 2, from 0.
W32 quarter_energy(const W16* x) noexcept {
    W16 t[kSubframe];
    // Dividing by 4 maps the full 16-bit range onto -8192 to 8191, which meets the bound
    // small_energy relies on.
    for (int i = 0; i < kSubframe; ++i) t[i] = static_cast<W16>(x[i] >> 2);
    return small_energy(t, 0);
}

// Finds the lag in [t0_min, t0_max] that best correlates the residual with its own past, then
// mixes in that delayed residual if the match is strong enough. Both res and scaled must have
// t0_max valid samples before index 0.
void pitch_postfilter(const W16* res, const W16* scaled, int t0_min, int t0_max, W16* out) noexcept {
    W32 cor_max = kMin32;
    int t0 = t0_min;
    std::int64_t energy = 0;
    for (int j = -t0_max; j < kSubframe; ++j) energy += std::int64_t{scaled[j]} * scaled[j];
    // Below 2^30 no correlation of two parts of the residual can leave 32 bits.
    const bool bounded = energy < (std::int64_t{1} << 30);
    for (int i = t0_min; i <= t0_max; ++i) {
        W32 corr = 0;
        if (bounded) {
            corr = 2 * g729::dot(scaled, scaled - i, kSubframe);
        } else {
            // Here a partial sum may clip, so the terms are accumulated one at a time in order
            // with saturation.
            for (int j = 0; j < kSubframe; ++j) corr = L_mac(corr, scaled[j], scaled[j - i]);
        }
        // The strict comparison keeps the shortest lag when several correlate equally well.
        if (L_sub(corr, cor_max) > 0) {
            cor_max = corr;
            t0 = i;
        }
    }
    // The scaled residual is a quarter of a 16-bit one: 40 squares fit 32 bits.
    W32 ener = small_energy(scaled - t0, 1);
    W32 ener0 = small_energy(scaled, 1);
    if (cor_max < 0) cor_max = 0;
    // All three values get the shift of the largest one, so none overflows and their ratios
    // survive. Starting the energies at 1 keeps this maximum above zero.
    W32 t = std::max({cor_max, ener, ener0});
    W16 j = norm_l(t);
    W16 cmax = round16(L_shl(cor_max, j));
    W16 en = round16(L_shl(ener, j));
    W16 en0 = round16(L_shl(ener0, j));
    // Tests cmax^2 against half of en * en0, so a weak match copies the residual through
    // unchanged. With en = en0 = 16384, a cmax of 11585 is rejected and 11586 is accepted.
    W32 l = L_sub(L_mult(cmax, cmax), L_shr(L_mult(en, en0), 1));
    if (l < 0) {
        std::copy(res, res + kSubframe, out);
        return;
    }
    W16 g0, gain;
    // The pitch gain is limited to 1 here, which gives fixed weights of about 2/3 and 1/3.
    if (cmax > en) {
        g0 = 21845;
        gain = 10923;
    } else {
        // The delayed part gets cmax / (cmax + 2 * en). With both at 16384 the terms become 4096
        // and 8192, so gain is 10922 and g0 is 21845, meeting the fixed weights of the other
        // branch.
        cmax = shr(mult(cmax, 16384), 1);
        en = shr(en, 1);
        W16 s = add(cmax, en);
        if (s > 0) {
            gain = op::div_s(cmax, s);
            g0 = sub(32767, gain);
        } else {
            g0 = 32767;
            gain = 0;
        }
    }
    // The weights add up to about one, so the mix does not raise the level. Delayed samples come
    // from res, not out, so a lag shorter than the subframe still reads unfiltered data.
    for (int i = 0; i < kSubframe; ++i) out[i] = add(mult(g0, res[i]), mult(gain, res[i - t0]));
}

// Scales the postfiltered subframe in out towards the energy of the unfiltered one in in. The gain
// has 4096 as unity and carries over between subframes through past_gain; a silent output resets
// it to 0.
void gain_control(W16& past_gain, const W16* in, W16* out) noexcept {
    W32 s = quarter_energy(out);
    if (s == 0) {
        past_gain = 0;
        return;
    }
    // One bit less than full normalisation puts gain_out at 16384 or below, while gain_in is at
    // least 16384. div_s therefore never sees a numerator above its denominator.
    W16 exp = sub(norm_l(s), 1);
    W16 gain_out = round16(L_shl(s, exp));
    s = quarter_energy(in);
    W16 g0 = 0;
    if (s != 0) {
        W16 i = norm_l(s);
        W16 gain_in = round16(L_shl(s, i));
        exp = sub(exp, i);
        // Output energy is divided by input energy because the inverse square root that follows
        // turns the quotient into the wanted amplitude factor.
        s = L_deposit_l(op::div_s(gain_out, gain_in));
        s = L_shl(s, 7);
        s = L_shr(s, exp);
        s = inv_sqrt(s);
        W16 r = round16(L_shl(s, 9));
        g0 = mult(r, 3276);
    }
    W16 gain = past_gain;
    for (int i = 0; i < kSubframe; ++i) {
        // Each sample takes about 0.9 of the old gain plus 0.1 of the target, which avoids a step
        // at the subframe edge. From 0 towards 4096, g0 is 409 and the gain runs 409, 777 and
        // onwards.
        gain = mult(gain, 29491);
        gain = add(gain, g0);
        out[i] = extract_h(L_shl(L_mult(out[i], gain), 3));
    }
    past_gain = gain;
}

// 80 samples of unfiltered synthesis in syn[0..79], with the 10 before them at syn[-10..-1].
void finish(G729Decoder& d, const W16* a_two, W16* syn, const bool pitch_on, const W16* lags, Frame out) noexcept {
    // The filtered signal needs its own buffer because gain_control compares it with the untouched
    // synthesis.
    W16 post[kFrame];
    for (int s = 0; s < 2; ++s) {
        const W16* a = a_two + s * (kOrder + 1);
        W16 ap3[kOrder + 1], ap4[kOrder + 1];
        // The factors are 0.55 and 0.7 in Q15, for the numerator and denominator of the short-term
        // postfilter.
        weight_filter(a, 18022, ap3);
        weight_filter(a, 22938, ap4);
        W16* res = d.pf_res.data() + kPitchMax;
        residual_filter(ap3, syn + s * kSubframe, res, kSubframe);
        W16 scaled_buf[kPitchMax + kSubframe];
        for (int i = 0; i < kPitchMax + kSubframe; ++i) scaled_buf[i] = shr(d.pf_res[i], 2);
        W16 res_pst[kSubframe];
        if (pitch_on) {
            int t0_min = lags[s] - 3;
            int t0_max = t0_min + 6;
            // Near the top of the range the window moves down instead of shrinking: a lag of
            // kPitchMax searches kPitchMax - 6 to kPitchMax, still seven lags.
            if (t0_max > kPitchMax) {
                t0_max = kPitchMax;
                t0_min = t0_max - 6;
            }
            pitch_postfilter(res, scaled_buf + kPitchMax, t0_min, t0_max, res_pst);
        } else {
            std::copy(res, res + kSubframe, res_pst);
        }
        // Tilt compensation from the impulse response of A(z/0.55)/A(z/0.7).
        W16 h[22] = {};
        std::copy(ap3, ap3 + kOrder + 1, h);
        W16 zero[kOrder] = {};
        // Filters in place from zero memory. The numerator coefficients followed by zeros act as
        // the input, so h becomes the first 22 samples of the impulse response.
        synthesis_filter(ap4, h, h, 22, zero);
        W32 l = L_mult(h[0], h[0]);
        for (int i = 1; i < 22; ++i) l = L_mac(l, h[i], h[i]);
        W16 t1 = extract_h(l);
        l = L_mult(h[0], h[1]);
        for (int i = 1; i < 21; ++i) l = L_mac(l, h[i], h[i + 1]);
        W16 t2 = extract_h(l);
        if (t2 <= 0) {
            t2 = 0;
        } else {
            // Only a positive first correlation is compensated, with 0.8 times its ratio to the
            // energy. Scaling before dividing also keeps the numerator below t1.
            t2 = mult(t2, 26214);
            t2 = op::div_s(t2, t1);
        }
        // The last sample is saved before the loop overwrites it. Running backwards lets each step
        // read a neighbour that has not been filtered yet.
        W16 last = res_pst[kSubframe - 1];
        for (int i = kSubframe - 1; i > 0; --i) res_pst[i] = sub(res_pst[i], mult(t2, res_pst[i - 1]));
        res_pst[0] = sub(res_pst[0], mult(t2, d.pf_tilt_mem));
        d.pf_tilt_mem = last;
        W16* dst = post + s * kSubframe;
        synthesis_filter(ap4, res_pst, dst, kSubframe, d.pf_syn_mem.data());
        // The filter memory must be taken before gain_control rescales dst in place, or the next
        // subframe would continue from scaled samples.
        std::copy(dst + kSubframe - kOrder, dst + kSubframe, d.pf_syn_mem.begin());
        gain_control(d.pf_gain, syn + s * kSubframe, dst);
        std::copy(d.pf_res.begin() + kSubframe, d.pf_res.end(), d.pf_res.begin());
    }
    // The post-processing high-pass doubles its output (the up-scaling).
    high_pass(tab::b100, tab::a100, 2, 1, d.hp_y.data(), d.hp_x.data(), post);
    std::copy(post, post + kFrame, out.begin());
    // The excitation history moves on only here, after the callers have finished reading this
    // frame's excitation at kExcHistory.
    std::copy(d.exc.begin() + kFrame, d.exc.end(), d.exc.begin());
}

}  // namespace

G729Parameters unpack_frame(std::span<const std::uint8_t, kG729FrameBytes> frame) noexcept {
    G729Parameters p;
    p.received = 1;
    // Two octets of zeros after the frame let every field of up to 13 bits be
    // taken from one three-octet window.
    std::uint8_t octets[kG729FrameBytes + 2] = {};
    std::copy(frame.begin(), frame.end(), octets);
    int bit = 0;
    for (int f = 0; f < 15; ++f) {
        const int at = bit >> 3;
        const unsigned window = (unsigned{octets[at]} << 16) | (unsigned{octets[at + 1]} << 8) | octets[at + 2];
        // P1, for example, starts at bit 18: the window opens at octet 2, the offset is 2, and a
        // shift of 24 - 2 - 8 = 14 brings its eight bits to the bottom. The worst case, offset 7
        // with 13 bits, needs 20 of the 24.
        const unsigned v = (window >> (24 - (bit & 7) - kWidths[f])) & ((1u << kWidths[f]) - 1);
        *field(p, f) = static_cast<std::int16_t>(v);
        bit += kWidths[f];
    }
    return p;
}

void pack_frame(const G729Parameters& parameters, std::span<std::uint8_t, kG729FrameBytes> frame) noexcept {
    G729Parameters p = parameters;
    // The low bits of each field go into a small bit queue that hands out whole octets.
    std::uint32_t queue = 0;
    // At most 7 bits wait when a field of up to 13 arrives, so 32 bits are ample, and older bits
    // drifting off the top have already been written. The 80 bits end on an octet boundary, so no
    // flush is needed.
    int queued = 0;
    std::size_t at = 0;
    for (int f = 0; f < 15; ++f) {
        const auto v = static_cast<std::uint32_t>(*field(p, f)) & ((1u << kWidths[f]) - 1);
        queue = (queue << kWidths[f]) | v;
        queued += kWidths[f];
        while (queued >= 8) {
            queued -= 8;
            frame[at++] = static_cast<std::uint8_t>(queue >> queued);
        }
    }
}

// Decodes one speech frame, or extrapolates one from the decoder state when received is 0, in
// which case the other parameters are not read. A parity error alone replaces only the first
// subframe's lag; the remaining fields are still used.
void decode_parameters(G729Decoder& d, const G729Parameters& prm, Frame out) noexcept {
    const bool erased = prm.received == 0;
    d.noise_seed = 11111;
    d.last_was_speech = 1;
    const bool bad_pitch = erased || parity_error(prm.p1, prm.p0);

    W16 lsf[kOrder];
    if (!erased) {
        decode_lsp(prm.l0, prm.l1, prm.l2, prm.l3, d.lsp, lsf);
    } else {
        // The last spectrum is repeated, and the residual that would have produced it is pushed
        // into the predictor memory, so the next received frame predicts from a matching past.
        std::copy(d.lsp.last.begin(), d.lsp.last.end(), lsf);
        W16 residual[kOrder];
        lsf_prediction_residual(lsf, d.lsp, d.lsp.mode, residual);
        lsf_memory_push(d.lsp, residual);
    }
    W16 lsp_new[kOrder];
    lsf_to_lsp(lsf, lsp_new);
    W16 a_two[2 * (kOrder + 1)];
    // Interpolation needs the previous LSPs, so they are replaced only afterwards.
    interpolate_lpc(d.prev_lsp.data(), lsp_new, a_two);
    std::copy(lsp_new, lsp_new + kOrder, d.prev_lsp.begin());

    W16 syn_buf[kOrder + kFrame];
    std::copy(d.syn_mem.begin(), d.syn_mem.end(), syn_buf);
    W16* syn = syn_buf + kOrder;
    W16 lags[2];
    W16 t0 = 0;
    for (int s = 0; s < 2; ++s) {
        W16 frac = 0;
        if (s == 0) {
            if (!bad_pitch) {
                // Below 197 the index counts thirds of a sample: 0 gives t0 = 19 with frac = 1,
                // and 1 gives t0 = 20 with frac = -1. From 197 the lag is whole, starting at 85.
                if (prm.p1 < 197) {
                    t0 = add(mult(add(prm.p1, 2), 10923), 19);
                    frac = add(sub(prm.p1, static_cast<W16>(3 * t0)), 58);
                } else {
                    t0 = sub(prm.p1, 112);
                }
                d.prev_lag = t0;
            } else {
                t0 = d.prev_lag;
                // An erased frame lengthens the stored lag by one per subframe, up to kPitchMax.
                // After a mere parity error, the second subframe stores its own decoded lag
                // instead.
                if (erased) d.prev_lag = std::min<W16>(add(d.prev_lag, 1), kPitchMax);
            }
        } else if (!erased) {
            // The second lag is coded relative to the first, within ten whole lags starting at t0
            // - 5; the clamps move that window inside the legal range.
            W16 t_min = sub(t0, 5);
            if (t_min < kPitchMin) t_min = kPitchMin;
            if (t_min + 9 > kPitchMax) t_min = kPitchMax - 9;
            // Index 0 gives i = -1 and frac = 1, while index 31 gives i = 10 and frac = -1, so the
            // thirds reach slightly past both ends of the window.
            W16 i = sub(mult(add(static_cast<W16>(prm.p2 & 31), 2), 10923), 1);
            t0 = add(i, t_min);
            frac = sub(sub(static_cast<W16>(prm.p2 & 31), 2), static_cast<W16>(3 * i));
            d.prev_lag = t0;
        } else {
            t0 = d.prev_lag;
            d.prev_lag = std::min<W16>(add(d.prev_lag, 1), kPitchMax);
        }
        lags[s] = t0;
        W16* exc = d.exc.data() + kExcHistory + s * kSubframe;
        adaptive_vector(exc, t0, frac);

        W16 c = s == 0 ? prm.c1 : prm.c2;
        W16 sg = s == 0 ? prm.s1 : prm.s2;
        if (erased) {
            // Positions are drawn before signs; swapping the two draws would change the concealed
            // output.
            c = static_cast<W16>(random16(d.erasure_seed) & 0x1fff);
            sg = static_cast<W16>(random16(d.erasure_seed) & 0x000f);
        }
        W16 code[kSubframe] = {};
        // Each pulse has its own residues modulo 5, so no two can coincide. Bit 9 chooses between
        // the last two tracks: 0x1fff gives positions 35, 36, 37 and 39.
        const int pos[4] = {5 * (c & 7), 5 * ((c >> 3) & 7) + 1, 5 * ((c >> 6) & 7) + 2,
                            5 * ((c >> 10) & 7) + 3 + ((c >> 9) & 1)};
        for (int j = 0; j < 4; ++j) code[pos[j]] = ((sg >> j) & 1) ? W16{8191} : W16{-8192};
        if (t0 < kSubframe) {
            // Uses the pitch gain of the preceding subframe, so it must run before sharp is
            // updated below. The shift turns Q14 into Q15.
            W16 sharp2 = shl(d.sharp, 1);
            for (int i = t0; i < kSubframe; ++i) code[i] = add(code[i], mult(code[i - t0], sharp2));
        }
        W16 gain_pit, gain_code;
        if (!erased) {
            decode_gains(s == 0 ? prm.ga1 : prm.ga2, s == 0 ? prm.gb1 : prm.gb2, code, d.past_energy.data(), gain_pit,
                         gain_code);
        } else {
            // Gains fade by about 0.9 and 0.98 per subframe, and because the results are stored
            // back, a run of losses keeps getting quieter.
            gain_pit = mult(d.last_pitch_gain, 29491);
            gain_code = mult(d.last_code_gain, 32112);
            W32 sum = 0;
            for (W16 e : d.past_energy) sum = L_mac(sum, e, 1);
            // The sum is already doubled, so the shift by 13 and the high half yield the mean of
            // the four energies, lowered by 4096. With all at -14336 this would be -18432, which
            // is clamped back to -14336.
            W16 mean = sub(extract_h(L_shl(sum, 13)), 4096);
            if (mean < -14336) mean = -14336;
            for (int i = 3; i > 0; --i) d.past_energy[i] = d.past_energy[i - 1];
            d.past_energy[0] = mean;
        }
        d.last_pitch_gain = gain_pit;
        d.last_code_gain = gain_code;
        d.sharp = std::clamp<W16>(gain_pit, kSharpMin, kSharpMax);
        for (int i = 0; i < kSubframe; ++i) {
            // A pitch gain of 16384 is unity. The result replaces the adaptive vector in the
            // history, where later subframes will find it.
            W32 l = L_mult(exc[i], gain_pit);
            l = L_mac(l, code[i], gain_code);
            exc[i] = round16(L_shl(l, 1));
        }
        synthesise(d, a_two + s * (kOrder + 1), exc, syn + s * kSubframe);
    }
    // Keeps the excitation energy as mantissa and shift for a noise frame that arrives without a
    // SID. Erased frames leave the last received value in place.
    if (!erased) {
        W32 l = 0;
        const W16* exc = d.exc.data() + kExcHistory;
        for (int i = 0; i < kFrame; ++i) l = L_mac(l, exc[i], exc[i]);
        W16 n = norm_l(l);
        d.speech_energy = round16(L_shl(l, n));
        d.speech_energy_shift = sub(16, n);
    }
    finish(d, a_two, syn, true, lags, out);
}

void decode_noise_frame(G729Decoder& d, std::optional<std::span<const std::uint8_t, kG729SidBytes>> sid,
                        Frame out) noexcept {
    if (sid) {
        // From the top bit down: one bit for the predictor, five for the first stage, four for the
        // second and five for the gain; the lowest bit is not read.
        const unsigned word = (unsigned{(*sid)[0]} << 8) | (*sid)[1];
        d.sid_gain = tab::tab_Sidgain[(word >> 1) & 31];
        W16 lsf[kOrder];
        decode_sid_lsf(static_cast<int>((word >> 15) & 1), static_cast<int>((word >> 10) & 31),
                       static_cast<int>((word >> 6) & 15), d.lsp, lsf);
        lsf_to_lsp(lsf, d.sid_lsp.data());
    } else if (d.last_was_speech) {
        // No description has arrived since speech ended, so the noise level is derived from the
        // energy of the last received speech frame. The shift undoes the normalisation applied
        // when it was stored.
        W32 energy = l_shl(d.speech_energy, d.speech_energy_shift);
        W16 hi, lo;
        L_Extract(energy, hi, lo);
        energy = Mpy_32_16(hi, lo, tab::fact[0]);
        W16 index, level;
        quantise_sid_energy(energy, 0, index, level);
        d.sid_gain = index < 32 ? tab::tab_Sidgain[index] : W16{0};
    }
    // The first noise frame takes the gain directly. Later ones move an eighth of the way: from
    // 800 towards 1600 the next value is 700 + 200 = 900.
    if (d.last_was_speech) {
        d.noise_gain = d.sid_gain;
    } else {
        d.noise_gain = add(mult_r(d.noise_gain, 28672), mult_r(d.sid_gain, 4096));
    }
    W16* exc = d.exc.data() + kExcHistory;
    random_excitation(d.noise_gain, exc, d.noise_seed, nullptr);
    W16 a_two[2 * (kOrder + 1)];
    interpolate_lpc(d.prev_lsp.data(), d.sid_lsp.data(), a_two);
    d.prev_lsp = d.sid_lsp;
    W16 syn_buf[kOrder + kFrame];
    std::copy(d.syn_mem.begin(), d.syn_mem.end(), syn_buf);
    W16* syn = syn_buf + kOrder;
    for (int s = 0; s < 2; ++s) synthesise(d, a_two + s * (kOrder + 1), exc + s * kSubframe, syn + s * kSubframe);
    // Sharpening falls back to its minimum so that the next speech frame does not reuse a gain
    // from before the pause. The speech flag is cleared only now because the branches above test
    // it.
    d.sharp = kSharpMin;
    d.last_was_speech = 0;
    const W16 lags[2] = {d.prev_lag, d.prev_lag};
    finish(d, a_two, syn, false, lags, out);
}

void decode_frame(G729Decoder& decoder, std::span<const std::uint8_t, kG729FrameBytes> frame, Frame out) noexcept {
    decode_parameters(decoder, unpack_frame(frame), out);
}

// A loss continues whatever came before. The speech path sets last_was_speech again, so
// consecutive losses stay on it.
void conceal_frame(G729Decoder& decoder, Frame out) noexcept {
    if (decoder.last_was_speech) {
        G729Parameters erased;
        erased.received = 0;
        decode_parameters(decoder, erased, out);
    } else {
        decode_noise_frame(decoder, std::nullopt, out);
    }
}

void decode_untransmitted(G729Decoder& decoder, Frame out) noexcept { decode_noise_frame(decoder, std::nullopt, out); }

// Decodes whole frames, then an optional trailing SID, and returns the number of samples written.
// Given 22 bytes and enough room, that is two speech frames and one noise frame, 240 samples.
// Frames without room and a remainder of another size are skipped.
std::size_t decode_packet(G729Decoder& decoder, std::span<const std::uint8_t> payload,
                          std::span<std::int16_t> output) noexcept {
    const std::size_t frames = payload.size() / kG729FrameBytes;
    const std::size_t room = output.size() / kG729FrameSamples;
    const std::size_t n = std::min(frames, room);
    for (std::size_t i = 0; i < n; ++i) {
        decode_frame(decoder, payload.subspan(i * kG729FrameBytes).first<kG729FrameBytes>(),
                     output.subspan(i * kG729FrameSamples).first<kG729FrameSamples>());
    }
    std::size_t written = n * kG729FrameSamples;
    const std::size_t rest = payload.size() - frames * kG729FrameBytes;
    // The SID is decoded only if all speech frames before it fitted, which keeps the output
    // contiguous.
    if (rest == kG729SidBytes && frames <= room && written + kG729FrameSamples <= output.size()) {
        decode_noise_frame(decoder, payload.subspan(frames * kG729FrameBytes).first<kG729SidBytes>(),
                           output.subspan(written).first<kG729FrameSamples>());
        written += kG729FrameSamples;
    }
    return written;
}

}  // namespace g729
}  // namespace brenvo::media
