// sipp against the agent: requests outside calls answered on the wire, and
// the INVITE admission's rate limit under a burst of calls and its bound on
// the number of sources it keeps.

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agent_harness.h"

namespace brenvo::test::ua_interop {
namespace {

// The three scenarios run one after the other against the same agent, so the answers it sent line
// up with the cases: index 0 belongs to OPTIONS and index 1 to REGISTER.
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
        // The agent makes progress only inside run, so sipp's exit is the end condition rather
        // than a blocking wait. If sipp is still going after 6000 ms, exit_code is empty and the
        // comparison with 0 fails as well.
        h.run(6000, [&] { return sipp.exit_code().has_value(); });
        EXPECT_EQ(sipp.exit_code(), 0) << c.method << ": " << sipp.errors();
    }
    const auto answers = h.sent_of("SIP/2.0 ");
    ASSERT_EQ(answers.size(), 3U);
    EXPECT_EQ(header_of(answers[0]->text, "Allow"),
              "INVITE, ACK, CANCEL, BYE, OPTIONS, UPDATE, PRACK, REFER, NOTIFY, MESSAGE, INFO");
    EXPECT_EQ(header_of(answers[0]->text, "Accept"), "application/sdp");
    EXPECT_EQ(header_of(answers[0]->text, "Supported"), "100rel, timer, replaces, norefersub, answermode");
    // The 405 has to carry the method list too. Only its length is compared: the eleven names
    // above have 58 letters and the ten separators take two characters each, which makes 78.
    EXPECT_EQ(header_of(answers[1]->text, "Allow").size(), 78U);
    EXPECT_TRUE(h.events.empty());
}

// One sipp places all the calls, so they count against a single source. Ten are expected to become
// calls and the other five to be refused with 480.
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
    // At 50 calls a second the INVITEs are 20 ms apart, so the fifteenth starts about 280 ms after
    // the first.
    o.extra = {"-r", "50"};
    Sipp sipp("burst", o);
    // The exit code is not checked here, because the admitted calls never receive the 480 the
    // scenario waits for and end by timeout.
    h.run(7000, [&] { return sipp.exit_code().has_value(); });
    // Counted by call: a 480 whose ACK is slow to come is sent again.
    std::set<std::string> refused;
    for (const auto* sent : h.sent_of("SIP/2.0 480")) refused.insert(header_of(sent->text, "Call-ID"));
    EXPECT_EQ(refused.size(), 5U);
    // The agent's own count must agree with the distinct Call-IDs on the wire, so a repeated 480
    // must not raise it.
    EXPECT_EQ(h.agent().admission.refused_by_rate, 5U);
    // Each admitted INVITE makes a call.
    EXPECT_EQ(h.all<agent::ev::IncomingCall>().size(), 10U);
}


TEST(SippAgent, ReferralsAndThePolicyRefuseOnTheWire) {
    if (!have_sipp()) GTEST_SKIP() << "sipp is not installed";
    const std::string refer_to = "      Refer-To: <sip:carol@[local_ip]:[local_port]>\n"
                                 "      Contact: <sip:sipp@[local_ip]:[local_port]>\n";
    const std::string contact = "      Contact: <sip:sipp@[local_ip]:[local_port]>\n";
    struct Case {
        const char* name;
        const char* method;
        std::string extra;
        const char* to_tag;
        bool referrals;
        const char* status;
    };
    // The To tag makes the second REFER claim an existing dialog, hence 481; an empty tag leaves
    // the request outside any dialog.
    const Case cases[] = {
        {"referrals off", "REFER", refer_to, "", false, "403"},
        {"referral naming a dialog that is not here", "REFER", refer_to, "gone", true, "481"},
        {"the screening policy declines", "INVITE", contact, "", false, "603"},
    };
    for (const Case& c : cases) {
        // A new agent for each case starts the refusal counter and the event list from nothing.
        AgentHarness h;
        h.agent().referrals_enabled = c.referrals;
        // The returned status refuses the request, and nullopt lets it go on. The hook is
        // installed for the REFER rows as well, where refused_by_policy must stay 0.
        h.agent().admission.screen = [](const std::optional<SocketAddress>&, const agent::RawMessage& request) {
            return request.method_text() == "INVITE" ? std::optional<std::uint16_t>(603) : std::nullopt;
        };
        std::string xml = sipp_request(c.method, c.extra, c.to_tag) + "  <recv response=\"100\" optional=\"true\"/>\n" +
                          "  <recv response=\"" + std::string(c.status) + "\"/>\n";
        // Only an INVITE's final response is acknowledged with an ACK; without it the agent would
        // go on resending the 603.
        if (std::string_view(c.method) == "INVITE") {
            xml += sipp_ack("sipp <sip:sipp@[local_ip]:[local_port]>;tag=[pid]-[call_number]", false);
        }
        Sipp sipp("refuse", Sipp::Options(sipp_scenario("refuse", xml), free_port(), Protocol::Udp, h.local));
        h.run(6000, [&] { return sipp.exit_code().has_value(); });
        EXPECT_EQ(sipp.exit_code(), 0) << c.name << ": " << sipp.errors();
        EXPECT_FALSE(h.sent_of("SIP/2.0 " + std::string(c.status)).empty()) << c.name;
        EXPECT_EQ(h.agent().admission.refused_by_policy, std::string_view(c.method) == "INVITE" ? 1U : 0U) << c.name;
        EXPECT_TRUE(h.all<agent::ev::IncomingCall>().empty()) << c.name;
    }
}

TEST(SippAgent, SixtyFiveSourcesCrowdOutTheLastOne) {
    if (!have_sipp()) GTEST_SKIP() << "sipp is not installed";
    AgentHarness h;
    // With a minute's refill no source's bucket is full again in time to make room.
    h.agent().admission.refill = Duration::from_secs(60);
    // A caller that hears no 480 within 3000 ms jumps to the label behind the ACK, so an admitted
    // call ends without sending one. The refused caller takes the path through the ACK.
    const std::string xml = sipp_scenario(
        "crowd", sipp_request("INVITE", "      Contact: <sip:sipp@[local_ip]:[local_port]>\n") +
                     "  <recv response=\"100\" optional=\"true\" timeout=\"3000\" ontimeout=\"done\"/>\n"
                     "  <recv response=\"480\" timeout=\"3000\" ontimeout=\"done\"/>\n" +
                     sipp_ack("sipp <sip:sipp@[local_ip]:[local_port]>;tag=[pid]-[call_number]", false) +
                     "  <label id=\"done\"/>\n");
    // One sipp on each of 127.0.0.2 to 127.0.0.66, started one after the other.
    std::vector<std::unique_ptr<Sipp>> callers;
    // The range 2 to 66 gives 65 addresses, one more than the 64 sources the agent is expected to
    // keep.
    for (std::uint8_t i = 2; i <= 66; ++i) {
        Sipp::Options o(xml, free_port(), Protocol::Udp, h.local, IpAddress::v4(127, 0, 0, i));
        o.limit_s = 20;
        callers.push_back(std::make_unique<Sipp>("crowd" + std::to_string(i), o));
        // Each one's INVITE is in before the next starts, however slowly a loaded machine starts sipp.
        h.run(5000, [&] { return h.all<agent::ev::IncomingCall>().size() + h.sent_of("SIP/2.0 480").size() >= i - 1U; });
    }
    h.run(20000, [&] {
        for (const auto& c : callers) {
            if (!c->exit_code()) return false;
        }
        return true;
    });
    std::set<std::string> refused;
    // Collecting addresses rather than messages lets a resent 480 count once. The size is asserted
    // before the first element is read, since an empty set has none.
    for (const auto* sent : h.sent_of("SIP/2.0 480")) refused.insert(sent->to.ip().to_string());
    ASSERT_EQ(refused.size(), 1U);
    EXPECT_EQ(*refused.begin(), "127.0.0.66");
    // Each source sends a single call, so the refusal has to come from the bound on sources and
    // not from the rate limit.
    EXPECT_EQ(h.agent().admission.refused_by_crowding, 1U);
    EXPECT_EQ(h.agent().admission.refused_by_rate, 0U);
    EXPECT_EQ(h.agent().admission.sources.size(), 64U);
    EXPECT_EQ(h.all<agent::ev::IncomingCall>().size(), 64U);
}

}  // namespace
}  // namespace brenvo::test::ua_interop
