#include "media/resample.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "test_signals.h"

namespace brenvo::media {
namespace {

TEST(Resampler, GeometryAndRefusals) {
    struct Case {
        std::uint32_t in, out, l, m, t;
    };
    const Case cases[] = {
        {8000, 48000, 6, 1, 64},    {48000, 8000, 1, 6, 384},  {44100, 48000, 160, 147, 64},
        {48000, 44100, 147, 160, 70}, {8000, 16000, 2, 1, 64}, {16000, 8000, 1, 2, 128},
        {16000, 16000, 1, 1, 1},
    };
    for (const Case& c : cases) {
        const auto r = resample::create(c.in, c.out);
        ASSERT_TRUE(r.has_value()) << c.in << "->" << c.out;
        EXPECT_EQ(r->phases, c.l);
        EXPECT_EQ(r->step, c.m);
        EXPECT_EQ(r->taps, c.t);
        EXPECT_EQ(r->coefficients.size(), c.in == c.out ? 0u : std::size_t{c.l} * c.t);
    }
    EXPECT_FALSE(resample::create(48000, 5000));  // ratio 9.6
    EXPECT_TRUE(resample::create(48000, 6000));   // exactly 8
    EXPECT_FALSE(resample::create(0, 8000));
    EXPECT_FALSE(resample::create(8000, 0));
    EXPECT_FALSE(resample::create(7999, 48000));  // 48000 phases x 64 taps
}

TEST(Resampler, EveryPhaseHasUnityGain) {
    for (const auto& [in, out] : {std::pair{8000u, 16000u}, std::pair{16000u, 8000u}, std::pair{48000u, 8000u},
                                  std::pair{44100u, 48000u}, std::pair{8000u, 48000u}}) {
        const auto r = resample::create(in, out);
        ASSERT_TRUE(r);
        for (std::uint32_t p = 0; p < r->phases; ++p) {
            const auto begin = r->coefficients.begin() + static_cast<std::ptrdiff_t>(p * r->taps);
            ASSERT_EQ(std::accumulate(begin, begin + r->taps, 0), 32768) << in << "->" << out << " phase " << p;
        }
    }
}

TEST(Resampler, FixedPointSine) {
    for (int a = -40; a <= 40; ++a) {
        const double expected = std::sin(M_PI * a / 16.0) * (1 << 30);
        EXPECT_NEAR(double(resample::sin_q30(a, 16)), expected, 64.0) << a;
    }
}

TEST(Resampler, BlockSizesAndLatency) {
    auto r = resample::create(8000, 16000);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->output_needed(160), 321u);
    std::vector<std::int16_t> in(160, 1000), out(321);
    EXPECT_FALSE(resample::process(*r, in, std::span(out).first(320)).has_value());  // too short: nothing consumed
    EXPECT_EQ(resample::process(*r, in, out), 256u);  // 32 input samples held back
    for (int i = 0; i < 5; ++i) EXPECT_EQ(resample::process(*r, in, out), 320u);

    // Equal rates copy.
    auto same = resample::create(16000, 16000);
    const std::vector<std::int16_t> block = {1, -2, 3};
    std::vector<std::int16_t> copy(3);
    EXPECT_EQ(resample::process(*same, block, copy), 3u);
    EXPECT_EQ(copy, block);
    EXPECT_FALSE(resample::process(*same, block, std::span(copy).first(2)));
}

TEST(Resampler, BlockingDoesNotChangeOutput) {
    for (const auto& [rin, rout] : {std::pair{8000u, 48000u}, std::pair{48000u, 8000u}, std::pair{44100u, 48000u},
                                    std::pair{48000u, 44100u}}) {
        const auto pcm = testing::speech_like(1000, rin, 12000);
        auto whole = resample::create(rin, rout);
        auto pieces = resample::create(rin, rout);
        std::vector<std::int16_t> a(whole->output_needed(pcm.size()));
        a.resize(*resample::process(*whole, pcm, a));
        std::vector<std::int16_t> b, one(pieces->output_needed(1));
        for (const auto s : pcm) {
            const auto n = resample::process(*pieces, std::span(&s, 1), one);
            ASSERT_TRUE(n);
            b.insert(b.end(), one.begin(), one.begin() + static_cast<std::ptrdiff_t>(*n));
        }
        EXPECT_EQ(a, b) << rin << "->" << rout;
        // After a reset the same input gives the same output again.
        resample::reset(*whole);
        std::vector<std::int16_t> c(whole->output_needed(pcm.size()));
        c.resize(*resample::process(*whole, pcm, c));
        EXPECT_EQ(a, c);
    }
}

// The stream as a direct 64-bit filter of its input: output j is phase jM mod L
// over the input from jM / L, after (T - 1) / 2 zeros of history, rounded and
// clamped. Full-scale input, and one output's window set to the signs of its
// coefficients (the largest sum a phase can reach), guard the lanes the sums
// run in against overflow.
TEST(Resampler, OutputIsTheDirectFilterOfItsInput) {
    struct Case {
        std::uint32_t from, to;
        std::size_t block;
    };
    const Case cases[] = {{48000, 16000, 960}, {48000, 8000, 960}, {16000, 48000, 320}, {8000, 48000, 160},
                          {44100, 48000, 441}, {48000, 44100, 7},  {32000, 16000, 640}, {16000, 8000, 320}};
    for (const Case& c : cases) {
        auto r = resample::create(c.from, c.to);
        ASSERT_TRUE(r);
        const std::size_t t = r->taps, lead = (t - 1) / 2;
        std::mt19937 rng(c.from ^ c.to);
        std::vector<std::int16_t> input(6 * c.block + 3 * t);
        for (std::size_t i = 0; i < input.size(); ++i) {
            const unsigned v = rng();
            input[i] = (i / 50) % 3 == 0 ? static_cast<std::int16_t>((v & 1) ? 32767 : -32768)
                                          : static_cast<std::int16_t>(static_cast<int>(v % 65536) - 32768);
        }
        // The window of an output past the start: the same signs as its phase's coefficients.
        const std::uint64_t j = (lead + 40) * r->phases / r->step, at = j * r->step / r->phases,
                            phase = j * r->step % r->phases;
        ASSERT_GE(at, lead);
        ASSERT_LE(at - lead + t, input.size());
        for (std::size_t i = 0; i < t; ++i) {
            input[at - lead + i] = r->coefficients[phase * t + i] >= 0 ? 32767 : -32768;
        }
        std::vector<std::int16_t> got, out(r->output_needed(c.block));
        for (std::size_t from = 0; from < input.size(); from += c.block) {
            const auto block = std::span(input).subspan(from, std::min(c.block, input.size() - from));
            const auto n = resample::process(*r, block, out);
            ASSERT_TRUE(n);
            got.insert(got.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*n));
        }
        std::vector<std::int64_t> s(lead, 0);
        s.insert(s.end(), input.begin(), input.end());
        std::size_t saturated = 0;
        for (std::size_t k = 0; k < got.size(); ++k) {
            const std::uint64_t read = k * r->step / r->phases, p = k * r->step % r->phases;
            ASSERT_LE(read + t, s.size());
            std::int64_t acc = 0;
            for (std::size_t i = 0; i < t; ++i) acc += std::int64_t{r->coefficients[p * t + i]} * s[read + i];
            const std::int64_t q = (2 * (acc < 0 ? -acc : acc) + 32768) / 65536;
            const std::int64_t want = std::clamp<std::int64_t>(acc < 0 ? -q : q, -32768, 32767);
            if (want == 32767) ++saturated;
            ASSERT_EQ(got[k], want) << c.from << "->" << c.to << " output " << k;
        }
        EXPECT_GT(got.size(), 5 * c.block * c.to / c.from) << c.from << "->" << c.to;
        EXPECT_GE(saturated, 1u) << c.from << "->" << c.to;  // that output at least
    }
}

TEST(Resampler, FixedFramePadsAtFront) {
    auto r = resample::create_sized(8000, 48000, 160);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->sized_output.size(), 961u);
    const std::vector<std::int16_t> in(160, 3000);
    std::vector<std::int16_t> frame(960, -1);
    resample::process_fixed(*r, in, frame);  // the first block yields 960 - 6 * 32 = 768 samples
    const auto first_nonpad = std::find_if(frame.begin(), frame.end(), [](std::int16_t v) { return v != 0; });
    EXPECT_GE(first_nonpad - frame.begin(), 192);
    EXPECT_EQ(std::count(frame.begin(), frame.begin() + 192, 0), 192);
    resample::process_fixed(*r, in, frame);
    for (std::size_t i = 400; i < 960; ++i) ASSERT_NEAR(frame[i], 3000, 2) << i;  // DC passes at unity
    // A frame longer than what came out: zeros first, then every produced sample.
    auto r2 = resample::create_sized(8000, 48000, 160);
    std::vector<std::int16_t> tall(1000, -1);
    resample::process_fixed(*r2, in, tall);
    EXPECT_EQ(std::count(tall.begin(), tall.begin() + 1000 - 768, 0), 1000 - 768);
}

// A resampler not made for the block it gets (made without a size, or sized
// for a shorter block) still resamples it, and as a sized one does.
TEST(Resampler, FixedFrameWithoutItsOwnBlockSizedFirst) {
    struct Case {
        std::uint32_t from, to;
        std::optional<std::size_t> sized;  // none: made by create
        std::size_t block;
    };
    const Case cases[] = {
        {48000, 8000, std::nullopt, 960}, {8000, 48000, std::nullopt, 160}, {16000, 8000, std::nullopt, 320},
        {8000, 16000, 80, 160},           {48000, 16000, 480, 960},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.from << "->" << c.to << " block " << c.block);
        auto r = c.sized ? resample::create_sized(c.from, c.to, *c.sized) : resample::create(c.from, c.to);
        auto reference = resample::create_sized(c.from, c.to, c.block);
        ASSERT_TRUE(r && reference);
        const std::size_t out_len = c.block * c.to / c.from;
        const auto tone = testing::tone(1000, -10, c.block * 10, c.from);
        std::vector<std::int16_t> got(out_len), want(out_len);
        double energy = 0;
        for (std::size_t f = 0; f < 10; ++f) {
            const std::span<const std::int16_t> block(tone.data() + f * c.block, c.block);
            resample::process_fixed(*r, block, got);
            resample::process_fixed(*reference, block, want);
            ASSERT_EQ(got, want) << "frame " << f;
            for (const std::int16_t v : got) energy += double(v) * v;
        }
        EXPECT_GT(energy, 1e6) << "not silence";
    }
}

// Tones keep their frequency and level through each rate pair; DC passes at
// unity, an impulse comes out centred where it went in.
TEST(Resampler, TonesImpulseAndDc) {
    const std::uint32_t rates[] = {8000, 16000, 44100, 48000};
    for (const auto rin : rates) {
        for (const auto rout : rates) {
            if (rin == rout) continue;
            SCOPED_TRACE(::testing::Message() << rin << "->" << rout);
            auto r = resample::create(rin, rout);
            ASSERT_TRUE(r);
            const double lower = std::min(rin, rout);
            for (const double f : {300.0, 1000.0, 0.4 * lower}) {
                resample::reset(*r);
                const auto tone = testing::tone(f, -10, rin / 2, rin);
                std::vector<std::int16_t> out(r->output_needed(tone.size()));
                out.resize(*resample::process(*r, tone, out));
                const auto steady = std::span(out).subspan(out.size() / 4, out.size() / 2);
                EXPECT_NEAR(testing::measured_frequency(steady, rout), f, f * 1e-3) << f;
                // Within 0.1 dB up to 40% of the lower rate (the passband ends at 45.7%).
                EXPECT_NEAR(20 * std::log10(testing::rms(steady) / testing::rms(tone)), 0.0, 0.1) << f;
            }
            // A tone above the lower Nyquist frequency is removed, not folded back.
            if (0.6 * rout < 0.45 * rin) {
                resample::reset(*r);
                const auto high = testing::tone(0.6 * rout, -10, rin / 2, rin);
                std::vector<std::int16_t> out(r->output_needed(high.size()));
                out.resize(*resample::process(*r, high, out));
                const auto steady = std::span(out).subspan(out.size() / 4, out.size() / 2);
                EXPECT_LT(20 * std::log10(testing::rms(steady) / testing::rms(high) + 1e-9), -40.0);
            }
            // DC.
            resample::reset(*r);
            const std::vector<std::int16_t> dc(rin / 10, -12345);
            std::vector<std::int16_t> out(r->output_needed(dc.size()));
            out.resize(*resample::process(*r, dc, out));
            for (std::size_t i = out.size() / 2; i < out.size(); ++i) ASSERT_NEAR(out[i], -12345, 2) << i;
            // Impulse at input sample 200: the peak lands at output 200 * rout / rin.
            resample::reset(*r);
            std::vector<std::int16_t> imp(1000, 0);
            imp[200] = 20000;
            std::vector<std::int16_t> iout(r->output_needed(imp.size()));
            iout.resize(*resample::process(*r, imp, iout));
            const auto peak = std::max_element(iout.begin(), iout.end()) - iout.begin();
            const double expected = 200.0 * rout / rin;
            EXPECT_NEAR(double(peak), expected, 1.0);
        }
    }
}

}  // namespace
}  // namespace brenvo::media
