// Client transactions on a scripted clock: retransmission schedules, the time-out,
// the ACK of a failure answer and the ends on reliable transports.
#include <gtest/gtest.h>

#include "fixture.h"

namespace brenvo::endpoint {
namespace {

using namespace test;
using transaction::InviteClientState;

// What response handling does with a client step: report, send, end.
bool respond(Endpoint& ep, const TransactionId& id, const RawMessage& response) {
    // False means either that no transaction holds the slot or that the response was absorbed, so
    // tests query the slot as well when the difference matters.
    transaction::ClientStep step;
    if (id.kind == TransactionId::Kind::InviteClient) {
        auto* t = ep.invite_client(id.slot);
        if (!t) return false;
        step = transaction::invite_client_response(*t, response, *ep.now());
    } else {
        auto* t = ep.non_invite_client(id.slot);
        if (!t) return false;
        step = transaction::non_invite_client_response(*t, response, *ep.now());
    }
    // The destination is read first because transmit_and_finish can end the transaction and empty
    // its slot, as a final answer over TCP does.
    const Destination d = *ep.transaction_destination(id);
    ep.transmit_and_finish(std::move(step.output), d, id);
    return step.reported;
}

// Picks the state machine from the text: rfind with position 0 is a prefix test, so only a request
// starting with INVITE gets the INVITE machine. The first sending is queued here, and
// requests_retransmitted does not count it.
TransactionId start(Endpoint& ep, const std::string& text, const Destination& d) {
    auto started = text.rfind("INVITE", 0) == 0 ? ep.start_invite_client(sip(text), d)
                                                 : ep.start_non_invite_client(sip(text), d);
    EXPECT_TRUE(started.has_value());
    ep.transmit(std::move(started->output), d, started->id, false);
    return started->id;
}

// Reduces events to their variant indices, so one comparison checks number, type and order; the
// payloads are then read with std::get.
std::vector<std::size_t> kinds(const std::vector<EndpointEvent>& all) {
    std::vector<std::size_t> out;
    for (const auto& e : all) out.push_back(e.index());
    return out;
}

// These are positions of alternatives in the EndpointEvent variant. Adding or moving an
// alternative ahead of them shifts the numbers, and they must follow.
constexpr std::size_t kFailed = 3, kRequestFailed = 22, kTerminated = 24;

TEST(InviteClient, UnansweredOverUdpAndTcp) {
    struct Case {
        Destination destination;
        std::vector<std::uint64_t> sends;
    };
    // Over UDP the wait starts at 500 ms and doubles: 500, 1000, 2000, 4000, 8000, 16000. The last
    // sending is at 31500, and the next, 32000 ms later, would fall after the time-out. TCP
    // delivers reliably, so the request goes once, yet the same time-out applies.
    const Case cases[] = {
        {udp_to("192.0.2.2:5060"), {0, 500, 1500, 3500, 7500, 15500, 31500}},
        {tcp_to("192.0.2.2:5060"), {0}},
    };
    for (const Case& c : cases) {
        Endpoint ep = make_endpoint();
        ep.set_now(at_ms(0));
        const TransactionId id = start(ep, invite_text(), c.destination);
        std::vector<EndpointEvent> seen;
        EXPECT_EQ(send_times(ep, 60000, "INVITE ", &seen), c.sends);
        // The time-out is the last deadline, at 64 times 500 ms. The clock rests there and not at
        // the 60000 limit because nothing is left to run.
        EXPECT_EQ(ep.now(), at_ms(32000));
        // The order matters: the transaction is reported ended before the failure it caused, and
        // the failure carries no status since no answer came.
        ASSERT_EQ(kinds(seen), (std::vector<std::size_t>{kTerminated, kFailed}));
        EXPECT_EQ(std::get<event::TransactionTerminated>(seen[0]).reason, TransactionEndReason::TimedOut);
        EXPECT_EQ(std::get<event::TransactionTerminated>(seen[0]).transaction, id);
        EXPECT_EQ(std::get<event::Failed>(seen[1]).reason, FailureReason::Timeout);
        EXPECT_FALSE(std::get<event::Failed>(seen[1]).status);
        EXPECT_EQ(ep.counters().transactions_timed_out, 1u);
        // Seven sendings over UDP count as six retransmissions, and the single one over TCP as
        // none.
        EXPECT_EQ(ep.counters().requests_retransmitted, c.sends.size() - 1);
        EXPECT_FALSE(ep.invite_client(id.slot));
        const auto* record = diag::find_record(ep.recorder(), as_bytes("call-1@192.0.2.1"));
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->entries.back().kind, diag::DecisionKind::FailureTimeout);
    }
}

TEST(InviteClient, ProvisionalStopsResendsAndTimeout) {
    Endpoint ep = make_endpoint();
    ep.set_now(at_ms(0));
    const TransactionId id = start(ep, invite_text(), udp_to("192.0.2.2:5060"));
    drain(ep);
    // Moves the clock to 200 ms, before the first resend at 500, so nothing is due and the answer
    // arrives at a known time.
    ep.handle_timeout(at_ms(200));
    EXPECT_TRUE(respond(ep, id, sip(response_text(ep.invite_client(id.slot)->request, 100, "Trying"))));
    EXPECT_EQ(ep.invite_client(id.slot)->state, InviteClientState::Proceeding);
    // A provisional answer clears both the resend timer and the time-out. With no deadline left,
    // the jump to 100000 ms sends nothing and the INVITE keeps waiting for a final answer.
    EXPECT_FALSE(ep.next_deadline());
    ep.handle_timeout(at_ms(100000));
    EXPECT_TRUE(drain(ep).empty());
    EXPECT_TRUE(ep.invite_client(id.slot));
}

TEST(InviteClient, FailureAnswerIsAcknowledgedAgainForEveryRepeat) {
    Endpoint ep = make_endpoint();
    ep.set_now(at_ms(0));
    const TransactionId id = start(ep, invite_text(), udp_to("192.0.2.2:5060"));
    drain(ep);
    // Built once and used for both deliveries, so the second is an exact repeat of the first.
    const RawMessage busy = sip(response_text(ep.invite_client(id.slot)->request, 486, "Busy Here"));
    ep.handle_timeout(at_ms(100));
    EXPECT_TRUE(respond(ep, id, busy));
    auto sent = drain(ep);
    ASSERT_EQ(sent.size(), 1u);
    // This ACK belongs to the INVITE transaction: it keeps the branch and the CSeq number, while
    // the tag b1 in To comes from the 486. Contact is not carried over.
    const std::string ack(sent[0].text());
    EXPECT_EQ(ack.rfind("ACK sip:bob@192.0.2.2 SIP/2.0\r\n", 0), 0u) << ack;
    EXPECT_NE(ack.find("Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bKclient1\r\n"), std::string::npos);
    EXPECT_NE(ack.find("To: <sip:bob@192.0.2.2>;tag=b1\r\n"), std::string::npos);
    EXPECT_NE(ack.find("CSeq: 1 ACK\r\n"), std::string::npos);
    EXPECT_NE(ack.find("Max-Forwards: 70\r\n"), std::string::npos);
    EXPECT_EQ(ack.find("Contact"), std::string::npos);
    // Repeats of the 486 are absorbed but get the same ACK.
    ep.handle_timeout(at_ms(600));
    EXPECT_FALSE(respond(ep, id, busy));
    auto again = drain(ep);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].text(), sent[0].text());
    EXPECT_EQ(ep.counters().requests_retransmitted, 0u);  // an ACK repeat is a first sending
    // Timer D ends it 32 s after the answer.
    EXPECT_EQ(ep.next_deadline(), at_ms(32100));
    // The deadline is 100 + 32000 = 32100; had the repeat at 600 ms restarted the timer, it would
    // be 32600. Events so far are dropped so that only the end is seen below.
    events(ep);
    ep.handle_timeout(at_ms(32100));
    auto seen = events(ep);
    ASSERT_EQ(kinds(seen), std::vector<std::size_t>{kTerminated});
    EXPECT_EQ(std::get<event::TransactionTerminated>(seen[0]).reason, TransactionEndReason::Completed);
}

TEST(InviteClient, FailureAnswerOverTcpEndsRightAfterTheAck) {
    Endpoint ep = make_endpoint();
    ep.set_now(at_ms(0));
    const TransactionId id = start(ep, invite_text(), tcp_to("192.0.2.2:5060"));
    drain(ep);
    EXPECT_TRUE(respond(ep, id, sip(response_text(ep.invite_client(id.slot)->request, 486))));
    EXPECT_EQ(drain(ep).size(), 1u);
    // No wait for repeats is needed on a reliable transport, so the slot is already empty when
    // respond returns, with the ACK queued before that.
    EXPECT_FALSE(ep.invite_client(id.slot));
    auto seen = events(ep);
    // The 486 itself raises no event here; the helper only passes it on as its return value.
    ASSERT_EQ(kinds(seen), std::vector<std::size_t>{kTerminated});
}

TEST(InviteClient, AcceptedReportsEvery2xxUntilTimerM) {
    Endpoint ep = make_endpoint();
    ep.set_now(at_ms(0));
    const TransactionId id = start(ep, invite_text(), udp_to("192.0.2.2:5060"));
    // Both answers are made from the stored request while the slot is still filled; the 200 is
    // delivered once more after the transaction has gone.
    const RawMessage ok = sip(response_text(ep.invite_client(id.slot)->request, 200, "OK"));
    const RawMessage busy = sip(response_text(ep.invite_client(id.slot)->request, 486));
    EXPECT_TRUE(respond(ep, id, ok));
    EXPECT_EQ(ep.invite_client(id.slot)->state, InviteClientState::Accepted);
    // A forked INVITE can draw a 2xx from several places, so each one has to reach the user,
    // unlike a repeated failure answer.
    EXPECT_TRUE(respond(ep, id, ok));
    // After a 2xx a failure answer can no longer change the outcome, so it is absorbed.
    EXPECT_FALSE(respond(ep, id, busy));
    drain(ep);
    // The 200 came at 0 ms, so the Accepted state ends at 32000.
    ep.handle_timeout(at_ms(32000));
    EXPECT_FALSE(ep.invite_client(id.slot));
    EXPECT_FALSE(respond(ep, id, ok));  // matches nothing any more
    EXPECT_TRUE(drain(ep).empty());
}

TEST(NonInviteClient, UnansweredScheduleCapsAtT2) {
    Endpoint ep = make_endpoint();
    ep.set_now(at_ms(0));
    start(ep, request_text("OPTIONS"), udp_to("192.0.2.2:5060"));
    std::vector<EndpointEvent> seen;
    // Waits double from 500 to 4000 ms and then stay there: 3500 + 4000 = 7500, then 11500, and so
    // on to 31500. The next would be 35500, past the time-out at 32000.
    const std::vector<std::uint64_t> expected = {0, 500, 1500, 3500, 7500, 11500, 15500, 19500, 23500, 27500, 31500};
    EXPECT_EQ(send_times(ep, 60000, "OPTIONS ", &seen), expected);
    EXPECT_EQ(ep.now(), at_ms(32000));
    // A request other than INVITE reports its time-out as RequestFailed, where an INVITE reports
    // Failed.
    ASSERT_EQ(kinds(seen), (std::vector<std::size_t>{kTerminated, kRequestFailed}));
    EXPECT_EQ(std::get<event::RequestFailed>(seen[1]).reason, FailureReason::Timeout);
}

TEST(NonInviteClient, ProvisionalRestartsTimerEAtT2) {
    Endpoint ep = make_endpoint();
    ep.set_now(at_ms(0));
    const TransactionId id = start(ep, request_text("OPTIONS"), udp_to("192.0.2.2:5060"));
    drain(ep);
    ep.handle_timeout(at_ms(200));
    EXPECT_TRUE(respond(ep, id, sip(response_text(ep.non_invite_client(id.slot)->request, 100))));
    // The 100 at 200 ms replaces the resend due at 500 with one at 200 + 4000 = 4200, then every
    // 4000 ms. After 28200 the next would be 32200, but the time-out still counts from the start
    // and comes first at 32000.
    const std::vector<std::uint64_t> expected = {4200, 8200, 12200, 16200, 20200, 24200, 28200};
    EXPECT_EQ(send_times(ep, 60000, "OPTIONS "), expected);
    EXPECT_EQ(ep.now(), at_ms(32000));
}

TEST(NonInviteClient, FinalAnswerEndsAtOnceOverTcpAndAfterT4OverUdp) {
    for (const bool reliable : {true, false}) {
        Endpoint ep = make_endpoint();
        ep.set_now(at_ms(0));
        const Destination d = reliable ? tcp_to("192.0.2.2:5060") : udp_to("192.0.2.2:5060");
        const TransactionId id = start(ep, request_text("OPTIONS"), d);
        // Made before the answer is delivered, since over TCP that delivery empties the slot.
        const RawMessage ok = sip(response_text(ep.non_invite_client(id.slot)->request, 200));
        EXPECT_TRUE(respond(ep, id, ok));
        EXPECT_EQ(ep.non_invite_client(id.slot) == nullptr, reliable);
        if (!reliable) {
            EXPECT_FALSE(respond(ep, id, ok));  // absorbed in Completed
            // Only the 5000 ms wait for repeats remains, counted from the answer at 0 ms; a resend
            // still pending would show here as 500.
            EXPECT_EQ(ep.next_deadline(), at_ms(5000));
            ep.handle_timeout(at_ms(5000));
            EXPECT_FALSE(ep.non_invite_client(id.slot));
        }
        auto seen = events(ep);
        ASSERT_EQ(kinds(seen), std::vector<std::size_t>{kTerminated});
        EXPECT_EQ(std::get<event::TransactionTerminated>(seen[0]).reason, TransactionEndReason::Completed);
    }
}

TEST(ClientTransactions, StartRefusesRequestsWithoutBranch) {
    Endpoint ep = make_endpoint();
    // Calls the endpoint directly because the start helper expects success. Without a branch no
    // response could be matched to the transaction, so none is created.
    auto r = ep.start_non_invite_client(
        sip("OPTIONS sip:b@c SIP/2.0\nVia: SIP/2.0/UDP h\nCall-ID: x\nCSeq: 1 OPTIONS\n\n"), udp_to("192.0.2.2:5060"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), message::FieldError::malformed("Via has no branch to match on"));
}

}  // namespace
}  // namespace brenvo::endpoint
