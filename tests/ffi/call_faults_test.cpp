// Calls between two stacks through brenvo.h with a faulty network between
// them: datagrams dropped, duplicated, reordered and delayed, a signalling
// stream cut in the middle of a message, garbage between the messages on a
// stream. Whatever the network does, every call either completes with audio
// both ways or ends with a call-ended event and a reason, once on each side
// that knew of it; no event is dropped or left unclaimed; and once the faults
// stop the stacks serve a new call as before. Beside it, the untimed half of
// the load benchmark: a batch of calls set up, talking and hung up, with the
// heap back where it started once they ended.

#include <cstdio>
#include <ostream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "../heap_in_use.h"
#include "call_pair.h"

namespace {

using brenvo::pair::CallPair;
using brenvo::pair::CallRecord;
using brenvo::pair::Faults;
using brenvo::pair::kCallee;
using brenvo::pair::kCaller;
using brenvo::pair::PairOptions;

using brenvo::testing::heap_in_use;

constexpr std::uint64_t kTalkFrames = 100;

bool completed_with_audio(const CallRecord& r, std::uint64_t min_frames) {
    for (const auto& s : r.side) {
        if (s.confirmed == 0 || s.frames_decoded < min_frames) return false;
    }
    return r.side[kCaller].end_reason == BRENVO_CALL_END_REASON_LOCAL_HANGUP &&
           r.side[kCallee].end_reason == BRENVO_CALL_END_REASON_REMOTE_HANGUP;
}

// Every call ended exactly once on every side that knew of it, with a reason; no event dropped or about a call
// the pair never made. (The final response to a BYE reaches the poll as an unclaimed event, counted: it has no
// kind of its own.) The tally of outcomes goes into `out`.
void expect_every_call_accounted(const CallPair& pair, std::uint64_t min_frames, const std::string& row,
                                 int* completed, std::map<std::string, int>* outcomes) {
    *completed = 0;
    for (std::size_t i = 0; i < pair.calls.size(); ++i) {
        const CallRecord& r = pair.calls[i];
        for (int side = 0; side < 2; ++side) {
            const auto& s = r.side[side];
            if (s.call == BRENVO_HANDLE_NONE) {
                EXPECT_EQ(side, kCallee) << row << ": call " << i << " was never placed";
                continue;
            }
            EXPECT_EQ(s.ended, 1) << row << ": " << pair.describe(i);
            EXPECT_GE(s.end_reason, BRENVO_CALL_END_REASON_LOCAL_HANGUP) << row << ": call " << i << " side " << side;
            EXPECT_LE(s.end_reason, BRENVO_CALL_END_REASON_EXPIRED) << row << ": call " << i << " side " << side;
            EXPECT_EQ(s.media, BRENVO_HANDLE_NONE) << row << ": call " << i << " side " << side << " media kept";
        }
        if (completed_with_audio(r, min_frames)) {
            ++*completed;
            ++(*outcomes)["completed with audio"];
        } else {
            ++(*outcomes)["caller reason " + std::to_string(r.side[kCaller].end_reason) + " / callee " +
                          (r.side[kCallee].call == BRENVO_HANDLE_NONE
                               ? std::string("never offered")
                               : "reason " + std::to_string(r.side[kCallee].end_reason))];
        }
    }
    for (int side = 0; side < 2; ++side) {
        const auto c = pair.counters(side);
        EXPECT_EQ(c.events_dropped, 0u) << row << ": side " << side;
        EXPECT_EQ(c.active_calls, 0u) << row << ": side " << side;
        EXPECT_EQ(pair.sides[side].stray_events, 0u) << row << ": side " << side;
    }
}

std::string tally(const std::map<std::string, int>& outcomes) {
    std::string out;
    for (const auto& [what, n] : outcomes) out += (out.empty() ? "" : "; ") + std::to_string(n) + " " + what;
    return out;
}

struct FaultRow {
    const char* name;
    Faults faults;
    bool stream;
    int must_complete;  // calls of the 8 that complete with audio whatever the draws
};

void PrintTo(const FaultRow& row, std::ostream* os) { *os << row.name; }

constexpr int kCalls = 8;

Faults datagram(double drop, double duplicate, double reorder, double delay) {
    Faults f;
    f.drop = drop;
    f.duplicate = duplicate;
    f.reorder = reorder;
    f.delay = delay;
    return f;
}

Faults stream_faults(double cut, double garbage) {
    Faults f;
    f.cut = cut;
    f.garbage = garbage;
    return f;
}

class CallFaults : public ::testing::TestWithParam<FaultRow> {};

TEST_P(CallFaults, EveryCallCompletesOrEndsWithAReasonAndTheStacksServeTheNextCall) {
    const FaultRow& row = GetParam();
    PairOptions options;
    options.stream = row.stream;
    options.seed = 7;
    CallPair pair(options);
    ASSERT_TRUE(pair.ready()) << pair.setup_error;
    pair.faults = row.faults;
    pair.place(kCalls);
    EXPECT_EQ(pair.place_failures, 0);
    pair.run_calls(kTalkFrames, 120'000);
    // A call still setting up when the run ended is hung up, and must end too.
    pair.hang_up_all();
    pair.settle(60'000);
    EXPECT_TRUE(pair.all_ended()) << row.name;
    EXPECT_EQ(pair.answer_failures, 0) << row.name;
    EXPECT_EQ(pair.bind_failures, 0) << row.name;

    int completed = 0;
    std::map<std::string, int> outcomes;
    // Audio in at least a quarter of the talking frames on each side: a 20 % loss leaves most of them.
    expect_every_call_accounted(pair, kTalkFrames / 4, row.name, &completed, &outcomes);
    EXPECT_GE(completed, row.must_complete) << row.name << ": " << tally(outcomes);
    std::printf("[ outcome  ] %s: %d calls: %s (dropped %llu, duplicated %llu, reordered %llu, delayed %llu, cut %llu, "
                "garbage %llu)\n",
                row.name, kCalls, tally(outcomes).c_str(), static_cast<unsigned long long>(pair.dropped),
                static_cast<unsigned long long>(pair.duplicated), static_cast<unsigned long long>(pair.reordered),
                static_cast<unsigned long long>(pair.delayed), static_cast<unsigned long long>(pair.cuts),
                static_cast<unsigned long long>(pair.garbage_sent));

    // The network mends; the next call goes through as any call does.
    pair.faults = Faults{};
    const std::size_t next = pair.place(1);
    pair.run_calls(kTalkFrames, 30'000);
    ASSERT_EQ(pair.calls.size(), next + 1);
    EXPECT_TRUE(completed_with_audio(pair.calls[next], kTalkFrames * 9 / 10))
        << row.name << ": the call after the faults: caller ended with reason " << pair.calls[next].side[kCaller].end_reason
        << ", heard " << pair.calls[next].side[kCaller].frames_decoded << " frames; callee heard "
        << pair.calls[next].side[kCallee].frames_decoded;
    pair.close();
    EXPECT_EQ(pair.destroy_failures, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Network, CallFaults,
    ::testing::Values(FaultRow{"drop_1", datagram(0.01, 0, 0, 0), false, kCalls},
                      FaultRow{"drop_5", datagram(0.05, 0, 0, 0), false, kCalls},
                      FaultRow{"drop_20", datagram(0.20, 0, 0, 0), false, 6},
                      FaultRow{"duplicate_1", datagram(0, 0.01, 0, 0), false, kCalls},
                      FaultRow{"duplicate_5", datagram(0, 0.05, 0, 0), false, kCalls},
                      FaultRow{"duplicate_20", datagram(0, 0.20, 0, 0), false, kCalls},
                      FaultRow{"reorder_1", datagram(0, 0, 0.01, 0), false, kCalls},
                      FaultRow{"reorder_5", datagram(0, 0, 0.05, 0), false, kCalls},
                      FaultRow{"reorder_20", datagram(0, 0, 0.20, 0), false, kCalls},
                      FaultRow{"delay_1", datagram(0, 0, 0, 0.01), false, kCalls},
                      FaultRow{"delay_5", datagram(0, 0, 0, 0.05), false, kCalls},
                      FaultRow{"delay_20", datagram(0, 0, 0, 0.20), false, kCalls},
                      FaultRow{"all_20", datagram(0.20, 0.20, 0.20, 0.20), false, 4},
                      FaultRow{"tcp_clean", Faults{}, true, kCalls}),
    [](const ::testing::TestParamInfo<FaultRow>& info) { return std::string(info.param.name); });

// The eight calls go out at once on the caller's one connection, so a cut or garbage early in the run ends
// that connection under all of them: INVITEs not yet answered fail on both sides as unreachable. The ACKs and
// BYEs of the answered calls that the ended connection may have lost go again over a new one, so at 5 % those
// calls get through with audio and end on their BYE; at 20 % the first fault ends the connection before any
// call is answered. What every row holds the stacks to besides is that every call ends once on each side with
// a reason, and that the next call after the faults goes through.
INSTANTIATE_TEST_SUITE_P(
    Stream, CallFaults,
    ::testing::Values(FaultRow{"tcp_cut_5", stream_faults(0.05, 0), true, 6},
                      FaultRow{"tcp_cut_20", stream_faults(0.20, 0), true, 0},
                      FaultRow{"tcp_garbage_5", stream_faults(0, 0.05), true, 6},
                      FaultRow{"tcp_garbage_20", stream_faults(0, 0.20), true, 0}),
    [](const ::testing::TestParamInfo<FaultRow>& info) { return std::string(info.param.name); });

struct AdmissionRow {
    const char* name;
    std::uint64_t interval_ms;  // 0: the stack's default, 10 per 2 s
    std::uint32_t burst;
    int admitted;
};

// Regression: brenvo_stack_invite_limit answered success and changed nothing: incoming INVITEs still met the
// default 10 per 2 s, so a limit raised for a busy gateway refused its calls with 480 all the same.
TEST(IncomingCalls, AreAdmittedAtTheRateTheInviteLimitSet) {
    constexpr int kPlaced = 14;
    const AdmissionRow rows[] = {
        {"the default", 0, 0, 10},
        {"3 per 2 s", 2000, 3, 3},
        {"20 per 2 s", 2000, 20, kPlaced},
    };
    for (const AdmissionRow& row : rows) {
        PairOptions options;
        options.invite_interval_ms = row.interval_ms;
        options.invite_burst = row.burst;
        CallPair pair(options);
        ASSERT_TRUE(pair.ready()) << pair.setup_error;
        pair.place(kPlaced);
        pair.settle(1000);
        int offered = 0, refused = 0;
        for (const CallRecord& r : pair.calls) {
            offered += r.side[kCallee].call != BRENVO_HANDLE_NONE ? 1 : 0;
            const auto& c = r.side[kCaller];
            refused += c.ended == 1 && c.end_reason == BRENVO_CALL_END_REASON_REFUSED && c.end_status == 480 ? 1 : 0;
        }
        EXPECT_EQ(offered, row.admitted) << row.name;
        EXPECT_EQ(refused, kPlaced - row.admitted) << row.name;
        EXPECT_EQ(pair.counters(kCallee).screened_refused_by_rate, static_cast<std::uint64_t>(kPlaced - row.admitted))
            << row.name;
        pair.hang_up_all();
        pair.settle(10'000);
        EXPECT_TRUE(pair.all_ended()) << row.name;
    }
}

struct Screened {
    std::uint32_t answer = 200;
    int asked = 0;
    BrenvoHandle stack = BRENVO_HANDLE_NONE;
    std::string source, message;
};

std::uint32_t screen_with(const brenvo_screen_request_t* r, void* user) {
    auto* seen = static_cast<Screened*>(user);
    ++seen->asked;
    seen->stack = r->stack;
    seen->source = brenvo::pair::text_of(r->source, r->source_len);
    seen->message = brenvo::pair::text_of(reinterpret_cast<const char*>(r->message), r->message_len);
    return seen->answer;
}

struct ScreenRow {
    const char* name;
    std::uint32_t answer;
    std::uint32_t refused_with;  // 0: admitted
};

// Regression: brenvo_stack_screen answered success and its callback was never asked, so every INVITE was
// admitted whatever the application's policy said.
TEST(IncomingCalls, MeetTheScreeningCallbackTheApplicationInstalled) {
    const ScreenRow rows[] = {
        {"admitted", 200, 0},
        {"busy here", 486, 486},
        {"zero", 0, 500},
        {"a redirection", 302, 500},
        {"past 699", 700, 500},
    };
    for (const ScreenRow& row : rows) {
        CallPair pair(PairOptions{});
        ASSERT_TRUE(pair.ready()) << pair.setup_error;
        Screened seen;
        seen.answer = row.answer;
        const BrenvoHandle callee = pair.sides[kCallee].stack;
        ASSERT_EQ(brenvo_stack_screen(callee, screen_with, &seen), BRENVO_STATUS_OK);
        pair.place(1);
        pair.settle(1000);
        EXPECT_EQ(seen.asked, 1) << row.name;
        EXPECT_EQ(seen.stack, callee) << row.name;
        EXPECT_EQ(seen.source, pair.sides[kCaller].sip_address) << row.name;
        EXPECT_EQ(seen.message.rfind("INVITE ", 0), 0u) << row.name;
        const auto& caller = pair.calls[0].side[kCaller];
        if (row.refused_with == 0) {
            EXPECT_NE(pair.calls[0].side[kCallee].call, BRENVO_HANDLE_NONE) << row.name;
            EXPECT_GT(caller.confirmed, 0) << row.name;
        } else {
            EXPECT_EQ(pair.calls[0].side[kCallee].call, BRENVO_HANDLE_NONE) << row.name;
            EXPECT_EQ(caller.end_reason, BRENVO_CALL_END_REASON_REFUSED) << row.name;
            EXPECT_EQ(caller.end_status, row.refused_with) << row.name;
        }
        EXPECT_EQ(pair.counters(kCallee).screened_refused_by_policy, row.refused_with == 0 ? 0u : 1u) << row.name;
        // Removed, it is asked no more and the next call is admitted.
        ASSERT_EQ(brenvo_stack_screen(callee, nullptr, nullptr), BRENVO_STATUS_OK);
        pair.place(1);
        pair.settle(1000);
        EXPECT_EQ(seen.asked, 1) << row.name;
        EXPECT_NE(pair.calls[1].side[kCallee].call, BRENVO_HANDLE_NONE) << row.name;
        pair.hang_up_all();
        pair.settle(10'000);
    }
}

// The untimed half of the load benchmark: every call of a batch set up, heard both ways, hung up and ended once
// on each side, with no event lost, and the heap where it stood before the batch once the calls ended.
TEST(CallLoad, EveryCallSetUpAndEndedOnceAndTheHeapReturnsAfterEachBatch) {
    constexpr std::size_t kBatch = 24;
    // The stacks keep a bounded history (diagnostic records, the last calls' traces) that fills over the first
    // couple of hundred calls; the batches before the baseline fill it.
    constexpr int kFilling = 12, kMeasured = 3;
    CallPair pair(PairOptions{});
    ASSERT_TRUE(pair.ready()) << pair.setup_error;
    double baseline = 0;
    std::uint64_t ended_before[2] = {0, 0};
    for (int round = 0; round < kFilling + kMeasured; ++round) {
        if (round == kFilling) baseline = heap_in_use();
        pair.place(kBatch);
        pair.run_calls(10, 30'000);
        // Transactions outlive their call by their retransmission timers (32 s at most).
        pair.idle(40'000);
        int completed = 0;
        std::map<std::string, int> outcomes;
        expect_every_call_accounted(pair, 8, "round " + std::to_string(round), &completed, &outcomes);
        EXPECT_EQ(completed, static_cast<int>(kBatch)) << "round " << round << ": " << tally(outcomes);
        EXPECT_EQ(pair.place_failures + pair.answer_failures, 0);
        for (int side = 0; side < 2; ++side) {
            const std::uint64_t ended = pair.sides[side].kinds[BRENVO_EVENT_KIND_CALL_ENDED];
            EXPECT_EQ(ended - ended_before[side], kBatch) << "round " << round << " side " << side;
            ended_before[side] = ended;
        }
        pair.forget_calls();
        if (round >= kFilling) {
            const double grown = heap_in_use() - baseline;
            // Nothing a call held outlives it: a leak of even 100 bytes a call would show over one batch.
            EXPECT_LT(grown, 100.0 * kBatch) << "round " << round << ": the heap grew by " << grown << " bytes";
        }
    }
}

}  // namespace
