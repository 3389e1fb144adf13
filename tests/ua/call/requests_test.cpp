// The requests a call sends besides its INVITE: what their outcomes do (DTMF
// completion, failed REFERs), how they follow their resends, and challenges
// that nobody answers.

#include <gtest/gtest.h>

#include "../call_harness.h"
#include "ua/call/requests.h"

namespace {

using namespace brenvo;
using namespace brenvo::agent;
using namespace brenvo::agent::test;
namespace event = endpoint::event;
using Tag = message::Method::Tag;

// A request under both of its names: the key finds it in the agent's tables, and the message is
// what the far end's response is written from.
struct Tracked {
    RequestKey key;
    RawMessage request;
};

// A request of the call's, sent and entered in the request table.
Tracked track(CallerAgent& ua, CallHandle call, std::string_view method) {
    const RequestKey key = ua.send(method, "sip:bob@example.com", "198.51.100.7:5060");
    // Reading the output here also empties it, so the next tracked request again finds exactly one
    // message. Output left over from an earlier step would fail the count.
    auto out = ua.sent_messages();
    EXPECT_EQ(out.size(), 1U);
    // Sending alone does not tie the request to a call. This entry is what lets on_request_event
    // find the call when the outcome arrives.
    call::track_request(ua.agent, call, key, *message::parse_method(method));
    return {key, out.front()};
}

// Puts a confirmed call straight into the agent, without an INVITE or a dialog. Tracked requests
// are therefore sent outside a dialog, and whatever the call itself tries to send in one fails,
// which some tests below rely on.
CallHandle placed_call(CallerAgent& ua) {
    CallRecord record;
    record.account = ua.account;
    record.state = CallState::Confirmed;
    return call::insert(ua.agent, std::move(record));
}

// The far end's final response, handed to the request stage; whether it took it.
bool outcome(CallerAgent& ua, const Tracked& t, std::uint16_t status) {
    bool consumed = true;
    for (auto& e : ua.answer_endpoint(t.request, status)) {
        // The endpoint may report other events with the response, such as the end of the
        // transaction. They are left out so that a test sees the effect of the response alone.
        if (!std::holds_alternative<event::Response>(e)) continue;
        // on_request_event gives back the events it does not handle, so an empty result means that
        // it took the response.
        consumed = consumed && !call::on_request_event(ua.agent, std::move(e), ua.now()).has_value();
    }
    return consumed;
}

TEST(CallRequests, TrackingKeepsTheMethodAndTheAccount) {
    CallerAgent ua;
    const CallHandle call = placed_call(ua);
    const Tracked t = track(ua, call, "INFO");
    ASSERT_EQ(ua.agent.calls_by_request.count(t.key), 1U);
    EXPECT_EQ(ua.agent.calls_by_request.at(t.key).call, call);
    EXPECT_EQ(ua.agent.calls_by_request.at(t.key).method, Tag::Info);
    // The account is kept in a table of its own under the same key, so both entries have to be
    // added and removed together.
    EXPECT_EQ(ua.agent.accounts_by_request.at(t.key), ua.account);

    // A call without an account tracks without an account entry.
    const CallHandle bare = call::insert(ua.agent, CallRecord{});
    const Tracked u = track(ua, bare, "BYE");
    EXPECT_EQ(ua.agent.accounts_by_request.count(u.key), 0U);
}

TEST(CallRequests, DtmfInfoOutcomesReportTheirDigit) {
    struct Case {
        std::uint16_t status;
        std::vector<std::pair<char, std::uint16_t>> reported;
    };
    // A 2xx sends the next digit; this call has no dialog to carry it, so that
    // digit is reported 503. Any other status drops the digits waiting.
    const Case cases[] = {{200, {{'5', 200}, {'6', 503}}}, {481, {{'5', 481}}}};
    for (const Case& c : cases) {
        CallerAgent ua;
        const CallHandle call = placed_call(ua);
        const Tracked t = track(ua, call, "INFO");
        // Two tables hold a call's digits: dtmf_digits has the one in flight, by request key, and
        // dtmf_queues has those still waiting, by call. Here 5 is in flight and 6 waits.
        ua.agent.dtmf_digits[t.key] = '5';
        ua.agent.dtmf_queues[call] = {};
        ua.agent.dtmf_queues[call].push_back(QueuedDigit{'6'});
        ASSERT_TRUE(outcome(ua, t, c.status));
        const auto sent = of_kind<ev::DtmfSent>(ua.events());
        // After the 200, digit 5 is reported and then 6 is taken off the queue and fails at once,
        // giving two events. After the 481 only 5 is reported, and 6 goes without an event.
        ASSERT_EQ(sent.size(), c.reported.size()) << c.status;
        for (std::size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(sent[i].call, call);
            EXPECT_EQ(sent[i].digit, c.reported[i].first);
            EXPECT_EQ(sent[i].status, c.reported[i].second);
        }
        EXPECT_EQ(ua.agent.dtmf_digits.count(t.key), 0U);
        // The call's entry itself is gone, not just its digits.
        EXPECT_EQ(ua.agent.dtmf_queues.count(call), 0U) << c.status;
    }
}

TEST(CallRequests, ReferOutcomesReportTheTransfer) {
    CallerAgent ua;
    const CallHandle call = placed_call(ua);
    const Tracked t = track(ua, call, "REFER");
    // track() fills the request table only. A REFER's outcome is reported as a transfer when its
    // key is also the call's pending_request, so the test sets that by hand.
    ua.agent.calls.at(call).pending_request = OutstandingRequest{t.key, 1};
    ASSERT_TRUE(outcome(ua, t, 603));
    const auto done = of_kind<ev::TransferDone>(ua.events());
    ASSERT_EQ(done.size(), 1U);
    EXPECT_EQ(done.front().status, 603);
    // Cleared with the report, so the call has no transfer outstanding any more.
    EXPECT_FALSE(ua.agent.calls.at(call).pending_request);

    // A REFER that was not the outstanding one reports nothing.
    const Tracked other = track(ua, call, "REFER");
    // The response is still consumed, because the request is tracked for the call; it just has no
    // transfer to complete.
    ASSERT_TRUE(outcome(ua, other, 603));
    EXPECT_TRUE(ua.events().empty());
}

TEST(CallRequests, ReferThatFailsWithoutResponse) {
    CallerAgent ua;
    const CallHandle call = placed_call(ua);
    const Tracked t = track(ua, call, "REFER");
    ua.agent.calls.at(call).pending_request = OutstandingRequest{t.key, 1};
    // RequestFailed carries the slot without the kind of transaction, and the call's request is
    // found from that. The empty result means the event was taken.
    EXPECT_FALSE(call::on_request_event(
        ua.agent, event::RequestFailed{t.key.slot, endpoint::FailureReason::TransportFailed}, ua.now()));
    EXPECT_FALSE(ua.agent.calls.at(call).pending_request);
    // A transport failure is still an outcome for the application: done with 503, once.
    const auto failed = of_kind<ev::TransferDone>(ua.events());
    // Reading the events also clears them, so the timeout below is counted separately from this
    // one.
    ASSERT_EQ(failed.size(), 1U);
    EXPECT_EQ(failed.front().status, 503);

    // Timed out while still outstanding: the transfer is done with 408.
    const Tracked u = track(ua, call, "REFER");
    ua.agent.calls.at(call).pending_request = OutstandingRequest{u.key, 2};
    // No RequestFailed comes first this time. The end of the transaction has to report the
    // transfer by itself, because pending_request still names it.
    call::request_terminated(ua.agent, event::TransactionTerminated{u.key, endpoint::TransactionEndReason::TimedOut},
                             ua.now());
    const auto done = of_kind<ev::TransferDone>(ua.events());
    ASSERT_EQ(done.size(), 1U);
    EXPECT_EQ(done.front().status, 408);
    EXPECT_FALSE(ua.agent.calls.at(call).pending_request);
    // The end of the transaction is where a tracked request leaves both tables. An entry that
    // stayed would grow the tables with every request.
    EXPECT_EQ(ua.agent.calls_by_request.count(u.key), 0U);
    EXPECT_EQ(ua.agent.accounts_by_request.count(u.key), 0U);
}

TEST(CallRequests, InfoTimeoutAndEndReportOnce) {
    CallerAgent ua;
    const CallHandle call = placed_call(ua);
    const Tracked t = track(ua, call, "INFO");
    ua.agent.dtmf_digits[t.key] = '#';
    // A timeout is told twice, first as a failed request and then as the end of its transaction.
    // Whichever reports the digit has to remove it, or the application would hear of it two times.
    EXPECT_FALSE(
        call::on_request_event(ua.agent, event::RequestFailed{t.key.slot, endpoint::FailureReason::Timeout}, ua.now()));
    call::request_terminated(ua.agent, event::TransactionTerminated{t.key, endpoint::TransactionEndReason::TimedOut},
                             ua.now());
    const auto sent = of_kind<ev::DtmfSent>(ua.events());
    ASSERT_EQ(sent.size(), 1U);
    // No response came, so the digit gets 408, the SIP status for a timeout.
    EXPECT_EQ(sent.front().status, 408);

    // A completed transaction forgets a digit nobody reported, silently.
    const Tracked u = track(ua, call, "INFO");
    ua.agent.dtmf_digits[u.key] = '1';
    // The reason decides: an end by timeout reports a digit that is still there, while a completed
    // one just removes it.
    call::request_terminated(ua.agent, event::TransactionTerminated{u.key, endpoint::TransactionEndReason::Completed},
                             ua.now());
    EXPECT_EQ(ua.agent.dtmf_digits.count(u.key), 0U);
    EXPECT_TRUE(ua.events().empty());
}

TEST(CallRequests, OutcomesOfUntrackedRequestsAreHandedBack) {
    CallerAgent ua;
    // Sent without track_request, so no call owns it.
    const RequestKey key = ua.send("OPTIONS", "sip:bob@example.com", "198.51.100.7:5060");
    (void)key;
    const auto out = ua.sent_messages();
    ASSERT_EQ(out.size(), 1U);
    for (auto& e : ua.answer_endpoint(out.front(), 200)) {
        const bool response = std::holds_alternative<event::Response>(e);
        const auto passed = call::on_request_event(ua.agent, std::move(e), ua.now());
        // Only the response is checked. It must come back intact for another stage to handle,
        // since a request outside any call may belong to other code.
        if (response) {
            EXPECT_TRUE(passed.has_value());
        }
    }
    EXPECT_TRUE(ua.events().empty());
}

TEST(CallRequests, UnansweredChallengeOfAnInfoFailsItsDigit) {
    CallerAgent ua;
    const CallHandle call = placed_call(ua);
    const Tracked t = track(ua, call, "INFO");
    ua.agent.dtmf_digits[t.key] = '7';
    // The 401 produces two events, the response and the challenge, and both are handed over in the
    // order they came.
    for (auto& e : ua.answer_endpoint(t.request, 401, "far", "WWW-Authenticate: Digest realm=\"x\", nonce=\"n\"\n")) {
        // Both the 401 and the challenge belong to the call; no credentials are kept.
        EXPECT_FALSE(call::on_request_event(ua.agent, std::move(e), ua.now()).has_value());
    }
    // The failure is parked instead of reported, so there is still a chance to answer the
    // challenge. Until it is settled, the digit counts as in flight.
    ASSERT_EQ(ua.agent.parked_request_challenges.count(t.key), 1U);
    EXPECT_EQ(ua.agent.parked_request_challenges.at(t.key).status, 401);
    EXPECT_TRUE(of_kind<ev::DtmfSent>(ua.events()).empty());
    // Nobody resent the request, so settling ends the wait: the digit fails with the parked
    // status, 401, and the parked entry is removed.
    call::settle_parked_challenges(ua.agent, ua.now());
    EXPECT_TRUE(ua.agent.parked_request_challenges.empty());
    const auto sent = of_kind<ev::DtmfSent>(ua.events());
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent.front().status, 401);
}

TEST(CallRequests, ResendMovesTheRequestItsDigitAndTheOutstandingRefer) {
    CallerAgent ua;
    const CallHandle call = placed_call(ua);
    const Tracked info = track(ua, call, "INFO");
    ua.agent.dtmf_digits[info.key] = '3';
    ua.agent.parked_request_challenges[info.key] = ParkedRequestChallenge{call, Tag::Info, 407, false};
    // A made-up key is enough, because rekey_request moves table entries and needs no live
    // transaction behind the new key.
    const RequestKey fresh{endpoint::TransactionId::Kind::NonInviteClient, {50, 2}};
    call::rekey_request(ua.agent, call, message::Method{Tag::Info, {}}, info.key, fresh, ua.account);
    EXPECT_EQ(ua.agent.calls_by_request.count(info.key), 0U);
    // The resend is the answer to the challenge. Had the parked entry stayed, the next settling
    // would report the digit as failed while its resend is under way.
    EXPECT_EQ(ua.agent.parked_request_challenges.count(info.key), 0U);
    EXPECT_EQ(ua.agent.dtmf_digits.at(fresh), '3');
    EXPECT_EQ(ua.agent.calls_by_request.at(fresh).method, Tag::Info);
    EXPECT_EQ(ua.agent.accounts_by_request.at(fresh), ua.account);

    const Tracked refer = track(ua, call, "REFER");
    ua.agent.calls.at(call).pending_request = OutstandingRequest{refer.key, 1};
    const RequestKey again{endpoint::TransactionId::Kind::NonInviteClient, {51, 2}};
    // No account is passed this time, so the new key gets no account entry even though the call
    // has an account.
    call::rekey_request(ua.agent, call, message::Method{Tag::Refer, {}}, refer.key, again, std::nullopt);
    ASSERT_TRUE(ua.agent.calls.at(call).pending_request);
    // The outstanding transfer has to follow the resend. With the old key left here, the final
    // response to the resend would match nothing and the transfer would go unreported.
    EXPECT_EQ(ua.agent.calls.at(call).pending_request->key, again);
    // The call has no dialog to read the resend's CSeq from.
    EXPECT_FALSE(ua.agent.calls.at(call).pending_request->event_id);
    EXPECT_EQ(ua.agent.accounts_by_request.count(again), 0U);
}

TEST(CallRequests, NewInviteTakesTheCallAndDropsTheParkedChallenge) {
    CallerAgent ua;
    const auto [call, invite] = ua.place();
    const RequestKey old_key = *ua.agent.calls.at(call).invite_transaction;
    // Set so that the return to Calling below is a change: ringing belonged to the old INVITE, and
    // the new one has had no response yet.
    ua.agent.calls.at(call).state = CallState::Ringing;
    call::park_invite_challenge(ua.agent, old_key, 407, std::nullopt);
    const RequestKey new_key{endpoint::TransactionId::Kind::InviteClient, {60, 1}};
    // Moves the call from the old key to the new one in a single step: the table entry, the
    // record's own transaction and the parked challenge must change together, or the call could be
    // found under one key and ended under the other.
    call::bind_invite_transaction(ua.agent, call, old_key, new_key);
    EXPECT_EQ(ua.agent.calls_by_invite.count(old_key), 0U);
    EXPECT_EQ(ua.agent.calls_by_invite.at(new_key), call);
    EXPECT_TRUE(ua.agent.parked_invite_challenges.empty());
    EXPECT_EQ(ua.agent.calls.at(call).invite_transaction, new_key);
    EXPECT_EQ(ua.agent.calls.at(call).state, CallState::Calling);
    // Settling finds nothing to end.
    call::settle_parked_challenges(ua.agent, ua.now());
    // With the challenge still parked under the old key, settling would have ended the call, as
    // the next test shows.
    EXPECT_EQ(ua.agent.calls.count(call), 1U);
}

TEST(CallRequests, UnansweredInviteChallengeEndsTheCallWithIt) {
    CallerAgent ua;
    const auto [call, invite] = ua.place();
    const auto events =
        ua.answer_endpoint(invite, 407, "far", "Proxy-Authenticate: Digest realm=\"x\", nonce=\"n\"\n");
    const auto failed = first_of<event::Failed>(events);
    ASSERT_TRUE(failed);
    ASSERT_EQ(failed->status, 407);
    // The event names the INVITE by slot alone, so the kind is added to form the key used in the
    // agent's tables.
    const RequestKey key{endpoint::TransactionId::Kind::InviteClient, failed->invite};
    // Parked with the response, which the report of the call's end needs later; the endpoint has
    // already handed it out and will not give it again.
    call::park_invite_challenge(ua.agent, key, 407, failed->response);
    for (const auto& e : events) {
        if (std::holds_alternative<event::Challenged>(e)) {
            EXPECT_FALSE(call::on_request_event(ua.agent, e, ua.now()).has_value());
        }
    }
    // The challenge was taken without ending the call. Until settling there is still time for a
    // resend with credentials.
    EXPECT_EQ(ua.agent.calls.count(call), 1U);
    call::settle_parked_challenges(ua.agent, ua.now());
    EXPECT_EQ(ua.agent.calls.count(call), 0U);
    const auto ended = of_kind<ev::CallEnded>(ua.events());
    ASSERT_EQ(ended.size(), 1U);
    // The end carries what was parked: status 407 and the response, with the reason that the far
    // end refused.
    EXPECT_EQ(ended.front().reason, CallEndCause::Refused);
    EXPECT_EQ(ended.front().status, 407);
    EXPECT_TRUE(ended.front().response);
}

}  // namespace
