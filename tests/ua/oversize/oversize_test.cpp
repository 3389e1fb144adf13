// Requests parked for a stream transport: the failure text, the shortened
// offer of a challenged INVITE, the 10 s wait that runs from the first pass
// that found something parked, and what its end and a failed stream give up.

#include <gtest/gtest.h>

#include "../agent_pair.h"
#include "core/auth/digest.h"
#include "ua/oversize.h"

namespace {

using namespace brenvo;
using namespace brenvo::agent;
using namespace brenvo::agent::test;

// Exercises requests that are too large for a datagram, first through text functions that need no
// agent, then through a SoloAgent on a simulated clock. Most agent tests skip the sending: they
// set parked or held fields in the agent's records by hand, or enqueue transport waits, and then
// run a pass or call the oversize functions directly. Results are read back as events and as
// cleared state, since a request given up must leave no flag, deadline or queue entry behind.
// Reading sent messages or events empties them, so an extra read before a step limits the next
// read to what that step caused.
TEST(Oversize, FailureTextNamesTheLatestSizes) {
    EXPECT_EQ(oversize::failure_text(std::nullopt),
              "request is over the datagram limit of RFC 3261 section 18.1.1, and no stream transport carried it");
    EXPECT_EQ(oversize::failure_text(OversizeRequest{1432, 1299}),
              "request of 1432 bytes is over the 1299-byte datagram limit of RFC 3261 section 18.1.1, and no stream "
              "transport carried it");
}

// shorten_offer keeps one a=crypto line per section and returns nullopt when no section has more
// than one, which tells the caller that nothing was gained. AES_CM_128_HMAC_SHA1_80 wins wherever
// it stands in the section; without it the first line stays. The kept line is copied as it is, tag
// included.
TEST(Oversize, OfferKeepsOneCryptoLinePerSection) {
    const std::string k80 = "a=crypto:2 AES_CM_128_HMAC_SHA1_80 inline:BBBB\r\n";
    const std::string k32 = "a=crypto:1 AES_CM_128_HMAC_SHA1_32 inline:AAAA\r\n";
    const std::string k256 = "a=crypto:3 AES_256_CM_HMAC_SHA1_80 inline:CCCC\r\n";
    const std::string head = "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\n";
    const std::string audio = "m=audio 4000 RTP/SAVP 0\r\n";
    const std::string video = "m=video 4002 RTP/SAVP 96\r\n";
    struct Case {
        const char* name;
        std::string body;
        std::optional<std::string> shortened;
    };
    // In the first case the line tagged 2 wins over 1 and 3. The AES_256_CM suite also ends in 80
    // but is not the preferred one; it stays in the second case as the first line. If the glued
    // suite counted, its line would displace the first.
    const Case cases[] = {
        {"the 80-bit suite is kept", head + audio + k32 + k80 + k256, head + audio + k80},
        {"without it the first is kept", head + audio + k256 + k32, head + audio + k256},
        {"one per section is left whole", head + audio + k32 + video + k80, std::nullopt},
        {"each section on its own", head + audio + k32 + k80 + video + k256 + k32 + "a=rtpmap:96 VP8/90000\r\n",
         head + audio + k80 + video + k256 + "a=rtpmap:96 VP8/90000\r\n"},
        // Session-level lines are a section of their own; a last line without LF counts.
        {"session level and no final LF", "v=0\n" + k32 + "a=crypto:9 AES_CM_128_HMAC_SHA1_80 x", "v=0\na=crypto:9 AES_CM_128_HMAC_SHA1_80 x"},
        // The suite must stand between spaces; a crypto line is at least its 9-byte prefix.
        {"suite glued to a parameter", head + audio + k32 + "a=crypto:2 AES_CM_128_HMAC_SHA1_80|x\r\n",
         head + audio + k32},
        {"no crypto", head + audio, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(oversize::shorten_offer(c.body), c.shortened) << c.name;
}

// Runs the whole path on a real endpoint: send, challenge, shorten, resend. The offer has two
// crypto lines in one section, so there is exactly one to drop.
TEST(Oversize, ChallengedInviteIsResentWithTheShortenedOffer) {
    SoloAgent s;
    const std::string offer =
        "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\nm=audio 4000 RTP/SAVP 0\r\n"
        "a=crypto:1 AES_CM_128_HMAC_SHA1_32 inline:AAAA\r\na=crypto:2 AES_CM_128_HMAC_SHA1_80 inline:BBBB\r\n";
    auto spec = builder::request_new(*message::parse_method("INVITE"), *uri::parse_owned("sip:bob@198.51.100.7"), 0,
                                     ua_addr("198.51.100.7:5060"));
    spec = builder::request_with_to(std::move(spec), "<sip:bob@198.51.100.7>");
    spec = builder::request_with_from(std::move(spec), "<sip:alice@192.0.2.1>");
    spec = builder::request_with_contact(std::move(spec), "<sip:alice@192.0.2.1>");
    spec = builder::request_with_body(std::move(spec), "application/sdp", SharedBytes(as_bytes(offer)));
    auto sent = s.agent.endpoint.send_invite(spec, s.now());
    ASSERT_TRUE(sent) << sent.error().message();
    // The endpoint's maps know the request by transaction kind and id, so the id returned by
    // send_invite has to be paired with InviteClient to find it again.
    const RequestKey key{endpoint::TransactionId::Kind::InviteClient, *sent};
    const RawMessage invite = s.sent_messages().at(0);
    ASSERT_TRUE(s.datagram(s.answer(invite, 407, "Proxy-Authenticate: Digest realm=\"example.com\", nonce=\"n1\"\n")));
    s.sent();  // the ACK of the 407

    // Shortening changes the INVITE held under this key, so it has to run after the challenge and
    // before the resend, which takes its body from the held request.
    ASSERT_TRUE(oversize::shorten_held_invite(s.agent.endpoint, key));
    auto resent = s.agent.endpoint.resend_with_credentials(
        key, auth::password_credentials(1, "alice", as_bytes(std::string_view("pw"))), s.now());
    ASSERT_TRUE(resent) << resent.error().message();
    const auto out = s.sent_messages();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].body(), *oversize::shorten_offer(offer));
    // A request repeated with credentials is a new transaction, so its CSeq number goes up by one.
    EXPECT_EQ(ua_header(out[0], message::HeaderName::Tag::CSeq), "2 INVITE");
    // Nothing is left to shorten a second time, and no entry is left behind.
    EXPECT_FALSE(oversize::shorten_held_invite(s.agent.endpoint, key));
}

TEST(Oversize, WaitRunsFromTheFirstPassThatFoundSomethingParked) {
    SoloAgent s;
    SubscriptionRecord sub;
    // The flag alone makes the subscription count as parked; no SUBSCRIBE has to be sent first.
    sub.parked = true;
    s.agent.subscriptions.emplace(4, sub);
    s.advance_to(1000);
    // The pass at 1000 ms is the first to see the flag, so the deadline is 1000 + 10000 = 11000
    // ms.
    EXPECT_EQ(s.agent.stream_wait_deadline, ua_ms(11000));
    // A second parked request 5 s later keeps the first deadline.
    PendingMessage m;
    m.parked = true;
    s.agent.messages.emplace(2, m);
    s.advance_to(6000);
    EXPECT_EQ(s.agent.stream_wait_deadline, ua_ms(11000));
    // The wait must also show up in the agent's next deadline, or nothing would wake the agent to
    // end it.
    EXPECT_EQ(next_deadline(s.agent), ua_ms(11000));
    s.events();
    // Reaching the deadline exactly already ends the wait. Both requests go in this one pass,
    // although the message had waited only 5 s.
    s.advance_to(11000);
    const auto events = s.events();
    const auto ended = of_kind<ev::SubscriptionEnded>(events);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].subscription, 4u);
    EXPECT_EQ(ended[0].reason, SubscriptionEnd::Refused);
    EXPECT_EQ(ended[0].status, std::optional<StatusCode>(513));
    const auto sent = of_kind<ev::MessageSent>(events);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].message, 2u);
    EXPECT_EQ(sent[0].status, 513);
    EXPECT_FALSE(s.agent.stream_wait_deadline);
    EXPECT_FALSE(oversize::has_parked(s.agent));
}

// A registration counts as parked while it is held for retry with its challenge kept in
// settlement. Giving up has to clear both fields, or a later pass would report the failure again.
TEST(Oversize, ParkedRegisterGivesUpUnreachableWithoutRetry) {
    SoloAgent s;
    const AccountId id = s.add_account("sip:alice@example.com", "198.51.100.20:5060");
    RegistrationRecord& r = s.agent.registrations[id];
    r.state = RegistrationState::Registering;
    r.held_for_retry = true;
    r.settlement = ua_message("SIP/2.0 401 Unauthorized\nContent-Length: 0\n\n");
    ASSERT_TRUE(oversize::has_parked(s.agent));
    ASSERT_TRUE(oversize::has_waiting(s.agent));
    // This settles the registration at once; the clock has not moved towards the end of any wait.
    oversize::dispatch_request(s.agent, s.now());
    const auto failed = of_kind<ev::RegistrationFailed>(s.events());
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].reason, RegistrationFailure::Unreachable);
    // The status is the 513 made here, not the stored 401, and the event carries no response
    // either.
    EXPECT_EQ(failed[0].status, std::optional<StatusCode>(513));
    EXPECT_FALSE(failed[0].retry_in);
    EXPECT_FALSE(failed[0].response);
    EXPECT_FALSE(s.agent.registrations.at(id).held_for_retry);
    EXPECT_FALSE(s.agent.registrations.at(id).settlement);
    // The sweep does not settle it a second time.
    s.advance_to(1);
    EXPECT_TRUE(of_kind<ev::RegistrationFailed>(s.events()).empty());
}

// Waiting is wider than parked: entries in transport_waits count for has_waiting but not for
// has_parked. The failure path must therefore handle them even when no record is parked.
TEST(Oversize, FailedStreamFailsWaitingSessionChangesWithNothingParked) {
    SoloAgent s;
    transport_wait::enqueue(s.agent, transport_wait::SessionChange{9});
    // An in-dialog request: dropped.
    transport_wait::enqueue(s.agent, transport_wait::InDialog{"refer;id=1", builder::DialogRequestSpec{}, DialogId{{1, 0}}, 1});
    ASSERT_TRUE(oversize::has_waiting(s.agent));
    EXPECT_FALSE(oversize::has_parked(s.agent));
    oversize::retry_after_failure(s.agent, s.now());
    const auto failed = of_kind<ev::SessionChangeFailed>(s.events());
    // One event for two entries: only the session change is reported this way, under call 9.
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].call, 9u);
    EXPECT_EQ(failed[0].status, std::optional<StatusCode>(513));
    EXPECT_TRUE(s.agent.transport_waits.empty());
    EXPECT_FALSE(oversize::has_waiting(s.agent));
}

}  // namespace
