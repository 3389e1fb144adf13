// G.729 Annex B discontinuous transmission: the SID decision, the SID filter
// and energy with their quantisation, and the encoder's comfort-noise memories.

#include <algorithm>

#include "media/g729/encoder.h"
#include "media/g729/tables.h"

namespace brenvo::media::g729 {

using namespace op;

namespace {

constexpr int kAcf = kOrder + 1;

// Keeps three sums, newest first, each covering the two latest frames. copy_backward is needed
// because source and destination overlap towards the end.
void push_sum(G729Dtx& d) noexcept {
    std::copy_backward(d.sum_acf.begin(), d.sum_acf.end() - kAcf, d.sum_acf.end());
    d.sum_acf_shift[2] = d.sum_acf_shift[1];
    d.sum_acf_shift[1] = d.sum_acf_shift[0];
    sum_autocorrelations(d.acf.data(), d.acf_shift.data(), 2, d.sum_acf.data(), d.sum_acf_shift[0]);
}

void unit_filter(W16* a) noexcept {
    // 4096 is one in Q12. This pass-through filter stands in where the autocorrelation is zero and
    // the recursion would have nothing to work on.
    a[0] = 4096;
    std::fill(a + 1, a + kAcf, W16{0});
}

// LSPs of the noise filter to the three SID indices, updating the predictor memory.
void quantise_sid_lsp(G729Encoder& e, const W16* lsp, W16* lsp_q, int& mode_out, int& first_out,
                      int& second_out) noexcept {
    W16 lsf[kOrder];
    lsp_to_lsf(lsp, lsf);
    // Enforces a floor, a spacing of 642 and a ceiling. If the ceiling drops the last value below
    // its neighbour, the neighbour is put 321 under it: 25700 becomes 25361.
    if (lsf[0] < 41) lsf[0] = 41;
    for (int i = 0; i < kOrder - 1; ++i)
        if (sub(lsf[i + 1], lsf[i]) < 642) lsf[i + 1] = add(lsf[i], 642);
    if (lsf[kOrder - 1] > 25682) lsf[kOrder - 1] = 25682;
    if (lsf[kOrder - 1] < lsf[kOrder - 2]) lsf[kOrder - 2] = sub(lsf[kOrder - 1], 321);
    W16 w[kOrder];
    lsf_weights(lsf, w);
    W16 residual[2][kOrder];
    for (int mode = 0; mode < 2; ++mode) {
        for (int j = 0; j < kOrder; ++j) {
            // Removes each predictor's contribution from the past four residuals and rescales, so
            // the codebook search compares like with like for both predictors.
            W32 t = L_deposit_h(lsf[j]);
            for (int k = 0; k < 4; ++k) t = L_msu(t, e.lsp.past[k][j], tab::noise_fg[mode][k][j]);
            residual[mode][j] = extract_h(L_shl(L_mult(extract_h(t), tab::noise_fg_sum_inv[mode][j]), 3));
        }
    }
    // First stage: the four best of the 64 (predictor, entry) pairs.
    W16 sum[2][32];
    for (int p = 0; p < 2; ++p)
        for (int m = 0; m < 32; ++m) {
            W32 acc = 0;
            for (int l = 0; l < kOrder; ++l) {
                W16 t = sub(residual[p][l], tab::lspcb1[tab::PtrTab_1[m]][l]);
                acc = L_mac(acc, t, t);
            }
            // The factor per predictor lets errors from the two residual domains compete in one
            // ranking.
            sum[p][m] = mult(extract_h(acc), tab::Mp[p]);
        }
    int pick_p[4] = {}, pick_m[4] = {};
    for (int q = 0; q < 4; ++q) {
        W16 min = kMax16;
        bool found = false;
        for (int p = 0; p < 2; ++p)
            for (int m = 0; m < 32; ++m)
                if (sum[p][m] < min) {
                    min = sum[p][m];
                    pick_p[q] = p;
                    pick_m[q] = m;
                    found = true;
                }
        // Scores saturated at kMax16 never pass the strict comparison. Entry q of the first
        // predictor then fills the slot, so all four picks stay defined.
        if (!found) {
            pick_p[q] = 0;
            pick_m[q] = q;
        }
        // Marking the winner with the maximum keeps it from being picked again in the next round.
        sum[pick_p[q]][pick_m[q]] = kMax16;
    }
    // Second stage over the survivors.
    W16 best = kMax16;
    int best_q = 0, best_k = 0;
    for (int q = 0; q < 4; ++q) {
        const int p = pick_p[q];
        W16 d[kOrder];
        for (int l = 0; l < kOrder; ++l) d[l] = sub(residual[p][l], tab::lspcb1[tab::PtrTab_1[pick_m[q]]][l]);
        for (int k = 0; k < 16; ++k) {
            W32 acc = 0;
            for (int l = 0; l < kOrder; ++l) {
                // One index selects two rows, one for the lower five coefficients and one for the
                // upper five.
                const int row = tab::PtrTab_2[l < 5 ? 0 : 1][k];
                // The residual was divided by this predictor sum, so an error in it returns to the
                // LSF domain multiplied by the sum; the squared error therefore carries its
                // square.
                W16 t1 = extract_h(L_shl(L_mult(tab::noise_fg_sum[p][l], tab::noise_fg_sum[p][l]), 2));
                t1 = mult(t1, w[l]);
                W16 t2 = sub(d[l], tab::lspcb2[row][l]);
                t1 = extract_h(L_shl(L_mult(t1, t2), 3));
                acc = L_mac(acc, t1, t2);
            }
            const W16 s = extract_h(acc);
            if (s < best) {
                best = s;
                best_q = q;
                best_k = k;
            }
        }
    }
    mode_out = pick_p[best_q];
    first_out = pick_m[best_q];
    second_out = best_k;
    W16 lsf_q[kOrder];
    // Runs the same reconstruction as the decoder, so both ends hold the same quantised LSPs and
    // predictor memory.
    decode_sid_lsf(mode_out, first_out, second_out, e.lsp, lsf_q);
    lsf_to_lsp(lsf_q, lsp_q);
}

}  // namespace

void filter_autocorrelation(const W16* a, W16* r, W16& shift) noexcept {
    W32 acc = 0;
    for (int j = 0; j <= kOrder; ++j) acc = L_mac(acc, a[j], a[j]);
    const W16 sh = norm_l(acc);
    // Lag 0 is the largest in magnitude, so its normalising shift suits the other lags too. The
    // shift is returned because filter_differs needs it to align scales.
    r[0] = round16(L_shl(acc, sh));
    for (int i = 1; i <= kOrder; ++i) {
        acc = 0;
        for (int j = 0; j <= kOrder - i; ++j) acc = L_mac(acc, a[j], a[j + i]);
        r[i] = round16(L_shl(acc, sh));
    }
    shift = sh;
}

// Tests whether the reference filter leaves more than energy * (1 + threshold) of the current
// signal, with threshold in Q15. For an energy of 1000 and 4855 the limit is 1148 before scaling.
bool filter_differs(const W16* ref, W16 ref_shift, const W16* cur, W16 energy, W16 threshold) noexcept {
    W16 sh[2] = {0, 0};  // [0] for the reference, [1] for the current autocorrelation
    int ind = 1;
    W32 acc;
    for (;;) {
        // The flag must start false on each pass. After an overflow one operand loses another bit,
        // the current one first and then in turn, and the sum starts afresh.
        bool ovf = false;
        // Lag 0 counts once while the other lags count twice, so the doubling done by L_mult is
        // undone for this term only.
        acc = L_shr(L_mult(shr(ref[0], sh[0]), shr(cur[0], sh[1]), ovf), 1);
        for (int i = 1; i <= kOrder; ++i) acc = L_mac(acc, shr(ref[i], sh[0]), shr(cur[i], sh[1]), ovf);
        if (!ovf || (sh[0] >= 15 && sh[1] >= 15)) break;
        sh[ind] = add(sh[ind], 1);
        ind = 1 - ind;
    }
    W32 limit = L_add(L_deposit_l(mult_r(energy, threshold)), L_deposit_l(energy));
    // The bits given up above shrink the sum, so the limit is lowered by the same number.
    limit = L_shl(limit, sub(add(ref_shift, 9), add(sh[0], sh[1])));
    return L_sub(acc, limit) > 0;
}

// Must run for the current frame before dtx_encode_inactive, which reads the two newest
// autocorrelations. After every second frame a pair is complete; for an inactive frame its sum is
// pushed later, once the SID decision has used the older sums.
void dtx_update_memory(G729Dtx& d, const W16* r_hi, W16 exponent, bool active) noexcept {
    std::copy_backward(d.acf.begin(), d.acf.end() - kAcf, d.acf.end());
    d.acf_shift[1] = d.acf_shift[0];
    d.acf_shift[0] = negate(add(16, exponent));
    std::copy(r_hi, r_hi + kAcf, d.acf.begin());
    if (++d.pair_position == 2) {
        d.pair_position = 0;
        if (active) push_sum(d);
    }
}

G729EncodedFrame dtx_encode_inactive(G729Encoder& e, bool previous_active) noexcept {
    G729Dtx& d = e.dtx;
    d.energy[1] = d.energy[0];
    d.energy_shift[1] = d.energy_shift[0];
    W16 cur_acf[kAcf];
    sum_autocorrelations(d.acf.data(), d.acf_shift.data(), 2, cur_acf, d.energy_shift[0]);
    W16 cur_a[kAcf];
    if (cur_acf[0] == 0) {
        d.energy[0] = 0;
        unit_filter(cur_a);
    } else {
        const W16 zero[kAcf] = {};
        W16 k2;
        levinson(e, cur_acf, zero, cur_a, k2, d.energy[0]);
    }

    // The count restarts after speech, so energies measured before it do not enter the average.
    d.energy_count = previous_active ? 1 : std::min<std::uint64_t>(d.energy_count + 1, 2);
    const int count = static_cast<int>(d.energy_count);
    // Energies with different exponents are brought to the smallest shift, plus a margin that
    // depends on the count, before being added.
    W16 sh1 = d.energy_shift[0];
    for (int i = 1; i < count; ++i) sh1 = std::min(sh1, d.energy_shift[i]);
    sh1 = add(sh1, static_cast<W16>(16 - tab::marg[count]));
    W32 sum = 0;
    for (int i = 0; i < count; ++i) sum = L_add(sum, L_shl(L_deposit_l(d.energy[i]), sub(sh1, d.energy_shift[i])));
    W16 hi, lo;
    L_Extract(sum, hi, lo);
    sum = Mpy_32_16(hi, lo, tab::fact[count]);
    W16 gain_index, level;
    quantise_sid_energy(sum, sh1, gain_index, level);

    bool send;
    if (previous_active) {
        send = true;
    } else {
        // A change is remembered even when it is too early to send: one seen in the first frame
        // after a SID is sent with the third. Capping the counter at 3 keeps it from growing
        // through a long pause.
        if (filter_differs(d.ref_acf.data(), d.ref_shift, cur_acf, d.energy[0], 4855)) d.filter_changed = true;
        if (abs_s(sub(d.prev_sid_energy, level)) > 2) d.filter_changed = true;
        d.frames_since_sid = add(d.frames_since_sid, 1);
        if (d.frames_since_sid < 3) {
            send = false;
        } else {
            send = d.filter_changed;
            d.frames_since_sid = 3;
        }
    }

    G729EncodedFrame out;
    out.kind = G729EncodedFrame::Kind::Untransmitted;
    if (send) {
        d.frames_since_sid = 0;
        d.filter_changed = false;
        W16 past_sum[kAcf];
        W16 past_shift;
        sum_autocorrelations(d.sum_acf.data(), d.sum_acf_shift.data(), 3, past_sum, past_shift);
        W16 past_a[kAcf];
        if (past_sum[0] == 0) {
            unit_filter(past_a);
        } else {
            const W16 zero[kAcf] = {};
            W16 k2, ignored = 0;
            levinson(e, past_sum, zero, past_a, k2, ignored);
        }
        filter_autocorrelation(past_a, d.ref_acf.data(), d.ref_shift);
        const W16* sent = past_a;
        // The average over the three older sums is preferred as the steadier filter. If it fits
        // the current frame badly, the current filter is sent, and the reference follows so that
        // later frames are compared with what was sent.
        if (filter_differs(d.ref_acf.data(), d.ref_shift, cur_acf, d.energy[0], 3161)) {
            sent = cur_a;
            filter_autocorrelation(cur_a, d.ref_acf.data(), d.ref_shift);
        }
        W16 lsp[kOrder];
        lpc_to_lsp(sent, lsp, e.prev_lsp_q.data());
        int mode, first, second;
        quantise_sid_lsp(e, lsp, d.sid_lsp.data(), mode, first, second);
        // Updated only on sending, so slow drift adds up against the last transmitted level.
        d.prev_sid_energy = level;
        d.sid_gain = tab::tab_Sidgain[gain_index];
        // Mirrors the layout decode_noise_frame reads. Mode 1, first 3, second 2 and gain 5 give
        // 0x8c8a, sent high octet first.
        const unsigned word = (static_cast<unsigned>(mode) << 15) | (static_cast<unsigned>(first) << 10) |
                              (static_cast<unsigned>(second) << 6) | (static_cast<unsigned>(gain_index) << 1);
        out.kind = G729EncodedFrame::Kind::Sid;
        out.bytes[0] = static_cast<std::uint8_t>(word >> 8);
        out.bytes[1] = static_cast<std::uint8_t>(word & 0xff);
    }
    // Repeats the decoder's gain smoothing, so it must come after sid_gain may have changed above.
    if (previous_active) {
        d.noise_gain = d.sid_gain;
    } else {
        d.noise_gain = add(mult_r(d.noise_gain, 28672), mult_r(d.sid_gain, 4096));
    }
    random_excitation(d.noise_gain, e.exc.data() + kExcHistory, d.seed, e.taming.data());
    W16 aq[2 * kAcf];
    interpolate_lpc(e.prev_lsp_q.data(), d.sid_lsp.data(), aq);
    e.prev_lsp_q = d.sid_lsp;
    // Completes the push that dtx_update_memory left out for this inactive frame; done earlier,
    // the current pair would have entered the past average.
    if (d.pair_position == 0) push_sum(d);
    update_inactive_memories(e, aq);
    return out;
}

}  // namespace brenvo::media::g729
