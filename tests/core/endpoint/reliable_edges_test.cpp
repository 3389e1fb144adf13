// Reliable provisional responses at their edges: refusals after the RSeq has
// moved, how a PRACK is matched, what a final answer does to an
// unacknowledged 183, and the order rule for the ones this end receives.
#include <gtest/gtest.h>

#include "peer.h"

namespace brenvo::endpoint {
namespace {

using namespace test;

// prack() writes this Call-ID out again in its own text, so the two must be changed together or
// the PRACKs will miss the dialog.
constexpr std::string_view kDialogCallId = "call-1@192.0.2.1";

// An empty contact leaves the header out, giving an INVITE from which no dialog can be made. To
// has no tag, as in a request that starts a dialog, and CSeq 1 is the number rack_of() relies on.
std::string offer(std::string_view branch, std::string_view call_id,
                  std::string_view contact = "<sip:alice@192.0.2.1>") {
    std::string text = "INVITE sip:bob@192.0.2.2 SIP/2.0\nVia: SIP/2.0/UDP 192.0.2.1:5060;branch=" +
                       std::string(branch) +
                       "\nMax-Forwards: 70\nFrom: <sip:alice@192.0.2.1>;tag=a1\nTo: <sip:bob@192.0.2.2>\nCall-ID: " +
                       std::string(call_id) + "\nCSeq: 1 INVITE\nSupported: 100rel\n";
    if (!contact.empty()) text += "Contact: " + std::string(contact) + "\n";
    return text + "Content-Length: 0\n\n";
}

// This end as the answering side of an INVITE that offers 100rel.
struct Answerer {
    Endpoint ep = make_endpoint();
    SlotHandle invite;
    Answerer() {
        EXPECT_TRUE(ep.receive(input::Bound{addr("192.0.2.2:5060"), std::nullopt, 0, Protocol::Udp}, at_ms(0)));
        invite = offered("z9hG4bKinv1", kDialogCallId);
    }
    // Reading the events and draining the queue leave the endpoint quiet, so a test sees just what
    // it causes itself. If no INVITE was reported, the failure is recorded and an empty handle
    // comes back.
    SlotHandle offered(std::string_view branch, std::string_view call_id) {
        deliver(offer(branch, call_id), 0);
        const auto offers = only<event::IncomingInvite>(events(ep));
        EXPECT_EQ(offers.size(), 1u);
        drain(ep);
        return offers.empty() ? SlotHandle{} : offers[0].transaction;
    }
    void deliver(const std::string& text, std::uint64_t ms) {
        // The text is kept in a named local so that its bytes outlive the receive call that reads
        // them.
        const std::string wire = crlf_of(text);
        EXPECT_TRUE(ep.receive(input::Datagram{addr("192.0.2.1:5060"), addr("192.0.2.2:5060"), as_bytes(wire), 0},
                               at_ms(ms)));
    }
    // The To tag is read back from the INVITE's server transaction, which therefore has to exist
    // still. CSeq is 2 in all of these, so what sets two PRACKs apart is the branch, and a new
    // branch makes a new transaction.
    std::string prack(std::string_view rack, std::string_view branch) {
        const std::string tag = *ep.stored_local_tag({TransactionId::Kind::InviteServer, invite});
        return "PRACK sip:bob@192.0.2.2 SIP/2.0\nVia: SIP/2.0/UDP 192.0.2.1:5060;branch=" + std::string(branch) +
               "\nMax-Forwards: 70\nFrom: <sip:alice@192.0.2.1>;tag=a1\nTo: <sip:bob@192.0.2.2>;tag=" + tag +
               "\nCall-ID: call-1@192.0.2.1\nCSeq: 2 PRACK\nRAck: " + std::string(rack) + "\nContent-Length: 0\n\n";
    }
    // Delivers a PRACK and gives its IncomingPrack, or none when it was refused.
    std::optional<event::IncomingPrack> send_prack(std::string_view rack, std::string_view branch, std::uint64_t ms) {
        deliver(prack(rack, branch), ms);
        // Takes all waiting events and keeps the PRACKs, so other events raised up to then are
        // lost to the caller.
        const auto got = only<event::IncomingPrack>(events(ep));
        if (got.empty()) return std::nullopt;
        return got.back();
    }
};

builder::ResponseSpec progress(bool contact = true) {
    builder::ResponseSpec spec(message::StatusCode{183});
    // A reliable provisional creates an early dialog and needs a Contact for it;
    // ProvisionalWithoutContactIsRefused shows the refusal when the spec has none.
    if (contact) spec.contact = "<sip:bob@192.0.2.2>";
    return spec;
}

// RAck holds the RSeq, then the CSeq number and method of the INVITE. For RSeq 77 the result is
// "77 1 INVITE", the 1 being the CSeq that offer() writes.
std::string rack_of(const ProvisionalId& p, std::string_view method = "INVITE") {
    return std::to_string(p.rseq) + " 1 " + std::string(method);
}

// An INVITE that can make no dialog: the refusal comes after the RSeq counter moved.
TEST(ReliableEdges, NoDialogFailsAfterTheRseqMoved) {
    // The twin shows which RSeq an endpoint from make_endpoint draws first. The comparison at the
    // end holds only while both endpoints start alike and draw in the same order.
    Answerer twin;
    const auto reference = twin.ep.send_reliable(twin.invite, progress(), at_ms(1));
    ASSERT_TRUE(reference);

    Endpoint ep = make_endpoint();
    ASSERT_TRUE(ep.receive(input::Bound{addr("192.0.2.2:5060"), std::nullopt, 0, Protocol::Udp}, at_ms(0)));
    // The transaction is started directly instead of through receive, with an INVITE that has no
    // Contact.
    auto started = ep.start_invite_server(sip(offer("z9hG4bKinv1", kDialogCallId, "")), udp_to("192.0.2.1:5060"));
    ASSERT_TRUE(started);
    ep.local_tag(started->id);  // as dispatch gives it
    drain(ep);
    const auto refused = ep.send_reliable(started->id.slot, progress(), at_ms(1));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, RespondError::Kind::Build);
    // The field named is the INVITE's Contact; the response spec from progress() has one.
    EXPECT_EQ(refused.error().build, message::BuildError::missing_field("Contact"));
    EXPECT_TRUE(drain(ep).empty());
    // A refusal leaves no trace apart from the counter: nothing queued and no provisional record
    // alive.
    EXPECT_EQ(ep.provisionals().live(), 0u);
    // The first draw went to the refused response: once the stored INVITE can
    // make a dialog, the next one is a step further.
    ep.invite_server(started->id.slot)->request = sip(offer("z9hG4bKinv1", kDialogCallId));
    const auto next = ep.send_reliable(started->id.slot, progress(), at_ms(2));
    ASSERT_TRUE(next) << next.error().message();
    // If the twin drew 100, the refused response used up 100 here and this one gets 101.
    EXPECT_EQ(next->rseq, reference->rseq + 1);
}

TEST(ReliableEdges, PrackMatchingIsExactAndOnce) {
    Answerer a;
    const auto sent = a.ep.send_reliable(a.invite, progress(), at_ms(0));
    ASSERT_TRUE(sent);
    drain(a.ep);
    // The method is compared as written: "invite" is not "INVITE".
    EXPECT_FALSE(a.send_prack(rack_of(*sent, "invite"), "z9hG4bKp1", 100));
    auto out = drain(a.ep);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].text().rfind("SIP/2.0 481 ", 0), 0u) << out[0].text();
    // The 183 went out at 0 and is repeated at 500, with the next repeat due at 1500, outside this
    // window. The refused PRACK therefore did not stop the timer.
    EXPECT_EQ(send_times(a.ep, 1000, "SIP/2.0 183"), std::vector<std::uint64_t>{500});

    const auto taken = a.send_prack(rack_of(*sent), "z9hG4bKp2", 1000);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->provisional, *sent);
    EXPECT_TRUE(drain(a.ep).empty()) << "the user agent answers it";
    // A new PRACK transaction with the same RAck finds nothing unacknowledged.
    EXPECT_FALSE(a.send_prack(rack_of(*sent), "z9hG4bKp3", 1100));
    out = drain(a.ep);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].text().rfind("SIP/2.0 481 ", 0), 0u) << out[0].text();
    // Looks far past the time of the next repeats, so the accepted PRACK has stopped them for
    // good.
    EXPECT_TRUE(send_times(a.ep, 40000, "SIP/2.0 183").empty());
}

// A refused PRACK puts the provisional back to retransmission, unless the
// INVITE has its final answer; an accepted one changes nothing.
TEST(ReliableEdges, AnswerToThePrack) {
    struct Case {
        const char* name;
        std::uint16_t prack_status;
        bool invite_answered_first;
        // The times at which the 183 is sent again after the PRACK has been answered at 1000 ms.
        std::vector<std::uint64_t> resent;
    };
    const Case cases[] = {
        {"accepted", 200, false, {}},
        {"refused: resends resume from where they were", 488, false, {2000, 4000}},
        {"refused after the INVITE's 200", 488, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Answerer a;
        const auto sent = a.ep.send_reliable(a.invite, progress(), at_ms(0));
        ASSERT_TRUE(sent);
        // Sent at 0 and repeated after 500 ms; the wait then doubles to 1000 ms. The PRACK arrives
        // at 999, before the next repeat.
        EXPECT_EQ(send_times(a.ep, 999, "SIP/2.0 183"), (std::vector<std::uint64_t>{0, 500}));
        const auto prack = a.send_prack(rack_of(*sent), "z9hG4bKp1", 999);
        ASSERT_TRUE(prack);
        // The final answer goes out while the PRACK is taken but not yet answered, so refusing the
        // PRACK afterwards has nothing left to resume.
        if (c.invite_answered_first) {
            builder::ResponseSpec ok{message::StatusCode{200}};
            ok.contact = "<sip:bob@192.0.2.2>";
            ASSERT_TRUE(a.ep.respond_invite(a.invite, ok, at_ms(999)));
        }
        ASSERT_TRUE(a.ep.answer_prack(prack->transaction, prack->provisional,
                                      builder::ResponseSpec(message::StatusCode{c.prack_status}), at_ms(1000)));
        const auto out = drain(a.ep);
        ASSERT_FALSE(out.empty());
        // The last message is the one checked, because in the third case the INVITE's 200 is still
        // in the queue ahead of the PRACK's answer.
        EXPECT_EQ(out.back().text().rfind("SIP/2.0 " + std::to_string(c.prack_status), 0), 0u);
        // After the 488 at 1000 the wait carries on at 1000 ms, giving 2000, then doubles to 2000
        // ms, giving 4000. The next would be at 8000, beyond the 5000 limit. A restart from the
        // beginning would have shown 1500 first.
        EXPECT_EQ(send_times(a.ep, 5000, "SIP/2.0 183"), c.resent);
    }
}

// A 200 to the INVITE stops an unacknowledged reliable 183 at once.
TEST(ReliableEdges, SuccessStopsAnUnacknowledgedProvisional) {
    Answerer a;
    const auto sent = a.ep.send_reliable(a.invite, progress(), at_ms(0));
    ASSERT_TRUE(sent);
    drain(a.ep);
    builder::ResponseSpec ok{message::StatusCode{200}};
    ok.contact = "<sip:bob@192.0.2.2>";
    ASSERT_TRUE(a.ep.respond_invite(a.invite, ok, at_ms(100)));
    const auto* record = a.ep.provisionals().resolve(sent->record);
    ASSERT_NE(record, nullptr) << "the record lives while its transaction does";
    // The record is finished but not acknowledged: the 200 ended it, not a PRACK, and its timer is
    // cleared.
    EXPECT_TRUE(record->finished);
    EXPECT_FALSE(record->acknowledged);
    EXPECT_FALSE(record->timer);
    // The prefix matches all 1xx status lines, so repeats of the 200 do not count here.
    EXPECT_TRUE(send_times(a.ep, 64000, "SIP/2.0 1").empty());
}

// A refusal leaves the early dialog while a reliable provisional awaits its
// PRACK; without one pending it ends the dialog as Refused at once.
TEST(ReliableEdges, RefusalAndTheEarlyDialog) {
    for (const bool pending : {true, false}) {
        SCOPED_TRACE(pending ? "PRACK still awaited" : "PRACK taken");
        Answerer a;
        const auto sent = a.ep.send_reliable(a.invite, progress(), at_ms(0));
        ASSERT_TRUE(sent);
        if (!pending) {
            const auto prack = a.send_prack(rack_of(*sent), "z9hG4bKp1", 100);
            ASSERT_TRUE(prack);
            ASSERT_TRUE(a.ep.answer_prack(prack->transaction, prack->provisional,
                                          builder::ResponseSpec(message::StatusCode{200}), at_ms(100)));
        }
        // Both queues are emptied so that the events and the single message checked below come
        // from the 486 alone.
        drain(a.ep);
        events(a.ep);
        ASSERT_TRUE(a.ep.respond_invite(a.invite, builder::ResponseSpec(message::StatusCode{486}), at_ms(200)));
        const auto ended = only<event::DialogTerminated>(events(a.ep));
        if (pending) {
            EXPECT_TRUE(ended.empty());
            // The dialog is still there and still early, although the INVITE has its final
            // refusal.
            ASSERT_NE(a.ep.dialog_state(sent->dialog), nullptr);
            EXPECT_EQ(a.ep.dialog_state(sent->dialog)->state, dialog::State::Early);
        } else {
            ASSERT_EQ(ended.size(), 1u);
            EXPECT_EQ(ended[0].dialog, sent->dialog);
            EXPECT_EQ(ended[0].reason, DialogEndReason::Refused);
            EXPECT_EQ(a.ep.dialog_state(sent->dialog), nullptr);
        }
        const auto out = drain(a.ep);
        // The wait for the PRACK delays the end of the dialog, not the 486 itself, which is sent
        // at once in both cases.
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].text().rfind("SIP/2.0 486 Busy Here\r\n", 0), 0u);
    }
}

// Each INVITE server transaction draws its own start.
TEST(ReliableEdges, EachInviteStartsItsOwnRseq) {
    Answerer a;
    // A different branch and Call-ID make this a second, separate INVITE on the same endpoint.
    const SlotHandle second = a.offered("z9hG4bKinv2", "call-2@192.0.2.1");
    const auto first_sent = a.ep.send_reliable(a.invite, progress(), at_ms(1));
    const auto second_sent = a.ep.send_reliable(second, progress(), at_ms(1));
    ASSERT_TRUE(first_sent && second_sent);
    for (const auto& p : {*first_sent, *second_sent}) {
        EXPECT_GE(p.rseq, 1u);
        // RSeq may start anywhere from 1 to 2147483647, which is 2 to the power 31, less one.
        EXPECT_LE(p.rseq, 2147483647u);
    }
    EXPECT_NE(second_sent->rseq, first_sent->rseq);
    // With one counter shared by the whole endpoint, the second value would be the first plus one.
    EXPECT_NE(second_sent->rseq, first_sent->rseq + 1);
    EXPECT_NE(first_sent->dialog, second_sent->dialog);
}

// As the calling side: a reliable provisional is taken only when its RSeq is
// one more than the last one taken on the dialog.
TEST(ReliableEdges, ReceivedRseqMustFollowByOne) {
    struct Case {
        std::vector<std::uint32_t> arriving;
        std::vector<std::uint32_t> taken;
    };
    // The first RSeq may have any start, here 5. A repeat and a gap are both dropped. In the last
    // case the 7 does not move the expected number, so 6 is still taken after it, and the early 7
    // is not kept for later.
    const Case cases[] = {
        {{5, 6}, {5, 6}},
        {{5, 5}, {5}},
        {{5, 7}, {5}},
        {{5, 7, 6}, {5, 6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arriving));
        Endpoint ep = make_endpoint();
        ASSERT_TRUE(ep.receive(input::Bound{addr("192.0.2.1:5060"), std::nullopt, 0, Protocol::Udp}, at_ms(0)));
        const RawMessage invite = sip(invite_text());
        auto started = ep.start_invite_client(invite, udp_to("192.0.2.2:5060"));
        ASSERT_TRUE(started);
        // The dialog set has to be registered by hand, since the transaction was started directly
        // and not through send_invite.
        ep.new_invite_dialog_set(started->id.slot, invite, false);
        for (const std::uint32_t rseq : c.arriving) {
            std::string text = response_text(invite, 183);
            // The headers go in before Content-Length to stay above the blank line that ends the
            // header block.
            text.insert(text.find("Content-Length"),
                        "Contact: <sip:bob@192.0.2.2>\nRequire: 100rel\nRSeq: " + std::to_string(rseq) + "\n");
            const std::string wire = crlf_of(text);
            ASSERT_TRUE(ep.receive(
                input::Datagram{addr("192.0.2.2:5060"), addr("192.0.2.1:5060"), as_bytes(wire), 0}, at_ms(10)));
        }
        std::vector<std::uint32_t> taken;
        // The events are read once after all arrivals, so both the numbers and their order are
        // compared.
        for (const auto& r : only<event::ReliableProvisional>(events(ep))) taken.push_back(r.provisional.rseq);
        EXPECT_EQ(taken, c.taken);
    }
}

// A reliable provisional whose spec carries no Contact makes no dialog, so it
// is refused as Build(MissingField("Contact")), after the RSeq counter moved.
TEST(ReliableEdges, ProvisionalWithoutContactIsRefused) {
    // Unlike the first test of this file, the INVITE arrives through receive and can make a
    // dialog; here it is the response spec that lacks the Contact.
    auto offered = [](Endpoint& ep) {
        EXPECT_TRUE(ep.receive(input::Bound{addr("192.0.2.2:5060"), std::nullopt, 0, Protocol::Udp}, at_ms(0)));
        std::string text = invite_text();
        text.insert(text.find("Content-Length"), "Supported: 100rel\n");
        const std::string bytes = crlf_of(text);
        EXPECT_TRUE(ep.receive(input::Datagram{addr("192.0.2.1:5060"), addr("192.0.2.2:5060"), as_bytes(bytes), 0},
                               at_ms(0)));
        const auto invites = only<event::IncomingInvite>(events(ep));
        drain(ep);
        return invites.empty() ? SlotHandle{} : invites[0].transaction;
    };
    builder::ResponseSpec with_contact(message::StatusCode{183});
    with_contact.contact = "<sip:bob@192.0.2.2>";

    // The twin sends the complete response first time, which gives the RSeq the refused one must
    // have used up.
    Endpoint twin = make_endpoint();
    const SlotHandle twin_invite = offered(twin);
    const auto reference = twin.send_reliable(twin_invite, with_contact, at_ms(1));
    ASSERT_TRUE(reference);

    Endpoint ep = make_endpoint();
    const SlotHandle invite = offered(ep);
    const auto refused = ep.send_reliable(invite, builder::ResponseSpec(message::StatusCode{183}), at_ms(1));
    ASSERT_FALSE(refused) << "sent with RSeq " << refused->rseq;
    EXPECT_EQ(refused.error().kind, RespondError::Kind::Build);
    EXPECT_EQ(refused.error().build, message::BuildError::missing_field("Contact"));
    EXPECT_TRUE(drain(ep).empty());
    const auto next = ep.send_reliable(invite, with_contact, at_ms(2));
    ASSERT_TRUE(next) << next.error().message();
    // The same INVITE accepts a complete response afterwards, one step past the twin's value, so a
    // refusal costs a number but does not spoil the transaction.
    EXPECT_EQ(next->rseq, reference->rseq + 1);
}

}  // namespace
}  // namespace brenvo::endpoint
