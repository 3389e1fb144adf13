// What the endpoint reports about a placed call's INVITE becomes call state,
// events and the follow-up PRACK, ACK and BYE.

#include <gtest/gtest.h>

#include "core/sdp/parse.h"
#include "far_party.h"
#include "ua/call/endpoint_events.h"
#include "ua/call/hangup.h"
#include "ua/transport_wait.h"

namespace {

using namespace brenvo;
using namespace brenvo::agent;
using namespace brenvo::agent::test;
using message::HeaderName;

// A row of the table below. `body` puts a description in the response and is also the expected
// value of remote_description. `terminating` sets the call's state before the response arrives, so
// a row can check that the response does not move it back.
struct ProvisionalCase {
    const char* name;
    std::uint16_t status;
    bool body;
    bool terminating;
    CallState expected;
};

TEST(CallEvents, ProvisionalResponsesMoveThePlacedCall) {
    const std::vector<ProvisionalCase> cases = {
        {"100 stays calling", 100, false, false, CallState::Calling},
        {"180 rings", 180, false, false, CallState::Ringing},
        {"183 without a body rings", 183, false, false, CallState::Ringing},
        {"180 with a body is early media", 180, true, false, CallState::EarlyMedia},
        {"a 100-class body is early media too", 110, true, false, CallState::EarlyMedia},
        {"terminating stays terminating", 180, true, true, CallState::Terminating},
    };
    // Each row gets a FarParty of its own, so no dialog, timer or queued event of one row reaches
    // the next.
    for (const auto& c : cases) {
        FarParty f;
        auto [call, invite] = f.place();
        // The state is written straight into the record instead of going through call::hangup, so
        // no hang-up request goes out and the response is the only input that could move the call.
        if (c.terminating) call::find(f.agent, call)->state = CallState::Terminating;
        // The 100 goes out without a To tag and the others with tag "far". The tag is what lets a
        // provisional response make an early dialog.
        f.respond(invite, c.status, c.status == 100 ? "" : "far", "", c.body ? kFarOffer : "");
        const auto progress = of_kind<ev::CallProgress>(f.events());
        ASSERT_EQ(progress.size(), 1u) << c.name;
        EXPECT_EQ(progress[0].state, c.expected) << c.name;
        EXPECT_EQ(progress[0].status, c.status) << c.name;
        // place() sent an offer with the INVITE, so a description in these responses is its
        // answer, and the application owes nothing in return.
        EXPECT_FALSE(progress[0].answer_wanted) << c.name;
        EXPECT_EQ(call::state(f.agent, call), static_cast<std::uint8_t>(c.expected)) << c.name;
        // The description is kept whatever the state. In the terminating row the state stays
        // Terminating, yet remote_description is set, because `body` is true there.
        EXPECT_EQ(call::find(f.agent, call)->remote_description.has_value(), c.body) << c.name;
    }
}

// The same 183 means two things. If the INVITE carried an offer, its description is the answer and
// the PRACK can go out empty at once. If not, the description is the offer, and the PRACK has to
// wait because it must carry the application's answer (RFC 3262 section 5).
TEST(CallEvents, ReliableOfferWaitsForTheAnswerAndAnythingElseIsPrackedAtOnce) {
    for (const bool offered : {true, false}) {
        FarParty f;
        auto [call, invite] = f.place(offered);
        f.respond(invite, 183, "far", "Require: 100rel\nRSeq: 1\n", kFarOffer);
        const auto progress = of_kind<ev::CallProgress>(f.events());
        ASSERT_EQ(progress.size(), 1u);
        EXPECT_EQ(progress[0].answer_wanted, !offered);
        const auto pracks = of_method(f.sent_messages(), "PRACK");
        EXPECT_EQ(pracks.size(), offered ? 1u : 0u);
        if (offered) {
            // RAck repeats the RSeq of the 183, then the number and method of the CSeq it
            // answered: RSeq 1 and CSeq "1 INVITE" give "1 1 INVITE".
            EXPECT_EQ(ua_header(pracks[0], HeaderName::Tag::RAck), "1 1 INVITE");
            EXPECT_TRUE(pracks[0].body().empty());
        } else {
            // The debt is kept on the record, so that the PRACK still goes out once the answer is
            // there.
            EXPECT_TRUE(call::find(f.agent, call)->prack_owed);
        }
    }
}

TEST(CallEvents, OfferNothingCouldReadStillGetsItsPrackAndAck) {
    // An INVITE whose body did not read as a description still offered it: the reliable 183 is
    // PRACKed and the 2xx acknowledged without waiting for an answer that is not coming.
    FarParty f;
    // The request is built by hand because place() can send either a readable offer or none, and
    // this case needs a body that is there but does not parse.
    PlaceRequest request;
    request.target = *uri::parse_owned("sip:bob@198.51.100.7");
    request.destination = ExplicitDestination{0, ua_addr("198.51.100.7:5060")};
    request.offer = shared_text("not a description at all");
    auto placed = call::place(f.agent, f.account, request, f.now());
    ASSERT_TRUE(placed.has_value());
    const auto invite = f.sent_messages().at(0);
    // An empty local_description therefore does not mean that nothing was offered. Code that chose
    // between an immediate PRACK and waiting by this field alone would wait here for ever.
    EXPECT_FALSE(call::find(f.agent, *placed)->local_description);
    f.respond(invite, 183, "far", "Require: 100rel\nRSeq: 1\n", kFarOffer);
    EXPECT_EQ(of_method(f.sent_messages(), "PRACK").size(), 1u);
}

// The first block ends the call by a final response and the second by silence. The event differs
// to match: a refusal carries the status, the response and its causes, while a timeout has no
// status to give.
TEST(CallEvents, FailuresEndTheCallWithTheirCause) {
    {
        FarParty f;
        auto [call, invite] = f.place();
        // Two Q.850 values in one header: 17 is reported and 21 is dropped.
        f.respond(invite, 486, "far", "Reason: Q.850;cause=17, Q.850;cause=21\n");
        const auto ended = of_kind<ev::CallEnded>(f.events());
        ASSERT_EQ(ended.size(), 1u);
        EXPECT_EQ(ended[0].reason, CallEndCause::Refused);
        EXPECT_EQ(ended[0].status, std::optional<StatusCode>(486));
        ASSERT_TRUE(ended[0].response);
        EXPECT_EQ(ua_status(*ended[0].response), 486);
        // The first Q.850 value only.
        ASSERT_EQ(ended[0].causes.size(), 1u);
        EXPECT_EQ(ended[0].causes[0].cause, std::optional<std::uint16_t>(17));
        // call::state gives 255 once the call has ended.
        EXPECT_EQ(call::state(f.agent, call), 255);
    }
    {
        FarParty f;
        auto [call, invite] = f.place();
        // Time moves in 500 ms steps so that timers set by earlier timers, such as the resends,
        // also come due. With the default T1 of 500 ms an INVITE client transaction gives up after
        // 64 * T1 = 32 s, so 40 s is past the end.
        for (std::uint64_t ms = 500; ms <= 40000; ms += 500) f.advance_to(ms);
        const auto ended = of_kind<ev::CallEnded>(f.events());
        ASSERT_EQ(ended.size(), 1u);
        EXPECT_EQ(ended[0].reason, CallEndCause::Unreachable);
        EXPECT_FALSE(ended[0].status);
    }
}

// Losing an early dialog is not losing the call: the INVITE is still pending and may yet be
// answered in another dialog. The record must therefore survive with its state, while the dialog
// is unbound from it.
TEST(CallEvents, EarlyDialogRefusedWhileTheInviteIsPendingLeavesTheCallRinging) {
    FarParty f;
    auto [call, invite] = f.place();
    f.respond(invite, 180, "far");
    (void)f.events();
    const CallRecord* c = call::find(f.agent, call);
    ASSERT_TRUE(c->dialog);
    // A copy, because handling the event clears the record's own dialog, and the id is needed
    // afterwards to check the index.
    const DialogId early = *c->dialog;
    // The event is queued in the endpoint directly, so nothing from the far end is needed to
    // provoke it. pump_endpoint then passes it to the call layer.
    f.agent.endpoint.push_event(endpoint::event::DialogTerminated{early, endpoint::DialogEndReason::Refused});
    pump_endpoint(f.agent, f.now());
    EXPECT_TRUE(of_kind<ev::CallEnded>(f.events()).empty());
    // Looked up again because the pump may erase records, which would leave the earlier pointer
    // dangling.
    c = call::find(f.agent, call);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->state, CallState::Ringing);
    EXPECT_FALSE(c->dialog);
    // calls_by_dialog has to lose its entry together with the record's field. A leftover entry
    // would still lead from the dead dialog to this call.
    EXPECT_EQ(f.agent.calls_by_dialog.count(early), 0u);
}

// A CANCEL has no effect on an INVITE that already got its final response, so a 200 that crosses
// it leaves a live dialog. That has to be acknowledged and then closed with a BYE, and the call
// still ends as the local hang-up that was asked for.
TEST(CallEvents, TwoHundredAfterOurCancelIsAcknowledgedThenByed) {
    for (const bool offered : {true, false}) {
        FarParty f;
        auto [call, invite] = f.place(offered);
        f.respond(invite, 180, "far");
        ASSERT_TRUE(call::hangup(f.agent, call, f.now()));
        ASSERT_EQ(of_method(f.sent_messages(), "CANCEL").size(), 1u);
        // The far end answered before the CANCEL reached it.
        f.respond(invite, 200, "far", "", kFarOffer);
        const auto out = f.sent_messages();
        const auto acks = of_method(out, "ACK");
        ASSERT_EQ(acks.size(), 1u);
        if (offered) {
            EXPECT_TRUE(acks[0].body().empty());
        } else {
            // The 2xx carried the offer: the ACK answers it with every stream refused (RFC 3264 section 6).
            auto answer = sdp::parse_default(as_bytes(acks[0].body()));
            ASSERT_TRUE(answer.has_value());
            ASSERT_EQ(answer->media.size(), 1u);
            // Port 0 refuses a stream. The 2xx has one audio section, so the answer has one
            // section too.
            EXPECT_EQ(answer->media[0].port, 0);
        }
        EXPECT_EQ(of_method(out, "BYE").size(), 1u);
        const auto ended = of_kind<ev::CallEnded>(f.events());
        ASSERT_EQ(ended.size(), 1u);
        EXPECT_EQ(ended[0].reason, CallEndCause::LocalHangup);
    }
}

// An answer needs one section for each section of the offer, in the same order, since the two are
// matched by position (RFC 3264 section 6). Dropping a refused stream would shift the ones after
// it.
TEST(CallEvents, RefusingAnswerKeepsEveryStreamInOrderAtPortZero) {
    auto offer = sdp::parse_default(as_bytes(ua_crlf(
        "v=0\no=far 5 6 IN IP4 198.51.100.7\ns=-\nc=IN IP4 198.51.100.7\nt=0 0\n"
        "m=audio 4000 RTP/AVP 0 8\na=sendrecv\nm=video 4002 RTP/AVP 96\na=rtpmap:96 H264/90000\n"
        "m=text 4004 RTP/AVP 98\n")));
    ASSERT_TRUE(offer.has_value());
    // Reading the text back with the parser also proves that the refusal is itself a well-formed
    // description.
    auto answer = sdp::parse_default(as_bytes(call::refusing_answer(*offer)));
    ASSERT_TRUE(answer.has_value());
    ASSERT_EQ(answer->media.size(), 3u);
    const char* kinds[] = {"audio", "video", "text"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(answer->media[i].media, kinds[i]);
        EXPECT_EQ(answer->media[i].port, 0);
        // The formats are repeated from the offer even for a refused stream, because an m= line
        // must list at least one. Video, for example, keeps 96.
        EXPECT_EQ(answer->media[i].formats, offer->media[i].formats);
    }
}

// on_endpoint_event returns an empty optional for an event it has used up and the event itself
// otherwise, so that the caller can pass it on. No call exists here, so the dialog and transaction
// ids below match nothing.
TEST(CallEvents, EventsOfNoCallsAreHandedBack) {
    FarParty f;
    const endpoint::EndpointEvent others[] = {
        endpoint::event::IncomingReinvite{{1, 0}, DialogId{{9, 0}}, ua_message("INVITE sip:a@b SIP/2.0\nContent-Length: 0\n\n")},
        endpoint::event::IncomingPrack{{1, 0}, {}, ua_message("PRACK sip:a@b SIP/2.0\nContent-Length: 0\n\n")},
        endpoint::event::IncomingInDialog{{1, 0}, DialogId{{9, 0}}, ua_message("INFO sip:a@b SIP/2.0\nContent-Length: 0\n\n")},
        endpoint::event::FlowFailed{3},
        endpoint::event::Response{{5, 0}, 200, ua_message("SIP/2.0 200 OK\nContent-Length: 0\n\n")},
    };
    for (const auto& e : others) {
        const auto back = call::on_endpoint_event(f.agent, e, f.now());
        ASSERT_TRUE(back.has_value());
        // Equal indexes show that the same kind of event came back; its contents are not compared.
        EXPECT_EQ(back->index(), e.index());
    }
}

}  // namespace
