// The far end's re-INVITEs and UPDATEs on a confirmed call: answered at once,
// handed to the engine, refused when they cross another exchange, and the
// engine's accept and reject of the offers it was handed.

#include <gtest/gtest.h>

#include "core/message/typed.h"
#include "renegotiate_fixture.h"
#include "ua/renegotiate/hold.h"
#include "ua/renegotiate/incoming.h"
#include "ua/renegotiate/session.h"

namespace {

using namespace brenvo;
using namespace brenvo::agent;
using namespace brenvo::agent::test;
using message::HeaderName;
using sdp::Direction;

// A change of direction alone needs no decision by the engine. The answer mirrors it, sendonly to
// recvonly, and the event shows both descriptions as they stand after the exchange.
TEST(IncomingOffer, FarHoldIsAnsweredAtOnceWithTheMatchingDirection) {
    ConfirmedCall f;
    f.incoming();
    f.far(f.far_request("INVITE", far_description(2, "a=sendonly\n")));
    const auto oks = of_status(f.sent_messages(), 200);
    ASSERT_EQ(oks.size(), 1u);
    EXPECT_EQ(ua_header(oks[0], HeaderName::Tag::Allow), std::string(kAllow));
    EXPECT_FALSE(ua_header(oks[0], HeaderName::Tag::Contact).empty());
    EXPECT_EQ(ua_header(oks[0], HeaderName::Tag::ContentType), "application/sdp");
    EXPECT_EQ(first_direction(body_text(oks[0])), Direction::RecvOnly);
    EXPECT_EQ(read_sdp(body_text(oks[0])).origin.session_version, 2u);  // one above this end's first answer

    const auto changed = of_kind<ev::SessionChanged>(f.events());
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_FALSE(changed[0].hold.local);
    EXPECT_TRUE(changed[0].hold.remote);
    // Both must be there before they are dereferenced below.
    ASSERT_TRUE(changed[0].local && changed[0].remote);
    EXPECT_EQ(first_direction(*changed[0].local), Direction::RecvOnly);
    EXPECT_EQ(first_direction(*changed[0].remote), Direction::SendOnly);
    EXPECT_TRUE(f.record().held_there);

    // Taken off hold: answered at once again, and the far end is no longer holding.
    f.far(f.far_request("INVITE", far_description(3)));
    const auto again = of_status(f.sent_messages(), 200);
    ASSERT_EQ(again.size(), 1u);
    // The offer has no direction line, so it means sendrecv and is answered with the same.
    EXPECT_EQ(first_direction(body_text(again[0])), Direction::SendRecv);
    EXPECT_FALSE(f.record().held_there);
}

// Each body changes something that a new direction in the old description cannot answer: the ICE
// credentials, the transport profile or the number of media sections. No 200 may go out until the
// engine decides.
TEST(IncomingOffer, OffersTheMediaLayerMustDecideGoToTheEngine) {
    struct Case {
        const char* name;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"new ICE credentials at session level",
         "v=0\no=far 1 2 IN IP4 198.51.100.7\ns=-\nc=IN IP4 198.51.100.7\nt=0 0\na=ice-ufrag:abcd\n"
         "a=ice-pwd:0123456789abcdefghijkl\nm=audio 40000 RTP/AVP 0\n"},
        {"secure profile", "v=0\no=far 1 2 IN IP4 198.51.100.7\ns=-\nc=IN IP4 198.51.100.7\nt=0 0\n"
                           "m=audio 40000 RTP/SAVP 0\n"},
        {"one more section", far_description(2, "m=video 40002 RTP/AVP 31\n")},
    };
    for (const auto& c : cases) {
        ConfirmedCall f;
        f.incoming();
        f.far(f.far_request("INVITE", c.body));
        EXPECT_TRUE(of_status(f.sent_messages(), 200).empty()) << c.name;
        const auto events = f.events();
        const auto reoffers = of_kind<ev::Reoffer>(events);
        ASSERT_EQ(reoffers.size(), 1u) << c.name;
        EXPECT_EQ(reoffers[0].call, f.call);
        EXPECT_EQ(reoffers[0].request.method_text(), "INVITE");
        // The session has not changed yet. Reporting it here would announce a description that may
        // still be rejected.
        EXPECT_TRUE(of_kind<ev::SessionChanged>(events).empty()) << c.name;
        EXPECT_TRUE(f.record().pending_remote_offer) << c.name;
    }
}

// Three separate calls, one for each reason to refuse, so that no state carries over from one to
// the next.
TEST(IncomingOffer, CrossingOffersAreRefusedAndTheSessionStays) {
    ConfirmedCall f;
    f.incoming();
    // Compared again after both offers, since neither the one with the engine nor the refused one
    // may replace the description in force.
    const auto before = f.record().remote_description;

    // An offer with the engine: a second one gets 500 with a Retry-After of 0 to 10 s (RFC 3261 section 14.2).
    f.far(f.far_request("INVITE", far_description(2, "m=video 40002 RTP/AVP 31\n")));
    (void)f.sent_messages();
    // The engine still holds the first offer, so even a plain hold, which would otherwise be
    // answered at once, is turned away.
    f.far(f.far_request("INVITE", far_description(3, "a=sendonly\n")));
    const auto busy = of_status(f.sent_messages(), 500);
    ASSERT_EQ(busy.size(), 1u);
    const auto wait = ua_text::read_u64(ua_header(busy[0], HeaderName::Tag::RetryAfter));
    // The header must be present and numeric before its value is compared.
    ASSERT_TRUE(wait);
    EXPECT_LE(*wait, 10u);
    EXPECT_EQ(f.record().remote_description, before);

    // An unreadable offer: 488 with the fixed Warning.
    ConfirmedCall g;
    g.incoming();
    g.far(g.far_request("INVITE", "v=0\nthis is no description\n"));
    const auto refused = of_status(g.sent_messages(), 488);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(ua_header(refused[0], HeaderName::Tag::Warning), "399 brenvo \"the session description could not be read\"");
    EXPECT_EQ(ua_header(refused[0], HeaderName::Tag::Warning).size(), 54u);
    EXPECT_TRUE(of_kind<ev::SessionChanged>(g.events()).empty());

    // This end's own re-INVITE in flight: a crossing re-INVITE gets 491, a bodiless UPDATE still its 200.
    ConfirmedCall h;
    h.incoming();
    ASSERT_TRUE(call::hold(h.agent, h.call, h.now()));
    // This also takes the hold's INVITE out of the sent messages, while leaving its exchange open
    // for the crossing requests.
    ASSERT_EQ(of_method(h.sent_messages(), "INVITE").size(), 1u);
    h.far(h.far_request("INVITE", far_description(2, "a=sendonly\n")));
    EXPECT_EQ(of_status(h.sent_messages(), 491).size(), 1u);
    // Without a body the UPDATE carries no offer, so it cannot collide with the one in flight. Its
    // 200 has no body either.
    h.far(h.far_request("UPDATE"));
    const auto updated = of_status(h.sent_messages(), 200);
    ASSERT_EQ(updated.size(), 1u);
    EXPECT_EQ(ua_header(updated[0], HeaderName::Tag::Allow), std::string(kAllow));
    EXPECT_FALSE(ua_header(updated[0], HeaderName::Tag::Contact).empty());
    EXPECT_TRUE(updated[0].body().empty());
    // The sendonly came in the re-INVITE that got 491, so it must leave no trace.
    EXPECT_FALSE(h.record().held_there);
}

// Here the roles are turned round: the far end asks for an offer, this end makes it in the 200,
// and the answer arrives in the ACK. Until then the exchange counts as open.
TEST(IncomingOffer, ReinviteWithoutOfferIsOfferedInTheTwoHundredAndAnsweredInTheAck) {
    ConfirmedCall f;
    f.incoming();
    f.far(f.far_request("INVITE"));
    const auto oks = of_status(f.sent_messages(), 200);
    ASSERT_EQ(oks.size(), 1u);
    ASSERT_FALSE(oks[0].body().empty());
    EXPECT_EQ(read_sdp(body_text(oks[0])).origin.session_version, 2u);
    EXPECT_TRUE(f.record().offer_awaits_ack);
    // While the answer is due in the ACK, this end's changes wait.
    EXPECT_TRUE(call::hold(f.agent, f.call, f.now()));
    EXPECT_TRUE(of_method(f.sent_messages(), "INVITE").empty());

    FarRequest ack = f.far_request("ACK", far_description(2, "a=recvonly\n"));
    // Making the request moved the fixture's counter on, but an ACK takes no number of its own.
    // Stepping the counter back gives the ACK the re-INVITE's number and keeps later requests in
    // sequence.
    ack.cseq = --f.far_cseq;  // the ACK names the re-INVITE's CSeq
    // The ACK for a 2xx is a transaction of its own, so it has a different branch from the INVITE.
    ack.branch = "z9hG4bKack2";
    f.far(ack);
    EXPECT_FALSE(f.record().offer_awaits_ack);
    const auto events = f.events();
    // The event belongs to the exchange the ACK completed. The hold sent below is still unanswered
    // and reports nothing yet.
    ASSERT_EQ(of_kind<ev::SessionChanged>(events).size(), 1u);
    // The hold that waited goes now.
    const auto holds = of_method(f.sent_messages(), "INVITE");
    ASSERT_EQ(holds.size(), 1u);
    EXPECT_EQ(first_direction(body_text(holds[0])), Direction::SendOnly);

    // With nothing described, the 200 has no body and nothing waits for the ACK.
    ConfirmedCall g;
    g.incoming();
    // Without a description of its own this end has nothing to offer, so it must not go on to wait
    // for an answer either.
    g.record().local_description.reset();
    g.far(g.far_request("INVITE"));
    const auto bare = of_status(g.sent_messages(), 200);
    ASSERT_EQ(bare.size(), 1u);
    EXPECT_TRUE(bare[0].body().empty());
    EXPECT_FALSE(g.record().offer_awaits_ack);
}

// The engine's answer may ignore that this end is holding. It is then rewritten to sendonly, so
// that accepting an offer does not quietly end the hold.
TEST(IncomingOffer, AcceptKeepsThisEndsHoldAndSendsTheAnswer) {
    struct Case {
        const char* name;
        bool held_here;
        std::string answer_extra;  // after the answer's audio section
        Direction sent;
        bool byte_for_byte;
    };
    // The text is touched only when its direction has to change. In the second case sendrecv
    // becomes sendonly, so the bytes differ. In the first and third the engine's answer goes out
    // exactly as given.
    const std::vector<Case> cases = {
        {"not held", false, "", Direction::SendRecv, true},
        {"held, answer says sendrecv", true, "", Direction::SendOnly, false},
        {"held, answer already sendonly", true, "a=sendonly\n", Direction::SendOnly, true},
    };
    for (const auto& c : cases) {
        ConfirmedCall f;
        f.incoming();
        // Set directly, which spares a hold exchange that would leave messages, events and
        // versions of its own.
        f.record().held_here = c.held_here;
        f.far(f.far_request("INVITE", far_description(2, "m=video 40002 RTP/AVP 31\n")));
        (void)f.sent_messages();
        (void)f.events();
        // An answer needs one media section for each one offered. Port 0 turns the video down
        // without leaving it out.
        const std::string answer = ua_crlf(std::string(kOwnOffer) + c.answer_extra + "m=video 0 RTP/AVP 31\n");
        ASSERT_TRUE(call::accept_session(f.agent, f.call, answer, f.now())) << c.name;
        const auto oks = of_status(f.sent_messages(), 200);
        ASSERT_EQ(oks.size(), 1u) << c.name;
        EXPECT_EQ(first_direction(body_text(oks[0])), c.sent) << c.name;
        EXPECT_EQ(body_text(oks[0]) == answer, c.byte_for_byte) << c.name;
        EXPECT_EQ(ua_header(oks[0], HeaderName::Tag::Allow), std::string(kAllow)) << c.name;
        EXPECT_FALSE(ua_header(oks[0], HeaderName::Tag::Contact).empty()) << c.name;
        ASSERT_EQ(of_kind<ev::SessionChanged>(f.events()).size(), 1u) << c.name;
        EXPECT_FALSE(f.record().pending_remote_offer) << c.name;
        // The far end's description keeps both sections, although the video was refused.
        EXPECT_EQ(f.record().remote_description->media.size(), 2u) << c.name;
        // Nothing waits any more.
        auto again = call::accept_session(f.agent, f.call, answer, f.now());
        ASSERT_FALSE(again);
        EXPECT_TRUE(again.error().holds<UaError::WrongState>());
    }
}

// Accepting and rejecting use up the offer, so only a status that really ends the exchange may get
// through. The wrong ones must send nothing and leave the offer in place.
TEST(IncomingOffer, RejectRefusesWithTheStatusAndOnlyFinalRefusals) {
    struct Case {
        StatusCode status;
        bool sent;
        std::string warning;
    };
    // The Warning text goes with 488 only. A 606 is just as final but is sent without one.
    const std::vector<Case> cases = {
        {488, true, "399 brenvo \"the session description could not be read\""},
        {606, true, ""},
        {200, false, ""},
        {183, false, ""},
    };
    for (const auto& c : cases) {
        ConfirmedCall f;
        f.incoming();
        f.far(f.far_request("INVITE", far_description(2, "m=video 40002 RTP/AVP 31\n")));
        (void)f.sent_messages();
        auto rejected = call::reject_session(f.agent, f.call, c.status, f.now());
        EXPECT_EQ(rejected.has_value(), c.sent) << c.status;
        const auto out = of_status(f.sent_messages(), c.status);
        EXPECT_EQ(out.size(), c.sent ? 1u : 0u) << c.status;
        if (c.sent) {
            EXPECT_EQ(ua_header(out[0], HeaderName::Tag::Warning), c.warning) << c.status;
            EXPECT_FALSE(f.record().pending_remote_offer);
        } else {
            // A 1xx or 2xx would leave the offer unanswered: refused, and the offer still waits.
            EXPECT_TRUE(f.record().pending_remote_offer) << c.status;
            // Rejecting properly afterwards shows that the offer was still usable, not merely
            // still recorded.
            EXPECT_TRUE(call::reject_session(f.agent, f.call, 488, f.now()));
        }
        // A rejection changes nothing in the session, so it gives no such event, however it went.
        EXPECT_TRUE(of_kind<ev::SessionChanged>(f.events()).empty());
    }
}

// The offer in the UPDATE is handled as on a confirmed call, while the INVITE itself stays
// unanswered.
TEST(IncomingOffer, UpdateInAnEarlyDialogIsAnsweredInItsTwoHundred) {
    // RFC 3311: the caller changes the early session before the call is answered.
    ConfirmedCall f;
    FarRequest invite = f.far_invite();
    invite.extra = "Allow: INVITE, ACK, CANCEL, BYE, UPDATE\n";
    const auto call = f.offer_call(invite);
    ASSERT_TRUE(call);
    // Ringing with a description gives a 183 that completes the first offer and answer. Only after
    // that may the caller send a new offer.
    ASSERT_TRUE(call::ring(f.agent, *call, shared_text(kOwnOffer), f.now()));
    const auto progress = of_status(f.sent_messages(), 183);
    ASSERT_EQ(progress.size(), 1u);
    (void)f.events();
    // The UPDATE is built from the 183, because that response set up the early dialog it belongs
    // to.
    FarRequest update = f.in_dialog(progress[0], "UPDATE", 2, "z9hG4bKupd1");
    update.extra = "Contact: <sip:carol@198.51.100.7:5060>\nContent-Type: application/sdp\n";
    update.body = ua_crlf(far_description(2, "a=sendonly\n"));
    ASSERT_TRUE(f.send(update));
    const auto oks = of_status(f.sent_messages(), 200);
    ASSERT_EQ(oks.size(), 1u);
    // The INVITE could be answered with a 200 as well, so the CSeq method is checked to show that
    // this one is for the UPDATE.
    EXPECT_EQ(message::cseq(oks[0])->method.tag, message::Method::Tag::Update);
    EXPECT_EQ(first_direction(body_text(oks[0])), Direction::RecvOnly);
    EXPECT_EQ(of_kind<ev::SessionChanged>(f.events()).size(), 1u);
    EXPECT_TRUE(call::find(f.agent, *call)->held_there);
    EXPECT_NE(call::state(f.agent, *call), static_cast<std::uint8_t>(CallState::Confirmed));
}

// Regression: a response that could not be sent lost the far end's offer for good.
TEST(IncomingOffer, AcceptThatCannotRespondKeepsTheOfferWhileItCanStillBeAnswered) {
    ConfirmedCall f;
    f.incoming();
    f.far(f.far_request("INVITE", far_description(2, "m=video 40002 RTP/AVP 31\n")));
    (void)f.sent_messages();
    const std::string answer = ua_crlf(std::string(kOwnOffer) + "m=video 0 RTP/AVP 31\n");
    // A Contact the response cannot carry makes the 200 unbuildable; the transaction can still answer.
    f.record().contact_params = "\r\nX: 1";
    auto failed = call::accept_session(f.agent, f.call, answer, f.now());
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().holds<UaError::Respond>());
    EXPECT_TRUE(f.record().pending_remote_offer);
    // With the parameters cleared the very same answer goes through, so the failed try left
    // nothing half done.
    f.record().contact_params.clear();
    ASSERT_TRUE(call::accept_session(f.agent, f.call, answer, f.now()));
    EXPECT_EQ(of_status(f.sent_messages(), 200).size(), 1u);

    // Once the transaction has answered otherwise, the offer goes and a waiting hold starts.
    ConfirmedCall g;
    g.incoming();
    g.far(g.far_request("INVITE", far_description(2, "m=video 40002 RTP/AVP 31\n")));
    (void)g.sent_messages();
    // This hold waits behind the engine's undecided offer. It shows below whether giving up the
    // offer also lets waiting work go on.
    ASSERT_TRUE(call::hold(g.agent, g.call, g.now()));
    EXPECT_EQ(g.agent.waiting_holds.count(g.call), 1u);
    // Copied out while the record still has the offer, since the slot is needed to answer behind
    // the record's back.
    const SlotHandle server = g.record().pending_remote_offer->transaction.slot;
    // Answering straight at the endpoint finishes the transaction without telling the call record,
    // which still believes the offer is open.
    ASSERT_TRUE(g.agent.endpoint.respond_invite(server, builder::ResponseSpec(message::StatusCode{500}), g.now()));
    (void)g.sent_messages();
    // The reject fails because the final response has already gone, yet it is this failing call
    // that clears the offer and starts the hold.
    auto late = call::reject_session(g.agent, g.call, 488, g.now());
    ASSERT_FALSE(late);
    EXPECT_TRUE(late.error().holds<UaError::Respond>());
    EXPECT_FALSE(g.record().pending_remote_offer);
    EXPECT_EQ(g.agent.waiting_holds.count(g.call), 0u);
    // The entry being gone would also fit a hold that was dropped. The re-INVITE proves that it
    // was sent.
    EXPECT_EQ(of_method(g.sent_messages(), "INVITE").size(), 1u);
}

}  // namespace
