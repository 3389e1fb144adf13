// INVITEs with Replaces (RFC 3891) sent by sipp for a call sipp placed to the
// agent and left up: one that may replace only an early dialog is refused 486,
// one naming no dialog 481, and one from another address than the replaced
// call's 403, counted; none of them makes a call or disturbs the one up.

#include "sipp_far_end.h"
#include "ua/call/answer.h"
#include "ua/call/record.h"

namespace brenvo::test::ua_interop {
namespace {

constexpr std::string_view kAnswer =
    "v=0\r\no=- 7 7 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 30000 RTP/AVP 0\r\n";
constexpr std::string_view kFrom = "<sip:sipp@[local_ip]:[local_port]>;tag=[pid]uac[call_number]";

// sipp's INVITE with its offer and `extra` header lines (each ending in a newline).
std::string invite(std::string_view extra = {}) {
    return "  <send retrans=\"500\">\n    <![CDATA[\n"
           "      INVITE sip:alice@[remote_ip]:[remote_port] SIP/2.0\n"
           "      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
           "      From: " +
           std::string(kFrom) +
           "\n      To: <sip:alice@[remote_ip]:[remote_port]>\n"
           "      Call-ID: [call_id]\n      CSeq: 1 INVITE\n      Contact: <sip:sipp@[local_ip]:[local_port]>\n"
           "      Max-Forwards: 70\n" +
           std::string(extra) + "      Content-Type: application/sdp\n      Content-Length: [len]\n\n" +
           std::string(sipp_sdp()) + "    ]]>\n  </send>\n  <recv response=\"100\" optional=\"true\"/>\n";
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

std::string tag_of(const std::string& field) {
    const std::size_t at = field.find(";tag=");
    if (at == std::string::npos) return {};
    return field.substr(at + 5, field.find(';', at + 5) - (at + 5));
}

TEST(SippReplaces, RefusalsOfReplacesLeaveTheCallUp) {
    if (!have_sipp()) GTEST_SKIP() << "sipp is not installed";
    AgentHarness h;
    add_account(h);
    // sipp places the call to be named and leaves it up (no BYE).
    const std::uint16_t port = free_port();
    agent::CallHandle up = 0;
    {
        const std::string xml = sipp_scenario(
            "replaced", invite() + "  <recv response=\"200\" rrs=\"true\"/>\n" +
                            "  <send>\n    <![CDATA[\n      ACK [next_url] SIP/2.0\n"
                            "      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
                            "      From: " + std::string(kFrom) +
                            "\n      [last_To:]\n      Call-ID: [call_id]\n      CSeq: 1 ACK\n      Max-Forwards: 70\n"
                            "      Content-Length: 0\n\n    ]]>\n  </send>\n");
        Sipp sipp("replaced", Sipp::Options(xml, port, Protocol::Udp, h.local));
        h.run(5000, [&] { return !h.all<agent::ev::IncomingCall>().empty(); });
        const auto calls = h.all<agent::ev::IncomingCall>();
        ASSERT_EQ(calls.size(), 1U);
        up = calls[0].call;
        auto answered = call::answer(h.agent(), up, SharedBytes(as_bytes(kAnswer)), h.now());
        ASSERT_TRUE(answered) << answered.error().message();
        h.run(8000, [&] { return sipp.exit_code().has_value(); });
        ASSERT_EQ(sipp.exit_code(), 0) << sipp.errors();
        h.run(100);
    }
    ASSERT_EQ(call::state(h.agent(), up), static_cast<std::uint8_t>(agent::CallState::Confirmed));
    const auto invites = h.received_of("INVITE ");
    ASSERT_EQ(invites.size(), 1U);
    const auto oks = h.sent_of("SIP/2.0 200");
    ASSERT_FALSE(oks.empty());
    const std::string call_id = header_of(invites[0]->text, "Call-ID");
    const std::string theirs = tag_of(header_of(invites[0]->text, "From"));
    const std::string ours = tag_of(header_of(oks[0]->text, "To"));
    ASSERT_FALSE(theirs.empty() || ours.empty());
    const std::string dialog = call_id + ";to-tag=" + ours + ";from-tag=" + theirs;

    struct Case {
        const char* name;
        std::string replaces;
        bool same_source;
        int status;
        std::uint64_t counted;
    };
    const std::vector<Case> cases = {
        // The named dialog is confirmed, and early-only allows only an early one to go.
        {"early-only", dialog + ";early-only", true, 486, 0},
        // Our tag and theirs swapped: no dialog of ours has that identity.
        {"unknown", call_id + ";to-tag=" + theirs + ";from-tag=" + ours, true, 481, 0},
        {"other source", dialog, false, 403, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint64_t before = h.agent().admission.refused_by_replaces;
        const std::size_t sent_before = h.sent.size();
        const std::string status = std::to_string(c.status);
        const std::string xml = sipp_scenario(
            "replacing", invite("      Replaces: " + c.replaces + "\n") + "  <recv response=\"" + status + "\"/>\n" +
                             sipp_ack(kFrom, false));
        Sipp sipp("replacing", Sipp::Options(xml, c.same_source ? port : free_port(), Protocol::Udp, h.local));
        h.run(8000, [&] { return sipp.exit_code().has_value(); });
        EXPECT_EQ(sipp.exit_code(), 0) << sipp.errors();
        h.run(100);
        const std::vector<Sent> answers(h.sent.begin() + static_cast<std::ptrdiff_t>(sent_before), h.sent.end());
        ASSERT_FALSE(answers.empty());
        EXPECT_EQ(answers.back().text.substr(0, 11), "SIP/2.0 " + status);
        EXPECT_EQ(h.agent().admission.refused_by_replaces - before, c.counted);
        EXPECT_EQ(h.all<agent::ev::IncomingCall>().size(), 1U);
        EXPECT_TRUE(h.all<agent::ev::CallReplaced>().empty());
        EXPECT_TRUE(h.all<agent::ev::CallEnded>().empty());
        EXPECT_EQ(call::state(h.agent(), up), static_cast<std::uint8_t>(agent::CallState::Confirmed));
    }
}

}  // namespace
}  // namespace brenvo::test::ua_interop
