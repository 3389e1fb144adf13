// The detector against its plain reading over random digit sequences: levels
// and twists across the acceptance limits, off-nominal pairs, second
// harmonics, noise, speech-like bursts, both rates and ragged frames. Every
// hop's decision, the measured frequencies and the digits' edge times agree.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "dtmf_oracle.h"
#include "media/tone.h"

namespace brenvo::media {
namespace {

struct Signal {
    std::vector<std::int16_t> samples;
    std::size_t digits = 0;
};

// Digits of random key, level, twist, offset and length with random gaps;
// some with a second harmonic, some under noise, and bursts of several
// harmonically related partials gliding like a voice between them.
Signal random_signal(std::mt19937& rng, double rate, std::size_t count) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    auto between = [&](double lo, double hi) { return lo + (hi - lo) * unit(rng); };
    Signal s;
    auto add = [&](std::vector<double> v) {
        for (double x : v) s.samples.push_back(static_cast<std::int16_t>(std::lround(std::clamp(x, -32768.0, 32767.0))));
    };
    for (std::size_t d = 0; d < count; ++d) {
        const std::size_t gap = std::size_t(between(0.005, 0.08) * rate);
        std::vector<double> x(gap, 0.0);
        if (unit(rng) < 0.3) {
            // A voiced burst: a gliding fundamental and its harmonics.
            const double f0 = between(90, 260), glide = between(-0.4, 0.4), level = between(-30, -8);
            x.resize(gap + std::size_t(between(0.05, 0.3) * rate));
            double phase = 0;
            for (std::size_t i = gap; i < x.size(); ++i) {
                const double t = double(i - gap) / rate;
                phase += 2 * std::numbers::pi * f0 * (1 + glide * t) / rate;
                for (int h = 1; h <= 12; ++h) x[i] += dsp::dbm0_amplitude(level) / h * std::sin(h * phase + h);
            }
        }
        add(x);
        const std::size_t row = rng() % 4, column = rng() % 4;
        const double row_hz = oracle::kDtmfHz[row] * (1 + between(-0.035, 0.035));
        const double column_hz = oracle::kDtmfHz[4 + column] * (1 + between(-0.035, 0.035));
        const double level = between(-40, -2), twist = between(-10, 6);
        const double ar = dsp::dbm0_amplitude(level), ac = dsp::dbm0_amplitude(level + twist);
        const double harmonic = unit(rng) < 0.25 ? ar * std::pow(10.0, -between(5, 30) / 20) : 0.0;
        const double noise = unit(rng) < 0.3 ? ar * std::pow(10.0, -between(0, 30) / 20) : 0.0;
        std::normal_distribution<double> g(0.0, 1.0);
        const std::size_t length = std::size_t(between(0.02, 0.12) * rate);
        const double p1 = between(0, 6.3), p2 = between(0, 6.3);
        std::vector<double> tone(length);
        for (std::size_t i = 0; i < length; ++i) {
            const double t = 2 * std::numbers::pi * double(i) / rate;
            tone[i] = ar * std::sin(row_hz * t + p1) + ac * std::sin(column_hz * t + p2) +
                      harmonic * std::sin(2 * row_hz * t) + noise * g(rng);
        }
        add(tone);
        ++s.digits;
    }
    s.samples.resize(s.samples.size() + std::size_t(0.05 * rate), 0);
    return s;
}

TEST(DtmfOracle, RandomSignalsAgreeHopByHop) {
    struct Run {
        bool wideband;
        std::size_t frame;
        unsigned seed;
    } runs[] = {{false, 160, 1}, {false, 7, 2}, {false, 333, 3}, {true, 320, 4}, {true, 41, 5}};
    std::size_t detections = 0, digits = 0;
    for (const auto& r : runs) {
        std::mt19937 rng(r.seed);
        const auto s = random_signal(rng, r.wideband ? 16000 : 8000, 60);
        const auto c = oracle::compare_dtmf(s.samples, r.wideband, r.frame);
        EXPECT_EQ(c.mismatch, "") << "seed " << r.seed;
        detections += c.detections;
        digits += c.digits.size();
    }
    // The signals reach the detector's acceptance on many hops, and miss on many.
    EXPECT_GT(detections, 300U);
    EXPECT_GT(digits, 30U);
    EXPECT_LT(digits, 5 * 60U);
}

// Pairs placed on the acceptance boundaries: the frequency tolerance, the
// twist limits, the weakest level and the second-harmonic limit, each a
// little inside and a little outside.
TEST(DtmfOracle, AcceptanceBoundaries) {
    std::vector<std::int16_t> x;
    auto pair = [&](double row, double column, double row_dbm0, double column_dbm0, double harmonic_db) {
        const double ar = dsp::dbm0_amplitude(row_dbm0), ac = dsp::dbm0_amplitude(column_dbm0);
        const double ah = harmonic_db > 0 ? ar * std::pow(10.0, -harmonic_db / 20) : 0.0;
        for (std::size_t i = 0; i < 8 * 60; ++i) {
            const double t = 2 * std::numbers::pi * double(i) / 8000;
            const double v = ar * std::sin(row * t) + ac * std::sin(column * t + 1) + ah * std::sin(2 * row * t + 2);
            x.push_back(static_cast<std::int16_t>(std::lround(v)));
        }
        x.resize(x.size() + 8 * 40, 0);
    };
    for (double f : {0.0240, 0.0248, 0.0252, 0.0260}) {
        pair(697 * (1 + f), 1209, -10, -10, 0);
        pair(941, 1633 * (1 - f), -10, -10, 0);
    }
    for (double t : {3.8, 4.0, 4.2, -7.8, -8.0, -8.2}) pair(852, 1477, -12, -12 + t, 0);
    for (double l : {-32.5, -33.0, -33.3, -33.8}) pair(770, 1336, l, l, 0);
    for (double h : {13.0, 14.5, 15.0, 15.5, 17.0}) pair(770, 1209, -10, -10, h);
    const auto c = oracle::compare_dtmf(x);
    EXPECT_EQ(c.mismatch, "");
    EXPECT_GT(c.detections, 50U);
}

// Windows that no measurement could save are refused before their tones'
// phase advances are worked out, on a bound of the powers the tolerance still
// allows. The bound is tightest for tones off nominal by nearly the whole
// tolerance (the window's response is then least), at levels near the weakest
// accepted and with noise near the rest-of-window limit, and at the edges of
// bursts, where part of a window is tone: every hop here decides as the plain
// reading does, some accepted and some refused on each side of the bound.
TEST(DtmfOracle, TonesAtTheToleranceNearTheLevelAndRestLimits) {
    for (const bool wideband : {false, true}) {
        SCOPED_TRACE(wideband ? "wideband" : "narrowband");
        const double rate = wideband ? 16000 : 8000;
        std::mt19937 rng(wideband ? 12 : 11);
        std::normal_distribution<double> gauss(0.0, 1.0);
        std::vector<std::int16_t> x;
        const auto burst = [&](double row, double column, double dbm0, double noise_below_db) {
            const double a = dsp::dbm0_amplitude(dbm0);
            // Noise of a power this far below the pair's.
            const double sigma = a * std::pow(10.0, -noise_below_db / 20);
            const std::size_t length = std::size_t(0.045 * rate) + rng() % std::size_t(0.02 * rate);
            for (std::size_t i = 0; i < length; ++i) {
                const double t = 2 * std::numbers::pi * double(i) / rate;
                const double v = a * (std::sin(row * t) + std::sin(column * t + 2)) + sigma * gauss(rng);
                x.push_back(static_cast<std::int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0))));
            }
            x.resize(x.size() + std::size_t(0.03 * rate) + rng() % 97, 0);
        };
        for (const double off : {-0.0249, -0.0235, 0.0235, 0.0249}) {
            for (const std::size_t r : {0u, 3u}) {
                for (const std::size_t c : {0u, 3u}) {
                    const double row = oracle::kDtmfHz[r] * (1 + off), column = oracle::kDtmfHz[4 + c] * (1 - off);
                    for (const double level : {-33.6, -33.2, -32.8}) burst(row, column, level, 40);
                    for (const double below : {9.0, 10.0, 11.0, 12.5}) burst(row, column, -20, below);
                }
            }
        }
        const auto c = oracle::compare_dtmf(x, wideband, wideband ? 320 : 160);
        EXPECT_EQ(c.mismatch, "");
        EXPECT_GT(c.detections, 40u);
        EXPECT_LT(c.detections, c.hops / 2);
    }
}

// The harmonic checks probe twice each tone's measured frequency; the
// detector turns its probe there from the bank frequency's own turn by the
// measured offset, with a short series while the offset's angle (4 pi offset
// / rate) is under 0.125 and libm's sine and cosine past it, which only a
// tolerance wider than the default reaches. Columns off nominal by offsets on
// both sides of that edge, with and without second harmonics near their
// limit, decide as the plain reading does.
TEST(DtmfOracle, HarmonicProbesEitherSideOfTheSeriesRange) {
    auto settings = inband::new_dtmf_detector(false).settings;
    settings.frequency_tolerance = 0.06;
    // The edge, in hertz at 8 kHz: 0.125 * 8000 / (4 pi), about 79.6.
    const double edge = 0.125 * 8000 / (4 * std::numbers::pi);
    std::vector<std::int16_t> x;
    std::size_t pairs = 0;
    for (const double offset : {edge - 9, edge - 1.5, edge + 1.5, edge + 8}) {
        for (const double harmonic_db : {0.0, 13.0, 17.0}) {
            for (const std::size_t r : {0u, 3u}) {
                const double row = oracle::kDtmfHz[r] * 1.004, column = oracle::kDtmfHz[7] + offset;
                const double a = dsp::dbm0_amplitude(-12);
                // The harmonic is the column's: it sits where the series' turn is used.
                const double ah = harmonic_db > 0 ? a * std::pow(10.0, -harmonic_db / 20) : 0.0;
                for (std::size_t i = 0; i < 8 * 70; ++i) {
                    const double t = 2 * std::numbers::pi * double(i) / 8000;
                    const double v = a * (std::sin(row * t) + std::sin(column * t + 1)) + ah * std::sin(2 * column * t + 2);
                    x.push_back(static_cast<std::int16_t>(std::lround(v)));
                }
                x.resize(x.size() + 8 * 40, 0);
                ++pairs;
            }
        }
    }
    const auto c = oracle::compare_dtmf(x, false, 160, settings);
    EXPECT_EQ(c.mismatch, "");
    // Accepted on many hops, and refused on many for their harmonics.
    EXPECT_GT(c.detections, 3 * pairs);
    EXPECT_LT(c.detections, c.hops / 2);
}

}  // namespace
}  // namespace brenvo::media
