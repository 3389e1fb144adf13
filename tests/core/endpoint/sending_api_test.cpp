// The sending operations at their edges: whose ACK this end sends, dialogs
// without a destination, answering twice, To tags, late cancels and the
// choice of transport.
#include <gtest/gtest.h>

#include "peer.h"

#include "core/message/typed.h"

namespace brenvo::endpoint {
namespace {

using namespace test;
using message::HeaderName;

// The parse results are dereferenced unchecked, so both texts must stay valid addresses. Caller
// binds its transport to kLocal, and the answers it feeds in come from kServer, where its INVITE
// was sent.
const SocketAddress kLocal = *SocketAddress::parse("192.0.2.1:5060");
const SocketAddress kServer = *SocketAddress::parse("192.0.2.2:5060");

// This end calling 192.0.2.2 over UDP.
struct Caller {
    Endpoint ep = make_endpoint();
    SlotHandle invite;
    // Only a first value: the constructor replaces it with the INVITE really sent. answer() builds
    // on that one, since a response finds its client transaction by what it copies from the
    // request, such as the Via branch.
    RawMessage request = sip(invite_text());
    Caller() {
        EXPECT_TRUE(ep.receive(input::Bound{kLocal, std::nullopt, 0, Protocol::Udp}, at_ms(0)));
        auto spec = builder::request_new(*message::parse_method("INVITE"), *uri::parse_owned("sip:bob@192.0.2.2"), 0,
                                         kServer);
        spec = builder::request_with_to(std::move(spec), "<sip:bob@192.0.2.2>");
        spec = builder::request_with_from(std::move(spec), "<sip:alice@192.0.2.1>");
        spec = builder::request_with_contact(std::move(spec), "<sip:alice@192.0.2.1>");
        auto sent = ep.send_invite(spec, at_ms(0));
        EXPECT_TRUE(sent);
        invite = *sent;
        // at(0) throws if nothing was queued. Draining here also means that a test starts without
        // the INVITE in the output.
        request = wire(drain(ep).at(0).text());
    }
    void answer(std::uint16_t status, std::uint64_t ms) {
        std::string text = response_text(request, status);
        // The Contact gives the dialog its remote target. It goes in before Content-Length to stay
        // among the headers, and before crlf_of because the added line ends in a bare newline.
        text.insert(text.find("Content-Length"), "Contact: <sip:bob@192.0.2.2>\n");
        const std::string bytes = crlf_of(text);
        EXPECT_TRUE(ep.receive(input::Datagram{kServer, kLocal, as_bytes(bytes), 0}, at_ms(ms)));
    }
    // Answers the INVITE with 200 at 10 ms and takes the dialog from the event that follows.
    // Reading the events uses them up. With no such event the expectation fails and an empty
    // DialogId is returned, so that nothing indexes an empty vector.
    DialogId established() {
        answer(200, 10);
        const auto ok = only<event::Established>(events(ep));
        EXPECT_EQ(ok.size(), 1u);
        return ok.empty() ? DialogId{} : ok[0].dialog;
    }
};

TEST(SendingApi, AckIsOnlyForDialogsOfOurOwnInvite) {
    Caller c;
    const DialogId ours = c.established();
    // A dialog this end answered into being, through the receive path.
    const std::string incoming =
        crlf_of(peer_request("INVITE", "z9hG4bKin", 1, "", "Contact: <sip:carol@198.51.100.1>\n", "theirs-1"));
    ASSERT_TRUE(c.ep.receive(input::Datagram{addr("198.51.100.1:5060"), kLocal, as_bytes(incoming), 0}, at_ms(20)));
    const auto offered = only<event::IncomingInvite>(events(c.ep));
    ASSERT_EQ(offered.size(), 1u);
    builder::ResponseSpec ok{message::StatusCode{200}};
    ok.contact = "<sip:alice@192.0.2.1>";
    const auto theirs = c.ep.respond_invite(offered[0].transaction, ok, at_ms(21));
    // The result has two layers: the outer says whether the answer was accepted, the inner whether
    // it made a dialog. Both must hold before the double dereference in the table below.
    ASSERT_TRUE(theirs && *theirs);
    // Takes the queued 200 away, so that the emptiness check in the loop sees only what send_ack
    // might add.
    drain(c.ep);

    struct Case {
        const char* name;
        DialogId dialog;
    };
    // The same slot index as the live dialog but one generation on, so an index check alone would
    // wrongly accept it.
    DialogId stale = ours;
    stale.slot.generation += 1;
    const Case cases[] = {
        {"answered by this end", **theirs},
        {"stale generation", stale},
        {"never used", DialogId{{40, 0}}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const auto refused = c.ep.send_ack(k.dialog, std::nullopt, at_ms(30));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, AckError::Kind::NotOurCall);
        EXPECT_TRUE(drain(c.ep).empty());
    }
    // The dialog of our own INVITE, once ended, is no longer ours to acknowledge.
    c.ep.drop_dialog(ours);
    // This dialog has not been acknowledged in this test, so the refusal cannot come from an
    // earlier ACK; it comes from the dialog being gone.
    const auto ended = c.ep.send_ack(ours, std::nullopt, at_ms(40));
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().kind, AckError::Kind::NotOurCall);
}

TEST(SendingApi, DialogWithoutDestinationRefusesEverySending) {
    Caller c;
    const DialogId d = c.established();
    drain(c.ep);
    events(c.ep);
    // Takes the destination away behind the endpoint's back while the dialog state stays. The
    // sequence number is noted next, to show that a refused request uses none up.
    c.ep.dialog_slot(d)->destination.reset();
    const auto seq = c.ep.dialog_state(d)->local_seq;
    const auto info = builder::dialog_request_new(*message::parse_method("INFO"));
    const auto bye = builder::dialog_request_new(*message::parse_method("BYE"));
    // Carries a Contact, so that a missing one cannot be the cause of the refusal.
    const auto reinvite =
        builder::dialog_request_with_contact(builder::dialog_request_new(*message::parse_method("INVITE")),
                                             "<sip:alice@192.0.2.1>");
    EXPECT_EQ(c.ep.send_in_dialog(d, info, at_ms(20)).error().kind, SendError::Kind::NoSuchDialog);
    EXPECT_EQ(c.ep.send_bye(d, bye, at_ms(20)).error().kind, SendError::Kind::NoSuchDialog);
    EXPECT_EQ(c.ep.send_reinvite(d, reinvite, at_ms(20)).error().kind, SendError::Kind::NoSuchDialog);
    // The call is this end's own, so the answer is NoSuchDialog here and not the NotOurCall that a
    // stale handle gets.
    EXPECT_EQ(c.ep.send_ack(d, std::nullopt, at_ms(20)).error().kind, AckError::Kind::NoSuchDialog);
    EXPECT_EQ(c.ep.send_in_dialog(d, info, at_ms(20)).error().message(), "no such dialog");
    EXPECT_TRUE(drain(c.ep).empty());
    EXPECT_TRUE(events(c.ep).empty());
    ASSERT_NE(c.ep.dialog_state(d), nullptr) << "a refused BYE leaves the dialog";
    EXPECT_EQ(c.ep.dialog_state(d)->local_seq, seq);
}

// Over a reliable transport the first final answer ends the transaction, so
// a second answer finds none; over UDP it is too late.
TEST(SendingApi, RespondingTwice) {
    struct Case {
        Destination destination;
        RespondError::Kind second;
    };
    const Case cases[] = {
        {tcp_to("198.51.100.1:40000", 1), RespondError::Kind::NoSuchTransaction},
        {udp_to("198.51.100.1:5060", 0), RespondError::Kind::TooLate},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(transport::protocol_name(k.destination.protocol));
        Peer p;
        // start_non_invite_server takes no time argument, so the clock is set beforehand.
        p.ep.set_now(at_ms(0));
        auto started = p.ep.start_non_invite_server(sip(request_text("MESSAGE")), k.destination);
        ASSERT_TRUE(started);
        ASSERT_TRUE(p.ep.respond(started->id.slot, builder::ResponseSpec(message::StatusCode{200}), at_ms(1)));
        EXPECT_EQ(p.sent(), std::vector<std::string>{"SIP/2.0 200 OK"});
        const auto again = p.ep.respond(started->id.slot, builder::ResponseSpec(message::StatusCode{202}), at_ms(2));
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().kind, k.second);
        // The refused 202 is not queued, and the first 200 is not repeated in its place.
        EXPECT_TRUE(p.sent().empty());
    }
}

TEST(SendingApi, EveryResponseOfATransactionCarriesOneToTag) {
    Peer p;
    p.ep.set_now(at_ms(0));
    auto started = p.ep.start_non_invite_server(sip(request_text("MESSAGE")), udp_to("192.0.2.1:5060"));
    ASSERT_TRUE(started);
    // The status doubles as the time in milliseconds: 180, 183 and 200 also run forward as a
    // clock. The final 200 must come last, because no answer is accepted after it.
    for (const std::uint16_t status : {180, 183, 200}) {
        ASSERT_TRUE(p.ep.respond(started->id.slot, builder::ResponseSpec(message::StatusCode{status}), at_ms(status)));
    }
    const auto out = drain(p.ep);
    ASSERT_EQ(out.size(), 3u);
    std::vector<std::string> tags;
    for (const auto& q : out) {
        const RawMessage response = wire(q.text());
        const auto to =
            message::header::parse_name_addr(message::header_value(response, HeaderName::Tag::To).value_or(""));
        ASSERT_TRUE(to);
        const auto tag = message::header::tag_param(*to);
        ASSERT_TRUE(tag) << q.text();
        // Stored as a string of its own, since the parsed response lasts for one pass of the loop
        // only.
        tags.push_back(tag->into_string());
    }
    // Checked first, because three empty tags would also be equal to each other.
    EXPECT_FALSE(tags[0].empty());
    EXPECT_EQ(tags, std::vector<std::string>(3, tags[0]));
}

TEST(SendingApi, CancelAfterTheFinalAnswerIsTooLate) {
    for (const std::uint16_t status : {486, 200}) {
        SCOPED_TRACE(status);
        Caller c;
        // After a provisional answer a CANCEL could go out at once, so the refusal below can only
        // be due to the final answer.
        c.answer(180, 5);
        c.answer(status, 10);
        drain(c.ep);
        events(c.ep);
        const auto late = c.ep.cancel(c.invite, at_ms(20));
        ASSERT_FALSE(late);
        EXPECT_EQ(late.error().kind, CancelError::Kind::TooLate);
        const auto with_text = c.ep.cancel_with_text(c.invite, "SIP;cause=200", at_ms(20));
        ASSERT_FALSE(with_text);
        EXPECT_EQ(with_text.error().kind, CancelError::Kind::TooLate);
        EXPECT_TRUE(drain(c.ep).empty());
        EXPECT_TRUE(events(c.ep).empty());
        // A refused cancel leaves no mark on the INVITE.
        EXPECT_FALSE(c.ep.is_cancelled(c.invite));
    }
}

TEST(SendingApi, TransportForPrefersTheLowestIdAndUnconnectedMatchesAny) {
    Endpoint ep = make_endpoint();
    const SocketAddress a = addr("198.51.100.1:5060"), b = addr("198.51.100.2:5060");
    const SocketAddress a_other_port = addr("198.51.100.1:5070");
    struct Bind {
        TransportId id;
        Protocol protocol;
        std::optional<SocketAddress> remote;
    };
    // Within UDP and TCP the ids are bound out of order, 7 before 5 and 9 before 8 before 3, so
    // picking the first one bound would fail.
    for (const Bind& bind : {Bind{7, Protocol::Udp, std::nullopt}, Bind{5, Protocol::Udp, std::nullopt},
                             Bind{9, Protocol::Tcp, std::nullopt}, Bind{8, Protocol::Tcp, a},
                             Bind{3, Protocol::Tcp, b}, Bind{2, Protocol::Tls, b}}) {
        ASSERT_TRUE(ep.receive(input::Bound{kLocal, bind.remote, bind.id, bind.protocol}, at_ms(0)));
    }
    struct Case {
        Protocol protocol;
        SocketAddress to;
        std::optional<TransportId> want;
    };
    // For TCP to a, ids 8 and 9 match and 8 is lower; to b, 3 and 9 match and 3 wins. With port
    // 5070 only the unconnected 9 is left, since a connected remote must match in port too. TLS is
    // connected to b alone, so a finds nothing.
    const Case cases[] = {
        {Protocol::Udp, a, 5},
        {Protocol::Udp, addr("[2001:db8::1]:5060"), 5},
        {Protocol::Tcp, a, 8},
        {Protocol::Tcp, b, 3},
        {Protocol::Tcp, a_other_port, 9},
        {Protocol::Tls, b, 2},
        {Protocol::Tls, a, std::nullopt},
        {Protocol::Ws, a, std::nullopt},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << transport::protocol_name(k.protocol) << " to " << k.to.to_string());
        EXPECT_EQ(ep.transport_for(k.protocol, k.to), k.want);
    }
}

}  // namespace
}  // namespace brenvo::endpoint
