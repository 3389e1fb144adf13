// The engine poll: precedence of the engine's own events, woken calls and the
// agent; fair service of woken calls; counting; the digit that came by INFO;
// and the decision lines of the idle poll.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_test_support.h"

namespace brenvo::engine {
namespace {

namespace ev = agent::events;
using agent::AgentEvent;
using agent::AgentEventKind;
using testing::add_test_media;
using testing::LineCollector;
using testing::make_test_engine;
using testing::queue_test_event;
using testing::ScriptedAgent;

// The stall length serves as a tag: each test gives its events different values and reads from
// them which event a poll returned.
MediaEvent stalled(std::int64_t ms) { return MediaEvent{MediaEventKinds::Stalled{Duration::from_millis(ms)}}; }

// The call id and stall length of a Media event; 0/-1 for anything else.
std::pair<std::uint32_t, std::int64_t> media_of(const EngineEvent& e) {
    const auto* m = e.get<EngineEventKinds::Media>();
    if (m == nullptr) return {0, -1};
    // A Media event of another kind keeps its call id and gets -1 as its length, so it can't pass
    // for a stall.
    const auto* s = m->event.get<MediaEventKinds::Stalled>();
    return {m->call_id, s ? s->silent_for.millis() : -1};
}

TEST(EnginePoll, EngineQueueBeforeWokenCallsBeforeAgent) {
    Engine engine = make_test_engine();
    ScriptedAgent agent;
    // The three sources are filled in the reverse of the order expected below, so the result can
    // only come from the poll's precedence and not from the order of arrival.
    agent.events.push_back(AgentEvent::plain(AgentEventKind::Refreshing));
    auto media = add_test_media(engine, 4);
    queue_test_event(*media, stalled(40));
    engine.media_events.emplace_back(9, stalled(90));

    // Call 9 has no media in this engine: an event on the engine's own queue carries its call id
    // and needs no lookup.
    EXPECT_EQ(media_of(poll(engine, agent, Instant())), std::make_pair(9U, std::int64_t{90}));
    EXPECT_EQ(media_of(poll(engine, agent, Instant())), std::make_pair(4U, std::int64_t{40}));
    const EngineEvent third = poll(engine, agent, Instant());
    ASSERT_TRUE(third.holds<EngineEventKinds::Agent>());
    EXPECT_EQ(third.get<EngineEventKinds::Agent>()->event.kind, AgentEventKind::Refreshing);
    EXPECT_TRUE(poll(engine, agent, Instant()).holds<EngineEventKinds::Nothing>());
}

// A poll takes one event from the call at the front, and a call with more left goes to the back.
// Events 11 and 12 of call 1 and 21 and 22 of call 2 thus come out as 11, 21, 12, 22; emptying one
// call first would give 11, 12, 21, 22.
TEST(EnginePoll, WokenCallsAreServedInTurn) {
    Engine engine = make_test_engine();
    ScriptedAgent agent;
    auto a = add_test_media(engine, 1);
    auto b = add_test_media(engine, 2);
    queue_test_event(*a, stalled(11));
    queue_test_event(*b, stalled(21));
    queue_test_event(*a, stalled(12));
    queue_test_event(*b, stalled(22));
    EXPECT_EQ(engine.woken_calls->ids.size(), 2U) << "a media is on the queue once";

    std::vector<std::int64_t> order;
    for (;;) {
        const EngineEvent e = poll(engine, agent, Instant());
        if (e.holds<EngineEventKinds::Nothing>()) break;
        order.push_back(media_of(e).second);
    }
    EXPECT_EQ(order, (std::vector<std::int64_t>{11, 21, 12, 22}));
    // The flag has to fall when the outbox is empty, because it keeps a media from being put on
    // the queue twice; left set, it would keep the next event from waking the call.
    EXPECT_FALSE(a->queued);
    EXPECT_FALSE(b->queued);
    EXPECT_TRUE(engine.woken_calls->ids.empty());
    // Each Stalled event that a poll hands out counts as one gap, so four events give four.
    EXPECT_EQ(engine.counters.media_gaps, 4U);
}

TEST(EnginePoll, WokenIdWithoutMediaIsSkipped) {
    Engine engine = make_test_engine();
    ScriptedAgent agent;
    auto gone = add_test_media(engine, 1);
    auto kept = add_test_media(engine, 2);
    queue_test_event(*gone, stalled(1));
    queue_test_event(*kept, stalled(2));
    // Removes the media but leaves id 1 at the front of the woken queue. The next poll has to pass
    // over it and still return call 2's event; answering Nothing would make a caller stop with an
    // event waiting.
    engine.calls.erase(1);
    EXPECT_EQ(media_of(poll(engine, agent, Instant())), std::make_pair(2U, std::int64_t{2}));
    EXPECT_TRUE(poll(engine, agent, Instant()).holds<EngineEventKinds::Nothing>());
}

TEST(EnginePoll, MediaWokenAgainAfterItsOutboxDrained) {
    Engine engine = make_test_engine();
    ScriptedAgent agent;
    auto media = add_test_media(engine, 3);
    queue_test_event(*media, stalled(1));
    EXPECT_EQ(media_of(poll(engine, agent, Instant())).first, 3U);
    // The outbox is drained and the call is off the woken queue; the event queued next must put it
    // back on.
    EXPECT_TRUE(poll(engine, agent, Instant()).holds<EngineEventKinds::Nothing>());
    queue_test_event(*media, stalled(2));
    EXPECT_EQ(media_of(poll(engine, agent, Instant())), std::make_pair(3U, std::int64_t{2}));
}

TEST(EnginePoll, InfoDigitComesOutAsMediaEvent) {
    Engine engine = make_test_engine();
    ScriptedAgent agent;
    agent.events.push_back(AgentEvent::of(ev::DtmfReceived{{7}, U'5', 5, 250}));
    // A second agent event shows that turning the digit into a media event uses up just the one it
    // came from.
    agent.events.push_back(AgentEvent::plain(AgentEventKind::Refreshing));
    const EngineEvent first = poll(engine, agent, Instant());
    const auto* media = first.get<EngineEventKinds::Media>();
    ASSERT_NE(media, nullptr) << "the agent's DtmfReceived is never returned";
    EXPECT_EQ(media->call_id, 7U);
    const auto* digit = media->event.get<MediaEventKinds::DigitReceived>();
    ASSERT_NE(digit, nullptr);
    // The agent reports the digit as a 32-bit character and the media event holds a plain one; the
    // event number 5 and the 250 ms pass through as optional values.
    EXPECT_EQ(digit->digit, '5');
    EXPECT_EQ(digit->event, std::optional<std::uint8_t>(5));
    EXPECT_EQ(digit->held, std::optional<Duration>(Duration::from_millis(250)));
    EXPECT_EQ(digit->source, DigitSource::Info);
    EXPECT_TRUE(poll(engine, agent, Instant()).holds<EngineEventKinds::Agent>());
}

TEST(EnginePoll, SessionHookSeesEachAgentEventAfterItsLine) {
    Engine engine = make_test_engine();
    ScriptedAgent agent;
    LineCollector log(4);
    set_log_sink(engine, log.sink);
    std::vector<AgentEventKind> seen;
    std::size_t lines_before_hook = 0;
    engine.session_hook = [&](Engine&, const AgentEvent& e, agent::AgentView&, Instant) {
        seen.push_back(e.kind);
        // Read inside the hook, so a count of 1 proves that the event's line was queued before the
        // hook ran; read after the poll, it would not show the order.
        lines_before_hook = log.sink->queued();
    };
    agent.events.push_back(AgentEvent::of(ev::CallConfirmed{{2}}));
    EXPECT_TRUE(poll(engine, agent, Instant()).holds<EngineEventKinds::Agent>());
    EXPECT_EQ(seen, std::vector<AgentEventKind>{AgentEventKind::CallConfirmed});
    EXPECT_EQ(lines_before_hook, 1U);
}

TEST(EngineCounting, AgentEventsMoveTheirCounters) {
    EngineCounters c;
    auto failed = [](agent::RegistrationFailure r) {
        return AgentEvent::of(ev::RegistrationFailed{{1}, r, std::nullopt, std::nullopt});
    };
    count_agent_event(c, failed(agent::RegistrationFailure::Unreachable));
    // The whole struct is compared, so a counter that moves by mistake fails the test as surely as
    // one that stays still.
    EngineCounters expected;
    expected.registrations_failed_unreachable = 1;
    EXPECT_EQ(c, expected) << "reason 2 moves that counter and nothing else";

    count_agent_event(c, failed(agent::RegistrationFailure::UnreachableContact));
    EXPECT_EQ(c, expected) << "reason 4 moves none";

    count_agent_event(c, AgentEvent::plain(AgentEventKind::Registering));
    count_agent_event(c, AgentEvent::of(ev::Registered{{1}, Duration(), Duration()}));
    count_agent_event(c, AgentEvent::plain(AgentEventKind::TransportWanted));
    count_agent_event(c, AgentEvent::of(ev::CallEnded{{1}, agent::EndReason::Expired, std::nullopt}));
    count_agent_event(c, AgentEvent::of(ev::CallEnded{{1}, agent::EndReason::LocalHangup, std::nullopt}));
    // CallProgress has no entry in the expected values below, so it must leave the counters as
    // they are.
    count_agent_event(c, AgentEvent::plain(AgentEventKind::CallProgress));
    expected.registrations_attempted = 1;
    expected.registrations_succeeded = 1;
    expected.stream_transport_wanted = 1;
    expected.calls_ended_expired = 1;
    expected.calls_ended_local_hangup = 1;
    EXPECT_EQ(c, expected);
}

TEST(EngineCounting, ActiveCallsNeverWrapAndJitterEventsAdd) {
    EngineCounters c;
    call_media::StreamStatistics stats;
    // Both kinds of jitter buffer adjustment go into one counter: 3 shrunk and 4 stretched add 7.
    stats.quality.shrunk = 3;
    stats.quality.stretched = 4;
    count_media_event(c, MediaEvent{MediaEventKinds::Ended{stats}});
    EXPECT_EQ(c.active_calls, 0U) << "Ended without Started stays at zero";
    EXPECT_EQ(c.jitter_buffer_events, 7U);
    count_media_event(c, MediaEvent{MediaEventKinds::Started{}});
    count_media_event(c, MediaEvent{MediaEventKinds::Started{}});
    // The count goes 0, 1, 2 and back to 1; this Ended has default statistics and adds nothing to
    // the jitter events.
    count_media_event(c, MediaEvent{MediaEventKinds::Ended{}});
    EXPECT_EQ(c.active_calls, 1U);

    // One below the maximum plus 7 must stop at the maximum; plain unsigned addition would wrap
    // round to 5.
    c.jitter_buffer_events = std::numeric_limits<std::uint64_t>::max() - 1;
    count_media_event(c, MediaEvent{MediaEventKinds::Ended{stats}});
    EXPECT_EQ(c.jitter_buffer_events, std::numeric_limits<std::uint64_t>::max());
}

// ---- decision lines of the idle poll ----

diag::DiagnosticEntry decision(diag::DecisionKind kind) {
    // Only the kind is set, so a written line holds the decision's name and its record and nothing
    // after them.
    diag::DiagnosticEntry e;
    e.kind = kind;
    return e;
}

// The agent keeps a pointer to the recorder in the same object. The recorder is declared first and
// so outlives the agent, and a copy of the fixture would still point at the recorder of the
// original.
struct DecisionFixture {
    diag::DiagnosticRecorder recorder{4, 8};
    Engine engine = make_test_engine();
    ScriptedAgent agent;

    DecisionFixture() {
        agent.recorder = &recorder;
        recorder.now = Instant::from_millis(1);
    }
    void file(std::optional<std::string_view> call_id, diag::DecisionKind kind) {
        std::optional<ByteView> key;
        // Without a call id the key stays empty and the decision goes to the endpoint's own
        // record, which is written as "endpoint"; otherwise the bytes of the id choose the record.
        if (call_id) key = as_bytes(*call_id);
        diag::record_decision(recorder, key, decision(kind));
    }
    std::vector<std::string> idle_lines(LineCollector& log) {
        // Decision lines are written by a poll that finds nothing to return, so no event may be
        // waiting when this is called. One poll writes what is new, and taking the lines empties
        // the collector for the next call.
        EXPECT_TRUE(poll(engine, agent, Instant::from_millis(2)).holds<EngineEventKinds::Nothing>());
        std::vector<std::string> out;
        for (const auto& l : log.take()) {
            EXPECT_EQ(l.target, "decision");
            EXPECT_EQ(l.level, 4U);
            out.push_back(l.line);
        }
        return out;
    }
};

TEST(EngineDecisionLines, WrittenOnceEach) {
    DecisionFixture f;
    LineCollector log(4);
    set_log_sink(f.engine, log.sink);
    f.file(std::nullopt, diag::DecisionKind::TransportLost);
    f.file("abc@host", diag::DecisionKind::DialogCreated);
    EXPECT_EQ(f.idle_lines(log),
              (std::vector<std::string>{"transport.lost endpoint", "dialog.created call-id abc@host"}));
    // The engine remembers per record how many decisions it has written, so a second idle poll
    // repeats none of them.
    EXPECT_TRUE(f.idle_lines(log).empty()) << "nothing new, nothing written";
    f.file("abc@host", diag::DecisionKind::DialogDestroyed);
    EXPECT_EQ(f.idle_lines(log), std::vector<std::string>{"dialog.destroyed call-id abc@host"});
}

TEST(EngineDecisionLines, LevelBelowDebugWritesNothingThenEverythingKept) {
    DecisionFixture f;
    LineCollector log(3);
    set_log_sink(f.engine, log.sink);
    f.file(std::nullopt, diag::DecisionKind::RequestSent);
    f.file(std::nullopt, diag::DecisionKind::ResponseSent);
    EXPECT_TRUE(f.idle_lines(log).empty());
    // Nothing may be marked as written while the level holds the lines back, or these two
    // decisions would be lost once the level rises.
    EXPECT_TRUE(f.engine.decisions_written.empty());

    // Raises the level from 3 to 4 by replacing the callback; the new one fills the same list, so
    // the collector's take still finds the lines.
    log.sink->set_callback(4, [lines = log.lines](std::uint32_t lvl, std::string_view t, std::string_view l,
                                                  std::uint64_t s) {
        lines->push_back({lvl, std::string(t), std::string(l), s});
    });
    EXPECT_EQ(f.idle_lines(log), (std::vector<std::string>{"request.sent endpoint", "response.sent endpoint"}))
        << "older decisions are written once the level allows";
}

TEST(EngineDecisionLines, RingThatDroppedWritesOnlyWhatItKeeps) {
    DecisionFixture f;  // four decisions per record
    LineCollector log(4);
    set_log_sink(f.engine, log.sink);
    f.file(std::nullopt, diag::DecisionKind::RequestSent);
    EXPECT_EQ(f.idle_lines(log).size(), 1U);
    for (int i = 0; i < 6; ++i) f.file(std::nullopt, diag::DecisionKind::RequestRetransmitted);
    // The record holds four decisions, so of the six filed since the last poll the two oldest are
    // gone before they can be written.
    EXPECT_EQ(f.idle_lines(log).size(), 4U) << "six new, four kept";
    // Counts decisions filed, 1 + 6 = 7, and not the 5 lines written. Counting lines would leave
    // the total behind the record, and kept decisions would be written again.
    EXPECT_EQ(f.engine.decisions_written.at(std::nullopt), 7U);
}

TEST(EngineDecisionLines, RecordsThatVanishDropOut) {
    DecisionFixture f;
    LineCollector log(4);
    set_log_sink(f.engine, log.sink);
    f.file("one", diag::DecisionKind::DialogCreated);
    f.idle_lines(log);
    EXPECT_EQ(f.engine.decisions_written.count(std::optional<std::string>("one")), 1U);
    // Drops the call records as if they had been evicted. The next idle poll must forget their
    // counts too, or the map would grow with each call id ever seen.
    f.recorder.records.clear();
    f.idle_lines(log);
    EXPECT_EQ(f.engine.decisions_written.count(std::optional<std::string>("one")), 0U);
    EXPECT_EQ(f.engine.decisions_written.size(), 1U) << "the endpoint's own record stays";
}

TEST(EngineQueues, PopsAreFifo) {
    Engine engine = make_test_engine();
    // An empty queue gives an empty result, before the first notice as well as after the last.
    EXPECT_FALSE(pop_call_notice(engine));
    engine.call_notices.push_back(CallNotice{{}, 1, "a"});
    engine.call_notices.push_back(CallNotice{{}, 2, std::nullopt});
    engine.media_notices.push_back(MediaNotice{3, "m", {}, {}, 2});
    engine.call_setups.push_back(CallSetupRecord{});
    EXPECT_EQ(pop_call_notice(engine)->call_id, 1U);
    EXPECT_EQ(pop_call_notice(engine)->call_id, 2U);
    EXPECT_FALSE(pop_call_notice(engine));
    // The last field of the notice is its kind, 2 here, which differs from the call id 3 so that
    // the two can't be confused.
    EXPECT_EQ(pop_media_notice(engine)->kind, 2U);
    EXPECT_TRUE(pop_call_setup_record(engine));
    EXPECT_FALSE(pop_call_setup_record(engine));
}

}  // namespace
}  // namespace brenvo::engine

namespace brenvo::engine {
namespace {

TEST(EngineDecisionLines, CallIdKeptWhilePeerIsPseudonymised) {
    diag::DiagnosticRecorder recorder{4, 8};
    recorder.now = Instant::from_millis(1);
    testing::ScriptedAgent agent;
    agent.recorder = &recorder;
    Engine engine = testing::make_test_engine();
    testing::LineCollector log(4);
    set_log_sink(engine, log.sink);
    diag::DiagnosticEntry entry;
    entry.kind = diag::DecisionKind::RequestSent;
    // The peer has the same host as the call id below, so the test can tell whether the address is
    // hidden as a field of its own or wherever its text appears.
    entry.address = SocketAddress::parse("192.0.2.4:5060");
    const std::string call_id = "a84b4c76e66710@192.0.2.4";
    diag::record_decision(recorder, as_bytes(std::string_view(call_id)), entry);
    EXPECT_TRUE(poll(engine, agent, Instant::from_millis(2)).holds<EngineEventKinds::Nothing>());
    const auto lines = log.take();
    ASSERT_EQ(lines.size(), 1U);
    // A result of 0 from rfind at position 0 means that the line starts with this text. The space
    // at its end shows that something, the peer's pseudonym, follows the call id.
    EXPECT_EQ(lines[0].line.rfind("request.sent call-id a84b4c76e66710@192.0.2.4 ", 0), 0U) << lines[0].line;
    // Searches with the port included, because the host alone is rightly present in the call id.
    EXPECT_EQ(lines[0].line.find("192.0.2.4:5060"), std::string::npos) << lines[0].line;
}

}  // namespace
}  // namespace brenvo::engine
