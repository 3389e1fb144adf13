// Re-INVITEs this end sends: the record beside the transaction, the outcomes
// reported for it, the ACK of its 2xx and the one-INVITE-at-a-time rule.
#include <gtest/gtest.h>

#include <stdexcept>

#include "fixture.h"

#include "core/message/header_grammar.h"
#include "core/message/typed.h"

namespace brenvo::endpoint {
namespace {

using namespace test;
using message::HeaderName;

// Both addresses are dereferenced straight from parse, so the literals must stay valid address and
// port text.
const SocketAddress kLocal = *SocketAddress::parse("192.0.2.1:5060");
const SocketAddress kPeer = *SocketAddress::parse("192.0.2.2:5060");

// The far end's answer, with its Contact.
std::string reply(const RawMessage& request, std::uint16_t status, const std::string& extra = "") {
    // The tag "b1" is the same in each reply, so a 180, a 200 and a refusal all come from one
    // remote side of the dialog; incoming() puts the same tag in its From. Text in extra follows
    // the Contact line and must end with its own newline.
    return answer_to(request, status, "b1", "Contact: <sip:bob@192.0.2.2>\n" + extra);
}

// A call this end placed, driven as far as the 200 but not acknowledged. A test that wants to send
// a re-INVITE must first call send_ack, because the open INVITE still counts as the one in
// progress.
struct Call {
    Endpoint ep = make_endpoint();
    SlotHandle invite;
    DialogId dialog;
    std::string local_tag;
    std::string call_id;

    // Failures here throw, because gtest's fatal assertions cannot be used in a constructor and a
    // test must not go on without a dialog.
    Call() {
        // The binding registers transport 0, the number deliver() uses and the one later tests
        // take away with transport_lost(0).
        EXPECT_TRUE(ep.receive(input::Bound{kLocal, std::nullopt, 0, Protocol::Udp}, at_ms(0)));
        auto sent = ep.send_invite(alice_invites_bob(kPeer), at_ms(0));
        if (!sent) throw std::runtime_error("INVITE not sent");
        invite = *sent;
        const RawMessage request = one();
        const std::string from = header(request, HeaderName::Tag::From);
        // Skips the five characters of ";tag=" and keeps the rest of the From value, so the tag
        // has to be its last parameter. incoming() needs this tag for its To header.
        local_tag = from.substr(from.find(";tag=") + 5);
        call_id = header(request, HeaderName::Tag::CallId);
        deliver(reply(request, 200), 10);
        const auto ev = events(ep);
        // The last event has to be Established; earlier ones are ignored. Reading the queue here
        // also keeps the set-up's events out of the tests' counts.
        if (ev.empty() || !std::holds_alternative<event::Established>(ev.back())) throw std::runtime_error("no dialog");
        dialog = std::get<event::Established>(ev.back()).dialog;
    }

    // Takes the single message waiting to be sent and parses it. A count other than one is
    // recorded as a failure, but the throw is needed for an empty queue, where back() would have
    // nothing to return.
    RawMessage one() {
        auto out = drain(ep);
        EXPECT_EQ(out.size(), 1u);
        if (out.empty()) throw std::runtime_error("nothing was queued");
        return wire(out.back().text());
    }
    // The assertion inside returns from this helper alone, so a refused datagram marks the test as
    // failed but the test body carries on.
    void deliver(const std::string& text, std::uint64_t ms) {
        const RawMessage m = sip(text);
        ASSERT_TRUE(ep.receive(input::Datagram{kPeer, kLocal, m.bytes(), 0}, at_ms(ms)));
    }
    // Passing false for contact leaves the header out, which is how the refusal for a missing
    // Contact is reached.
    Result<SlotHandle, SendError> reinvite(std::uint64_t ms, bool contact = true) {
        auto spec = builder::dialog_request_new(*message::parse_method("INVITE"));
        if (contact) spec = builder::dialog_request_with_contact(std::move(spec), "<sip:alice@192.0.2.1>");
        return ep.send_reinvite(dialog, spec, at_ms(ms));
    }
    // A re-INVITE from the far end.
    std::string incoming(std::uint32_t cseq) const {
        // The branch is built from the CSeq, so incoming(10) gets z9hG4bKin10 and a different
        // number makes a different transaction. The request is written from the far end's view:
        // its tag b1 is in From and this end's tag in To.
        return "INVITE sip:alice@192.0.2.1 SIP/2.0\nVia: SIP/2.0/UDP 192.0.2.2:5060;branch=z9hG4bKin" +
               std::to_string(cseq) + "\nMax-Forwards: 70\nFrom: <sip:bob@192.0.2.2>;tag=b1\nTo: <sip:alice@192.0.2.1>;tag=" +
               local_tag + "\nCall-ID: " + call_id + "\nCSeq: " + std::to_string(cseq) +
               " INVITE\nContact: <sip:bob@192.0.2.2>\nContent-Length: 0\n\n";
    }
};

TEST(Reinvite, AnsweredAcknowledgedAndAckRepeated) {
    Call c;
    // The dialog-creating INVITE counts until its 2xx is acknowledged.
    EXPECT_TRUE(c.ep.invite_in_progress(c.dialog));
    // The ACK for the INVITE that made the dialog is sent by dialog; the ACK for a re-INVITE is
    // sent further down by its transaction slot, through ack_response.
    ASSERT_TRUE(c.ep.send_ack(c.dialog, std::nullopt, at_ms(20)));
    drain(c.ep);
    EXPECT_FALSE(c.ep.invite_in_progress(c.dialog));

    // Refused before anything is sent. The attempt at 40 ms still gets CSeq 2, so this one used up
    // no sequence number.
    auto missing = c.reinvite(30, false);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "no Contact");
    // The first INVITE's slot is not that of a re-INVITE, so ack_response finds no dialog through
    // it although the dialog is alive.
    EXPECT_EQ(c.ep.ack_response(c.invite, std::nullopt, at_ms(30)).error().kind, AckError::Kind::NoSuchDialog);

    auto re = c.reinvite(40);
    ASSERT_TRUE(re) << re.error().message();
    const RawMessage request = c.one();
    EXPECT_EQ(header(request, HeaderName::Tag::CSeq), "2 INVITE");
    EXPECT_EQ(header(request, HeaderName::Tag::To), "<sip:bob@192.0.2.2>;tag=b1");
    ASSERT_NE(c.ep.reinvite_record(*re), nullptr);
    EXPECT_TRUE(c.ep.invite_in_progress(c.dialog));
    // One INVITE at a time: a second re-INVITE is refused while the first has no final answer.
    EXPECT_EQ(c.reinvite(41).error().kind, SendError::Kind::InviteInProgress);
    EXPECT_EQ(c.ep.ack_response(*re, std::nullopt, at_ms(42)).error().kind, AckError::Kind::NotAnswered);

    // The far end's own re-INVITE meets ours: 491.
    c.deliver(c.incoming(10), 45);
    // The queue may hold more than the final answer, so the last message is the one examined.
    const auto answers = drain(c.ep);
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers.back().text().substr(0, 12), "SIP/2.0 491 ");
    // The collision is settled inside the endpoint: the user agent hears nothing of the far end's
    // attempt.
    EXPECT_TRUE(events(c.ep).empty());

    // Our own re-INVITE is untouched by the 491 just sent, and its 180 is still reported as
    // progress.
    c.deliver(reply(request, 180), 50);
    auto ev = events(c.ep);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(std::get<event::ReinviteProgress>(ev[0]).status, 180);
    // This 180 was not built as a reliable one, so the event carries no provisional to be
    // acknowledged with a PRACK.
    EXPECT_FALSE(std::get<event::ReinviteProgress>(ev[0]).provisional);

    c.deliver(reply(request, 200), 60);
    ev = events(c.ep);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(std::get<event::ReinviteAnswered>(ev[0]).dialog, c.dialog);
    EXPECT_TRUE(c.ep.invite_in_progress(c.dialog)) << "answered, not yet acknowledged";

    ASSERT_TRUE(c.ep.ack_response(*re, std::nullopt, at_ms(70)));
    const auto acks = drain(c.ep);
    ASSERT_EQ(acks.size(), 1u);
    const std::string ack(acks[0].text());
    // The ACK is a request of its own, addressed to the far end's Contact. It keeps the INVITE's
    // number, hence CSeq 2 with the method ACK.
    EXPECT_EQ(ack.rfind("ACK sip:bob@192.0.2.2 SIP/2.0\r\n", 0), 0u) << ack;
    EXPECT_NE(ack.find("CSeq: 2 ACK\r\n"), std::string::npos);
    // The record remembers that the ACK went out, so a second call is an error and does not send
    // another.
    EXPECT_EQ(c.ep.ack_response(*re, std::nullopt, at_ms(71)).error().kind, AckError::Kind::AlreadyAcknowledged);
    EXPECT_FALSE(c.ep.invite_in_progress(c.dialog));

    // A repeated 200 means the far end may not have got the ACK. The endpoint answers by itself
    // with the same text as before, raises no event and counts one retransmission.
    const auto before = c.ep.counters().requests_retransmitted;
    c.deliver(reply(request, 200), 80);
    EXPECT_TRUE(events(c.ep).empty());
    const auto again = drain(c.ep);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].text(), ack);
    EXPECT_EQ(c.ep.counters().requests_retransmitted, before + 1);
}

// All the refusals run on one call. That works because a refusal clears the INVITE in progress
// while the dialog stays up, so the next round can send again; only the closing 481 removes the
// dialog.
TEST(Reinvite, RefusalsGlareAndNoFailover) {
    Call c;
    ASSERT_TRUE(c.ep.send_ack(c.dialog, std::nullopt, at_ms(20)));
    drain(c.ep);
    struct Case {
        std::uint16_t status;
        bool glare;
    };
    // 491 is reported as glare with a waiting time, the other two as plain failures. 503 is listed
    // because for other requests it could be a reason to try another address.
    const Case cases[] = {{491, true}, {486, false}, {503, false}};
    std::uint64_t ms = 100;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.status);
        auto re = c.reinvite(ms);
        ASSERT_TRUE(re) << re.error().message();
        const RawMessage request = c.one();
        c.deliver(reply(request, k.status), ms + 10);
        drain(c.ep);  // the ACK of the final answer
        const auto ev = events(c.ep);
        ASSERT_EQ(ev.size(), 1u);
        if (k.glare) {
            const auto& g = std::get<event::ReinviteGlare>(ev[0]);
            // This end placed the call: 2.1 s to 4 s in 10 ms steps.
            EXPECT_GE(g.retry_in.millis(), 2100u);
            EXPECT_LE(g.retry_in.millis(), 4000u);
            EXPECT_EQ(g.retry_in.millis() % 10, 0u);
        } else {
            const auto& f = std::get<event::ReinviteFailed>(ev[0]);
            EXPECT_EQ(f.status, k.status);
            EXPECT_EQ(f.reason, FailureReason::Refused);
        }
        EXPECT_FALSE(c.ep.invite_in_progress(c.dialog));
        // The record outlives the refusal while the dialog does, so the error is NotAnswered.
        // After the 481 below, the same call gives NoSuchDialog.
        EXPECT_EQ(c.ep.ack_response(*re, std::nullopt, at_ms(ms + 20)).error().kind, AckError::Kind::NotAnswered);
        EXPECT_FALSE(c.ep.failover_info({TransactionId::Kind::InviteClient, *re})) << "re-INVITEs never fail over";
        ms += 100;
    }
    // A 481 ends the dialog.
    auto re = c.reinvite(ms);
    ASSERT_TRUE(re);
    c.deliver(reply(c.one(), 481), ms + 10);
    drain(c.ep);
    const auto ev = events(c.ep);
    // The order matters to a listener: first the failed re-INVITE, then the end of the dialog it
    // belonged to.
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<event::ReinviteFailed>(ev[0]));
    EXPECT_EQ(std::get<event::DialogTerminated>(ev[1]).reason, DialogEndReason::Gone);
    EXPECT_EQ(c.ep.ack_response(*re, std::nullopt, at_ms(ms + 20)).error().kind, AckError::Kind::NoSuchDialog);
}

// A re-INVITE challenged inside the dialog goes again with the dialog's next
// CSeq and is again a re-INVITE of that dialog.
TEST(Reinvite, ChallengedInsideTheDialog) {
    // The sequence numbers run 1 for the first INVITE, 2 for the re-INVITE, 3 for the INFO and 4
    // for the re-INVITE sent again with credentials.
    Call c;
    ASSERT_TRUE(c.ep.send_ack(c.dialog, std::nullopt, at_ms(20)));
    drain(c.ep);
    auto re = c.reinvite(30);
    ASSERT_TRUE(re);
    const RawMessage request = c.one();
    // An INFO takes CSeq 3 meanwhile, so the stored CSeq + 1 would repeat it.
    ASSERT_TRUE(c.ep.send_in_dialog(c.dialog, builder::dialog_request_new(*message::parse_method("INFO")), at_ms(31)));
    EXPECT_EQ(header(c.one(), HeaderName::Tag::CSeq), "3 INFO");
    c.deliver(reply(request, 401, "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", qop=\"auth\"\n"), 40);
    drain(c.ep);
    // The events of the 401 are thrown away so that the count after the final 200 is exact.
    events(c.ep);
    // The challenged transaction is named by its slot, and the resend starts a new transaction
    // with a slot of its own.
    const TransactionId challenged{TransactionId::Kind::InviteClient, *re};
    auto resent = c.ep.resend_with_credentials(
        challenged, auth::password_credentials(1, "alice", as_bytes(std::string_view("pw"))), at_ms(50));
    ASSERT_TRUE(resent) << resent.error().message();
    const RawMessage again = c.one();
    EXPECT_EQ(header(again, HeaderName::Tag::CSeq), "4 INVITE");
    EXPECT_EQ(message::count_headers(again, HeaderName::Tag::Authorization), 1u);
    // The record must be filed under the new slot. Without it the 200 below could not be reported
    // as the answer to a re-INVITE of this dialog.
    ASSERT_NE(c.ep.reinvite_record(resent->slot), nullptr);
    EXPECT_EQ(c.ep.reinvite_record(resent->slot)->dialog, c.dialog);
    EXPECT_TRUE(c.ep.invite_in_progress(c.dialog));
    c.deliver(reply(again, 200), 60);
    const auto ev = events(c.ep);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<event::ReinviteAnswered>(ev[0]));
}

// A re-INVITE that ends without any answer, by timer B or by losing its
// transport, fails as a re-INVITE and takes its dialog with it.
TEST(Reinvite, UnansweredReinviteEndsTheDialog) {
    struct Case {
        const char* name;
        bool lose_transport;
        FailureReason reason;
        TransactionEndReason ended;
    };
    const Case cases[] = {
        {"timer B", false, FailureReason::Timeout, TransactionEndReason::TimedOut},
        {"transport lost", true, FailureReason::TransportFailed, TransactionEndReason::TransportFailed},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // A new call is needed for each case, since both ways of failing destroy the dialog.
        Call c;
        ASSERT_TRUE(c.ep.send_ack(c.dialog, std::nullopt, at_ms(20)));
        drain(c.ep);
        // Clears earlier events, so that the four counted below all come from the timeout or the
        // lost transport.
        events(c.ep);
        auto re = c.reinvite(30);
        ASSERT_TRUE(re);
        drain(c.ep);
        if (k.lose_transport) {
            c.ep.transport_lost(0);
        } else {
            // Timer B runs for 64 times T1, or 32000 ms with T1 at 500 ms. The re-INVITE left at
            // 30 ms, so it expires at 32030. The first INVITE was answered at 10 ms, so its own 64
            // times T1 is over by then too.
            c.ep.handle_timeout(at_ms(30 + 64 * 500));
        }
        drain(c.ep);
        const auto ev = events(c.ep);
        // The dialog-creating INVITE's transaction ends too (timer M, or with the transport), reporting nothing.
        ASSERT_EQ(ev.size(), 4u);
        // Both transactions are reported as ended before what that means for the re-INVITE and the
        // dialog, the older INVITE first.
        EXPECT_EQ(std::get<event::TransactionTerminated>(ev[0]).transaction.slot, c.invite);
        EXPECT_EQ(std::get<event::TransactionTerminated>(ev[1]).transaction.slot, *re);
        EXPECT_EQ(std::get<event::TransactionTerminated>(ev[1]).reason, k.ended);
        const auto& failed = std::get<event::ReinviteFailed>(ev[2]);
        EXPECT_EQ(failed.invite, *re);
        EXPECT_EQ(failed.dialog, c.dialog);
        EXPECT_EQ(failed.reason, k.reason);
        // No response ever came, so there is no status to report, unlike a refusal.
        EXPECT_FALSE(failed.status);
        EXPECT_EQ(std::get<event::DialogTerminated>(ev[3]).reason, DialogEndReason::Gone);
        // By the time the events are read, the dialog and the re-INVITE's record are both gone, so
        // their handles resolve to null.
        EXPECT_EQ(c.ep.dialog_slot(c.dialog), nullptr);
        EXPECT_EQ(c.ep.reinvite_record(*re), nullptr);
    }
}

// A request in the dialog that loses its transport moves the dialog on to its
// next resolved address.
TEST(Reinvite, InDialogRequestLostWithItsTransportMovesTheDialogOn) {
    Call c;
    ASSERT_TRUE(c.ep.send_ack(c.dialog, std::nullopt, at_ms(20)));
    drain(c.ep);
    const SocketAddress second = *SocketAddress::parse("192.0.2.3:5060");
    // The address in use is first in the list and the second is the one to move to.
    c.ep.target_resolved(c.dialog, {kPeer, second}, Protocol::Udp);
    // A second local binding, transport 1, must exist before transport 0 is lost; otherwise the
    // dialog would have no transport to move to.
    ASSERT_TRUE(c.ep.receive(input::Bound{*SocketAddress::parse("192.0.2.1:5062"), std::nullopt, 1, Protocol::Udp},
                             at_ms(21)));
    events(c.ep);
    auto info = c.ep.send_in_dialog(c.dialog, builder::dialog_request_new(*message::parse_method("INFO")), at_ms(30));
    ASSERT_TRUE(info);
    // Confirms the INFO really left on transport 0, so losing that transport is what fails it.
    EXPECT_EQ(drain(c.ep).at(0).transport, 0u);
    c.ep.transport_lost(0);
    const auto ev = events(c.ep);
    // The answered INVITE's transaction, still absorbing repeats of its 2xx, ends without a failure.
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(std::get<event::TransactionTerminated>(ev[0]).transaction.slot, c.invite);
    EXPECT_EQ(std::get<event::TransactionTerminated>(ev[1]).transaction.slot, *info);
    EXPECT_FALSE(c.ep.failover_info({TransactionId::Kind::InviteClient, c.invite})) << "an answered INVITE is no candidate";
    EXPECT_EQ(std::get<event::RequestFailed>(ev[2]).reason, FailureReason::TransportFailed);
    const DialogSlot* slot = c.ep.dialog_slot(c.dialog);
    // Unlike a re-INVITE that is lost, a lost INFO leaves the dialog in place with a new
    // destination.
    ASSERT_NE(slot, nullptr);
    ASSERT_TRUE(slot->destination);
    EXPECT_EQ(slot->destination->address, second);
    EXPECT_EQ(slot->destination->transport, 1u);
    // The stored destination has to be used as well: the next INFO goes to the second address over
    // transport 1.
    ASSERT_TRUE(c.ep.send_in_dialog(c.dialog, builder::dialog_request_new(*message::parse_method("INFO")), at_ms(40)));
    const auto out = drain(c.ep);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].address, second);
    EXPECT_EQ(out[0].transport, 1u);
}

}  // namespace
}  // namespace brenvo::endpoint
