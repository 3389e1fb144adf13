// G.729 Annex B voice activity detector.

#include <algorithm>

#include "media/g729/encoder.h"
#include "media/g729/tables.h"

namespace brenvo::media::g729 {

using namespace op;

namespace {

// Adds 2048 units for each tenfold rise in energy, so a doubling is about 616 units. The
// thresholds below use this scale: 614 is roughly a factor of two and 410 a factor of 1.6.
W16 log_energy(W32 acc, W16 exponent) noexcept {
    W16 exp, frac;
    log2(acc, exp, frac);
    acc = Mpy_32_16(exp, frac, 9864);
    acc = L_mac(acc, 9864, sub(exponent, 2));
    acc = L_shl(acc, 11);
    return sub(extract_h(acc), 4875);
}

// (x·a + c) >> shift + (y << 16), the shape of most of the boundary tests.
W32 line(W16 x, W16 a, W32 c, W16 shift, W16 y) noexcept {
    W32 acc = L_add(L_mult(x, a), c);
    return L_add(L_shr(acc, shift), L_deposit_h(y));
}

// Each difference is background mean minus current frame, so a louder frame gives negative dse and
// dsle. Crossing one boundary is enough to report voice.
bool initial_decision(W16 dsle, W16 dse, W16 sd, W16 dszc) noexcept {
    if (line(dszc, -14680, -467288064, 8, sd) > 0) return true;
    if (line(dszc, 19065, -318603264, 7, sd) > 0) return true;
    // With dszc 0 this reduces to dse < -1024; each unit of dszc moves the limit by 20480 * 2 / 4
    // / 65536, about 0.16.
    if (line(dszc, 20480, 268435456, 2, dse) < 0) return true;
    if (line(dszc, -16384, 322109440, 2, dse) < 0) return true;
    if (L_add(L_mult(dse, 32767), 63082496) < 0) return true;
    if (L_add(L_add(L_mult(sd, -28160), 2557952), L_mult(dse, 512)) < 0) return true;
    if (sd >= 30) return true;
    if (line(dszc, -20480, 375816192, 2, dse) < 0) return true;
    if (L_add(L_mult(dse, 32767), 71135232) < 0) return true;
    if (line(dszc, 23831, 258670592, 2, dse) < 0) return true;
    if (L_add(L_add(L_mult(sd, -22400), 1625088), L_mult(dsle, 256)) < 0) return true;
    if (L_add(L_add(L_mult(dse, -30427), -15339008), L_deposit_h(dsle)) > 0) return true;
    if (L_add(L_add(L_mult(dse, -23406), 28761088), L_deposit_h(dsle)) < 0) return true;
    if (L_add(L_add(L_mult(dse, 24576), 60397568), L_mult(dsle, 16384)) < 0) return true;
    return false;
}

// Weighted average with Q15 weights: 24576 and 8192 move a mean of 4000 to 3800 when the value is
// 3200.
W16 smooth(W16 beta, W16 mean, W16 one_minus, W16 value) noexcept {
    return extract_h(L_mac(L_mult(beta, mean), one_minus, value));
}

}  // namespace

// Reads prev_active and prev_prev_active without setting them, so they must be advanced between
// calls, one call per frame in order.
bool detect_voice(G729Encoder& enc, const Autocorrelation& r, W16 k2, const W16* lsp) noexcept {
    G729Vad& v = enc.vad;
    // Wrapping to 256 keeps the count a multiple of 8 where 32768 would be, so the blocks of eight
    // stay in step and the start-up branches never run again.
    v.frame_count = v.frame_count == 32767 ? W16{256} : static_cast<W16>(v.frame_count + 1);
    const W16 n = v.frame_count;

    W16 lsf[kOrder];
    lsp_to_normalised_lsf(lsp, lsf);

    const W16 energy = log_energy(L_Comp(r.hi[0], r.lo[0]), r.exponent);
    W32 acc = 0;
    for (int i = 1; i <= 12; ++i) acc = L_mac(acc, r.hi[i], tab::lbf_corr[i]);
    // Lags 1 to 12 count twice because an autocorrelation is symmetric; lag 0 is added after the
    // doubling so that it counts once.
    acc = L_shl(acc, 1);
    acc = L_mac(acc, r.hi[0], tab::lbf_corr[0]);
    const W16 energy_low = log_energy(acc, r.exponent);
    acc = 0;
    for (int i = 0; i < kOrder; ++i) {
        W16 d = sub(lsf[i], v.mean_lsf[i]);
        acc = L_mac(acc, d, d);
    }
    const W16 sd = extract_h(acc);
    // Each sign change among 80 neighbouring pairs adds about 1/80 in Q15, so 20 changes give
    // 8200; the saturating add caps the 32800 that 80 would give.
    W16 zc = 0;
    for (int i = 121; i <= 200; ++i)
        if (mult(enc.speech[i - 1], enc.speech[i]) < 0) zc = add(zc, 410);

    if (n < 129) {
        if (energy < v.min) {
            v.min = energy;
            v.prev_min = energy;
        }
        // The first 128 frames fill the 16 slots with the minimum of eight frames each: frame 8
        // writes slot 0, frame 128 slot 15.
        if ((n & 7) == 0) {
            v.min_buffer[static_cast<std::size_t>((n >> 3) - 1)] = v.min;
            v.min = kMax16;
        }
    }
    if ((n & 7) == 0) v.prev_min = *std::min_element(v.min_buffer.begin(), v.min_buffer.end());
    if (n >= 129) {
        // From here the minimum slides: min starts each block from the lowest of the 16 slots,
        // while next_min sees the current block alone and replaces the oldest slot when the block
        // ends.
        if ((n & 7) == 1) {
            v.min = v.prev_min;
            v.next_min = kMax16;
        }
        if (energy < v.min) v.min = energy;
        if (energy < v.next_min) v.next_min = energy;
        if ((n & 7) == 0) {
            std::copy(v.min_buffer.begin() + 1, v.min_buffer.end(), v.min_buffer.begin());
            v.min_buffer[15] = v.next_min;
            v.prev_min = *std::min_element(v.min_buffer.begin(), v.min_buffer.end());
        }
    }

    bool active = true;
    if (n <= 32) {
        if (energy < 3072) {
            active = false;
            ++v.less_count;
        } else {
            // Adds 1/32 of the value (1024 * 2 / 65536), so these are running sums until frame 32
            // rescales them; frames below 3072 are left out and counted in less_count.
            v.mean_e = extract_h(L_mac(L_deposit_h(v.mean_e), energy, 1024));
            v.mean_szc = extract_h(L_mac(L_deposit_h(v.mean_szc), zc, 1024));
            for (int i = 0; i < kOrder; ++i) v.mean_lsf[i] = extract_h(L_mac(L_deposit_h(v.mean_lsf[i]), lsf[i], 1024));
        }
    }
    if (n >= 32) {
        // Runs after frame 32 has joined the sums, and only once. The background energies then
        // start below the mean energy, the full-band one by 2048, a factor of ten.
        if (n == 32) {
            const std::size_t k = std::min<std::uint64_t>(v.less_count, 32);
            auto scale = [&](W16 x) { return extract_h(L_shl(L_mult(x, tab::factor_fx[k]), tab::shift_fx[k])); };
            v.mean_e = scale(v.mean_e);
            v.mean_szc = scale(v.mean_szc);
            for (auto& m : v.mean_lsf) m = scale(m);
            v.mean_se = sub(v.mean_e, 2048);
            v.mean_sle = sub(v.mean_e, 2458);
        }
        const W16 dse = sub(v.mean_se, energy);
        const W16 dsle = sub(v.mean_sle, energy_low);
        const W16 dszc = sub(v.mean_szc, zc);
        active = energy < 3072 ? false : initial_decision(dsle, dse, sd, dszc);

        bool forced = false;
        if (v.prev_active && !active && add(dse, 410) < 0 && energy > 3072) {
            active = true;
            forced = true;
        }
        // Holds voice through a steady tail. The fifth extension still counts as active but clears
        // the permission, and the next frame only restores it. The count survives other frames, so
        // the five need not be consecutive.
        if (v.extension_allowed) {
            if (v.prev_prev_active && v.prev_active && !active && abs_s(sub(v.prev_energy, energy)) <= 614) {
                ++v.count_ext;
                active = true;
                forced = true;
                if (v.count_ext > 4) {
                    v.count_ext = 0;
                    v.extension_allowed = false;
                }
            }
        } else {
            v.extension_allowed = true;
        }
        if (!active) v.count_sil = add(v.count_sil, 1);
        // After more than ten inactive frames, a frame without a clear energy jump is turned back
        // to inactive. Clearing the count means the next such frame can pass.
        if (active && v.count_sil > 10 && sub(energy, v.prev_energy) <= 614) {
            active = false;
            v.count_sil = 0;
        }
        if (active) v.count_sil = 0;
        if (sub(sub(energy, 614), v.mean_se) < 0 && n > 128 && !forced && k2 < 19661) active = false;

        // Independent of the verdict: the background adapts whenever the frame resembles it, even
        // if that frame was reported active.
        if (sub(sub(energy, 614), v.mean_se) < 0 && k2 < 24576 && sd < 83) {
            v.count_update = add(v.count_update, 1);
            struct Rates {
                W16 coef, c_coef, coef_zc, c_coef_zc, coef_sd, c_coef_sd;
            };
            static constexpr Rates kRates[6] = {
                {24576, 8192, 26214, 6554, 19661, 13017}, {31130, 1638, 30147, 2621, 21299, 11469},
                {31785, 983, 30802, 1966, 22938, 9830},   {32440, 328, 31457, 1311, 24576, 8192},
                {32604, 164, 32440, 328, 24576, 8192},    {32604, 164, 32702, 66, 24576, 8192},
            };
            // Adaptation slows as updates accumulate: 19 gives row 0, 20 to 29 row 1, and 60 or
            // more row 5.
            const int band = v.count_update < 20 ? 0 : std::min(5, (v.count_update - 20) / 10 + 1);
            const Rates& c = kRates[band];
            v.mean_se = smooth(c.coef, v.mean_se, c.c_coef, energy);
            v.mean_sle = smooth(c.coef, v.mean_sle, c.c_coef, energy_low);
            v.mean_szc = smooth(c.coef_zc, v.mean_szc, c.c_coef_zc, zc);
            for (int i = 0; i < kOrder; ++i) v.mean_lsf[i] = smooth(c.coef_sd, v.mean_lsf[i], c.c_coef_sd, lsf[i]);
        }
        // Snaps a background energy that has drifted from the tracked minimum back to it; zeroing
        // the count returns to the fastest rates.
        if (n > 128 && ((sub(v.mean_se, v.min) < 0 && sd < 83) || sub(v.mean_se, v.min) > 2048)) {
            v.mean_se = v.min;
            v.count_update = 0;
        }
    }
    // Stored last, since the tests above need the previous frame's energy.
    v.prev_energy = energy;
    return active;
}

}  // namespace brenvo::media::g729
