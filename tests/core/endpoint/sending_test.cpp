// Outgoing request construction and the sending operations.
#include <gtest/gtest.h>

#include "fixture.h"

#include "core/message/address.h"
#include "core/message/typed.h"

namespace brenvo::endpoint {
namespace {

using namespace test;

// The ids are handed to the endpoint in input::Bound, and specs, destinations and datagrams name a
// transport by them later. No transport here has id 1, and Refusals relies on 9 being unknown.
constexpr TransportId kUdp = 0, kTls = 2;

struct Sender {
    Endpoint ep = make_endpoint();
    Sender() {
        EXPECT_TRUE(ep.receive(input::Bound{addr("192.0.2.1:5060"), std::nullopt, kUdp, Protocol::Udp}, at_ms(0)));
        EXPECT_TRUE(
            ep.receive(input::Bound{addr("192.0.2.1:5061"), addr("192.0.2.2:5061"), kTls, Protocol::Tls}, at_ms(0)));
    }
};

// Builds the least a request needs: method, target, To and From. It sets no Call-ID and no From
// tag, so the endpoint has to draw them. The method and URI must parse, because the results are
// dereferenced unchecked.
builder::RequestSpec spec_for(std::string_view method, std::string_view uri = "sip:bob@192.0.2.2",
                              TransportId transport = kUdp) {
    auto spec = builder::request_new(*message::parse_method(method), *uri::parse_owned(uri), transport,
                                     addr("192.0.2.2:5060"));
    spec = builder::request_with_to(std::move(spec), "<sip:bob@192.0.2.2>");
    return builder::request_with_from(std::move(spec), "<sip:alice@192.0.2.1>");
}

// Accepts lower-case digits only, and is true for an empty text, so callers check the length as
// well.
bool is_hex(std::string_view t) {
    return std::all_of(t.begin(), t.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

TEST(RequestConstruction, IdentifiersTagsAndDefaults) {
    Sender s;
    auto built = s.ep.build_request(spec_for("OPTIONS"));
    ASSERT_TRUE(built) << built.error().message();
    const RawMessage& m = built->message;
    const std::string from = header(m, message::HeaderName::Tag::From);
    ASSERT_EQ(from.rfind("<sip:alice@192.0.2.1>;tag=", 0), 0u) << from;
    // The length of the fixed part plus 32 characters for the drawn tag.
    EXPECT_EQ(from.size(), std::string("<sip:alice@192.0.2.1>;tag=").size() + 32);
    const std::string call_id = header(m, message::HeaderName::Tag::CallId);
    EXPECT_EQ(call_id.size(), 32u);
    EXPECT_TRUE(is_hex(call_id));
    EXPECT_EQ(header(m, message::HeaderName::Tag::CSeq), "1 OPTIONS");
    // 100rel is added to an INVITE, as InviteSupportedValue shows, and not to an OPTIONS.
    EXPECT_EQ(header(m, message::HeaderName::Tag::Supported), "");
    const std::string via = header(m, message::HeaderName::Tag::Via);
    ASSERT_EQ(via.rfind("SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK", 0), 0u) << via;
    // The parameter stands last and without a value; in SIP the server fills it in with the port
    // it saw.
    EXPECT_EQ(via.substr(via.size() - 6), ";rport");
    EXPECT_EQ(built->destination.address, addr("192.0.2.2:5060"));
    EXPECT_EQ(built->destination.protocol, Protocol::Udp);
    // A From that already has a tag is kept word for word, with no second tag added. The Via still
    // differs from the first one, although transport and address are the same, because a new
    // branch is drawn for each build.
    auto again = s.ep.build_request(builder::request_with_from(spec_for("OPTIONS"), "<sip:192.0.2.1>;tag=abc"));
    ASSERT_TRUE(again);
    EXPECT_EQ(header(again->message, message::HeaderName::Tag::From), "<sip:192.0.2.1>;tag=abc");
    EXPECT_NE(header(again->message, message::HeaderName::Tag::Via), via);
}

// What the caller may leave out or write loosely, and what a local address
// must not carry into the message.
TEST(RequestConstruction, CallIdGivenLooselyAndScopedLocalAddress) {
    Sender s;
    // A null Call-ID text is no Call-ID: one is drawn.
    auto drawn = s.ep.build_request(builder::request_with_call_id(spec_for("OPTIONS"), nullptr));
    ASSERT_TRUE(drawn) << drawn.error().message();
    EXPECT_EQ(header(drawn->message, message::HeaderName::Tag::CallId).size(), 32u);
    // A Call-ID given with blanks around it files the request's decisions under the Call-ID as read.
    auto loose = s.ep.build_request(builder::request_with_call_id(spec_for("OPTIONS"), builder::shared_text(" c-7 ")));
    ASSERT_TRUE(loose);
    const auto* record = diag::find_record(s.ep.recorder(), as_bytes(std::string_view("c-7")));
    ASSERT_NE(record, nullptr);
    EXPECT_FALSE(record->entries.empty());
    // A link-local transport's zone is no part of the Via.
    Endpoint ep = make_endpoint();
    const SocketAddress local = *SocketAddress::parse("[fe80::1%3]:5060");
    ASSERT_TRUE(ep.receive(input::Bound{local, std::nullopt, kUdp, Protocol::Udp}, at_ms(0)));
    // The destination keeps the zone, while the request URI, To and From are written without one.
    auto spec = builder::request_new(*message::parse_method("OPTIONS"), *uri::parse_owned("sip:bob@[fe80::2]"), kUdp,
                                     *SocketAddress::parse("[fe80::2%3]:5060"));
    spec = builder::request_with_to(std::move(spec), "<sip:bob@[fe80::2]>");
    spec = builder::request_with_from(std::move(spec), "<sip:alice@[fe80::1]>");
    auto built = ep.build_request(spec);
    ASSERT_TRUE(built) << built.error().message();
    const std::string via = header(built->message, message::HeaderName::Tag::Via);
    // The port and branch must follow the closing bracket directly after fe80::1, so a zone left
    // in place would break the match.
    EXPECT_EQ(via.rfind("SIP/2.0/UDP [fe80::1]:5060;branch=", 0), 0u) << via;
    EXPECT_TRUE(message::header::parse_via(via)) << via;
}

TEST(RequestConstruction, InviteSupportedValue) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> extra;
        std::string expected;
    };
    // With nothing given, 100rel stands alone. A 100REL already listed counts whatever its case
    // and keeps its spelling. The compact name k is recognised as Supported, so 100rel is joined
    // to its value.
    const Case cases[] = {
        {{}, "100rel"},
        {{{"Supported", "timer, 100REL"}}, "timer, 100REL"},
        {{{"k", "timer"}}, "timer, 100rel"},
    };
    for (const Case& c : cases) {
        Sender s;
        auto spec = spec_for("INVITE");
        for (const auto& [name, value] : c.extra) {
            spec = builder::request_add_header(std::move(spec), builder::header_name_of(name), value);
        }
        auto built = s.ep.build_request(spec);
        ASSERT_TRUE(built) << built.error().message();
        // Comparing with a vector of one also rules out a second Supported line beside the first.
        EXPECT_EQ(message::header_values_named(built->message, "Supported"), std::vector<std::string_view>{c.expected});
    }
}

TEST(RequestConstruction, Refusals) {
    Sender s;
    auto no_to = spec_for("OPTIONS");
    no_to.to.reset();
    EXPECT_EQ(s.ep.build_request(no_to).error().message(), "no To");
    auto no_from = spec_for("OPTIONS");
    no_from.from.reset();
    EXPECT_EQ(s.ep.build_request(no_from).error().message(), "no From");
    // An unknown transport draws no identifier.
    Sender twin;
    // Transport 9 was never bound. The refusal has to come before the Call-ID, tag or branch is
    // drawn.
    EXPECT_EQ(s.ep.build_request(spec_for("OPTIONS", "sip:bob@192.0.2.2", 9)).error().kind,
              SendError::Kind::UnknownTransport);
    // Both endpoints are made alike, so their next identifiers agree only if none of the refusals
    // above used one up. This must stay ahead of the successful build below, which draws some.
    EXPECT_EQ(s.ep.new_identifier(), twin.ep.new_identifier());
    EXPECT_EQ(s.ep.build_request(spec_for("OPTIONS", "sips:bob@192.0.2.2")).error().message(),
              "a sips: request goes over TLS only, and the transport it was given is not TLS");
    EXPECT_TRUE(s.ep.build_request(spec_for("OPTIONS", "sips:bob@192.0.2.2", kTls)));
    // A sips: address in To is enough for the refusal, even though the request URI is plain sip:
    // and the transport is UDP.
    auto sips_to = builder::request_with_to(spec_for("REGISTER"), "<sips:bob@192.0.2.2>");
    EXPECT_EQ(s.ep.build_request(sips_to).error().kind, SendError::Kind::SipsNeedsTls);
}

TEST(Sending, RequestOpensATransactionAndQueuesIt) {
    Sender s;
    auto sent = s.ep.send_request(spec_for("REGISTER"), at_ms(5));
    ASSERT_TRUE(sent);
    EXPECT_TRUE(s.ep.non_invite_client(*sent));
    auto out = drain(s.ep);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].text().rfind("REGISTER sip:bob@192.0.2.2 SIP/2.0\r\n", 0), 0u);
    // Sent at 5 ms; over UDP the first retransmission is due 500 ms later, SIP's default T1, which
    // gives 505.
    EXPECT_EQ(s.ep.next_deadline(), at_ms(505));
}

TEST(Sending, InviteLimitAndCancel) {
    EndpointConfig config;
    // A call still being set up counts towards the limit: the first INVITE has no dialog yet, and
    // the second is refused all the same.
    config.max_dialogs = 1;
    Endpoint ep = make_endpoint(config);
    ASSERT_TRUE(ep.receive(input::Bound{addr("192.0.2.1:5060"), std::nullopt, kUdp, Protocol::Udp}, at_ms(0)));
    auto invite = ep.send_invite(spec_for("INVITE"), at_ms(0));
    ASSERT_TRUE(invite);
    EXPECT_EQ(ep.outgoing_invites_in_setup(), 1u);
    auto second = ep.send_invite(spec_for("INVITE"), at_ms(0));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "this end is at its limit on calls held at once (1)");
    // Calling: the CANCEL waits for a provisional response.
    ASSERT_TRUE(ep.cancel_with_text(*invite, "SIP;cause=480;text=\"gone\"", at_ms(10)));
    EXPECT_TRUE(ep.invite_client(*invite)->cancel_pending);
    // Removes the INVITE from the output, so that the single message expected later is the CANCEL.
    drain(ep);
    const RawMessage request = ep.invite_client(*invite)->request;
    std::string ringing = response_text(request, 180);
    // Added while the text still has bare newlines; the loop below then gives this line its
    // carriage return along with the others.
    ringing.insert(ringing.find("Content-Length"), "Contact: <sip:bob@192.0.2.2>\n");
    std::string wire;
    for (char c : ringing) {
        if (c == '\n') wire += '\r';
        wire += c;
    }
    // The 180 releases the CANCEL that was held back, with the Reason text handed over at 10 ms.
    ASSERT_TRUE(ep.receive(input::Datagram{addr("192.0.2.2:5060"), addr("192.0.2.1:5060"), as_bytes(wire), kUdp},
                           at_ms(20)));
    auto out = drain(ep);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].text().rfind("CANCEL sip:bob@192.0.2.2 SIP/2.0\r\n", 0), 0u);
    EXPECT_NE(out[0].text().find("Reason: SIP;cause=480;text=\"gone\"\r\n"), std::string_view::npos);
    EXPECT_TRUE(ep.is_cancelled(*invite));
    // Cancelling again succeeds without effect, whereas a slot that was never filled is an error.
    EXPECT_EQ(ep.cancel(SlotHandle{*invite}, at_ms(30)).has_value(), true);  // sends nothing new
    EXPECT_EQ(drain(ep).size(), 0u);
    EXPECT_EQ(ep.cancel(SlotHandle{99, 0}, at_ms(30)).error().kind, CancelError::Kind::NoSuchTransaction);
}

TEST(Sending, InDialogRequestsAndTheSequenceLimit) {
    Sender s;
    // The dialog is seen from the called side: this end is bob with the tag loc. In its own
    // requests bob therefore stands in From, and alice is the target.
    auto state = dialog::from_request(sip(invite_text()), 200, "loc", false);
    ASSERT_TRUE(state);
    const DialogId d = s.ep.insert_dialog(std::move(*state), udp_to("192.0.2.1:5060", kUdp));
    auto info = s.ep.send_in_dialog(d, builder::dialog_request_new(*message::parse_method("INFO")), at_ms(1));
    ASSERT_TRUE(info) << info.error().message();
    auto out = drain(s.ep);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].text().rfind("INFO sip:alice@192.0.2.1 SIP/2.0\r\n", 0), 0u) << out[0].text();
    // An answered dialog has sent no request of its own yet, so its numbering starts at 1.
    EXPECT_NE(out[0].text().find("CSeq: 1 INFO\r\n"), std::string_view::npos);
    EXPECT_NE(out[0].text().find("From: <sip:bob@192.0.2.2>;tag=loc\r\n"), std::string_view::npos);
    // An INVITE inside a dialog goes through send_reinvite; the general call turns it away.
    EXPECT_EQ(s.ep.send_in_dialog(d, builder::dialog_request_new(*message::parse_method("INVITE")), at_ms(1))
                  .error()
                  .kind,
              SendError::Kind::WrongMethod);
    EXPECT_EQ(s.ep.send_in_dialog(d, builder::dialog_request_new(*message::parse_method("ACK")), at_ms(1))
                  .error()
                  .message(),
              "the dialog refused it: ACK and CANCEL are built from the request they answer");
    // At 2^31 - 1 the dialog refuses every further request rather than repeat or wrap a number.
    s.ep.dialog_state(d)->local_seq = 2147483646u;
    ASSERT_TRUE(s.ep.send_in_dialog(d, builder::dialog_request_new(*message::parse_method("INFO")), at_ms(2)));
    // Tried twice, to show that a refusal does not move the number either.
    for (int i = 0; i < 2; ++i) {
        auto refused = s.ep.send_in_dialog(d, builder::dialog_request_new(*message::parse_method("INFO")), at_ms(3));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), "the dialog refused it: local sequence number exhausted");
        EXPECT_EQ(s.ep.dialog_state(d)->local_seq, 2147483647u);
    }
    drain(s.ep);
    // SIP methods are case-sensitive, so bye is not BYE. The sequence is still exhausted at this
    // point, so WrongMethod also shows that the method is checked before a number is taken.
    EXPECT_EQ(s.ep.send_bye(d, builder::dialog_request_new(*message::parse_method("bye")), at_ms(4)).error().kind,
              SendError::Kind::WrongMethod);
    // Makes room for the BYE, which then goes out as number 8. The INFO was drained above and the
    // old events are dropped next, so what follows belongs to the BYE alone.
    s.ep.dialog_state(d)->local_seq = 7;
    events(s.ep);
    ASSERT_TRUE(s.ep.send_bye(d, builder::dialog_request_new(*message::parse_method("BYE")), at_ms(4)));
    auto ev = events(s.ep);
    ASSERT_EQ(ev.size(), 1u);
    // The dialog ends as soon as the BYE is sent, without waiting for its answer.
    EXPECT_EQ(std::get<event::DialogTerminated>(ev[0]).reason, DialogEndReason::LocalBye);
    EXPECT_NE(drain(s.ep)[0].text().find("CSeq: 8 BYE\r\n"), std::string_view::npos);
}

TEST(Sending, RespondOnceThenTooLate) {
    Sender s;
    s.ep.set_now(at_ms(0));
    auto started = s.ep.start_non_invite_server(sip(request_text("MESSAGE")), udp_to("192.0.2.2:5060"));
    ASSERT_TRUE(started);
    ASSERT_TRUE(s.ep.respond(started->id.slot, builder::ResponseSpec(message::StatusCode{200}), at_ms(1)));
    auto out = drain(s.ep);
    ASSERT_EQ(out.size(), 1u);
    // The tag in the response is the one local_tag reports for this transaction, so a caller can
    // learn it from the endpoint.
    EXPECT_NE(out[0].text().find(";tag=" + s.ep.local_tag(started->id)), std::string_view::npos);
    // Over UDP the transaction outlives its final answer, so the error is that it has answered,
    // not that it is unknown.
    auto late = s.ep.respond(started->id.slot, builder::ResponseSpec(message::StatusCode{500}), at_ms(2));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message(), "the transaction has already answered");
    EXPECT_EQ(s.ep.respond({42, 0}, builder::ResponseSpec(message::StatusCode{200}), at_ms(2)).error().kind,
              RespondError::Kind::NoSuchTransaction);
}

}  // namespace
}  // namespace brenvo::endpoint

namespace brenvo::endpoint {
namespace {

using namespace test;

// Follows one outgoing call from the INVITE through the 200 and the ACK to a repeated 200. The
// steps build on each other: the ACK needs the dialog from the Established event, and the repeat
// is only answered alone because an ACK was sent before.
TEST(Sending, AckOfTheAnswerIsSentOnceAndRepeatedForA2xxRetransmission) {
    Endpoint ep = make_endpoint();
    ASSERT_TRUE(ep.receive(input::Bound{addr("192.0.2.1:5060"), std::nullopt, 0, Protocol::Udp}, at_ms(0)));
    auto spec = builder::request_new(*message::parse_method("INVITE"), *uri::parse_owned("sip:bob@192.0.2.2"), 0,
                                     addr("192.0.2.2:5060"));
    spec = builder::request_with_to(std::move(spec), "<sip:bob@192.0.2.2>");
    spec = builder::request_with_from(std::move(spec), "<sip:alice@192.0.2.1>");
    spec = builder::request_with_contact(std::move(spec), "<sip:alice@192.0.2.1>");
    auto invite = ep.send_invite(spec, at_ms(0));
    ASSERT_TRUE(invite);
    const RawMessage request = ep.invite_client(*invite)->request;
    drain(ep);
    std::string ok = response_text(request, 200);
    ok.insert(ok.find("Content-Length"), "Contact: <sip:bob@198.51.100.9>\n");
    std::string wire;
    for (char c : ok) {
        if (c == '\n') wire += '\r';
        wire += c;
    }
    // Feeds in the same bytes each time, so the second call is a true retransmission. A failed
    // ASSERT_TRUE leaves only the lambda, not the test, and the macro needs the lambda to return
    // void.
    auto deliver = [&] {
        ASSERT_TRUE(ep.receive(input::Datagram{addr("192.0.2.2:5060"), addr("192.0.2.1:5060"), as_bytes(wire), 0},
                               at_ms(10)));
    };
    deliver();
    auto ev = events(ep);
    ASSERT_EQ(ev.size(), 2u);
    // The far end's target is another address: the application is asked to look it up first.
    const auto& resolve = std::get<event::ResolveNeeded>(ev[0]);
    EXPECT_EQ(resolve.host, "198.51.100.9");
    // The Contact names no port, and the event passes that on instead of filling in a default.
    EXPECT_FALSE(resolve.port);
    const DialogId d = std::get<event::Established>(ev[1]).dialog;
    ASSERT_TRUE(ep.send_ack(d, std::nullopt, at_ms(20)));
    auto out = drain(ep);
    ASSERT_EQ(out.size(), 1u);
    // Copied into a string, to be compared with the repeated ACK further down.
    const std::string ack(out[0].text());
    EXPECT_EQ(ack.rfind("ACK sip:bob@198.51.100.9 SIP/2.0\r\n", 0), 0u) << ack;
    // The ACK carries the number of the INVITE it acknowledges, with its own method name.
    EXPECT_NE(ack.find("CSeq: 1 ACK\r\n"), std::string::npos);
    EXPECT_EQ(ep.send_ack(d, std::nullopt, at_ms(21)).error().message(), "already acknowledged");
    // The repeated 200 raises no event, and the endpoint itself sends the stored ACK again, equal
    // in every byte and so with the same branch.
    deliver();
    EXPECT_TRUE(events(ep).empty());
    auto again = drain(ep);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].text(), ack);
    // A dialog this end answered into being is not its call to acknowledge.
    auto state = dialog::from_request(sip(invite_text()), 200, "loc", false);
    // Put in directly, without an INVITE of this end behind it, so the refusal differs from the
    // one for a call already acknowledged.
    const DialogId theirs = ep.insert_dialog(std::move(*state), udp_to("192.0.2.1:5060"));
    EXPECT_EQ(ep.send_ack(theirs, std::nullopt, at_ms(30)).error().message(), "this end did not place the call");
}

}  // namespace
}  // namespace brenvo::endpoint
