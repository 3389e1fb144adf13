// Regression: a request of a dialog whose TCP connection had closed was lost:
// the ACK of a 2xx still queued went out under the closed transport, so the far
// end's 2xx went unacknowledged, and a BYE (or re-INVITE, UPDATE, INFO) failed
// on the closed connection, so the far end's call never ended. Each now goes
// over a new connection to the same place, once, with its Via on that connection.
#include <gtest/gtest.h>

#include "peer.h"

namespace brenvo::endpoint {
namespace {

using namespace test;

const SocketAddress kLocal = addr("192.0.2.1:5060");
const SocketAddress kFar = addr("198.51.100.1:5060");
constexpr TransportId kCall = 1;
constexpr TransportId kOther = 2;
// The tests' moments start here, 64*T1 after the call's own ACK went: that one
// no longer goes again when the connection ends.
constexpr std::uint64_t kT = 40'000;

enum class Method { Ack, Bye, Reinvite, Update, Info };

// A call this end placed over the TCP connection kCall, answered and (but for
// the ACK's own row) acknowledged at once.
struct Call {
    Endpoint ep = make_endpoint();
    DialogId dialog;
    explicit Call(bool second_connection, bool acknowledged) {
        EXPECT_TRUE(ep.receive(input::Bound{kLocal, std::nullopt, 0, Protocol::Udp}, at_ms(0)));
        EXPECT_TRUE(ep.receive(input::Bound{addr("192.0.2.1:40001"), kFar, kCall, Protocol::Tcp}, at_ms(0)));
        if (second_connection) {
            EXPECT_TRUE(ep.receive(input::Bound{addr("192.0.2.1:40002"), kFar, kOther, Protocol::Tcp}, at_ms(0)));
        }
        auto spec = builder::request_new(*message::parse_method("INVITE"), *uri::parse_owned("sip:bob@198.51.100.1"),
                                         kCall, kFar);
        spec = builder::request_with_to(std::move(spec), "<sip:bob@198.51.100.1>");
        spec = builder::request_with_from(std::move(spec), "<sip:alice@192.0.2.1>");
        spec = builder::request_with_contact(std::move(spec), "<sip:alice@192.0.2.1;transport=tcp>");
        EXPECT_TRUE(ep.send_invite(spec, at_ms(0)));
        const auto sent = drain(ep);
        EXPECT_EQ(sent.size(), 1u);
        const std::string ok =
            crlf_of(answer_to(wire(sent.at(0).text()), 200, "b1", "Contact: <sip:bob@198.51.100.1;transport=tcp>\n"));
        EXPECT_TRUE(ep.receive(input::Stream{as_bytes(ok), kCall}, at_ms(10)));
        const auto established = only<event::Established>(events(ep));
        EXPECT_EQ(established.size(), 1u);
        dialog = established.at(0).dialog;
        if (acknowledged) {
            EXPECT_TRUE(ep.send_ack(dialog, std::nullopt, at_ms(15)));
            EXPECT_EQ(drain(ep).size(), 1u);
        }
        (void)events(ep);
    }
    // Sends the request; the transaction it opened, none for the ACK.
    std::optional<SlotHandle> send(Method m, std::uint64_t ms) {
        auto in_dialog = [&](std::string_view name) {
            return builder::dialog_request_new(*message::parse_method(name));
        };
        switch (m) {
            case Method::Ack: EXPECT_TRUE(ep.send_ack(dialog, std::nullopt, at_ms(ms))); return std::nullopt;
            case Method::Bye: return ep.send_bye(dialog, in_dialog("BYE"), at_ms(ms)).value();
            case Method::Reinvite:
                return ep
                    .send_reinvite(dialog,
                                   builder::dialog_request_with_contact(in_dialog("INVITE"),
                                                                        "<sip:alice@192.0.2.1;transport=tcp>"),
                                   at_ms(ms))
                    .value();
            case Method::Update: return ep.send_in_dialog(dialog, in_dialog("UPDATE"), at_ms(ms)).value();
            case Method::Info: return ep.send_in_dialog(dialog, in_dialog("INFO"), at_ms(ms)).value();
        }
        return std::nullopt;
    }
};

struct Out {
    std::string first_line;
    TransportId transport;
    SocketAddress address;
    friend bool operator==(const Out&, const Out&) = default;
};
std::ostream& operator<<(std::ostream& os, const Out& o) {
    return os << o.first_line << " on " << o.transport << " to " << o.address.to_string();
}

std::vector<Out> lines(const std::vector<QueuedTransmit>& sent) {
    std::vector<Out> out;
    for (const auto& q : sent) {
        const std::string_view text = q.text();
        out.push_back({std::string(text.substr(0, text.find('\r'))), q.transport, q.address});
    }
    return out;
}

std::string via_of(const QueuedTransmit& q) {
    return header(wire(q.text()), message::HeaderName(message::HeaderName::Tag::Via));
}

std::string branch_of(const std::string& via) { return via.substr(via.find(";branch=")); }

// How the transaction ended, when it failed.
std::optional<FailureReason> failure_of(const std::vector<EndpointEvent>& seen, SlotHandle t) {
    for (const auto& f : only<event::RequestFailed>(seen)) {
        if (f.transaction == t) return f.reason;
    }
    for (const auto& f : only<event::ReinviteFailed>(seen)) {
        if (f.invite == t) return f.reason;
    }
    return std::nullopt;
}

// Whether the far end's 200 reached the transaction.
bool answered(const std::vector<EndpointEvent>& seen, SlotHandle t) {
    for (const auto& r : only<event::Response>(seen)) {
        if (r.transaction == t && r.status == 200) return true;
    }
    for (const auto& r : only<event::ReinviteAnswered>(seen)) {
        if (r.invite == t && r.status == 200) return true;
    }
    return false;
}

struct Kind {
    const char* what;
    Method method;
    const char* first_line;
};
const Kind kKinds[] = {
    {"ACK", Method::Ack, "ACK sip:bob@198.51.100.1;transport=tcp SIP/2.0"},
    {"BYE", Method::Bye, "BYE sip:bob@198.51.100.1;transport=tcp SIP/2.0"},
    {"re-INVITE", Method::Reinvite, "INVITE sip:bob@198.51.100.1;transport=tcp SIP/2.0"},
    {"UPDATE", Method::Update, "UPDATE sip:bob@198.51.100.1;transport=tcp SIP/2.0"},
    {"INFO", Method::Info, "INFO sip:bob@198.51.100.1;transport=tcp SIP/2.0"},
};

// When the connection ended: with the request still queued, after it went and
// before any answer, or before it was sent at all.
enum class Cut { Queued, HandedOut, BeforeSending };
struct Moment {
    const char* what;
    Cut cut;
};
const Moment kMoments[] = {
    {"queued when the connection closed", Cut::Queued},
    {"handed out, unanswered when the connection closed", Cut::HandedOut},
    {"sent after the connection closed", Cut::BeforeSending},
};

// Ends kCall at the moment given, with the request sent; what went out on kCall before the close.
std::optional<SlotHandle> send_and_cut(Call& c, Method m, Cut cut, std::vector<QueuedTransmit>* first) {
    std::optional<SlotHandle> t;
    if (cut == Cut::BeforeSending) {
        EXPECT_TRUE(c.ep.receive(input::Closed{kCall}, at_ms(kT + 20)));
        t = c.send(m, kT + 30);
    } else {
        t = c.send(m, kT + 20);
        if (cut == Cut::HandedOut) *first = drain(c.ep);
        EXPECT_TRUE(c.ep.receive(input::Closed{kCall}, at_ms(kT + 30)));
    }
    return t;
}

// The request waits for a new connection to the same place, goes out on it
// whichever number the application binds it under with the Via of that
// connection (its branch kept), and its answer there reaches its transaction.
TEST(DialogReconnect, ARequestWhoseConnectionEndedGoesOnANewConnectionToTheSamePlace) {
    struct Rebind {
        const char* what;
        TransportId number;
    };
    const Rebind rebinds[] = {{"the same number bound again", kCall}, {"a new number", 7}};
    for (const Kind& k : kKinds) {
        for (const Moment& m : kMoments) {
            for (const Rebind& r : rebinds) {
                SCOPED_TRACE(std::string(k.what) + ", " + m.what + ", " + r.what);
                Call c(false, k.method != Method::Ack);
                std::vector<QueuedTransmit> first;
                const auto t = send_and_cut(c, k.method, m.cut, &first);
                // Nothing more is handed out under the closed connection; a new one is asked for.
                EXPECT_TRUE(drain(c.ep).empty());
                const auto wanted = only<event::TransportWanted>(events(c.ep));
                ASSERT_EQ(wanted.size(), 1u);
                EXPECT_EQ(wanted[0].protocol, Protocol::Tcp);
                EXPECT_EQ(wanted[0].destination, kFar);
                EXPECT_EQ(c.ep.awaiting_connection(), 1u);
                // A connection elsewhere takes nothing.
                const input::Bound elsewhere{addr("192.0.2.1:40003"), addr("198.51.100.9:5060"), 9, Protocol::Tcp};
                ASSERT_TRUE(c.ep.receive(elsewhere, at_ms(kT + 40)));
                EXPECT_TRUE(drain(c.ep).empty());
                ASSERT_TRUE(
                    c.ep.receive(input::Bound{addr("192.0.2.1:40004"), kFar, r.number, Protocol::Tcp}, at_ms(kT + 50)));
                const auto again = drain(c.ep);
                ASSERT_EQ(lines(again), (std::vector<Out>{{k.first_line, r.number, kFar}}));
                const std::string via = via_of(again[0]);
                EXPECT_EQ(via.rfind("SIP/2.0/TCP 192.0.2.1:40004;branch=z9hG4bK", 0), 0u) << via;
                if (!first.empty()) {
                    EXPECT_EQ(branch_of(via), branch_of(via_of(first.at(0))));
                }
                EXPECT_EQ(c.ep.awaiting_connection(), 0u);
                // Once sent it is gone: the next connection there gets nothing.
                ASSERT_TRUE(
                    c.ep.receive(input::Bound{addr("192.0.2.1:40005"), kFar, 11, Protocol::Tcp}, at_ms(kT + 60)));
                EXPECT_TRUE(drain(c.ep).empty());
                if (!t) continue;
                const std::string ok = crlf_of(answer_to(wire(again[0].text()), 200));
                ASSERT_TRUE(c.ep.receive(input::Stream{as_bytes(ok), r.number}, at_ms(kT + 70)));
                const auto seen = events(c.ep);
                EXPECT_TRUE(answered(seen, *t));
                EXPECT_FALSE(failure_of(seen, *t));
            }
        }
    }
}

// With another connection to the far end open the request moves there at once;
// a response stays with the connection it was for.
TEST(DialogReconnect, ARequestGoesOnAnotherOpenConnectionToTheSamePlaceAtOnce) {
    for (const Kind& k : kKinds) {
        SCOPED_TRACE(k.what);
        Call c(true, k.method != Method::Ack);
        const std::string options = crlf_of(peer_request("OPTIONS", "z9hG4bKo1", 1, "", "", "o-1", "TCP"));
        ASSERT_TRUE(c.ep.receive(input::Stream{as_bytes(options), kCall}, at_ms(kT + 11)));
        const auto offered = only<event::IncomingOutOfDialog>(events(c.ep));
        ASSERT_EQ(offered.size(), 1u);
        const auto t = c.send(k.method, kT + 20);
        ASSERT_TRUE(
            c.ep.respond(offered.at(0).transaction, builder::ResponseSpec(message::StatusCode{200}), at_ms(kT + 21)));
        ASSERT_TRUE(c.ep.receive(input::Closed{kCall}, at_ms(kT + 30)));
        const auto sent = drain(c.ep);
        ASSERT_EQ(lines(sent), (std::vector<Out>{{"SIP/2.0 200 OK", kCall, kFar}, {k.first_line, kOther, kFar}}));
        EXPECT_TRUE(only<event::TransportWanted>(events(c.ep)).empty());
        EXPECT_EQ(via_of(sent[1]).rfind("SIP/2.0/TCP 192.0.2.1:40002;", 0), 0u) << via_of(sent[1]);
        if (!t) continue;
        const std::string ok = crlf_of(answer_to(wire(sent[1].text()), 200));
        ASSERT_TRUE(c.ep.receive(input::Stream{as_bytes(ok), kOther}, at_ms(kT + 40)));
        EXPECT_TRUE(answered(events(c.ep), *t));
    }
}

// A request goes on new connections while they close under it, but waits no
// longer than its transaction (an ACK: 64*T1): then it fails as a request whose
// transport failed, and a connection bound afterwards takes nothing.
TEST(DialogReconnect, ARequestWithNoConnectionThatStaysUpFailsWithItsTransport) {
    struct Case {
        const char* what;
        bool bound_and_closed;  // a new connection comes up and closes before the answer
    };
    const Case cases[] = {
        {"no connection comes", false},
        {"the new connection closes too", true},
    };
    for (const Kind& k : kKinds) {
        for (const Case& cs : cases) {
            for (const Moment& m : kMoments) {
                SCOPED_TRACE(std::string(k.what) + ", " + cs.what + ", " + m.what);
                Call c(false, k.method != Method::Ack);
                std::vector<QueuedTransmit> first;
                const auto t = send_and_cut(c, k.method, m.cut, &first);
                (void)events(c.ep);
                std::vector<EndpointEvent> seen;
                if (cs.bound_and_closed) {
                    ASSERT_TRUE(
                        c.ep.receive(input::Bound{addr("192.0.2.1:40004"), kFar, 7, Protocol::Tcp}, at_ms(kT + 50)));
                    EXPECT_EQ(lines(drain(c.ep)), (std::vector<Out>{{k.first_line, 7, kFar}}));
                    ASSERT_TRUE(c.ep.receive(input::Closed{7}, at_ms(kT + 60)));
                    // Asked for again, and still waiting.
                    EXPECT_EQ(only<event::TransportWanted>(events(c.ep)).size(), 1u);
                    EXPECT_EQ(c.ep.awaiting_connection(), 1u);
                }
                c.ep.handle_timeout(at_ms(kT + 40'000));
                seen = events(c.ep);
                if (t) {
                    EXPECT_EQ(failure_of(seen, *t), FailureReason::TransportFailed);
                    EXPECT_EQ(c.ep.counters().transactions_timed_out, 0u);
                    EXPECT_EQ(c.ep.awaiting_connection(), 0u);
                }
                ASSERT_TRUE(
                    c.ep.receive(input::Bound{addr("192.0.2.1:40005"), kFar, 11, Protocol::Tcp}, at_ms(kT + 40'100)));
                EXPECT_TRUE(drain(c.ep).empty());
                EXPECT_EQ(c.ep.awaiting_connection(), 0u);
            }
        }
    }
}

// A stream delivers in order: once the far end has answered a request sent over
// the connection after the ACK, the ACK reached it as well, and a close after that
// asks for no new connection (as at the end of every call the far end hangs up
// its side of). Without that answer both go again, in their order.
TEST(DialogReconnect, AnAckFollowedByAnAnsweredRequestIsNotCarried) {
    const struct {
        const char* what;
        bool bye_answered;
    } cases[] = {{"the BYE after it answered", true}, {"the BYE after it unanswered", false}};
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.what);
        Call c(false, false);
        EXPECT_TRUE(c.ep.send_ack(c.dialog, std::nullopt, at_ms(20)));
        const auto bye = c.send(Method::Bye, 25);
        ASSERT_TRUE(bye);
        const auto went = drain(c.ep);
        ASSERT_EQ(went.size(), 2u);
        if (cs.bye_answered) {
            const std::string ok = crlf_of(answer_to(wire(went.at(1).text()), 200));
            ASSERT_TRUE(c.ep.receive(input::Stream{as_bytes(ok), kCall}, at_ms(28)));
            EXPECT_TRUE(answered(events(c.ep), *bye));
        }
        ASSERT_TRUE(c.ep.receive(input::Closed{kCall}, at_ms(30)));
        EXPECT_EQ(only<event::TransportWanted>(events(c.ep)).size(), cs.bye_answered ? 0u : 1u);
        EXPECT_EQ(c.ep.awaiting_connection(), cs.bye_answered ? 0u : 2u);
        ASSERT_TRUE(c.ep.receive(input::Bound{addr("192.0.2.1:40006"), kFar, 5, Protocol::Tcp}, at_ms(40)));
        const std::vector<Out> expected =
            cs.bye_answered ? std::vector<Out>{}
                            : std::vector<Out>{{kKinds[0].first_line, 5, kFar}, {kKinds[1].first_line, 5, kFar}};
        EXPECT_EQ(lines(drain(c.ep)), expected);
    }
}

}  // namespace
}  // namespace brenvo::endpoint
