// The far end transfers a call to this end's account (RFC 3515): accepting,
// accepting with the application's own call, refusing; the NOTIFYs of the
// implicit subscription (RFC 3420 sipfrag bodies), its refreshes, its expiry,
// and referrals outside any dialog.

#include <gtest/gtest.h>

#include "fixtures.h"
#include "ua/transfer/notify.h"

namespace brenvo::agent::test {
namespace {

// Body of the first NOTIFY after an accepted REFER. A test here holds a REFER through its fixture,
// answers it with accept, accept_placed or reject, then plays the far end's replies to the new
// INVITE and checks which NOTIFYs come out. Reading sent_messages() or sent() takes what has been
// sent so far, so each expectation covers what followed the previous read, and the order of reads
// matters.
constexpr std::string_view kTrying = "SIP/2.0 100 Trying\r\n";

TEST(TransferAccept, ReferIsAnswered202ThenTryingThenTheNewCallsProgressUntilItsAnswer) {
    Transferee t;
    t.refer();
    // The Event id is the REFER's CSeq number. The fixture's ACK used 1 and refer() raises the
    // counter to 2, so the NOTIFYs carry "refer;id=2".
    const std::uint32_t refer_cseq = t.cseq;
    auto placed = transfer::accept(t.agent, t.call, shared_text(kOwnOffer), Transferee::to_dave(), t.now());
    ASSERT_TRUE(placed) << error_text(placed.error());
    const auto out = t.sent_messages();
    // The 202, the Trying NOTIFY and the INVITE all come out of the one accept call; stopping here
    // when fewer were sent keeps the indexing below in range.
    ASSERT_GE(out.size(), 3U);
    EXPECT_EQ(ua_status(out[0]), 202);
    EXPECT_TRUE(field_of(out[0], "Contact").empty());  // inside the call's dialog
    const std::string event = "refer;id=" + std::to_string(refer_cseq);
    EXPECT_EQ(notifies(out), (std::vector<Notified>{{"active;expires=3600", std::string(kTrying), event}}));
    const auto notify = of_method(out, "NOTIFY").at(0);
    EXPECT_EQ(field_of(notify, "Content-Type"), "message/sipfrag;version=2.0");
    EXPECT_EQ(field_of(notify, "Call-ID"), "far-call-9");
    const auto invites = of_method(out, "INVITE");
    ASSERT_EQ(invites.size(), 1U);
    EXPECT_EQ(invites[0].request_uri_text(), "sip:dave@198.51.100.9");
    // The new call points back at the call that carried the REFER, which is how its progress finds
    // the subscription to report to.
    EXPECT_EQ(t.agent.calls.at(*placed).transfer_origin, t.call);

    // Ten minutes of ringing: the subscription's hour has 3000 s left.
    t.now_ms = 600'000;
    t.respond(invites[0], 180, "dave");
    // Expiry counts from the accept at time 0: 3600 s less the 600 s elapsed leaves 3000. A
    // provisional status keeps the subscription active.
    EXPECT_EQ(notifies(t.sent_messages()),
              (std::vector<Notified>{{"active;expires=3000", "SIP/2.0 180 Ringing\r\n", event}}));
    t.respond(invites[0], 200, "dave");
    EXPECT_EQ(notifies(t.sent_messages()),
              (std::vector<Notified>{{"terminated;reason=noresource", "SIP/2.0 200 OK\r\n", event}}));
    // The final status cuts the link to the transferring call, while that call keeps its record,
    // now marked ended and without a deadline.
    EXPECT_FALSE(t.agent.calls.at(*placed).transfer_origin.has_value());
    const auto* record = transfer::state_of(t.agent, t.call);
    ASSERT_NE(record, nullptr);
    EXPECT_TRUE(record->ended);
    EXPECT_FALSE(transfer::next_deadline(t.agent).has_value());

    // An ended subscription reports nothing more: the new call's later end sends no NOTIFY.
    ASSERT_TRUE(call::hangup(t.agent, *placed, t.now()));
    EXPECT_TRUE(notifies(t.sent_messages()).empty());
}

// Regression: when the new call's INVITE forked and the later fork answered, the transferor was told 408.
TEST(TransferAccept, TheForkThatAnswersReportsTheTransfersSuccess) {
    Transferee t;
    t.refer();
    const std::string event = "refer;id=" + std::to_string(t.cseq);
    auto placed = transfer::accept(t.agent, t.call, shared_text(kOwnOffer), Transferee::to_dave(), t.now());
    ASSERT_TRUE(placed) << error_text(placed.error());
    const auto invites = of_method(t.sent_messages(), "INVITE");
    ASSERT_EQ(invites.size(), 1U);
    t.respond(invites[0], 180, "dave");
    // A second To tag on the same INVITE forks it: "dave" stays with the placed call and "erin"
    // becomes a sibling call with its own handle, announced by CallForked.
    t.respond(invites[0], 180, "erin");
    const auto forked = of_kind<ev::CallForked>(t.events());
    ASSERT_EQ(forked.size(), 1U);
    // Two 180s arrived but one NOTIFY went out, so the sibling's ringing is not reported again
    // when the status has not changed.
    EXPECT_EQ(notifies(t.sent_messages()),
              (std::vector<Notified>{{"active;expires=3600", "SIP/2.0 180 Ringing\r\n", event}}));

    t.respond(invites[0], 200, "erin");
    EXPECT_EQ(notifies(t.sent_messages()),
              (std::vector<Notified>{{"terminated;reason=noresource", "SIP/2.0 200 OK\r\n", event}}));
    // Once erin answers, the originally placed handle is gone and the sibling is the confirmed
    // call. The transfer's outcome therefore has to come from the sibling; the losing fork's end
    // must not be reported as the result.
    EXPECT_EQ(t.agent.calls.count(*placed), 0U);
    EXPECT_EQ(call::state(t.agent, forked[0].sibling), static_cast<std::uint8_t>(CallState::Confirmed));
    EXPECT_FALSE(t.agent.calls.at(forked[0].sibling).transfer_origin.has_value());
    const auto* record = transfer::state_of(t.agent, t.call);
    ASSERT_NE(record, nullptr);
    EXPECT_TRUE(record->ended);
    EXPECT_EQ(record->last_status, 200);
}

TEST(TransferAccept, AFailedNewCallSendsOneFinalNotifyWithItsStatusLine) {
    struct Case {
        std::uint16_t status;
        const char* line;
    };
    // 499 has no registered reason phrase, so its status line falls back to "Unknown"; the other
    // two use their standard phrases.
    for (const Case c : {Case{486, "SIP/2.0 486 Busy Here\r\n"}, Case{499, "SIP/2.0 499 Unknown\r\n"},
                         Case{603, "SIP/2.0 603 Decline\r\n"}}) {
        SCOPED_TRACE(c.status);
        Transferee t;
        t.refer();
        ASSERT_TRUE(transfer::accept(t.agent, t.call, shared_text(kOwnOffer), Transferee::to_dave(), t.now()));
        // This read also takes the 202 and the Trying NOTIFY, which is why exactly one NOTIFY is
        // left to count after the failure response.
        const auto invite = of_method(t.sent_messages(), "INVITE").at(0);
        t.respond(invite, c.status, "dave");
        const auto n = notifies(t.sent_messages());
        ASSERT_EQ(n.size(), 1U);
        EXPECT_EQ(n[0].state, "terminated;reason=noresource");
        EXPECT_EQ(n[0].body, c.line);
    }
}

TEST(TransferAccept, ReferSubFalseIsEchoedAndNoNotifyIsEverSent) {
    Transferee t;
    t.refer("Refer-To: <sip:dave@198.51.100.9>\nRefer-Sub: false\n");
    ASSERT_TRUE(transfer::accept(t.agent, t.call, shared_text(kOwnOffer), Transferee::to_dave(), t.now()));
    const auto out = t.sent_messages();
    ASSERT_EQ(ua_status(out.at(0)), 202);
    // The echo tells the far end that its wish for no subscription was honoured; without it, it
    // would expect NOTIFYs.
    EXPECT_EQ(field_of(out[0], "Refer-Sub"), "false");
    EXPECT_TRUE(notifies(out).empty());
    const auto invite = of_method(out, "INVITE").at(0);
    t.respond(invite, 180, "dave");
    t.respond(invite, 200, "dave");
    EXPECT_TRUE(notifies(t.sent_messages()).empty());
    // With no subscription there is nothing to expire, so the transfer adds no deadline.
    EXPECT_FALSE(transfer::next_deadline(t.agent).has_value());
}

TEST(TransferAccept, RefusalsBeforeThe202LeaveTheReferUnanswered) {
    // Fields the stack writes from the REFER itself, in any letter case, and a field refused for every request.
    for (const char* name : {"Replaces", "referred-by", "Via"}) {
        SCOPED_TRACE(name);
        Transferee t;
        t.refer();
        auto options = Transferee::to_dave();
        options.headers.emplace_back(name, "x");
        auto refused = transfer::accept(t.agent, t.call, std::nullopt, options, t.now());
        ASSERT_FALSE(refused);
        const auto* header = refused.error().get<UaError::Header>();
        ASSERT_NE(header, nullptr);
        // Via is refused as a header too, but for a different reason than the two fields taken
        // from the REFER, so only those two are checked for WrittenByTheStack.
        if (std::string_view(name) != "Via") {
            const auto* own = header->refusal.get<HeaderRefusal::WrittenByTheStack>();
            ASSERT_NE(own, nullptr);
            // The error names the field in its standard spelling whatever the caller typed:
            // "referred-by" comes back as "Referred-By".
            EXPECT_EQ(own->name, std::string_view(name) == "Replaces" ? "Replaces" : "Referred-By");
        }
        // Header checks come before the 202. Sending the 202 first would commit this end to a
        // transfer it then refuses to carry out.
        EXPECT_TRUE(t.sent().empty());
        // The REFER can still be answered.
        ASSERT_TRUE(transfer::accept(t.agent, t.call, shared_text(kOwnOffer), Transferee::to_dave(), t.now()));
    }
}

TEST(TransferAccept, SecondAcceptFindsTheRequestTakenAndUnknownIdsAreNoSuchCall) {
    Transferee t;
    t.refer();
    ASSERT_TRUE(transfer::accept(t.agent, t.call, shared_text(kOwnOffer), Transferee::to_dave(), t.now()));
    (void)t.sent();
    // The first accept used up the held REFER, so the call has nothing left to answer; the error
    // reports the call's state and no second 202 goes out.
    auto again = transfer::accept(t.agent, t.call, shared_text(kOwnOffer), Transferee::to_dave(), t.now());
    ASSERT_FALSE(again);
    EXPECT_EQ(error_text(again.error()), "the call is confirmed");
    EXPECT_TRUE(t.sent().empty());
    auto unknown = transfer::accept(t.agent, 999, std::nullopt, Transferee::to_dave(), t.now());
    ASSERT_FALSE(unknown);
    EXPECT_EQ(error_text(unknown.error()), "no such call");
}

TEST(TransferAccept, APlacingThatFailsAfterThe202Ends503) {
    Transferee t;
    t.refer();
    // No destination and no server for the account: the new call cannot be placed.
    auto failed = transfer::accept(t.agent, t.call, shared_text(kOwnOffer), transfer::TransferOptions{}, t.now());
    ASSERT_FALSE(failed);
    // The caller gets the placing error even though the far end has already been told 202; both
    // sides learn of the failure, each in its own way.
    EXPECT_NE(failed.error().get<UaError::NotLocated>(), nullptr);
    const auto out = t.sent_messages();
    EXPECT_EQ(ua_status(out.at(0)), 202);
    const auto n = notifies(out);
    // After a 202 the REFER can no longer be refused, so the failure travels through the
    // subscription: Trying first, then a final 503 that ends it.
    ASSERT_EQ(n.size(), 2U);
    EXPECT_EQ(n[0].body, kTrying);
    EXPECT_EQ(n[1].state, "terminated;reason=noresource");
    EXPECT_EQ(n[1].body, "SIP/2.0 503 Service Unavailable\r\n");
    EXPECT_TRUE(of_method(out, "INVITE").empty());
}

TEST(TransferAccept, ReferredByGoesOntoTheNewInviteOnlyWithoutControlBytes) {
    struct Case {
        const char* referred_by;
        const char* carried;  // empty: left off
    };
    // The second value is a quoted string holding a backslash followed by the byte 0x7F. The REFER
    // is still accepted and the INVITE still goes out; just the Referred-By field is dropped,
    // which field_of reads as an empty string.
    for (const Case c : {Case{"<sip:carol@198.51.100.7>", "<sip:carol@198.51.100.7>"},
                         Case{"\"sip:carol@x\\\x7f\"", ""}}) {
        SCOPED_TRACE(c.referred_by);
        Transferee t;
        t.refer(std::string("Refer-To: <sip:dave@198.51.100.9>\nReferred-By: ") + c.referred_by + "\n");
        ASSERT_TRUE(transfer::accept(t.agent, t.call, shared_text(kOwnOffer), Transferee::to_dave(), t.now()));
        const auto invite = of_method(t.sent_messages(), "INVITE").at(0);
        EXPECT_EQ(field_of(invite, "Referred-By"), c.carried);
    }
}

TEST(TransferAccept, AttendedTransferCarriesTheDecodedReplaces) {
    Transferee t;
    // In the Refer-To URI, %3B stands for ";" and %3D for "=", so "k7%3Bto-tag%3Dy%3Bfrom-tag%3Dx"
    // must become "k7;to-tag=y;from-tag=x" in the header.
    t.refer("Refer-To: <sip:dave@198.51.100.9?Replaces=k7%3Bto-tag%3Dy%3Bfrom-tag%3Dx>\n");
    ASSERT_TRUE(transfer::accept(t.agent, t.call, shared_text(kOwnOffer), Transferee::to_dave(), t.now()));
    const auto invite = of_method(t.sent_messages(), "INVITE").at(0);
    // The "?Replaces=..." part moves into a header field and must not remain in the Request-URI.
    EXPECT_EQ(invite.request_uri_text(), "sip:dave@198.51.100.9");
    EXPECT_EQ(field_of(invite, "Replaces"), "k7;to-tag=y;from-tag=x");
}

TEST(TransferReject, RefusalAnswersTheStatusAndLeavesNoRecordSoALaterReferIsHeld) {
    Transferee t;
    t.refer();
    ASSERT_TRUE(transfer::reject(t.agent, t.call, 603, t.now()));
    const auto answer = t.only_response();
    EXPECT_EQ(ua_status(answer), 603);
    EXPECT_EQ(answer.reason_text(), "Decline");
    // A leftover record would make a repeated reject look valid and would block the next REFER.
    EXPECT_FALSE(t.agent.calls.at(t.call).transfer.has_value());
    auto again = transfer::reject(t.agent, t.call, 603, t.now());
    ASSERT_FALSE(again);
    EXPECT_EQ(error_text(again.error()), "the call is confirmed");
    // refer() itself checks that no response is sent and that one TransferRequested event is
    // raised.
    t.refer();  // held again, not 491
}

TEST(TransferAcceptPlaced, CallAlreadyUpGetsTryingThenOkInOrder) {
    Transferee t;
    // The application's own call is placed and answered before the REFER arrives, so its 200
    // predates the subscription and cannot trigger a report by itself.
    auto [own, own_invite] = t.place();
    t.respond(own_invite, 200, "own");
    (void)t.sent();
    t.refer();
    // A call cannot serve as its own transfer target, and an unknown handle is turned down as
    // well. Neither refusal uses up the REFER or sends anything: the accept below succeeds and its
    // 202 is the first message out.
    EXPECT_EQ(error_text(transfer::accept_placed(t.agent, t.call, t.call, t.now()).error()), "the call is confirmed");
    EXPECT_EQ(error_text(transfer::accept_placed(t.agent, t.call, 999, t.now()).error()), "no such call");
    ASSERT_TRUE(transfer::accept_placed(t.agent, t.call, own, t.now()));
    const auto out = t.sent_messages();
    EXPECT_EQ(ua_status(out.at(0)), 202);
    const auto n = notifies(out);
    // The call is already confirmed, so accepting sends both NOTIFYs at once: Trying opens the
    // subscription and 200 OK ends it.
    ASSERT_EQ(n.size(), 2U);
    EXPECT_EQ(n[0], (Notified{"active;expires=3600", std::string(kTrying), n[0].event}));
    // Using the first NOTIFY's Event as the expected value checks that both belong to the same
    // subscription.
    EXPECT_EQ(n[1], (Notified{"terminated;reason=noresource", "SIP/2.0 200 OK\r\n", n[0].event}));
    EXPECT_FALSE(t.agent.calls.at(own).transfer_origin.has_value());
}

TEST(TransferSubscription, RefreshesAreCappedAnUnsubscribeEndsItAndStrangersGet403) {
    Transferee t;
    t.refer();
    // Taken before any SUBSCRIBE is built, because next() raises the CSeq each time while the
    // subscription's id stays that of the REFER.
    const std::string event = "refer;id=" + std::to_string(t.cseq);
    auto placed = transfer::accept(t.agent, t.call, shared_text(kOwnOffer), Transferee::to_dave(), t.now());
    ASSERT_TRUE(placed);
    const auto invite = of_method(t.sent_messages(), "INVITE").at(0);
    t.respond(invite, 180, "dave");
    (void)t.sent();

    t.now_ms = 100'000;
    ASSERT_TRUE(t.send(t.next("SUBSCRIBE", "Event: " + event + "\nExpires: 7200\n")));
    auto out = t.sent_messages();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(ua_status(out[0]), 200);
    // The requested 7200 s is cut to the 3600 s limit.
    EXPECT_EQ(field_of(out[0], "Expires"), "3600");
    EXPECT_FALSE(field_of(out[0], "Contact").empty());
    // A refresh starts a full new period: at 100 s the old one had 3500 s left, yet the NOTIFY
    // says 3600. It repeats the last reported status, since the new call has not moved.
    EXPECT_EQ(notifies(out), (std::vector<Notified>{{"active;expires=3600", "SIP/2.0 180 Ringing\r\n", event}}));

    // The id must match the REFER's CSeq; 99 matches no subscription in this dialog, and the
    // refusal sends no NOTIFY.
    ASSERT_TRUE(t.send(t.next("SUBSCRIBE", "Event: refer;id=99\n")));
    EXPECT_EQ(ua_status(t.only_response()), 403);

    // The event name matches in any letter case, and leaving out the id still finds the
    // subscription. Expires 0 ends it, and the closing NOTIFY carries the full event with its id.
    ASSERT_TRUE(t.send(t.next("SUBSCRIBE", "Event: Refer\nExpires: 0\n")));
    out = t.sent_messages();
    EXPECT_EQ(ua_status(out.at(0)), 200);
    EXPECT_EQ(notifies(out),
              (std::vector<Notified>{{"terminated;reason=timeout", "SIP/2.0 180 Ringing\r\n", event}}));

    // An ended subscription cannot be revived by another SUBSCRIBE, even with the right id.
    ASSERT_TRUE(t.send(t.next("SUBSCRIBE", "Event: " + event + "\n")));
    EXPECT_EQ(ua_status(t.only_response()), 403);
    // The new call's answer no longer reports.
    t.respond(invite, 200, "dave");
    EXPECT_TRUE(notifies(t.sent_messages()).empty());
}

TEST(TransferSubscription, AnHourWithoutAFinalStatusEndsItWithTheLastOneReported) {
    Transferee t;
    t.refer();
    ASSERT_TRUE(transfer::accept(t.agent, t.call, shared_text(kOwnOffer), Transferee::to_dave(), t.now()));
    auto out = t.sent_messages();
    const auto invite = of_method(out, "INVITE").at(0);
    t.respond(invite, 180, "dave");
    // Both NOTIFYs, Trying and Ringing, are answered so that their retransmissions and timeouts do
    // not mix with the expiry checked below.
    for (const auto& n : of_method(out, "NOTIFY")) t.respond(n, 200);
    for (const auto& n : of_method(t.sent_messages(), "NOTIFY")) t.respond(n, 200);
    (void)t.sent();
    ASSERT_EQ(transfer::next_deadline(t.agent), ua_ms(3'600'000));
    // The agent's own deadline covers its other timers too, so it may be earlier than the
    // subscription's but must not be later, or the expiry would be missed.
    EXPECT_LE(next_deadline(t.agent).value(), ua_ms(3'600'000));
    // One millisecond before the hour nothing may be sent; the expiry falls exactly on 3,600,000
    // ms.
    t.advance_to(3'599'999);
    EXPECT_TRUE(notifies(t.sent_messages()).empty());
    t.advance_to(3'600'000);
    EXPECT_EQ(notifies(t.sent_messages()),
              (std::vector<Notified>{
                  {"terminated;reason=timeout", "SIP/2.0 180 Ringing\r\n", "refer;id=" + std::to_string(t.cseq)}}));
    EXPECT_FALSE(transfer::next_deadline(t.agent).has_value());
}

// A referral: a REFER outside any dialog brings a dialog of its own with the 202.
struct Referred : FarParty {
    // Handle from the ReferralRequested event, passed to accept and reject in place of a call
    // handle. It stays 0 if no event came.
    CallHandle referral = 0;
    explicit Referred(std::string extra = "") {
        // Set before the REFER is sent, since whether a REFER outside a dialog is taken up is
        // decided on arrival.
        agent.referrals_enabled = true;
        agent.accounts.set_contact_uri(account, "sip:alice@192.0.2.1");
        FarRequest r;
        r.method = "REFER";
        r.call_id = "referral-1";
        r.branch = "z9hG4bKreferral";
        // Becomes the subscription's id, so the NOTIFYs carry "refer;id=31".
        r.cseq = 31;
        r.extra = "Contact: <sip:carol@198.51.100.7>\nRefer-To: <sip:dave@198.51.100.9>\n" + extra;
        EXPECT_TRUE(send(r));
        const auto asked = of_kind<ev::ReferralRequested>(events());
        EXPECT_EQ(asked.size(), 1U);
        if (!asked.empty()) referral = asked[0].referral;
        // The REFER stays unanswered until the test calls accept or reject.
        EXPECT_TRUE(sent().empty());
    }
};

TEST(Referral, AcceptedReferralNotifiesInTheDialogOfIts202AndGoesOnceDone) {
    Referred f;
    auto placed = transfer::accept(f.agent, f.referral, shared_text(kOwnOffer), Transferee::to_dave(), f.now());
    ASSERT_TRUE(placed) << error_text(placed.error());
    auto out = f.sent_messages();
    const auto accepted = out.at(0);
    EXPECT_EQ(ua_status(accepted), 202);
    // This 202 creates a dialog, so the far end needs a Contact to reach this end in it; a 202
    // inside an existing call goes without one.
    EXPECT_EQ(field_of(accepted, "Contact"), "<sip:alice@192.0.2.1>");
    const auto trying = of_method(out, "NOTIFY");
    ASSERT_EQ(trying.size(), 1U);
    EXPECT_EQ(field_of(trying[0], "Call-ID"), "referral-1");
    EXPECT_EQ(field_of(trying[0], "Event"), "refer;id=31");
    // The NOTIFY's From tag is the tag the 202 gave the far end.
    const std::string to = ua_header(accepted, message::HeaderName::Tag::To);
    const std::string from = ua_header(trying[0], message::HeaderName::Tag::From);
    // If the tags differed, the far end could not match the NOTIFY to the dialog it got from the
    // 202.
    EXPECT_EQ(from.substr(from.find(";tag=")), to.substr(to.find(";tag=")));
    EXPECT_EQ(body_text(trying[0]), kTrying);
    const auto invite = of_method(out, "INVITE").at(0);
    f.respond(trying[0], 200);

    f.respond(invite, 200, "dave");
    out = f.sent_messages();
    const auto last = of_method(out, "NOTIFY");
    ASSERT_EQ(last.size(), 1U);
    EXPECT_EQ(body_text(last[0]), "SIP/2.0 200 OK\r\n");
    // Kept while its final NOTIFY is in flight, gone once that transaction is over.
    f.respond(last[0], 200);
    EXPECT_EQ(f.agent.referrals.count(f.referral), 1U);
    // The 200 alone does not remove the referral; running the clock 40 s on lets the NOTIFY's
    // transaction finish, and that clears both the referral and its entry in referral_notifies.
    f.advance_to(f.now_ms + 40'000);
    EXPECT_EQ(f.agent.referrals.count(f.referral), 0U);
    EXPECT_TRUE(f.agent.referral_notifies.empty());
}

TEST(Referral, ReferSubFalseReferralIsRemovedOnceItsCallIsPlaced) {
    Referred f("Refer-Sub: false\n");
    ASSERT_TRUE(transfer::accept(f.agent, f.referral, shared_text(kOwnOffer), Transferee::to_dave(), f.now()));
    const auto out = f.sent_messages();
    EXPECT_EQ(field_of(out.at(0), "Refer-Sub"), "false");
    EXPECT_TRUE(notifies(out).empty());
    // With no NOTIFY to wait for, nothing keeps the referral once accept has placed the call, so
    // its handle is already invalid here.
    EXPECT_EQ(f.agent.referrals.count(f.referral), 0U);
}

TEST(Referral, RefusedReferralIsGoneAndCannotBeAnsweredTwice) {
    Referred f;
    ASSERT_TRUE(transfer::reject(f.agent, f.referral, 486, f.now()));
    EXPECT_EQ(ua_status(f.only_response()), 486);
    EXPECT_EQ(f.agent.referrals.count(f.referral), 0U);
    // A referral has no call behind it, so refusing it removes the handle altogether. A second
    // answer gets "no such call", where a REFER inside a call gets "the call is confirmed".
    EXPECT_EQ(error_text(transfer::reject(f.agent, f.referral, 486, f.now()).error()), "no such call");
    // The empty options name no destination, yet the error is about the handle, so the handle is
    // checked first.
    EXPECT_EQ(error_text(transfer::accept(f.agent, f.referral, std::nullopt, {}, f.now()).error()), "no such call");
}

}  // namespace
}  // namespace brenvo::agent::test
