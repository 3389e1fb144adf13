#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <numbers>
#include <vector>

#include "media/comfort_noise.h"
#include "media/mix.h"
#include "media/tone.h"

namespace brenvo::media {
namespace {

using Samples = std::vector<std::int16_t>;

// Amplitude of the sine at `f` Hz in `x` (Goertzel). Exact for whole cycles
// in the window, which the tests arrange by measuring one second at integer
// frequencies.
double goertzel_amplitude(std::span<const std::int16_t> x, double f, double rate) {
    const double w = 2 * std::numbers::pi * f / rate;
    const double coeff = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (auto v : x) {
        const double s = v + coeff * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    const std::complex<double> X(s1 - std::cos(w) * s2, std::sin(w) * s2);
    return 2 * std::abs(X) / static_cast<double>(x.size());
}

double dbm0_of_amplitude(double a) { return 20 * std::log10(a / 32768) + 3.14; }

double rms(std::span<const std::int16_t> x) {
    double e = 0;
    for (auto v : x) e += static_cast<double>(v) * v;
    return std::sqrt(e / static_cast<double>(x.size()));
}

std::size_t zero_crossings(std::span<const std::int16_t> x) {
    std::size_t n = 0;
    for (std::size_t i = 1; i < x.size(); ++i) {
        if ((x[i - 1] < 0) != (x[i] < 0)) ++n;
    }
    return n;
}

Samples render_dtmf(DtmfGenerator& g, std::size_t n) {
    Samples out(n, 999);
    out.resize(dtmf::render(g, out));
    return out;
}

Samples render_plan(TonePlan& plan, std::size_t n) {
    Samples out(n, 999);
    dsp::tone_render(plan, out);
    return out;
}

// ---- comfort noise ----

TEST(ComfortNoise, ParsesPayloads) {
    EXPECT_FALSE(cn::parse({}).has_value());
    const std::vector<std::uint8_t> level_only = {0x85};
    auto p = cn::parse(level_only);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->level, 5);
    EXPECT_EQ(p->coefficient_count, 0);

    const std::vector<std::uint8_t> with = {0x7F, 0, 127, 254, 255, 1};
    p = cn::parse(with);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->level, 127);
    ASSERT_EQ(p->coefficient_count, 5);
    const std::int16_t expect[] = {-32766, 0, 32766, 0, -32508};
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(p->coefficients[i], expect[i]) << i;

    std::vector<std::uint8_t> long_one(30, 127);
    long_one[0] = 40;
    p = cn::parse(long_one);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->coefficient_count, 16);  // the rest is not read
}

TEST(ComfortNoise, LevelTable) {
    const std::int32_t head[] = {32768, 29205, 26029, 23198, 20675};
    for (std::uint8_t l = 0; l < 5; ++l) EXPECT_EQ(cn::level_amplitude(l), head[l]);
    for (std::uint8_t l = 87; l <= 96; ++l) EXPECT_EQ(cn::level_amplitude(l), 1) << int{l};
    for (int l = 97; l <= 255; ++l) EXPECT_EQ(cn::level_amplitude(static_cast<std::uint8_t>(l)), 0) << l;
}

TEST(ComfortNoise, NoiseAtTheAnnouncedLevel) {
    // Uniform noise of amplitude a has an RMS of a / sqrt(3): -level dBov - 4.77 dB.
    for (std::uint8_t level : {0, 6, 20, 40, 60}) {
        SCOPED_TRACE(int{level});
        ComfortNoise noise;
        const std::vector<std::uint8_t> payload = {level};
        cn::receive(noise, *cn::parse(payload));
        EXPECT_TRUE(noise.active);
        Samples out(16000);
        cn::generate(noise, out);
        const double db = 20 * std::log10(rms(out) / 32768);
        EXPECT_NEAR(db, -level - 10 * std::log10(3.0), 0.15);
        double mean = 0;
        for (auto v : out) mean += v;
        EXPECT_LT(std::abs(mean / 16000), 0.02 * cn::level_amplitude(level));
        if (level == 0) {
            // Full scale: both rails are reached in a second of noise.
            EXPECT_GT(*std::max_element(out.begin(), out.end()), 32000);
            EXPECT_LT(*std::min_element(out.begin(), out.end()), -32000);
        }
    }
}

TEST(ComfortNoise, SilentWhenInactiveOrAtTheBottom) {
    ComfortNoise idle;
    Samples out(160, 7);
    cn::generate(idle, out);
    EXPECT_EQ(out, Samples(160, 0));
    EXPECT_EQ(idle.state, ComfortNoise::kSeed);

    for (std::uint8_t level : {97, 127}) {
        ComfortNoise noise;
        cn::receive(noise, CnPayload{level, {}, 0});
        std::fill(out.begin(), out.end(), std::int16_t{7});
        cn::generate(noise, out);
        EXPECT_EQ(out, Samples(160, 0)) << int{level};
    }
}

TEST(ComfortNoise, StateRunsOnAcrossFrames) {
    ComfortNoise a, b;
    cn::receive(a, CnPayload{30, {}, 0});
    cn::receive(b, CnPayload{30, {}, 0});
    Samples whole(320), first(160), second(160);
    cn::generate(a, whole);
    cn::generate(b, first);
    cn::generate(b, second);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), whole.begin()));
    EXPECT_TRUE(std::equal(second.begin(), second.end(), whole.begin() + 160));
    EXPECT_NE(first, second);
    EXPECT_EQ(a.state, b.state);
    // A new payload changes the level, not the sequence.
    cn::receive(b, CnPayload{10, {}, 0});
    EXPECT_EQ(b.state, a.state);
}

// ---- DTMF ----

TEST(DtmfGenerator, EveryKeyAtItsFrequenciesAndLevel) {
    struct Row {
        std::uint8_t key;
        double row, column;
    };
    const Row rows[] = {
        {1, 697, 1209},  {2, 697, 1336},  {3, 697, 1477},  {12, 697, 1633}, {4, 770, 1209},  {5, 770, 1336},
        {6, 770, 1477},  {13, 770, 1633}, {7, 852, 1209},  {8, 852, 1336},  {9, 852, 1477},  {14, 852, 1633},
        {10, 941, 1209}, {0, 941, 1336},  {11, 941, 1477}, {15, 941, 1633},
    };
    const double all[] = {697, 770, 852, 941, 1209, 1336, 1477, 1633};
    for (std::uint32_t rate : {8000u, 16000u}) {
        for (const Row& r : rows) {
            SCOPED_TRACE(testing::Message() << "key " << int{r.key} << " at " << rate);
            DtmfGenerator g = dtmf::new_generator(rate);
            ASSERT_TRUE(dtmf::start_tone(g, r.key, -10.0, -8.0, rate, 0));
            const Samples s = render_dtmf(g, rate);
            ASSERT_EQ(s.size(), rate);
            EXPECT_NEAR(dbm0_of_amplitude(goertzel_amplitude(s, r.row, rate)), -10.0, 0.02);
            EXPECT_NEAR(dbm0_of_amplitude(goertzel_amplitude(s, r.column, rate)), -8.0, 0.02);
            for (double f : all) {
                if (f == r.row || f == r.column) continue;
                EXPECT_LT(goertzel_amplitude(s, f, rate), 1.0) << f;
            }
        }
    }
    EXPECT_FALSE(dtmf::key_frequencies(16).has_value());
}

TEST(DtmfGenerator, DigitThenPauseCadence) {
    // 40 ms of tone and 60 ms of silence at 8 kHz, rendered in 150-sample frames.
    DtmfGenerator g = dtmf::new_generator(8000);
    ASSERT_TRUE(dtmf::start_tone(g, 5, -10, -10, 320, 480));
    Samples all;
    std::vector<std::size_t> counts;
    for (int i = 0; i < 7; ++i) {
        const Samples s = render_dtmf(g, 150);
        counts.push_back(s.size());
        all.insert(all.end(), s.begin(), s.end());
    }
    EXPECT_EQ(counts, (std::vector<std::size_t>{150, 150, 150, 150, 150, 50, 0}));
    EXPECT_TRUE(dtmf::finished(g));
    ASSERT_EQ(all.size(), 800u);
    for (std::size_t i = 0; i < 320; i += 40) {
        EXPECT_GT(rms(std::span(all).subspan(i, 40)), 3000) << i;
    }
    EXPECT_TRUE(std::all_of(all.begin() + 320, all.end(), [](std::int16_t v) { return v == 0; }));
}

TEST(DtmfGenerator, RepeatedKeyRestartsThePhase) {
    DtmfGenerator g = dtmf::new_generator(8000);
    ASSERT_TRUE(dtmf::start_tone(g, 9, -10, -10, 400, 0));
    const Samples first = render_dtmf(g, 137);
    ASSERT_TRUE(dtmf::start_tone(g, 9, -10, -10, 400, 0));
    const Samples again = render_dtmf(g, 137);
    EXPECT_EQ(again, first);
    // The first sample is one rotation in, not the zero of the phase.
    const double w1 = 2 * std::numbers::pi * 852 / 8000, w2 = 2 * std::numbers::pi * 1477 / 8000;
    const double a = dsp::dbm0_amplitude(-10);
    EXPECT_EQ(first[0], std::lround(a * (std::sin(w1) + std::sin(w2))));
    EXPECT_EQ(first[10], std::lround(a * (std::sin(11 * w1) + std::sin(11 * w2))));
}

TEST(DtmfGenerator, BadKeyRendersNothing) {
    DtmfGenerator g = dtmf::new_generator(8000);
    ASSERT_TRUE(dtmf::start_tone(g, 1, -10, -10, 400, 0));
    EXPECT_FALSE(dtmf::start_tone(g, 16, -10, -10, 400, 0));
    EXPECT_TRUE(render_dtmf(g, 160).empty());
}

TEST(DtmfGenerator, LoudTonesClamp) {
    // +3.14 dBm0 per tone is full scale each: their sum must clamp, not wrap.
    DtmfGenerator g = dtmf::new_generator(8000);
    ASSERT_TRUE(dtmf::start_tone(g, 1, 3.14, 3.14, 8000, 0));
    const Samples s = render_dtmf(g, 8000);
    EXPECT_EQ(*std::max_element(s.begin(), s.end()), 32767);
    EXPECT_EQ(*std::min_element(s.begin(), s.end()), -32768);
    // Every sample is the clamped sum, never a wrapped one.
    const double a = dsp::dbm0_amplitude(3.14);
    const double w1 = 2 * std::numbers::pi * 697 / 8000, w2 = 2 * std::numbers::pi * 1209 / 8000;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const double n = static_cast<double>(i + 1);
        const double v = std::clamp(a * (std::sin(n * w1) + std::sin(n * w2)), -32768.0, 32767.0);
        ASSERT_NEAR(s[i], v, 1.0) << i;
    }
}

// ---- tone plans ----

TEST(TonePlan, BeepLengthsFrequencyAndLevel) {
    const TonePlan consent = dsp::new_beep(8000, 1400, 200, 14800, -20);
    ASSERT_EQ(consent.segments.size(), 1u);
    EXPECT_EQ(consent.segments[0].on, 1600u);
    EXPECT_EQ(consent.segments[0].off, 118400u);
    EXPECT_EQ(dsp::new_beep(44100, 1000, 10, 10, 0).segments[0].on, 440u);  // whole samples per ms

    for (double f : {425.0, 1000.0, 1400.0}) {
        SCOPED_TRACE(f);
        TonePlan beep = dsp::new_beep(8000, f, 1000, 500, -13);
        const Samples s = render_plan(beep, 8000 + 4000 + 8000);
        const std::span<const std::int16_t> on(s.data(), 8000);
        // Two zero crossings per cycle over one second.
        EXPECT_NEAR(static_cast<double>(zero_crossings(on)) / 2, f, 1.0);
        EXPECT_NEAR(dbm0_of_amplitude(goertzel_amplitude(on, f, 8000)), -13.0, 0.02);
        EXPECT_NEAR(dbm0_of_amplitude(rms(on) * std::sqrt(2.0)), -13.0, 0.02);
        EXPECT_TRUE(std::all_of(s.begin() + 8000, s.begin() + 12000, [](std::int16_t v) { return v == 0; }));
        // The next beep of the cycle carries on the oscillator's phase, as one
        // continuous tone would.
        TonePlan continuous = dsp::new_beep(8000, f, 2000, 0, -13);
        const Samples ref = render_plan(continuous, 16000);
        EXPECT_TRUE(std::equal(s.begin() + 12000, s.end(), ref.begin() + 8000));
    }
}

TEST(TonePlan, CadenceOfSegments) {
    // Two-frequency burst then a single tone: 400 on, 200 off, 300 on, 100 off.
    TonePlan plan = dsp::new_tone_plan(8000, {{{440, 480}, 400, 200}, {{440}, 300, 100}}, -19);
    ASSERT_EQ(plan.oscillators.size(), 2u);
    Samples s;
    for (std::size_t n : {1u, 160u, 399u, 440u, 1000u}) {  // frame sizes do not matter
        const Samples part = render_plan(plan, n);
        s.insert(s.end(), part.begin(), part.end());
    }
    ASSERT_EQ(s.size(), 2000u);
    auto silent = [&](std::size_t from, std::size_t to) {
        return std::all_of(s.begin() + static_cast<std::ptrdiff_t>(from), s.begin() + static_cast<std::ptrdiff_t>(to),
                           [](std::int16_t v) { return v == 0; });
    };
    for (std::size_t base : {0u, 1000u}) {
        SCOPED_TRACE(base);
        EXPECT_TRUE(silent(base + 400, base + 600));
        EXPECT_TRUE(silent(base + 900, base + 1000));
        for (std::size_t i = 0; i < 400; i += 50) EXPECT_GT(rms(std::span(s).subspan(base + i, 50)), 1000) << i;
        for (std::size_t i = 600; i < 900; i += 50) EXPECT_GT(rms(std::span(s).subspan(base + i, 50)), 1000) << i;
        EXPECT_NE(s[base + 398], 0);  // 399 and 899 fall on zeros of the phase
        EXPECT_NE(s[base + 898], 0);
    }
    // Each tone at the plan's level: 400 samples hold 22 and 24 whole cycles.
    const std::span<const std::int16_t> burst(s.data(), 400);
    EXPECT_NEAR(dbm0_of_amplitude(goertzel_amplitude(burst, 440, 8000)), -19.0, 0.05);
    EXPECT_NEAR(dbm0_of_amplitude(goertzel_amplitude(burst, 480, 8000)), -19.0, 0.05);
    const std::span<const std::int16_t> single(s.data() + 600, 200);  // 11 cycles of 440
    EXPECT_LT(goertzel_amplitude(single, 480, 8000), 0.02 * dsp::dbm0_amplitude(-19));
}

TEST(TonePlan, SharedFrequencyKeepsPhase) {
    const double a = dsp::dbm0_amplitude(-10);
    TonePlan continuous = dsp::new_tone_plan(8000, {{{1000}, 400, 0}}, -10);
    const Samples ref = render_plan(continuous, 400);

    // Same frequency in consecutive segments, with silence between: the
    // oscillator stops and picks up where it stopped.
    TonePlan split = dsp::new_tone_plan(8000, {{{1000}, 100, 50}, {{1000}, 300, 0}}, -10);
    const Samples s = render_plan(split, 450);
    EXPECT_TRUE(std::equal(s.begin(), s.begin() + 100, ref.begin()));
    EXPECT_TRUE(std::equal(s.begin() + 150, s.end(), ref.begin() + 100));

    // A new frequency starts from phase zero.
    TonePlan change = dsp::new_tone_plan(8000, {{{1000}, 100, 0}, {{1300}, 100, 0}}, -10);
    const Samples c = render_plan(change, 200);
    const double w = 2 * std::numbers::pi * 1300 / 8000;
    EXPECT_EQ(c[100], std::lround(a * std::sin(w)));
    EXPECT_EQ(c[110], std::lround(a * std::sin(11 * w)));
}

TEST(TonePlan, OscillatorsBeyondTheSegmentFallSilent) {
    // 440 + 660, then 440 alone, then back: 440 runs on throughout, 660 is
    // silent in the second segment and restarts from phase zero after it.
    TonePlan plan = dsp::new_tone_plan(8000, {{{440, 660}, 400, 0}, {{440}, 400, 0}}, -16);
    const Samples s = render_plan(plan, 1200);
    TonePlan only440 = dsp::new_tone_plan(8000, {{{440}, 1200, 0}}, -16);
    const Samples ref = render_plan(only440, 1200);
    EXPECT_TRUE(std::equal(s.begin() + 400, s.begin() + 800, ref.begin() + 400));
    // Back in the first segment: 440 in phase with the continuous tone, 660 restarted.
    const double a = dsp::dbm0_amplitude(-16);
    const double w = 2 * std::numbers::pi * 660 / 8000;
    for (std::size_t j : {0u, 1u, 57u}) {
        const double expect = ref[800 + j] + a * std::sin(static_cast<double>(j + 1) * w);
        EXPECT_NEAR(s[800 + j], expect, 1.0) << j;
    }
}

TEST(TonePlan, EmptyPlanAndStableLevel) {
    TonePlan none = dsp::new_tone_plan(8000, {}, -10);
    EXPECT_EQ(render_plan(none, 64), Samples(64, 0));

    // A minute of tone keeps its level: the phasor is renormalised every step.
    TonePlan plan = dsp::new_tone_plan(8000, {{{1000}, 8000 * 60, 0}}, -10);
    Samples sec(8000);
    dsp::tone_render(plan, sec);
    const double first = goertzel_amplitude(sec, 1000, 8000);
    for (int i = 1; i < 60; ++i) dsp::tone_render(plan, sec);
    EXPECT_NEAR(goertzel_amplitude(sec, 1000, 8000), first, 1e-3);
    EXPECT_NEAR(dbm0_of_amplitude(first), -10.0, 0.02);
}

// ---- mixing ----

TEST(Mixing, SaturatingAdd) {
    struct Row {
        std::int16_t dst, src, sum;
        bool clipped;
        std::uint64_t magnitude;
    };
    const Row rows[] = {
        {30000, 10000, 32767, true, 40000},  {-30000, -10000, -32768, true, 40000},
        {32767, 1, 32767, true, 32768},      {-32768, -1, -32768, true, 32769},
        {32767, 0, 32767, false, 0},         {-32768, 32767, -1, false, 0},
        {100, -250, -150, false, 0},
    };
    for (const Row& r : rows) {
        Samples d = {r.dst};
        const Samples s = {r.src};
        const ClipReport rep = dsp::mix_saturating(d, s);
        EXPECT_EQ(d[0], r.sum) << r.dst << "+" << r.src;
        EXPECT_EQ(rep, (ClipReport{r.clipped ? 1u : 0u, r.magnitude})) << r.dst << "+" << r.src;
    }
    // Over the shorter length only; the largest clip is reported.
    Samples d = {30000, 20000, -20000, 5, 6};
    const Samples s = {10000, 20000, -20000};
    EXPECT_EQ(dsp::mix_saturating(d, s), (ClipReport{3, 40000}));
    EXPECT_EQ(d, (Samples{32767, 32767, -32768, 5, 6}));
    Samples shorter = {1};
    EXPECT_EQ(dsp::mix_saturating(shorter, s), ClipReport{});
    EXPECT_EQ(shorter[0], 10001);
}

TEST(Mixing, WeightedMix) {
    const Samples a = {3, -3, 1000, 20000, 32767};
    const Samples b = {0, 0, 1000, 20000};
    const Samples c = {1, 1};
    const std::span<const std::int16_t> inputs[] = {a, b, c};

    struct Row {
        std::vector<std::int32_t> gains;
        Samples out;
        ClipReport report;
    };
    const Row rows[] = {
        // Unity by default: a plain sum, clamped where it overflows.
        {{}, {4, -2, 2000, 32767, 32767}, {1, 40000}},
        // Half of 3 is 1.5 and rounds away from zero both ways.
        {{16384, 16384, 0}, {2, -2, 1000, 20000, 16384}, {}},
        // Missing gains are unity.
        {{16384}, {3, -1, 1500, 30000, 16384}, {}},
        {{-32768, 0, 0}, {-3, 3, -1000, -20000, -32767}, {}},
        {{65536, 65536, 0}, {6, -6, 4000, 32767, 32767}, {2, 80000}},
    };
    for (const Row& r : rows) {
        Samples out(5, 777);
        const ClipReport rep = dsp::mix_weighted(out, inputs, r.gains);
        EXPECT_EQ(out, r.out);
        EXPECT_EQ(rep, r.report);
    }

    // Sums past 32 bits clamp there first, so the reported magnitude is bounded.
    const Samples loud = {32767, -32768};
    const std::span<const std::int16_t> many[] = {loud, loud, loud};
    const std::vector<std::int32_t> huge(3, std::numeric_limits<std::int32_t>::max());
    Samples out(2);
    EXPECT_EQ(dsp::mix_weighted(out, many, huge), (ClipReport{2, 2147483648u}));
    EXPECT_EQ(out, (Samples{32767, -32768}));

    Samples quiet(4, 5);
    EXPECT_EQ(dsp::mix_weighted(quiet, {}, {}), ClipReport{});
    EXPECT_EQ(quiet, Samples(4, 0));
}

TEST(Mixing, HalvesOfAPair) {
    // Each half rounds on its own, away from zero, and a short input adds nothing
    // past its end; two halves of 32767 round up to 32768, which saturates.
    const Samples x = {3, -3, 32767, -32768, 1, 7};
    const Samples y = {5, -5, 32767, -32768, 1};
    Samples out(6, 777);
    EXPECT_EQ(dsp::mix_halves(out, x, y), (ClipReport{1, 32768}));
    EXPECT_EQ(out, (Samples{2 + 3, -2 - 3, 32767, -32768, 2, 4}));
}

TEST(Mixing, Q15Rounding) {
    struct Row {
        std::int64_t x, gain, out;
    };
    const Row rows[] = {{3, 16384, 2},  {-3, 16384, -2}, {1, 16384, 1},      {-1, 16384, -1},
                        {1, 16383, 0},  {-1, 16383, 0},  {100, 32768, 100}, {-32768, 32768, -32768},
                        {5, -16384, -3}};
    for (const Row& r : rows) EXPECT_EQ(dsp::q15_product(r.x, r.gain), r.out) << r.x << "*" << r.gain;
}

TEST(FrameEnergy, QuietUnderAMeanOfTen) {
    // The line is a mean square of 10 with the quotient rounded down, so 99 over ten
    // samples is quiet and 100 is not; the sum stays exact on full-scale frames, far
    // past 32 bits.
    struct Row {
        Samples frame;
        std::int64_t sum;
        bool quiet;
    };
    const Row rows[] = {
        {{}, 0, true},
        {{9, 3, -3, 0, 0, 0, 0, 0, 0, 0}, 99, true},
        {{-10, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 100, false},
        {Samples(160, 3), 1440, true},
        {Samples(160, 4), 2560, false},
        {Samples(960, -32768), 960LL * 32768 * 32768, false},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(dsp::sum_of_squares(r.frame), r.sum) << r.frame.size();
        EXPECT_EQ(dsp::quiet_frame(r.frame), r.quiet) << r.sum << " over " << r.frame.size();
    }
}

}  // namespace
}  // namespace brenvo::media
