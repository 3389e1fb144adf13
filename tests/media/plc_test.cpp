#include "media/plc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace brenvo::media {
namespace {

using Samples = std::vector<std::int16_t>;

// A periodic 8 kHz signal; `period` need not be a whole number of samples.
Samples tone(std::size_t n, double period, double amplitude = 8000, std::size_t start = 0) {
    Samples out(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double ph = 2 * std::numbers::pi * static_cast<double>(i + start) / period;
        out[i] = static_cast<std::int16_t>(std::lround(amplitude * (std::sin(ph) + 0.3 * std::sin(2 * ph + 0.5))));
    }
    return out;
}

Samples noise(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(-8000, 8000);
    Samples out(n);
    for (auto& s : out) s = static_cast<std::int16_t>(d(rng));
    return out;
}

Samples conceal(Concealer& c, std::size_t n, bool restart = false) {
    Samples out(n, 12345);
    if (restart) {
        plc::conceal_restart(c, out);
    } else {
        plc::conceal(c, out);
    }
    return out;
}

void feed(Concealer& c, Samples frame) { plc::good_frame(c, frame); }

// Reference curve in floating point.
double smooth(double u) {
    u = std::clamp(u, 0.0, 1.0);
    return 3 * u * u - 2 * u * u * u;
}

TEST(Concealer, SmoothstepCurve) {
    EXPECT_EQ(plc::smoothstep(-5), 0);
    EXPECT_EQ(plc::smoothstep(0), 0);
    EXPECT_EQ(plc::smoothstep(16384), 16384);
    EXPECT_EQ(plc::smoothstep(32768), 32768);
    EXPECT_EQ(plc::smoothstep(40000), 32768);
    for (std::int64_t x = 0; x <= 32768; x += 512) {
        EXPECT_NEAR(plc::smoothstep(x), 32768 * smooth(static_cast<double>(x) / 32768), 3.0) << x;
    }
}

TEST(Concealer, EmptyHistoryGivesSilenceAndNoFade) {
    Concealer c;
    EXPECT_EQ(conceal(c, 160), Samples(160, 0));
    EXPECT_EQ(c.mode, Concealer::Idle);
    const Samples frame = tone(160, 40);
    Samples copy = frame;
    plc::good_frame(c, copy);
    EXPECT_EQ(copy, frame);
    EXPECT_EQ(c.history_count, 160);
}

// The period chosen for a history the search can read unambiguously.
TEST(Concealer, ShortHistorySearchRange) {
    // 100 samples of noise whose last 20 repeat those `lag` earlier: the
    // search covers lags 20..80 over a 20-sample window.
    // Lag 80 is the largest a 20-sample window allows; a planted match at 20
    // is the smallest lag searched.
    for (std::size_t lag : {20u, 25u, 57u, 75u, 80u}) {
        SCOPED_TRACE(lag);
        Samples h = noise(100, static_cast<unsigned>(lag));
        for (std::size_t i = 80; i < 100; ++i) h[i] = h[i - lag];
        Concealer c;
        feed(c, h);
        conceal(c, 10);
        EXPECT_EQ(c.period_length, lag);
        EXPECT_FALSE(c.has_pitch);  // a short history stores no estimate
    }
}

TEST(Concealer, HistoriesTooShortToSearch) {
    // Under 40 samples no lag of 20 or more fits: the whole history repeats.
    for (std::size_t n : {1u, 7u, 25u, 39u}) {
        Concealer c;
        feed(c, noise(n, 3));
        conceal(c, 5);
        EXPECT_EQ(c.period_length, n) << n;
    }
}

TEST(Concealer, FullHistoryStoresPitchEstimate) {
    // A tone of exactly 40 samples: lags 80, 120 and 160 score as well as 40,
    // so the search ends at 160 and the divisor test finds 4 periods.
    Concealer c;
    feed(c, tone(160, 40));
    feed(c, tone(160, 40, 8000, 160));
    conceal(c, 160);
    EXPECT_EQ(c.period_length, 160);
    EXPECT_TRUE(c.has_pitch);
    EXPECT_EQ(c.pitch_lag, 160);
    EXPECT_EQ(c.pitch_divisor, 4);

    // A fresh history of 100 samples after a restart repeats 80 samples, the
    // largest multiple of the fundamental that fits.
    conceal(c, 80, true);
    feed(c, tone(100, 40));
    EXPECT_EQ(c.history_count, 100);
    conceal(c, 10);
    EXPECT_EQ(c.period_length, 80);
    EXPECT_EQ(c.pitch_lag, 160);  // the short path leaves the estimate alone
}

TEST(Concealer, StoredEstimateCandidates) {
    struct Row {
        std::uint16_t lag, divisor;
        std::size_t history;
        std::uint16_t period;
    };
    const Row rows[] = {
        {150, 3, 101, 100},  // 150 does not fit, 100 does
        {150, 3, 100, 50},   // 100 is not below the history count
        {150, 3, 45, 45},    // nothing fits: the whole history
        {150, 1, 170, 150},  // one period
        {150, 1, 150, 150},  // min(N, 160) when the lag does not fit
        {61, 2, 50, 31},     // (61 + 1) / 2
        {30, 2, 40, 30},     // 15 is below the shortest lag
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.lag << "/" << r.divisor << " N=" << r.history);
        Concealer c;
        feed(c, noise(r.history, 9));
        c.has_pitch = true;
        c.pitch_lag = r.lag;
        c.pitch_divisor = r.divisor;
        conceal(c, 10);
        EXPECT_EQ(c.period_length, r.period);
    }
}

TEST(Concealer, NoQualifyingLagFallsBackTo160) {
    // A silent window correlates with nothing, so no lag qualifies, however
    // lively the audio before it.
    Samples h = noise(320, 11);
    std::fill(h.begin() + 160, h.end(), std::int16_t{0});
    Concealer c;
    feed(c, h);
    conceal(c, 10);
    EXPECT_EQ(c.period_length, 160);
    EXPECT_EQ(c.pitch_lag, 160);
    EXPECT_EQ(c.pitch_divisor, 1);
}

// A constant level makes the gain schedule visible sample by sample.
TEST(Concealer, LevelFallsPassByPassToSilence) {
    Concealer c;
    feed(c, Samples(320, 10000));
    const Samples out = conceal(c, 600);
    ASSERT_EQ(c.period_length, 160);
    // Past each pass's 32-sample overlap the level is flat and lies on the line
    // from full level at the loss to nothing at 480, taken at the pass middle.
    for (std::size_t pass = 0; pass < 3; ++pass) {
        const double middle = 160.0 * static_cast<double>(pass) + 80;
        const double level = 10000 * (480 - middle) / 480;
        for (std::size_t t = pass * 160 + 32; t < std::min<std::size_t>(pass * 160 + 160, 448); ++t) {
            ASSERT_NEAR(out[t], level, 1.5) << t;
        }
        // The overlap carries the previous level smoothly down to this one.
        for (std::size_t t = pass * 160 + 1; t < pass * 160 + 32; ++t) {
            ASSERT_LE(out[t], out[t - 1] + 1) << t;
        }
    }
    EXPECT_EQ(out[0], 10000);  // the first sample continues at full level
    // The final 32 samples follow the smoothstep down; from 480 on, silence.
    for (std::size_t t = 448; t < 480; ++t) {
        EXPECT_NEAR(out[t], out[447] * smooth((480.0 - static_cast<double>(t)) / 32), 2.0) << t;
    }
    EXPECT_GT(out[479], 0);
    EXPECT_TRUE(std::all_of(out.begin() + 480, out.end(), [](std::int16_t s) { return s == 0; }));
    EXPECT_EQ(conceal(c, 50), Samples(50, 0));
}

TEST(Concealer, ChunkingDoesNotChangeTheOutput) {
    const Samples h = tone(320, 57.3);
    Concealer whole;
    feed(whole, h);
    const Samples ref = conceal(whole, 520);
    Concealer parts;
    feed(parts, h);
    Samples got;
    for (std::size_t n : {1u, 7u, 160u, 33u, 99u, 220u}) {
        const Samples s = conceal(parts, n);
        got.insert(got.end(), s.begin(), s.end());
    }
    EXPECT_EQ(got, ref);
}

// The concealment continues the waveform: no jump at the splice or between
// passes larger than the signal's own steps, and the first samples follow the
// real continuation.
TEST(Concealer, ContinuityAtTheSplice) {
    for (double period : {26.7, 40.0, 58.4, 91.0, 137.5}) {
        SCOPED_TRACE(period);
        const Samples all = tone(320 + 8, period);
        const Samples h(all.begin(), all.begin() + 320);
        Concealer c;
        feed(c, h);
        const Samples out = conceal(c, 480);
        int max_step = 0;
        for (std::size_t i = 1; i < all.size(); ++i) max_step = std::max(max_step, std::abs(all[i] - all[i - 1]));
        int prev = h.back();
        for (std::size_t t = 0; t < out.size(); ++t) {
            ASSERT_LE(std::abs(out[t] - prev), max_step * 1.25 + 2) << t;
            prev = out[t];
        }
        // Within a few samples of the loss the level has barely dropped, so the
        // concealment tracks the true next samples closely.
        for (std::size_t t = 0; t < 4; ++t) {
            EXPECT_NEAR(out[t], all[320 + t], 0.06 * 8000) << t;
        }
    }
}

TEST(Concealer, CrossFadeIntoTheNextGoodFrame) {
    struct Row {
        std::size_t frame;
        std::size_t faded;
    };
    for (const Row& r : {Row{160, 32}, Row{32, 32}, Row{10, 10}, Row{2, 2}, Row{1, 0}}) {
        SCOPED_TRACE(r.frame);
        Concealer c;
        feed(c, tone(320, 45.5));
        conceal(c, 100);
        Concealer underneath = c;
        const Samples cont = conceal(underneath, r.frame);
        const Samples frame = tone(r.frame, 45.5, 6000, 420);
        Samples got = frame;
        plc::good_frame(c, got);
        EXPECT_EQ(c.mode, Concealer::Idle);
        for (std::size_t j = r.faded; j < r.frame; ++j) ASSERT_EQ(got[j], frame[j]) << j;
        if (r.faded == 0) continue;
        EXPECT_EQ(got[0], cont[0]);                      // starts on the concealment
        EXPECT_EQ(got[r.faded - 1], frame[r.faded - 1]);  // ends on the audio
        for (std::size_t j = 0; j < r.faded; ++j) {
            const double w = smooth(static_cast<double>(j) / static_cast<double>(r.faded - 1));
            EXPECT_NEAR(got[j], w * frame[j] + (1 - w) * cont[j], 2.0) << j;
        }
        // The history holds the frame as decoded, not as faded.
        EXPECT_TRUE(std::equal(frame.begin(), frame.end(), c.history.begin() + (c.history_count - r.frame)));
    }
}

// Loss patterns over 160-sample frames: G a good frame, L a concealed one,
// R a concealed one with a restart.
TEST(Concealer, LossPatterns) {
    struct Row {
        std::string pattern;
        std::string modes;  // mode after each step
        std::uint16_t history;
        std::string faded;  // per good frame: 'f' cross-faded, '-' untouched
    };
    const Row rows[] = {
        {"LG", "22", 160, "-"},
        {"GLG", "202", 320, "-f"},
        {"GG", "22", 320, "--"},
        {"GRG", "212", 160, "-f"},
        {"GLRG", "2012", 160, "-f"},
        {"GRLG", "2112", 160, "-f"},
        {"GRLGLG", "211202", 320, "-ff"},
        {"GGLLLLG", "2200002", 320, "--f"},
        {"LLGLGG", "222022", 320, "-f-"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.pattern);
        Concealer c;
        std::string modes, faded;
        std::size_t n = 0;
        for (char step : r.pattern) {
            if (step == 'G') {
                const Samples frame = tone(160, 47.0, 7000, n);
                Samples got = frame;
                plc::good_frame(c, got);
                faded += got == frame ? '-' : 'f';
            } else {
                conceal(c, 160, step == 'R');
            }
            n += 160;
            modes += static_cast<char>('0' + c.mode);
        }
        EXPECT_EQ(modes, r.modes);
        EXPECT_EQ(c.history_count, r.history);
        EXPECT_EQ(faded, r.faded);
    }
}

TEST(Concealer, LongLossFadesInFromSilence) {
    // After more than 480 samples the concealment is silent, so the next frame
    // fades in from zero.
    Concealer c;
    feed(c, tone(320, 50));
    conceal(c, 500);
    const Samples frame = tone(160, 50, 8000, 820);
    Samples got = frame;
    plc::good_frame(c, got);
    EXPECT_EQ(got[0], 0);
    EXPECT_EQ(got[31], frame[31]);
    for (std::size_t j = 1; j < 31; ++j) EXPECT_LE(std::abs(got[j]), std::abs(frame[j])) << j;
}

TEST(Concealer, ResetForgetsEverything) {
    Concealer c;
    feed(c, tone(320, 40));
    conceal(c, 20);
    plc::reset(c);
    EXPECT_EQ(c.mode, Concealer::Idle);
    EXPECT_EQ(c.history_count, 0);
    EXPECT_FALSE(c.has_pitch);
    EXPECT_EQ(conceal(c, 20), Samples(20, 0));
}

TEST(Concealer, LoudSeamClampsInsteadOfWrapping) {
    // Period 30 over 45 samples: the repetition starts at x[15] = 32767 and the
    // seam adds x[44] - x[14] = 65535, far past full scale.
    Samples h = noise(45, 5);
    std::fill(h.begin() + 15, h.begin() + 21, std::int16_t{32767});
    h[14] = -32768;
    h[44] = 32767;
    Concealer c;
    feed(c, h);
    c.has_pitch = true;
    c.pitch_lag = 30;
    c.pitch_divisor = 1;
    const Samples out = conceal(c, 6);
    ASSERT_EQ(c.period_length, 30);
    EXPECT_EQ(c.seam_delta, 65535);
    EXPECT_EQ(out, Samples(6, 32767));
}

}  // namespace
}  // namespace brenvo::media
