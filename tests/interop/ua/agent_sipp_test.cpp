// sipp against the agent: requests outside calls answered on the wire, and
// the INVITE admission's rate limit under a burst of calls.

#include <set>
#include <string>

#include "agent_harness.h"

namespace brenvo::test::ua_interop {
namespace {

std::string sipp_request(std::string_view method, std::string_view extra = {}) {
    return "  <send retrans=\"500\">\n    <![CDATA[\n      " + std::string(method) +
           " sip:alice@[remote_ip]:[remote_port] SIP/2.0\n"
           "      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
           "      From: sipp <sip:sipp@[local_ip]:[local_port]>;tag=[pid]-[call_number]\n"
           "      To: <sip:alice@[remote_ip]:[remote_port]>\n"
           "      Call-ID: [call_id]\n      CSeq: 1 " +
           std::string(method) + "\n      Max-Forwards: 70\n" + std::string(extra) +
           "      Content-Length: 0\n\n    ]]>\n  </send>\n";
}

TEST(SippAgent, OptionsRegisterAndUnknownMethodsAreAnsweredOnTheWire) {
    if (!have_sipp()) GTEST_SKIP() << "sipp is not installed";
    AgentHarness h;
    struct Case {
        const char* method;
        const char* status;
    } cases[] = {{"OPTIONS", "200"}, {"REGISTER", "405"}, {"FROBNICATE", "501"}};
    for (const auto& c : cases) {
        const std::string xml =
            sipp_scenario(c.method, sipp_request(c.method) + "  <recv response=\"" + std::string(c.status) + "\"/>\n");
        Sipp sipp(c.method, Sipp::Options(xml, free_port(), Protocol::Udp, h.local));
        h.run(6000, [&] { return sipp.exit_code().has_value(); });
        EXPECT_EQ(sipp.exit_code(), 0) << c.method << ": " << sipp.errors();
    }
    const auto answers = h.sent_of("SIP/2.0 ");
    ASSERT_EQ(answers.size(), 3U);
    EXPECT_EQ(header_of(answers[0]->text, "Allow"),
              "INVITE, ACK, CANCEL, BYE, OPTIONS, UPDATE, PRACK, REFER, NOTIFY, MESSAGE, INFO");
    EXPECT_EQ(header_of(answers[0]->text, "Accept"), "application/sdp");
    EXPECT_EQ(header_of(answers[0]->text, "Supported"), "100rel, timer, replaces, norefersub, answermode");
    EXPECT_EQ(header_of(answers[1]->text, "Allow").size(), 78U);
    EXPECT_TRUE(h.events.empty());
}

TEST(SippAgent, ABurstOfFifteenCallsFromOneSourceAdmitsTheFirstTen) {
    if (!have_sipp()) GTEST_SKIP() << "sipp is not installed";
    AgentHarness h;
    // A caller at 50 calls a second; admitted calls stay unanswered until sipp gives up on them.
    const std::string xml = sipp_scenario(
        "burst", sipp_request("INVITE", "      Contact: <sip:sipp@[local_ip]:[local_port]>\n") +
                     "  <recv response=\"100\" optional=\"true\"/>\n  <recv response=\"480\" timeout=\"2000\"/>\n" +
                     sipp_ack("sipp <sip:sipp@[local_ip]:[local_port]>;tag=[pid]-[call_number]", false));
    Sipp::Options o(xml, free_port(), Protocol::Udp, h.local);
    o.calls = 15;
    o.limit_s = 8;
    o.extra = {"-r", "50"};
    Sipp sipp("burst", o);
    h.run(7000, [&] { return sipp.exit_code().has_value(); });
    // Counted by call: a 480 whose ACK is slow to come is sent again.
    std::set<std::string> refused;
    for (const auto* sent : h.sent_of("SIP/2.0 480")) refused.insert(header_of(sent->text, "Call-ID"));
    EXPECT_EQ(refused.size(), 5U);
    EXPECT_EQ(h.agent().admission.refused_by_rate, 5U);
    // Each admitted INVITE makes a call.
    EXPECT_EQ(h.all<agent::ev::IncomingCall>().size(), 10U);
}

}  // namespace
}  // namespace brenvo::test::ua_interop
