// The network test's OPTIONS probe: where it goes, what it carries, its numbers,
// and the outcome the pump reports for it.

#include <gtest/gtest.h>

#include "../agent_pair.h"
#include "ua/probe.h"

namespace {

using namespace brenvo;
using namespace brenvo::agent;
using namespace brenvo::agent::test;

TEST(NetworkProbe, OptionsGoesToTheRegistrarOrTheAddressOfRecord) {
    SoloAgent s;
    const AccountId trunk = s.add_account("sip:trunk@carrier.example", "198.51.100.20:5060");
    const AccountId user = s.add_account("sip:alice@example.com", "198.51.100.21:5060");
    // With a registrar set, the request URI and To name the registrar, while From still shows the
    // account's own identity. The trunk account has none, so its address of record serves as the
    // target.
    s.agent.accounts.at(user).registrar = *uri::parse_owned("sip:registrar.example.com");
    s.agent.accounts.at(user).from = "\"Alice\" <sip:alice@example.com>";

    auto first = network_test(s.agent, trunk, s.now());
    ASSERT_TRUE(first) << first.error().message();
    auto out = s.sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].address, ua_addr("198.51.100.20:5060"));
    EXPECT_EQ(out[0].transport, 0u);
    RawMessage m = ua_wire(out[0].text());
    EXPECT_TRUE(out[0].text().starts_with("OPTIONS sip:trunk@carrier.example SIP/2.0\r\n"));
    EXPECT_EQ(ua_header(m, message::HeaderName::Tag::To), "<sip:trunk@carrier.example>");
    EXPECT_EQ(ua_header(m, message::HeaderName::Tag::MaxForwards), "70");
    const std::string call_id = ua_header(m, message::HeaderName::Tag::CallId);
    // The Call-ID is 32 lowercase hex digits, the length of 16 bytes written out.
    EXPECT_EQ(call_id.size(), 32u);
    EXPECT_EQ(call_id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(m.body(), "");

    auto second = network_test(s.agent, user, s.now());
    ASSERT_TRUE(second);
    // Numbers come from one counter for the whole agent, so probes of different accounts are
    // numbered in sequence.
    EXPECT_EQ(*second, *first + 1);
    m = ua_wire(s.sent().at(0).text());
    EXPECT_TRUE(std::string(m.bytes().begin(), m.bytes().end()).starts_with("OPTIONS sip:registrar.example.com SIP/2.0"));
    EXPECT_EQ(ua_header(m, message::HeaderName::Tag::To), "<sip:registrar.example.com>");
    EXPECT_TRUE(ua_header(m, message::HeaderName::Tag::From).starts_with("\"Alice\" <sip:alice@example.com>;tag="));
}

// Three refusals at different depths: no account, no server address, and a send that the endpoint
// turns down. The last one shows that a number is used up only once the send has succeeded.
TEST(NetworkProbe, RefusalsTakeNoProbeNumber) {
    SoloAgent s;
    auto none = network_test(s.agent, 5, s.now());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "no such account");
    const AccountId unlocated = s.add_account("sip:alice@example.com");
    auto not_located = network_test(s.agent, unlocated, s.now());
    ASSERT_FALSE(not_located);
    EXPECT_EQ(not_located.error().message(),
              "the account's server has not been located yet: no DNS answer has named an address");
    // A transport the endpoint does not hold: the endpoint's refusal, as Send.
    const AccountId lost = s.add_account("sip:bob@example.com", "198.51.100.20:5060");
    // The account has an address, so the probe gets past the location check and fails only at the
    // endpoint.
    s.agent.accounts.set_flow_transport(lost, 42);
    auto refused = network_test(s.agent, lost, s.now());
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message().starts_with("cannot send it: ")) << refused.error().message();
    EXPECT_EQ(s.agent.next.probes, 0u);
    EXPECT_TRUE(s.agent.probes.empty());
}

TEST(NetworkProbe, AnswerIsReportedWithItsRoundTrip) {
    SoloAgent s;
    const AccountId id = s.add_account("sip:trunk@carrier.example", "198.51.100.20:5060");
    s.now_ms = 1000;
    auto probe = network_test(s.agent, id, s.now());
    ASSERT_TRUE(probe);
    const RawMessage options = ua_wire(s.sent().at(0).text());
    // Sent at 1000 ms and answered at 1250 ms, so the round trip is 250 ms.
    s.now_ms = 1250;
    ASSERT_TRUE(s.datagram(s.answer(options, 200), "198.51.100.20:5060"));
    const auto probed = of_kind<ev::ServerProbed>(s.events());
    ASSERT_EQ(probed.size(), 1u);
    EXPECT_EQ(probed[0].probe, *probe);
    EXPECT_EQ(probed[0].account, id);
    const auto* answered = std::get_if<probe_outcome::Answered>(&probed[0].outcome);
    ASSERT_NE(answered, nullptr);
    EXPECT_EQ(answered->status, 200);
    EXPECT_EQ(answered->round_trip, Duration::from_millis(250));
    // The answer closes the probe, so its entry must be gone from the map.
    EXPECT_TRUE(s.agent.probes.empty());
}

}  // namespace
