// What goes when a transaction or a dialog ends: a dialog's count of open
// in-dialog requests and their answer deadlines, stale dialog handles, and
// the re-INVITE records of an ended dialog.
#include <gtest/gtest.h>

#include <algorithm>

#include "peer.h"

#include "core/message/typed.h"

namespace brenvo::endpoint {
namespace {

using namespace test;
using message::HeaderName;

// Counts over the endpoint's whole timer queue, not one dialog's share. The test below has a
// single dialog, so the result can be compared directly with that dialog's open_requests.
std::size_t answer_deadlines(const Endpoint& ep) {
    return static_cast<std::size_t>(std::count_if(ep.timer_queue().begin(), ep.timer_queue().end(), [](const auto& t) {
        return t.second.kind == EndpointTimer::Kind::AnswerDeadline;
    }));
}

TEST(Termination, EndedInDialogRequestLowersTheCountAndDropsItsDeadline) {
    EndpointConfig quiet;
    // With no interval set, no ping can come due. Otherwise the jump to 32 s would pass the usual
    // ping time of a TCP flow, 20 to 25 s, and a ping could turn up among the lines checked in
    // p.sent().
    quiet.keepalive_interval.reset();
    Peer p(quiet);
    const DialogId d = p.answered_dialog();
    // The two INFOs differ in branch and CSeq, so the second is a new transaction of the same
    // dialog and not a repeat of the first.
    p.stream(peer_request("INFO", "z9hG4bKinfo1", 2, "near", "", "in-1", "TCP"), 0);
    p.stream(peer_request("INFO", "z9hG4bKinfo2", 3, "near", "", "in-1", "TCP"), 0);
    const auto infos = only<event::IncomingInDialog>(events(p.ep));
    ASSERT_EQ(infos.size(), 2u);
    EXPECT_EQ(p.ep.dialog_slot(d)->open_requests, 2u);
    EXPECT_EQ(answer_deadlines(p.ep), 2u);

    // Over TCP the final answer ends the transaction at once.
    ASSERT_TRUE(p.ep.respond(infos[0].transaction, builder::ResponseSpec(message::StatusCode{200}), at_ms(10)));
    EXPECT_EQ(p.sent(), std::vector<std::string>{"SIP/2.0 200 OK"});
    const auto ended = only<event::TransactionTerminated>(events(p.ep));
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].transaction.slot, infos[0].transaction);
    // The count and the deadline must fall together, here both from 2 to 1. A deadline left behind
    // would later fire for a request that already has its answer.
    EXPECT_EQ(p.ep.dialog_slot(d)->open_requests, 1u);
    EXPECT_EQ(answer_deadlines(p.ep), 1u);

    // At 64*T1 only the unanswered one gets its 408.
    p.ep.handle_timeout(at_ms(32000));
    EXPECT_EQ(p.sent(), std::vector<std::string>{"SIP/2.0 408 Request Timeout"});
    // A 408 made by the endpoint itself closes the request just as a 200 from the user does, so
    // the count runs 2, 1, 0.
    EXPECT_EQ(p.ep.dialog_slot(d)->open_requests, 0u);
    EXPECT_EQ(answer_deadlines(p.ep), 0u);
}

TEST(Termination, EndingAStaleDialogHandleDoesNothing) {
    Peer p;
    const DialogId first = p.answered_dialog("first");
    p.ep.end_dialog(first, DialogEndReason::RemoteBye);
    // Reads the end of the first dialog out of the event queue, so that the pop_event check
    // further down sees just what the stale calls add.
    ASSERT_EQ(only<event::DialogTerminated>(events(p.ep)).size(), 1u);
    // The freed slot is taken by the next dialog under a new generation.
    const DialogId second = p.answered_dialog("second");
    // Both handles now name the same index and differ in generation alone. A lookup by index would
    // let the old handle end the second dialog.
    ASSERT_EQ(second.slot.index, first.slot.index);
    ASSERT_NE(second, first);

    // Two ways to be stale: a handle whose slot has been given to another dialog, and an index
    // five further on that no dialog in this test has held.
    for (const DialogId stale : {first, DialogId{{first.slot.index + 5, 0}}}) {
        p.ep.end_dialog(stale, DialogEndReason::Closed);
        p.ep.drop_dialog(stale);
    }
    EXPECT_FALSE(p.ep.pop_event());
    ASSERT_NE(p.ep.dialog_state(second), nullptr);
    EXPECT_EQ(p.ep.live_dialogs(), 1u);
    // The one entry comes from the RemoteBye end above; the stale calls must not log a second
    // destruction.
    EXPECT_EQ(call_entries(p.ep, "first", diag::DecisionKind::DialogDestroyed).size(), 1u);

    // The same call on the live handle does work, which shows that the silence above came from the
    // handles. It takes no reason and reports Closed.
    p.ep.drop_dialog(second);
    const auto ev = events(p.ep);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(std::get<event::DialogTerminated>(ev[0]).dialog, second);
    EXPECT_EQ(std::get<event::DialogTerminated>(ev[0]).reason, DialogEndReason::Closed);
}

// The far end's answer to `request`, tagged "b1" once, with its Contact.
std::string reply(const RawMessage& request, std::uint16_t status) {
    return answer_to(request, status, "b1", "Contact: <sip:bob@192.0.2.2>\n");
}

TEST(Termination, EndingADialogTakesItsReinviteRecords) {
    const SocketAddress local = addr("192.0.2.1:5060"), far = addr("192.0.2.2:5060");
    Endpoint ep = make_endpoint();
    ASSERT_TRUE(ep.receive(input::Bound{local, std::nullopt, 0, Protocol::Udp}, at_ms(0)));
    // ASSERT_TRUE returns from the lambda, not from the test, so after a failed receive the test
    // runs on to its next check.
    auto deliver = [&](const std::string& text, std::uint64_t ms) {
        const RawMessage m = sip(text);
        ASSERT_TRUE(ep.receive(input::Datagram{far, local, m.bytes(), 0}, at_ms(ms)));
    };
    auto spec = builder::request_new(*message::parse_method("INVITE"), *uri::parse_owned("sip:bob@192.0.2.2"), 0, far);
    spec = builder::request_with_to(std::move(spec), "<sip:bob@192.0.2.2>");
    spec = builder::request_with_from(std::move(spec), "<sip:alice@192.0.2.1>");
    spec = builder::request_with_contact(std::move(spec), "<sip:alice@192.0.2.1>");
    ASSERT_TRUE(ep.send_invite(spec, at_ms(0)));
    // The 200 is built from the INVITE that was really sent. If nothing was queued, at(0) throws
    // instead of reading past the end.
    deliver(reply(wire(drain(ep).at(0).text()), 200), 10);
    const auto established = only<event::Established>(events(ep));
    ASSERT_EQ(established.size(), 1u);
    const DialogId d = established[0].dialog;
    ASSERT_TRUE(ep.send_ack(d, std::nullopt, at_ms(20)));
    // Takes the ACK off the queue, so that at(0) below is the re-INVITE.
    drain(ep);

    auto re_spec = builder::dialog_request_with_contact(builder::dialog_request_new(*message::parse_method("INVITE")),
                                                        "<sip:alice@192.0.2.1>");
    const auto re = ep.send_reinvite(d, re_spec, at_ms(30));
    ASSERT_TRUE(re) << re.error().message();
    const RawMessage reinvite = wire(drain(ep).at(0).text());
    deliver(reply(reinvite, 200), 40);
    ASSERT_EQ(only<event::ReinviteAnswered>(events(ep)).size(), 1u);
    ASSERT_TRUE(ep.ack_response(*re, std::nullopt, at_ms(50)));
    ASSERT_EQ(drain(ep).size(), 1u);
    // The record outlives the ACK, because a repeated 2xx has to be answered with that ACK again.
    ASSERT_NE(ep.reinvite_record(*re), nullptr);

    ep.drop_dialog(d);
    events(ep);
    EXPECT_EQ(ep.reinvite_record(*re), nullptr);
    // The caller still holds the re-INVITE's handle after the dialog is gone. Using it gives an
    // error value and sends nothing.
    EXPECT_EQ(ep.ack_response(*re, std::nullopt, at_ms(60)).error().kind, AckError::Kind::NoSuchDialog);
    // The 2xx comes again: no stored ACK answers it any more.
    const auto before = ep.counters().requests_retransmitted;
    // The same 200 as at 40 ms, now 30 ms later. While the record stood, this repeat would have
    // drawn the stored ACK.
    deliver(reply(reinvite, 200), 70);
    EXPECT_TRUE(drain(ep).empty());
    EXPECT_EQ(ep.counters().requests_retransmitted, before);
}

}  // namespace
}  // namespace brenvo::endpoint
