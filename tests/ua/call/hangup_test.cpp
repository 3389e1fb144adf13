// The end of a call: one CallEnded with the causes of the end, the partners
// and the INVITE it leaves behind, and no table naming it afterwards; a
// hang-up whose BYE never found a stream transport.

#include <gtest/gtest.h>

#include <set>

#include "../call_harness.h"
#include "far_party.h"
#include "ua/call/answer.h"
#include "ua/call/caller_info.h"
#include "ua/call/hangup.h"
#include "ua/oversize.h"
#include "ua/transport_wait.h"

namespace {

using namespace brenvo;
using namespace brenvo::agent;
using namespace brenvo::agent::test;

// Inserts a record holding nothing but its state: no dialog, no INVITE key, no account and no
// identity. A test plants just the links it wants to see removed, so whatever turns up after the
// end was put there by the test itself or by call::end.
CallHandle bare_call(SoloAgent& s, CallState state = CallState::Confirmed) {
    CallRecord r;
    r.state = state;
    return call::insert(s.agent, std::move(r));
}

// The Reason field names three causes, two of them Q.850. Keeping the first of each protocol
// leaves Q.850 17 and SIP 486, and drops Q.850 21.
const RawMessage kRefusal = ua_message(
    "SIP/2.0 486 Busy Here\nVia: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bKx\nFrom: <sip:a@b>;tag=1\nTo: <sip:c@d>;tag=2\n"
    "Call-ID: x\nCSeq: 1 INVITE\nReason: Q.850;cause=17;text=\"busy\", SIP;cause=486, Q.850;cause=21\n"
    "Content-Length: 0\n\n");

// The first block has no end_reasons on the record, so the causes are read from the response. The
// second has one, which keeps the response's Reason out altogether.
TEST(CallEnd, CausesAreTheKeptOnesElseTheResponsesFirstOfEachProtocol) {
    {
        SoloAgent s;
        const CallHandle call = bare_call(s);
        call::end(s.agent, call, CallEndCause::Refused, 486, message::to_shared(kRefusal), s.now());
        const auto ended = of_kind<ev::CallEnded>(s.events());
        ASSERT_EQ(ended.size(), 1u);
        ASSERT_EQ(ended[0].causes.size(), 2u);
        EXPECT_EQ(ended[0].causes[0], reason::q850(17, "busy"));
        // The text is empty because the SIP value in kRefusal has no text parameter. The reason
        // phrase of the status line, "Busy Here", is not put in its place.
        EXPECT_EQ(ended[0].causes[1], reason::sip(486, ""));
        EXPECT_EQ(ended[0].status, std::optional<StatusCode>(486));
        ASSERT_TRUE(ended[0].response);
        EXPECT_FALSE(ended[0].request);
    }
    {
        SoloAgent s;
        const CallHandle call = bare_call(s);
        // A kept reason replaces the response's list and is not merged with it. With SIP 200 kept,
        // even the response's Q.850 17, a protocol the kept list lacks, does not appear in the
        // event.
        call::find(s.agent, call)->end_reasons = {reason::sip(200, "kept")};
        call::end(s.agent, call, CallEndCause::Refused, 486, message::to_shared(kRefusal), s.now());
        // Twice: the second end changes nothing and queues nothing.
        call::end(s.agent, call, CallEndCause::LocalHangup, std::nullopt, std::nullopt, s.now());
        const auto ended = of_kind<ev::CallEnded>(s.events());
        ASSERT_EQ(ended.size(), 1u);
        // The second end named LocalHangup, so Refused here shows that the first end settled the
        // reason.
        EXPECT_EQ(ended[0].reason, CallEndCause::Refused);
        ASSERT_EQ(ended[0].causes.size(), 1u);
        EXPECT_EQ(ended[0].causes[0], reason::sip(200, "kept"));
        // 255 is what call::state answers once the handle has no record; for a live call it gives
        // the CallState value as a number.
        EXPECT_EQ(call::state(s.agent, call), 255);
    }
}

// One entry per table is planted for the ending call, and a second one for another call in the
// request tables. That way the test tells removal of the call's own entries from clearing the
// whole table.
TEST(CallEnd, NoTableNamesTheEndedCall) {
    SoloAgent s;
    const CallHandle call = bare_call(s);
    const CallHandle other = bare_call(s);
    // The numbers inside the keys differ from entry to entry, so that no two planted entries can
    // be mistaken for each other.
    const RequestKey bye{endpoint::TransactionId::Kind::NonInviteClient, {3, 0}};
    const RequestKey kept{endpoint::TransactionId::Kind::NonInviteClient, {4, 0}};
    const DialogId dialog{{5, 0}};
    call::find(s.agent, call)->dialog = dialog;
    s.agent.calls_by_dialog[dialog] = call;
    s.agent.calls_by_invite_server[{6, 0}] = call;
    s.agent.calls_by_request[bye] = CallRequest{call, message::Method::Tag::Bye, {}};
    s.agent.calls_by_request[kept] = CallRequest{other, message::Method::Tag::Info, {}};
    // These entries hold an account, not a call, so nothing in them points back at the ending
    // call. They can be tied to it only through the request key that calls_by_request maps to the
    // call, and the same holds for dtmf_digits below.
    s.agent.accounts_by_request[bye] = 0;
    s.agent.accounts_by_request[kept] = 0;
    s.agent.dtmf_digits[bye] = '5';
    // Two digits are still waiting. The queue is keyed by the call itself and must go as a whole,
    // or the digits would outlast the call they were meant for.
    s.agent.dtmf_queues[call] = {QueuedDigit{'1'}, QueuedDigit{'2'}};
    s.agent.calls_by_session_change[{endpoint::TransactionId::Kind::InviteClient, {7, 0}}] = call;
    s.agent.parked_request_challenges[{endpoint::TransactionId::Kind::NonInviteClient, {8, 0}}] =
        ParkedRequestChallenge{call, message::Method::Tag::Info, 401, false};
    s.agent.owed_hangups[call] = call::OwedHangUp{};
    s.agent.pending_verifications[call] = PendingVerification{};

    call::end(s.agent, call, CallEndCause::LocalHangup, std::nullopt, std::nullopt, s.now());
    EXPECT_EQ(s.agent.calls.count(call), 0u);
    EXPECT_TRUE(s.agent.calls_by_dialog.empty());
    EXPECT_TRUE(s.agent.calls_by_invite_server.empty());
    EXPECT_TRUE(s.agent.calls_by_session_change.empty());
    EXPECT_TRUE(s.agent.parked_request_challenges.empty());
    EXPECT_TRUE(s.agent.dtmf_digits.empty());
    EXPECT_TRUE(s.agent.dtmf_queues.empty());
    EXPECT_TRUE(s.agent.owed_hangups.empty());
    EXPECT_TRUE(s.agent.pending_verifications.empty());
    // The other call's request stays.
    ASSERT_EQ(s.agent.calls_by_request.size(), 1u);
    EXPECT_EQ(s.agent.calls_by_request.begin()->first, kept);
    // Two entries were planted, under bye and kept. The size of one means that the ended call's
    // entry went and that the other call's entry was not swept away with it.
    ASSERT_EQ(s.agent.accounts_by_request.size(), 1u);
    EXPECT_EQ(s.agent.calls.count(other), 1u);
}

// The tables can also be asked for the keys of a call, as keys_of shows below. When an entry is
// overwritten, its key has to move from the old call's keys to the new call's, otherwise ending
// the old call would delete an entry that now belongs to the new one.
TEST(CallEnd, AnEntryHandedToAnotherCallOutlivesTheCallThatHadItFirst) {
    SoloAgent s;
    const CallHandle first = bare_call(s);
    const CallHandle second = bare_call(s);
    const DialogId dialog{{5, 0}};
    const RequestKey request{endpoint::TransactionId::Kind::NonInviteClient, {3, 0}};
    const RequestKey own{endpoint::TransactionId::Kind::NonInviteClient, {4, 0}};
    s.agent.calls_by_dialog[dialog] = first;
    // Assigning through the index operator is one way to hand an entry over, and insert_or_assign
    // below is the other. Both have to move the key to the second call.
    s.agent.calls_by_dialog[dialog] = second;
    s.agent.calls_by_request[request] = CallRequest{first, message::Method::Tag::Info, {}};
    s.agent.calls_by_request.insert_or_assign(request, CallRequest{second, message::Method::Tag::Bye, {}});
    // This request stays with the first call. Ending that call must therefore remove one request
    // entry and leave the one that was handed over, which gives the size of one checked below.
    s.agent.calls_by_request[own] = CallRequest{first, message::Method::Tag::Info, {}};
    call::set_ack_pending(s.agent, first, SlotHandle{9, 0});
    // The second slot takes the place of the first. If slot 9 were still listed when the call
    // ends, calls_by_ack would not be empty below.
    call::set_ack_pending(s.agent, first, SlotHandle{10, 0});

    call::end(s.agent, first, CallEndCause::LocalHangup, std::nullopt, std::nullopt, s.now());
    ASSERT_EQ(s.agent.calls_by_dialog.count(dialog), 1u);
    EXPECT_EQ(s.agent.calls_by_dialog.at(dialog), second);
    ASSERT_EQ(s.agent.calls_by_request.size(), 1u);
    EXPECT_EQ(s.agent.calls_by_request.at(request).call, second);
    EXPECT_TRUE(s.agent.calls_by_ack.empty());
    // The reverse side is checked too: the ended call must own no keys, not merely be absent from
    // the values.
    EXPECT_EQ(s.agent.calls_by_dialog.keys_of(first).size(), 0u);

    // Ending the second call proves that the handed-over keys were really credited to it. Had they
    // merely been dropped from the first call's keys, these entries would now be left behind.
    call::end(s.agent, second, CallEndCause::LocalHangup, std::nullopt, std::nullopt, s.now());
    EXPECT_TRUE(s.agent.calls_by_dialog.empty());
    EXPECT_TRUE(s.agent.calls_by_request.empty());
}

// Each consultation is linked from both sides. The first half ends the consulted call and looks at
// the leg; the second half ends the leg and looks at the main call.
TEST(CallEnd, PartnersForgetTheEndedCallAndConsultingFallsBackToConfirmed) {
    SoloAgent s;
    const CallHandle consulted = bare_call(s);
    const CallHandle leg = bare_call(s, CallState::Consulting);
    call::set_link(s.agent, leg, call::CallLink::ConsultationOf, consulted);
    call::set_link(s.agent, consulted, call::CallLink::ConsultedBy, leg);

    call::end(s.agent, consulted, CallEndCause::RemoteHangup, std::nullopt, std::nullopt, s.now());
    ASSERT_NE(call::find(s.agent, leg), nullptr);
    // Consulting has no meaning without the partner, so the surviving leg goes back to Confirmed
    // and stays usable as an ordinary call.
    EXPECT_EQ(call::find(s.agent, leg)->state, CallState::Confirmed);
    EXPECT_FALSE(call::find(s.agent, leg)->consultation_of);

    const CallHandle main = bare_call(s);
    // Here the call in Consulting is the one that ends. The main call was Confirmed all along, so
    // it loses its link and its state must not move.
    const CallHandle second_leg = bare_call(s, CallState::Consulting);
    call::set_link(s.agent, main, call::CallLink::ConsultedBy, second_leg);
    call::set_link(s.agent, second_leg, call::CallLink::ConsultationOf, main);
    call::end(s.agent, second_leg, CallEndCause::LocalHangup, std::nullopt, std::nullopt, s.now());
    EXPECT_FALSE(call::find(s.agent, main)->consulted_by);
    EXPECT_EQ(call::find(s.agent, main)->state, CallState::Confirmed);
}

TEST(CallEnd, ForkSiblingTakesTheInviteAndTheLastLeavesItForALateAnswer) {
    SoloAgent f;
    // A real INVITE is sent through the endpoint, because the last part of the test depends on the
    // endpoint still holding that transaction when no call is left for it.
    auto spec = builder::request_new(message::Method{message::Method::Tag::Invite, {}},
                                     *uri::parse_owned("sip:bob@198.51.100.7"), 0, ua_addr("198.51.100.7:5060"));
    spec = builder::request_with_to(std::move(spec), "<sip:bob@198.51.100.7>");
    spec = builder::request_with_from(std::move(spec), "<sip:alice@192.0.2.1>");
    auto sent = f.agent.endpoint.send_invite(spec, f.now());
    ASSERT_TRUE(sent.has_value());
    const RequestKey key{endpoint::TransactionId::Kind::InviteClient, *sent};
    CallRecord placed;
    placed.invite_transaction = key;
    const CallHandle first = call::insert(f.agent, std::move(placed));
    f.agent.calls_by_invite[key] = first;
    CallRecord fork;
    fork.state = CallState::Ringing;
    fork.invite_transaction = key;
    // Both records carry the same INVITE key, but calls_by_invite has room for one call per key
    // and still names the first. The sibling can therefore be found only through the key in its
    // own record.
    const CallHandle sibling = call::insert(f.agent, std::move(fork));
    ASSERT_EQ(f.agent.calls_by_invite.at(key), first);

    call::end(f.agent, first, CallEndCause::ForkLost, std::nullopt, std::nullopt, f.now());
    ASSERT_EQ(f.agent.calls_by_invite.count(key), 1u);
    EXPECT_EQ(f.agent.calls_by_invite.at(key), sibling);
    // As long as a sibling can take the INVITE there is nothing to leave behind, so no
    // confirmed-INVITE entry is made yet.
    EXPECT_EQ(f.agent.confirmed_invites.count(key), 0u);

    // Set on the last call just before it ends, so that the entry left behind can be seen to copy
    // the flag from the record.
    call::find(f.agent, sibling)->offer_sent = true;
    call::end(f.agent, sibling, CallEndCause::LocalHangup, std::nullopt, std::nullopt, f.now());
    EXPECT_EQ(f.agent.calls_by_invite.count(key), 0u);
    // The INVITE is still the endpoint's: a 2xx that comes now meets the confirmed-INVITE entry.
    ASSERT_EQ(f.agent.confirmed_invites.count(key), 1u);
    // No 2xx has arrived, so there is no dialog to name yet.
    EXPECT_FALSE(f.agent.confirmed_invites.at(key).dialog);
    EXPECT_TRUE(f.agent.confirmed_invites.at(key).offer_sent);
}

// The loop ends 33 calls with room for 32 identities, so the 33rd pushes out the oldest. ended[0]
// is gone, ended[1] is now at the front of the order, and ended[32] is at the back.
TEST(CallEnd, IdentitiesAreKeptForQualityReportsUpToThirtyTwo) {
    SoloAgent s;
    const AccountId reporting = s.add_account("sip:alice@192.0.2.1");
    s.agent.accounts.at(reporting).quality_report_uri = *uri::parse_owned("sip:collector@192.0.2.9");
    const AccountId silent = s.add_account("sip:bob@192.0.2.1");
    // An empty identity shared by all the records is enough here, since the test looks at which
    // handles are kept and not at what the identity says.
    const auto identity = std::make_shared<const CallIdentity>();
    std::vector<CallHandle> ended;
    for (int i = 0; i < 33; ++i) {
        CallRecord r;
        r.account = reporting;
        r.identity = identity;
        // The direction alternates so that it can be checked as well: the last call has i = 32,
        // which is even, and so must be kept as incoming.
        r.incoming = i % 2 == 0;
        const CallHandle h = call::insert(s.agent, std::move(r));
        call::end(s.agent, h, CallEndCause::RemoteHangup, std::nullopt, std::nullopt, s.now());
        ended.push_back(h);
    }
    EXPECT_EQ(s.agent.ended_identities.size(), 32u);
    EXPECT_EQ(s.agent.ended_identities.count(ended.front()), 0u);
    EXPECT_EQ(s.agent.ended_identity_order.front(), ended[1]);
    EXPECT_EQ(s.agent.ended_identity_order.back(), ended.back());
    EXPECT_TRUE(s.agent.ended_identities.at(ended.back()).incoming);

    // This account has no quality_report_uri, so its call has an identity but no report to use it
    // in. Nothing is stored for it, and the 32 already kept stay.
    CallRecord quiet;
    quiet.account = silent;
    quiet.identity = identity;
    const CallHandle h = call::insert(s.agent, std::move(quiet));
    call::end(s.agent, h, CallEndCause::RemoteHangup, std::nullopt, std::nullopt, s.now());
    EXPECT_EQ(s.agent.ended_identities.count(h), 0u);
    EXPECT_EQ(s.agent.ended_identities.size(), 32u);
}

// Regression: a placed call stores no identity in its record (it is worked out from the placing), and its end
// kept none for the quality report, so no report ever left for a call this end placed.
TEST(CallEnd, APlacedCallKeepsTheIdentityItsReportNeeds) {
    CallerAgent ua;
    ua.account_record().quality_report_uri = *uri::parse_owned("sip:collector@192.0.2.9");
    const auto [call, invite] = ua.place();
    // This is the condition the test rests on: with an identity already in the record, the end
    // could simply copy it and the case would prove nothing.
    ASSERT_FALSE(call::find(ua.agent, call)->identity);
    call::end(ua.agent, call, CallEndCause::LocalHangup, std::nullopt, std::nullopt, ua.now());
    ASSERT_EQ(ua.agent.ended_identities.count(call), 1U);
    const call::EndedIdentity& kept = ua.agent.ended_identities.at(call);
    ASSERT_TRUE(kept.identity);
    EXPECT_EQ(kept.identity->from_uri, "sip:alice@example.com");
    EXPECT_EQ(kept.identity->to_uri, "sip:bob@example.com");
    // The expected Call-ID is read from the INVITE that went out, which ties the kept identity to
    // the dialog the far end knows.
    EXPECT_EQ(kept.identity->call_id, *message::header_value(invite, message::HeaderName::Tag::CallId));
    EXPECT_FALSE(kept.incoming);
}

// The BYE was too large for a datagram and is parked until a stream transport opens.
// retry_after_failure reports that none did, and the parked hang-up must then end the call by
// itself, because no response will ever come to do it.
TEST(CallEnd, HangUpWaitingForAStreamEndsWithTheDatagramLimitWhenTheStreamFails) {
    SoloAgent s;
    const CallHandle call = bare_call(s);
    const DialogId dialog{{2, 0}};
    call::find(s.agent, call)->dialog = dialog;
    // The same pair of sizes builds the expected cause text below, which shows that the text is
    // taken from last_oversize.
    s.agent.last_oversize = OversizeRequest{1500, 1300};
    transport_wait::enqueue(s.agent, transport_wait::HangUp{dialog, call});
    oversize::retry_after_failure(s.agent, s.now());
    const auto ended = of_kind<ev::CallEnded>(s.events());
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].reason, CallEndCause::LocalHangup);
    // The 513 is made up locally and no response carried it. The reason is still LocalHangup,
    // because it was this end that wanted the call over.
    EXPECT_EQ(ended[0].status, std::optional<StatusCode>(513));
    ASSERT_EQ(ended[0].causes.size(), 1u);
    EXPECT_EQ(ended[0].causes[0], reason::sip(513, oversize::failure_text(OversizeRequest{1500, 1300})));
    // The wait must be gone as well, or a later failure would handle the same hang-up again.
    EXPECT_TRUE(s.agent.transport_waits.empty());
}

// Joins the values of separate Reason fields with " | ". One field with two values reads
// "SIP;cause=480, Q.850;cause=16", while two fields would show the bar, so a plain string
// comparison also checks the number of fields.
std::string reason_field(const RawMessage& m) {
    std::string all;
    for (const auto& span : m.headers()) {
        if (!message::header::iequals(m.header_name_text(span), "Reason")) continue;
        if (!all.empty()) all += " | ";
        all += std::string(m.header_value_text(span));
    }
    return all;
}

// A placed call the far end has answered and this end acknowledged.
CallHandle confirmed_call(FarParty& f, std::vector<HeaderField> headers = {}) {
    auto [call, invite] = f.place(true);
    // The INVITE has already gone out when the headers are put on the record, so they cannot show
    // up in it, only in what is sent later, such as the BYE.
    call::find(f.agent, call)->headers = std::move(headers);
    f.respond(invite, 200, "far", "", kFarOffer);
    const auto acks = of_method(f.sent_messages(), "ACK");
    // EXPECT and not ASSERT: the ASSERT macros return without a value, which does not compile in a
    // function that returns a handle.
    EXPECT_EQ(acks.size(), 1u);
    EXPECT_EQ(call::state(f.agent, call), static_cast<std::uint8_t>(CallState::Confirmed));
    (void)f.events();
    return call;
}

struct ByeCase {
    const char* name;
    std::vector<HeaderField> headers;
    std::vector<reason::Reason> reasons;
    // Chooses hangup_for over plain hangup. An empty reasons list passed to hangup_for is a case
    // of its own and has to leave the application's field alone.
    bool with_reasons;
    std::string expected;
};

// The expected text is the whole Reason content of the BYE. In the replacing case the application
// wrote "reason" in lower case, so its field has to be matched without regard to case, or the BYE
// would carry two.
TEST(HangUp, ByeCarriesOneReasonFieldWithTheFirstValueOfEachProtocol) {
    const std::vector<ByeCase> cases = {
        {"plain, nothing", {}, {}, false, ""},
        {"plain keeps the application's Reason", {{"Reason", "SIP;cause=600"}}, {}, false, "SIP;cause=600"},
        {"two SIP values: the first",
         {},
         {reason::sip(200, "done"), reason::sip(480, "")},
         true,
         "SIP;cause=200;text=\"done\""},
        {"the stack's values replace the application's",
         {{"reason", "SIP;cause=600"}, {"X-Other", "1"}},
         {reason::sip(480, ""), reason::q850(16, "")},
         true,
         "SIP;cause=480, Q.850;cause=16"},
        {"no values leave the application's field",
         {{"Reason", "Q.850;cause=17"}},
         {},
         true,
         "Q.850;cause=17"},
        {"quote escaped, tab a space", {}, {reason::sip(200, "say \"hi\"\tnow")}, true,
         "SIP;cause=200;text=\"say \\\"hi\\\" now\""},
    };
    for (const auto& c : cases) {
        // A new far party for each case keeps an earlier case's BYE and events out of the counts
        // below.
        FarParty f;
        const CallHandle call = confirmed_call(f, c.headers);
        auto done = c.with_reasons ? call::hangup_for(f.agent, call, c.reasons, f.now()) : call::hangup(f.agent, call, f.now());
        ASSERT_TRUE(done.has_value()) << c.name << ": " << done.error().message();
        const auto byes = of_method(f.sent_messages(), "BYE");
        ASSERT_EQ(byes.size(), 1u) << c.name;
        EXPECT_EQ(reason_field(byes[0]), c.expected) << c.name;
        // The endpoint drops the dialog with the BYE, which ends the call.
        const auto ended = of_kind<ev::CallEnded>(f.events());
        ASSERT_EQ(ended.size(), 1u) << c.name;
        EXPECT_EQ(ended[0].reason, CallEndCause::LocalHangup) << c.name;
    }
}

// The whole course of a cancelled call: ringing, one CANCEL, a repeated hang-up that sends
// nothing, and an end that waits for the INVITE's own final response.
TEST(HangUp, PlacedCallIsCancelledOnceAndEndsWhenItsInviteIsCancelled) {
    FarParty f;
    auto [call, invite] = f.place();
    // A CANCEL may go only after a provisional response has come, so the far end rings first.
    // Without the 180 the request could not be expected at once.
    f.respond(invite, 180, "far");
    (void)f.events();
    // Both values are Q.850, so the CANCEL carries the first one alone, as a BYE would.
    const std::vector<reason::Reason> why = {reason::q850(16, "Normal"), reason::q850(17, "")};
    ASSERT_TRUE(call::hangup_for(f.agent, call, why, f.now()));
    auto out = f.sent_messages();
    const auto cancels = of_method(out, "CANCEL");
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(reason_field(cancels[0]), "Q.850;cause=16;text=\"Normal\"");
    // The call is still there: the far end may yet answer the INVITE, and the record is needed
    // until that is settled.
    EXPECT_EQ(call::state(f.agent, call), static_cast<std::uint8_t>(CallState::Terminating));

    // Again: nothing more goes out.
    ASSERT_TRUE(call::hangup(f.agent, call, f.now()));
    EXPECT_TRUE(f.sent_messages().empty());

    // This 200 answers the CANCEL and says nothing about the INVITE, which gets its own final
    // response in the 487 that follows.
    f.respond(cancels[0], 200, "far");
    f.respond(invite, 487, "far");
    const auto ended = of_kind<ev::CallEnded>(f.events());
    ASSERT_EQ(ended.size(), 1u);
    // The reason is Cancelled and not LocalHangup, which this file expects when a BYE or a refusal
    // ends the call.
    EXPECT_EQ(ended[0].reason, CallEndCause::Cancelled);
    EXPECT_EQ(call::state(f.agent, call), 255);
    const auto gone = call::hangup(f.agent, call, f.now());
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().message(), "no such call");
}

// No final response has gone out yet, so hanging up means refusing the INVITE with a 486. That is
// final, so the call ends at once without passing through Terminating.
TEST(HangUp, UnansweredIncomingCallIsRefusedAtOnceWithItsQ850ValuesOnly) {
    FarParty f;
    const auto call = f.offer_call(f.far_invite());
    ASSERT_TRUE(call);
    (void)f.sent_messages();
    const std::vector<reason::Reason> why = {reason::sip(480, "away"), reason::q850(21, "rejected")};
    ASSERT_TRUE(call::hangup_for(f.agent, *call, why, f.now()));
    const auto busy = of_status(f.sent_messages(), 486);
    ASSERT_EQ(busy.size(), 1u);
    // The SIP value comes first in the list and is still left out of the response; a BYE would
    // have carried both.
    EXPECT_EQ(reason_field(busy[0]), "Q.850;cause=21;text=\"rejected\"");
    const auto ended = of_kind<ev::CallEnded>(f.events());
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].reason, CallEndCause::LocalHangup);
    EXPECT_EQ(ended[0].status, std::optional<StatusCode>(486));
    EXPECT_EQ(call::state(f.agent, *call), 255);
}

// The state alone does not permit a hang-up; it needs something to act on. A calling record
// without an INVITE has nothing to cancel, and a confirmed one without a dialog has nowhere to
// send a BYE.
TEST(HangUp, CallWithoutItsRequestIsInTheWrongState) {
    FarParty f;
    CallRecord placed;
    placed.state = CallState::Calling;
    const CallHandle unsent = call::insert(f.agent, std::move(placed));
    const auto refused = call::hangup(f.agent, unsent, f.now());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "the call is calling");
    CallRecord up;
    up.state = CallState::Confirmed;
    const CallHandle dialogless = call::insert(f.agent, std::move(up));
    const auto also = call::hangup(f.agent, dialogless, f.now());
    ASSERT_FALSE(also.has_value());
    EXPECT_EQ(also.error().message(), "the call is confirmed");
    // A failed hang-up must leave the state as it was. Had it moved to Terminating with nothing
    // sent, no response would ever finish the call.
    EXPECT_EQ(call::state(f.agent, dialogless), static_cast<std::uint8_t>(CallState::Confirmed));
    EXPECT_TRUE(f.sent_messages().empty());
    // This handle was never given out, and gets the same error as a call that has already ended.
    const auto unknown = call::hangup(f.agent, 4242, f.now());
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().message(), "no such call");
}

// An answered call hung up before its ACK: the 486 can no longer go, and the
// BYE may go only once the ACK is in or its wait is over (RFC 3261 section 15).
TEST(HangUp, AnsweredCallHungUpBeforeItsAckSendsItsByeOnTheAck) {
    FarParty f;
    const auto call = f.offer_call(f.far_invite());
    ASSERT_TRUE(call);
    ASSERT_TRUE(call::answer(f.agent, *call, shared_text(kOwnOffer), f.now()));
    // The 200 is kept because the far end's ACK is built from it further down, with the tag this
    // end chose.
    const auto oks = of_status(f.sent_messages(), 200);
    ASSERT_EQ(oks.size(), 1u);
    const std::vector<reason::Reason> why = {reason::sip(200, "bye")};
    ASSERT_TRUE(call::hangup_for(f.agent, *call, why, f.now()));
    // The hang-up succeeds but sends nothing. It is only noted, together with its reasons, and the
    // state moves to Terminating until the ACK arrives.
    EXPECT_TRUE(f.sent_messages().empty());
    EXPECT_EQ(call::state(f.agent, *call), static_cast<std::uint8_t>(CallState::Terminating));

    // The ACK for a 2xx is a transaction of its own, hence the new branch. Its arrival is what
    // releases the BYE.
    ASSERT_TRUE(f.send(f.in_dialog(oks[0], "ACK", 1, "z9hG4bKack9")));
    const auto byes = of_method(f.sent_messages(), "BYE");
    ASSERT_EQ(byes.size(), 1u);
    // The reasons were given before the wait, so they must have been kept with the call until now.
    EXPECT_EQ(reason_field(byes[0]), "SIP;cause=200;text=\"bye\"");
    const auto events = f.events();
    // The ACK would normally confirm the call. After a hang-up the application must not be told of
    // a confirmed call that is already on its way out.
    EXPECT_TRUE(of_kind<ev::CallConfirmed>(events).empty());
    ASSERT_EQ(of_kind<ev::CallEnded>(events).size(), 1u);
}

TEST(HangUp, AnsweredCallWhoseAckNeverComesIsByedAndEndsUnreachable) {
    FarParty f;
    const auto call = f.offer_call(f.far_invite());
    ASSERT_TRUE(call);
    ASSERT_TRUE(call::answer(f.agent, *call, shared_text(kOwnOffer), f.now()));
    (void)f.sent_messages();
    ASSERT_TRUE(call::hangup(f.agent, *call, f.now()));
    // 64*T1 of 2xx retransmissions, then the server transaction gives up.
    std::set<std::string> byes;  // one BYE, however often it is retransmitted
    // Moves the clock in half-second steps so that timers fire in turn. With T1 at 500 ms, 64*T1
    // is 32 seconds, and running to 40 leaves room for what follows the timeout.
    for (std::uint64_t ms = 500; ms <= 40000; ms += 500) {
        f.advance_to(ms);
        // A retransmission repeats its Via with the same branch, so the set keeps one entry for
        // it, whereas a second BYE would have a branch of its own and add another.
        for (const auto& bye : of_method(f.sent_messages(), "BYE")) byes.insert(ua_header(bye, message::HeaderName::Tag::Via));
    }
    EXPECT_EQ(byes.size(), 1u);
    const auto ended = of_kind<ev::CallEnded>(f.events());
    ASSERT_EQ(ended.size(), 1u);
    // The missing ACK decides the reason, even though this end had already asked to hang up.
    EXPECT_EQ(ended[0].reason, CallEndCause::Unreachable);
}

}  // namespace
