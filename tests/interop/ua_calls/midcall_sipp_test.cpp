// The far end's session changes inside a call sipp placed to the agent: a
// re-INVITE that crosses an offer the application still holds is refused with
// 500 and a Retry-After of 0 to 10 s (RFC 3261 section 14.2), and the held
// offer is answered afterwards; a bodiless UPDATE (RFC 3311) of a call with a
// session timer is answered 200 with Session-Expires (RFC 4028).

#include <algorithm>

#include "../ua/agent_harness.h"
#include "ua/call/answer.h"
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
    a.contact_uri = "sip:alice@" + h.local.to_string();
    a.address_of_record = *uri::parse_owned(a.contact_uri);
    a.from = "<" + a.contact_uri + ">";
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
            "  <recv response=\"100\" optional=\"true\"/>\n  <pause milliseconds=\"300\"/>\n" +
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

}  // namespace
}  // namespace brenvo::test::ua_interop
