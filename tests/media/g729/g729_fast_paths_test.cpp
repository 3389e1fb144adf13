// The plain-arithmetic paths of the G.729 filters against their saturating
// definitions, on signals from quiet to full scale, so that a bound that lets a
// saturating sum through shows as a differing sample; and the vector dot product
// against the scalar one.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "media/g729/basic.h"
#include "media/g729/dot.h"
#include "media/g729/shared.h"
#include "media/g729/tables.h"

namespace {

using namespace brenvo::media::g729;
using namespace brenvo::media::g729::op;

// Random input for the tests below, uniform over -amplitude to amplitude - 1. The upper bound is
// one short so that amplitude 32768 covers exactly the W16 range and the cast never wraps;
// amplitude must be at least 1 or the range is empty. The generator is taken by reference, so
// successive calls give different signals, while the fixed seeds keep runs repeatable.
std::vector<W16> noise(std::mt19937& rng, int n, int amplitude) {
    std::uniform_int_distribution<int> d(-amplitude, amplitude - 1);
    std::vector<W16> v(static_cast<std::size_t>(n));
    for (auto& x : v) x = static_cast<W16>(d(rng));
    return v;
}

// The filters as defined, every step saturating.
bool reference_synthesis(const W16* a, const W16* x, W16* y, int n, const W16* mem) {
    // Starts with the kOrder past outputs, oldest first, so the element j places from the end is
    // y[i - j]. Outputs collect here and reach y only after the loop.
    std::vector<W16> buf(mem, mem + kOrder);
    bool ovf = false;
    for (int i = 0; i < n; ++i) {
        W32 s = L_mult(x[i], a[0], ovf);
        for (int j = 1; j <= kOrder; ++j) s = L_msu(s, a[j], buf[buf.size() - static_cast<std::size_t>(j)], ovf);
        // With a[0] = 4096 an input of 100 becomes 819200 in L_mult, which doubles, then 6553600
        // after the shift, and round16 takes the upper half: 100 again.
        s = L_shl(s, 3, ovf);
        buf.push_back(round16(s, ovf));
    }
    std::copy(buf.begin() + kOrder, buf.end(), y);
    return ovf;
}

// Reads x[-kOrder] to x[-1], so the caller must pass a pointer with that much history before it.
// It filters inputs, not earlier outputs, so y must not overlap x.
void reference_residual(const W16* a, const W16* x, W16* y, int n) {
    for (int i = 0; i < n; ++i) {
        W32 s = L_mult(x[i], a[0]);
        for (int j = 1; j <= kOrder; ++j) s = L_mac(s, a[j], x[i - j]);
        y[i] = round16(L_shl(s, 3));
    }
}

void reference_high_pass(const W16* b, const W16* a, W16 state_shift, W16 output_shift, W32* y, W16* x_mem,
                         W16* signal) {
    for (int i = 0; i < kFrame; ++i) {
        // The oldest input is saved before the two-sample history moves along, and signal[i]
        // enters the history before the output overwrites it.
        const W16 x2 = x_mem[1];
        x_mem[1] = x_mem[0];
        x_mem[0] = signal[i];
        W16 y1_hi, y1_lo, y2_hi, y2_lo;
        L_Extract(y[0], y1_hi, y1_lo);
        L_Extract(y[1], y2_hi, y2_lo);
        W32 t = Mpy_32_16(y1_hi, y1_lo, a[1]);
        t = L_add(t, Mpy_32_16(y2_hi, y2_lo, a[2]));
        t = L_mac(t, x_mem[0], b[0]);
        t = L_mac(t, x_mem[1], b[1]);
        t = L_mac(t, x2, b[2]);
        t = L_shl(t, state_shift);
        // The output shift applies to the sample alone; y[0] keeps the value before it, since the
        // recursion works at the state's scale.
        signal[i] = round16(L_shl(t, output_shift));
        y[1] = y[0];
        y[0] = t;
    }
}

void reference_adaptive_vector(W16* exc, W16 lag, W16 frac) {
    const W16* x0 = exc - lag;
    frac = negate(frac);
    // Maps the fraction to a table phase of 0 to 2: frac 1 becomes -1, then 2 with the start moved
    // back one sample, while frac -1 becomes phase 1 with no move.
    if (frac < 0) {
        frac = static_cast<W16>(frac + 3);
        --x0;
    }
    for (int j = 0; j < kSubframe; ++j) {
        const W16* x1 = x0++;
        const W16* x2 = x0;
        W32 s = 0;
        for (int i = 0, k = 0; i < 10; ++i, k += 3) {
            s = L_mac(s, x1[-i], tab::inter_3l[frac + k]);
            s = L_mac(s, x2[i], tab::inter_3l[3 - frac + k]);
        }
        // Written straight into the excitation, because with short lags later samples of the
        // subframe are predicted from earlier ones. The loop must therefore run in ascending
        // order.
        exc[j] = round16(s);
    }
}

constexpr int kAmplitudes[] = {64, 2000, 12000, 32768};

TEST(G729Dot, VectorSumsEqualScalarSums) {
    std::mt19937 rng(7);
    for (int amplitude : kAmplitudes) {
        // Covers the empty sum and lengths that are not a multiple of a vector's width.
        for (int n = 0; n <= 48; ++n) {
            auto a = noise(rng, 48, amplitude);
            auto b = noise(rng, 48, amplitude);
            EXPECT_EQ(dot(a.data(), b.data(), n), dot_scalar(a.data(), b.data(), n)) << amplitude << " " << n;
        }
    }
    // Distances of vectors whose differences fit 16 bits, weights non-negative.
    for (int amplitude : kAmplitudes) {
        // Halving the amplitude bounds the differences: at full scale the values run from -16384
        // to 16383, so no difference exceeds 32767 in size.
        for (int round = 0; round < 50; ++round) {
            auto a = noise(rng, 16, amplitude / 2);
            auto b = noise(rng, 16, amplitude / 2);
            auto w = noise(rng, 8, 32768);
            // Folds negatives without overflow: -32768 becomes 32767, where plain negation would
            // give 32768, and -1 becomes 0.
            for (auto& v : w) v = static_cast<W16>(v < 0 ? -(v + 1) : v);
            EXPECT_EQ(distance16(a.data(), b.data()), distance16_scalar(a.data(), b.data())) << amplitude;
            EXPECT_EQ(weighted_distance8(w.data(), a.data(), b.data()),
                      weighted_distance8_scalar(w.data(), a.data(), b.data()))
                << amplitude;
        }
    }
    // The weighted product rounds towards minus infinity, as mult does: -3, -1, -1.
    const W16 w1[8] = {32767, 1, 16384, 0, 0, 0, 0, 0}, a1[8] = {-3, -1, -1, 0, 0, 0, 0, 0}, zero[8] = {};
    // Rounding towards zero would make the products -2, 0 and 0, and the sum 4 instead of 11.
    EXPECT_EQ(weighted_distance8(w1, a1, zero), 9 + 1 + 1);
    EXPECT_EQ(weighted_distance8_scalar(w1, a1, zero), 9 + 1 + 1);
    // Every product -32768 · -32768: both wrap the same way.
    std::vector<W16> m(40, kMin16);
    // Forty products of 2^30 make 10 * 2^32, which wraps to 0 in 32 bits; the single product below
    // therefore checks a non-zero value, and that dot does not double as L_mac does.
    EXPECT_EQ(dot(m.data(), m.data(), 40), dot_scalar(m.data(), m.data(), 40));
    EXPECT_EQ(dot(m.data(), m.data(), 1), 1 << 30);
}

TEST(G729FastPaths, SynthesisAndResidualMatchTheSaturatingFilters) {
    std::mt19937 rng(11);
    for (int amplitude : kAmplitudes) {
        for (int round = 0; round < 40; ++round) {
            // Filters from gentle to large coefficients, so both the bounded and
            // the saturating paths are taken.
            std::vector<W16> a = noise(rng, kOrder + 1, round < 20 ? 3000 : 32768);
            // The leading coefficient is 1.0 in Q12, replacing the random value.
            a[0] = 4096;
            auto mem = noise(rng, kOrder, amplitude);
            // The first kOrder samples are history for the residual filter; synthesis takes its
            // history from mem instead.
            auto x = noise(rng, kOrder + 40, amplitude);
            std::array<W16, 40> got{}, want{};
            const bool got_ovf = synthesis_filter(a.data(), x.data() + kOrder, got.data(), 40, mem.data());
            const bool want_ovf = reference_synthesis(a.data(), x.data() + kOrder, want.data(), 40, mem.data());
            EXPECT_EQ(got, want) << amplitude << " round " << round;
            EXPECT_EQ(got_ovf, want_ovf) << amplitude << " round " << round;
            // In place, as the impulse responses are made.
            std::vector<W16> inplace(x.begin() + kOrder, x.end());
            // Must come before the residual check, which reuses want for its own reference.
            synthesis_filter(a.data(), inplace.data(), inplace.data(), 40, mem.data());
            EXPECT_TRUE(std::equal(inplace.begin(), inplace.end(), want.begin()));
            residual_filter(a.data(), x.data() + kOrder, got.data(), 40);
            reference_residual(a.data(), x.data() + kOrder, want.data(), 40);
            EXPECT_EQ(got, want) << amplitude << " round " << round;
        }
    }
}

TEST(G729FastPaths, HighPassFiltersMatchTheDoublePrecisionDefinition) {
    struct Case {
        const W16* b;
        const W16* a;
        W16 state_shift, output_shift;
    };
    const Case cases[] = {{tab::b140, tab::a140, 3, 0}, {tab::b100, tab::a100, 2, 1}};
    std::mt19937 rng(13);
    for (const auto& c : cases) {
        // Both filters keep their own state across all 200 frames, so a small error in the state
        // can still surface later.
        W32 y[2] = {}, y_ref[2] = {};
        W16 x[2] = {}, x_ref[2] = {};
        for (int frame = 0; frame < 200; ++frame) {
            // Quiet noise, loud noise and full-scale square waves, which drive
            // the state to its limits.
            std::vector<W16> in;
            // Every third frame is a square wave with half periods of 2 to 8 samples; frame 2
            // flips every 4. The other frames still meet all four amplitudes, as 3 and 4 share no
            // factor.
            if (frame % 3 == 2) {
                for (int i = 0; i < kFrame; ++i) in.push_back((i / (2 + frame % 7)) % 2 ? kMax16 : kMin16);
            } else {
                in = noise(rng, kFrame, kAmplitudes[frame % 4]);
            }
            auto ref = in;
            high_pass(c.b, c.a, c.state_shift, c.output_shift, y, x, in.data());
            reference_high_pass(c.b, c.a, c.state_shift, c.output_shift, y_ref, x_ref, ref.data());
            // Stops at the first mismatch, since frames after it would start from states that may
            // already differ.
            ASSERT_EQ(in, ref) << "frame " << frame;
            ASSERT_EQ(y[0], y_ref[0]);
            ASSERT_EQ(y[1], y_ref[1]);
        }
    }
}

TEST(G729FastPaths, InterpolatedExcitationMatchesTheSaturatingFilter) {
    std::mt19937 rng(17);
    for (int amplitude : kAmplitudes) {
        for (W16 lag = kPitchMin; lag <= kPitchMax; lag = static_cast<W16>(lag + 7)) {
            for (W16 frac = -1; frac <= 1; ++frac) {
                // Noise fills the subframe and the 10 samples after it as well as the history.
                // Comparing whole buffers then also catches a write outside the subframe.
                auto buf = noise(rng, kExcHistory + kSubframe + 10, amplitude);
                auto ref = buf;
                adaptive_vector(buf.data() + kExcHistory, lag, frac);
                reference_adaptive_vector(ref.data() + kExcHistory, lag, frac);
                EXPECT_EQ(buf, ref) << amplitude << " lag " << lag << " frac " << frac;
            }
        }
    }
}

}  // namespace
