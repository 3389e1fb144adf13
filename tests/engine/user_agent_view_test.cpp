// The engine over the stack's own user agent: the agent's events as the poll
// reads, counts and hands them on (each keeping the agent's event itself), the
// INFO digit, and the accounts and calls the snapshot finds in the agent.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/message/parser.h"
#include "engine_test_support.h"
#include "brenvo.h"
#include "ua/agent.h"

namespace brenvo::engine {
namespace {

namespace ua_ev = ::brenvo::agent::ev;
using agent::AgentEventKind;
using agent::UserAgentView;
using testing::make_test_engine;

::brenvo::agent::Agent make_agent() {
    // A fixed identifier, zero but for its first byte, gives each test's agent the same entropy.
    endpoint::Identifier entropy{};
    entropy[0] = 3;
    auto made = ::brenvo::agent::create(::brenvo::agent::AgentConfig{}, entropy);
    // The ASSERT macros return without a value, so a helper that returns something has to use
    // EXPECT.
    EXPECT_TRUE(made.has_value());
    return std::move(*made);
}

// Lets test messages be written with bare newlines: each '\n' gets a '\r' before it, so the
// closing empty line becomes the CRLF that ends the headers.
message::RawMessage parsed(std::string_view text) {
    std::string wire;
    for (char c : text) {
        if (c == '\n') wire += '\r';
        wire += c;
    }
    std::vector<message::HeaderSpan> spans;
    auto m = message::parse(as_bytes(wire), spans);
    EXPECT_TRUE(m.has_value()) << text;
    // wire and spans end with this function, so the caller is given the message that to_shared
    // builds, not the parse result itself.
    return message::to_shared(*m);
}

constexpr std::string_view kInvite =
    "INVITE sip:bob@192.0.2.1 SIP/2.0\n"
    "Via: SIP/2.0/UDP 192.0.2.9:5060;branch=z9hG4bK-1\n"
    "From: <sip:alice@192.0.2.9>;tag=a1\n"
    "To: <sip:bob@192.0.2.1>\n"
    "Call-ID: view-1\n"
    "CSeq: 1 INVITE\n"
    "Max-Forwards: 70\n"
    "Content-Length: 0\n"
    "\n";

// Unwraps the agent event, or fails the test and falls back to a static empty one so that callers
// never dereference null. The reference normally points into the argument, so the engine event
// must outlive its use: keep it in a named variable, or finish with it in the same statement.
const EngineEventKinds::Agent& agent_out(const EngineEvent& e) {
    const auto* a = e.get<EngineEventKinds::Agent>();
    EXPECT_NE(a, nullptr);
    static const EngineEventKinds::Agent none{};
    return a != nullptr ? *a : none;
}

TEST(EngineOverUserAgent, EventsAreReadCountedAndKeepTheAgentsOwn) {
    Engine engine = make_test_engine();
    auto ua = make_agent();
    // The polls below expect these six events in the order they are pushed. Account 4 and call 9
    // are the ids to look for on the other side.
    ua.events.push(ua_ev::Registering{4});
    ua.events.push(ua_ev::Registered{4, Duration::from_secs(3600), Duration::from_secs(1800), parsed(kInvite), {}});
    ua.events.push(ua_ev::RegistrationFailed{4, ::brenvo::agent::RegistrationFailure::BadCredentials, 401,
                                             Duration::from_secs(30), std::nullopt});
    ua.events.push(ua_ev::IncomingCall{9, 4, parsed(kInvite), nullptr});
    ua.events.push(
        ua_ev::CallEnded{9, ::brenvo::agent::CallEndCause::Refused, 486, std::nullopt, std::nullopt, {}});
    ua.events.push(ua_ev::TransportWanted{transport::Protocol::Tcp, *SocketAddress::parse("192.0.2.9:5060"), 1800,
                                          1300});
    UserAgentView view(ua);

    const EngineEvent registering = poll(engine, view, Instant());
    EXPECT_EQ(agent_out(registering).event.kind, AgentEventKind::Registering);
    ASSERT_NE(agent_out(registering).event.source, nullptr);
    EXPECT_TRUE(std::holds_alternative<ua_ev::Registering>(*agent_out(registering).event.source));

    const EngineEvent registered = poll(engine, view, Instant());
    // The pointer reaches into the event held by the named variable above, which keeps it valid
    // for the checks that follow.
    const auto* r = agent_out(registered).event.get<agent::events::Registered>();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->account.value, 4U);
    EXPECT_EQ(r->expires, Duration::from_secs(3600));
    EXPECT_EQ(r->refresh_in, Duration::from_secs(1800));

    const EngineEvent failed = poll(engine, view, Instant());
    const auto* f = agent_out(failed).event.get<agent::events::RegistrationFailed>();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->reason, agent::RegistrationFailure::BadCredentials);
    EXPECT_EQ(f->status, std::optional<std::uint16_t>(401));
    EXPECT_EQ(f->retry_in, std::optional<Duration>(Duration::from_secs(30)));

    const EngineEvent incoming = poll(engine, view, Instant());
    const auto* in = agent_out(incoming).event.get<agent::events::IncomingCall>();
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(in->call.value, 9U);
    EXPECT_EQ(in->account, std::optional<agent::AccountId>(agent::AccountId{4}));
    // source holds the agent's own variant, and get_if yields null if it carries another
    // alternative, so a mix-up fails the assertion instead of throwing.
    const auto* own = std::get_if<ua_ev::IncomingCall>(agent_out(incoming).event.source.get());
    ASSERT_NE(own, nullptr) << "the INVITE itself travels with the engine's reading";
    // A missing Call-ID becomes an empty string here and fails the comparison with the "view-1"
    // from kInvite.
    EXPECT_EQ(std::string(message::header_value(own->request, message::HeaderName::Tag::CallId).value_or("")), "view-1");

    const EngineEvent ended = poll(engine, view, Instant());
    const auto* e = agent_out(ended).event.get<agent::events::CallEnded>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->reason, agent::EndReason::Refused);
    EXPECT_EQ(e->status, std::optional<std::uint16_t>(486));

    EXPECT_EQ(agent_out(poll(engine, view, Instant())).event.kind, AgentEventKind::TransportWanted);
    // Six events went in, so the seventh poll has nothing to report.
    EXPECT_TRUE(poll(engine, view, Instant()).holds<EngineEventKinds::Nothing>());
    // The view works on the agent it was given: polling through it has emptied that agent's own
    // queue.
    EXPECT_TRUE(ua.events.empty());

    // The test touches the engine only by polling it, so these counts come from the polls. Each
    // matches one pushed event: the attempt, the success, the failure for bad credentials, the
    // refused call and the wanted TCP transport.
    EXPECT_EQ(engine.counters.registrations_attempted, 1U);
    EXPECT_EQ(engine.counters.registrations_succeeded, 1U);
    EXPECT_EQ(engine.counters.registrations_failed_bad_credentials, 1U);
    EXPECT_EQ(engine.counters.calls_ended_refused, 1U);
    EXPECT_EQ(engine.counters.stream_transport_wanted, 1U);
}

// Every one of the agent's kinds keeps its tag through the reading.
TEST(EngineOverUserAgent, EveryKindKeepsItsTag) {
    ::brenvo::agent::AgentEvent events[] = {
        ua_ev::Registering{1},
        ua_ev::Unverified{1},
        ua_ev::ReferralLapsed{5, 408},
        ua_ev::MessageSent{2, 200, std::nullopt},
        ua_ev::Lifecycle{},
        ua_ev::RecoveryGaveUp{},
        ua_ev::FlowFailed{3},
        ua_ev::Overloaded{7},
    };
    for (auto& event : events) {
        // The index is taken first because the next line moves the event away.
        const std::size_t tag = event.index();
        const agent::AgentEvent read = agent::read_agent_event(std::move(event));
        // Comparing the enum value with the variant index ties the two orders together: an
        // alternative inserted into the agent's variant needs its kind at the same position, or
        // the tags after it shift.
        EXPECT_EQ(static_cast<std::size_t>(read.kind), tag);
        ASSERT_NE(read.source, nullptr);
        EXPECT_EQ(read.source->index(), tag);
    }
}

TEST(EngineOverUserAgent, InfoDigitBecomesMediaEventWithItsCode) {
    struct Case {
        char digit;
        std::optional<std::uint32_t> held;
        std::optional<std::uint8_t> code;
    };
    // Digits map to their own value, '*' to 10 and '#' to 11, and the letters follow, so 'D' is
    // 15. The '*' case also leaves out the hold time.
    const Case cases[] = {{'#', 250, 11}, {'*', std::nullopt, 10}, {'D', 40, 15}, {'0', 100, 0}};
    for (const Case& c : cases) {
        Engine engine = make_test_engine();
        auto ua = make_agent();
        ua.events.push(ua_ev::DtmfReceived{6, c.digit, c.held});
        UserAgentView view(ua);
        const EngineEvent out = poll(engine, view, Instant());
        // A digit comes out as a media event on the call, not as an agent event like those in the
        // first test.
        const auto* media = out.get<EngineEventKinds::Media>();
        ASSERT_NE(media, nullptr) << c.digit;
        EXPECT_EQ(media->call_id, 6U);
        const auto* digit = media->event.get<MediaEventKinds::DigitReceived>();
        ASSERT_NE(digit, nullptr);
        EXPECT_EQ(digit->digit, c.digit);
        EXPECT_EQ(digit->event, c.code) << c.digit;
        // A hold time the agent did not give reads as a present zero duration, not as an empty
        // optional: '*' yields 0 ms, '#' yields 250 ms.
        EXPECT_EQ(digit->held, std::optional<Duration>(Duration::from_millis(c.held.value_or(0))));
        EXPECT_EQ(digit->source, DigitSource::Info);
        // One digit gives exactly one engine event; no agent event follows it.
        EXPECT_TRUE(poll(engine, view, Instant()).holds<EngineEventKinds::Nothing>());
    }
}

TEST(EngineOverUserAgent, SnapshotReadsTheAgentsAccountsAndCalls) {
    Engine engine = make_test_engine();
    auto ua = make_agent();
    auto aor = [](std::string_view text) { return *uri::parse_owned(text); };
    ::brenvo::agent::AccountRecord registering;
    registering = std::move(registering).with_address_of_record(aor("sip:carol@example.net"));
    registering.registers = true;
    ua.accounts.emplace(7, registering);
    ::brenvo::agent::RegistrationRecord reg;
    reg.state = ::brenvo::agent::RegistrationState::Unverified;
    // Only account 7 gets a registration record. Account 3 is told to register but has none, and
    // account 2 leaves registers at its default, so the three accounts reach their state byte by
    // three different routes.
    ua.registrations.emplace(7, reg);
    ::brenvo::agent::AccountRecord quiet;
    quiet = std::move(quiet).with_address_of_record(aor("sip:dave@example.net"));
    ua.accounts.emplace(2, quiet);
    ::brenvo::agent::AccountRecord fresh;
    fresh = std::move(fresh).with_address_of_record(aor("sip:erin@example.net"));
    fresh.registers = true;
    ua.accounts.emplace(3, fresh);
    ua.calls.emplace(12, ::brenvo::agent::CallRecord{});
    ua.calls.emplace(10, ::brenvo::agent::CallRecord{});

    UserAgentView view(ua);
    const EngineStateSnapshot s = state_snapshot(engine, view, Instant());
    // Accounts went in as 7, 2, 3 and are expected back as 2, 3, 7. The calls, added as 12 and 10,
    // likewise come back in ascending order, so the indices below do not follow insertion.
    ASSERT_EQ(s.accounts.size(), 3U);
    EXPECT_EQ(s.accounts[0].account, 2U);
    EXPECT_EQ(*s.accounts[0].text, "sip:dave@example.net");
    EXPECT_EQ(s.accounts[0].registration, 10U) << "an account that never registers";
    EXPECT_EQ(s.accounts[1].registration, 1U) << "registers, nothing sent yet: idle";
    // This is account 7, whose record says Unverified.
    EXPECT_EQ(s.accounts[2].registration, 8U);
    EXPECT_EQ(*s.accounts[2].text, "sip:carol@example.net");
    ASSERT_EQ(s.calls.size(), 2U);
    EXPECT_EQ(s.calls[0].call, 10U);
    EXPECT_EQ(s.calls[1].call, 12U);
    // An id the agent does not hold is answered with null text and the unknown state, not with a
    // failure.
    EXPECT_EQ(view.account_text(99), nullptr);
    EXPECT_EQ(view.registration_state(99), agent::kUnknownState);
    // Comparing addresses shows that the view hands out the agent's own recorder and not a copy.
    EXPECT_EQ(view.diagnostics(), &ua.endpoint.recorder());
}

TEST(EngineOverUserAgent, RegistrationStateBytesFollowTheCNumbering) {
    using S = ::brenvo::agent::RegistrationState;
    // The expected bytes are the constants of the C header, which callers compile against. The C++
    // enum may be reordered only as long as the mapping still yields these numbers.
    const std::pair<S, std::uint8_t> cases[] = {
        {S::Idle, BRENVO_REGISTRATION_STATE_IDLE},
        {S::Registering, BRENVO_REGISTRATION_STATE_REGISTERING},
        {S::Registered, BRENVO_REGISTRATION_STATE_REGISTERED},
        {S::Refreshing, BRENVO_REGISTRATION_STATE_REFRESHING},
        {S::Unverified, BRENVO_REGISTRATION_STATE_UNVERIFIED},
        {S::Retrying, BRENVO_REGISTRATION_STATE_RETRYING},
        {S::Unregistered, BRENVO_REGISTRATION_STATE_UNREGISTERED},
        {S::Failed, BRENVO_REGISTRATION_STATE_FAILED},
        {S::Restored, BRENVO_REGISTRATION_STATE_RESTORED},
        {S::NotRegistering, BRENVO_REGISTRATION_STATE_NOT_REGISTERING},
    };
    for (const auto& [state, byte] : cases) {
        // A scoped enum has no stream operator, so the cast is what lets a failure name the state.
        EXPECT_EQ(agent::registration_state_byte(state), byte) << static_cast<int>(state);
    }
}

}  // namespace
}  // namespace brenvo::engine
