// Failover between two located servers played by sipp, through the endpoint:
// SRV records on dnsmasq name 127.0.0.1 (priority 10) and 127.0.0.2 (priority
// 20). The endpoint sends a MESSAGE to the first target; that server
// challenges it, checks the answer and refuses it with 503. The test, as the
// user agent, asks the endpoint for the failover candidate, moves past the
// failed target in the located order and has the endpoint retry there. The
// second server fails on any Authorization or Proxy-Authorization line or a
// branch that is not a fresh 32-digit one, and answers 200.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/locate/failover.h"
#include "harness.h"

namespace brenvo::locate {
namespace {

using namespace brenvo::locate::test;
using namespace brenvo::test::sip;
using endpoint::TransactionId;

std::string branch_of(const std::string& wire) {
    const std::string via = header_of(wire, "Via");
    const auto at = via.find("branch=");
    return at == std::string::npos ? std::string() : via.substr(at + 7, via.find(';', at) - at - 7);
}

std::string scenario_file(const char* name) { return read_file(fmt::format("{}/{}", BRENVO_LOCATE_SCENARIOS, name)); }

TEST(LocateFailover, A503MovesTheRequestToTheNextLocatedServer) {
    if (sipp_program().empty()) GTEST_SKIP() << "sipp is not installed";
    const std::uint16_t first_port = free_port(IpAddress::v4(127, 0, 0, 1));
    const std::uint16_t second_port = free_port(IpAddress::v4(127, 0, 0, 2));
    ASSERT_NE(first_port, 0) << "no free port on 127.0.0.1";
    ASSERT_NE(second_port, 0) << "127.0.0.2 is not usable";
    std::string why;
    const auto dns = Dnsmasq::start(
        {
            "--local=/test/",
            fmt::format("--srv-host=_sip._udp.failover.test,first.failover.test,{},10,0", first_port),
            fmt::format("--srv-host=_sip._udp.failover.test,second.failover.test,{},20,0", second_port),
            "--host-record=first.failover.test,127.0.0.1",
            "--host-record=second.failover.test,127.0.0.2",
        },
        why);
    if (!dns) GTEST_SKIP() << why;
    Sipp busy("failover_busy", Sipp::Options(scenario_file("busy_503.xml"), first_port));
    Sipp accept("failover_accept", Sipp::Options(scenario_file("accept_without_credentials.xml"), second_port,
                                                 Protocol::Udp, std::nullopt, IpAddress::v4(127, 0, 0, 2)));
    ASSERT_TRUE(busy.started() && accept.started()) << "cannot start sipp";

    // The application's side: the lookups the locator asks for, answered by dnsmasq.
    DnsClient client(dns->port());
    Locator locator = new_locator("sip:failover.test", Protocol::Udp, false, false, 11);
    locate_with(locator, client);
    ASSERT_NE(locator.located(), nullptr);
    const SocketAddress first(IpAddress::v4(127, 0, 0, 1), first_port);
    const SocketAddress second(IpAddress::v4(127, 0, 0, 2), second_port);
    ASSERT_EQ(locator.located()->addresses, (std::vector<SocketAddress>{first, second}));
    TargetCursor cursor = cursor_for(*locator.located());
    const auto target = current_target(cursor);
    ASSERT_EQ(target, first);

    Harness h;
    h.run(300);  // let both sipp bind
    auto spec = builder::request_new(*message::parse_method("MESSAGE"), *uri::parse_owned("sip:bob@failover.test"),
                                     Harness::kUdp, *target);
    spec = builder::request_with_to(std::move(spec), "<sip:bob@failover.test>");
    spec = builder::request_with_from(std::move(spec), "<sip:alice@example.test>");
    spec = builder::request_with_body(std::move(spec), "text/plain", SharedBytes(as_bytes(std::string_view("hello"))));
    const auto sent = h.ep().send_request(spec, h.now());
    ASSERT_TRUE(sent) << sent.error().message();
    const TransactionId challenged{TransactionId::Kind::NonInviteClient, *sent};

    // The first server's challenge, answered with the account's password.
    h.run(3000, [&] { return h.find<endpoint::event::Challenged>() != nullptr; });
    ASSERT_NE(h.find<endpoint::event::Challenged>(), nullptr) << busy.errors();
    const auto account = auth::password_credentials(1, "alice", as_bytes(std::string_view("secret")));
    const auto answered = h.ep().resend_with_credentials(challenged, account, h.now());
    ASSERT_TRUE(answered) << answered.error().message();

    const auto status_of = [&](const TransactionId& t) -> std::optional<std::uint16_t> {
        for (const auto& e : h.seen) {
            if (const auto* r = std::get_if<endpoint::event::Response>(&e); r && r->transaction == t.slot) {
                return r->status;
            }
        }
        return std::nullopt;
    };
    h.run(3000, [&] { return status_of(*answered).has_value(); });
    ASSERT_EQ(status_of(*answered), 503) << busy.errors();
    EXPECT_FALSE(h.ep().failover_info(challenged)) << "a 401 is no failure to fail over from";

    // The user agent's side: the failed target, the next one in the located order, the retry.
    const auto info = h.ep().failover_info(*answered);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->target, first);
    EXPECT_EQ(info->transport, Harness::kUdp);
    EXPECT_FALSE(info->is_register);
    const auto next = move_past(cursor, info->target);
    ASSERT_EQ(next, second);
    const auto retried = h.ep().retry_failover(*answered, *next, h.now());
    ASSERT_TRUE(retried) << retried.error().message();
    EXPECT_FALSE(h.ep().failover_info(*answered)) << "the candidate goes with the retry";
    h.run(3000, [&] { return status_of(*retried).has_value(); });
    ASSERT_EQ(status_of(*retried), 200) << accept.errors();

    const auto messages = h.sent_of("MESSAGE ");
    ASSERT_EQ(messages.size(), 3u);
    const std::string& with_credentials = messages[1]->text;
    const std::string& retry = messages[2]->text;
    EXPECT_FALSE(header_of(with_credentials, "Authorization").empty());
    EXPECT_EQ(header_of(retry, "Authorization"), "");
    EXPECT_EQ(header_of(retry, "Proxy-Authorization"), "");
    for (const char* name : {"Call-ID", "CSeq", "From", "To", "Content-Type"}) {
        EXPECT_EQ(header_of(retry, name), header_of(with_credentials, name)) << name;
    }
    EXPECT_EQ(retry.substr(retry.find("\r\n\r\n")), "\r\n\r\nhello");
    EXPECT_NE(branch_of(retry), branch_of(with_credentials));
    EXPECT_NE(branch_of(retry), branch_of(messages[0]->text));

    // Each sipp ends after its one call; a failed check in a scenario exits non-zero.
    EXPECT_EQ(busy.wait(5000), 0) << "the first server's scenario failed: " << busy.errors();
    EXPECT_EQ(accept.wait(5000), 0) << "the second server refused the retried request: " << accept.errors();
}

}  // namespace
}  // namespace brenvo::locate
