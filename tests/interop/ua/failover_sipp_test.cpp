// Failover of the agent's own request between two located servers played by
// sipp (RFC 3263 section 4.3): a MESSAGE from an account located at
// 127.0.0.1 and then 127.0.0.2 is refused with 503 by the first, sent again
// as a new transaction to the second, which answers 200. The account's server
// moves there with a Located event and the MESSAGE's owner follows the new
// transaction to its answer. (Locating the account from DNS answers is the
// dnsmasq tests' part; here the located targets are set as the locator leaves
// them.)

#include <string>

#include "agent_harness.h"
#include "ua/accounts.h"
#include "ua/instant_message.h"

namespace brenvo::test::ua_interop {
namespace {

// A sipp that takes one MESSAGE and answers it with `status`.
std::string answering(std::string_view status) {
    return sipp_scenario("answer " + std::string(status),
                         "  <recv request=\"MESSAGE\"/>\n" + sipp_reply(status));
}

TEST(SippAgentFailover, AMessageRefusedWith503IsResentToTheNextServerAndItsOwnerFollows) {
    if (!have_sipp()) GTEST_SKIP() << "sipp is not installed";
    const std::uint16_t first_port = free_port(IpAddress::v4(127, 0, 0, 1));
    const std::uint16_t second_port = free_port(IpAddress::v4(127, 0, 0, 2));
    ASSERT_NE(first_port, 0) << "no free port on 127.0.0.1";
    ASSERT_NE(second_port, 0) << "127.0.0.2 is not usable";
    const SocketAddress first(IpAddress::v4(127, 0, 0, 1), first_port);
    const SocketAddress second(IpAddress::v4(127, 0, 0, 2), second_port);
    Sipp busy("failover_agent_503", Sipp::Options(answering("503 Service Unavailable"), first_port));
    Sipp accept("failover_agent_200", Sipp::Options(answering("200 OK"), second_port, Protocol::Udp, std::nullopt,
                                                    IpAddress::v4(127, 0, 0, 2)));
    ASSERT_TRUE(busy.started() && accept.started()) << "cannot start sipp";
    ASSERT_TRUE(wait_udp_bound(first_port) && wait_udp_bound(second_port, 10000, "127.0.0.2")) << busy.errors() << accept.errors();

    AgentHarness h;
    agent::AccountRecord r = accounts::new_record(
        *uri::parse_owned("sip:alice@failover.test"), *uri::parse_owned("sip:alice@" + h.local.to_string()),
        std::nullopt, first, AgentHarness::kUdp, std::nullopt);
    r.server_uri = *uri::parse_owned("sip:failover.test");
    r.target_in_use = first;
    const agent::AccountId account = accounts::add(h.agent(), std::move(r));
    agent::LocateState located;
    located.targets = {agent::LocatedTarget{first, false}, agent::LocatedTarget{second, false}};
    h.agent().locate.emplace(account, std::move(located));

    auto sent = instant_message::send(h.agent(), account, *uri::parse_owned("sip:bob@failover.test"), "text/plain",
                                      SharedBytes(as_bytes(std::string_view("hello"))), h.now());
    ASSERT_TRUE(sent.has_value()) << sent.error().message();
    const agent::MessageHandle message = *sent;
    h.run(5000, [&] { return !h.all<agent::ev::MessageSent>().empty(); });

    const auto done = h.all<agent::ev::MessageSent>();
    ASSERT_EQ(done.size(), 1U) << busy.errors() << accept.errors();
    EXPECT_EQ(done[0].message, message);
    EXPECT_EQ(done[0].status, 200);
    const auto moved = h.all<agent::ev::Located>();
    ASSERT_EQ(moved.size(), 1U);
    EXPECT_EQ(moved[0].account, account);
    ASSERT_EQ(moved[0].targets.size(), 2U);
    EXPECT_EQ(h.agent().accounts.at(account).target_in_use, std::optional<SocketAddress>(second));
    EXPECT_EQ(h.agent().locate.at(account).index, 1U);
    EXPECT_TRUE(h.agent().messages.empty());

    // The same MESSAGE, once to each server, the second time a transaction of its own.
    const auto messages = h.sent_of("MESSAGE ");
    ASSERT_EQ(messages.size(), 2U);
    EXPECT_EQ(messages[0]->to, first);
    EXPECT_EQ(messages[1]->to, second);
    EXPECT_NE(via_branch(messages[0]->text), via_branch(messages[1]->text));
    EXPECT_EQ(header_of(messages[0]->text, "Call-ID"), header_of(messages[1]->text, "Call-ID"));
    EXPECT_EQ(messages[1]->text.substr(messages[1]->text.size() - 5), "hello");
    EXPECT_EQ(busy.wait(3000), 0) << busy.errors();
    EXPECT_EQ(accept.wait(3000), 0) << accept.errors();
}

}  // namespace
}  // namespace brenvo::test::ua_interop
