// Ringing, answering, rejecting and redirecting an incoming call, and the
// responses and session events of in-dialog requests.

#include <gtest/gtest.h>

#include "../agent_pair.h"
#include "core/message/typed.h"
#include "ua/call/answer.h"
#include "ua/call/custom_headers.h"
#include "ua/call/in_dialog_answer.h"
#include "ua/call/incoming.h"
#include "ua/call/record.h"
#include "ua/pump.h"
#include "ua/timer_pass.h"
#include "ua/stir/number.h"
#include "ua/stir/passport.h"
#include "ua/stir/signer.h"

namespace brenvo::agent::test {
namespace {

using message::HeaderName;

// The far end's description. Its port, 40000, is what the session event test looks for to
// recognise the remote side.
constexpr std::string_view kOffer =
    "v=0\r\no=far 1 1 IN IP4 198.51.100.7\r\ns=-\r\nc=IN IP4 198.51.100.7\r\nt=0 0\r\nm=audio 40000 RTP/AVP 0\r\n";
// This end's description. It is the answer when the INVITE carried kOffer, and itself the offer
// when the INVITE came without a body.
constexpr std::string_view kAnswer =
    "v=0\r\no=- 7 7 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\nm=audio 30000 RTP/AVP 0\r\n";

SharedBytes bytes(std::string_view text) { return SharedBytes(as_bytes(text)); }

// An agent with one incoming call from 198.51.100.7, created through the call layer.
struct Answering : SoloAgent {
    AccountId account = add_account("sip:alice@192.0.2.1");
    CallHandle call = 0;

    // The extra text must be whole header lines, each ending in a newline. An empty body gives an
    // INVITE without an offer. The verification mode is set before the INVITE arrives, because
    // accepting the call already acts on it.
    explicit Answering(std::string extra = "", std::string body = std::string(kOffer),
                       std::string to = "<sip:alice@192.0.2.1>", std::uint8_t stir_mode = 1) {
        // This becomes the Contact of the responses. Ring and answer refuse to send when the far
        // end cannot reach its address, so most tests depend on it being set.
        agent.accounts.set_contact_uri(account, "sip:alice@192.0.2.1");
        agent.accounts.at(account).stir_verification = stir_mode;
        FarRequest r;
        r.method = "INVITE";
        r.call_id = "ans-1";
        r.from_tag = "caller";
        r.to = std::move(to);
        r.extra = "Contact: <sip:carol@198.51.100.7:5060>\n" + extra;
        if (!body.empty()) r.extra += "Content-Type: application/sdp\n";
        r.body = std::move(body);
        // The body is taken out before the text is made, so that ua_crlf converts only the head
        // and the body's own CRLFs stay as they are.
        const std::string body_bytes = std::move(r.body);
        r.body.clear();
        std::string wire = ua_crlf(r.text());
        // Cuts off the zero length and the blank line that the text of a request without a body
        // ends in, so the real length can be written instead. This relies on Content-Length being
        // the last header field.
        wire.resize(wire.size() - std::string_view("Content-Length: 0\r\n\r\n").size());
        wire += "Content-Length: " + std::to_string(body_bytes.size()) + "\r\n\r\n" + body_bytes;
        EXPECT_TRUE(drive(agent, ua::input::Datagram{ua_addr("198.51.100.7:5060"), local, as_bytes(wire), 0}, now()));
        // The INVITE comes out as an Unclaimed event, and the fixture itself hands it to the call
        // layer. What this sends and queues is then thrown away, so a test sees only the results
        // of its own steps.
        for (auto& e : events()) {
            if (auto* u = std::get_if<ev::Unclaimed>(&e)) (void)call::accept_invite(agent, std::move(u->event), now());
        }
        EXPECT_EQ(agent.calls.size(), 1U);
        // Without a call the handle stays 0 and the EXPECT above has already reported it; begin()
        // of an empty map must not be dereferenced.
        if (!agent.calls.empty()) call = agent.calls.begin()->first;
        (void)sent();
        (void)events();
    }
    // What went out, without the endpoint's own 100 Trying.
    std::vector<RawMessage> replies() {
        // Requests that went out are kept as well; the Replaces test finds its BYE in this list.
        // Reading takes the messages away, so each one is seen once.
        std::vector<RawMessage> out;
        for (auto& m : sent_messages()) {
            if (ua_status(m) != 100) out.push_back(std::move(m));
        }
        return out;
    }
    // For steps that must send exactly one message. If nothing went out, a made-up 599 is
    // returned, so the caller's own checks fail without front() being called on an empty vector.
    RawMessage reply() {
        auto out = replies();
        EXPECT_EQ(out.size(), 1U);
        if (out.empty()) return ua_message("SIP/2.0 599 None\nContent-Length: 0\n\n");
        return out.front();
    }
    // Throws once the call has ended, so tests that end it look at agent.calls instead.
    CallRecord& record() { return agent.calls.at(call); }
};

// Lets a test compare the outcome as text; an unexpected success shows up as "ok" against the
// wanted message.
std::string error_text(const Result<void, UaError>& r) { return r ? std::string("ok") : r.error().message(); }

TEST(Ring, WithoutADescriptionSends180AndMapsTheEarlyDialog) {
    Answering s;
    // The fields are written straight into the record, past set_headers. The second name contains
    // a space and is no valid field name, so it is left out of the 180 while the first is sent.
    s.record().headers = {{"X-Conversation-Id", "abc"}, {"bad name", "x"}};
    ASSERT_TRUE(call::ring(s.agent, s.call, SharedBytes(), s.now()));
    const RawMessage ringing = s.reply();
    EXPECT_EQ(ua_status(ringing), 180);
    EXPECT_EQ(ua_header(ringing, HeaderName::Tag::Contact), "<sip:alice@192.0.2.1>");
    EXPECT_EQ(ua_header(ringing, HeaderName::Tag::Allow), kAllow);
    EXPECT_EQ(message::first_header_named(ringing, "X-Conversation-Id").value_or(""), "abc");
    EXPECT_FALSE(message::header_value(ringing, HeaderName::Tag::Supported));
    EXPECT_FALSE(message::first_header_named(ringing, "bad name"));
    EXPECT_EQ(s.record().state, CallState::Ringing);
    ASSERT_TRUE(s.record().dialog);
    EXPECT_EQ(s.agent.calls_by_dialog.at(*s.record().dialog), s.call);
    // The INVITE's own offer does not count here: nothing has been sent back for it yet.
    EXPECT_FALSE(call::has_offer(s.agent, s.call));
}

// RFC 3262 section 3: a reliable provisional carrying a description holds the 2xx back until its PRACK.
TEST(Ring, EarlyMediaToA100relCallerHoldsTheAnswerUntilThePrack) {
    // The caller's support for 100rel is what makes the 183 reliable, hence the Require and RSeq
    // fields in it.
    Answering s("Supported: 100rel\n");
    ASSERT_TRUE(call::ring(s.agent, s.call, bytes(kAnswer), s.now()));
    const RawMessage progress = s.reply();
    EXPECT_EQ(ua_status(progress), 183);
    EXPECT_EQ(ua_header(progress, HeaderName::Tag::Require), "100rel");
    EXPECT_TRUE(message::header_value(progress, HeaderName::Tag::RSeq));
    EXPECT_EQ(s.record().state, CallState::EarlyMedia);
    EXPECT_TRUE(call::has_offer(s.agent, s.call));
    // Ring itself sets the hold, before there is any answer to park, and notes that the
    // provisional carried a description. Without one the 200 would not have to wait.
    ASSERT_TRUE(s.record().deferred_answer);
    EXPECT_TRUE(s.record().deferred_answer->had_description);

    // Answering succeeds although no 200 goes out: the answer is parked. The wait for the ACK must
    // not start either, since there is nothing yet to acknowledge.
    ASSERT_TRUE(call::answer(s.agent, s.call, bytes(kAnswer), s.now()));
    for (const auto& m : s.replies()) EXPECT_NE(ua_status(m), 200);  // only the 183 again, if anything
    EXPECT_FALSE(s.record().ack_pending);

    // Called directly in place of an arriving PRACK. It releases the parked answer, and only now
    // does the wait for the ACK begin.
    call::answer_pending(s.agent, s.call, s.now());
    const RawMessage ok = s.reply();
    EXPECT_EQ(ua_status(ok), 200);
    EXPECT_EQ(ok.body(), kAnswer);
    EXPECT_TRUE(s.record().ack_pending);
    EXPECT_FALSE(s.record().deferred_answer);
}

TEST(Ring, APrackBeforeTheAnswerLeavesNothingHoldingThe200) {
    // Requiring 100rel leads to a reliable 183 just as supporting it does in the test before.
    Answering s("Require: 100rel\n");
    ASSERT_TRUE(call::ring(s.agent, s.call, bytes(kAnswer), s.now()));
    (void)s.sent();
    // With nothing parked this sends nothing, but it has to lift the hold. Otherwise the answer
    // below would be parked for a PRACK that has already come.
    call::answer_pending(s.agent, s.call, s.now());  // the PRACK came, nothing was parked
    EXPECT_TRUE(s.replies().empty());
    ASSERT_TRUE(call::answer(s.agent, s.call, bytes(kAnswer), s.now()));
    EXPECT_EQ(ua_status(s.reply()), 200);
}

TEST(Ring, AReliable180WithoutADescriptionDoesNotHoldThe200) {
    Answering s("Supported: 100rel\n");
    ASSERT_TRUE(call::ring(s.agent, s.call, SharedBytes(), s.now()));
    EXPECT_EQ(ua_header(s.reply(), HeaderName::Tag::Require), "100rel");
    ASSERT_TRUE(call::answer(s.agent, s.call, bytes(kAnswer), s.now()));
    // The replies are searched instead of read with reply(), because the unacknowledged 180 may go
    // out again beside the 200.
    bool ok = false;
    for (const auto& m : s.replies()) ok = ok || ua_status(m) == 200;
    EXPECT_TRUE(ok);
}

TEST(Ring, ADescriptionThatDoesNotParseIsStillSent) {
    Answering s;
    // Having any bytes at all is what selects 183 over 180. Whether they parse decides only
    // has_offer, which stays false here.
    ASSERT_TRUE(call::ring(s.agent, s.call, bytes("not a description"), s.now()));
    const RawMessage progress = s.reply();
    EXPECT_EQ(ua_status(progress), 183);
    EXPECT_EQ(progress.body(), "not a description");
    EXPECT_FALSE(call::has_offer(s.agent, s.call));
}

TEST(Answer, Sends200OnceAndWaitsForTheAck) {
    Answering s;
    // The instance is what adds gruu to Supported; the late offer test has none and gets only
    // "timer".
    s.agent.accounts.at(s.account).has_instance = true;
    s.agent.accounts.at(s.account).instance_id = "urn:uuid:00000000-0000-1000-8000-000000000001";
    ASSERT_TRUE(call::answer(s.agent, s.call, bytes(kAnswer), s.now()));
    const RawMessage ok = s.reply();
    EXPECT_EQ(ua_status(ok), 200);
    EXPECT_EQ(ua_header(ok, HeaderName::Tag::Allow), kAllow);
    EXPECT_EQ(ua_header(ok, HeaderName::Tag::Supported), "timer, gruu");
    EXPECT_EQ(ok.body(), kAnswer);
    // Sending the 200 does not confirm the call. It stays Ringing, with ack_pending naming the
    // INVITE's transaction, until the ACK arrives.
    EXPECT_EQ(s.record().state, CallState::Ringing);
    EXPECT_EQ(s.record().ack_pending, s.record().invite_server_transaction);
    EXPECT_FALSE(s.record().offer_awaits_ack);  // the INVITE carried the offer
    ASSERT_TRUE(s.record().dialog);

    // The state is still Ringing, so the pending ACK is what makes the second answer fail. The
    // error text names just the state.
    EXPECT_EQ(error_text(call::answer(s.agent, s.call, bytes(kAnswer), s.now())), "the call is ringing");
    EXPECT_TRUE(s.replies().empty());
}

TEST(Answer, ALateOfferGoesInThe200AndTheAnswerIsAwaitedInTheAck) {
    // The empty body gives an INVITE without a description, so the one passed to answer is an
    // offer and the far end's answer has to come in the ACK.
    Answering s("", "");
    ASSERT_TRUE(call::answer(s.agent, s.call, bytes(kAnswer), s.now()));
    EXPECT_EQ(ua_header(s.reply(), HeaderName::Tag::Supported), "timer");
    EXPECT_TRUE(s.record().offer_awaits_ack);
}

TEST(Answer, NothingIsAdvertisedThatTheFarEndCannotReach) {
    Answering s;
    // A loopback address means nothing to a far end on another host, so the response would carry a
    // Contact that no later request could use.
    s.agent.accounts.set_contact_uri(s.account, "sip:alice@127.0.0.1:5060");
    const auto refused = call::answer(s.agent, s.call, bytes(kAnswer), s.now());
    EXPECT_EQ(error_text(refused),
              "127.0.0.1 is not an address 198.51.100.7 can reach this end at: bind to the address of the interface "
              "that routes to it");
    EXPECT_TRUE(s.replies().empty());
    // The refusal comes before anything is sent or recorded, so the call is not left waiting for
    // an ACK.
    EXPECT_FALSE(s.record().ack_pending);
    // Ring makes the same check, since its provisional response carries a Contact too.
    EXPECT_TRUE(call::ring(s.agent, s.call, SharedBytes(), s.now()).has_value() == false);
}

TEST(Answer, UnknownCallsAndCallsPlacedFromHere) {
    Answering s;
    EXPECT_EQ(error_text(call::answer(s.agent, s.call + 7, SharedBytes(), s.now())), "no such call");
    EXPECT_EQ(error_text(call::ring(s.agent, s.call + 7, SharedBytes(), s.now())), "no such call");
    EXPECT_EQ(error_text(call::reject(s.agent, s.call + 7, 486, s.now())), "no such call");
    // Without an INVITE transaction there is nothing to respond to, which is how a call placed
    // from here looks. The handle is known this time, so the error names the state instead of a
    // missing call.
    s.record().invite_server_transaction.reset();
    EXPECT_EQ(error_text(call::ring(s.agent, s.call, SharedBytes(), s.now())), "the call is incoming");
    EXPECT_EQ(error_text(call::reject(s.agent, s.call, 486, s.now())), "the call is incoming");
}

TEST(Reject, SendsTheStatusWithTheCallsFieldsAndEndsTheCall) {
    Answering s;
    // The one-letter name is the compact form of Subject, and the field is found under its full
    // name in the response.
    ASSERT_TRUE(call::set_headers(s.agent, s.call, std::vector<custom_headers::Field>{{"s", "busy"}}));
    ASSERT_TRUE(call::reject(s.agent, s.call, 603, s.now()));
    const RawMessage declined = s.reply();
    EXPECT_EQ(ua_status(declined), 603);
    EXPECT_EQ(ua_header(declined, HeaderName::Tag::Subject), "busy");
    // A refusal sets up no dialog, so there is no Contact to offer.
    EXPECT_FALSE(message::header_value(declined, HeaderName::Tag::Contact));
    const auto ended = of_kind<ev::CallEnded>(s.events());
    ASSERT_EQ(ended.size(), 1U);
    EXPECT_EQ(ended[0].reason, CallEndCause::LocalHangup);
    EXPECT_EQ(ended[0].status, std::optional<StatusCode>(603));
    // The call is removed at once. The transaction alone sees to the ACK of a refusal, and the
    // record is not needed for it.
    EXPECT_TRUE(s.agent.calls.empty());
}

// A 1xx or 2xx "refusal" would leave the caller ringing or in a dialog nobody keeps.
TEST(Reject, StatusesBelow300RefuseNothingAndSendNothing) {
    // The values stand on both sides of the accepted range: 299 is the last below it, and 700 lies
    // above the last class of SIP statuses. Each gets its own fixture and must leave the call in
    // place, so that it can still be refused properly.
    for (const StatusCode status : {100, 180, 200, 299, 700}) {
        Answering s;
        EXPECT_FALSE(call::reject(s.agent, s.call, status, s.now())) << status;
        EXPECT_TRUE(s.replies().empty()) << status;
        EXPECT_EQ(s.agent.calls.size(), 1U) << status;
        EXPECT_TRUE(of_kind<ev::CallEnded>(s.events()).empty()) << status;
    }
}

TEST(SetHeaders, ARefusedFieldKeepsTheEarlierListAndAnEmptyListClears) {
    Answering s;
    ASSERT_TRUE(call::set_headers(s.agent, s.call, std::vector<custom_headers::Field>{{"X-A", "1"}}));
    // The first two fields are acceptable and only the third is refused, yet neither of them is
    // stored: the list is replaced as a whole or not at all.
    const auto refused = call::set_headers(s.agent, s.call,
                                           std::vector<custom_headers::Field>{{"X-B", "2"}, {"X-C", "3"}, {"CSeq", "4"}});
    EXPECT_EQ(error_text(refused),
              "cannot take the header field: CSeq is written by the stack itself, and a second line of it is a message "
              "the two ends read differently");
    EXPECT_EQ(s.record().headers, (std::vector<HeaderField>{{"X-A", "1"}}));
    // An empty list is a valid value, not an error, and is the way to take the fields back.
    ASSERT_TRUE(call::set_headers(s.agent, s.call, std::vector<custom_headers::Field>{}));
    EXPECT_TRUE(s.record().headers.empty());
    EXPECT_EQ(error_text(call::set_headers(s.agent, s.call + 1, std::vector<custom_headers::Field>{})), "no such call");
}

TEST(Redirect, TargetsWithQValuesAndTheDiversionReason) {
    // The INVITE has been diverted once before, so the redirect has to add its own entry and keep
    // this one.
    Answering s("Diversion: <sip:older@example.com>;reason=unconditional;counter=1\n");
    call::Redirect r;
    r.status = 302;
    // The weight is given in thousandths, so 1000 is written as q=1 and 500 as q=0.5. A target
    // without a weight gets no parameter at all, which differs from a weight of 0, written as 0.0.
    redirect::take_targets(r, {*uri::parse_owned("sip:a@example.com"), 1000});
    redirect::take_targets(r, {*uri::parse_owned("sip:b@example.com"), 500});
    redirect::take_targets(r, {*uri::parse_owned("sip:c@example.com"), std::nullopt});
    redirect::take_targets(r, {*uri::parse_owned("sip:d@example.com"), 0});
    call::store_redirect_text(r, "no answer");
    ASSERT_TRUE(call::redirect(s.agent, s.call, r, s.now()));
    const RawMessage moved = s.reply();
    EXPECT_EQ(ua_status(moved), 302);
    EXPECT_EQ(ua_header(moved, HeaderName::Tag::Contact),
              "<sip:a@example.com>;q=1, <sip:b@example.com>;q=0.5, <sip:c@example.com>, <sip:d@example.com>;q=0.0");
    const auto diversions = message::header_values_named(moved, "Diversion");
    ASSERT_EQ(diversions.size(), 2U);
    // The newest diversion comes first, and it names the address the call was for. The reason
    // holds a space and therefore has to be quoted; the older entry below it is passed on
    // unchanged.
    EXPECT_EQ(diversions[0], "<sip:alice@192.0.2.1>;reason=\"no answer\";counter=1");
    EXPECT_EQ(diversions[1], "<sip:older@example.com>;reason=unconditional;counter=1");
    EXPECT_TRUE(s.agent.calls.empty());
}

TEST(Redirect, AReasonThatIsATokenIsWrittenAsIs) {
    Answering s;
    call::Redirect r;
    r.status = 301;
    redirect::take_targets(r, {*uri::parse_owned("sip:a@example.com"), std::nullopt});
    // A hyphen is allowed in a token, so this reason needs no quotes, unlike "no answer" above.
    call::store_redirect_text(r, "user-busy");
    ASSERT_TRUE(call::redirect(s.agent, s.call, r, s.now()));
    EXPECT_EQ(message::header_values_named(s.reply(), "Diversion").at(0),
              "<sip:alice@192.0.2.1>;reason=user-busy;counter=1");
}

TEST(Redirect, NoTargetsIsOnlyA380) {
    {
        Answering s;
        call::Redirect r;
        // A 380 points to another service and not to another address, so an empty target list is
        // accepted for it.
        r.status = 380;
        ASSERT_TRUE(call::redirect(s.agent, s.call, r, s.now()));
        const RawMessage alternative = s.reply();
        EXPECT_EQ(ua_status(alternative), 380);
        EXPECT_FALSE(message::header_value(alternative, HeaderName::Tag::Contact));
    }
    {
        Answering s;
        call::Redirect r;
        r.status = 302;
        EXPECT_EQ(error_text(call::redirect(s.agent, s.call, r, s.now())),
                  "a 302 with no Contact to name is not a redirection");
        EXPECT_TRUE(s.replies().empty());
        // The refused redirect leaves the call standing, so the application can still answer or
        // reject it.
        EXPECT_EQ(s.agent.calls.size(), 1U);
    }
    // Only the 3xx class passes, with both of its ends included.
    EXPECT_FALSE(redirect::check_status(299));
    EXPECT_TRUE(redirect::check_status(300));
    EXPECT_TRUE(redirect::check_status(399));
    EXPECT_FALSE(redirect::check_status(400));
}

TEST(Redirect, QValueTexts) {
    const std::pair<std::uint16_t, std::string_view> cases[] = {
        {1000, "1"}, {1500, "1"}, {500, "0.5"}, {50, "0.05"}, {5, "0.005"}, {0, "0.0"}, {999, "0.999"}, {120, "0.12"}};
    // The weight is thousandths written as a decimal: 50 becomes 0.050 and, with the trailing zero
    // cut, 0.05. Anything from 1000 up is 1, since a q-value cannot be larger, and 0 keeps one
    // decimal.
    for (const auto& [q, text] : cases) EXPECT_EQ(call::q_text(q), text) << q;
}

TEST(Answer, ACallAwaitingItsVerdictCanBeNeitherRungNorAnswered) {
    stir::PassportClaims claims;
    claims.orig = "12155551212";
    // The same number stands in the To field of the INVITE below.
    claims.dest = stir::passport::dest_for_number("12155551213");
    claims.iat = 1767225600;
    claims.attestation = stir::Attestation::B;
    auto signer = stir::signer::create(ByteView(std::vector<std::uint8_t>(32, 0x22)), "https://cert.example.org/chain.pem");
    ASSERT_TRUE(signer);
    const auto identity = stir::passport::sign_identity(**signer, claims);
    ASSERT_TRUE(identity);
    // The account refuses what does not verify, so the Identity is checked and its certificate fetched first.
    Answering s("Identity: " + *identity + "\n", std::string(kOffer), "<sip:+12155551213@192.0.2.1;user=phone>", 2);
    // Verification started while the INVITE was being accepted, so it is already pending when the
    // fixture is done.
    ASSERT_TRUE(s.agent.verification.is_pending(s.call));
    EXPECT_EQ(s.record().state, CallState::Incoming);
    // Both calls are refused while the verdict is open, and nothing goes out. A response now would
    // come before the decision whether the caller is let through at all.
    EXPECT_EQ(error_text(call::ring(s.agent, s.call, SharedBytes(), s.now())), "the call is incoming");
    EXPECT_EQ(error_text(call::answer(s.agent, s.call, bytes(kAnswer), s.now())), "the call is incoming");
    EXPECT_TRUE(s.replies().empty());

    // The certificate never comes: at the end of the wait the verdict refuses the call (RFC 8224 section 6.2.2).
    const auto wake = next_deadline(s.agent);
    ASSERT_TRUE(wake);
    // The agent has to ask to be woken for the end of the wait. With a later deadline, or none,
    // the caller would get no verdict in time.
    EXPECT_LE(*wake, ua_ms(4000));
    // The wait is checked to the millisecond: still pending at 3999, over at 4000.
    s.advance_to(3999);
    EXPECT_TRUE(s.agent.verification.is_pending(s.call));
    s.advance_to(4000);
    EXPECT_FALSE(s.agent.verification.is_pending(s.call));
    const auto events = s.events();
    const auto verified = of_kind<ev::CallerVerified>(events);
    ASSERT_EQ(verified.size(), 1U);
    EXPECT_EQ(verified[0].verification->failure, std::optional(stir::VerificationFailure::CertificateUnavailable));
    // The application hears the verdict and the end of the call, but is never offered the call
    // itself.
    EXPECT_TRUE(of_kind<ev::IncomingCall>(events).empty());
    EXPECT_EQ(of_kind<ev::CallEnded>(events).size(), 1U);
    EXPECT_EQ(ua_status(s.reply()), 436);
    EXPECT_TRUE(s.agent.calls.empty());
}

TEST(InDialogAnswer, ThisEndsOwnTransactionsCannotBeAnswered) {
    Answering s;
    // The key names a request sent from here, to which this end is not the one to respond. The
    // check comes before the endpoint is asked, and its error speaks of the call's state, not of
    // the key.
    const auto r = call::respond_in_dialog(s.agent, s.call,
                                           RequestKey{RequestKey::Kind::NonInviteClient, {}},
                                           builder::ResponseSpec(message::StatusCode{200}), s.now());
    EXPECT_EQ(error_text(r), "the call is not up and the far end cannot take an UPDATE");
}

TEST(InDialogAnswer, BusyResponseWaitsZeroToTenSeconds) {
    Answering s;
    std::set<std::uint32_t> seen;
    // There are eleven possible values. If they are drawn evenly, 400 draws miss one of them with
    // a chance of about 3 in 10^16, so the count below is a sound check that both 0 and 10 occur.
    for (int i = 0; i < 400; ++i) {
        const auto spec = renegotiate::busy_response(s.agent);
        EXPECT_EQ(spec.status.value, 500);
        ASSERT_EQ(spec.extra_headers.size(), 1U);
        const std::uint32_t n = static_cast<std::uint32_t>(std::stoul(spec.extra_headers[0].value));
        EXPECT_LE(n, 10U);
        // The number is turned back into text and compared, because stoul alone would also accept
        // leading zeros or text after the digits.
        EXPECT_EQ(spec.extra_headers[0].value, std::to_string(n));  // no leading zeros
        seen.insert(n);
    }
    EXPECT_EQ(seen.size(), 11U);
}

TEST(InDialogAnswer, SessionEventCarriesBothFlagsAndTheDescriptionsThatExist) {
    Answering s;
    // Only the far end's hold is set, so that mixing up the two flags in the event would show.
    s.record().held_there = true;
    call::queue_session_event(s.agent, s.call);
    call::queue_session_event(s.agent, s.call + 9);  // nothing for an unknown call
    const auto changed = of_kind<ev::SessionChanged>(s.events());
    ASSERT_EQ(changed.size(), 1U);
    EXPECT_FALSE(changed[0].hold.local);
    EXPECT_TRUE(changed[0].hold.remote);
    // Nothing has been answered yet, so this end has no description; the far end's is the offer
    // from its INVITE.
    EXPECT_FALSE(changed[0].local);
    ASSERT_TRUE(changed[0].remote);
    EXPECT_NE(changed[0].remote->find("m=audio 40000"), std::string::npos);
}

TEST(GruuOption, OnlyTheFirstSupportedOfACallWhoseAccountHasAnInstance) {
    Answering s;
    // The one-letter name is the compact form of Supported, so the list holds that field twice and
    // only the first may change.
    std::vector<HeaderField> h = {{"Allow", "INVITE"}, {"Supported", "timer"}, {"k", "100rel"}};
    // The account has no instance yet, so the list stays as it is.
    call::add_gruu_option(s.agent, s.call, h);
    EXPECT_EQ(h[1].second, "timer");
    s.agent.accounts.at(s.account).has_instance = true;
    s.agent.accounts.at(s.account).instance_id = "urn:uuid:00000000-0000-1000-8000-000000000001";
    // Called twice on purpose: each call appends, so a caller has to run it once for each list of
    // headers.
    call::add_gruu_option(s.agent, s.call, h);
    call::add_gruu_option(s.agent, s.call, h);
    EXPECT_EQ(h[1].second, "timer, gruu, gruu");  // not searched for one already there
    EXPECT_EQ(h[2].second, "100rel");
    std::vector<HeaderField> none = {{"Allow", "INVITE"}};
    // Without a Supported field none is created here; a response that needs one must get it
    // elsewhere.
    call::add_gruu_option(s.agent, s.call, none);
    EXPECT_EQ(none, (std::vector<HeaderField>{{"Allow", "INVITE"}}));
}

TEST(InDialogAnswer, GruuGoesOnlyOnA2xxToAReinviteAndThe2xxAwaitsItsAck) {
    Answering s;
    s.agent.accounts.at(s.account).has_instance = true;
    s.agent.accounts.at(s.account).instance_id = "urn:uuid:00000000-0000-1000-8000-000000000001";
    const SlotHandle invite = *s.record().invite_server_transaction;
    // The first INVITE's transaction is used here, as a re-INVITE would be answered under a key of
    // the same kind.
    const RequestKey key{RequestKey::Kind::InviteServer, invite};
    // A refusal carries nothing of its own and sets nothing.
    ASSERT_TRUE(call::respond_in_dialog(s.agent, s.call, key, builder::ResponseSpec(message::StatusCode{488}), s.now()));
    const RawMessage refused = s.reply();
    EXPECT_EQ(ua_status(refused), 488);
    EXPECT_FALSE(message::header_value(refused, HeaderName::Tag::Supported));
    // Only a 2xx has to wait for an ACK at the call level, so a 488 must leave this unset.
    EXPECT_FALSE(s.record().ack_pending);
    // The transaction has answered: a second response is refused by the endpoint.
    EXPECT_FALSE(call::respond_in_dialog(s.agent, s.call, key, builder::ResponseSpec(message::StatusCode{200}), s.now()));
}

TEST(InDialogAnswer, A2xxOnAnInviteTransactionCarriesGruuLast) {
    Answering s;
    s.agent.accounts.at(s.account).has_instance = true;
    s.agent.accounts.at(s.account).instance_id = "urn:uuid:00000000-0000-1000-8000-000000000001";
    const SlotHandle invite = *s.record().invite_server_transaction;
    // The response is built without a Supported field. For a 2xx, respond_in_dialog then adds one
    // holding just "gruu", whereas add_gruu_option only extends a field that is there.
    auto spec = builder::response_with_contact(builder::ResponseSpec(message::StatusCode{200}), "<sip:alice@192.0.2.1>");
    spec = builder::response_add_header(std::move(spec), HeaderName::Tag::Allow, kAllow);
    ASSERT_TRUE(call::respond_in_dialog(s.agent, s.call, RequestKey{RequestKey::Kind::InviteServer, invite}, spec, s.now()));
    const RawMessage ok = s.reply();
    EXPECT_EQ(ua_header(ok, HeaderName::Tag::Supported), "gruu");
    // Recording the transaction here is what lets the call layer match the ACK, as it does for a
    // call's first 200.
    EXPECT_EQ(s.record().ack_pending, std::optional<SlotHandle>(invite));
}

}  // namespace
}  // namespace brenvo::agent::test

namespace brenvo::agent::test {
namespace {

TEST(Answer, AnsweringACallThatReplacesAnotherEndsTheOther) {
    Answering s;
    const CallHandle original = s.call;
    // The original call is up (RFC 3891: a confirmed dialog from the same peer may be replaced).
    ASSERT_TRUE(call::ring(s.agent, original, SharedBytes(), s.now()));
    // Ringing created the early dialog, and its To tag is this end's half of the dialog id that
    // Replaces has to name.
    const RawMessage ringing = s.reply();
    const auto to = message::to(ringing);
    ASSERT_TRUE(to);
    const auto tag = message::header::tag_param(*to);
    ASSERT_TRUE(tag);
    // The state is set by hand in place of an answer and its ACK.
    s.record().state = CallState::Confirmed;

    FarRequest r;
    r.method = "INVITE";
    r.call_id = "ans-2";
    r.branch = "z9hG4bKans2";
    r.from_tag = "caller2";
    // In Replaces the tags are seen from the receiver of the INVITE: to-tag is this end's own, and
    // from-tag is the "caller" tag the fixture put in From. Call-ID and both tags together must
    // match the first call.
    r.extra = "Contact: <sip:carol@198.51.100.7:5060>\nReplaces: ans-1;to-tag=" + tag->into_string() +
              ";from-tag=caller\n";
    const std::string wire = ua_crlf(r.text());
    ASSERT_TRUE(drive(s.agent, ua::input::Datagram{ua_addr("198.51.100.7:5060"), s.local, as_bytes(wire), 0}, s.now()));
    for (auto& e : s.events()) {
        if (auto* u = std::get_if<ev::Unclaimed>(&e)) (void)call::accept_invite(s.agent, std::move(u->event), s.now());
    }
    ASSERT_EQ(s.agent.calls.size(), 2U);
    // The map is ordered by handle, so the last entry is the newer call, given that handles grow.
    const CallHandle replacing = s.agent.calls.rbegin()->first;
    (void)s.replies();

    ASSERT_TRUE(call::answer(s.agent, replacing, bytes(kAnswer), s.now()));
    const auto events = s.events();
    const auto replaced = of_kind<ev::CallReplaced>(events);
    ASSERT_EQ(replaced.size(), 1U);
    EXPECT_EQ(replaced[0].call, replacing);
    EXPECT_EQ(replaced[0].replaced, original);
    // The link is cleared once it has been acted on, so the other call is not ended a second time.
    EXPECT_FALSE(s.agent.calls.at(replacing).replaced_call);
    // The other call is hung up: it leaves Confirmed (a BYE goes, or it has ended already).
    const auto* other = call::find(s.agent, original);
    EXPECT_TRUE(other == nullptr || other->state == CallState::Terminating);
    // The BYE may stand beside the 200 for the new call, so the messages are searched and not
    // counted.
    bool bye = false;
    for (const auto& m : s.replies()) bye = bye || (m.is_request() && m.method_text() == "BYE");
    EXPECT_TRUE(bye);
}

// Regression: a call whose INVITE came on a connection that then closed never ended on this side: the 2xx
// waited for an ACK nothing timed any more, and an unanswered call could be neither answered nor refused.
// An unanswered one now waits 64*T1 for the INVITE's repeat over a new connection, and ends then without it.
TEST(Answer, ACallWhoseConnectionClosesEndsUnlessItsAckStillComes) {
    struct Case {
        const char* name;
        bool answer;   // answered before the connection closes
        bool hang_up;  // the application hangs up after the close
        bool ack;      // the ACK comes afterwards over UDP
        bool ends_at_once;
        bool ends_at_ack_timeout;
    };
    const Case cases[] = {
        {"unanswered, no repeat of the INVITE", false, false, false, false, true},
        {"answered, never acknowledged", true, false, false, false, true},
        {"answered, hung up, never acknowledged", true, true, false, false, true},
        {"answered, acknowledged over another transport", true, false, true, false, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        SoloAgent s;
        const AccountId account = s.add_account("sip:alice@192.0.2.1");
        s.agent.accounts.set_contact_uri(account, "sip:alice@192.0.2.1");
        constexpr endpoint::TransportId kStream = 1;
        // The stream has to be known to the agent before bytes can arrive on it. Later the same id
        // says which connection closed.
        ASSERT_TRUE(drive(s.agent, ua::input::Bound{kStream, Protocol::Tcp, s.local, ua_addr("198.51.100.7:40000")},
                          s.now()));
        FarRequest r;
        r.method = "INVITE";
        r.call_id = "lost-1";
        r.extra = "Contact: <sip:carol@198.51.100.7:5060;transport=tcp>\nContent-Type: application/sdp\n";
        r.body = std::string(kOffer);
        // The text ends with the body here, so it is cut off by its length, the head alone is
        // converted, and the body is put back with its own CRLFs.
        std::string wire = ua_crlf(r.text().substr(0, r.text().size() - r.body.size())) + r.body;
        // The Via has to name the transport the request really uses. Both texts are 11 characters
        // long, so nothing else moves.
        wire.replace(wire.find("SIP/2.0/UDP"), 11, "SIP/2.0/TCP");
        ASSERT_TRUE(drive(s.agent, ua::input::Stream{kStream, as_bytes(wire)}, s.now()));
        for (auto& e : s.events()) {
            if (auto* u = std::get_if<ev::Unclaimed>(&e)) (void)call::accept_invite(s.agent, std::move(u->event), s.now());
        }
        ASSERT_EQ(s.agent.calls.size(), 1U);
        const CallHandle call = s.agent.calls.begin()->first;
        std::string tag;
        if (k.answer) {
            ASSERT_TRUE(call::answer(s.agent, call, bytes(kAnswer), s.now()));
            for (const RawMessage& m : s.sent_messages()) {
                // The 100 Trying may be among the messages; only the 200 is wanted here, for the
                // To tag this end chose.
                if (ua_status(m) != 200) continue;
                const std::string to = ua_header(m, HeaderName::Tag::To);
                // Skips the five characters of ";tag=". The rest of the field is taken as the tag,
                // so this relies on no parameter following it.
                tag = to.substr(to.find(";tag=") + 5);
            }
            ASSERT_FALSE(tag.empty());
        }
        (void)s.sent();
        (void)s.events();

        s.now_ms = 100;
        ASSERT_TRUE(drive(s.agent, ua::input::Closed{kStream}, s.now()));
        if (k.hang_up) {
            EXPECT_TRUE(call::hangup(s.agent, call, s.now()));
        }
        auto ended = of_kind<ev::CallEnded>(s.events());
        // Neither the closing of the connection nor a hangup after it may end the call yet: an ACK
        // or a repeated INVITE can still arrive by another way.
        ASSERT_EQ(ended.size(), k.ends_at_once ? 1U : 0U);
        if (k.ends_at_once) {
            EXPECT_EQ(ended[0].reason, CallEndCause::Unreachable);
            EXPECT_TRUE(s.agent.calls.empty());
            continue;
        }
        if (k.ack) {
            // The ACK of a 2xx is a transaction of its own and therefore gets a new branch. The
            // Call-ID and From tag stay those of the INVITE, and the To tag is added, so that it
            // finds the dialog.
            FarRequest ack = r;
            ack.method = "ACK";
            ack.branch = "z9hG4bKack1";
            ack.to_tag = tag;
            ack.extra.clear();
            ack.body.clear();
            s.now_ms = 1000;
            ASSERT_TRUE(s.request(ack));
            EXPECT_EQ(of_kind<ev::CallConfirmed>(s.events()).size(), 1U);
        }
        // 64 T1 after the 2xx the wait for its ACK is over, and 64 T1 after the close the wait for a repeat.
        s.advance_to(31'000);
        // With T1 at 500 ms, 64 T1 is 32 s. The 200 went out at 0 ms and the close came at 100 ms,
        // so the waits end at 32 000 and 32 100 ms. At 31 000 both are still running, and the
        // second step is past both.
        EXPECT_TRUE(of_kind<ev::CallEnded>(s.events()).empty());
        s.advance_to(32'100);
        ended = of_kind<ev::CallEnded>(s.events());
        ASSERT_EQ(ended.size(), k.ends_at_ack_timeout ? 1U : 0U);
        if (k.ends_at_ack_timeout) {
            EXPECT_EQ(ended[0].reason, CallEndCause::Unreachable);
            EXPECT_TRUE(s.agent.calls.empty());
        } else {
            // The ACK over another transport is enough: the call stays up although the connection
            // it began on is gone.
            ASSERT_EQ(s.agent.calls.size(), 1U);
            EXPECT_EQ(s.agent.calls.at(call).state, CallState::Confirmed);
        }
    }
}

}  // namespace
}  // namespace brenvo::agent::test
