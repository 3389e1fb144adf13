// The far end's BYE, CANCEL, ACK and PRACK on a call.

#include <gtest/gtest.h>

#include "far_party.h"
#include "ua/call/answer.h"
#include "ua/call/far_end.h"
#include "ua/call/hangup.h"

namespace {

using namespace brenvo;
using namespace brenvo::agent;
using namespace brenvo::agent::test;
using message::HeaderName;

// An incoming call answered with a 200; gives the call and the 200.
std::pair<CallHandle, RawMessage> answered(FarParty& f, FarRequest invite, std::string_view answer = kOwnOffer) {
    // offer_call takes its handle from the IncomingCall event and drains the event queue doing so.
    // Tests that use this helper start with that event already gone.
    const auto call = f.offer_call(std::move(invite));
    EXPECT_TRUE(call);
    // gtest's ASSERT macros cannot be used in a function that returns a value. A failure is
    // recorded by EXPECT, and a dummy 599 lets the function return.
    if (!call) return {0, ua_message("SIP/2.0 599 None\nContent-Length: 0\n\n")};
    // The text is an answer if the INVITE had a body. If it had none, the same text goes out in
    // the 200 as this end's offer.
    EXPECT_TRUE(call::answer(f.agent, *call, shared_text(answer), f.now()));
    const auto oks = of_status(f.sent_messages(), 200);
    EXPECT_EQ(oks.size(), 1u);
    if (oks.empty()) return {*call, ua_message("SIP/2.0 599 None\nContent-Length: 0\n\n")};
    return {*call, oks.front()};
}

// The call's record goes when the BYE is handled, so the 200, the event and the later 481 are all
// checked from one BYE.
TEST(FarEnd, ByeIsAnsweredBeforeTheCallEndsWithItsReason) {
    FarParty f;
    auto [call, ok] = answered(f, f.far_invite());
    // The ACK of a 2xx has the INVITE's CSeq number but a branch of its own, since it is not part
    // of the INVITE's transaction. The BYE after it needs a higher number.
    ASSERT_TRUE(f.send(f.in_dialog(ok, "ACK", 1, "z9hG4bKack1")));
    (void)f.events();
    FarRequest bye = f.in_dialog(ok, "BYE", 2, "z9hG4bKbye1");
    bye.extra = "Reason: SIP;cause=200;text=\"Call completed elsewhere\"\n";
    ASSERT_TRUE(f.send(bye));
    const auto out = f.sent_messages();
    ASSERT_EQ(of_status(out, 200).size(), 1u);
    const auto ended = of_kind<ev::CallEnded>(f.events());
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].call, call);
    EXPECT_EQ(ended[0].reason, CallEndCause::RemoteHangup);
    // A request ended the call, not a response, so the event has `request` set and no status.
    EXPECT_FALSE(ended[0].status);
    ASSERT_TRUE(ended[0].request);
    EXPECT_EQ(ended[0].request->method_text(), "BYE");
    ASSERT_EQ(ended[0].causes.size(), 1u);
    EXPECT_EQ(ended[0].causes[0], reason::sip(200, "Call completed elsewhere"));
    EXPECT_EQ(call::state(f.agent, call), 255);

    // The same BYE again names no call any more: 481, not silence (RFC 3261 section 15.1.2).
    bye.branch = "z9hG4bKbye2";
    // Branch and CSeq both change so that this counts as a new request. With the old branch it
    // would be a retransmission, and the transaction would repeat its 200.
    bye.cseq = 3;
    ASSERT_TRUE(f.send(bye));
    EXPECT_EQ(of_status(f.sent_messages(), 481).size(), 1u);
    EXPECT_TRUE(of_kind<ev::CallEnded>(f.events()).empty());
}

// Two transactions are answered: the CANCEL gets its own 200 and the INVITE it names gets the 487.
TEST(FarEnd, CancelEndsTheUnansweredCallAsCancelled) {
    FarParty f;
    FarRequest invite = f.far_invite();
    const auto call = f.offer_call(invite);
    ASSERT_TRUE(call);
    (void)f.sent_messages();
    // The CANCEL is copied from the INVITE because it is matched by the same branch, Call-ID and
    // CSeq number. offer_call took its argument by value, so the headers it added are not in this
    // copy.
    FarRequest cancel = invite;
    cancel.method = "CANCEL";
    cancel.body.clear();
    cancel.extra = "Reason: Q.850;cause=16\n";
    ASSERT_TRUE(f.send(cancel));
    const auto out = f.sent_messages();
    EXPECT_EQ(of_status(out, 200).size(), 1u);
    EXPECT_EQ(of_status(out, 487).size(), 1u);
    const auto ended = of_kind<ev::CallEnded>(f.events());
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].reason, CallEndCause::Cancelled);
    ASSERT_TRUE(ended[0].request);
    EXPECT_EQ(ended[0].request->method_text(), "CANCEL");
    ASSERT_EQ(ended[0].causes.size(), 1u);
    EXPECT_EQ(ended[0].causes[0].cause, std::optional<std::uint16_t>(16));
}

// The call is confirmed by the ACK and not by sending the 200. Until then it stays Ringing, and
// the confirmation is reported a single time however many ACKs are seen.
TEST(FarEnd, FirstAckConfirmsOnceAndLaterAcksOnlySetTheState) {
    FarParty f;
    auto [call, ok] = answered(f, f.far_invite());
    EXPECT_EQ(call::state(f.agent, call), static_cast<std::uint8_t>(CallState::Ringing));
    FarRequest ack = f.in_dialog(ok, "ACK", 1, "z9hG4bKack1");
    // The 200 answered an offer: a body in the ACK is not read.
    ack.body = ua_crlf(kFarOffer);
    ack.extra = "Content-Type: application/sdp\n";
    ASSERT_TRUE(f.send(ack));
    auto events = f.events();
    ASSERT_EQ(of_kind<ev::CallConfirmed>(events).size(), 1u);
    // The INVITE offered and the 200 answered, so the exchange is already complete and the
    // description in this ACK must not change the session.
    EXPECT_TRUE(of_kind<ev::SessionChanged>(events).empty());
    EXPECT_EQ(call::state(f.agent, call), static_cast<std::uint8_t>(CallState::Confirmed));

    // A consultation leg goes back to Consulting on a repeated ACK, with no second confirmation.
    call::set_link(f.agent, call, call::CallLink::ConsultationOf, 77);
    // The endpoint reports an ACK once per 2xx; a second report is what a re-INVITE's ACK looks like here.
    f.agent.endpoint.push_event(endpoint::event::IncomingAck{*call::find(f.agent, call)->dialog, ok});
    // Pumping by hand delivers the queued IncomingAck. With the link set to ConsultationOf, the
    // state it restores is Consulting, not Confirmed.
    pump_endpoint(f.agent, f.now());
    events = f.events();
    EXPECT_TRUE(of_kind<ev::CallConfirmed>(events).empty());
    EXPECT_EQ(call::state(f.agent, call), static_cast<std::uint8_t>(CallState::Consulting));
}

// With no body in the INVITE the roles turn round: the 200 offers and the ACK answers.
// offer_awaits_ack marks that open exchange. It makes the ACK's body count, and it is cleared once
// the answer has been taken.
TEST(FarEnd, AckCarriesTheAnswerToAnOfferInTheTwoHundred) {
    FarParty f;
    FarRequest invite = f.far_invite();
    invite.body.clear();  // a late offer: this end's 200 offers
    auto [call, ok] = answered(f, invite);
    EXPECT_TRUE(call::find(f.agent, call)->offer_awaits_ack);
    FarRequest ack = f.in_dialog(ok, "ACK", 1, "z9hG4bKack1");
    ack.body = ua_crlf(kFarOffer);
    ack.extra = "Content-Type: application/sdp\n";
    ASSERT_TRUE(f.send(ack));
    const auto events = f.events();
    EXPECT_EQ(of_kind<ev::CallConfirmed>(events).size(), 1u);
    EXPECT_EQ(of_kind<ev::SessionChanged>(events).size(), 1u);
    const CallRecord* c = call::find(f.agent, call);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(c->remote_description);
    EXPECT_FALSE(c->offer_awaits_ack);
}

// An ACK has no response, so a bad answer in it cannot be refused. The call is still confirmed,
// the remote description stays empty and nothing is sent.
TEST(FarEnd, AckWhoseAnswerDoesNotReadChangesOnlyTheState) {
    FarParty f;
    FarRequest invite = f.far_invite();
    invite.body.clear();
    auto [call, ok] = answered(f, invite);
    FarRequest ack = f.in_dialog(ok, "ACK", 1, "z9hG4bKack1");
    ack.body = "not a description";
    ack.extra = "Content-Type: application/sdp\n";
    ASSERT_TRUE(f.send(ack));
    const auto events = f.events();
    EXPECT_EQ(of_kind<ev::CallConfirmed>(events).size(), 1u);
    EXPECT_TRUE(of_kind<ev::SessionChanged>(events).empty());
    EXPECT_FALSE(call::find(f.agent, call)->remote_description);
    EXPECT_TRUE(f.sent_messages().empty());
}

// A call rung reliably (the caller supports 100rel) with early media; gives the call and the 183.
std::pair<CallHandle, RawMessage> rung_reliably(FarParty& f, bool caller_offers) {
    // Supported: 100rel in the INVITE is what allows the 183 to be sent reliably, with an RSeq.
    // Without it there would be nothing for a PRACK to acknowledge.
    FarRequest invite = f.far_invite();
    invite.extra = "Supported: 100rel\n";
    if (!caller_offers) invite.body.clear();
    const auto call = f.offer_call(invite);
    EXPECT_TRUE(call);
    // kOwnOffer plays either part: it answers a caller that offered, and otherwise is this end's
    // early offer, whose answer is expected in the PRACK.
    EXPECT_TRUE(call::ring(f.agent, *call, shared_text(kOwnOffer), f.now()));
    const auto progress = of_status(f.sent_messages(), 183);
    EXPECT_EQ(progress.size(), 1u);
    return {call.value_or(0), progress.empty() ? ua_message("SIP/2.0 599 None\nContent-Length: 0\n\n") : progress[0]};
}

FarRequest prack_for(FarParty& f, const RawMessage& reliable, std::uint32_t cseq) {
    FarRequest prack = f.in_dialog(reliable, "PRACK", cseq, "z9hG4bKpr" + std::to_string(cseq));
    // The trailing "1 INVITE" is the CSeq of far_invite. With an RSeq of 1 in the 183 the header
    // reads "RAck: 1 1 INVITE".
    prack.extra = "RAck: " + ua_header(reliable, HeaderName::Tag::RSeq) + " 1 INVITE\n";
    return prack;
}

// `caller_offers` decides whether a description in the PRACK is a new offer or the awaited answer.
// `extra` is added after the RAck line. `answer_taken` says whether the session is expected to
// change.
struct PrackCase {
    const char* name;
    bool caller_offers;
    std::string extra;
    std::string body;
    StatusCode status;
    std::string header;  // name of the header the response must carry
    std::string value;
    bool answer_taken;
};

TEST(FarEnd, PrackIsAnsweredByWhatItsBodyIs) {
    // The content type matters only where the body must be understood: plain text gets 415, but
    // with handling=optional it is ignored and the PRACK gets 200. A body of the right type that
    // does not parse gets 488 instead.
    const std::vector<PrackCase> cases = {
        {"no body", true, "", "", 200, "Allow", std::string(kAllow), false},
        {"plain text", true, "Content-Type: text/plain\n", "hello", 415, "Accept", "application/sdp", false},
        {"optional plain text", true, "Content-Type: text/plain\nContent-Disposition: session;handling=optional\n",
         "hello", 200, "Allow", std::string(kAllow), false},
        {"compressed", true, "Content-Type: application/sdp\nContent-Encoding: gzip\n", "v=0", 415,
         "Accept-Encoding", "identity", false},
        {"unreadable description", false, "Content-Type: application/sdp\n", "v=9\n", 488, "Warning",
         std::string(call::kUnreadableDescription), false},
        {"answer to the early offer", false, "Content-Type: application/sdp\n", ua_crlf(kFarOffer), 200, "Allow",
         std::string(kAllow), true},
        // A new offer once the first exchange is done: answered at once when nothing the media decides changed.
        {"an offer after one was answered", true, "Content-Type: application/sdp\n", ua_crlf(kFarOffer), 200, "Allow",
         std::string(kAllow), true},
    };
    for (const auto& c : cases) {
        FarParty f;
        auto [call, reliable] = rung_reliably(f, c.caller_offers);
        (void)f.events();
        FarRequest prack = prack_for(f, reliable, 2);
        // Appended, not assigned, because prack_for has already put the RAck line in `extra`.
        prack.extra += c.extra;
        prack.body = c.body;
        ASSERT_TRUE(f.send(prack)) << c.name;
        const auto out = f.sent_messages();
        const auto answers = of_status(out, c.status);
        ASSERT_EQ(answers.size(), 1u) << c.name;
        if (!c.header.empty()) {
            EXPECT_EQ(std::string(message::header_value(answers[0], *message::header::classify_name(c.header))
                                      .value_or("")),
                      c.value)
                << c.name;
        }
        const auto events = f.events();
        EXPECT_EQ(of_kind<ev::SessionChanged>(events).size(), c.answer_taken ? 1u : 0u) << c.name;
        // A caller that offered in its INVITE has a remote description before the PRACK comes. It
        // must still be there after a refused body, as in the plain text row.
        EXPECT_EQ(call::find(f.agent, call)->remote_description.has_value(), c.answer_taken || c.caller_offers)
            << c.name;
    }
}

// The first PRACK settles the 183, and deferred_answer is empty afterwards. A further PRACK event
// for the same provisional then finds no call waiting and has to come back to the caller unused.
TEST(FarEnd, PrackNoCallWaitsForIsHandedOn) {
    FarParty f;
    auto [call, reliable] = rung_reliably(f, true);
    ASSERT_TRUE(f.send(prack_for(f, reliable, 2)));
    ASSERT_EQ(of_status(f.sent_messages(), 200).size(), 1u);
    // The reliable provisional is acknowledged: no call waits for a PRACK of it any more.
    EXPECT_FALSE(call::find(f.agent, call)->deferred_answer);
    const endpoint::ProvisionalId named{*call::find(f.agent, call)->dialog, {1, 0}, 1};
    // take_prack is called directly, not through the pump, because its return value is what is
    // being tested.
    auto back = take_prack(f.agent, endpoint::event::IncomingPrack{{1, 0}, named, reliable}, f.now());
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(std::holds_alternative<endpoint::event::IncomingPrack>(*back));
}

}  // namespace
