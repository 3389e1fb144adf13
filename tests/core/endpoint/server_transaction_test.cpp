// Server transactions on a scripted clock: the 100 Trying, response
// retransmission by timer G, the ACK, the ends and the endpoint's own 408.
#include <gtest/gtest.h>

#include "fixture.h"

#include "core/message/response.h"

namespace brenvo::endpoint {
namespace {

using namespace test;
using transaction::InviteServerState;

// Each test builds a Server, which owns an endpoint, starts one transaction on it from a request
// text and sends whatever that start produced. The test then answers through respond or ack, moves
// the clock, and reads the outcome from the sent messages, the events, the counters or the
// recorder. Instants are given by the tests, so an expected send or end is an exact millisecond.
// The id outlives the transaction it names, which is how a test sees that the slot no longer
// resolves.
struct Server {
    Endpoint ep = make_endpoint();
    TransactionId id;
    Destination destination;

    Server(const std::string& text, const Destination& d, Instant now = at_ms(0)) : destination(d) {
        ep.set_now(now);
        // The text decides the kind: one that begins with INVITE takes the first branch, any
        // other, such as OPTIONS, the second.
        auto started = text.rfind("INVITE", 0) == 0 ? ep.start_invite_server(sip(text), d)
                                                     : ep.start_non_invite_server(sip(text), d);
        EXPECT_TRUE(started.has_value());
        id = started->id;
        // For an INVITE this output holds the 100 Trying, so a test that counts only later
        // messages drains first. For a non-INVITE it sends nothing.
        ep.transmit(std::move(started->output), d, id, false);
    }
    // The reference points into the stored transaction, so the slot must still be live. The same
    // holds for answer and respond, which read the request through here.
    const RawMessage& request() {
        if (id.kind == TransactionId::Kind::InviteServer) return ep.invite_server(id.slot)->request;
        return ep.non_invite_server(id.slot)->request;
    }
    // Only builds the response, so that a test can also keep it or send it itself. The To tag is
    // s1 for every status.
    RawMessage answer(std::uint16_t status) {
        auto headers = builder::response_headers_from_request(request(), message::StatusCode{status});
        builder::response_set_to_tag(headers, "s1");
        return *builder::build_response(std::move(headers));
    }
    void respond(std::uint16_t status) { ep.server_respond(id, answer(status), destination); }
    // The clock is set before the ACK is applied, because the wait it starts counts from now: an
    // ACK at 700 over UDP ends the transaction at 5700.
    void ack(Instant now) {
        ep.set_now(now);
        auto* t = ep.invite_server(id.slot);
        ASSERT_NE(t, nullptr);
        ep.transmit_and_finish(transaction::invite_server_ack(*t, now), destination, id);
    }
};

// The subtraction is unsigned, so no time may lie before first. With first at 1000, a send at 1500
// becomes 500.
std::vector<std::uint64_t> gaps_after(const std::vector<std::uint64_t>& times, std::uint64_t first) {
    std::vector<std::uint64_t> out;
    for (auto t : times) out.push_back(t - first);
    return out;
}

TEST(InviteServer, StartsWithTryingAndResendsTheLatestProvisional) {
    Server s(invite_text(), udp_to("192.0.2.1:5060"));
    auto sent = drain(s.ep);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].text().rfind("SIP/2.0 100 Trying\r\n", 0), 0u);
    EXPECT_EQ(sent[0].text().find("tag="), sent[0].text().find("tag=a1"));  // no To tag on the 100
    // This call only works out the repeat; nothing leaves until transmit. Its last argument, true,
    // marks a resend, so the counter below reads 1 although the 100 has gone out twice.
    auto repeat = transaction::invite_server_retransmission(*s.ep.invite_server(s.id.slot));
    s.ep.transmit(std::move(repeat), s.destination, s.id, true);
    EXPECT_EQ(drain(s.ep)[0].text().rfind("SIP/2.0 100", 0), 0u);
    EXPECT_EQ(s.ep.counters().responses_retransmitted, 1u);
    EXPECT_EQ(s.ep.invite_server(s.id.slot)->resends, 1u);
    s.respond(200);
    drain(s.ep);
    // After a 200 a repeated INVITE draws no message, since the 200 is resent by its own timer.
    EXPECT_FALSE(transaction::invite_server_retransmission(*s.ep.invite_server(s.id.slot)).message);
}

TEST(InviteServer, FailureAnswerOverUdpIsResentUntilTimerH) {
    Server s(invite_text(), udp_to("192.0.2.1:5060"));
    drain(s.ep);
    s.ep.set_now(at_ms(1000));
    s.respond(486);
    std::vector<EndpointEvent> seen;
    const auto times = send_times(s.ep, 100000, "SIP/2.0 486", &seen);
    // The gap starts at 500 and doubles to 1000, 2000 and 4000, where it stays. After 31500 the
    // next send would fall at 35500, past the 32000 at which timer H gives up, so the list ends
    // there.
    const std::vector<std::uint64_t> expected = {0, 500, 1500, 3500, 7500, 11500, 15500, 19500, 23500, 27500, 31500};
    EXPECT_EQ(gaps_after(times, 1000), expected);
    // The answer went out at 1000 and timer H runs 32000 from then, not from the start of the
    // transaction.
    EXPECT_EQ(s.ep.now(), at_ms(33000));
    EXPECT_FALSE(s.ep.invite_server(s.id.slot));
    EXPECT_EQ(s.ep.counters().transactions_timed_out, 1u);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(std::get<event::TransactionTerminated>(seen[0]).reason, TransactionEndReason::TimedOut);
    const auto* record = diag::find_record(s.ep.recorder(), as_bytes("call-1@192.0.2.1"));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->entries.back().kind, diag::DecisionKind::TransactionUnacknowledged);
}

TEST(InviteServer, FailureAnswerOverTcpIsNotResentAndTheAckEndsIt) {
    Server s(invite_text(), tcp_to("192.0.2.1:5060"));
    s.respond(486);
    EXPECT_EQ(drain(s.ep).size(), 2u);
    // Timer H is the sole deadline left. Had a resend been scheduled, as over UDP, the next
    // deadline would be 500.
    EXPECT_EQ(s.ep.next_deadline(), at_ms(32000));
    s.ack(at_ms(100));
    EXPECT_FALSE(s.ep.invite_server(s.id.slot));
    auto seen = events(s.ep);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(std::get<event::TransactionTerminated>(seen[0]).reason, TransactionEndReason::Completed);
}

TEST(InviteServer, AckOfFailureOverUdpEndsAfterT4) {
    Server s(invite_text(), udp_to("192.0.2.1:5060"));
    s.respond(486);
    s.ack(at_ms(700));
    EXPECT_EQ(s.ep.invite_server(s.id.slot)->state, InviteServerState::Confirmed);
    // 700 plus a T4 of 5000. The slot is kept meanwhile to absorb repeated ACKs, and the two
    // timeouts below pin the end to the exact millisecond.
    EXPECT_EQ(s.ep.next_deadline(), at_ms(5700));
    s.ep.handle_timeout(at_ms(5699));
    EXPECT_TRUE(s.ep.invite_server(s.id.slot));
    s.ep.handle_timeout(at_ms(5700));
    EXPECT_FALSE(s.ep.invite_server(s.id.slot));
}

TEST(InviteServer, SuccessIsResentUntilAckThenEndsAtTimerL) {
    Server s(invite_text(), udp_to("192.0.2.1:5060"));
    drain(s.ep);
    s.respond(200);
    s.ep.handle_timeout(at_ms(500));
    s.ep.handle_timeout(at_ms(1500));
    // The 200 itself at 0 and its resends at 500 and 1500; the 100 was drained before.
    EXPECT_EQ(drain(s.ep).size(), 3u);
    s.ack(at_ms(2000));
    EXPECT_TRUE(s.ep.invite_server(s.id.slot)->ack_received);
    EXPECT_TRUE(send_times(s.ep, 100000, "SIP/2.0 200").empty());
    // Timer L counts from the 200 at 0, so the ACK at 2000 stops the resends but does not move the
    // end to 34000.
    EXPECT_EQ(s.ep.now(), at_ms(32000));
    auto seen = events(s.ep);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(std::get<event::TransactionTerminated>(seen[0]).reason, TransactionEndReason::Completed);
    EXPECT_EQ(s.ep.counters().transactions_timed_out, 0u);
}

TEST(InviteServer, SuccessWithoutAckTimesOutAtTimerL) {
    Server s(invite_text(), udp_to("192.0.2.1:5060"));
    drain(s.ep);
    s.respond(200);
    const auto times = send_times(s.ep, 100000, "SIP/2.0 200");
    const std::vector<std::uint64_t> expected = {0, 500, 1500, 3500, 7500, 11500, 15500, 19500, 23500, 27500, 31500};
    EXPECT_EQ(times, expected);
    EXPECT_EQ(s.ep.counters().transactions_timed_out, 1u);
    auto seen = events(s.ep);
    ASSERT_EQ(seen.size(), 1u);
    // The end comes at the same instant as with an ACK; only the missing ACK turns the reason from
    // Completed into TimedOut.
    EXPECT_EQ(std::get<event::TransactionTerminated>(seen[0]).reason, TransactionEndReason::TimedOut);
}

TEST(InviteServer, AcceptedPassesFurther2xxButDropsOthers) {
    Server s(invite_text(), udp_to("192.0.2.1:5060"));
    s.respond(200);
    drain(s.ep);
    // The copy shares its bytes with the stored 200. The later check compares buffer addresses, so
    // it fails if the 202, which is sent on, also replaces the answer kept for resending.
    const RawMessage stored = *s.ep.invite_server(s.id.slot)->last_response;
    auto other = s.answer(202);
    s.ep.server_respond(s.id, other, s.destination);
    auto sent = drain(s.ep);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].text().rfind("SIP/2.0 202", 0), 0u);
    EXPECT_EQ(s.ep.invite_server(s.id.slot)->last_response->bytes().data(), stored.bytes().data());
    s.respond(486);
    EXPECT_TRUE(drain(s.ep).empty());
}

TEST(NonInviteServer, FinalAnswerOverTcpRemovesAtOnceAndRepeatStartsAfresh) {
    Server s(request_text("OPTIONS"), tcp_to("192.0.2.1:5060"));
    EXPECT_TRUE(drain(s.ep).empty());  // no 100 for a non-INVITE
    s.respond(200);
    EXPECT_EQ(drain(s.ep).size(), 1u);
    // A reliable transport brings no repeats to absorb, so the slot goes with the final answer and
    // the same request then starts a new transaction.
    EXPECT_FALSE(s.ep.non_invite_server(s.id.slot));
    EXPECT_EQ(s.ep.live_server_transactions(), 0u);
    auto again = s.ep.start_non_invite_server(sip(request_text("OPTIONS")), s.destination);
    EXPECT_TRUE(again.has_value());
}

TEST(NonInviteServer, UdpAbsorbsAfterFinalUntilTimerJ) {
    Server s(request_text("OPTIONS"), udp_to("192.0.2.1:5060"));
    s.respond(180);
    s.respond(200);
    s.respond(500);  // dropped after the final answer
    auto sent = drain(s.ep);
    ASSERT_EQ(sent.size(), 2u);
    auto repeat = transaction::non_invite_server_retransmission(*s.ep.non_invite_server(s.id.slot));
    ASSERT_TRUE(repeat.message);
    EXPECT_EQ(repeat.message->response()->code.value, 200);
    // Timer J runs 32000 from the 200 at 0. Until then a repeat of the request is answered with
    // that 200, not with the dropped 500.
    EXPECT_EQ(s.ep.next_deadline(), at_ms(32000));
    s.ep.handle_timeout(at_ms(32000));
    EXPECT_FALSE(s.ep.non_invite_server(s.id.slot));
}

TEST(NonInviteServer, UnansweredRequestGets408AtTheAnswerDeadline) {
    struct Case {
        std::optional<std::uint16_t> given;
        bool expect_408;
    };
    // A provisional 180 does not satisfy the deadline; a final 200 does.
    const Case cases[] = {{std::nullopt, true}, {180, true}, {200, false}};
    for (const Case& c : cases) {
        Server s(request_text("MESSAGE"), udp_to("192.0.2.1:5060"), at_ms(1000));
        // Armed at 1000, the deadline falls 32000 later, at 33000, so 32999 must still be silent.
        s.ep.arm_answer_deadline(s.id.slot, at_ms(1000));
        if (c.given) s.respond(*c.given);
        drain(s.ep);
        s.ep.handle_timeout(at_ms(32999));
        EXPECT_TRUE(drain(s.ep).empty());
        s.ep.handle_timeout(at_ms(33000));
        auto sent = drain(s.ep);
        if (!c.expect_408) {
            EXPECT_TRUE(sent.empty());
            continue;
        }
        ASSERT_EQ(sent.size(), 1u);
        const std::string text(sent[0].text());
        EXPECT_EQ(text.rfind("SIP/2.0 408 Request Timeout\r\n", 0), 0u) << text;
        EXPECT_NE(text.find("To: <sip:bob@192.0.2.2>;tag="), std::string::npos);
        const auto* record = diag::find_record(s.ep.recorder(), as_bytes("call-1@192.0.2.1"));
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->entries.back().kind, diag::DecisionKind::RequestAnsweredTimeout);
    }
}

}  // namespace
}  // namespace brenvo::endpoint
