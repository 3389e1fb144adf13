// Dialogs that come into being when this end answers a dialog-creating request.
#include <gtest/gtest.h>

#include "fixture.h"

namespace brenvo::endpoint {
namespace {

using namespace test;

// Counts the creation entries recorded under the fixture's Call-ID. It gives 0 both when the call
// has no record and when the record has no such entry. Tests use it to show that a repeated answer
// finds the old dialog and does not create another.
std::size_t created_count(const Endpoint& ep) {
    const auto* record = diag::find_record(ep.recorder(), as_bytes("call-1@192.0.2.1"));
    if (!record) return 0;
    return static_cast<std::size_t>(std::count_if(record->entries.begin(), record->entries.end(), [](const auto& e) {
        return e.kind == diag::DecisionKind::DialogCreated;
    }));
}

// The same INVITE is answered three times, and each call has to return the handle of the first.
TEST(AnsweredDialogs, ProvisionalCreatesEarlyAndTheSuccessConfirms) {
    Endpoint ep = make_endpoint();
    ep.set_now(at_ms(0));
    const RawMessage invite = sip(invite_text());
    const auto early = ep.dialog_from_request(invite, "loc", 180, udp_to("192.0.2.1:5060"));
    ASSERT_TRUE(early);
    EXPECT_EQ(ep.dialog_state(*early)->state, dialog::State::Early);
    EXPECT_EQ(created_count(ep), 1u);
    // LOC finds the dialog made with loc, so local tags are compared without case. The 200 then
    // moves that dialog from early to confirmed.
    EXPECT_EQ(ep.dialog_from_request(invite, "LOC", 200, udp_to("192.0.2.1:5060")), early);
    EXPECT_EQ(ep.dialog_state(*early)->state, dialog::State::Confirmed);
    // A provisional that comes after the success must not take the dialog back to early.
    EXPECT_EQ(ep.dialog_from_request(invite, "loc", 183, udp_to("192.0.2.1:5060")), early);
    EXPECT_EQ(ep.dialog_state(*early)->state, dialog::State::Confirmed);
    EXPECT_EQ(created_count(ep), 1u);
    EXPECT_EQ(ep.live_dialogs(), 1u);
}

// Each failing input breaks one condition and leaves the rest usable: a second Call-ID, no
// Contact, or a status that refuses the request. None may leave a dialog behind, which the count
// at the end checks.
TEST(AnsweredDialogs, FailuresGiveNone) {
    Endpoint ep = make_endpoint();
    ep.set_now(at_ms(0));
    std::string two_call_ids = invite_text();
    two_call_ids.insert(two_call_ids.find("CSeq"), "Call-ID: other\n");
    EXPECT_FALSE(ep.dialog_from_request(sip(two_call_ids), "loc", 200, udp_to("192.0.2.1:5060")));
    std::string no_contact = invite_text();
    // The length runs from the start of Contact to its line end, plus one for the newline itself.
    // Leaving that newline in would put an empty line there and end the headers early.
    no_contact.erase(no_contact.find("Contact"), no_contact.find('\n', no_contact.find("Contact")) - no_contact.find("Contact") + 1);
    EXPECT_FALSE(ep.dialog_from_request(sip(no_contact), "loc", 200, udp_to("192.0.2.1:5060")));
    // The INVITE is the intact one here, so the 486 alone is why no dialog comes out.
    EXPECT_FALSE(ep.dialog_from_request(sip(invite_text()), "loc", 486, udp_to("192.0.2.1:5060")));
    EXPECT_EQ(ep.live_dialogs(), 0u);
}

TEST(AnsweredDialogs, ReferAndNotifyEntryPoints) {
    Endpoint ep = make_endpoint();
    ep.set_now(at_ms(0));
    std::string refer = request_text("REFER");
    // The Contact goes in before Content-Length so that it stays among the headers. It gives the
    // dialog its remote target.
    refer.insert(refer.find("Content-Length"), "Contact: <sip:alice@192.0.2.1>\n");
    auto r = ep.start_non_invite_server(sip(refer), udp_to("192.0.2.1:5060"));
    ASSERT_TRUE(r);
    const auto d = ep.dialog_for_answered_request(r->id.slot);
    ASSERT_TRUE(d);
    // The dialog's key must use the tag the transaction puts in its answers, or later requests
    // from the far end would not find it.
    EXPECT_EQ(*ep.dialog_state(*d)->key.local_tag, ep.local_tag(r->id));
    // A request already tagged by us belongs to that dialog.
    std::string notify = request_text("NOTIFY", "z9hG4bKn1", 3);
    // 23 is the length of the To line being replaced: 4 characters for the name, colon and space,
    // and 19 for the bracketed URI.
    notify.replace(notify.find("To: <sip:bob@192.0.2.2>"), 23, "To: <sip:bob@192.0.2.2>;tag=mine");
    notify.insert(notify.find("Content-Length"), "Contact: <sip:alice@192.0.2.1>\n");
    auto n = ep.start_non_invite_server(sip(notify), udp_to("192.0.2.1:5060"));
    ASSERT_TRUE(n);
    // The To tag is already there, so this entry point declines. dialog_from_tagged_request below
    // takes the tag from the request and the starting local sequence number, 7, from the caller.
    EXPECT_FALSE(ep.dialog_for_answered_request(n->id.slot));
    const auto nd = ep.dialog_from_tagged_request(n->id.slot, true, 7);
    ASSERT_TRUE(nd);
    EXPECT_EQ(ep.dialog_state(*nd)->local_seq, 7u);
    // Moves the number on as sent requests would. The repeated call must return the same dialog
    // and keep 9, because going back to 7 would use sequence numbers twice.
    ep.dialog_state(*nd)->local_seq = 9;
    EXPECT_EQ(ep.dialog_from_tagged_request(n->id.slot, true, 7), nd);
    EXPECT_EQ(ep.dialog_state(*nd)->local_seq, 9u);
}

}  // namespace
}  // namespace brenvo::endpoint

namespace brenvo::endpoint {
namespace {

using namespace test;

// Brings an endpoint to the point where one INVITE has been offered to the application and is
// waiting for respond_invite. The order matters: the transport is bound first, because the
// datagram arrives on transport 0.
struct Invited {
    Endpoint ep = make_endpoint();
    SlotHandle invite;
    explicit Invited(std::string extra = "") {
        EXPECT_TRUE(ep.receive(input::Bound{addr("192.0.2.2:5060"), std::nullopt, 0, Protocol::Udp}, at_ms(0)));
        std::string text = invite_text();
        // The extra text must be whole header lines, each ending in a newline, or it would run
        // into Content-Length.
        text.insert(text.find("Content-Length"), extra);
        std::string wire;
        // The fixture text uses bare newlines, while receive takes bytes as they come off the
        // network, so each newline gets a carriage return before it. Text that already had CRLF
        // would end up with two.
        for (char c : text) {
            if (c == '\n') wire += '\r';
            wire += c;
        }
        EXPECT_TRUE(ep.receive(input::Datagram{addr("192.0.2.1:5060"), addr("192.0.2.2:5060"), as_bytes(wire), 0},
                               at_ms(0)));
        auto ev = events(ep);
        // Stops the test with an exception if nothing was offered or the first event is of another
        // kind.
        invite = std::get<event::IncomingInvite>(ev.at(0)).transaction;
        // Throws away what was queued on arrival, so that a test's later drain holds only what the
        // test sent.
        drain(ep);
    }
};

TEST(RespondInvite, RingingThenAnswerMakesOneDialogAndTakesTheAck) {
    Invited in;
    // The INVITE counts as offered until the application first responds; the 180 already takes it
    // off, before any final answer.
    EXPECT_EQ(in.ep.offered_invites(), 1u);
    builder::ResponseSpec ringing(message::StatusCode{180});
    ringing.contact = "<sip:bob@192.0.2.2>";
    auto early = in.ep.respond_invite(in.invite, ringing, at_ms(10));
    ASSERT_TRUE(early);
    // The result has two layers: the outer one says the response was accepted, the inner one
    // whether there is a dialog with it.
    ASSERT_TRUE(*early);
    EXPECT_EQ(in.ep.offered_invites(), 0u);
    builder::ResponseSpec ok(message::StatusCode{200});
    ok.contact = "<sip:bob@192.0.2.2>";
    auto confirmed = in.ep.respond_invite(in.invite, ok, at_ms(20));
    ASSERT_TRUE(confirmed);
    EXPECT_EQ(*confirmed, *early);
    EXPECT_EQ(in.ep.dialog_state(**early)->state, dialog::State::Confirmed);
    auto sent = drain(in.ep);
    ASSERT_EQ(sent.size(), 2u);
    // One tag is kept per transaction and written into both the 180 and the 200. A different tag
    // in the 200 would look like a second dialog to the caller.
    const std::string tag = *in.ep.stored_local_tag({TransactionId::Kind::InviteServer, in.invite});
    EXPECT_NE(sent[0].text().find(";tag=" + tag), std::string_view::npos);
    EXPECT_NE(sent[1].text().find(";tag=" + tag), std::string_view::npos);
    EXPECT_EQ(in.ep.respond_invite(in.invite, ok, at_ms(30)).has_value(), true);  // a further 2xx passes through
    // Once a 2xx has gone out the call is accepted, so a refusal can no longer replace it.
    EXPECT_EQ(in.ep.respond_invite(in.invite, builder::ResponseSpec(message::StatusCode{486}), at_ms(30)).error().kind,
              RespondError::Kind::TooLate);
    // The ACK of the 2xx stops its retransmission and reaches the user agent once.
    std::string ack = "ACK sip:bob@192.0.2.2 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bKack\r\n"
                      "Max-Forwards: 70\r\nFrom: <sip:alice@192.0.2.1>;tag=a1\r\nTo: <sip:bob@192.0.2.2>;tag=" +
                      tag + "\r\nCall-ID: call-1@192.0.2.1\r\nCSeq: 1 ACK\r\nContent-Length: 0\r\n\r\n";
    // Clears earlier events so that the count of one below speaks for the ACK alone.
    events(in.ep);
    ASSERT_TRUE(in.ep.receive(input::Datagram{addr("192.0.2.1:5060"), addr("192.0.2.2:5060"), as_bytes(ack), 0},
                              at_ms(40)));
    auto ev = events(in.ep);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(std::get<event::IncomingAck>(ev[0]).dialog, **early);
    // The transaction is still there after the ACK; only its retransmission timer is gone.
    EXPECT_FALSE(in.ep.invite_server(in.invite)->timer_g);
}

TEST(RespondInvite, RefusalEndsTheEarlyDialogAndReliableOnlyInvitesRefusePlainProvisionals) {
    Invited in;
    builder::ResponseSpec ringing(message::StatusCode{180});
    auto early = in.ep.respond_invite(in.invite, ringing, at_ms(10));
    // Checks both layers at once; the refusal below needs an early dialog to end.
    ASSERT_TRUE(early && *early);
    events(in.ep);
    ASSERT_TRUE(in.ep.respond_invite(in.invite, builder::ResponseSpec(message::StatusCode{486}), at_ms(20)));
    auto ev = events(in.ep);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(std::get<event::DialogTerminated>(ev[0]).reason, DialogEndReason::Refused);
    // A fresh endpoint whose INVITE demands reliable provisionals. The same plain 180 that was
    // accepted above is now turned down with an error.
    Invited reliable("Require: 100rel\n");
    EXPECT_EQ(reliable.ep.respond_invite(reliable.invite, ringing, at_ms(10)).error().message(),
              "this INVITE requires 100rel");
}

}  // namespace
}  // namespace brenvo::endpoint

namespace brenvo::endpoint {
namespace {

using namespace test;

TEST(DialogTargets, ResolveThenMoveOnWhenATargetFails) {
    Endpoint ep = make_endpoint();
    ASSERT_TRUE(ep.receive(input::Bound{addr("192.0.2.2:5060"), std::nullopt, 4, Protocol::Udp}, at_ms(0)));
    std::string invite = invite_text();
    // 30 is the length of the Contact text replaced. The new target is a name and asks for TCP, so
    // neither the UDP destination nor its address can stand in for it.
    invite.replace(invite.find("Contact: <sip:alice@192.0.2.1>"), 30, "Contact: <sip:alice@host.example;transport=TCP>");
    // A name needs a lookup; the dialog keeps its destination meanwhile.
    const auto d = ep.dialog_from_request(sip(invite), "loc", 200, udp_to("192.0.2.1:5060", 4));
    ASSERT_TRUE(d);
    auto ev = events(ep);
    ASSERT_EQ(ev.size(), 1u);
    const auto& need = std::get<event::ResolveNeeded>(ev[0]);
    EXPECT_EQ(need.host, "host.example");
    EXPECT_EQ(need.protocol, Protocol::Tcp);
    // Only addresses with a transport of the protocol can be used.
    ASSERT_TRUE(ep.receive(input::Bound{addr("192.0.2.2:5070"), addr("203.0.113.2:5060"), 6, Protocol::Tcp}, at_ms(0)));
    ASSERT_TRUE(ep.receive(input::Bound{addr("192.0.2.2:5071"), addr("203.0.113.3:5060"), 7, Protocol::Tcp}, at_ms(0)));
    ep.target_resolved(*d, {addr("203.0.113.1:5060"), addr("203.0.113.2:5060"), addr("203.0.113.9:5060"),
                            addr("203.0.113.3:5060")},
                       Protocol::Tcp);
    const DialogSlot* slot = ep.dialog_slot(*d);
    ASSERT_TRUE(slot->destination);
    EXPECT_EQ(slot->destination->address, addr("203.0.113.2:5060"));
    EXPECT_EQ(slot->destination->transport, 6u);
    ep.dialog_target_failed(*d, udp_to("192.0.2.1:5060", 4));  // not the current one: nothing
    EXPECT_EQ(ep.dialog_slot(*d)->destination->address, addr("203.0.113.2:5060"));
    // Now the current destination is reported, so the alternate takes its place and the list of
    // alternates runs empty.
    ep.dialog_target_failed(*d, *slot->destination);
    EXPECT_EQ(ep.dialog_slot(*d)->destination->address, addr("203.0.113.3:5060"));
    EXPECT_EQ(ep.dialog_slot(*d)->destination->transport, 7u);
    EXPECT_TRUE(ep.dialog_slot(*d)->alternates.empty());
    // A target with the destination's own IP and port needs no lookup.
    events(ep);
    // The new local tag makes this a separate dialog; with loc the call would find the one above.
    ASSERT_TRUE(ep.dialog_from_request(sip(invite_text()), "other", 200, udp_to("192.0.2.1:5060", 4)));
    EXPECT_FALSE(ep.pop_event());
}

// The host a dialog's requests go to is the target's maddr when it has one.
TEST(DialogTargets, MaddrComesBeforeTheHost) {
    struct Case {
        const char* contact;
        std::optional<std::string> lookup;  // the host asked for, none when no lookup is needed
    };
    const Case cases[] = {
        {"<sip:alice@host.example;maddr=192.0.2.1>", std::nullopt},
        {"<sip:alice@host.example;MADDR=192.0.2.1>", std::nullopt},
        {"<sip:alice@192.0.2.1;maddr=203.0.113.50>", "203.0.113.50"},
        {"<sip:alice@192.0.2.1;maddr=proxy.example>", "proxy.example"},
        {"<sip:alice@192.0.2.1;maddr=[2001:db8::1]>", "2001:db8::1"},
        {"<sip:alice@192.0.2.1>", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.contact);
        Endpoint ep = make_endpoint();
        ASSERT_TRUE(ep.receive(input::Bound{addr("192.0.2.2:5060"), std::nullopt, 4, Protocol::Udp}, at_ms(0)));
        std::string invite = invite_text();
        invite.replace(invite.find("Contact: <sip:alice@192.0.2.1>"), 30, std::string("Contact: ") + c.contact);
        ASSERT_TRUE(ep.dialog_from_request(sip(invite), "loc", 200, udp_to("192.0.2.1:5060", 4)));
        const auto ev = events(ep);
        // No lookup must mean no event at all, not merely one of a different kind.
        if (!c.lookup) {
            EXPECT_TRUE(ev.empty());
            continue;
        }
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(std::get<event::ResolveNeeded>(ev[0]).host, *c.lookup);
    }
}

}  // namespace
}  // namespace brenvo::endpoint
