// The far end's session changes inside a call sipp placed to the agent: a
// re-INVITE that crosses an offer the application still holds is refused with
// 500 and a Retry-After of 0 to 10 s (RFC 3261 section 14.2), and the held
// offer is answered afterwards; a bodiless UPDATE (RFC 3311) of a call with a
// session timer is answered 200 with Session-Expires (RFC 4028); the session
// timer of a call the agent placed, with the agent's clock jumped over most of
// the interval: refreshed by an UPDATE at half of it when the agent refreshes,
// a BYE a third before its end when sipp was to refresh and did not; an UPDATE
// in an early dialog (RFC 3311) answered in its 200.

#include <algorithm>

#include "sipp_far_end.h"
#include "ua/call/answer.h"
#include "ua/call/place.h"
#include "ua/call/record.h"
#include "ua/renegotiate/session.h"

namespace brenvo::test::ua_interop {
namespace {

constexpr std::string_view kAnswer =
    "v=0\r\no=- 7 7 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 30000 RTP/AVP 0\r\n";
constexpr std::string_view kFrom = "<sip:sipp@[local_ip]:[local_port]>;tag=[pid]uac[call_number]";
constexpr std::string_view kSippSdp =
    "v=0\no=sipp 1 1 IN IP4 [local_ip]\ns=-\nc=IN IP4 [local_ip]\nt=0 0\nm=audio 6000 RTP/AVP 0\n";
// The same session with a video stream added: more than the agent answers by itself.
constexpr std::string_view kSippSdpWithVideo =
    "v=0\no=sipp 1 2 IN IP4 [local_ip]\ns=-\nc=IN IP4 [local_ip]\nt=0 0\nm=audio 6000 RTP/AVP 0\n"
    "m=video 6002 RTP/AVP 96\na=rtpmap:96 H264/90000\n";

// sipp's INVITE with its offer and `extra` header lines.
std::string invite(std::string_view extra = "") {
    return "  <send retrans=\"500\">\n    <![CDATA[\n"
           "      INVITE sip:alice@[remote_ip]:[remote_port] SIP/2.0\n"
           "      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
           "      From: " +
           std::string(kFrom) +
           "\n      To: <sip:alice@[remote_ip]:[remote_port]>\n"
           "      Call-ID: [call_id]\n      CSeq: 1 INVITE\n      Contact: <sip:sipp@[local_ip]:[local_port]>\n"
           "      Max-Forwards: 70\n" +
           std::string(extra) + "      Content-Type: application/sdp\n      Content-Length: [len]\n\n" +
           std::string(kSippSdp) + "    ]]>\n  </send>\n  <recv response=\"100\" optional=\"true\"/>\n";
}

// A request of sipp's in the dialog; `via` empty: a branch of its own, else that Via line.
std::string in_dialog(std::string_view method, int cseq, std::string_view body = "", std::string_view via = "",
                      std::string_view extra = "") {
    const bool retransmit = method != "ACK";
    return "  <send" + std::string(retransmit ? " retrans=\"500\"" : "") + ">\n    <![CDATA[\n      " +
           std::string(method) + " [next_url] SIP/2.0\n      " +
           (via.empty() ? std::string("Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]")
                        : std::string(via)) +
           "\n      From: " + std::string(kFrom) + "\n      [last_To:]\n      Call-ID: [call_id]\n      CSeq: " +
           std::to_string(cseq) + " " + std::string(method) +
           "\n      Contact: <sip:sipp@[local_ip]:[local_port]>\n      Max-Forwards: 70\n" + std::string(extra) +
           (body.empty() ? std::string("      Content-Length: 0\n\n")
                         : "      Content-Type: application/sdp\n      Content-Length: [len]\n\n" + std::string(body)) +
           "    ]]>\n  </send>\n";
}

agent::AccountId add_account(AgentHarness& h) {
    agent::AccountRecord a;
    a = std::move(a).with_contact_uri("sip:alice@" + h.local.to_string());
    a = std::move(a).with_address_of_record(*uri::parse_owned(a.contact_uri()));
    a.from = "<" + a.contact_uri() + ">";
    const agent::AccountId id = agent::take(h.agent().next.accounts);
    h.agent().accounts.emplace(id, std::move(a));
    return id;
}

// Answers sipp's call as soon as it is reported.
std::optional<agent::CallHandle> answer_incoming(AgentHarness& h) {
    h.run(5000, [&] { return !h.all<agent::ev::IncomingCall>().empty(); });
    const auto calls = h.all<agent::ev::IncomingCall>();
    if (calls.size() != 1) return std::nullopt;
    if (!call::answer(h.agent(), calls.front().call, SharedBytes(as_bytes(kAnswer)), h.now())) return std::nullopt;
    return calls.front().call;
}

// Distinct transactions among what the agent sent that start with `first_line`.
std::size_t transactions_of(AgentHarness& h, std::string_view first_line) {
    std::vector<std::string> seen;
    for (const Sent* s : h.sent_of(first_line)) {
        const std::string cseq = header_of(s->text, "CSeq");
        if (std::find(seen.begin(), seen.end(), cseq) == seen.end()) seen.push_back(cseq);
    }
    return seen.size();
}

TEST(SippMidCall, CrossingReinviteWhileTheApplicationHoldsAnOfferGets500WithRetryAfter) {
    if (!have_sipp()) GTEST_SKIP() << "sipp is not installed";
    AgentHarness h;
    add_account(h);
    const std::string xml = sipp_scenario(
        "crossing",
        invite() + "  <recv response=\"180\" optional=\"true\"/>\n  <recv response=\"200\" rrs=\"true\"/>\n" +
            in_dialog("ACK", 1) + "  <pause milliseconds=\"200\"/>\n" + in_dialog("INVITE", 2, kSippSdpWithVideo) +
            // The agent's INVITE transactions answer 100 at once; sipp wants it mandatory before a pause.
            "  <recv response=\"100\"/>\n  <pause milliseconds=\"300\"/>\n" +
            in_dialog("INVITE", 3, kSippSdpWithVideo) +
            "  <recv response=\"100\" optional=\"true\"/>\n"
            "  <recv response=\"500\">\n    <action>\n"
            "      <ereg regexp=\"^ *([0-9]|10)$\" search_in=\"hdr\" header=\"Retry-After:\" check_it=\"true\" "
            "assign_to=\"1\"/>\n    </action>\n  </recv>\n" +
            in_dialog("ACK", 3, "", "[last_Via:]") +
            // The held offer, answered once the application has a word.
            "  <recv response=\"200\">\n    <action>\n"
            "      <ereg regexp=\"m=video 0\" search_in=\"body\" check_it=\"true\" assign_to=\"2\"/>\n"
            "    </action>\n  </recv>\n" +
            in_dialog("ACK", 2) + in_dialog("BYE", 4) + "  <recv response=\"200\"/>\n" +
            "  <Reference variables=\"1,2\"/>\n");
    Sipp sipp("crossing", Sipp::Options(xml, free_port(), Protocol::Udp, h.local));
    const auto call = answer_incoming(h);
    ASSERT_TRUE(call);
    h.run(8000, [&] { return !h.sent_of("SIP/2.0 500").empty(); });
    ASSERT_EQ(h.all<agent::ev::Reoffer>().size(), 1U);
    ASSERT_EQ(transactions_of(h, "SIP/2.0 500"), 1U);
    // The application answers the held offer, refusing the video stream.
    constexpr std::string_view kRefusingVideo =
        "v=0\r\no=- 7 8 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 30000 RTP/AVP 0\r\n"
        "m=video 0 RTP/AVP 96\r\n";
    auto accepted = call::accept_session(h.agent(), *call, kRefusingVideo, h.now());
    ASSERT_TRUE(accepted) << accepted.error().message();
    h.run(8000, [&] { return sipp.exit_code().has_value(); });
    EXPECT_EQ(sipp.exit_code(), 0) << sipp.errors();
    for (const Sent* s : h.sent_of("SIP/2.0 500")) {
        const std::string after = header_of(s->text, "Retry-After");
        ASSERT_FALSE(after.empty());
        EXPECT_LE(std::stoi(after), 10);
    }
    const auto ended = h.all<agent::ev::CallEnded>();
    ASSERT_EQ(ended.size(), 1U);
    EXPECT_EQ(ended[0].reason, agent::CallEndCause::RemoteHangup);
}

TEST(SippMidCall, BodilessUpdateIsAnswered200WithSessionExpires) {
    if (!have_sipp()) GTEST_SKIP() << "sipp is not installed";
    AgentHarness h;
    add_account(h);
    const std::string xml = sipp_scenario(
        "update",
        invite("      Supported: timer\n      Session-Expires: 1800;refresher=uac\n") +
            "  <recv response=\"180\" optional=\"true\"/>\n  <recv response=\"200\" rrs=\"true\"/>\n" +
            in_dialog("ACK", 1) + "  <pause milliseconds=\"200\"/>\n" +
            in_dialog("UPDATE", 2, "", "", "      Supported: timer\n      Session-Expires: 1800;refresher=uac\n") +
            "  <recv response=\"200\">\n    <action>\n"
            "      <ereg regexp=\"^ *1800;refresher=uac$\" search_in=\"hdr\" header=\"Session-Expires:\" "
            "check_it=\"true\" assign_to=\"1\"/>\n    </action>\n  </recv>\n" +
            in_dialog("BYE", 3) + "  <recv response=\"200\"/>\n  <Reference variables=\"1\"/>\n");
    Sipp sipp("update", Sipp::Options(xml, free_port(), Protocol::Udp, h.local));
    const auto call = answer_incoming(h);
    ASSERT_TRUE(call);
    h.run(8000, [&] { return sipp.exit_code().has_value(); });
    EXPECT_EQ(sipp.exit_code(), 0) << sipp.errors();
    EXPECT_TRUE(h.all<agent::ev::Reoffer>().empty());
    // The UPDATE's 200 carries no body.
    bool update_answered = false;
    for (const Sent* s : h.sent_of("SIP/2.0 200")) {
        if (header_of(s->text, "CSeq") != "2 UPDATE") continue;
        update_answered = true;
        EXPECT_EQ(header_of(s->text, "Content-Length"), "0");
    }
    EXPECT_TRUE(update_answered);
}

// sipp answers the agent's INVITE with a session interval of 90 s and who
// refreshes; the agent's clock then jumps to just before its deadline: its
// refresh (an UPDATE, as sipp allows it) at 45 s, or its BYE at 60 s when sipp
// was the refresher (90 s less a third).
TEST(SippMidCall, SessionTimerOfAPlacedCallRefreshesOrEndsOnTime) {
    if (!have_sipp()) GTEST_SKIP() << "sipp is not installed";
    struct Case {
        const char* refresher;
        std::string_view first_line;  // what the agent sends when the timer falls due
        std::int64_t due_ms;          // after the ACK of the 2xx
        std::string far_end;          // sipp's part once the timer fell due
    };
    const Case cases[] = {
        {"uac", "UPDATE ", 45'000,
         "  <recv request=\"UPDATE\">\n    <action>\n"
         "      <ereg regexp=\"^ *90;refresher=uac\" search_in=\"hdr\" header=\"Session-Expires:\" "
         "check_it=\"true\" assign_to=\"1\"/>\n    </action>\n  </recv>\n" +
             sipp_reply("200 OK", "      Contact: <sip:sipp@[local_ip]:[local_port]>\n      Require: timer\n"
                                  "      Session-Expires: 90;refresher=uac\n", false) +
             "  <Reference variables=\"1\"/>\n"},
        {"uas", "BYE ", 60'000, "  <recv request=\"BYE\"/>\n" + sipp_reply("200 OK", "", false)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refresher);
        AgentHarness h;
        const std::uint16_t port = free_port();
        const SocketAddress far(IpAddress::v4(127, 0, 0, 1), port);
        const std::string answer_headers = std::string("      Contact: <sip:sipp@[local_ip]:[local_port]>\n") +
                                           "      Content-Type: application/sdp\n      Require: timer\n"
                                           "      Allow: INVITE, ACK, BYE, UPDATE\n      Session-Expires: 90;refresher=" +
                                           c.refresher + "\n";
        const std::string xml = sipp_scenario("timer", "  <recv request=\"INVITE\"/>\n" +
                                                           sipp_reply("200 OK", answer_headers, true, sipp_sdp()) +
                                                           "  <recv request=\"ACK\"/>\n" + c.far_end);
        Sipp sipp("timer", Sipp::Options(xml, port));
        ASSERT_TRUE(wait_udp_bound(port)) << "sipp never bound its port";
        const auto account = add_sipp_account(h, far, "\"Alice\" <sip:alice@example.com>");
        h.agent().accounts.at(account).timer_request = 90;
        agent::PlaceRequest request;
        request.target = *uri::parse_owned("sip:bob@" + far.to_string());
        request.offer = SharedBytes(as_bytes(kOffer));
        auto placed = call::place(h.agent(), account, std::move(request), h.now());
        ASSERT_TRUE(placed.has_value()) << placed.error().message();
        h.run(8000, [&] { return !h.sent_of("ACK ").empty(); });
        ASSERT_EQ(h.sent_of("ACK ").size(), 1U);
        const std::int64_t ack_at = h.sent_of("ACK ")[0]->at_ms;
        // Settle the INVITE's transaction first, then jump to a second before the deadline.
        h.run(500);
        EXPECT_TRUE(h.sent_of(c.first_line).empty());
        h.skip_ms(ack_at + c.due_ms - 1000 - h.clock_ms());
        h.run(3000, [&] { return !h.sent_of(c.first_line).empty(); });
        const auto due = h.sent_of(c.first_line);
        ASSERT_EQ(due.size(), 1U);
        // The timer runs from the 2xx, which came just before the ACK went.
        EXPECT_GE(due[0]->at_ms - ack_at, c.due_ms - 100);
        EXPECT_LE(due[0]->at_ms - ack_at, c.due_ms + 300);
        h.run(8000, [&] { return sipp.exit_code().has_value(); });
        EXPECT_EQ(sipp.exit_code(), 0) << sipp.errors();
        const auto ended = h.all<agent::ev::CallEnded>();
        if (std::string_view(c.refresher) == "uas") {
            ASSERT_EQ(ended.size(), 1U);
            EXPECT_EQ(ended[0].reason, agent::CallEndCause::Expired);
        } else {
            EXPECT_TRUE(ended.empty());
            EXPECT_EQ(call::state(h.agent(), *placed), static_cast<std::uint8_t>(agent::CallState::Confirmed));
        }
    }
}

// RFC 3311 in an early dialog: the agent rings with its answer in a 183, sipp
// changes the early session by UPDATE (sendonly), the agent's 200 to the UPDATE
// answers recvonly; the call is then answered and hung up by sipp.
TEST(SippMidCall, UpdateInAnEarlyDialogIsAnsweredBeforeTheCall) {
    if (!have_sipp()) GTEST_SKIP() << "sipp is not installed";
    AgentHarness h;
    add_account(h);
    constexpr std::string_view kSendOnly =
        "v=0\no=sipp 1 2 IN IP4 [local_ip]\ns=-\nc=IN IP4 [local_ip]\nt=0 0\nm=audio 6000 RTP/AVP 0\na=sendonly\n";
    const std::string xml = sipp_scenario(
        "early",
        invite("      Allow: INVITE, ACK, CANCEL, BYE, UPDATE\n") +
            "  <recv response=\"183\" rrs=\"true\"/>\n" +
            in_dialog("UPDATE", 2, kSendOnly) +
            "  <recv response=\"200\">\n    <action>\n"
            "      <ereg regexp=\"^ *2 UPDATE\" search_in=\"hdr\" header=\"CSeq:\" check_it=\"true\" assign_to=\"1\"/>\n"
            "      <ereg regexp=\"a=recvonly\" search_in=\"body\" check_it=\"true\" assign_to=\"2\"/>\n"
            "    </action>\n  </recv>\n"
            "  <recv response=\"200\">\n    <action>\n"
            "      <ereg regexp=\"^ *1 INVITE\" search_in=\"hdr\" header=\"CSeq:\" check_it=\"true\" assign_to=\"3\"/>\n"
            "    </action>\n  </recv>\n" +
            in_dialog("ACK", 1) + in_dialog("BYE", 3) + "  <recv response=\"200\"/>\n" +
            "  <Reference variables=\"1,2,3\"/>\n");
    Sipp sipp("early", Sipp::Options(xml, free_port(), Protocol::Udp, h.local));
    h.run(5000, [&] { return !h.all<agent::ev::IncomingCall>().empty(); });
    const auto calls = h.all<agent::ev::IncomingCall>();
    ASSERT_EQ(calls.size(), 1U);
    const agent::CallHandle call = calls.front().call;
    ASSERT_TRUE(call::ring(h.agent(), call, SharedBytes(as_bytes(kAnswer)), h.now()));
    h.run(5000, [&] { return !h.all<agent::ev::SessionChanged>().empty(); });
    ASSERT_EQ(h.all<agent::ev::SessionChanged>().size(), 1U);
    EXPECT_TRUE(call::find(h.agent(), call)->held_there);
    EXPECT_NE(call::state(h.agent(), call), static_cast<std::uint8_t>(agent::CallState::Confirmed));
    ASSERT_TRUE(call::answer(h.agent(), call, SharedBytes(as_bytes(kAnswer)), h.now()));
    h.run(8000, [&] { return sipp.exit_code().has_value(); });
    EXPECT_EQ(sipp.exit_code(), 0) << sipp.errors();
    const auto ended = h.all<agent::ev::CallEnded>();
    ASSERT_EQ(ended.size(), 1U);
    EXPECT_EQ(ended[0].reason, agent::CallEndCause::RemoteHangup);
}

}  // namespace
}  // namespace brenvo::test::ua_interop
