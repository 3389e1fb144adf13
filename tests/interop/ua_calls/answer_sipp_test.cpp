// Calls sipp places to the agent: rung, answered and hung up by sipp with a
// Reason, refused, and redirected with q-values, as sipp reads them off the wire.

#include "../ua/agent_harness.h"
#include "ua/call/answer.h"
#include "ua/call/record.h"

namespace brenvo::test::ua_interop {
namespace {

constexpr std::string_view kAnswer =
    "v=0\r\no=- 7 7 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 30000 RTP/AVP 0\r\n";
constexpr std::string_view kFrom = "<sip:sipp@[local_ip]:[local_port]>;tag=[pid]uac[call_number]";

std::string invite_with_offer() {
    return std::string(
               "  <send retrans=\"500\">\n    <![CDATA[\n"
               "      INVITE sip:alice@[remote_ip]:[remote_port] SIP/2.0\n"
               "      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
               "      From: ") +
           std::string(kFrom) +
           "\n      To: <sip:alice@[remote_ip]:[remote_port]>\n"
           "      Call-ID: [call_id]\n      CSeq: 1 INVITE\n      Contact: <sip:sipp@[local_ip]:[local_port]>\n"
           "      Max-Forwards: 70\n      Content-Type: application/sdp\n      Content-Length: [len]\n\n"
           "v=0\no=sipp 1 1 IN IP4 [local_ip]\ns=-\nc=IN IP4 [local_ip]\nt=0 0\nm=audio 6000 RTP/AVP 0\n"
           "    ]]>\n  </send>\n  <recv response=\"100\" optional=\"true\"/>\n";
}

std::string in_dialog(std::string_view method, int cseq, std::string_view extra = "") {
    return "  <send" + std::string(method == "BYE" ? " retrans=\"500\"" : "") +
           ">\n    <![CDATA[\n      " + std::string(method) +
           " [next_url] SIP/2.0\n      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
           "      From: " +
           std::string(kFrom) + "\n      [last_To:]\n      Call-ID: [call_id]\n      CSeq: " + std::to_string(cseq) +
           " " + std::string(method) + "\n      Contact: <sip:sipp@[local_ip]:[local_port]>\n      Max-Forwards: 70\n" +
           std::string(extra) + "      Content-Length: 0\n\n    ]]>\n  </send>\n";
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

// Runs until the agent reports sipp's call, and gives it.
std::optional<agent::CallHandle> incoming(AgentHarness& h) {
    h.run(5000, [&] { return !h.all<agent::ev::IncomingCall>().empty(); });
    const auto calls = h.all<agent::ev::IncomingCall>();
    if (calls.size() != 1) return std::nullopt;
    return calls.front().call;
}

TEST(SippCallsIn, RungAnsweredAndHungUpByTheCallerWithAReason) {
    if (!have_sipp()) GTEST_SKIP() << "sipp is not installed";
    AgentHarness h;
    add_account(h);
    const std::string xml = sipp_scenario(
        "caller", invite_with_offer() + "  <recv response=\"180\"/>\n"
                  "  <recv response=\"200\" rrs=\"true\">\n    <action>\n"
                  "      <ereg regexp=\"m=audio 30000 RTP/AVP 0\" search_in=\"body\" check_it=\"true\" assign_to=\"1\"/>\n"
                  "      <ereg regexp=\"^ *INVITE, ACK, CANCEL, BYE, OPTIONS, UPDATE, PRACK, REFER, NOTIFY, MESSAGE, INFO$\" "
                  "search_in=\"hdr\" header=\"Allow:\" check_it=\"true\" assign_to=\"2\"/>\n"
                  "    </action>\n  </recv>\n" +
                      in_dialog("ACK", 1) + "  <pause milliseconds=\"300\"/>\n" +
                      in_dialog("BYE", 2, "      Reason: Q.850;cause=16;text=\"Normal call clearing\"\n") +
                      "  <recv response=\"200\"/>\n  <Reference variables=\"1,2\"/>\n");
    Sipp sipp("caller", Sipp::Options(xml, free_port(), Protocol::Udp, h.local));
    const auto call = incoming(h);
    ASSERT_TRUE(call);
    ASSERT_TRUE(call::ring(h.agent(), *call, SharedBytes(), h.now())) ;
    auto answered = call::answer(h.agent(), *call, SharedBytes(as_bytes(kAnswer)), h.now());
    ASSERT_TRUE(answered) << answered.error().message();
    h.run(8000, [&] { return sipp.exit_code().has_value(); });
    h.run(300);
    EXPECT_EQ(sipp.exit_code(), 0) << sipp.errors();
    const auto ended = h.all<agent::ev::CallEnded>();
    ASSERT_EQ(ended.size(), 1U);
    EXPECT_EQ(ended[0].call, *call);
    EXPECT_EQ(ended[0].reason, agent::CallEndCause::RemoteHangup);
    ASSERT_FALSE(ended[0].causes.empty());
    EXPECT_EQ(ended[0].causes[0].cause, std::optional<std::uint16_t>(16));
    EXPECT_EQ(call::state(h.agent(), *call), 255);
}

TEST(SippCallsIn, RefusedWith603) {
    if (!have_sipp()) GTEST_SKIP() << "sipp is not installed";
    AgentHarness h;
    add_account(h);
    const std::string xml = sipp_scenario(
        "refused", invite_with_offer() + "  <recv response=\"603\"/>\n" + sipp_ack(kFrom, false));
    Sipp sipp("refused", Sipp::Options(xml, free_port(), Protocol::Udp, h.local));
    const auto call = incoming(h);
    ASSERT_TRUE(call);
    ASSERT_TRUE(call::reject(h.agent(), *call, 603, h.now()));
    h.run(8000, [&] { return sipp.exit_code().has_value(); });
    EXPECT_EQ(sipp.exit_code(), 0) << sipp.errors();
    const auto ended = h.all<agent::ev::CallEnded>();
    ASSERT_EQ(ended.size(), 1U);
    EXPECT_EQ(ended[0].status, std::optional<agent::StatusCode>(603));
}

TEST(SippCallsIn, RedirectedWithQValuesAndADiversion) {
    if (!have_sipp()) GTEST_SKIP() << "sipp is not installed";
    AgentHarness h;
    add_account(h);
    const std::string xml = sipp_scenario(
        "redirected",
        invite_with_offer() +
            "  <recv response=\"302\">\n    <action>\n"
            "      <ereg regexp=\"^ *.sip:desk@example.com.;q=0.5, .sip:mobile@example.com.;q=1$\" search_in=\"hdr\" "
            "header=\"Contact:\" check_it=\"true\" assign_to=\"1\"/>\n"
            "      <ereg regexp=\";reason=user-busy;counter=1$\" search_in=\"hdr\" header=\"Diversion:\" "
            "check_it=\"true\" assign_to=\"2\"/>\n"
            "    </action>\n  </recv>\n" +
            sipp_ack(kFrom, false) + "  <Reference variables=\"1,2\"/>\n");
    Sipp sipp("redirected", Sipp::Options(xml, free_port(), Protocol::Udp, h.local));
    const auto call = incoming(h);
    ASSERT_TRUE(call);
    call::Redirect r;
    r.status = 302;
    redirect::take_targets(r, {*uri::parse_owned("sip:desk@example.com"), 500});
    redirect::take_targets(r, {*uri::parse_owned("sip:mobile@example.com"), 1000});
    call::store_redirect_text(r, "user-busy");
    ASSERT_TRUE(call::redirect(h.agent(), *call, r, h.now()));
    h.run(8000, [&] { return sipp.exit_code().has_value(); });
    EXPECT_EQ(sipp.exit_code(), 0) << sipp.errors();
}

}  // namespace
}  // namespace brenvo::test::ua_interop
