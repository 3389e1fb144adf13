// Dialogs at their edges, through the endpoint: a dialog made from a request
// without a From tag, the RAck of a PRACK, and strict routing.
#include <gtest/gtest.h>

#include "edges.h"

namespace brenvo::endpoint {
namespace {

using namespace test;
using message::HeaderName;

// ---- a dialog made from a request without a From tag ----

std::string untagged(std::string text) {
    const auto at = text.find(";tag=far");
    text.erase(at, 8);
    return text;
}

// The far end's INVITE carries no From tag; this end rings with local tag
// "near" and meanwhile holds another dialog with the same Call-ID and local tag
// whose remote tag is "far". Each key finds only its own dialog, in every
// lookup the endpoint makes.
TEST(DialogEdges, DialogWithoutRemoteTagMatchesOnlyKeysWithout) {
    struct Case {
        const char* name;
        bool tagged_first;
        std::uint16_t final_status;
    };
    const Case cases[] = {
        {"tagged dialog first, then refused", true, 486},
        {"untagged dialog first, then refused", false, 486},
        {"tagged dialog first, then answered", true, 200},
        {"untagged dialog first, then answered", false, 200},
    };
    const dialog::DialogKey without = dialog::make_key("mixed-1", "near", std::nullopt);
    const dialog::DialogKey with = dialog::make_key("mixed-1", "near", std::string_view("far"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Peer p;
        auto insert_tagged = [&] {
            auto state = dialog::from_request(
                sip(peer_request("INVITE", "z9hG4bKt0", 1, "", "Contact: <sip:carol@198.51.100.1>\n", "mixed-1")), 200,
                "near", false);
            EXPECT_TRUE(state.has_value());
            return p.ep.insert_dialog(std::move(*state), udp_to("198.51.100.1:5060", kPeerUdp));
        };
        std::optional<DialogId> tagged;
        if (c.tagged_first) tagged = insert_tagged();
        p.datagram(
            untagged(peer_request("INVITE", "z9hG4bKu1", 1, "", "Contact: <sip:carol@198.51.100.1>\n", "mixed-1")));
        const auto offered = only<event::IncomingInvite>(events(p.ep));
        ASSERT_EQ(offered.size(), 1u);
        builder::ResponseSpec ringing(message::StatusCode{180});
        ringing.to_tag = "near";
        ringing.contact = "<sip:me@192.0.2.1>";
        const auto early = p.ep.respond_invite(offered[0].transaction, ringing, at_ms(10));
        ASSERT_TRUE(early && *early);
        if (!c.tagged_first) tagged = insert_tagged();
        ASSERT_NE(**early, *tagged);
        const auto identity = p.ep.dialog_identity(**early);
        ASSERT_TRUE(identity);
        EXPECT_FALSE(identity->key.remote_tag);

        EXPECT_EQ(p.ep.find_dialog(without), **early);
        EXPECT_EQ(p.ep.find_dialog(dialog::make_key("mixed-1", "NEAR", std::nullopt)), **early);
        EXPECT_EQ(p.ep.find_dialog(with), *tagged);
        EXPECT_EQ(p.ep.find_dialog(dialog::make_key("mixed-1", "near", std::string_view("FAR"))), *tagged);
        EXPECT_FALSE(p.ep.find_dialog(dialog::make_key("mixed-1", "near", std::string_view(""))));
        EXPECT_EQ(p.ep.dialog_of_server_transaction(offered[0].transaction), **early);
        events(p.ep);
        p.sent();

        builder::ResponseSpec final_answer(message::StatusCode{c.final_status});
        final_answer.contact = "<sip:me@192.0.2.1>";
        const auto answered = p.ep.respond_invite(offered[0].transaction, final_answer, at_ms(20));
        ASSERT_TRUE(answered);
        const auto ended = only<event::DialogTerminated>(events(p.ep));
        if (c.final_status == 486) {
            ASSERT_EQ(ended.size(), 1u);
            EXPECT_EQ(ended[0].dialog, **early);
            EXPECT_EQ(ended[0].reason, DialogEndReason::Refused);
            EXPECT_FALSE(p.ep.find_dialog(without));
            EXPECT_EQ(p.ep.live_dialogs(), 1u);
        } else {
            EXPECT_TRUE(ended.empty());
            ASSERT_TRUE(*answered);
            EXPECT_EQ(**answered, **early) << "the 200 confirms the ringing dialog, it makes no other";
            EXPECT_EQ(p.ep.dialog_state(**early)->state, dialog::State::Confirmed);
            EXPECT_EQ(p.ep.live_dialogs(), 2u);
        }
        EXPECT_EQ(p.ep.find_dialog(with), *tagged);
        EXPECT_EQ(p.ep.dialog_state(*tagged)->state, dialog::State::Confirmed);
    }
}

// A request names a dialog only with both tags: a BYE without a From tag finds
// no dialog and is handed up as a request outside any dialog.
TEST(DialogEdges, RequestWithoutFromTagNamesNoDialog) {
    Peer p;
    p.datagram(untagged(peer_request("INVITE", "z9hG4bKu2", 1, "", "Contact: <sip:carol@198.51.100.1>\n", "bare-1")));
    const auto offered = only<event::IncomingInvite>(events(p.ep));
    ASSERT_EQ(offered.size(), 1u);
    builder::ResponseSpec ok(message::StatusCode{200});
    ok.to_tag = "near";
    ok.contact = "<sip:me@192.0.2.1>";
    const auto made = p.ep.respond_invite(offered[0].transaction, ok, at_ms(10));
    ASSERT_TRUE(made && *made);
    events(p.ep);
    p.sent();
    p.datagram(untagged(peer_request("BYE", "z9hG4bKu3", 2, "near", "", "bare-1")), 20);
    const auto ev = events(p.ep);
    EXPECT_TRUE(only<event::IncomingBye>(ev).empty());
    EXPECT_EQ(only<event::IncomingOutOfDialog>(ev).size(), 1u);
    EXPECT_TRUE(p.ep.dialog_state(**made)) << "the dialog is still there";
}

// ---- PRACK ----

// RAck: the RSeq, the CSeq number of the INVITE (not the PRACK's own) and its method.
TEST(DialogEdges, PrackRAckCarriesRSeqThenInviteCSeq) {
    struct Case {
        const char* name;
        bool reinvite;
        const char* rack;
        const char* cseq;  // of the PRACK itself
    };
    const Case cases[] = {
        {"dialog-creating INVITE, CSeq 1", false, "5 1 INVITE", "2 PRACK"},
        {"re-INVITE, CSeq 2", true, "5 2 INVITE", "3 PRACK"},
    };
    const std::string reliable = "Require: 100rel\nRSeq: 5\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OutgoingCall call;
        std::optional<ProvisionalId> provisional;
        if (!c.reinvite) {
            call.answer(call.request, 183, 10, "b1", std::string(kCalleeContact) + reliable);
            const auto ev = only<event::ReliableProvisional>(events(call.ep));
            ASSERT_EQ(ev.size(), 1u);
            provisional = ev[0].provisional;
        } else {
            call.answer(call.request, 200, 10);
            const auto ok = only<event::Established>(events(call.ep));
            ASSERT_EQ(ok.size(), 1u);
            ASSERT_TRUE(call.ep.send_ack(ok[0].dialog, std::nullopt, at_ms(20)));
            drain(call.ep);
            auto spec = builder::dialog_request_new(*message::parse_method("INVITE"));
            spec = builder::dialog_request_with_contact(std::move(spec), "<sip:alice@192.0.2.1>");
            ASSERT_TRUE(call.ep.send_reinvite(ok[0].dialog, spec, at_ms(30)));
            const RawMessage reinvite = call.one();
            ASSERT_EQ(header(reinvite, HeaderName::Tag::CSeq), "2 INVITE");
            call.answer(reinvite, 183, 40, "b1", std::string(kCalleeContact) + reliable);
            const auto ev = only<event::ReinviteProgress>(events(call.ep));
            ASSERT_EQ(ev.size(), 1u);
            provisional = ev[0].provisional;
        }
        ASSERT_TRUE(provisional);
        EXPECT_EQ(provisional->rseq, 5u);
        ASSERT_TRUE(call.ep.send_prack(*provisional, std::nullopt, at_ms(50)));
        const RawMessage prack = call.one();
        EXPECT_EQ(first_line(prack), "PRACK sip:bob@192.0.2.2 SIP/2.0");
        EXPECT_EQ(header(prack, HeaderName::Tag::RAck), c.rack);
        EXPECT_EQ(header(prack, HeaderName::Tag::CSeq), c.cseq);
        EXPECT_EQ(header(prack, HeaderName::Tag::MaxForwards), "70");
    }
}

// ---- routing ----

// The route set is the 2xx's Record-Route reversed. A first entry with an lr
// parameter (any case, exactly those two letters) keeps the remote target as
// Request-URI; otherwise the first entry takes its place and the target is
// sent as the last Route.
TEST(DialogEdges, StrictAndLooseRoutingOnTheWire) {
    struct Case {
        const char* record_route;  // as the far end sent it
        const char* request_uri;
        std::vector<std::string> routes;
    };
    const Case cases[] = {
        {"<sip:p2.example.com>, <sip:p1.example.com>", "sip:p1.example.com",
         {"<sip:p2.example.com>", "<sip:bob@192.0.2.2>"}},
        {"<sip:p2.example.com;lr>, <sip:p1.example.com;lr>", "sip:bob@192.0.2.2",
         {"<sip:p1.example.com;lr>", "<sip:p2.example.com;lr>"}},
        {"<sip:p2.example.com>, <sip:p1.example.com;LR>", "sip:bob@192.0.2.2",
         {"<sip:p1.example.com;LR>", "<sip:p2.example.com>"}},
        {"<sip:p2.example.com;lr>, <sip:p1.example.com>", "sip:p1.example.com",
         {"<sip:p2.example.com;lr>", "<sip:bob@192.0.2.2>"}},
        {"<sip:p2.example.com>, <sip:p1.example.com;lrx;transport=udp>", "sip:p1.example.com;lrx;transport=udp",
         {"<sip:p2.example.com>", "<sip:bob@192.0.2.2>"}},
        {"<sip:p2.example.com>, <sip:p1.example.com;transport=udp;lr=on>", "sip:bob@192.0.2.2",
         {"<sip:p1.example.com;transport=udp;lr=on>", "<sip:p2.example.com>"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.record_route);
        OutgoingCall call;
        call.answer(call.request, 200, 10, "b1",
                    std::string(kCalleeContact) + "Record-Route: " + c.record_route + "\n");
        const auto ok = only<event::Established>(events(call.ep));
        ASSERT_EQ(ok.size(), 1u);
        ASSERT_TRUE(call.ep.send_ack(ok[0].dialog, std::nullopt, at_ms(20)));
        const RawMessage ack = call.one();
        EXPECT_EQ(first_line(ack), std::string("ACK ") + c.request_uri + " SIP/2.0");
        ASSERT_TRUE(call.ep.send_bye(ok[0].dialog, builder::dialog_request_new(*message::parse_method("BYE")),
                                     at_ms(30)));
        const RawMessage bye = call.one();
        EXPECT_EQ(first_line(bye), std::string("BYE ") + c.request_uri + " SIP/2.0");
        const auto routes = message::header_values_named(bye, "Route");
        EXPECT_EQ(std::vector<std::string>(routes.begin(), routes.end()), c.routes);
        const auto ack_routes = message::header_values_named(ack, "Route");
        EXPECT_EQ(std::vector<std::string>(ack_routes.begin(), ack_routes.end()), c.routes);
    }
}

// An INVITE carrying this end's tag in its To is a re-INVITE, even while the
// dialog it names is still early: refusing it leaves that dialog alone, and
// the first INVITE can still confirm it.
TEST(DialogEdges, RefusedReinviteInAnEarlyDialogKeepsTheDialog) {
    Peer p;
    p.datagram(peer_request("INVITE", "z9hG4bKe1", 1, "", "Contact: <sip:carol@198.51.100.1>\n", "early-1"));
    const auto offered = only<event::IncomingInvite>(events(p.ep));
    ASSERT_EQ(offered.size(), 1u);
    builder::ResponseSpec ringing(message::StatusCode{180});
    ringing.to_tag = "near";
    ringing.contact = "<sip:me@192.0.2.1>";
    const auto early = p.ep.respond_invite(offered[0].transaction, ringing, at_ms(10));
    ASSERT_TRUE(early && *early);
    p.sent();
    events(p.ep);

    p.datagram(peer_request("INVITE", "z9hG4bKe2", 2, "near", "Contact: <sip:carol@198.51.100.1>\n", "early-1"), 20);
    const auto re = only<event::IncomingReinvite>(events(p.ep));
    ASSERT_EQ(re.size(), 1u);
    EXPECT_EQ(re[0].dialog, **early);
    EXPECT_FALSE(p.ep.dialog_of_server_transaction(re[0].transaction)) << "its own To tag is the local tag";
    ASSERT_TRUE(p.ep.respond_invite(re[0].transaction, builder::ResponseSpec(message::StatusCode{488}), at_ms(30)));
    EXPECT_TRUE(only<event::DialogTerminated>(events(p.ep)).empty());
    ASSERT_NE(p.ep.dialog_state(**early), nullptr);
    EXPECT_EQ(p.ep.dialog_state(**early)->state, dialog::State::Early);

    builder::ResponseSpec ok(message::StatusCode{200});
    ok.contact = "<sip:me@192.0.2.1>";
    const auto confirmed = p.ep.respond_invite(offered[0].transaction, ok, at_ms(40));
    ASSERT_TRUE(confirmed && *confirmed);
    EXPECT_EQ(**confirmed, **early);
}

// ---- an INVITE whose To tag names no dialog ----

// Taken as a new INVITE (RFC 3261 12.2.2: after a restart, say). Its responses
// keep the To tag it came with (RFC 3261 8.2.6.2), so the dialog they make is
// named by that tag: the far end's ACK and BYE find it, and a refusal after
// the ringing ends it.
TEST(DialogEdges, InviteWithAToTagForNoDialogMakesItsDialogUnderThatTag) {
    const std::string contact = "Contact: <sip:carol@198.51.100.1>\n";
    for (const std::uint16_t final_status : {200, 486}) {
        SCOPED_TRACE(testing::Message() << "answered " << final_status);
        Peer p;
        p.datagram(peer_request("INVITE", "z9hG4bKst1", 1, "stale", contact, "stale-1"));
        const auto offered = only<event::IncomingInvite>(events(p.ep));
        ASSERT_EQ(offered.size(), 1u);
        builder::ResponseSpec ringing(message::StatusCode{180});
        ringing.contact = "<sip:me@192.0.2.1>";
        const auto early = p.ep.respond_invite(offered[0].transaction, ringing, at_ms(10));
        ASSERT_TRUE(early && *early);
        EXPECT_EQ(p.ep.find_dialog(dialog::make_key("stale-1", "stale", "far")), **early);
        builder::ResponseSpec answer(message::StatusCode{final_status});
        answer.contact = "<sip:me@192.0.2.1>";
        ASSERT_TRUE(p.ep.respond_invite(offered[0].transaction, answer, at_ms(20)));
        for (const auto& q : drain(p.ep)) {
            const RawMessage sent = wire(q.text());
            EXPECT_EQ(header(sent, HeaderName::Tag::To), "<sip:me@192.0.2.1>;tag=stale") << q.text();
        }
        const auto answered = events(p.ep);
        if (final_status >= 300) {
            const auto ended = only<event::DialogTerminated>(answered);
            ASSERT_EQ(ended.size(), 1u);
            EXPECT_EQ(ended[0].dialog, **early);
            EXPECT_EQ(ended[0].reason, DialogEndReason::Refused);
            EXPECT_EQ(p.ep.live_dialogs(), 0u);
            continue;
        }
        p.datagram(peer_request("ACK", "z9hG4bKst2", 1, "stale", "", "stale-1"), 30);
        const auto acks = only<event::IncomingAck>(events(p.ep));
        ASSERT_EQ(acks.size(), 1u);
        EXPECT_EQ(acks[0].dialog, **early);
        EXPECT_FALSE(p.ep.invite_server(offered[0].transaction)->timer_g) << "the ACK stops the 2xx resends";
        p.datagram(peer_request("BYE", "z9hG4bKst3", 2, "stale", "", "stale-1"), 40);
        const auto byes = only<event::IncomingBye>(events(p.ep));
        ASSERT_EQ(byes.size(), 1u);
        EXPECT_EQ(byes[0].dialog, **early);
    }
}

}  // namespace
}  // namespace brenvo::endpoint
