// Sends that no longer fit a datagram while no stream transport is open: a
// challenged INVITE whose answer with credentials waits, goes out on the stream
// once one is bound and otherwise, when the wait ends, goes out with a shortened
// offer or ends Unreachable with 513; a PRACK, an ACK or a BYE waits on the
// transport-wait list; a challenged request inside the call waits the same way,
// and fails its digit when it can no longer be answered.

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "../call_harness.h"
#include "core/auth/digest.h"
#include "ua/accounts.h"
#include "ua/call/hangup.h"
#include "ua/challenges.h"
#include "ua/dtmf.h"
#include "ua/oversize.h"
#include "ua/transport_wait.h"

namespace {

using namespace brenvo;
using namespace brenvo::agent;
using namespace brenvo::agent::test;

// A 30-byte key in base64, 40 characters.
constexpr std::string_view kKey = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNk";

std::string crypto_line(int tag, std::string_view suite) {
    return "a=crypto:" + std::to_string(tag) + " " + std::string(suite) + " inline:" + std::string(kKey) +
           "|2^20|1:32\n";
}

// An SRTP offer padded so that the INVITE carrying it is `invite_bytes` long
// on the wire (the padding is one attribute line).
std::string offer_with(const std::string& crypto, std::size_t pad) {
    return "v=0\no=- 1 1 IN IP4 192.0.2.1\ns=-\nc=IN IP4 192.0.2.1\nt=0 0\nm=audio 30000 RTP/SAVP 0\n" + crypto +
           "a=x-pad:" + std::string(pad, 'p') + "\n";
}

struct ParkedCall : CallerAgent {
    CallHandle call = 0;
    RawMessage invite = ua_message("SIP/2.0 599 None\nContent-Length: 0\n\n");

    // Places a call whose INVITE is `invite_bytes` long and answers it with a 407.
    explicit ParkedCall(const std::string& crypto, std::size_t invite_bytes = 1250) {
        account_record().credentials = std::make_shared<const auth::AuthCredentials>(
            auth::password_credentials(0, "alice", as_bytes(std::string_view("secret"))));
        // Measured once with no padding, then padded to the size wanted.
        const std::size_t bare = size_of_invite(crypto, 0);
        EXPECT_LT(bare, invite_bytes);
        PlaceRequest r = request();
        r.offer = sdp_bytes(offer_with(crypto, invite_bytes - bare));
        std::tie(call, invite) = place(r);
        EXPECT_EQ(invite.bytes().size(), invite_bytes);
        respond(invite, 407, "far", "Proxy-Authenticate: Digest realm=\"example.com\", nonce=\"" +
                                        std::string(64, 'n') + "\", qop=\"auth\"\n");
    }

    std::size_t size_of_invite(const std::string& crypto, std::size_t pad) {
        CallerAgent caller;
        PlaceRequest r = caller.request();
        r.offer = sdp_bytes(offer_with(crypto, pad));
        auto [c, m] = caller.place(r);
        (void)c;
        return m.bytes().size() - pad;
    }
};

std::vector<RawMessage> invites_in(const std::vector<QueuedTransmit>& out, std::optional<TransportId> over = {}) {
    std::vector<RawMessage> invites;
    for (const auto& t : out) {
        RawMessage m = ua_wire(t.text());
        if (!m.is_request() || m.method_text() != "INVITE") continue;
        if (over) {
            EXPECT_EQ(t.transport, *over);
        }
        invites.push_back(m);
    }
    return invites;
}

std::size_t crypto_lines(const RawMessage& m) {
    std::size_t n = 0;
    const std::string_view body(reinterpret_cast<const char*>(m.body().data()), m.body().size());
    for (std::size_t at = body.find("a=crypto:"); at != std::string_view::npos; at = body.find("a=crypto:", at + 1)) ++n;
    return n;
}

const std::string kOneSuite = crypto_line(1, "AES_CM_128_HMAC_SHA1_80");
const std::string kThreeSuites = crypto_line(1, "AES_CM_128_HMAC_SHA1_32") + crypto_line(2, "AES_CM_128_HMAC_SHA1_80") +
                                 crypto_line(3, "AES_256_CM_HMAC_SHA1_80");

TEST(ParkedInvite, ResendTooLargeForADatagramWaitsForAStream) {
    ParkedCall ua(kOneSuite);
    // The ACK of the 407 went out; the resend did not.
    EXPECT_TRUE(invites_in(ua.sent()).empty());
    const auto wanted = of_kind<ev::TransportWanted>(ua.events());
    ASSERT_FALSE(wanted.empty());
    for (const auto& w : wanted) {
        EXPECT_EQ(w.protocol, Protocol::Tcp);
        EXPECT_EQ(w.destination, ua_addr("198.51.100.7:5060"));
        EXPECT_GT(w.request_bytes, 1300U);
        EXPECT_EQ(w.limit_bytes, 1300U);
    }
    ASSERT_EQ(ua.agent.calls.count(ua.call), 1U);
    EXPECT_TRUE(oversize::has_parked(ua.agent));
    // The wait is armed from this pass, and until it ends the call stays.
    EXPECT_EQ(ua.agent.stream_wait_deadline, ua.now().saturating_add(Duration::from_secs(10)));
    ua.advance_to(9999);
    EXPECT_EQ(ua.agent.calls.count(ua.call), 1U);
    EXPECT_TRUE(of_kind<ev::CallEnded>(ua.events()).empty());
}

TEST(ParkedInvite, StreamBoundSendsTheResendOverIt) {
    ParkedCall ua(kOneSuite);
    (void)ua.sent();
    (void)ua.events();
    ua.now_ms = 2000;
    ASSERT_TRUE(drive(ua.agent, ua::input::Bound{5, Protocol::Tcp, ua.local, ua_addr("198.51.100.7:5060")}, ua.now()));
    const auto resent = invites_in(ua.sent(), 5);
    ASSERT_EQ(resent.size(), 1U);
    EXPECT_EQ(field(resent[0], "CSeq"), "2 INVITE");
    EXPECT_FALSE(field(resent[0], "Proxy-Authorization").empty());
    EXPECT_EQ(crypto_lines(resent[0]), 1U);
    const CallRecord& c = ua.agent.calls.at(ua.call);
    EXPECT_EQ(c.state, CallState::Calling);
    ASSERT_TRUE(c.invite_transaction);
    EXPECT_EQ(ua.agent.calls_by_invite.at(*c.invite_transaction), ua.call);
    EXPECT_TRUE(ua.agent.parked_invite_challenges.empty());
    EXPECT_FALSE(oversize::has_parked(ua.agent));
    // Nothing ends it at the old wait's end.
    ua.advance_to(12000);
    EXPECT_TRUE(of_kind<ev::CallEnded>(ua.events()).empty());
    EXPECT_EQ(ua.agent.calls.count(ua.call), 1U);
}

// Asked for once: the passes of other input while the resend waits cannot
// bring a stream, so they do not ask the application for it again.
TEST(ParkedInvite, StreamIsAskedForOnceWhileTheResendWaits) {
    ParkedCall ua(kOneSuite);
    (void)ua.sent();
    EXPECT_EQ(of_kind<ev::TransportWanted>(ua.events()).size(), 1U);
    for (int i = 0; i < 3; ++i) {
        ua.now_ms += 100;
        ASSERT_TRUE(ua.datagram("OPTIONS sip:alice@192.0.2.1:5060 SIP/2.0\n"
                                "Via: SIP/2.0/UDP 198.51.100.7:5060;branch=z9hG4bK-ask" + std::to_string(i) + "\n"
                                "From: <sip:bob@example.com>;tag=b\nTo: <sip:alice@example.com>\n"
                                "Call-ID: ask-" + std::to_string(i) + "\nCSeq: 1 OPTIONS\nMax-Forwards: 70\n"
                                "Content-Length: 0\n\n"));
    }
    // The 407 again is acknowledged again, and asks for nothing either.
    ua.respond(ua.invite, 407, "far", "Proxy-Authenticate: Digest realm=\"example.com\", nonce=\"" +
                                          std::string(64, 'n') + "\", qop=\"auth\"\n");
    EXPECT_TRUE(of_kind<ev::TransportWanted>(ua.events()).empty());
    EXPECT_TRUE(invites_in(ua.sent()).empty());
    EXPECT_TRUE(oversize::has_parked(ua.agent));
    ASSERT_TRUE(drive(ua.agent, ua::input::Bound{5, Protocol::Tcp, ua.local, ua_addr("198.51.100.7:5060")}, ua.now()));
    EXPECT_EQ(invites_in(ua.sent(), 5).size(), 1U);
    EXPECT_TRUE(of_kind<ev::TransportWanted>(ua.events()).empty());
}

TEST(ParkedInvite, WaitEndSendsTheShortenedOfferOrEndsTheCall) {
    struct Case {
        const char* name;
        std::string crypto;
        bool shortened;
    };
    const Case cases[] = {
        {"three suites, two dropped", kThreeSuites, true},
        {"one suite, nothing to drop", kOneSuite, false},
    };
    for (const Case& c : cases) {
        ParkedCall ua(c.crypto);
        (void)ua.sent();
        const auto wanted = of_kind<ev::TransportWanted>(ua.events());
        ASSERT_FALSE(wanted.empty()) << c.name;
        ua.advance_to(10000);
        const auto out = ua.sent();
        const auto events = ua.events();
        const auto ended = of_kind<ev::CallEnded>(events);
        if (c.shortened) {
            const auto resent = invites_in(out, 0);
            ASSERT_EQ(resent.size(), 1U) << c.name;
            EXPECT_EQ(crypto_lines(resent[0]), 1U) << c.name;
            EXPECT_NE(std::string_view(reinterpret_cast<const char*>(resent[0].body().data()), resent[0].body().size())
                          .find(" AES_CM_128_HMAC_SHA1_80 "),
                      std::string_view::npos)
                << c.name;
            EXPECT_FALSE(field(resent[0], "Proxy-Authorization").empty()) << c.name;
            EXPECT_TRUE(ended.empty()) << c.name;
            ASSERT_EQ(ua.agent.calls.count(ua.call), 1U) << c.name;
            EXPECT_EQ(ua.agent.calls.at(ua.call).state, CallState::Calling) << c.name;
        } else {
            EXPECT_TRUE(invites_in(out).empty()) << c.name;
            ASSERT_EQ(ended.size(), 1U) << c.name;
            EXPECT_EQ(ended[0].call, ua.call);
            EXPECT_EQ(ended[0].reason, CallEndCause::Unreachable);
            EXPECT_EQ(ended[0].status, std::optional<StatusCode>(513));
            EXPECT_FALSE(ended[0].response);
            ASSERT_EQ(ended[0].causes.size(), 1U);
            EXPECT_EQ(ended[0].causes[0].cause, std::optional<std::uint16_t>(513));
            EXPECT_EQ(ended[0].causes[0].text, oversize::failure_text(OversizeRequest{wanted.back().request_bytes,
                                                                                       wanted.back().limit_bytes}));
            EXPECT_EQ(ua.agent.calls.count(ua.call), 0U);
        }
        EXPECT_TRUE(ua.agent.parked_invite_challenges.empty()) << c.name;
        EXPECT_FALSE(ua.agent.stream_wait_deadline) << c.name;
    }
}

TEST(ParkedInvite, FailedStreamEndsTheWaitingCall) {
    ParkedCall ua(kOneSuite);
    (void)ua.sent();
    (void)ua.events();
    ASSERT_TRUE(oversize::has_waiting(ua.agent));
    oversize::retry_after_failure(ua.agent, ua.now());
    const auto ended = of_kind<ev::CallEnded>(ua.events());
    ASSERT_EQ(ended.size(), 1U);
    EXPECT_EQ(ended[0].reason, CallEndCause::Unreachable);
    EXPECT_EQ(ended[0].status, std::optional<StatusCode>(513));
    EXPECT_FALSE(oversize::has_waiting(ua.agent));
}

// A challenge left behind by a call that no longer owns its INVITE transaction:
// the sweep asks nothing for it, sends nothing and stops considering it.
TEST(ParkedInvite, ChallengeOfNoCallIsDroppedWithoutAskingForCredentials) {
    ParkedCall ua(kOneSuite);
    (void)ua.sent();
    (void)ua.events();
    ASSERT_EQ(ua.agent.parked_invite_challenges.size(), 1U);
    const RequestKey key = ua.agent.parked_invite_challenges.begin()->first;
    ASSERT_TRUE(ua.agent.parked_invite_challenges.at(key).resend_waiting);
    ASSERT_EQ(ua.agent.calls_by_invite.erase(key), 1U);

    int asked = 0;
    const credentials::Answerer answer = [&](Agent&, std::optional<AccountId>, const RequestKey&) {
        ++asked;
        return std::optional<auth::AuthCredentials>(
            auth::password_credentials(0, "alice", as_bytes(std::string_view("secret"))));
    };
    for (int sweep = 0; sweep < 2; ++sweep) {
        SCOPED_TRACE(sweep);
        credentials::retry_challenged_with(ua.agent, ua.now(), answer);
        EXPECT_EQ(asked, 0);
        EXPECT_TRUE(ua.sent().empty());
        ASSERT_EQ(ua.agent.parked_invite_challenges.count(key), 1U);
        EXPECT_FALSE(ua.agent.parked_invite_challenges.at(key).resend_waiting);
        EXPECT_FALSE(credentials::has_parked_or_waiting(ua.agent));
    }
}

}  // namespace

namespace {

// A reliable 183 whose route set makes the PRACK too large for a datagram.
std::string long_route() { return "Record-Route: <sip:198.51.100.7:5060;lr;x=" + std::string(1300, 'r') + ">\n"; }

TEST(WaitingPrack, GoesOutOnceAStreamIsBoundAndIsTrackedForTheCall) {
    CallerAgent ua;
    const auto [call, invite] = ua.place();
    ua.respond(invite, 183, "far", "Require: 100rel\nRSeq: 1\n" + long_route(), kAnswerBody);
    EXPECT_TRUE(requests_named(ua.sent_messages(), "PRACK").empty());
    EXPECT_FALSE(of_kind<ev::TransportWanted>(ua.events()).empty());
    ASSERT_EQ(ua.agent.transport_waits.size(), 1U);
    EXPECT_TRUE(std::holds_alternative<transport_wait::Prack>(ua.agent.transport_waits[0]));

    // Another pass without a stream: still waiting, on the list once, the stream not asked for again.
    ua.respond(invite, 183, "far", "Require: 100rel\nRSeq: 1\n" + long_route(), kAnswerBody);
    EXPECT_TRUE(requests_named(ua.sent_messages(), "PRACK").empty());
    EXPECT_EQ(ua.agent.transport_waits.size(), 1U);
    EXPECT_TRUE(of_kind<ev::TransportWanted>(ua.events()).empty());

    ASSERT_TRUE(drive(ua.agent, ua::input::Bound{5, Protocol::Tcp, ua.local, ua_addr("198.51.100.7:5060")}, ua.now()));
    std::vector<RawMessage> pracks;
    for (const auto& t : ua.sent()) {
        RawMessage m = ua_wire(t.text());
        if (!m.is_request() || m.method_text() != "PRACK") continue;
        EXPECT_EQ(t.transport, 5U);
        pracks.push_back(m);
    }
    ASSERT_EQ(pracks.size(), 1U);
    EXPECT_EQ(field(pracks[0], "RAck"), "1 1 INVITE");
    EXPECT_TRUE(ua.agent.transport_waits.empty());
    // Its outcomes reach the call through the request table.
    bool tracked = false;
    for (const auto& [key, entry] : ua.agent.calls_by_request) {
        if (entry.call == call && entry.method == message::Method::Tag::Prack) tracked = true;
    }
    EXPECT_TRUE(tracked);
    EXPECT_EQ(ua.agent.calls.at(call).state, CallState::EarlyMedia);
}

TEST(WaitingPrack, FailedStreamDropsItAndLeavesTheCall) {
    CallerAgent ua;
    const auto [call, invite] = ua.place();
    ua.respond(invite, 183, "far", "Require: 100rel\nRSeq: 1\n" + long_route(), kAnswerBody);
    ASSERT_EQ(ua.agent.transport_waits.size(), 1U);
    oversize::retry_after_failure(ua.agent, ua.now());
    EXPECT_TRUE(ua.agent.transport_waits.empty());
    EXPECT_TRUE(requests_named(ua.sent_messages(), "PRACK").empty());
    EXPECT_EQ(ua.agent.calls.count(call), 1U);
    EXPECT_TRUE(of_kind<ev::CallEnded>(ua.events()).empty());
}

// A confirmed call whose 200 gave a route set too long for a datagram: its ACK
// waits on the list, then its BYE behind it.
struct WaitingAckAndBye : CallerAgent {
    CallHandle call = 0;
    DialogId dialog;

    WaitingAckAndBye() {
        const auto [placed, invite] = place();
        call = placed;
        respond(invite, 200, "far", long_route(), kAnswerBody);
        EXPECT_TRUE(requests_named(sent_messages(), "ACK").empty());
        const auto bound = agent.calls.at(call).dialog;
        EXPECT_TRUE(bound);
        if (bound) dialog = *bound;
        dialog::send_bye(agent, dialog, std::nullopt, now());
        EXPECT_TRUE(requests_named(sent_messages(), "BYE").empty());
        (void)events();
    }

    // The list holds exactly the ACK, then the BYE, of the call's dialog.
    void expect_waiting() const {
        ASSERT_EQ(agent.transport_waits.size(), 2U);
        const auto* ack = std::get_if<transport_wait::AckDialog>(&agent.transport_waits[0]);
        ASSERT_NE(ack, nullptr);
        EXPECT_EQ(ack->dialog, dialog);
        const auto* bye = std::get_if<transport_wait::Bye>(&agent.transport_waits[1]);
        ASSERT_NE(bye, nullptr);
        EXPECT_EQ(bye->dialog, dialog);
    }
};

TEST(WaitingAckAndBye, SweepsWithoutAStreamRequeueEachOnceAndSendNothing) {
    WaitingAckAndBye ua;
    ua.expect_waiting();
    for (int sweep = 0; sweep < 3; ++sweep) {
        SCOPED_TRACE(sweep);
        credentials::retry_challenged(ua.agent, ua.now());
        EXPECT_TRUE(ua.sent().empty());
        ua.expect_waiting();
    }
    EXPECT_EQ(ua.agent.calls.count(ua.call), 1U);
}

TEST(WaitingAckAndBye, GoOutOnceInListOrderWhenAStreamIsBound) {
    WaitingAckAndBye ua;
    ASSERT_TRUE(drive(ua.agent, ua::input::Bound{5, Protocol::Tcp, ua.local, ua_addr("198.51.100.7:5060")}, ua.now()));
    std::vector<std::string> methods;
    for (const auto& t : ua.sent()) {
        RawMessage m = ua_wire(t.text());
        if (!m.is_request()) continue;
        EXPECT_EQ(t.transport, 5U);
        methods.emplace_back(m.method_text());
    }
    EXPECT_EQ(methods, (std::vector<std::string>{"ACK", "BYE"}));
    EXPECT_TRUE(ua.agent.transport_waits.empty());
    // Nothing is left to send again.
    credentials::retry_challenged(ua.agent, ua.now());
    EXPECT_TRUE(ua.sent().empty());
}

}  // namespace

namespace {

// A DTMF INFO of a confirmed call, challenged by the far end, whose answer with
// credentials no longer fits a datagram: the route set the 200 gave makes the
// call's in-dialog requests long.
struct ParkedInfo : CallerAgent {
    CallHandle call = 0;
    RawMessage info = ua_message("SIP/2.0 599 None\nContent-Length: 0\n\n");

    // The INFO goes out `info_bytes` long and is answered with a 407.
    explicit ParkedInfo(std::size_t info_bytes = 1150) {
        account_record().credentials = std::make_shared<const auth::AuthCredentials>(
            auth::password_credentials(0, "alice", as_bytes(std::string_view("secret"))));
        const std::size_t bare = ParkedInfo::bare_info_bytes();
        EXPECT_LT(bare, info_bytes);
        std::tie(call, info) = confirm_and_send_digit(*this, info_bytes - bare);
        EXPECT_EQ(info.bytes().size(), info_bytes);
        respond(info, 407, "far", "Proxy-Authenticate: Digest realm=\"example.com\", nonce=\"" +
                                      std::string(64, 'n') + "\", qop=\"auth\"\n");
    }

    static std::string route(std::size_t pad) {
        return "Record-Route: <sip:198.51.100.7:5060;lr;x=" + std::string(pad, 'r') + ">\n";
    }
    // Confirms a call whose route set is padded by `pad` bytes and sends the digit 5; gives the call and its INFO.
    static std::pair<CallHandle, RawMessage> confirm_and_send_digit(CallerAgent& ua, std::size_t pad) {
        const auto [placed, invite] = ua.place();
        ua.respond(invite, 200, "far", route(pad), kAnswerBody);
        (void)ua.sent_messages();
        (void)ua.events();
        EXPECT_TRUE(dtmf::send_digits(ua.agent, placed, "5", DtmfInfoFormat::DtmfRelay, 100, ua.now()));
        const auto infos = requests_named(ua.sent_messages(), "INFO");
        EXPECT_EQ(infos.size(), 1U);
        if (infos.empty()) return {placed, ua_message("SIP/2.0 599 None\nContent-Length: 0\n\n")};
        return {placed, infos.front()};
    }
    static std::size_t bare_info_bytes() {
        CallerAgent probe;
        return confirm_and_send_digit(probe, 0).second.bytes().size();
    }

    // Another pass over transport input, which runs the sweep without bringing a stream.
    void other_input(int n) {
        now_ms += 100;
        EXPECT_TRUE(datagram("OPTIONS sip:alice@192.0.2.1:5060 SIP/2.0\n"
                             "Via: SIP/2.0/UDP 198.51.100.7:5060;branch=z9hG4bK-pass" + std::to_string(n) + "\n"
                             "From: <sip:bob@example.com>;tag=b\nTo: <sip:alice@example.com>\n"
                             "Call-ID: pass-" + std::to_string(n) + "\nCSeq: 1 OPTIONS\nMax-Forwards: 70\n"
                             "Content-Length: 0\n\n"));
    }
    std::optional<RequestKey> tracked_info() const {
        std::optional<RequestKey> key;
        for (const auto& [k, entry] : agent.calls_by_request) {
            if (entry.call == call && entry.method == message::Method::Tag::Info) key = k;
        }
        return key;
    }
};

TEST(ParkedRequest, ChallengedInfoWaitsThroughPassesWithoutAStreamThenGoesOutOnItAndReportsItsDigit) {
    ParkedInfo ua;
    const auto out = ua.sent_messages();
    EXPECT_TRUE(requests_named(out, "INFO").empty());
    EXPECT_FALSE(of_kind<ev::TransportWanted>(ua.events()).empty());
    const std::optional<RequestKey> parked_key = ua.tracked_info();
    ASSERT_TRUE(parked_key);
    ASSERT_EQ(ua.agent.parked_request_challenges.count(*parked_key), 1U);
    EXPECT_TRUE(ua.agent.parked_request_challenges.at(*parked_key).resend_waiting);

    // Passes that bring no stream: the resend still does not fit, so nothing
    // goes out, the request keeps its key and the digit is not reported.
    for (int n = 0; n < 3; ++n) ua.other_input(n);
    EXPECT_TRUE(requests_named(ua.sent_messages(), "INFO").empty());
    EXPECT_EQ(ua.tracked_info(), parked_key);
    EXPECT_EQ(ua.agent.parked_request_challenges.count(*parked_key), 1U);
    EXPECT_TRUE(of_kind<ev::DtmfSent>(ua.events()).empty());

    ASSERT_TRUE(drive(ua.agent, ua::input::Bound{5, Protocol::Tcp, ua.local, ua_addr("198.51.100.7:5060")}, ua.now()));
    std::vector<RawMessage> resent;
    for (const auto& t : ua.sent()) {
        RawMessage m = ua_wire(t.text());
        if (!m.is_request() || m.method_text() != "INFO") continue;
        EXPECT_EQ(t.transport, 5U);
        resent.push_back(m);
    }
    ASSERT_EQ(resent.size(), 1U);
    EXPECT_GT(resent[0].bytes().size(), 1300U);
    EXPECT_FALSE(field(resent[0], "Proxy-Authorization").empty());
    // A dialog's CSeq may skip numbers (RFC 3261 section 12.2.1.1); it only has to grow.
    const std::string cseq = field(resent[0], "CSeq");
    EXPECT_GT(std::stoul(cseq), std::stoul(field(ua.info, "CSeq")));
    EXPECT_EQ(cseq.substr(cseq.find(' ')), " INFO");
    EXPECT_EQ(field(resent[0], "Call-ID"), field(ua.info, "Call-ID"));
    const std::optional<RequestKey> fresh = ua.tracked_info();
    ASSERT_TRUE(fresh);
    EXPECT_NE(*fresh, *parked_key);
    EXPECT_TRUE(ua.agent.parked_request_challenges.empty());
    EXPECT_EQ(ua.agent.accounts_by_request.at(*fresh), ua.account);

    // The far end's 200 to the resend reaches the call: the digit went.
    const std::string ok = ua_crlf(CallerAgent::response_to(resent[0], 200));
    ASSERT_TRUE(drive(ua.agent, ua::input::Stream{5, as_bytes(ok)}, ua.now()));
    const auto sent = of_kind<ev::DtmfSent>(ua.events());
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0].call, ua.call);
    EXPECT_EQ(sent[0].digit, '5');
    EXPECT_EQ(sent[0].status, 200);
    EXPECT_EQ(ua.agent.calls.at(ua.call).state, CallState::Confirmed);
}

TEST(ParkedRequest, ResendThatCanNoLongerBeAnsweredFailsItsDigitAndSendsNothing) {
    struct Case {
        const char* name;
        std::function<void(ParkedInfo&)> lose;
    };
    const Case cases[] = {
        {"account removed", [](ParkedInfo& ua) { accounts::remove(ua.agent, ua.account); }},
        {"credentials withdrawn", [](ParkedInfo& ua) { ua.account_record().credentials = nullptr; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ParkedInfo ua;
        (void)ua.sent();
        (void)ua.events();
        ASSERT_EQ(ua.agent.parked_request_challenges.size(), 1U);
        c.lose(ua);
        ASSERT_TRUE(
            drive(ua.agent, ua::input::Bound{5, Protocol::Tcp, ua.local, ua_addr("198.51.100.7:5060")}, ua.now()));
        EXPECT_TRUE(requests_named(ua.sent_messages(), "INFO").empty());
        EXPECT_TRUE(ua.agent.parked_request_challenges.empty());
        const auto sent = of_kind<ev::DtmfSent>(ua.events());
        ASSERT_EQ(sent.size(), 1U);
        EXPECT_EQ(sent[0].digit, '5');
        EXPECT_EQ(sent[0].status, 407);
        // The challenge fails the digit, not the call.
        ASSERT_EQ(ua.agent.calls.count(ua.call), 1U);
        EXPECT_EQ(ua.agent.calls.at(ua.call).state, CallState::Confirmed);
    }
}

}  // namespace
