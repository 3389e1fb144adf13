// A placed call confirmed by its 2xx: when an ACK goes and with what, the
// state the call takes, what the application is asked for, and what the 2xx
// settles besides (the other forks of the INVITE, a CANCEL it crossed).

#include <gtest/gtest.h>

#include <algorithm>

#include "../call_harness.h"
#include "ua/call/fork.h"
#include "ua/call/outcome.h"

namespace {

using namespace brenvo;
using namespace brenvo::agent;
using namespace brenvo::agent::test;
namespace event = endpoint::event;

// Pairs the handle of the placed call with the event for its 2xx, so a test can pass the event's
// dialog and response to call::confirm_outgoing itself and look at the agent before and after that
// one step.
struct Confirmed {
    CallHandle call;
    event::Established ok;
};

// A call placed with `r`, answered 2xx by the far end, the 2xx not yet handed on.
Confirmed answered(CallerAgent& ua, const PlaceRequest& r, std::string_view body = kAnswerBody) {
    const auto [call, invite] = ua.place(r);
    const auto ok = first_of<event::Established>(ua.answer_endpoint(invite, 200, "far", "", body));
    EXPECT_TRUE(ok.has_value());
    return {call, *ok};
}

TEST(ConfirmOutgoing, InviteWithOfferIsAcknowledgedOnceWithoutBody) {
    CallerAgent ua;
    const auto [call, ok] = answered(ua, ua.request());
    // The lookup by INVITE and dialog has to lead back to the placed call: one far end answered,
    // so no second call may be made for the dialog. It is an ASSERT because every later check
    // reads that call's record.
    ASSERT_EQ(call::for_invite_response(ua.agent, RequestKey{endpoint::TransactionId::Kind::InviteClient, ok.invite},
                                        ok.dialog),
              call);
    call::confirm_outgoing(ua.agent, call, ok.dialog, ok.response, ua.now());
    const auto acks = requests_named(ua.sent_messages(), "ACK");
    ASSERT_EQ(acks.size(), 1U);
    // The INVITE carried the offer, so the body of the 2xx is the answer and the exchange is
    // finished. The ACK has nothing left to describe.
    EXPECT_EQ(acks.front().body_length(), 0U);
    const CallRecord& record = ua.agent.calls.at(call);
    EXPECT_TRUE(record.established);
    EXPECT_EQ(record.state, CallState::Confirmed);
    EXPECT_TRUE(record.remote_description);
    const auto confirmed = of_kind<ev::CallConfirmed>(ua.events());
    ASSERT_EQ(confirmed.size(), 1U);
    EXPECT_EQ(confirmed.front().call, call);
    EXPECT_FALSE(confirmed.front().answer_wanted);

    // The same 2xx again changes nothing.
    call::confirm_outgoing(ua.agent, call, ok.dialog, ok.response, ua.now());
    // Both queues were read out above, so anything found here could come only from the repeated
    // confirmation.
    EXPECT_TRUE(ua.sent().empty());
    EXPECT_TRUE(ua.events().empty());
}

TEST(ConfirmOutgoing, WhoCarriedTheOfferDecidesTheAckAndTheQuestion) {
    struct Case {
        const char* name;
        std::optional<std::string> offer;
        bool acknowledged;
        bool answer_wanted;
    };
    // In each row, acknowledged and answer_wanted are opposites: either the ACK can go at once, or
    // it waits for an answer from the application.
    const std::vector<Case> cases = {
        {"no offer: the 2xx carries it", std::nullopt, false, true},
        // An offer this end could not read still went: its 2xx is answered by it.
        {"an unreadable offer still counts", std::string("not a description"), true, false},
        {"a readable offer", std::string(kPlacedOffer), true, false},
    };
    for (const auto& c : cases) {
        CallerAgent ua;
        // The request is built without an offer, and the row then supplies its own. The first row
        // leaves it unset, so the INVITE goes out with none.
        PlaceRequest r = ua.request("sip:bob@example.com", false);
        if (c.offer) r.offer = sdp_bytes(*c.offer);
        const auto [call, ok] = answered(ua, r);
        call::confirm_outgoing(ua.agent, call, ok.dialog, ok.response, ua.now());
        EXPECT_EQ(requests_named(ua.sent_messages(), "ACK").size(), c.acknowledged ? 1U : 0U) << c.name;
        // Without an offer in the INVITE the ACK must carry the answer, so the call is not yet
        // established even though its state is already Confirmed.
        EXPECT_EQ(ua.agent.calls.at(call).established, c.acknowledged) << c.name;
        EXPECT_EQ(ua.agent.calls.at(call).state, CallState::Confirmed) << c.name;
        const auto confirmed = of_kind<ev::CallConfirmed>(ua.events());
        ASSERT_EQ(confirmed.size(), 1U) << c.name;
        EXPECT_EQ(confirmed.front().answer_wanted, c.answer_wanted) << c.name;
    }
}

TEST(ConfirmOutgoing, ConsultationCallIsConsulting) {
    CallerAgent ua;
    const auto [call, ok] = answered(ua, ua.request());
    // No call 7 is placed in this test: the state follows from the link being set on the record,
    // not from the call it names. The link must be there before the confirmation, which chooses
    // the state.
    call::set_link(ua.agent, call, call::CallLink::ConsultationOf, 7);
    call::confirm_outgoing(ua.agent, call, ok.dialog, ok.response, ua.now());
    EXPECT_EQ(ua.agent.calls.at(call).state, CallState::Consulting);
}

// Two dialogs ringing for one INVITE, the first fork then answering.
struct Forked {
    CallHandle call = 0;
    // The call made for the second ringing dialog, which is also the one that answers.
    CallHandle sibling = 0;
    event::Established ok;
};

Forked two_forks_then_answer(CallerAgent& ua, bool keep_all) {
    PlaceRequest r = ua.request();
    r.keep_all_forks = keep_all;
    const auto [call, invite] = ua.place(r);
    // Both forks share this key, so only the dialog passed along with it tells them apart.
    const RequestKey key = *ua.agent.calls.at(call).invite_transaction;
    // The first 180 ties dialog "one" to the placed call. The second bears another tag, so its
    // lookup makes a sibling call and reports it with CallForked, which is why exactly one such
    // event is expected for two ringing dialogs.
    for (const char* tag : {"one", "two"}) {
        const auto ringing = first_of<event::Provisional>(ua.answer_endpoint(invite, 180, tag));
        EXPECT_TRUE(ringing && ringing->dialog);
        (void)call::for_invite_response(ua.agent, key, ringing->dialog);
    }
    const auto forked = of_kind<ev::CallForked>(ua.events());
    EXPECT_EQ(forked.size(), 1U);
    // The 200 bears tag "two", so it belongs to the sibling and not to the call that was placed.
    // The tests can then watch the answering fork take over from the other.
    const auto ok = first_of<event::Established>(ua.answer_endpoint(invite, 200, "two", "", kAnswerBody));
    EXPECT_TRUE(ok.has_value());
    const auto answering = call::for_invite_response(ua.agent, key, ok->dialog);
    EXPECT_EQ(answering, forked.empty() ? 0 : forked.front().sibling);
    return {call, forked.empty() ? 0 : forked.front().sibling, *ok};
}

TEST(ConfirmOutgoing, AnsweringForkTakesOverTheLinksOfTheCallItWasForkedFrom) {
    CallerAgent ua;
    // The call consulted for, a call that is to replace the consultation leg, and one that is to replace another.
    CallRecord consulted;
    consulted.state = CallState::Confirmed;
    const CallHandle held = call::insert(ua.agent, std::move(consulted));
    Forked f = two_forks_then_answer(ua, false);
    // The links are set only after the fork exists, so the sibling starts without them and can
    // have them only by taking them over. Each end of the consultation is a separate link on its
    // own record, hence two calls.
    call::set_link(ua.agent, f.call, call::CallLink::ConsultationOf, held);
    call::set_link(ua.agent, held, call::CallLink::ConsultedBy, f.call);
    CallRecord replacing;
    replacing.incoming = true;
    replacing.replaced_call = f.call;
    const CallHandle replacer = call::insert(ua.agent, std::move(replacing));
    CallRecord elsewhere;
    elsewhere.replaced_call = held;
    const CallHandle other = call::insert(ua.agent, std::move(elsewhere));

    call::confirm_outgoing(ua.agent, f.sibling, f.ok.dialog, f.ok.response, ua.now());
    ASSERT_EQ(ua.agent.calls.count(f.sibling), 1U);
    EXPECT_EQ(ua.agent.calls.at(f.sibling).consultation_of, std::optional<CallHandle>(held));
    EXPECT_EQ(ua.agent.calls.at(held).consulted_by, std::optional<CallHandle>(f.sibling));
    EXPECT_EQ(ua.agent.calls.at(replacer).replaced_call, std::optional<CallHandle>(f.sibling));
    // This link names the held call, not the one forked from, so it must stay as it was.
    EXPECT_EQ(ua.agent.calls.at(other).replaced_call, std::optional<CallHandle>(held));
    // The placed call may be gone by now. If its record remains, it must no longer claim the
    // consultation, or two calls would name the same held call.
    if (ua.agent.calls.count(f.call) != 0) {
        EXPECT_FALSE(ua.agent.calls.at(f.call).consultation_of);
    }
}

TEST(ConfirmOutgoing, FirstAnswerEndsTheOtherForks) {
    CallerAgent ua;
    const auto f = two_forks_then_answer(ua, false);
    call::confirm_outgoing(ua.agent, f.sibling, f.ok.dialog, f.ok.response, ua.now());
    EXPECT_EQ(ua.agent.calls.count(f.call), 0U);
    ASSERT_EQ(ua.agent.calls.count(f.sibling), 1U);
    EXPECT_EQ(ua.agent.calls.at(f.sibling).state, CallState::Confirmed);
    const auto ended = of_kind<ev::CallEnded>(ua.events());
    ASSERT_EQ(ended.size(), 1U);
    EXPECT_EQ(ended.front().call, f.call);
    EXPECT_EQ(ended.front().reason, CallEndCause::ForkLost);
    // The lost fork was ended from this side and not by a final response, so there is no status to
    // report.
    EXPECT_FALSE(ended.front().status);
    // The answering sibling now stands for the INVITE.
    const RequestKey key{endpoint::TransactionId::Kind::InviteClient, f.ok.invite};
    EXPECT_EQ(ua.agent.calls_by_invite.at(key), f.sibling);
    ASSERT_EQ(ua.agent.confirmed_invites.count(key), 1U);
    EXPECT_EQ(ua.agent.confirmed_invites.at(key).dialog, f.ok.dialog);
}

TEST(ConfirmOutgoing, KeepingEveryForkEndsNone) {
    CallerAgent ua;
    const auto f = two_forks_then_answer(ua, true);
    call::confirm_outgoing(ua.agent, f.sibling, f.ok.dialog, f.ok.response, ua.now());
    EXPECT_EQ(ua.agent.calls.count(f.call), 1U);
    EXPECT_EQ(ua.agent.calls.at(f.sibling).state, CallState::Confirmed);
    EXPECT_TRUE(of_kind<ev::CallEnded>(ua.events()).empty());
    // With every fork kept, no single dialog is recorded as the one that won the INVITE.
    EXPECT_TRUE(ua.agent.confirmed_invites.empty());
}

TEST(ConfirmOutgoing, AnswerThatCrossedOurCancelIsAcknowledgedThenHungUp) {
    for (const bool with_offer : {true, false}) {
        CallerAgent ua;
        const auto [call, ok] = answered(ua, ua.request("sip:bob@example.com", with_offer));
        // The flag is set by hand, which puts the call in the state of having sent a CANCEL when
        // the 2xx is handled.
        ua.agent.calls.at(call).cancel_sent = true;
        call::confirm_outgoing(ua.agent, call, ok.dialog, ok.response, ua.now());
        // The messages are read once and kept, since both the ACK and the BYE are looked for in
        // the same batch.
        const auto out = ua.sent_messages();
        const auto acks = requests_named(out, "ACK");
        ASSERT_EQ(acks.size(), 1U) << with_offer;
        if (!with_offer) {
            // The 2xx carried the offer: the ACK refuses every stream of it.
            EXPECT_NE(acks.front().body().find("m=audio 0 "), std::string_view::npos) << acks.front().body();
        } else {
            EXPECT_EQ(acks.front().body_length(), 0U);
        }
        EXPECT_EQ(requests_named(out, "BYE").size(), 1U) << with_offer;
        const RequestKey key{endpoint::TransactionId::Kind::InviteClient, ok.invite};
        ASSERT_EQ(ua.agent.confirmed_invites.count(key), 1U);
        EXPECT_EQ(ua.agent.confirmed_invites.at(key).offer_sent, with_offer);
        const auto confirmed = of_kind<ev::CallConfirmed>(ua.events());
        ASSERT_EQ(confirmed.size(), 1U);
        // Even when the 2xx carried the offer, the application is not asked for an answer, because
        // the refusing ACK has already given one.
        EXPECT_FALSE(confirmed.front().answer_wanted) << with_offer;
    }
}

}  // namespace

namespace {

TEST(InviteFailover, ServiceUnavailableMovesTheCallToTheNextServer) {
    CallerAgent ua;
    AccountRecord& account = ua.account_record();
    account.server_uri = *uri::parse_owned("sip:example.com");
    account.target_in_use = ua_addr("198.51.100.7:5060");
    LocateState located;
    located.targets = {LocatedTarget{ua_addr("198.51.100.7:5060"), false},
                       LocatedTarget{ua_addr("198.51.100.8:5060"), false}};
    ua.agent.locate.emplace(ua.account, std::move(located));
    const auto [call, invite] = ua.place();
    // Copied now, because the failover puts a new transaction in the record.
    const RequestKey first = *ua.agent.calls.at(call).invite_transaction;
    // Starting from Ringing makes the return to Calling visible below.
    ua.agent.calls.at(call).state = CallState::Ringing;

    ua.respond(invite, 503);
    const auto events = ua.events();
    EXPECT_EQ(of_kind<ev::Located>(events).size(), 1U);
    EXPECT_TRUE(of_kind<ev::CallEnded>(events).empty());
    const CallRecord& record = ua.agent.calls.at(call);
    EXPECT_EQ(record.state, CallState::Calling);
    ASSERT_TRUE(record.invite_transaction);
    EXPECT_NE(*record.invite_transaction, first);
    // The old key must leave the index as the new one enters, so the call is found under its
    // current INVITE alone.
    EXPECT_EQ(ua.agent.calls_by_invite.count(first), 0U);
    EXPECT_EQ(ua.agent.calls_by_invite.at(*record.invite_transaction), call);
    const auto resent = ua.sent();
    // Other messages may be queued too, such as the ACK that a failed INVITE gets, so the INVITE
    // is picked out by its request line.
    const auto again = std::find_if(resent.begin(), resent.end(),
                                    [](const QueuedTransmit& t) { return t.text().rfind("INVITE ", 0) == 0; });
    ASSERT_NE(again, resent.end());
    EXPECT_EQ(again->address, ua_addr("198.51.100.8:5060"));
}

}  // namespace
