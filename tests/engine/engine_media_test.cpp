// The engine with real calls' media in its map: events a media raises on its
// own (a stall found by its timers, from another thread) reach the poll, move
// the counters and write their lines, and the snapshot reads their figures.

#include <gtest/gtest.h>

#include <thread>

#include "engine/call_media/routing.h"
#include "engine_test_support.h"

namespace brenvo::engine {
namespace {

using testing::LineCollector;
using testing::make_test_engine;
using testing::ScriptedAgent;

// Runs a test engine with media made by `call_media::build` and checks that what the media queue
// leaves through `poll`. The helper stores each media in `engine.calls` and gives it
// `engine.woken_calls`, the list it shares with the engine; if the build fails it records the
// failure and returns null, so callers assert on the pointer. Time is passed in as plain instants,
// so the stall test must run `poll_call_media` first and then drain `poll`. The other tests queue
// events from a second thread and read a state snapshot.
call_media::SharedCallMedia build_engine_media(Engine& engine, std::uint32_t call_id, Instant now) {
    call_media::MediaBuild c;
    c.call_id = call_id;
    c.codec = media::CodecKind::Pcmu;
    c.payload_type = 0;
    c.remote = SocketAddress(IpAddress::v4(10, 0, 0, 2), 5000);
    // The port depends on the call, so several calls in one engine get different local addresses:
    // call 3 has 4006 and call 5 has 4010.
    c.local_address = SocketAddress(IpAddress::v4(10, 0, 0, 1), static_cast<std::uint16_t>(4000 + 2 * call_id));
    c.ssrc = 0x1000 + call_id;
    c.seed = call_id;
    // The stall test looks 499 ms and then 600 ms after `now`, one instant on each side of this
    // interval.
    c.stall_interval = Duration::from_millis(500);
    c.now = now;
    c.woken = engine.woken_calls;
    auto built = call_media::build(std::move(c), engine.media_keys);
    // EXPECT and not ASSERT, because a gtest ASSERT can only be used in a function returning void.
    EXPECT_TRUE(built.has_value()) << (built ? "" : built.error().message());
    if (!built) return nullptr;
    engine.calls[call_id] = *built;
    return *built;
}

TEST(EngineWithMedia, StallFoundByTheCallsTimersComesOutOfThePoll) {
    Engine engine = make_test_engine();
    LineCollector log(2);
    set_log_sink(engine, log.sink);
    ScriptedAgent agent;
    const Instant t0 = Instant::from_millis(10'000);
    ASSERT_TRUE(build_engine_media(engine, 3, t0));
    ASSERT_TRUE(build_engine_media(engine, 5, t0));

    poll_call_media(engine, t0.saturating_add(Duration::from_millis(499)));
    EXPECT_TRUE(poll(engine, agent, t0).holds<EngineEventKinds::Nothing>()) << "not silent long enough yet";

    const Instant late = t0.saturating_add(Duration::from_millis(600));
    poll_call_media(engine, late);
    std::vector<std::uint32_t> stalled;
    for (;;) {
        const EngineEvent e = poll(engine, agent, late);
        if (e.holds<EngineEventKinds::Nothing>()) break;
        const auto* m = e.get<EngineEventKinds::Media>();
        ASSERT_NE(m, nullptr);
        const auto* s = m->event.get<MediaEventKinds::Stalled>();
        ASSERT_NE(s, nullptr);
        // Silence is counted from the instant the media was built, so the event says 600 ms and
        // not the 500 ms interval that triggered it.
        EXPECT_EQ(s->silent_for, Duration::from_millis(600));
        stalled.push_back(m->call_id);
    }
    EXPECT_EQ(stalled, (std::vector<std::uint32_t>{3, 5}));
    EXPECT_EQ(engine.counters.media_gaps, 2U);
    const auto lines = log.take();
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0].line, "call 3: inbound audio stopped arriving");
    EXPECT_EQ(lines[1].line, "call 5: inbound audio stopped arriving");

    // Both calls are still silent, and many more intervals have gone by, yet neither queues a
    // second event.
    poll_call_media(engine, late.saturating_add(Duration::from_secs(5)));
    EXPECT_TRUE(poll(engine, agent, late).holds<EngineEventKinds::Nothing>()) << "a stall is reported once";
}

TEST(EngineWithMedia, EventsQueuedFromAnotherThreadAreAllDelivered) {
    Engine engine = make_test_engine();
    ScriptedAgent agent;
    const Instant t0 = Instant::from_millis(1);
    auto a = build_engine_media(engine, 1, t0);
    auto b = build_engine_media(engine, 2, t0);
    ASSERT_TRUE(a && b);
    constexpr int kEach = 2000;
    // The lambda holds `a` and `b` by reference and a joinable thread ends the program when
    // destroyed, so nothing may return from this test before the join below.
    std::thread producer([&] {
        for (int i = 0; i < kEach; ++i) {
            testing::queue_test_event(*a, MediaEvent{MediaEventKinds::QualityReportSent{true}});
            testing::queue_test_event(*b, MediaEvent{MediaEventKinds::QualityReportSent{false}});
        }
    });
    int seen_a = 0, seen_b = 0;
    while (seen_a + seen_b < 2 * kEach) {
        const EngineEvent e = poll(engine, agent, t0);
        if (const auto* m = e.get<EngineEventKinds::Media>()) {
            (m->call_id == 1 ? seen_a : seen_b) += 1;
        } else {
            // Finding nothing may only mean the producer is behind, so the loop ends on the count
            // of 4000 events and not on an empty poll.
            std::this_thread::yield();
        }
    }
    producer.join();
    EXPECT_TRUE(poll(engine, agent, t0).holds<EngineEventKinds::Nothing>());
    EXPECT_EQ(seen_a, kEach);
    EXPECT_EQ(seen_b, kEach);
    // Once everything is drained, neither call may remain marked as woken.
    EXPECT_TRUE(engine.woken_calls->ids.empty());
}

TEST(EngineWithMedia, SnapshotReadsTheMediasFigures) {
    Engine engine = make_test_engine();
    ScriptedAgent agent;
    auto m = build_engine_media(engine, 8, Instant::from_millis(1));
    ASSERT_TRUE(m);
    const EngineStateSnapshot s = state_snapshot(engine, agent, Instant::from_millis(2));
    ASSERT_EQ(s.media.size(), 1U);
    EXPECT_EQ(s.media[0].call, 8U);
    EXPECT_EQ(s.media[0].codec, media::CodecKind::Pcmu);
    EXPECT_EQ(s.media[0].remote, SocketAddress(IpAddress::v4(10, 0, 0, 2), 5000));
    EXPECT_EQ(s.media[0].packets_sent, 0U);
}

}  // namespace
}  // namespace brenvo::engine
