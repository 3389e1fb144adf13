// Regression: a request outside a dialog, the INVITE that makes one included,
// whose TCP connection ended before any response failed for good, and the far
// end's INVITE server transaction, still unanswered, failed with the
// connection: both sides ended the call as unreachable. Now the user agent,
// with no other located target left, has the request go again to the same place
// on a new connection with its Via as it was (branch and sent-by), within the
// Timer B or F it started with; the far end's transaction waits for that repeat
// and answers over the connection it came on, or over one to the Via's address
// (RFC 3261 17.2.3, 18.2.2).
//
// And a dialog's new connection went to the port the far end had connected from,
// not to the next hop its route set or Contact names (RFC 3261 12.2.1.1).
#include <gtest/gtest.h>

#include "peer.h"

namespace brenvo::endpoint {
namespace {

using namespace test;

const SocketAddress kLocal = addr("192.0.2.1:5060");
const SocketAddress kFar = addr("198.51.100.1:5060");
constexpr TransportId kCall = 1;
constexpr TransportId kOther = 2;

enum class Method { Invite, Message };

struct Client {
    Endpoint ep = make_endpoint();
    explicit Client(bool second_connection) {
        EXPECT_TRUE(ep.receive(input::Bound{kLocal, std::nullopt, 0, Protocol::Udp}, at_ms(0)));
        EXPECT_TRUE(ep.receive(input::Bound{addr("192.0.2.1:40001"), kFar, kCall, Protocol::Tcp}, at_ms(0)));
        if (second_connection) {
            EXPECT_TRUE(ep.receive(input::Bound{addr("192.0.2.1:40002"), kFar, kOther, Protocol::Tcp}, at_ms(0)));
        }
    }
    SlotHandle send(Method m, std::uint64_t ms) {
        const char* name = m == Method::Invite ? "INVITE" : "MESSAGE";
        auto spec = builder::request_new(*message::parse_method(name),
                                         *uri::parse_owned("sip:bob@198.51.100.1;transport=tcp"), kCall, kFar);
        spec = builder::request_with_to(std::move(spec), "<sip:bob@198.51.100.1>");
        spec = builder::request_with_from(std::move(spec), "<sip:alice@192.0.2.1>");
        spec = builder::request_with_contact(std::move(spec), "<sip:alice@192.0.2.1;transport=tcp>");
        if (m == Method::Invite) return ep.send_invite(spec, at_ms(ms)).value();
        return ep.send_request(spec, at_ms(ms)).value();
    }
};

TransactionId id_of(Method m, SlotHandle h) {
    return TransactionId{m == Method::Invite ? TransactionId::Kind::InviteClient : TransactionId::Kind::NonInviteClient,
                         h};
}

std::string first_line(const QueuedTransmit& q) {
    const std::string_view text = q.text();
    return std::string(text.substr(0, text.find('\r')));
}

std::string via_of(const QueuedTransmit& q) {
    return header(wire(q.text()), message::HeaderName(message::HeaderName::Tag::Via));
}

std::optional<FailureReason> failure_of(const std::vector<EndpointEvent>& seen, SlotHandle t) {
    for (const auto& f : only<event::RequestFailed>(seen)) {
        if (f.transaction == t) return f.reason;
    }
    for (const auto& f : only<event::Failed>(seen)) {
        if (f.invite == t) return f.reason;
    }
    return std::nullopt;
}

// Whether the far end's 200 reached the transaction: a dialog for the INVITE, a response for the MESSAGE.
bool answered(const std::vector<EndpointEvent>& seen, SlotHandle t) {
    for (const auto& r : only<event::Response>(seen)) {
        if (r.transaction == t && r.status == 200) return true;
    }
    for (const auto& e : only<event::Established>(seen)) {
        if (e.invite == t && e.status == 200) return true;
    }
    return false;
}

std::string ok_to(Method m, const QueuedTransmit& request) {
    return crlf_of(answer_to(wire(request.text()), 200, "b1",
                             m == Method::Invite ? "Contact: <sip:bob@198.51.100.1;transport=tcp>\n" : ""));
}

struct Kind {
    const char* what;
    Method method;
    const char* first_line;
};
const Kind kKinds[] = {
    {"INVITE", Method::Invite, "INVITE sip:bob@198.51.100.1;transport=tcp SIP/2.0"},
    {"MESSAGE", Method::Message, "MESSAGE sip:bob@198.51.100.1;transport=tcp SIP/2.0"},
};

// The request was still queued when the connection ended, or handed out with no answer yet.
struct Moment {
    const char* what;
    bool handed_out;
};
const Moment kMoments[] = {{"queued when the connection closed", false},
                           {"handed out, unanswered when the connection closed", true}};

// The user agent hears of the loss as now (to fail over when another target is
// left); with none, the request goes again on a new connection to the same place
// whichever number it is bound under, byte for byte with the Via it had, and the
// answer over the new connection reaches the new transaction.
TEST(RequestReconnect, ARequestCutBeforeAnyResponseGoesAgainWithItsViaOnANewConnection) {
    struct Rebind {
        const char* what;
        TransportId number;
    };
    const Rebind rebinds[] = {{"the same number bound again", kCall}, {"a new number", 7}};
    for (const Kind& k : kKinds) {
        for (const Moment& m : kMoments) {
            for (const Rebind& r : rebinds) {
                SCOPED_TRACE(std::string(k.what) + ", " + m.what + ", " + r.what);
                Client c(false);
                const SlotHandle first = c.send(k.method, 10);
                std::vector<QueuedTransmit> went;
                if (m.handed_out) went = drain(c.ep);
                ASSERT_TRUE(c.ep.receive(input::Closed{kCall}, at_ms(20)));
                EXPECT_EQ(failure_of(events(c.ep), first), FailureReason::TransportFailed);
                const auto again = c.ep.retry_on_new_connection(id_of(k.method, first), at_ms(25));
                ASSERT_TRUE(again) << again.error().message();
                EXPECT_EQ(again->kind, id_of(k.method, first).kind);
                // Nothing goes under the closed connection; a new one is asked for.
                EXPECT_TRUE(drain(c.ep).empty());
                const auto wanted = only<event::TransportWanted>(events(c.ep));
                ASSERT_EQ(wanted.size(), 1u);
                EXPECT_EQ(wanted[0].protocol, Protocol::Tcp);
                EXPECT_EQ(wanted[0].destination, kFar);
                EXPECT_EQ(c.ep.awaiting_connection(), 1u);
                ASSERT_TRUE(
                    c.ep.receive(input::Bound{addr("192.0.2.1:40004"), kFar, r.number, Protocol::Tcp}, at_ms(30)));
                const auto out = drain(c.ep);
                ASSERT_EQ(out.size(), 1u);
                EXPECT_EQ(first_line(out[0]), k.first_line);
                EXPECT_EQ(out[0].transport, r.number);
                const std::string via = via_of(out[0]);
                EXPECT_EQ(via.rfind("SIP/2.0/TCP 192.0.2.1:40001;branch=z9hG4bK", 0), 0u) << via;
                if (!went.empty()) {
                    EXPECT_EQ(out[0].text(), went.at(0).text());
                }
                EXPECT_EQ(c.ep.awaiting_connection(), 0u);
                const std::string ok = ok_to(k.method, out[0]);
                ASSERT_TRUE(c.ep.receive(input::Stream{as_bytes(ok), r.number}, at_ms(40)));
                const auto seen = events(c.ep);
                EXPECT_TRUE(answered(seen, again->slot));
                EXPECT_FALSE(failure_of(seen, again->slot));
            }
        }
    }
}

// With another connection to the same place open, the request goes on it at once.
TEST(RequestReconnect, ARequestGoesOnAnotherOpenConnectionToTheSamePlaceAtOnce) {
    for (const Kind& k : kKinds) {
        SCOPED_TRACE(k.what);
        Client c(true);
        const SlotHandle first = c.send(k.method, 10);
        const auto went = drain(c.ep);
        ASSERT_EQ(went.size(), 1u);
        ASSERT_TRUE(c.ep.receive(input::Closed{kCall}, at_ms(20)));
        (void)events(c.ep);
        const auto again = c.ep.retry_on_new_connection(id_of(k.method, first), at_ms(25));
        ASSERT_TRUE(again);
        const auto out = drain(c.ep);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].transport, kOther);
        EXPECT_EQ(out[0].text(), went[0].text());
        EXPECT_TRUE(only<event::TransportWanted>(events(c.ep)).empty());
        const std::string ok = ok_to(k.method, out[0]);
        ASSERT_TRUE(c.ep.receive(input::Stream{as_bytes(ok), kOther}, at_ms(40)));
        EXPECT_TRUE(answered(events(c.ep), again->slot));
    }
}

// What the retry is held to: only a request that had no response yet, only
// within its Timer B or F (64*T1 from the first send, 32 s here), and again each
// time a new connection ends under it within that time.
TEST(RequestReconnect, ARetryIsHeldToTheLostTransactionsTimer) {
    for (const Kind& k : kKinds) {
        SCOPED_TRACE(k.what);
        {
            SCOPED_TRACE("a provisional response came first");
            Client c(false);
            const SlotHandle first = c.send(k.method, 0);
            const auto went = drain(c.ep);
            const std::string trying = crlf_of(answer_to(wire(went.at(0).text()), 100, ""));
            ASSERT_TRUE(c.ep.receive(input::Stream{as_bytes(trying), kCall}, at_ms(10)));
            ASSERT_TRUE(c.ep.receive(input::Closed{kCall}, at_ms(20)));
            EXPECT_EQ(failure_of(events(c.ep), first), FailureReason::TransportFailed);
            const auto again = c.ep.retry_on_new_connection(id_of(k.method, first), at_ms(25));
            ASSERT_FALSE(again);
            EXPECT_EQ(again.error().kind, SendError::Kind::UnknownTransport);
        }
        {
            SCOPED_TRACE("no connection comes before its timer runs out");
            Client c(false);
            const SlotHandle first = c.send(k.method, 0);
            (void)drain(c.ep);
            ASSERT_TRUE(c.ep.receive(input::Closed{kCall}, at_ms(20)));
            (void)events(c.ep);
            const auto again = c.ep.retry_on_new_connection(id_of(k.method, first), at_ms(5'000));
            ASSERT_TRUE(again);
            c.ep.handle_timeout(at_ms(31'999));
            EXPECT_FALSE(failure_of(events(c.ep), again->slot));
            c.ep.handle_timeout(at_ms(32'000));
            EXPECT_EQ(failure_of(events(c.ep), again->slot), FailureReason::TransportFailed);
            EXPECT_EQ(c.ep.counters().transactions_timed_out, 0u);
            EXPECT_EQ(c.ep.awaiting_connection(), 0u);
            ASSERT_TRUE(c.ep.receive(input::Bound{addr("192.0.2.1:40004"), kFar, 7, Protocol::Tcp}, at_ms(32'100)));
            EXPECT_TRUE(drain(c.ep).empty());
        }
        {
            SCOPED_TRACE("asked for once its timer ran out");
            Client c(false);
            const SlotHandle first = c.send(k.method, 0);
            ASSERT_TRUE(c.ep.receive(input::Closed{kCall}, at_ms(20)));
            (void)events(c.ep);
            EXPECT_FALSE(c.ep.retry_on_new_connection(id_of(k.method, first), at_ms(32'000)));
        }
        {
            SCOPED_TRACE("the new connection ends too");
            Client c(false);
            const SlotHandle first = c.send(k.method, 0);
            const auto went = drain(c.ep);
            ASSERT_TRUE(c.ep.receive(input::Closed{kCall}, at_ms(20)));
            (void)events(c.ep);
            const auto again = c.ep.retry_on_new_connection(id_of(k.method, first), at_ms(25));
            ASSERT_TRUE(again);
            ASSERT_TRUE(c.ep.receive(input::Bound{addr("192.0.2.1:40004"), kFar, 7, Protocol::Tcp}, at_ms(30)));
            EXPECT_EQ(drain(c.ep).size(), 1u);
            ASSERT_TRUE(c.ep.receive(input::Closed{7}, at_ms(40)));
            EXPECT_EQ(failure_of(events(c.ep), again->slot), FailureReason::TransportFailed);
            const auto third = c.ep.retry_on_new_connection(id_of(k.method, again->slot), at_ms(45));
            ASSERT_TRUE(third);
            ASSERT_TRUE(c.ep.receive(input::Bound{addr("192.0.2.1:40005"), kFar, 8, Protocol::Tcp}, at_ms(50)));
            const auto out = drain(c.ep);
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0].text(), went.at(0).text());
            const std::string ok = ok_to(k.method, out[0]);
            ASSERT_TRUE(c.ep.receive(input::Stream{as_bytes(ok), 8}, at_ms(60)));
            EXPECT_TRUE(answered(events(c.ep), third->slot));
        }
    }
}

// ---- the far end's side: the INVITE server transaction -------------------------------------------

// The far end at 198.51.100.1 connected from port 40000; its Via names its listening port 5060.
struct Server {
    Peer peer;
    SlotHandle invite;
    std::string text = peer_request("INVITE", "z9hG4bKs1", 1, "", "Contact: <sip:carol@198.51.100.1;transport=tcp>\n",
                                    "in-1", "TCP");
    Server() {
        peer.stream(text, 10);
        const auto offered = only<event::IncomingInvite>(events(peer.ep));
        EXPECT_EQ(offered.size(), 1u);
        invite = offered.at(0).transaction;
        EXPECT_EQ(peer.sent(), (std::vector<std::string>{"SIP/2.0 100 Trying"}));
    }
    void repeat_on(TransportId t, std::uint64_t ms) {
        const std::string bytes = crlf_of(text);
        EXPECT_TRUE(peer.ep.receive(input::Stream{as_bytes(bytes), t}, at_ms(ms)));
    }
    std::string answer(std::uint64_t ms) {
        builder::ResponseSpec ok(message::StatusCode{200});
        ok.contact = "<sip:me@192.0.2.1;transport=tcp>";
        EXPECT_TRUE(peer.ep.respond_invite(invite, ok, at_ms(ms)));
        return "SIP/2.0 200 OK";
    }
};

struct Out {
    std::string first_line;
    TransportId transport;
    friend bool operator==(const Out&, const Out&) = default;
};
std::ostream& operator<<(std::ostream& os, const Out& o) { return os << o.first_line << " on " << o.transport; }

std::vector<Out> outs(Endpoint& ep) {
    std::vector<Out> out;
    for (const auto& q : drain(ep)) out.push_back({first_line(q), q.transport});
    return out;
}

bool ended(const std::vector<EndpointEvent>& seen, SlotHandle invite) {
    for (const auto& t : only<event::TransactionTerminated>(seen)) {
        if (t.transaction == TransactionId{TransactionId::Kind::InviteServer, invite}) return true;
    }
    return false;
}

// The unanswered INVITE server transaction outlives its connection: the repeat
// over a new connection is matched to it (no second call), and its responses go
// there; one given while no connection is open goes over one to the Via's
// address, asked for, or over the repeat's.
TEST(InviteServerReconnect, AnUnansweredInviteOutlivesItsConnectionAndAnswersOverTheNextOne) {
    const input::Bound repeat_connection{addr("192.0.2.1:5060"), addr("198.51.100.1:40010"), 3, Protocol::Tcp};
    const input::Bound via_connection{addr("192.0.2.1:40020"), kFar, 4, Protocol::Tcp};
    {
        SCOPED_TRACE("the repeat comes before the answer");
        Server s;
        ASSERT_TRUE(s.peer.ep.receive(input::Closed{kPeerTcp}, at_ms(20)));
        EXPECT_FALSE(ended(events(s.peer.ep), s.invite));
        ASSERT_TRUE(s.peer.ep.receive(repeat_connection, at_ms(30)));
        s.repeat_on(3, 40);
        EXPECT_TRUE(only<event::IncomingInvite>(events(s.peer.ep)).empty());
        EXPECT_EQ(outs(s.peer.ep), (std::vector<Out>{{"SIP/2.0 100 Trying", 3}}));
        s.answer(50);
        EXPECT_EQ(outs(s.peer.ep), (std::vector<Out>{{"SIP/2.0 200 OK", 3}}));
    }
    {
        SCOPED_TRACE("answered while no connection is open, then the repeat");
        Server s;
        ASSERT_TRUE(s.peer.ep.receive(input::Closed{kPeerTcp}, at_ms(20)));
        s.answer(30);
        EXPECT_TRUE(drain(s.peer.ep).empty());
        const auto wanted = only<event::TransportWanted>(events(s.peer.ep));
        ASSERT_EQ(wanted.size(), 1u);
        EXPECT_EQ(wanted[0].destination, kFar);
        ASSERT_TRUE(s.peer.ep.receive(repeat_connection, at_ms(40)));
        EXPECT_TRUE(drain(s.peer.ep).empty());
        s.repeat_on(3, 50);
        const auto out = drain(s.peer.ep);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(first_line(out[0]), "SIP/2.0 200 OK");
        EXPECT_EQ(out[0].transport, 3u);
        const std::string to = header(wire(out[0].text()), message::HeaderName(message::HeaderName::Tag::To));
        const std::string tag = to.substr(to.find(";tag=") + 5);
        const std::string ack = crlf_of(peer_request("ACK", "z9hG4bKs1ack", 1, tag, "", "in-1", "TCP"));
        ASSERT_TRUE(s.peer.ep.receive(input::Stream{as_bytes(ack), 3}, at_ms(60)));
        EXPECT_EQ(only<event::IncomingAck>(events(s.peer.ep)).size(), 1u);
        EXPECT_TRUE(drain(s.peer.ep).empty());
    }
    {
        SCOPED_TRACE("answered while no connection is open, then a connection to the Via's address");
        Server s;
        ASSERT_TRUE(s.peer.ep.receive(input::Closed{kPeerTcp}, at_ms(20)));
        s.answer(30);
        EXPECT_EQ(only<event::TransportWanted>(events(s.peer.ep)).size(), 1u);
        ASSERT_TRUE(s.peer.ep.receive(via_connection, at_ms(40)));
        EXPECT_EQ(outs(s.peer.ep), (std::vector<Out>{{"SIP/2.0 200 OK", 4}}));
    }
    {
        SCOPED_TRACE("no repeat and no connection: it fails with its transport 64*T1 after the loss");
        Server s;
        ASSERT_TRUE(s.peer.ep.receive(input::Closed{kPeerTcp}, at_ms(20)));
        s.peer.ep.handle_timeout(at_ms(32'019));
        EXPECT_FALSE(ended(events(s.peer.ep), s.invite));
        s.peer.ep.handle_timeout(at_ms(32'020));
        const auto seen = events(s.peer.ep);
        ASSERT_TRUE(ended(seen, s.invite));
        for (const auto& t : only<event::TransactionTerminated>(seen)) {
            EXPECT_EQ(t.reason, TransactionEndReason::TransportFailed);
        }
    }
}

// ---- where a dialog's new connection goes ---------------------------------------------------------

// The far end called over a connection from port 40000. While that connection
// is open the dialog's requests keep to it; once it has ended, the new
// connection goes to the next hop: the first route when there is one, else the
// Contact, at its port or the default.
TEST(DialogNextHop, ANewConnectionGoesToTheRouteOrContactNotThePortTheFarEndConnectedFrom) {
    struct Row {
        const char* what;
        const char* headers;
        const char* next_hop;
    };
    const Row rows[] = {
        {"a Contact with its port", "Contact: <sip:carol@198.51.100.1:5070;transport=tcp>\n", "198.51.100.1:5070"},
        {"a Contact without a port", "Contact: <sip:carol@198.51.100.1;transport=tcp>\n", "198.51.100.1:5060"},
        {"a loose route before the Contact",
         "Record-Route: <sip:198.51.100.7:5080;transport=tcp;lr>\n"
         "Contact: <sip:carol@198.51.100.1:5070;transport=tcp>\n",
         "198.51.100.7:5080"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Peer peer;
        peer.stream(peer_request("INVITE", "z9hG4bKn1", 1, "", row.headers, "in-1", "TCP"), 10);
        const auto offered = only<event::IncomingInvite>(events(peer.ep));
        ASSERT_EQ(offered.size(), 1u);
        builder::ResponseSpec ok(message::StatusCode{200});
        ok.contact = "<sip:me@192.0.2.1;transport=tcp>";
        const auto made = peer.ep.respond_invite(offered[0].transaction, ok, at_ms(20));
        ASSERT_TRUE(made && *made);
        const DialogId d = **made;
        (void)drain(peer.ep);
        (void)events(peer.ep);
        auto info = builder::dialog_request_new(*message::parse_method("INFO"));
        ASSERT_TRUE(peer.ep.send_in_dialog(d, info, at_ms(30)));
        const auto sent = drain(peer.ep);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].transport, kPeerTcp);
        const std::string answer = crlf_of(answer_to(wire(sent[0].text()), 200, ""));
        ASSERT_TRUE(peer.ep.receive(input::Stream{as_bytes(answer), kPeerTcp}, at_ms(35)));
        ASSERT_TRUE(peer.ep.receive(input::Closed{kPeerTcp}, at_ms(40)));
        (void)events(peer.ep);
        ASSERT_TRUE(peer.ep.send_bye(d, builder::dialog_request_new(*message::parse_method("BYE")), at_ms(50)));
        const auto wanted = only<event::TransportWanted>(events(peer.ep));
        ASSERT_FALSE(wanted.empty());
        EXPECT_EQ(wanted.back().destination, addr(row.next_hop));
        ASSERT_TRUE(peer.ep.receive(input::Bound{addr("192.0.2.1:40030"), addr(row.next_hop), 5, Protocol::Tcp},
                                    at_ms(60)));
        const auto out = outs(peer.ep);
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.back().first_line.rfind("BYE ", 0), 0u) << out.back().first_line;
        EXPECT_EQ(out.back().transport, 5u);
    }
}

// The same for a dialog this end made: the far end's 200 names a Contact at another port than the one called.
TEST(DialogNextHop, ADialogThisEndMadeReconnectsToTheContactOfTheAnswer) {
    Client c(false);
    const SlotHandle invite = c.send(Method::Invite, 0);
    const auto went = drain(c.ep);
    const std::string ok = crlf_of(
        answer_to(wire(went.at(0).text()), 200, "b1", "Contact: <sip:bob@198.51.100.1:5070;transport=tcp>\n"));
    ASSERT_TRUE(c.ep.receive(input::Stream{as_bytes(ok), kCall}, at_ms(10)));
    const auto established = only<event::Established>(events(c.ep));
    ASSERT_EQ(established.size(), 1u);
    EXPECT_EQ(established[0].invite, invite);
    const DialogId d = established[0].dialog;
    ASSERT_TRUE(c.ep.send_ack(d, std::nullopt, at_ms(15)));
    EXPECT_EQ(outs(c.ep), (std::vector<Out>{{"ACK sip:bob@198.51.100.1:5070;transport=tcp SIP/2.0", kCall}}));
    ASSERT_TRUE(c.ep.receive(input::Closed{kCall}, at_ms(40'000)));
    (void)events(c.ep);
    ASSERT_TRUE(c.ep.send_bye(d, builder::dialog_request_new(*message::parse_method("BYE")), at_ms(40'010)));
    const auto wanted = only<event::TransportWanted>(events(c.ep));
    ASSERT_EQ(wanted.size(), 1u);
    EXPECT_EQ(wanted[0].destination, addr("198.51.100.1:5070"));
}

}  // namespace
}  // namespace brenvo::endpoint
