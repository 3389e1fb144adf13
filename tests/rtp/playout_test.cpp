// Jitter buffer: arrival patterns against the decisions and counters they must give,
// driven by a scripted clock (one tick per 20 ms frame at 8 kHz).
#include "rtp/playout.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brenvo::rtp {
namespace {

using Kind = PlayoutDecision::Kind;
using IKind = InsertResult::Kind;

constexpr std::uint32_t kRate = 8000;
constexpr std::uint32_t kStep = 160;

PlayoutConfig call_config() { return PlayoutConfig{kStep, 100, 1, 2, 25}; }

// A packet whose timestamp matches its sequence offset from `first`; it arrives when that
// timestamp says (constant transit) plus `late_frames` frames of extra network delay.
struct Feed {
    PlayoutBuffer& buf;
    std::uint16_t first = 0;
    std::uint32_t ts0 = 0;
    std::vector<std::uint8_t> body{1, 2, 3};

    InsertResult packet(std::uint16_t seq, std::uint32_t late_frames = 0, bool marker = false, std::uint32_t stride = kStep) {
        RtpHeader h;
        h.sequence = seq;
        const std::uint64_t index = static_cast<std::uint16_t>(seq - first);
        h.timestamp = static_cast<std::uint32_t>(ts0 + index * stride);
        h.payload_type = 0;
        h.marker = marker;
        body[0] = static_cast<std::uint8_t>(seq);
        h.payload = ByteView(body);
        return buf.insert(h, Instant::from_millis(1000 + (index * stride / kStep + late_frames) * 20));
    }
};

// 'i' inserts `seq`; 'p' pulls (pause when `pause`).
struct Op {
    char op;
    std::uint16_t seq = 0;
    bool pause = false;
};

struct ScriptCase {
    std::string name;
    std::uint16_t first;
    std::vector<Op> ops;
    std::string expect;  // one letter per op: A accepted, D duplicate, L late; P packet, C conceal, S stretch, N nothing
    std::vector<int> played;  // sequence numbers of the P results, in order
    Quality counts;           // only the lifetime counters are compared
};

std::vector<Op> in_order(std::uint16_t from, int n) {
    std::vector<Op> ops;
    for (int k = 0; k < n; ++k) {
        ops.push_back({'i', static_cast<std::uint16_t>(from + k)});
        ops.push_back({'p'});
    }
    return ops;
}

Quality counts(std::uint64_t received, std::uint64_t lost = 0, std::uint64_t late = 0, std::uint64_t overflow = 0,
               std::uint64_t dup = 0, std::uint64_t reordered = 0, std::uint64_t shrunk = 0, std::uint64_t underruns = 0) {
    Quality q;
    q.received = received;
    q.lost = lost;
    q.discarded_late = late;
    q.discarded_overflow = overflow;
    q.duplicates = dup;
    q.reordered = reordered;
    q.shrunk = shrunk;
    q.underruns = underruns;
    return q;
}

TEST(PlayoutBuffer, ArrivalPatterns) {
    const std::vector<ScriptCase> cases = {
        {"in order", 10, in_order(10, 4), "ANAPAPAP", {10, 11, 12}, counts(4)},
        {"reordered inside the span", 10,
         {{'i', 10}, {'i', 12}, {'i', 11}, {'p'}, {'p'}, {'p'}},
         "AAAPPP", {10, 11, 12}, counts(3, 0, 0, 0, 0, 1)},
        {"duplicate keeps the slot", 10,
         {{'i', 10}, {'i', 11}, {'i', 11}, {'i', 10}, {'p'}, {'p'}},
         "AADDPP", {10, 11}, counts(2, 0, 0, 0, 2)},
        {"behind the playout point is late", 10,
         {{'i', 10}, {'i', 11}, {'p'}, {'i', 10}, {'i', 9}, {'p'}},
         "AAPLLP", {10, 11}, counts(2, 0, 2)},
        {"gap of three lost inside a talkspurt", 1,
         {{'i', 1}, {'i', 2}, {'p'}, {'i', 3}, {'p'}, {'i', 7}, {'p'}, {'i', 8}, {'p'}, {'p'}, {'p'}, {'p'}, {'p'}},
         "AAPAPAPACCCPP", {1, 2, 3, 7, 8}, counts(5, 3)},
        {"sequence wrap 65535 to 0", 65534,
         {{'i', 65534}, {'i', 65535}, {'i', 0}, {'i', 1}, {'p'}, {'p'}, {'p'}, {'p'}},
         "AAAAPPPP", {65534, 65535, 0, 1}, counts(4)},
        {"loss across the wrap", 65534,
         {{'i', 65534}, {'i', 65535}, {'i', 1}, {'p'}, {'p'}, {'p'}, {'p'}},
         "AAAPPCP", {65534, 65535, 1}, counts(3, 1)},
        {"four empty pulls before contiguous audio are underruns", 1,
         {{'i', 1}, {'i', 2}, {'p'}, {'p'}, {'p'}, {'p'}, {'p'}, {'p'}, {'i', 3}, {'i', 4}, {'p'}},
         "AAPPNNNNAAP", {1, 2, 3}, counts(4, 0, 0, 0, 0, 0, 0, 4)},
        {"pull before any packet", 1, {{'p'}, {'p'}, {'i', 1}}, "NNA", {}, counts(1)},
        {"playing restarts only with the target buffered", 1,
         {{'i', 1}, {'i', 2}, {'p'}, {'p'}, {'p'}, {'i', 3}, {'p'}, {'i', 4}, {'p'}},
         "AAPPNANAP", {1, 2, 3}, counts(4, 0, 0, 0, 0, 0, 0, 2)},
        {"pause with a thin buffer stretches while it was never drained", 1,
         {{'i', 1}, {'i', 2}, {'i', 3}, {'p'}, {'p'}, {'p', 0, true}, {'p', 0, true}},
         "AAAPPSP", {1, 2, 3}, counts(3)},
        {"pause drops one frame above the high-water mark", 1,
         {{'i', 1}, {'i', 2}, {'i', 3}, {'i', 4}, {'p', 0, true}},
         "AAAAP", {2}, counts(4, 0, 0, 0, 0, 0, 1)},
        {"outside a pause the same span is kept", 1,
         {{'i', 1}, {'i', 2}, {'i', 3}, {'i', 4}, {'p'}},
         "AAAAP", {1}, counts(4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PlayoutBuffer buf(kRate, call_config());
        Feed feed{buf, c.first};
        std::string got;
        std::vector<int> played;
        for (const Op& op : c.ops) {
            if (op.op == 'i') {
                const auto r = feed.packet(op.seq);
                got += r.kind == IKind::Accepted ? 'A' : r.kind == IKind::Duplicate ? 'D' : 'L';
            } else {
                const auto d = buf.pull(op.pause);
                switch (d.kind) {
                    case Kind::Packet:
                        got += 'P';
                        played.push_back(d.packet.sequence);
                        ASSERT_EQ(d.packet.payload.size(), 3U);
                        EXPECT_EQ(d.packet.payload[0], static_cast<std::uint8_t>(d.packet.sequence));
                        EXPECT_EQ(d.packet.timestamp, static_cast<std::uint16_t>(d.packet.sequence - c.first) * kStep);
                        break;
                    case Kind::Conceal: got += 'C'; break;
                    case Kind::Stretch: got += 'S'; break;
                    case Kind::Nothing: got += 'N'; break;
                }
            }
        }
        EXPECT_EQ(got, c.expect);
        EXPECT_EQ(played, c.played);
        const Quality q = buf.statistics();
        EXPECT_EQ(q.received, c.counts.received);
        EXPECT_EQ(q.lost, c.counts.lost);
        EXPECT_EQ(q.discarded_late, c.counts.discarded_late);
        EXPECT_EQ(q.discarded_overflow, c.counts.discarded_overflow);
        EXPECT_EQ(q.duplicates, c.counts.duplicates);
        EXPECT_EQ(q.reordered, c.counts.reordered);
        EXPECT_EQ(q.shrunk, c.counts.shrunk);
        EXPECT_EQ(q.underruns, c.counts.underruns);
    }
}

TEST(PlayoutBuffer, OverflowMovesThePlayoutPointToFitTheNewest) {
    struct Case {
        std::vector<std::uint16_t> before;
        std::uint16_t arriving;
        std::uint32_t discards;
        std::uint64_t lost;
        std::optional<std::uint16_t> at_playout_point;
    };
    const std::vector<Case> cases = {
        {{1000}, 1099, 0, 0, 1000},                 // last slot of 100: nothing moves
        {{1000}, 1100, 1, 0, std::nullopt},         // one step: 1000 thrown away
        {{1000}, 1101, 1, 1, std::nullopt},         // 1001 was empty
        {{1000, 1001, 1002}, 1102, 3, 0, std::nullopt},
        {{1000, 1001, 1003}, 1102, 2, 1, 1003},     // 1002 was empty
        {{1000}, 1300, 1, 200, std::nullopt},       // a jump past the whole ring: the rest is lost
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arriving);
        PlayoutBuffer buf(kRate, call_config());
        Feed feed{buf, 1000};
        for (auto s : c.before) ASSERT_EQ(feed.packet(s).kind, IKind::Accepted);
        const auto r = feed.packet(c.arriving);
        EXPECT_EQ(r, (InsertResult{IKind::Accepted, c.discards}));
        const Quality q = buf.statistics();
        EXPECT_EQ(q.discarded_overflow, c.discards);
        EXPECT_EQ(q.lost, c.lost);
        EXPECT_EQ(buf.burst_gap().expected, c.discards + c.lost);
        const auto head = buf.peek();
        EXPECT_EQ(head.has_value(), c.at_playout_point.has_value());
        if (head && c.at_playout_point) {
            EXPECT_EQ(head->sequence, *c.at_playout_point);
        }
        // The new packet sits in the last slot: the span is the whole ring or the original span.
        EXPECT_LE(buf.statistics().delay, Duration::from_millis(100 * 20));
    }
}

TEST(PlayoutBuffer, LimitsFromTheConfiguration) {
    struct Case {
        PlayoutConfig config;
        std::uint16_t target;
        std::uint32_t step;
    };
    const std::vector<Case> cases = {
        {{160, 100, 1, 2, 25}, 2, 160},
        {{0, 0, 0, 0, 0}, 1, 1},          // one slot: everything collapses to one frame
        {{160, 100, 5, 2, 25}, 5, 160},   // initial below the minimum
        {{160, 10, 1, 30, 25}, 9, 160},   // maximum bounded by slots - 1
        {{160, 600, 1, 600, 600}, 511, 160},  // at most 512 slots
        {{160, 100, 30, 2, 4}, 4, 160},   // minimum bounded by the maximum
    };
    for (const auto& c : cases) {
        PlayoutBuffer buf(kRate, c.config);
        EXPECT_EQ(buf.target(), c.target);
        EXPECT_EQ(buf.frame_step(), c.step);
        EXPECT_EQ(buf.pull(false).kind, Kind::Nothing);
        EXPECT_FALSE(buf.peek().has_value());
    }
}

TEST(PlayoutBuffer, TargetFollowsThe98thPercentileAndFallsSlowly) {
    PlayoutBuffer buf(kRate, call_config());
    Feed feed{buf, 0};
    for (std::uint16_t s = 0; s < 30; ++s) feed.packet(s);
    EXPECT_EQ(buf.target(), 2);
    feed.packet(30, 5);  // five frames late: 30 of 31 in bin 0 is under 98 %
    EXPECT_EQ(buf.target(), 6);
    // On-time arrivals from now on: one frame less per 150 arrivals, down to the minimum.
    std::uint16_t seq = 31;
    for (int expected = 5; expected >= 1; --expected) {
        for (int k = 0; k < 149; ++k) feed.packet(seq++);
        EXPECT_EQ(buf.target(), expected + 1);
        feed.packet(seq++);
        EXPECT_EQ(buf.target(), expected);
    }
    for (int k = 0; k < 300; ++k) feed.packet(seq++);
    EXPECT_EQ(buf.target(), 1);
}

TEST(PlayoutBuffer, LateArrivalsClampToTheMaximum) {
    PlayoutBuffer buf(kRate, {kStep, 100, 1, 2, 4});
    Feed feed{buf, 0};
    for (std::uint16_t s = 0; s < 30; ++s) feed.packet(s);
    feed.packet(30, 20);
    EXPECT_EQ(buf.target(), 4);
}

TEST(PlayoutBuffer, FrameStepIsLearnedFromThreeEqualSteps) {
    PlayoutBuffer buf(kRate, call_config());
    Feed feed{buf, 0};
    feed.packet(0, 0, false, 320);
    feed.packet(1, 0, false, 320);
    feed.packet(2, 0, false, 320);
    EXPECT_EQ(buf.frame_step(), 160);  // two steps seen
    feed.packet(3, 0, false, 320);
    EXPECT_EQ(buf.frame_step(), 320);
}

TEST(PlayoutBuffer, TimestampWrapStaysContiguous) {
    PlayoutBuffer buf(kRate, call_config());
    Feed feed{buf, 100, 0xFFFFFFFFU - 2 * kStep + 1};  // third packet wraps the timestamp to 0
    int packets = 0;
    for (std::uint16_t s = 100; s < 110; ++s) {
        feed.packet(s);
        if (buf.pull(false).kind == Kind::Packet) ++packets;
    }
    // The first pull waits for the target; every later one plays, none invents or hides.
    EXPECT_EQ(packets, 9);
    const Quality q = buf.statistics();
    EXPECT_EQ(q.lost, 0U);
    EXPECT_EQ(q.underruns, 0U);
    EXPECT_EQ(q.stretched, 0U);
    EXPECT_EQ(buf.frame_step(), kStep);
}

TEST(PlayoutBuffer, LossRateOverTheFrameWindow) {
    PlayoutBuffer buf(kRate, call_config());
    Feed feed{buf, 0};
    feed.packet(0);
    feed.packet(1);
    int conceals = 0;
    int frames = 0;
    for (std::uint16_t s = 2; frames < 512; ++s) {
        if (s % 10 != 5 || s > 510) feed.packet(s);
        const auto d = buf.pull(false);
        if (d.kind == Kind::Conceal) ++conceals;
        if (d.kind == Kind::Packet || d.kind == Kind::Conceal) ++frames;
    }
    EXPECT_EQ(conceals, 51);
    EXPECT_FLOAT_EQ(buf.statistics().loss_rate, 51.0F / 512.0F);
    EXPECT_EQ(buf.statistics().lost, 51U);
}

TEST(PlayoutBuffer, ExcessBeyond200msIsSkippedOutsideAPause) {
    PlayoutBuffer buf(kRate, call_config());
    Feed feed{buf, 1};
    for (std::uint16_t s = 1; s <= 14; ++s) feed.packet(s);
    const auto d = buf.pull(false);  // span 14 over a high-water mark of 3: 11 frames to shed
    ASSERT_EQ(d.kind, Kind::Packet);
    EXPECT_EQ(d.packet.sequence, 12);
    EXPECT_EQ(buf.statistics().discarded_overflow, 11U);
}

TEST(PlayoutBuffer, LateArrivalOfALostPacketCountsAsDiscarded) {
    PlayoutBuffer buf(kRate, {kStep, 100, 1, 1, 25});
    Feed feed{buf, 1};
    feed.packet(1);
    feed.packet(3);
    ASSERT_EQ(buf.pull(false).kind, Kind::Packet);
    ASSERT_EQ(buf.pull(false).kind, Kind::Conceal);  // 2 due and missing
    EXPECT_EQ(buf.burst_gap().lost_total, 1U);
    EXPECT_EQ(feed.packet(2).kind, IKind::Late);
    EXPECT_EQ(buf.burst_gap().lost_total, 0U);
    EXPECT_EQ(buf.burst_gap().discarded_total, 1U);
    EXPECT_EQ(buf.statistics().lost, 1U);  // the lifetime counter keeps the loss
}

TEST(PlayoutBuffer, ResetAndRebuildKeepLifetimeCounters) {
    PlayoutBuffer buf(kRate, call_config());
    Feed feed{buf, 1};
    feed.packet(1);
    feed.packet(2);
    feed.packet(4);
    buf.reset();  // 1, 2, 4 discarded, 3 lost
    Quality q = buf.statistics();
    EXPECT_EQ(q.received, 3U);
    EXPECT_EQ(q.discarded_overflow, 3U);
    EXPECT_EQ(q.lost, 1U);
    EXPECT_FALSE(buf.peek().has_value());
    EXPECT_EQ(buf.pull(false).kind, Kind::Nothing);
    Feed again{buf, 500};
    again.packet(500);  // a new base after the reset
    ASSERT_TRUE(buf.peek().has_value());
    EXPECT_EQ(buf.peek()->sequence, 500);
    buf.rebuild(16000, {320, 100, 1, 2, 25});
    q = buf.statistics();
    EXPECT_EQ(q.received, 4U);
    EXPECT_EQ(q.discarded_overflow, 4U);
    EXPECT_EQ(buf.frame_step(), 320U);
    EXPECT_EQ(buf.burst_gap().expected, 5U);
    EXPECT_FALSE(buf.peek().has_value());
}

}  // namespace
}  // namespace brenvo::rtp

namespace brenvo::rtp {
namespace {

// Arrival spacing: the fewest pulls seen between in-order arrivals over 64 of them
// sets the headroom for a far end that sends in bursts.
TEST(PlayoutBuffer, BurstHeadroomFromArrivalSpacing) {
    struct Case {
        const char* name;
        int burst;       // packets arriving together
        int pulls;       // pulls between bursts
        int arrivals;    // in-order arrivals fed
        std::uint16_t headroom;
    };
    const std::vector<Case> cases = {
        {"one per pull", 1, 1, 64, 0},
        {"pairs every two pulls", 2, 2, 64, 1},
        {"triples every three pulls", 3, 3, 66, 2},
        {"window not complete yet", 3, 3, 63, 0},
        {"one every three pulls", 1, 3, 64, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PlayoutBuffer buf(kRate, {kStep, 100, 1, 2, 25});
        Feed feed{buf, 1};
        std::uint16_t seq = 1;
        for (int fed = 0; fed < c.arrivals;) {
            for (int k = 0; k < c.burst && fed < c.arrivals; ++k, ++fed) feed.packet(seq++);
            for (int k = 0; k < c.pulls; ++k) (void)buf.pull(false);
        }
        EXPECT_EQ(buf.burst_headroom(), c.headroom);
    }
}

// The headroom raises the high-water mark, so a bursty far end is not shrunk in pauses.
TEST(PlayoutBuffer, HeadroomRaisesTheHighWaterMark) {
    for (const bool bursty : {false, true}) {
        SCOPED_TRACE(bursty ? "bursty" : "even");
        PlayoutBuffer buf(kRate, {kStep, 100, 1, 2, 25});
        Feed feed{buf, 1};
        std::uint16_t seq = 1;
        // 66 arrivals set the headroom (2 for triples every three pulls, 0 for one per pull).
        while (seq <= 66) {
            const int burst = bursty ? 3 : 1;
            for (int k = 0; k < burst; ++k) feed.packet(seq++);
            for (int k = 0; k < burst; ++k) (void)buf.pull(false);
        }
        ASSERT_EQ(buf.burst_headroom(), bursty ? 2 : 0);
        // Five frames held: above the high-water mark of the even stream (drift target
        // 2 + 1), within the bursty one's (2 + 1 + 2).
        for (int k = 0; k < 5; ++k) feed.packet(seq++);
        const std::uint64_t shrunk = buf.statistics().shrunk;
        ASSERT_EQ(buf.pull(true).kind, Kind::Packet);
        EXPECT_EQ(buf.statistics().shrunk - shrunk, bursty ? 0U : 1U);
    }
}

// Clock drift: a far end whose clock runs slow delivers fewer frames than this end
// pulls; over contiguous arrivals the excess of pulls raises the drift-aware target,
// capped at 100 ms of frames.
TEST(PlayoutBuffer, DriftRaisesTheTargetWhenTheFarClockIsSlow) {
    struct Case {
        const char* name;
        int extra_pull_every;  // one extra pull per this many packets (0: none)
        bool marker_every_ten;  // talkspurt starts break contiguity
        std::uint16_t drift_target;
    };
    const std::vector<Case> cases = {
        {"no drift", 0, false, 2},
        {"far clock 2 % slow", 50, false, 5},
        {"far clock 0.7 % slow: within the noise allowance", 150, false, 2},
        {"slow, but no contiguous run to measure", 50, true, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PlayoutBuffer buf(kRate, {kStep, 100, 1, 2, 25});
        Feed feed{buf, 1};
        // A first talkspurt of 300 frames, ended by a pause, sets the talkspurt length.
        std::uint16_t seq = 1;
        for (int i = 0; i < 300; ++i) {
            feed.packet(seq, 0, c.marker_every_ten && i % 10 == 0);
            ++seq;
            (void)buf.pull(false);
            if (c.extra_pull_every > 0 && i % c.extra_pull_every == c.extra_pull_every - 1) (void)buf.pull(false);
        }
        // One more frame played, then a pause ends the talkspurt.
        feed.packet(seq++);
        ASSERT_EQ(buf.pull(false).kind, Kind::Packet);
        (void)buf.pull(true);
        EXPECT_EQ(buf.target(), 1);  // constant transit: the 98th percentile is the minimum
        EXPECT_EQ(buf.drift_target(), c.drift_target);
    }
}

// Drift sums are halved once 3000 frames are counted, so old history fades; the excess
// keeps its proportion and the target stays raised.
TEST(PlayoutBuffer, DriftHistoryIsHalvedAndKeepsItsProportion) {
    PlayoutBuffer buf(kRate, {kStep, 100, 1, 2, 25});
    Feed feed{buf, 1};
    std::uint16_t seq = 1;
    for (int i = 0; i < 4000; ++i) {
        feed.packet(seq++);
        (void)buf.pull(false);
        if (i % 500 == 499) (void)buf.pull(true);  // short pauses keep the talkspurt length known
        if (i % 50 == 49) (void)buf.pull(false);
    }
    EXPECT_EQ(buf.drift_target(), 5);
    // The slow-clock allowance grows with discontinuities: many breaks hide the drift.
    PlayoutBuffer broken(kRate, {kStep, 100, 1, 2, 25});
    Feed again{broken, 1};
    seq = 1;
    for (int i = 0; i < 4000; ++i) {
        again.packet(seq, 0, i % 3 == 0);
        ++seq;
        (void)broken.pull(false);
        if (i % 500 == 499) (void)broken.pull(true);
        if (i % 50 == 49) (void)broken.pull(false);
    }
    EXPECT_EQ(broken.drift_target(), 2);
}

}  // namespace
}  // namespace brenvo::rtp
