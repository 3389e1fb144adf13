// The poll's marshalling of the engine's events: events put into a live
// stack's user agent and engine come out of brenvo_stack_poll as BrenvoEvent
// records, with their handles, texts and counts, and the handles of what ended
// are stale by the time the callback sees them.

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brenvo.h"
#include "stack_config.h"
#include "core/message/parser.h"
#include "ffi/handle.h"
#include "ffi/stack/marshal.h"
#include "ffi/stack/stack.h"
#include "ua/locate.h"
#include "ua/publish.h"
#include "ua/reason.h"
#include "ua/stir/verdict.h"
#include "ua/subscription.h"

namespace {

namespace stack = brenvo::stack;
namespace ev = brenvo::agent::ev;
using brenvo::Duration;
using brenvo::engine::MediaEvent;
using brenvo::engine::MediaEventKinds;

// What a callback saw, copied before the record is freed.
struct Seen {
    // This is a shallow copy. Numbers and handles stay good, but the pointers inside still refer
    // to the stack's record, so after the poll the tests compare them with null and never read
    // through them.
    brenvo_event_t event;
    std::string message;
    // Filled only by the test's read hook, in whatever order that hook pushes or assigns. It stays
    // empty for a kind the hook does not handle.
    std::vector<std::string> texts;
};

// The fixture passes a pointer to this as the callback's user data, so it has to outlive the
// stack. TearDown destroys the stack before the fixture's members go.
struct Collected {
    std::vector<Seen> seen;
    // Runs inside the callback, the one moment when payload texts can be read and handles tested
    // as the application would find them. When empty it is skipped. Once set, it stays in force
    // for later polls of the same test.
    std::function<void(const brenvo_event_t&, Seen&)> read;
};

// A null pointer and an empty text both come out as an empty string. A test that must tell them
// apart checks the pointer in the copied event as well.
std::string copy(const void* p, std::size_t n) { return p == nullptr ? std::string() : std::string(static_cast<const char*>(p), n); }

// The message is copied for every event, but payload texts are not, because which ones exist
// depends on the kind. The hook gets the Seen before it is moved into the vector, so what it adds
// to texts is kept.
void collect(const brenvo_event_t* e, void* user) {
    auto* c = static_cast<Collected*>(user);
    Seen s{*e, copy(e->message, e->message_len), {}};
    if (c->read) c->read(*e, s);
    c->seen.push_back(std::move(s));
}

const std::uint8_t kEntropy[32] = {9, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                                   16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};
const std::uint8_t kSeed[32] = {5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5,
                                5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5};

// Turns each line feed into the CRLF that SIP needs, so the text passed in must use bare line
// feeds. The wire string and the spans are locals that end with this call, which is why the result
// goes through to_shared instead of being returned as parsed.
brenvo::message::RawMessage parsed(std::string_view text) {
    std::string wire;
    for (char ch : text) {
        if (ch == '\n') wire += '\r';
        wire += ch;
    }
    std::vector<brenvo::message::HeaderSpan> spans;
    auto m = brenvo::message::parse(brenvo::as_bytes(wire), spans);
    EXPECT_TRUE(m.has_value()) << text;
    return brenvo::message::to_shared(*m);
}

// Each test gets its own running stack. It puts events in behind the C interface, through s(), and
// takes them out through the public poll, so what is tested is the conversion between the two.
class Marshalling : public ::testing::Test {
public:
    void SetUp() override {
        brenvo_stack_config_t c = brenvo::test::udp_stack_config("127.0.0.1:5070", collect, &events, kEntropy, kSeed);
        ASSERT_EQ(brenvo_stack_create(&c, &handle), BRENVO_STATUS_OK);
        // The handle is resolved to the object behind it, so the tests can reach the queues and
        // handle tables that the C interface does not expose.
        auto found = brenvo::handle::lookup_stack(handle);
        ASSERT_TRUE(found);
        core = *found;
        // A new stack already has an event to report. Delivering and clearing it here lets each
        // test count from seen[0] as its own first event.
        ASSERT_EQ(brenvo_stack_poll(handle, now_ms, nullptr), BRENVO_STATUS_OK);  // "started"
        events.seen.clear();
    }
    void TearDown() override {
        // The fixture's reference is given up first, so that it does not keep the core alive past
        // the destroy call.
        core.reset();
        (void)brenvo_stack_destroy(handle);
    }

    // The downcast is unchecked. It holds because the core was looked up from a handle that
    // brenvo_stack_create had just made.
    stack::Stack& s() { return static_cast<stack::Stack&>(*core); }
    // Nothing is converted here. The event waits in the agent's queue until poll(), so a test can
    // line up several and see them delivered in order by one call.
    void push(brenvo::agent::AgentEvent e) { s().agent.events.push(std::move(e)); }
    // Media events have a queue of their own, in the engine, and are paired with the agent's call
    // number rather than with a handle. The poll has to find the handle.
    void push_media(std::uint32_t call, MediaEvent e) { s().engine.media_events.emplace_back(call, std::move(e)); }
    // The size field is filled in before the call, as for the other records handed to this
    // interface. Time is now_ms, which no test changes, so no time passes between two polls.
    brenvo_poll_result_t poll() {
        brenvo_poll_result_t r{};
        r.size = sizeof r;
        EXPECT_EQ(brenvo_stack_poll(handle, now_ms, &r), BRENVO_STATUS_OK);
        return r;
    }
    // Asks the table whether the handle still decodes. The answer changes during a poll, so it
    // matters whether this is called inside the callback or after it.
    bool call_handle_live(BrenvoHandle h) { return static_cast<bool>(s().calls.decode(h)); }

    Collected events;
    BrenvoHandle handle = BRENVO_HANDLE_NONE;
    std::shared_ptr<brenvo::ffi::StackCore> core;
    std::uint64_t now_ms = 10;
};

// Written with bare line feeds because parsed() adds the carriage returns. The closing empty line
// ends the header section, and tests search for the Call-ID to see that the message came through.
constexpr std::string_view kInvite =
    "INVITE sip:bob@127.0.0.1:5070 SIP/2.0\n"
    "Via: SIP/2.0/UDP 127.0.0.1:5080;branch=z9hG4bK-m1\n"
    "From: <sip:alice@127.0.0.1>;tag=a1\n"
    "To: <sip:bob@127.0.0.1>\n"
    "Call-ID: marshal-1\n"
    "CSeq: 1 INVITE\n"
    "Max-Forwards: 70\n"
    "Content-Length: 0\n"
    "\n";

TEST_F(Marshalling, CallKeepsOneHandleAndItIsStaleWhenItsEndArrives) {
    // No account is given, so the event's account must be the none handle. The call number is not
    // in the agent's table either, yet an incoming call still gets a handle, unlike the late media
    // event in a later test.
    push(ev::IncomingCall{4, std::nullopt, parsed(kInvite), nullptr});
    std::vector<brenvo::reason::Reason> causes;
    // The order matters. The SIP and Q.850 numbers are picked out by protocol, 200 and 16, but the
    // text is that of the first value. This one has none, so cause_text is null even though the
    // second value has a text.
    causes.push_back(brenvo::reason::sip(200, ""));
    causes.push_back(brenvo::reason::q850(16, "Normal call clearing"));
    push(ev::CallEnded{4, brenvo::agent::CallEndCause::Cancelled, std::nullopt, std::nullopt, parsed(kInvite),
                       std::move(causes)});
    // Starts at 1 so that the final check for 0 also fails if the callback never ran for the end
    // of the call.
    BrenvoHandle live_during_callback = 1;
    // The handle has to be tested during delivery. After the poll it would be stale whether it was
    // released before or after the callback, and the two could not be told apart.
    events.read = [&](const brenvo_event_t& e, Seen&) {
        if (e.kind == BRENVO_EVENT_KIND_CALL_ENDED) live_during_callback = call_handle_live(e.call);
    };
    poll();
    ASSERT_EQ(events.seen.size(), 2U);
    const brenvo_event_t& incoming = events.seen[0].event;
    EXPECT_EQ(incoming.kind, BRENVO_EVENT_KIND_INCOMING_CALL);
    EXPECT_NE(incoming.call, BRENVO_HANDLE_NONE);
    EXPECT_EQ(incoming.account, BRENVO_HANDLE_NONE);
    EXPECT_NE(events.seen[0].message.find("Call-ID: marshal-1"), std::string::npos)
        << "the INVITE whole, as received";

    const brenvo_event_t& ended = events.seen[1].event;
    EXPECT_EQ(ended.kind, BRENVO_EVENT_KIND_CALL_ENDED);
    // The end carries the same number as the start, although that handle no longer decodes. An
    // application can still match it to its own records but cannot use it in calls.
    EXPECT_EQ(ended.call, incoming.call);
    EXPECT_EQ(ended.payload.call.state, static_cast<std::uint32_t>(BRENVO_CALL_STATE_TERMINATED));
    EXPECT_EQ(ended.payload.call.end_reason, 4U) << "Cancelled + 1";
    EXPECT_EQ(ended.payload.call.cause_sip, 200U);
    EXPECT_EQ(ended.payload.call.cause_q850, 16U);
    EXPECT_EQ(ended.payload.call.cause_text, nullptr) << "the first Reason value has no text";
    EXPECT_EQ(events.seen[1].message.rfind("INVITE ", 0), 0U) << "no response: its request";
    EXPECT_EQ(live_during_callback, 0U) << "released before delivery";
    EXPECT_EQ(s().engine.counters.calls_ended_cancelled, 1U);
}

TEST_F(Marshalling, FlowFailureTakesTheReportedReasonOrTheKeepAliveText) {
    // No failure has been reported for transport 0 yet, so the poll has to supply an error and a
    // text itself: timed out, with the keep-alive wording.
    push(ev::FlowFailed{0});
    poll();
    ASSERT_EQ(events.seen.size(), 1U);
    const brenvo_transport_failed_event_t& keepalive = events.seen[0].event.payload.transport_failed;
    EXPECT_EQ(keepalive.error, static_cast<std::uint32_t>(BRENVO_TRANSPORT_ERROR_TIMED_OUT));
    EXPECT_EQ(keepalive.protocol, static_cast<std::uint32_t>(BRENVO_TRANSPORT_UDP));
    // The length is pinned both in the event and in the constant, so a change to the wording must
    // update both numbers.
    EXPECT_EQ(keepalive.detail_len, 74U);
    EXPECT_EQ(stack::kKeepaliveUnanswered.size(), 74U);

    // Clearing invalidates the keepalive reference above, so nothing may use it from here on.
    events.seen.clear();
    events.read = [](const brenvo_event_t& e, Seen& out) {
        out.texts.push_back(copy(e.payload.transport_failed.detail, e.payload.transport_failed.detail_len));
    };
    // The application reports the reason through the public call. The stack has to remember it for
    // this transport until the flow's own failure event is marshalled.
    brenvo_transport_failure_t f{};
    f.size = sizeof f;
    f.transport = 0;
    f.error = BRENVO_TRANSPORT_ERROR_RESET;
    f.detail = "connection reset by peer";
    f.detail_len = std::strlen(f.detail);
    ASSERT_EQ(brenvo_stack_transport_failed_with(handle, &f, now_ms), BRENVO_STATUS_OK);
    // Only the agent's queue is emptied. The stack's own notice of the failure is held elsewhere
    // and is still delivered, which is why two events are expected below.
    s().agent.events = {};  // what the agent made of it is not this test's subject
    push(ev::FlowFailed{0});
    poll();
    ASSERT_EQ(events.seen.size(), 2U) << "the notice of the failure, then the flow's";
    const brenvo_transport_failed_event_t& flow = events.seen[1].event.payload.transport_failed;
    EXPECT_EQ(flow.error, static_cast<std::uint32_t>(BRENVO_TRANSPORT_ERROR_RESET));
    EXPECT_EQ(events.seen[1].texts[0], "connection reset by peer");
}

TEST_F(Marshalling, TokenChallengeErrorNumbersAndTexts) {
    struct Case {
        std::string_view value;
        std::uint32_t number;
    };
    // The four named codes map to 1 to 4, and a code outside them maps to 5. The text is passed on
    // in every case, with its case kept, so an application can still read an unlisted code.
    const Case cases[] = {{"invalid_request", 1}, {"invalid_token", 2}, {"insufficient_scope", 3},
                          {"invalid_scope", 4},   {"Odd-Code", 5}};
    events.read = [](const brenvo_event_t& e, Seen& out) {
        out.texts.push_back(copy(e.payload.token.error_code, e.payload.token.error_code_len));
        out.texts.push_back(copy(e.payload.token.server, e.payload.token.server_len));
        out.texts.push_back(copy(e.payload.token.scope, e.payload.token.scope_len));
    };
    // All the challenges name account 1. The first one makes its handle and the later ones must
    // reuse it, which the loop below checks against seen[0].
    for (const Case& c : cases) {
        brenvo::auth::BearerChallenge challenge;
        challenge.realm = std::make_shared<const std::string>("example");
        challenge.scope = std::make_shared<const std::string>("calls");
        challenge.error = brenvo::auth::BearerError::from_value(c.value);
        challenge.proxy = true;
        push(ev::TokenRequired{1, "192.0.2.5:5061", challenge});
    }
    // A challenge with nothing in it: the error is 0 rather than 5, so no error stays distinct
    // from an unlisted one, and the absent scope is a null pointer, not an empty text.
    push(ev::TokenRequired{1, "192.0.2.5:5061", brenvo::auth::BearerChallenge{}});
    poll();
    ASSERT_EQ(events.seen.size(), std::size(cases) + 1);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const brenvo_token_event_t& t = events.seen[i].event.payload.token;
        EXPECT_EQ(t.error, cases[i].number) << cases[i].value;
        EXPECT_EQ(events.seen[i].texts[0], cases[i].value) << "written as the server wrote it";
        EXPECT_EQ(events.seen[i].texts[1], "192.0.2.5:5061");
        EXPECT_EQ(events.seen[i].texts[2], "calls");
        EXPECT_EQ(t.proxy, static_cast<std::uint32_t>(BRENVO_TOGGLE_ON));
        EXPECT_NE(events.seen[i].event.account, BRENVO_HANDLE_NONE);
        EXPECT_EQ(events.seen[i].event.account, events.seen[0].event.account) << "one account, one handle";
    }
    const brenvo_token_event_t& plain = events.seen.back().event.payload.token;
    EXPECT_EQ(plain.error, 0U);
    EXPECT_EQ(plain.error_code_len, 0U);
    EXPECT_EQ(plain.proxy, static_cast<std::uint32_t>(BRENVO_TOGGLE_OFF));
    EXPECT_EQ(plain.scope, nullptr);
}

TEST_F(Marshalling, MediaDigitsByTheirSourceAndLateEventsNameNoCall) {
    // A media event gets a handle only if the agent holds its call. Call 7 is entered here for
    // that reason, and call 8 is deliberately left out.
    s().agent.calls.emplace(7, brenvo::agent::CallRecord{});
    // A digit from RTP has a known length, so 120 ms comes through as held_ms 120, with source 0
    // and the event code beside the character.
    push_media(7, MediaEvent{MediaEventKinds::DigitReceived{'5', 5, Duration::from_millis(120),
                                                            brenvo::engine::DigitSource::Rtp}});
    // A digit heard in the audio is a different event kind, not just another source number. It has
    // no duration, and the record shows that as 0.
    push_media(7, MediaEvent{MediaEventKinds::DigitReceived{'#', 11, std::nullopt,
                                                            brenvo::engine::DigitSource::InBand}});
    // A call the agent no longer holds (its end has been reported).
    push_media(8, MediaEvent{MediaEventKinds::Stalled{Duration::from_millis(2500)}});
    poll();
    ASSERT_EQ(events.seen.size(), 3U);
    const brenvo_event_t& rtp = events.seen[0].event;
    EXPECT_EQ(rtp.kind, BRENVO_EVENT_KIND_DIGIT_RECEIVED);
    EXPECT_EQ(rtp.payload.media.digit, static_cast<std::uint32_t>('5'));
    EXPECT_EQ(rtp.payload.media.event_code, 5U);
    EXPECT_EQ(rtp.payload.media.held_ms, 120U);
    EXPECT_EQ(rtp.payload.media.source, 0U);
    const brenvo_event_t& inband = events.seen[1].event;
    EXPECT_EQ(inband.kind, BRENVO_EVENT_KIND_IN_BAND_DIGIT);
    EXPECT_EQ(inband.payload.media.source, 2U);
    EXPECT_EQ(inband.payload.media.held_ms, 0U);
    EXPECT_NE(rtp.call, BRENVO_HANDLE_NONE);
    EXPECT_EQ(inband.call, rtp.call);
    const brenvo_event_t& late = events.seen[2].event;
    EXPECT_EQ(late.kind, BRENVO_EVENT_KIND_MEDIA_STALLED);
    EXPECT_EQ(late.payload.media.silent_for_ms, 2500U);
    EXPECT_EQ(late.call, BRENVO_HANDLE_NONE) << "no slot is minted for a call nobody holds";
    EXPECT_FALSE(s().calls.find(8)) << "and none is left behind";
}

TEST_F(Marshalling, SubscriptionEndRetryingOrEnded) {
    // Whether a retry delay is present decides the state. With 4500 ms the subscription is
    // retrying and keeps its handle. The second end has no delay, so it is final, and it must
    // carry the same handle number.
    push(ev::SubscriptionEnded{3, brenvo::agent::SubscriptionEnd::Timeout, std::nullopt, Duration::from_millis(4500),
                               std::nullopt});
    push(ev::SubscriptionEnded{3, brenvo::agent::SubscriptionEnd::Rejected, 403, std::nullopt, std::nullopt});
    poll();
    ASSERT_EQ(events.seen.size(), 2U);
    const brenvo_subscription_event_t& retry = events.seen[0].event.payload.subscription;
    EXPECT_EQ(retry.state, static_cast<std::uint32_t>(BRENVO_SUBSCRIPTION_STATE_RETRYING));
    EXPECT_EQ(retry.retry_in_ms, 4500U);
    EXPECT_EQ(retry.reason, 4U) << "Timeout + 1";
    const brenvo_subscription_event_t& ended = events.seen[1].event.payload.subscription;
    EXPECT_EQ(ended.state, static_cast<std::uint32_t>(BRENVO_SUBSCRIPTION_STATE_ENDED));
    EXPECT_EQ(ended.retry_in_ms, 0U);
    EXPECT_EQ(ended.status_code, 403U);
    EXPECT_EQ(ended.subscription, retry.subscription);
}

TEST_F(Marshalling, EventsWithoutAKindAreCountedOnce) {
    // Marks call 9 as one whose media the stack runs. This is what makes the Reoffer below the
    // stack's own business and keeps it out of the unclaimed count.
    s().stack_media_calls.insert(9);
    push(ev::Lifecycle{brenvo::agent::LifecyclePhase::Recovering, brenvo::agent::RecoveryRung::Reregister,
                       Duration::from_secs(20)});
    push(ev::Overloaded{3});
    push(ev::Reoffer{9, parsed(kInvite)});  // the stack answers it itself: neither shown nor counted
    push(ev::Lifecycle{brenvo::agent::LifecyclePhase::Running, std::nullopt, std::nullopt});
    const brenvo_poll_result_t r = poll();
    // Of the four events pushed, Recovering and Overloaded have no kind and make up the 2, the
    // Reoffer is handled silently, and Running is the one delivered.
    EXPECT_EQ(r.events_unclaimed, 2U);
    ASSERT_EQ(events.seen.size(), 1U);
    EXPECT_EQ(events.seen[0].event.kind, BRENVO_EVENT_KIND_RECOVERY);
    EXPECT_EQ(events.seen[0].event.payload.recovery.state, static_cast<std::uint32_t>(BRENVO_RECOVERY_OUTCOME_RUNNING));
}

TEST_F(Marshalling, OwnedTextsOfChallengeLocateAndTransportWanted) {
    // The realms are a list, but the record has a single text, so they are joined with a line
    // feed: "corp" and "lab" become "corp\nlab".
    push(ev::ChallengeDeclined{2, "198.51.100.4:5060", {"corp", "lab"},
                               brenvo::agent::DeclineReason::NotTheAccountsServer});
    // The targets are joined with a comma, in order. The IPv6 address keeps its brackets, so its
    // colons cannot be confused with the port's. The flag beside each address leaves no trace in
    // the text.
    push(ev::Located{2, {{*brenvo::SocketAddress::parse("192.0.2.1:5060"), false},
                         {*brenvo::SocketAddress::parse("[2001:db8::1]:5061"), true}}});
    push(ev::TransportWanted{brenvo::transport::Protocol::Tls, *brenvo::SocketAddress::parse("192.0.2.1:5061"), 2400,
                             1300});
    // One hook serves three kinds. It looks at the kind first and reads only the payload member
    // that belongs to it.
    events.read = [](const brenvo_event_t& e, Seen& out) {
        if (e.kind == BRENVO_EVENT_KIND_CHALLENGE_DECLINED) {
            out.texts = {copy(e.payload.challenge.server, e.payload.challenge.server_len),
                         copy(e.payload.challenge.realms, e.payload.challenge.realms_len)};
        } else if (e.kind == BRENVO_EVENT_KIND_LOCATED) {
            out.texts = {copy(e.payload.locate.targets, e.payload.locate.targets_len)};
        } else if (e.kind == BRENVO_EVENT_KIND_TRANSPORT_WANTED) {
            out.texts = {copy(e.payload.transport_wanted.destination, e.payload.transport_wanted.destination_len)};
        }
    };
    poll();
    ASSERT_EQ(events.seen.size(), 3U);
    EXPECT_EQ(events.seen[0].event.payload.challenge.refusal, 2U);
    EXPECT_EQ(events.seen[0].texts, (std::vector<std::string>{"198.51.100.4:5060", "corp\nlab"}));
    EXPECT_EQ(events.seen[1].texts[0], "192.0.2.1:5060,[2001:db8::1]:5061");
    EXPECT_EQ(events.seen[2].event.payload.transport_wanted.protocol, static_cast<std::uint32_t>(BRENVO_TRANSPORT_TLS));
    EXPECT_EQ(events.seen[2].event.payload.transport_wanted.request_bytes, 2400U);
    EXPECT_EQ(events.seen[2].texts[0], "192.0.2.1:5061");
}

TEST_F(Marshalling, MessageSendHandleIsStaleAtItsFinalAnswer) {
    // 202 is a final answer, so the send is over and its handle has to be released before the
    // callback. The handle is still delivered, so the application can tell which send ended.
    push(ev::MessageSent{11, 202, std::nullopt});
    // Both variables start at the value the test must not end with, so a callback that never ran
    // fails the checks.
    BrenvoHandle seen_handle = BRENVO_HANDLE_NONE;
    bool live = true;
    events.read = [&](const brenvo_event_t& e, Seen&) {
        seen_handle = e.payload.message.message;
        live = static_cast<bool>(s().message_sends.decode(seen_handle));
    };
    poll();
    ASSERT_EQ(events.seen.size(), 1U);
    EXPECT_NE(seen_handle, BRENVO_HANDLE_NONE);
    EXPECT_EQ(events.seen[0].event.payload.message.status_code, 202U);
    EXPECT_FALSE(live);
}

// Needs no stack: fill_stream_stats is a plain conversion from the engine's figures to the C
// record, so the test calls it directly.
TEST(StreamStats, ConversionOfTheEnginesStatistics) {
    brenvo::call_media::StreamStatistics st;
    st.codec = brenvo::media::CodecKind::G729;
    st.quality.received = 900;
    st.quality.lost = 12;
    st.quality.jitter = Duration::from_micros(3500);
    st.quality.delay = Duration::from_millis(60);
    // The rate is taken as given, not worked out from the counts above. 12 lost against 900
    // received would be only about 0.013.
    st.quality.loss_rate = 0.06F;
    brenvo::rtcp::VoipMetricsBlock v;
    // 127 clears the matching has_ flag, while the raw number is still copied, so a reader must
    // look at the flag first. The value 41 in mos_lq is a usable score in tenths, 4.1, and its
    // flag is set.
    v.r_factor = 127;
    v.mos_lq = 41;
    v.mos_cq = 127;
    v.burst_duration_ms = 40;
    st.voip_metrics = v;
    const brenvo_stream_stats_t o = stack::fill_stream_stats(st);
    // Pins the size of the public record. Adding or reordering fields in a way that changes the
    // layout seen by C callers shows up here.
    EXPECT_EQ(o.size, 328U);
    EXPECT_EQ(o.codec, 5U) << "G729's C number";
    // The flag separates an unmeasured round trip from one of zero, since the value is 0 in both
    // cases.
    EXPECT_EQ(o.has_round_trip, 0U);
    EXPECT_EQ(o.round_trip_us, 0U);
    EXPECT_EQ(o.jitter_us, 3500U);
    EXPECT_EQ(o.delay_us, 60000U);
    EXPECT_EQ(o.suffering, 1U);
    // No round trip: 100 x (1 - max(5 x 0.06, 2 x 0.06)).
    EXPECT_NEAR(o.score, 70.0F, 0.01F);
    EXPECT_EQ(o.has_voip_metrics, 1U);
    EXPECT_EQ(o.has_voip_r_factor, 0U);
    EXPECT_EQ(o.voip_r_factor, 127U);
    EXPECT_EQ(o.has_voip_mos_lq, 1U);
    EXPECT_EQ(o.voip_mos_lq_x10, 41U);
    EXPECT_EQ(o.has_voip_mos_cq, 0U);
    EXPECT_EQ(o.voip_burst_duration_us, 40000U);

    // The same statistics are used again with the loss removed, so the delay alone sets the score:
    // 100 x (1 - 400 / 800) = 50. The stream no longer counts as suffering, as it did at a loss
    // rate of 0.06.
    st.round_trip = Duration::from_millis(400);
    st.quality.loss_rate = 0.0F;
    const brenvo_stream_stats_t rt = stack::fill_stream_stats(st);
    EXPECT_EQ(rt.has_round_trip, 1U);
    EXPECT_EQ(rt.round_trip_us, 400000U);
    EXPECT_NEAR(rt.score, 50.0F, 0.01F) << "400 ms of an 800 ms budget";
    EXPECT_EQ(rt.suffering, 0U);
}

}  // namespace

namespace {

// Reads the text of the latest failure, so it has to be called straight after the call it is
// about. If the text cannot be read, the placeholder makes the comparison fail visibly.
std::string farewell_error() {
    char buffer[512];
    size_t len = 0;
    if (brenvo_last_error_message(buffer, sizeof buffer, &len) != BRENVO_STATUS_OK) return "<unreadable>";
    return std::string(buffer);
}

TEST_F(Marshalling, FarewellThatDoesNotFitStaysFirstWithItsLength) {
    // The storage is larger than the capacity declared below. The test can later raise the
    // capacity to 2048 without moving the buffer, so packet.data stays valid.
    std::vector<std::uint8_t> room(2048);
    char destination[BRENVO_ADDRESS_BYTES];
    brenvo_media_packet_t packet{};
    packet.size = sizeof packet;
    packet.data = room.data();
    packet.capacity = 1500;
    packet.destination = destination;
    packet.destination_capacity = sizeof destination;
    // 77 is a marker that no call here hands out. It shows whether the function wrote to the
    // argument or left it alone.
    BrenvoHandle call = 77;

    // An empty queue is a success, not an error: the length is 0 and the call is overwritten with
    // the none handle. A refusal, further down, leaves the marker in place.
    ASSERT_EQ(brenvo_stack_poll_farewell(handle, &call, &packet), BRENVO_STATUS_OK);
    EXPECT_EQ(packet.len, 0U);
    EXPECT_EQ(packet.protocol, static_cast<std::uint32_t>(BRENVO_TRANSPORT_UDP));
    EXPECT_EQ(call, BRENVO_HANDLE_NONE);

    // The entry is put into the queue by hand with its handle already made, so the test can check
    // that the same handle comes back with the packet.
    const BrenvoHandle owner = *s().calls.mint(31);
    s().farewells.push_back({std::vector<std::uint8_t>(2000, 0x81), *brenvo::SocketAddress::parse("192.0.2.44:7001"),
                             owner, BRENVO_TRANSPORT_UDP});
    s().farewells.push_back({std::vector<std::uint8_t>(60, 0x82), *brenvo::SocketAddress::parse("192.0.2.45:7003"),
                             BRENVO_HANDLE_NONE, BRENVO_TRANSPORT_TCP});
    call = 77;
    // 2000 bytes do not fit in 1500. The refusal reports the length needed and leaves the entry at
    // the head, so the caller can enlarge its buffer and ask again without losing the packet or
    // its place.
    EXPECT_EQ(brenvo_stack_poll_farewell(handle, &call, &packet), BRENVO_STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(farewell_error(), "a datagram of 2000 bytes is waiting and the packet buffer has room for 1500");
    EXPECT_EQ(packet.len, 2000U) << "the room it needs";
    EXPECT_EQ(call, 77U) << "nothing handed out";
    ASSERT_EQ(s().farewells.size(), 2U) << "kept, first in line";

    // With room for 2048 the same entry now goes out, followed by the 60-byte one, whose protocol
    // and missing call replace the values left by the first.
    packet.capacity = room.size();
    ASSERT_EQ(brenvo_stack_poll_farewell(handle, &call, &packet), BRENVO_STATUS_OK);
    EXPECT_EQ(packet.len, 2000U);
    EXPECT_EQ(room[0], 0x81);
    EXPECT_EQ(std::string(destination, packet.destination_len), "192.0.2.44:7001");
    EXPECT_EQ(call, owner);
    ASSERT_EQ(brenvo_stack_poll_farewell(handle, &call, &packet), BRENVO_STATUS_OK);
    EXPECT_EQ(packet.len, 60U);
    EXPECT_EQ(packet.protocol, static_cast<std::uint32_t>(BRENVO_TRANSPORT_TCP));
    EXPECT_EQ(call, BRENVO_HANDLE_NONE);
    EXPECT_TRUE(s().farewells.empty());
}

TEST_F(Marshalling, FarewellBufferChecksComeFirst) {
    // One byte under the 1500 minimum, as the address buffer below is one under its 64. Both
    // limits are tested at their edge.
    std::vector<std::uint8_t> room(1499);
    char destination[63];
    brenvo_media_packet_t packet{};
    packet.size = sizeof packet;
    packet.data = room.data();
    packet.capacity = room.size();
    BrenvoHandle call = BRENVO_HANDLE_NONE;
    // This packet is only 10 bytes and would fit in the 1499 on offer. The refusals below
    // therefore come from the fixed minimum sizes, not from what is waiting.
    s().farewells.push_back({std::vector<std::uint8_t>(10, 1), *brenvo::SocketAddress::parse("192.0.2.1:9"),
                             BRENVO_HANDLE_NONE, BRENVO_TRANSPORT_UDP});
    EXPECT_EQ(brenvo_stack_poll_farewell(handle, nullptr, &packet), BRENVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(farewell_error(), "out_call is null");
    EXPECT_EQ(brenvo_stack_poll_farewell(handle, &call, nullptr), BRENVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(farewell_error(), "brenvo_media_packet is null");
    // The address buffer is still missing at this point, yet the complaint is about the packet
    // buffer, which shows that it is checked first.
    EXPECT_EQ(brenvo_stack_poll_farewell(handle, &call, &packet), BRENVO_STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(farewell_error(), "a packet buffer is at least 1500 bytes and there is room for 1499");
    EXPECT_EQ(packet.len, 1500U) << "the room a goodbye may need";
    room.resize(1500);
    // Growing the vector may move its storage, so the pointer has to be taken again.
    packet.data = room.data();
    packet.capacity = room.size();
    packet.destination = destination;
    packet.destination_capacity = sizeof destination;
    EXPECT_EQ(brenvo_stack_poll_farewell(handle, &call, &packet), BRENVO_STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(farewell_error(), "an address buffer is at least 64 bytes and there is room for 63");
    EXPECT_EQ(s().farewells.size(), 1U) << "refused before the stack was touched";
}

}  // namespace

namespace {

TEST_F(Marshalling, FarewellQueueDropsItsOldestAndNamesOnlyHeldCalls) {
    // Call 3 is held by the agent and gets a handle on its farewells. Call 99 is not, so its
    // packet is still queued but names no call, and no slot is made for it.
    s().agent.calls.emplace(3, brenvo::agent::CallRecord{});
    const auto to = *brenvo::SocketAddress::parse("192.0.2.9:4001");
    stack::push_farewell(s(), 3, {0}, to, BRENVO_TRANSPORT_UDP);
    stack::push_farewell(s(), 99, {1}, to, BRENVO_TRANSPORT_UDP);  // a call nobody holds any more
    EXPECT_NE(s().farewells[0].call, BRENVO_HANDLE_NONE);
    EXPECT_EQ(s().farewells[1].call, BRENVO_HANDLE_NONE);
    EXPECT_FALSE(s().calls.find(99));
    // Two entries are already queued, and i runs from 2 to 255, adding 254, so the queue reaches
    // exactly 256 with nothing dropped. Each packet holds its own index, so the one at the front
    // can be identified later.
    for (int i = 2; i < 256; ++i) stack::push_farewell(s(), 3, {static_cast<std::uint8_t>(i)}, to, BRENVO_TRANSPORT_UDP);
    EXPECT_EQ(s().farewells.size(), 256U);
    EXPECT_EQ(s().farewells_dropped, 0U);
    // The 257th entry pushes out the one holding 0. The size stays at 256, the drop is counted
    // once, and the packet holding 1 moves to the front.
    stack::push_farewell(s(), 3, {0xFF}, to, BRENVO_TRANSPORT_UDP);
    EXPECT_EQ(s().farewells.size(), 256U);
    EXPECT_EQ(s().farewells_dropped, 1U);
    EXPECT_EQ(s().farewells.front().packet, std::vector<std::uint8_t>{1}) << "the oldest went";
    brenvo_counters_t c{};
    c.size = sizeof c;
    // The same count must also be visible through the public counters, not just inside the stack.
    ASSERT_EQ(brenvo_stack_counters(handle, &c), BRENVO_STATUS_OK);
    EXPECT_EQ(c.farewells_dropped, 1U);
}

}  // namespace

TEST_F(Marshalling, VerdictsPresencePublicationsAndLookupsReachTheApplication) {
    auto verdict = std::make_shared<brenvo::stir::CallerVerification>();
    verdict->outcome = brenvo::stir::VerificationOutcome::Invalid;
    verdict->failure = brenvo::stir::VerificationFailure::Stale;
    verdict->attestation = brenvo::stir::Attestation::B;
    verdict->certificate_url = "https://cert.example.org/sp.pem";
    verdict->orig = "12025550100";
    verdict->response = brenvo::stir::StirResponse{403, "Stale Date"};
    verdict->refused = true;
    // The 2 is the account, the same one the lookup below names, so both events must carry the
    // same account handle.
    push(ev::CallerVerified{4, 2, verdict, parsed(kInvite)});

    auto watched = std::make_shared<brenvo::agent::Presence>();
    watched->document.entity = "pres:carol@example.com";
    brenvo::Tuple closed;
    closed.basic = brenvo::Basic::Closed;
    brenvo::Tuple open;
    open.basic = brenvo::Basic::Open;
    open.notes.push_back({"at my desk", std::nullopt});
    // The closed tuple comes first on purpose. One open tuple is enough for the whole presence to
    // be reported open, and the note comes from that tuple.
    watched->document.tuples = {closed, open};
    watched->document.person = brenvo::Person{"p", {{brenvo::Activity::Kind::Meeting, ""}}};
    push(ev::PresenceChanged{7, watched});
    // No basic status anywhere and an activity past the named ones.
    auto quiet = std::make_shared<brenvo::agent::Presence>();
    quiet->document.entity = "pres:dave@example.com";
    quiet->document.tuples = {brenvo::Tuple{}};
    quiet->document.person = brenvo::Person{"p", {{brenvo::Activity::Kind::Other, "gardening"}}};
    push(ev::PresenceChanged{8, quiet});

    using brenvo::agent::PublicationOutcome;
    namespace publish = brenvo::publish;
    // Both times are in seconds here and in milliseconds in the record: 3600 becomes 3'600'000 and
    // 3060 becomes 3'060'000.
    push(ev::Publication{1, 2, std::make_shared<PublicationOutcome>(PublicationOutcome{
                                  publish::Published{"e1", Duration::from_secs(3600), 3060}})});
    push(ev::Publication{1, 2, std::make_shared<PublicationOutcome>(PublicationOutcome{
                                  publish::Failed{489, publish::PublishFailure::BadEvent}})});
    push(ev::LookupWanted{2, std::make_shared<brenvo::agent::DnsQuery>(brenvo::agent::DnsQuery{
                                 "_sip._udp.example.com", brenvo::locate::DnsRecordType::Srv})});
    // There is no branch for publications, so their texts stay empty and only their numbers are
    // checked below.
    events.read = [](const brenvo_event_t& e, Seen& out) {
        if (e.kind == BRENVO_EVENT_KIND_CALLER_VERIFICATION) {
            const auto& v = e.payload.verification;
            out.texts = {copy(v.certificate_url, v.certificate_url_len), copy(v.orig, v.orig_len),
                         copy(v.origid, v.origid_len)};
        } else if (e.kind == BRENVO_EVENT_KIND_PRESENCE_CHANGED) {
            out.texts = {copy(e.payload.presence.entity, e.payload.presence.entity_len),
                         copy(e.payload.presence.note, e.payload.presence.note_len)};
        } else if (e.kind == BRENVO_EVENT_KIND_LOOKUP_WANTED) {
            out.texts = {copy(e.payload.locate.name, e.payload.locate.name_len)};
        }
    };
    const brenvo_poll_result_t r = poll();
    EXPECT_EQ(r.events_unclaimed, 0U);
    ASSERT_EQ(events.seen.size(), 6U);

    const Seen& verified = events.seen[0];
    EXPECT_EQ(verified.event.kind, BRENVO_EVENT_KIND_CALLER_VERIFICATION);
    EXPECT_NE(verified.event.call, BRENVO_HANDLE_NONE);
    EXPECT_NE(verified.event.account, BRENVO_HANDLE_NONE);
    EXPECT_NE(verified.message.find("Call-ID: marshal-1"), std::string::npos);
    const auto& v = verified.event.payload.verification;
    EXPECT_EQ(v.stage, 2U);
    EXPECT_EQ(v.outcome, 2U);  // invalid
    EXPECT_EQ(v.verstat, 2U);
    EXPECT_EQ(v.failure, 5U);  // stale
    EXPECT_EQ(v.attestation, 2U);
    EXPECT_EQ(v.response_code, 403U);
    EXPECT_EQ(v.refused, 1U);
    EXPECT_EQ(verified.texts, (std::vector<std::string>{"https://cert.example.org/sp.pem", "12025550100", ""}));
    // The origid was never set. The copied text is empty either way, so this separate check shows
    // that the record holds null.
    EXPECT_EQ(v.origid, nullptr);

    struct Watched {
        std::uint32_t basic, activity;
        std::vector<std::string> texts;
    };
    const Watched watched_cases[] = {
        {BRENVO_BASIC_OPEN, 4, {"pres:carol@example.com", "at my desk"}},  // one tuple open of two
        {0, 6, {"pres:dave@example.com", ""}},
    };
    // The two presence events follow the verification, hence the offset of 1.
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const Seen& seen = events.seen[1 + i];
        EXPECT_EQ(seen.event.kind, BRENVO_EVENT_KIND_PRESENCE_CHANGED);
        const auto& p = seen.event.payload.presence;
        EXPECT_EQ(p.kind, static_cast<std::uint32_t>(BRENVO_PRESENCE_KIND_WATCHED));
        EXPECT_NE(p.subscription, BRENVO_HANDLE_NONE);
        EXPECT_EQ(p.basic, watched_cases[i].basic);
        EXPECT_EQ(p.activity, watched_cases[i].activity);
        EXPECT_EQ(seen.texts, watched_cases[i].texts);
    }
    // Subscriptions 7 and 8 must not share a handle.
    EXPECT_NE(events.seen[1].event.payload.presence.subscription, events.seen[2].event.payload.presence.subscription);

    const auto& published = events.seen[3].event.payload.presence;
    EXPECT_EQ(published.kind, static_cast<std::uint32_t>(BRENVO_PRESENCE_KIND_PUBLICATION));
    // A publication uses the same payload as a watched presence, and the kind field tells them
    // apart. It belongs to an account rather than to a subscription, so that handle stays none.
    EXPECT_EQ(published.subscription, BRENVO_HANDLE_NONE);
    EXPECT_NE(events.seen[3].event.account, BRENVO_HANDLE_NONE);
    EXPECT_EQ(published.publication_state, static_cast<std::uint32_t>(BRENVO_PUBLICATION_STATE_PUBLISHED));
    EXPECT_EQ(published.expires_ms, 3'600'000U);
    EXPECT_EQ(published.refresh_in_ms, 3'060'000U);
    const auto& failed = events.seen[4].event.payload.presence;
    EXPECT_EQ(failed.publication_state, static_cast<std::uint32_t>(BRENVO_PUBLICATION_STATE_FAILED));
    EXPECT_EQ(failed.status_code, 489U);
    EXPECT_EQ(failed.failure, 1U);  // bad event

    const Seen& lookup = events.seen[5];
    EXPECT_EQ(lookup.event.kind, BRENVO_EVENT_KIND_LOOKUP_WANTED);
    EXPECT_EQ(lookup.event.account, events.seen[0].event.account);
    EXPECT_EQ(lookup.event.payload.locate.record, static_cast<std::uint32_t>(BRENVO_DNS_RECORD_TYPE_SRV));
    EXPECT_EQ(lookup.texts[0], "_sip._udp.example.com");
}
