// Forked answers to one INVITE: which call each dialog's responses reach, the
// sibling made for a further dialog, and a 2xx of another dialog after one
// fork has answered.

#include <gtest/gtest.h>

#include "../call_harness.h"
#include "ua/call/fork.h"

namespace {

using namespace brenvo;
using namespace brenvo::agent;
using namespace brenvo::agent::test;
namespace event = endpoint::event;

// The dialog comes from the endpoint's own Provisional event. The tests hand it to
// call::for_invite_response themselves, so that the choice of call is tested apart from the
// handling of the response.
std::optional<DialogId> ringing_dialog(CallerAgent& ua, const RawMessage& invite, std::string_view tag) {
    const auto ringing = first_of<event::Provisional>(ua.answer_endpoint(invite, 180, tag));
    return ringing ? ringing->dialog : std::nullopt;
}

// The first dialog is bound to the call that placed the INVITE. A different dialog on the same
// transaction gets a new record and one CallForked event, and a dialog that is already bound leads
// back to its record.
TEST(Forks, FurtherDialogsGetSiblingsAndRepeatsFindThem) {
    CallerAgent ua;
    PlaceRequest r = ua.request();
    r.headers = {{"X-Kept", "1"}};
    const auto [call, invite] = ua.place(r);
    // All forks share this one key, so the key alone cannot tell them apart; the dialog has to.
    const RequestKey key = *ua.agent.calls.at(call).invite_transaction;

    const auto first = ringing_dialog(ua, invite, "one");
    ASSERT_TRUE(first);
    EXPECT_EQ(call::for_invite_response(ua.agent, key, first), call);
    EXPECT_EQ(ua.agent.calls.at(call).dialog, first);
    EXPECT_TRUE(ua.events().empty());

    const auto second = ringing_dialog(ua, invite, "two");
    ASSERT_TRUE(second);
    const auto sibling = call::for_invite_response(ua.agent, key, second);
    ASSERT_TRUE(sibling);
    EXPECT_NE(*sibling, call);
    const auto forked = of_kind<ev::CallForked>(ua.events());
    ASSERT_EQ(forked.size(), 1U);
    EXPECT_EQ(forked.front().call, call);
    EXPECT_EQ(forked.front().sibling, *sibling);

    const CallRecord& s = ua.agent.calls.at(*sibling);
    const CallRecord& c = ua.agent.calls.at(call);
    EXPECT_EQ(s.dialog, second);
    EXPECT_EQ(s.forked_from, call);
    // The sibling starts at Calling although a 180 made its dialog. for_invite_response picks or
    // makes the record and does not apply the response to it.
    EXPECT_EQ(s.state, CallState::Calling);
    EXPECT_EQ(s.invite_transaction, c.invite_transaction);
    EXPECT_EQ(*s.call_id, *c.call_id);
    EXPECT_EQ(s.account, c.account);
    EXPECT_TRUE(s.local_description);
    EXPECT_TRUE(s.offer_sent);
    EXPECT_EQ(s.local_address, c.local_address);
    ASSERT_TRUE(s.place_request);
    // What was sent with the INVITE holds for each fork, so the request, the offer and the
    // addresses are carried over. What belongs to one dialog's progress, such as `established`,
    // starts empty.
    EXPECT_EQ(s.place_request->headers, r.headers);
    EXPECT_FALSE(s.established);
    EXPECT_FALSE(s.invite_server_transaction);

    // A repeat of either dialog's 180 makes nothing new.
    EXPECT_EQ(call::for_invite_response(ua.agent, key, second), sibling);
    EXPECT_EQ(call::for_invite_response(ua.agent, key, first), call);
    EXPECT_TRUE(ua.events().empty());
    EXPECT_EQ(ua.agent.calls.size(), 2U);
    // No dialog: the call the INVITE was sent for.
    EXPECT_EQ(call::for_invite_response(ua.agent, key, std::nullopt), call);
}

// Once a dialog has answered, a new one must not appear to the application as a further call. The
// confirmed dialog itself still finds its call.
TEST(Forks, AfterOneForkAnsweredOtherDialogsReachNoCall) {
    CallerAgent ua;
    const auto [call, invite] = ua.place();
    const RequestKey key = *ua.agent.calls.at(call).invite_transaction;
    const auto first = ringing_dialog(ua, invite, "one");
    (void)call::for_invite_response(ua.agent, key, first);
    // The entry is put in by hand to stand for a 2xx in dialog "one", without running the code
    // that handles it. The second value says whether the INVITE carried an offer.
    ua.agent.confirmed_invites.emplace(key, ConfirmedInvite{first, true});
    const auto third = ringing_dialog(ua, invite, "three");
    ASSERT_TRUE(third);
    EXPECT_FALSE(call::for_invite_response(ua.agent, key, third));
    EXPECT_EQ(call::for_invite_response(ua.agent, key, first), call);
    EXPECT_TRUE(ua.events().empty());
    EXPECT_EQ(ua.agent.calls.size(), 1U);
    // An INVITE no call is bound to finds nothing.
    EXPECT_FALSE(call::for_invite_response(ua.agent, RequestKey{endpoint::TransactionId::Kind::InviteClient, {77, 1}},
                                           std::nullopt));
}

// A 2xx from a further fork sets up a dialog at the far end even though this end has already taken
// another answer. It has to be acknowledged, or the 2xx is repeated, and then closed with a BYE.
TEST(Forks, LateAnswerOfAnotherDialogIsAcknowledgedAndHungUp) {
    for (const bool with_offer : {true, false}) {
        CallerAgent ua;
        const auto [call, invite] = ua.place(ua.request("sip:bob@example.com", with_offer));
        const RequestKey key = *ua.agent.calls.at(call).invite_transaction;
        const auto first = first_of<event::Established>(ua.answer_endpoint(invite, 200, "one", "", kAnswerBody));
        ASSERT_TRUE(first);
        // with_offer is kept with the confirmed INVITE, since it decides whether the ACK of a
        // later 2xx goes empty or must answer an offer.
        ua.agent.confirmed_invites.emplace(key, ConfirmedInvite{first->dialog, with_offer});
        (void)ua.sent();
        const auto late = first_of<event::Established>(ua.answer_endpoint(invite, 200, "two", "", kAnswerBody));
        ASSERT_TRUE(late) << with_offer;
        call::other_fork_answer(ua.agent, *late, ua.now());
        const auto out = ua.sent_messages();
        const auto acks = requests_named(out, "ACK");
        const auto byes = requests_named(out, "BYE");
        ASSERT_EQ(acks.size(), 1U) << with_offer;
        ASSERT_EQ(byes.size(), 1U) << with_offer;
        // The To tag shows that the requests go to the late dialog. Sent with tag "one", the BYE
        // would end the call that was kept.
        EXPECT_NE(field(acks.front(), "To").find("tag=two"), std::string::npos);
        EXPECT_NE(field(byes.front(), "To").find("tag=two"), std::string::npos);
        EXPECT_EQ(field(byes.front(), "Reason"), "SIP;cause=200;text=\"Call completed elsewhere\"");
        if (with_offer) {
            EXPECT_EQ(acks.front().body_length(), 0U);
        } else {
            // The late 2xx carried an offer: refused stream by stream in the ACK (RFC 3264 section 6).
            EXPECT_NE(acks.front().body().find("m=audio 0 "), std::string_view::npos) << acks.front().body();
        }
        // The late dialog is closed without a record or an event, so the application sees nothing
        // of it.
        EXPECT_EQ(ua.agent.calls.size(), 1U);
        EXPECT_TRUE(ua.events().empty());
    }
}

}  // namespace
