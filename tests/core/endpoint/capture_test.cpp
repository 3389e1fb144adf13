// The capture of signalling input: offsets from the first event, clean text
// only, labels on one line, the first unclean input's index, and a replay of
// a captured run into a second endpoint on the same seed.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/endpoint/capture.h"
#include "fixture.h"

namespace brenvo::capture {
namespace {

using endpoint::test::addr;
using endpoint::test::at_ms;
using Kind = CaptureState::Kind;
namespace input = endpoint::input;

// Fills each byte of the identifier with one value, so two calls with the same fill give equal
// seeds. FinishedCaptureKeepsSeedLabelAndEvents relies on that to check the seed, and the replay
// test takes fill 9 as a seed other than the live one.
Identifier seed_of(std::uint8_t fill) {
    Identifier s;
    s.fill(fill);
    return s;
}

// The source address comes before the local one, as OffsetsCountFromTheFirstEvent reads them back.
// The last field is transport 0, which the replay script binds as UDP before its first datagram.
input::Datagram datagram(std::string_view bytes) {
    return input::Datagram{addr("198.51.100.1:5060"), addr("192.0.2.1:5060"), as_bytes(bytes), 0};
}

// It has no Via, From, To or CSeq, and that is enough here: the capture asks whether the bytes are
// clean text, not whether they form a valid request. The bare "REGISTER" accepted on a stream
// below shows the same.
constexpr std::string_view kOptions = "OPTIONS sip:me@192.0.2.1 SIP/2.0\r\nCall-ID: x\r\n\r\n";

// The cases hold clean_text to two rules: the bytes are well-formed UTF-8, and the only control
// characters are tab, CR and LF. They sit on the edges of the refused ranges, so a bound that is
// off by one fails: U+007E and U+00A0 pass while U+007F and U+009F do not.
TEST(CaptureClean, BoundaryCodePoints) {
    using namespace std::string_literals;
    const struct {
        // A std::string with its own length, so the NUL case stays three bytes long. Built from a
        // plain literal without the s suffix, it would end at the NUL and become the clean text
        // "a".
        std::string bytes;
        bool clean;
    } cases[] = {
        {"", true},
        {"\t\r\n", true},
        {"\x1F", false},          // U+001F
        {" ~", true},             // U+0020, U+007E
        {"\x7F", false},          // U+007F
        {"\xC2\x80", false},      // U+0080
        {"\xC2\x9F", false},      // U+009F
        {"\xC2\xA0", true},       // U+00A0
        {"\xC3\x9F", true},       // U+00DF: a C3 lead with a 9F continuation is no control
        {"a\0b"s, false},         // NUL
        {"\x0B", false},          // vertical tab
        {"\xEF\xBF\xBD", true},   // U+FFFD
        {"\xF0\x9F\x93\x9E", true},
        {"\xC0\x80", false},      // an overlong NUL
        {"\xED\xA0\x80", false},  // a surrogate
        {"\xE2\x82", false},      // cut short
        {"\xFF", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        const auto text = clean_text(as_bytes(c.bytes));
        EXPECT_EQ(text.has_value(), c.clean);
        if (text) {
            // Accepted text comes back byte for byte. Cleaning means accept or refuse here;
            // nothing is replaced, trimmed or normalised, which a replay of the same bytes depends
            // on.
            EXPECT_EQ(*text, c.bytes);
        }
    }
}

// Each offset is measured from the first event and not from the one before: 5250 - 5000 gives 250
// and 7000 - 5000 gives 2000. The reading at 4990 would give -10 and is held at 0, so the offsets
// of a run do not have to rise.
TEST(Capture, OffsetsCountFromTheFirstEvent) {
    SignallingCapture cap = open(seed_of(1), std::nullopt);
    // Opening does not fix a start time. The first event recorded does that, whatever its kind.
    EXPECT_FALSE(cap.start.has_value());
    record_input(cap, datagram(kOptions), at_ms(5000));
    record_wake(cap, at_ms(5250));
    record_wake(cap, at_ms(7000));
    record_wake(cap, at_ms(4990));  // a reading a little behind the latest one
    ASSERT_EQ(cap.start, at_ms(5000));
    // Stops the test on a wrong count, since the lines below index into the vector.
    ASSERT_EQ(cap.events.size(), 4u);
    const std::int64_t offsets[] = {0, 250, 2000, 0};
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(cap.events[i].offset, Duration::from_millis(offsets[i])) << i;
    const auto* first = std::get_if<captured::Datagram>(&cap.events[0].event);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->text, kOptions);
    EXPECT_EQ(first->source, addr("198.51.100.1:5060"));
    EXPECT_EQ(first->local, addr("192.0.2.1:5060"));
    EXPECT_TRUE(std::holds_alternative<captured::Wake>(cap.events[1].event));

    // Timer passes alone: the first one is the start.
    SignallingCapture idle = open(seed_of(1), std::nullopt);
    // Instants off the millisecond grid show that offsets keep full nanoseconds: 3,500,000,000 -
    // 1,000,000,001 = 2,499,999,999. Rounding to milliseconds anywhere on the way would lose the
    // last digits and shift replayed deadlines.
    record_wake(idle, Instant::from_nanos(1'000'000'001));
    record_wake(idle, Instant::from_nanos(3'500'000'000));
    ASSERT_EQ(idle.events.size(), 2u);
    EXPECT_EQ(idle.events[0].offset, Duration::zero());
    EXPECT_EQ(idle.events[1].offset, Duration::from_nanos(2'499'999'999));
}

TEST(Capture, FirstUncleanInputMarksItsIndexAndCaptureGoesOn) {
    using namespace std::string_literals;
    // Three ways to be unclean: a NUL, kept in the string by the s suffix; a lead byte with no
    // continuation after it; and U+0085, which is well-formed UTF-8 but a control character.
    const std::string bad[] = {"INVITE \0"s, "caf\xE9", "\xC2\x85"};
    for (const std::string& payload : bad) {
        for (const bool on_stream : {false, true}) {
            SCOPED_TRACE(testing::PrintToString(payload) + (on_stream ? " on a stream" : " in a datagram"));
            SignallingCapture cap = open(seed_of(2), std::nullopt);
            record_input(cap, datagram(kOptions), at_ms(0));
            record_wake(cap, at_ms(10));
            // Both branches name TransportInput because the conditional operator needs one common
            // type, and a Stream and a Datagram do not convert to each other.
            const endpoint::TransportInput unclean =
                on_stream ? endpoint::TransportInput{input::Stream{as_bytes(payload), 1}}
                          : endpoint::TransportInput{datagram(payload)};
            // input_event refuses the same input without a capture at hand, so the refusal comes
            // from the bytes and not from what was recorded before.
            EXPECT_FALSE(input_event(unclean).has_value());
            record_input(cap, unclean, at_ms(20));
            // The index is the place the input would have taken: the datagram is event 0 and the
            // wake event 1, so this one is 2. The outer parentheses keep the macro from splitting
            // its arguments at the comma inside the braces.
            EXPECT_EQ(cap.state, (CaptureState{Kind::Incomplete, 2}));
            // Later inputs are still appended; a second unclean one moves nothing.
            record_input(cap, input::Stream{as_bytes("REGISTER"), 1}, at_ms(30));
            // By now "REGISTER" is event 2, so marking again would move the index to 3. The check
            // below still expects 2, the first unclean input.
            record_input(cap, datagram("\x01"), at_ms(40));
            record_wake(cap, at_ms(50));
            EXPECT_EQ(cap.state, (CaptureState{Kind::Incomplete, 2}));
            // Four events remain from six calls: the datagram, the first wake, "REGISTER" and the
            // last wake. Unclean inputs leave no placeholder, so events[2] is the stream input at
            // 30 ms, and the marked index now belongs to the event that followed.
            ASSERT_EQ(cap.events.size(), 4u);
            EXPECT_EQ(cap.events[2].offset, Duration::from_millis(30));

            // finish takes the capture by move, so the checks on its state and events have to
            // stand before this line. An incomplete capture gives an error with the index in place
            // of the events.
            auto done = finish(std::move(cap));
            ASSERT_FALSE(done.has_value());
            EXPECT_EQ(done.error(), (CaptureError{CaptureError::Kind::Incomplete, 2}));
            EXPECT_EQ(done.error().message(), "frame 2 is not text, and a recording is text");
        }
    }
    // Unclean before anything else: index 0, and the start waits for a clean event.
    SignallingCapture cap = open(seed_of(2), std::nullopt);
    // An input that is not appended does not set the start either. Were 100 ms taken as the start,
    // the wake at 300 ms would get offset 200, and the first event of the run would no longer be
    // at 0.
    record_input(cap, datagram("\xFE"), at_ms(100));
    EXPECT_EQ(cap.state, (CaptureState{Kind::Incomplete, 0}));
    EXPECT_FALSE(cap.start.has_value());
    record_wake(cap, at_ms(300));
    EXPECT_EQ(cap.start, at_ms(300));
}

// Bound, Closed and Failed carry no text, so there is nothing to refuse and their fields are kept
// as given. Recording does not match them up: transport 6 carries a stream input below without
// ever being bound.
TEST(Capture, TransportEventsAreCopiedAsTheyAre) {
    SignallingCapture cap = open(seed_of(3), std::nullopt);
    record_input(cap, input::Bound{addr("192.0.2.1:5061"), addr("203.0.113.9:443"), 4, endpoint::Protocol::Tls},
                 at_ms(0));
    record_input(cap, input::Bound{addr("[2001:db8::1]:5060"), std::nullopt, 5, endpoint::Protocol::Udp}, at_ms(1));
    record_input(cap, input::Closed{4}, at_ms(2));
    record_input(cap, input::Failed{5}, at_ms(3));
    // A keep-alive ping is made of CR and LF alone, which count as clean text, so it is recorded
    // like any other stream input.
    record_input(cap, input::Stream{as_bytes("\r\n\r\n"), 6}, at_ms(4));
    ASSERT_EQ(cap.events.size(), 5u);
    const auto* tls = std::get_if<captured::Bound>(&cap.events[0].event);
    ASSERT_NE(tls, nullptr);
    EXPECT_EQ(tls->local, addr("192.0.2.1:5061"));
    EXPECT_EQ(tls->remote, addr("203.0.113.9:443"));
    EXPECT_EQ(tls->transport, 4u);
    EXPECT_EQ(tls->protocol, endpoint::Protocol::Tls);
    const auto* udp = std::get_if<captured::Bound>(&cap.events[1].event);
    ASSERT_NE(udp, nullptr);
    EXPECT_EQ(udp->local, addr("[2001:db8::1]:5060"));
    EXPECT_FALSE(udp->remote.has_value());
    EXPECT_EQ(udp->transport, 5u);
    ASSERT_TRUE(std::holds_alternative<captured::Closed>(cap.events[2].event));
    EXPECT_EQ(std::get<captured::Closed>(cap.events[2].event).transport, 4u);
    ASSERT_TRUE(std::holds_alternative<captured::Failed>(cap.events[3].event));
    EXPECT_EQ(std::get<captured::Failed>(cap.events[3].event).transport, 5u);
    const auto* pings = std::get_if<captured::Stream>(&cap.events[4].event);
    ASSERT_NE(pings, nullptr);
    EXPECT_EQ(pings->text, "\r\n\r\n");
    EXPECT_EQ(pings->transport, 6u);
    // Equality with a default state means that neither an unclean input nor a refused label was
    // noted on the way.
    EXPECT_EQ(cap.state, CaptureState{});
}

// A label follows a stricter rule than a message: tab, CR and LF, which clean_text lets through,
// are refused as well. An empty label is accepted, and so is text beyond ASCII.
TEST(Capture, LabelIsOneLineOfText) {
    const struct {
        std::string_view label;
        bool accepted;
    } cases[] = {
        {"support case 12", true},
        {"", true},
        {"caf\xC3\xA9 \xC2\xA0", true},
        {"two\nlines", false},
        {"cr\r", false},
        {"a\ttab", false},
        {"\x7F", false},
        {"\xC2\x9F", false},
        {"\xC3", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.label)));
        // A bad label does not make open fail. The refusal is kept in the capture's state and
        // comes out of finish.
        SignallingCapture cap = open(seed_of(4), as_bytes(c.label));
        // A message may hold line feeds although a label may not.
        record_input(cap, datagram("MESSAGE sip:a@b SIP/2.0\r\n\r\nline one\nline two"), at_ms(0));
        // The event is appended for refused labels too, so a caller can go on recording without
        // looking at the state after each call.
        EXPECT_EQ(cap.events.size(), 1u);
        auto done = finish(std::move(cap));
        if (c.accepted) {
            ASSERT_TRUE(done.has_value());
            EXPECT_EQ(done.value().label, std::string(c.label));
            EXPECT_EQ(done.value().events.size(), 1u);
        } else {
            ASSERT_FALSE(done.has_value());
            EXPECT_EQ(done.error().kind, CaptureError::Kind::LabelRefused);
            EXPECT_EQ(done.error().message(), "a note and a cue label are one line of text");
        }
    }
    // A refused capture stays refused when an unclean input follows.
    SignallingCapture cap = open(seed_of(4), as_bytes("a\nb"));
    record_input(cap, datagram("\0"), at_ms(0));
    EXPECT_EQ(cap.state.kind, Kind::LabelRefused);
    EXPECT_EQ(finish(std::move(cap)).error().kind, CaptureError::Kind::LabelRefused);
}

// A resolver answer is recorded by a call of its own and shares the clock of the other events:
// 1500 - 1000 gives offset 500. The order of its addresses is kept, as the vector comparison
// checks.
TEST(Capture, FinishedCaptureKeepsSeedLabelAndEvents) {
    SignallingCapture cap = open(seed_of(5), std::nullopt);
    record_wake(cap, at_ms(1000));
    record_resolved(cap,
                    captured::Resolved{endpoint::DialogId{{3, 7}},
                                       {addr("203.0.113.5:5060"), addr("203.0.113.6:5060")},
                                       endpoint::Protocol::Tcp},
                    at_ms(1500));
    auto done = finish(std::move(cap));
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done.value().seed, seed_of(5));
    EXPECT_FALSE(done.value().label.has_value());
    ASSERT_EQ(done.value().events.size(), 2u);
    EXPECT_EQ(done.value().events[1].offset, Duration::from_millis(500));
    const auto* answer = std::get_if<captured::Resolved>(&done.value().events[1].event);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->dialog, (endpoint::DialogId{{3, 7}}));
    EXPECT_EQ(answer->addresses,
              (std::vector<SocketAddress>{addr("203.0.113.5:5060"), addr("203.0.113.6:5060")}));
    EXPECT_EQ(answer->protocol, endpoint::Protocol::Tcp);
}

// ---- replay -------------------------------------------------------------------------------------

// What an endpoint gave, with the time relative to its run's first input.
struct Output {
    std::int64_t at_ms = 0;
    std::string what;
    // Lets EXPECT_EQ compare whole vectors of outputs, so a replay has to match in time, content
    // and order.
    friend bool operator==(const Output&, const Output&) = default;
};
// googletest finds this by argument-dependent lookup and uses it when a comparison fails.
// PrintToString escapes the line ends, which keeps each message on one line.
void PrintTo(const Output& o, std::ostream* os) { *os << "+" << o.at_ms << "ms " << testing::PrintToString(o.what); }

// Reduces an event to text that can be compared: the index of its alternative, then the text of a
// request or response if it has one. Events without a message are therefore compared by their type
// alone.
std::string describe(const endpoint::EndpointEvent& e) {
    return std::visit(
        [&e](const auto& ev) {
            std::string out = "event " + std::to_string(e.index());
            if constexpr (requires { ev.request.text(); }) out += " " + std::string(ev.request.text());
            if constexpr (requires { ev.response.text(); }) out += " " + std::string(ev.response.text());
            // Covers events that hold the response behind a pointer or optional, which may be
            // empty. The requires checks let one visitor serve types with different members.
            if constexpr (requires { ev.response->text(); }) {
                if (ev.response) out += " " + std::string(ev.response->text());
            }
            return out;
        },
        e);
}

// Empties both queues of the endpoint, messages first and then events. The live run and the replay
// both go through here after each input, so output is tied to the step that caused it and the two
// lists line up.
void collect(endpoint::Endpoint& ep, std::int64_t at, std::vector<Output>& out) {
    for (auto& q : endpoint::test::drain(ep)) {
        out.push_back({at, "to " + q.address.to_string() + " on " + std::to_string(q.transport) + ": " +
                               std::string(q.text())});
    }
    for (auto& e : endpoint::test::events(ep)) out.push_back({at, describe(e)});
}

// The wire form (CRLF line ends) of a message written with LF.
std::string wire(std::string_view text) { return std::string(as_text(endpoint::test::sip(text).bytes())); }

// The contact argument is a whole header line with its line end, or empty to leave the header out.
std::string invite(std::string_view branch, std::string_view call_id, std::string_view contact) {
    return wire(std::string("INVITE sip:me@192.0.2.1 SIP/2.0\nVia: SIP/2.0/UDP 198.51.100.1:5060;branch=") +
                std::string(branch) + "\nMax-Forwards: 70\nFrom: <sip:carol@198.51.100.1>;tag=far\n" +
                "To: <sip:me@192.0.2.1>\nCall-ID: " + std::string(call_id) + "\nCSeq: 1 INVITE\n" +
                std::string(contact) + "Content-Length: 0\n\n");
}

// The captured input again, as the receive path takes it; none for a timer pass.
std::optional<endpoint::TransportInput> as_input(const CapturedEvent& event) {
    return std::visit(
        [](const auto& ev) -> std::optional<endpoint::TransportInput> {
            using T = std::decay_t<decltype(ev)>;
            if constexpr (std::is_same_v<T, captured::Datagram>) {
                return input::Datagram{ev.source, ev.local, as_bytes(ev.text), ev.transport};
            } else if constexpr (std::is_same_v<T, captured::Stream>) {
                return input::Stream{as_bytes(ev.text), ev.transport};
            } else if constexpr (std::is_same_v<T, captured::Wake> || std::is_same_v<T, captured::Resolved>) {
                // Neither kind enters through receive. The replay treats the empty result as a
                // timer pass and expects a Wake there, so a run with a Resolved event would fail
                // that check.
                return std::nullopt;
            } else {
                // The other alternatives hold no text to turn back into bytes and convert to a
                // TransportInput directly.
                return endpoint::TransportInput{ev};
            }
        },
        event);
}

std::vector<Output> replay(const FinishedCapture& run, const Identifier& seed, Instant base) {
    auto created = endpoint::Endpoint::create({}, seed);
    EXPECT_TRUE(created.has_value());
    endpoint::Endpoint ep = std::move(*created);
    std::vector<Output> out;
    for (const CapturedInput& in : run.events) {
        // Only the offset is used, so base can be any instant. It stands in for the start of the
        // live run.
        const Instant now = base.saturating_add(in.offset);
        if (const auto transport_input = as_input(in.event)) {
            (void)ep.receive(*transport_input, now);
        } else {
            EXPECT_TRUE(std::holds_alternative<captured::Wake>(in.event));
            ep.handle_timeout(now);
        }
        collect(ep, in.offset.millis(), out);
    }
    return out;
}

TEST(CaptureReplay, SameSeedAndInputsGiveTheSameMessagesAndEvents) {
    endpoint::Endpoint live = endpoint::test::make_endpoint();
    // Taken before the endpoint sees its first input, so that what it draws during the run comes
    // from this seed. A draw made before the capture opens could not be repeated by the replay.
    const Identifier seed = live.reseed_identifiers();
    SignallingCapture cap = open(seed, as_bytes("replay check"));

    // A start other than zero, so that absolute times and offsets cannot be mistaken for each
    // other.
    const Instant start = at_ms(90'000);
    const std::string first = invite("z9hG4bKr1", "replay-1", "Contact: <sip:carol@198.51.100.1>\n");
    const std::string no_contact = invite("z9hG4bKr2", "replay-2", "");  // answered 400 with a drawn tag
    const std::string options = wire(
        "OPTIONS sip:me@192.0.2.1 SIP/2.0\nVia: SIP/2.0/UDP 198.51.100.1:5060;branch=z9hG4bKr3\n"
        "Max-Forwards: 70\nFrom: <sip:carol@198.51.100.1>;tag=far\nTo: <sip:me@192.0.2.1>\n"
        "Call-ID: replay-3\nCSeq: 1 OPTIONS\nContent-Length: 0\n\n");
    // The first step is at 0, which makes the capture's start equal to start. The times in seen,
    // counted from start, and those of the replay, counted from the first event, then agree.
    const struct {
        std::uint64_t at;
        endpoint::TransportInput input;
    } script[] = {
        {0, input::Bound{addr("192.0.2.1:5060"), std::nullopt, 0, endpoint::Protocol::Udp}},
        // A stream transport arms a keep-alive with a jitter drawn from the generator.
        {0, input::Bound{addr("192.0.2.1:5060"), addr("198.51.100.1:40000"), 1, endpoint::Protocol::Tcp}},
        {120, datagram(first)},
        {340, datagram(no_contact)},
        {1700, datagram(options)},
    };

    std::vector<Output> seen;
    for (const auto& step : script) {
        const Instant now = start.saturating_add(Duration::from_millis(static_cast<std::int64_t>(step.at)));
        record_input(cap, step.input, now);
        ASSERT_TRUE(live.receive(step.input, now));
        collect(live, static_cast<std::int64_t>(step.at), seen);
    }
    // Timer passes at every deadline up to 60 s: the OPTIONS' answer deadline and the pings.
    while (const auto due = live.next_deadline()) {
        // A keep-alive that arms itself again would keep this loop running, so it ends at 60 s,
        // which is 150,000 ms on the live clock.
        if (*due > start.saturating_add(Duration::from_secs(60))) break;
        // The exact deadline is recorded, so the replayed timer pass falls on the same nanosecond
        // of the run.
        record_wake(cap, *due);
        live.handle_timeout(*due);
        collect(live, due->duration_since(start).millis(), seen);
    }

    auto run = finish(std::move(cap));
    ASSERT_TRUE(run.has_value()) << run.error().message();
    EXPECT_EQ(run.value().label, "replay check");
    // The script gives five events, so at least two timer passes must have been recorded.
    EXPECT_GT(run.value().events.size(), std::size(script) + 1);
    // The run shows what the seed decides: a tag it drew and a ping its jitter timed.
    const auto holds = [&seen](std::string_view text) {
        return std::any_of(seen.begin(), seen.end(), [text](const Output& o) {
            return o.what.find(text) != std::string::npos;
        });
    };
    // Without these two, the comparison could succeed on a run in which the seed decided nothing.
    ASSERT_TRUE(holds("SIP/2.0 400 Missing Contact"));
    // The ": " is the end of the prefix written by collect, so this finds a message that starts
    // with the two line ends. Without it the blank line after any SIP header block would match.
    ASSERT_TRUE(holds(": \r\n\r\n"));

    // Offsets carry the run: the replay's clock starts elsewhere.
    EXPECT_EQ(replay(run.value(), run.value().seed, at_ms(7'000'000)), seen);
    // Another seed draws other tags and times the pings elsewhere.
    EXPECT_NE(replay(run.value(), seed_of(9), at_ms(7'000'000)), seen);
}

}  // namespace
}  // namespace brenvo::capture
