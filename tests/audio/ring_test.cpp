/*
 * Checks the building blocks beneath the pump: the sample ring, the gain meter with its level
 * window, and the gate that holds back device callbacks. The ring is tested first on one thread
 * for exact and partial transfers, then with a producer and a consumer running together. The
 * meter's block processing is compared with a plain per-sample rule written here, over random
 * loudness and at the limits of clipping. The gate tests use real threads and short waits, so
 * their bounds on time leave room for scheduling.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "audio/ring.h"

namespace brenvo::audio {
namespace {

TEST(SampleRing, CapacityIsPowerOfTwoWithinBounds) {
    // Requests are rounded up to a power of two and held between 2 and 4194304. So 5 becomes 8,
    // while 5000000, which would round to 8388608, stops at the upper bound.
    const std::pair<std::size_t, std::size_t> cases[] = {{0, 2}, {1, 2}, {2, 2}, {3, 4}, {4, 4}, {5, 8},
                                                         {4194304, 4194304}, {5000000, 4194304}};
    for (auto [request, capacity] : cases) {
        SampleRing ring(request);
        EXPECT_EQ(ring.capacity(), capacity) << "request " << request;
    }
}

TEST(SampleRing, ExactOperationsAreAllOrNothing) {
    SampleRing ring(8);
    const std::vector<std::int16_t> six = {1, 2, 3, 4, 5, 6};
    ASSERT_TRUE(ring.write_exact(six));
    const std::vector<std::int16_t> three = {7, 8, 9};
    EXPECT_FALSE(ring.write_exact(three));
    EXPECT_EQ(ring.queued(), 6u);
    // Two of the eight slots are free, so the partial write takes 7 and 8 and leaves out 9, where
    // the exact write took nothing.
    EXPECT_EQ(ring.write_some(three), 2u);
    EXPECT_EQ(ring.queued(), 8u);
    // The -1 filling shows that a refused exact read leaves the caller's buffer untouched.
    std::vector<std::int16_t> out(9, -1);
    EXPECT_FALSE(ring.read_exact(out));
    EXPECT_EQ(ring.queued(), 8u);
    EXPECT_EQ(out[0], -1);
    EXPECT_EQ(ring.read_some(out), 8u);
    EXPECT_EQ(std::vector<std::int16_t>(out.begin(), out.begin() + 8), (std::vector<std::int16_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(SampleRing, StraddlingCopyKeepsOrder) {
    SampleRing ring(8);
    std::vector<std::int16_t> scratch(5);
    std::int16_t next_in = 0;
    std::int16_t next_out = 0;
    // Blocks of 5 into 8 slots move the copy position across the end on most steps.
    for (int round = 0; round < 40; ++round) {
        // The second block starts at slot 5 and fills 5, 6 and 7, then 0 and 1, so a copy that
        // mishandles the split shows up as a wrong number.
        for (auto& s : scratch) s = next_in++;
        ASSERT_TRUE(ring.write_exact(scratch));
        std::vector<std::int16_t> out(5);
        ASSERT_TRUE(ring.read_exact(out));
        for (auto s : out) ASSERT_EQ(s, next_out++);
    }
}

// Ten million samples across two threads; every sample must arrive once, in order.
TEST(SampleRing, TwoThreadStressDeliversEverySampleInOrder) {
    SampleRing ring(1024);
    constexpr std::uint64_t kTotal = 10'000'000;
    std::thread producer([&] {
        // Neither 173 nor the reader's 301 divides 1024, so the transfers meet the ring's end at
        // ever different offsets.
        std::vector<std::int16_t> block(173);
        std::uint64_t sent = 0;
        while (sent < kTotal) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), kTotal - sent));
            // Values repeat after 32768 samples, far more than the ring's 1024, so a stale or
            // skipped ringful cannot look like the right data.
            for (std::size_t i = 0; i < n; ++i) block[i] = static_cast<std::int16_t>((sent + i) & 0x7FFF);
            const std::size_t put = ring.write_some(std::span<const std::int16_t>(block.data(), n));
            // A partial write advances by what was accepted, and the next round builds its block
            // from that point, so nothing is lost or sent twice.
            sent += put;
            if (put == 0) std::this_thread::yield();
        }
    });
    std::vector<std::int16_t> out(301);
    std::uint64_t got = 0;
    // Gathered in a flag and checked after the join. A fatal assertion inside the loop would
    // return while the producer was still joinable, and destroying such a thread ends the program.
    bool ordered = true;
    while (got < kTotal) {
        const std::size_t n = ring.read_some(out);
        for (std::size_t i = 0; i < n; ++i) ordered &= out[i] == static_cast<std::int16_t>((got + i) & 0x7FFF);
        got += n;
        if (n == 0) std::this_thread::yield();
    }
    producer.join();
    EXPECT_TRUE(ordered);
    EXPECT_EQ(ring.queued(), 0u);
}

TEST(LevelWindow, WholeKilohertzTimesHundred) {
    // The rate is cut to whole kilohertz, at least 1, then multiplied by 100: 44100 gives 44 and a
    // window of 4400, while 999 and 0 both give 100. For whole rates this is 100 ms.
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {{8000, 800}, {999, 100}, {1500, 100},
                                                             {44100, 4400}, {48000, 4800}, {0, 100}};
    for (auto [rate, window] : cases) EXPECT_EQ(level_window(rate), window) << rate;
}

struct GainCase {
    std::uint16_t gain;
    bool muted;
    std::int16_t in;
    std::int16_t out;
    std::uint64_t clipped;
};

TEST(GainMeter, AppliesGainMuteAndSaturation) {
    // The shift rounds toward minus infinity: -3 at gain 128 is -384 / 256, which gives -2, and -1
    // at gain 255 stays -1 while 1 becomes 0. Mute wins over gain and counts no clipping, even at
    // 1024.
    const GainCase cases[] = {
        {256, false, 12345, 12345, 0}, {256, false, -32768, -32768, 0}, {512, false, 20000, 32767, 1},
        {512, false, -20000, -32768, 1}, {255, false, -1, -1, 0},       {255, false, 1, 0, 0},
        {0, false, 30000, 0, 0},        {256, true, 30000, 0, 0},       {1024, true, -30000, 0, 0},
        {128, false, -3, -2, 0},
    };
    for (const auto& c : cases) {
        GainMeter m(800);
        m.set_gain(c.gain);
        m.set_muted(c.muted);
        std::vector<std::int16_t> block = {c.in};
        m.apply(block, 1);
        EXPECT_EQ(block[0], c.out) << "gain " << c.gain << " muted " << c.muted << " in " << c.in;
        EXPECT_EQ(m.clipped(), c.clipped) << "gain " << c.gain << " in " << c.in;
    }
}

// The rule as stated, one sample at a time: (s * g) >> 8, clamped, clamps
// counted, the peak magnitude of the results.
struct RuleResult {
    std::vector<std::int16_t> samples;
    std::uint64_t clipped = 0;
    // Wider than a sample, because the magnitude of -32768 is 32768.
    int peak = 0;
};
RuleResult per_sample_rule(const std::vector<std::int16_t>& block, std::uint16_t g) {
    RuleResult r;
    r.samples.resize(block.size());
    for (std::size_t i = 0; i < block.size(); ++i) {
        // 32 bits are enough: even -32768 times the largest 16-bit gain, 65535, stays within
        // range.
        const std::int32_t v = (std::int32_t{block[i]} * g) >> 8;
        const std::int32_t c = std::max(-32768, std::min(32767, v));
        r.clipped += c != v;
        r.samples[i] = static_cast<std::int16_t>(c);
        r.peak = std::max(r.peak, c < 0 ? -c : c);
    }
    return r;
}

// The block form must equal the per-sample rule bit for bit, whatever the gain.
TEST(GainMeter, BlockResultMatchesPerSampleRule) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> sample(-32768, 32767);
    std::uniform_int_distribution<int> gain(0, 1024);
    for (int round = 0; round < 200; ++round) {
        // The window is far longer than the block, so it cannot complete here and the level equals
        // the peak of this one block.
        GainMeter m(100000);
        const auto g = static_cast<std::uint16_t>(gain(rng));
        m.set_gain(g);
        // An odd length, so code that works on groups of samples must also handle a remainder.
        std::vector<std::int16_t> block(961);
        for (auto& s : block) s = static_cast<std::int16_t>(sample(rng));
        const RuleResult expected = per_sample_rule(block, g);
        m.apply(block, block.size());
        ASSERT_EQ(block, expected.samples) << "gain " << g;
        ASSERT_EQ(m.clipped(), expected.clipped);
        ASSERT_EQ(m.level(), expected.peak);
    }
}

// The same, over blocks that cannot clip, blocks at the edge of clipping and
// every length the pump uses: the block form decides from a block's extremes
// whether it may clip, so the edges are where a fault would show.
TEST(GainMeter, BlockResultMatchesPerSampleRuleAtEveryLoudness) {
    std::mt19937 rng(11);
    // At gain 512 a limit of 16383 spans -16384 to 16383, which doubles to -32768 and 32766 and
    // just fits. A limit of 16384 reaches 32768 and clips.
    const int limits[] = {0, 1, 127, 8000, 16383, 16384, 32767};
    const std::uint16_t gains[] = {0, 1, 128, 255, 256, 257, 511, 512, 513, 1023, 1024};
    const std::size_t lengths[] = {0, 1, 7, 160, 320, 960, 1441};
    for (int limit : limits) {
        std::uniform_int_distribution<int> sample(-limit - 1, limit);
        for (std::uint16_t g : gains) {
            for (std::size_t n : lengths) {
                std::vector<std::int16_t> block(n);
                for (auto& v : block) v = static_cast<std::int16_t>(std::max(-32768, sample(rng)));
                // The extremes themselves, placed at random, in half the rounds.
                if (n > 1 && (rng() & 1) != 0) {
                    // Both draws can hit the same index; then the low extreme, written last, is
                    // the one that remains.
                    block[rng() % n] = static_cast<std::int16_t>(limit);
                    block[rng() % n] = static_cast<std::int16_t>(-limit - 1);
                }
                const RuleResult expected = per_sample_rule(block, g);
                GainMeter m(100000);
                m.set_gain(g);
                m.apply(block, block.size());
                ASSERT_EQ(block, expected.samples) << "gain " << g << " limit " << limit << " length " << n;
                ASSERT_EQ(m.clipped(), expected.clipped) << "gain " << g << " limit " << limit << " length " << n;
                ASSERT_EQ(m.level(), expected.peak) << "gain " << g << " limit " << limit << " length " << n;
            }
        }
    }
}

TEST(GainMeter, LoudBlockShowsUntilTheFollowingWindowCompletes) {
    GainMeter m(800);
    std::vector<std::int16_t> quiet(160, 0);
    std::vector<std::int16_t> loud(160, 0);
    loud[17] = -9000;
    std::vector<std::uint16_t> levels;
    // Window 1: blocks 0..4 (the loud one is block 2); window 2: blocks 5..9.
    for (int b = 0; b < 12; ++b) {
        auto block = b == 2 ? loud : quiet;
        m.apply(block, block.size());
        levels.push_back(m.level());
    }
    // A window is five blocks of 160. The peak of 9000 shows at once in block 2, is carried
    // through the second window, and goes when that window completes with block 9.
    const std::vector<std::uint16_t> expected = {0, 0, 9000, 9000, 9000, 9000, 9000, 9000, 9000, 0, 0, 0};
    EXPECT_EQ(levels, expected);
}

TEST(GainMeter, MutedLevelFallsToZeroWithinTwoWindowsAndClipsNothing) {
    GainMeter m(800);
    m.set_gain(1024);
    // 20000 at gain 1024 is 80000 before the clamp, so this one block sets the level to 32767 and
    // counts clipped samples, which gives the mute something to bring down.
    std::vector<std::int16_t> block(160, 20000);
    m.apply(block, block.size());
    const std::uint64_t clipped = m.clipped();
    EXPECT_EQ(m.level(), 32767);
    m.set_muted(true);
    int blocks = 0;
    // The loud block began the first window, so four muted blocks complete it and five more
    // complete the next: nine in all. The bound of 20 ends the loop if the level never falls.
    while (m.level() != 0 && blocks < 20) {
        std::vector<std::int16_t> b(160, 20000);
        m.apply(b, b.size());
        for (auto s : b) ASSERT_EQ(s, 0);
        ++blocks;
    }
    EXPECT_LE(blocks, 10);  // two windows of five blocks
    EXPECT_EQ(m.clipped(), clipped);
}

TEST(GainMeter, ResetClearsLevelsButKeepsSettings) {
    GainMeter m(800);
    m.set_gain(300);
    m.set_muted(false);
    std::vector<std::int16_t> block(10, 1000);
    m.apply(block, 10);
    ASSERT_NE(m.level(), 0);
    m.reset();
    EXPECT_EQ(m.level(), 0);
    EXPECT_EQ(m.gain(), 300);
    EXPECT_EQ(m.window(), 800u);
    // A window of zero samples is raised to 1, so the window length is never zero.
    m.set_window(0);
    EXPECT_EQ(m.window(), 1u);
}

TEST(CallbackGate, CloseWaitsForTheCallbackInsideAndRefusesLaterOnes) {
    CallbackGate gate;
    std::atomic<bool> inside{false};
    std::atomic<bool> release{false};
    std::chrono::steady_clock::time_point left;
    std::thread cb([&] {
        // Enters before the main thread closes the gate, which waits for the inside flag;
        // otherwise the entry could be refused.
        ASSERT_TRUE(gate.enter());
        inside = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Taken before leave(), so the time measured later covers the waiter's whole wake-up. The
        // main thread reads it after the join, which makes the plain variable free of a data race.
        left = std::chrono::steady_clock::now();
        gate.leave();
    });
    while (!inside) std::this_thread::yield();
    EXPECT_TRUE(gate.close());
    // Just the first close returns true, so a caller can tell whether it was the one that shut the
    // gate.
    EXPECT_FALSE(gate.close());
    std::thread releaser([&] {
        // The delay makes it likely that wait_drained is already waiting when the callback leaves,
        // so the wake-up is tested and not merely an empty gate.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        release = true;
    });
    EXPECT_TRUE(gate.wait_drained(std::chrono::seconds(2)));
    const auto drained = std::chrono::steady_clock::now();
    cb.join();
    releaser.join();
    EXPECT_LT(drained - left, std::chrono::milliseconds(20));
    bool ran = false;
    // leave() is paired with a successful enter() alone. The refused entry must not count as a
    // callback inside, which the zero in flight confirms.
    if (gate.enter()) {
        ran = true;
        gate.leave();
    }
    EXPECT_FALSE(ran);
    EXPECT_EQ(gate.in_flight(), 0u);
}

TEST(CallbackGate, WaitTimesOutWhileACallbackStaysInside) {
    CallbackGate gate;
    ASSERT_TRUE(gate.enter());
    gate.close();
    const auto start = std::chrono::steady_clock::now();
    // The callback has not left, so the wait must last the full 30 ms and then report failure.
    EXPECT_FALSE(gate.wait_drained(std::chrono::milliseconds(30)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
    gate.leave();
    // A timeout does not spoil the gate: once the callback leaves, a second wait succeeds.
    EXPECT_TRUE(gate.wait_drained(std::chrono::milliseconds(30)));
}

}  // namespace
}  // namespace brenvo::audio
