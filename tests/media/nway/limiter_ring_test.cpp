#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "media/nway/limiter.h"
#include "media/nway/ring.h"
#include "media/tone.h"

namespace brenvo::media {
namespace {

using Samples = std::vector<std::int16_t>;

TEST(SampleRing, KeepsTheNewestAndCountsWhatItDrops) {
    struct Case {
        const char* name;
        std::size_t capacity;
        Samples first, second;
        std::size_t dropped;  // by the second push
        Samples held;
    };
    const std::vector<Case> cases = {
        {"fits", 5, {1, 2}, {3, 4}, 0, {1, 2, 3, 4}},
        {"drops oldest held", 5, {1, 2, 3}, {4, 5, 6, 7}, 2, {3, 4, 5, 6, 7}},
        {"input longer than ring", 3, {1}, {2, 3, 4, 5, 6}, 3, {4, 5, 6}},
        {"exactly full", 4, {1, 2}, {3, 4}, 0, {1, 2, 3, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SampleRing r = ring::create(c.capacity);
        EXPECT_EQ(ring::push(r, c.first), 0u);
        EXPECT_EQ(ring::push(r, c.second), c.dropped);
        Samples out(10, -1);
        ASSERT_EQ(ring::pop(r, out), c.held.size());
        EXPECT_EQ(Samples(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(c.held.size())), c.held);
        EXPECT_EQ(ring::available(r), 0u);
    }
}

TEST(SampleRing, WrapsAroundAcrossManyPartialReads) {
    SampleRing r = ring::create(7);
    std::int16_t next_in = 0, next_out = 0;
    for (int round = 0; round < 50; ++round) {
        Samples in(static_cast<std::size_t>(1 + round % 4));
        for (auto& s : in) s = next_in++;
        ASSERT_EQ(ring::push(r, in), 0u);
        Samples out(static_cast<std::size_t>(1 + (round + 1) % 4));
        const std::size_t n = ring::pop(r, out);
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(out[i], next_out++);
    }
}

TEST(NwayLimiter, SoftKneeBendsTowardsFullScale) {
    struct Case { std::int64_t in, out; };
    // 32768 -> 28671 and 24576 untouched are the curve's defining points.
    const Case cases[] = {{0, 0}, {24576, 24576}, {-24576, -24576}, {32768, 28671}, {-32768, -28671},
                          {24577, 24576 + (8191 * 24577 - 201302016) / (24577 - 16385)}};
    for (const auto& c : cases) EXPECT_EQ(nway::soft_knee(c.in), c.out) << c.in;
    std::int64_t previous = 0;
    for (std::int64_t x = 24577; x < 2'000'000'000; x = x * 5 / 4) {
        const std::int64_t y = nway::soft_knee(x);
        EXPECT_GE(y, previous);
        EXPECT_LE(y, 32767);
        previous = y;
    }
    EXPECT_GE(previous, 32760);  // approaches full scale
}

TEST(NwayLimiter, SmallSignalsPassUntouched) {
    NwayLimiter l;
    for (std::int32_t x : {0, 1, -1, 1000, -20000, 24576, -24576}) {
        for (int i = 0; i < 200; ++i) ASSERT_EQ(nway::limit(l, x), x);
    }
}

// A step to twice full scale: the envelope rises by 1/48 of the gap per
// sample, so it crosses the ceiling (0.375 of the step) after ln(0.625) /
// ln(47/48) = 22.3 samples, and after ten time constants the output sits at
// the ceiling. Until then only the knee acts, which stays below full scale.
TEST(NwayLimiter, AttackOnAStepToTwiceFullScale) {
    NwayLimiter l;
    std::vector<int> out;
    for (int i = 0; i < 2000; ++i) out.push_back(nway::limit(l, 65536));
    EXPECT_LT(*std::max_element(out.begin(), out.end()), 32767);
    // Scaling starts once the output drops below the knee's value for 65536.
    const auto first_scaled = std::find_if(out.begin(), out.end(), [&](int v) { return v < out[0]; }) - out.begin();
    EXPECT_GE(first_scaled, 21);
    EXPECT_LE(first_scaled, 25);
    for (std::size_t i = 480; i < out.size(); ++i) EXPECT_NEAR(out[i], 24576, 24576 * 0.01) << i;
    EXPECT_NEAR(out.back(), 24576, 2);
}

// After a loud burst the gain recovers with a time constant of 3840 samples:
// the envelope falls back to the ceiling after about 3840 x ln(65536/24576) =
// 3766 samples, at which point a quiet signal passes at unity again.
TEST(NwayLimiter, ReleaseAfterABurst) {
    NwayLimiter l;
    for (int i = 0; i < 2000; ++i) (void)nway::limit(l, 65536);
    const int quiet = 1000;
    std::vector<int> out;
    for (int i = 0; i < 8000; ++i) out.push_back(nway::limit(l, quiet));
    EXPECT_NEAR(out[0], quiet * 24576.0 / 65536.0, 2);  // ducked just after the burst
    const auto recovered = std::find(out.begin(), out.end(), quiet) - out.begin();
    EXPECT_NEAR(static_cast<double>(recovered), 3766, 3766 * 0.05);
    for (std::size_t i = 1; i < out.size(); ++i) ASSERT_GE(out[i], out[i - 1]);  // monotone recovery
}

// A tone at twice full scale: the envelope only rises near the crests and
// falls 80 times slower than it rises, so it settles a little under the true
// peak and the limited crests sit up to 5 % above the ceiling, never below it.
// The waveform never hits the rails on the way.
TEST(NwayLimiter, TonePeaksSettleAtTheCeiling) {
    TonePlan plan = dsp::new_beep(48000, 1000, 10000, 0, 3.14);  // 0 dB headroom: full-scale peak
    Samples tone(48000);
    dsp::tone_render(plan, tone);
    NwayLimiter l;
    int early_peak = 0, late_peak = 0;
    for (std::size_t i = 0; i < tone.size(); ++i) {
        const int y = nway::limit(l, 2 * std::int32_t{tone[i]});
        ASSERT_LT(std::abs(y), 32767) << i;
        if (i < 480) early_peak = std::max(early_peak, std::abs(y));
        if (i >= 24000) late_peak = std::max(late_peak, std::abs(y));
    }
    EXPECT_GT(early_peak, 26000);  // the envelope has not caught up yet: the knee holds it
    EXPECT_GE(late_peak, 24576);
    EXPECT_LE(late_peak, 24576 * 1.05);
}

}  // namespace
}  // namespace brenvo::media
