// A call placed through an account whose server is a URI, located against
// dnsmasq: SRV records name 127.0.0.1 (priority 10) and 127.0.0.2 (priority
// 20), each played by a sipp. The first answers the INVITE with 503; the call
// moves to the second on a new transaction (RFC 3263 section 4.3) and is
// answered there, without ending in between.

#include <fmt/format.h>

#include "../locate/harness.h"
#include "sipp_far_end.h"
#include "ua/call/place.h"
#include "ua/call/record.h"
#include "ua/locate.h"

namespace brenvo::test::ua_interop {
namespace {

// Answers the lookups the agent raised, and those their answers raise, from dnsmasq.
void answer_lookups(AgentHarness& h, locate::test::DnsClient& dns) {
    // Counts lookups answered over all rounds. The harness hands back the events raised so far,
    // old ones included, so this index is what keeps a lookup from being answered twice.
    std::size_t answered = 0;
    // An answer can raise further lookups, as an SRV record leads to the address of the host it
    // names, so rounds repeat until one finds nothing new. The bound of 16 stops a chain that
    // never settles from hanging the test.
    for (int round = 0; round < 16; ++round) {
        const auto wanted = h.all<agent::ev::LookupWanted>();
        if (answered == wanted.size()) return;
        for (; answered < wanted.size(); ++answered) {
            const agent::ev::LookupWanted& l = wanted[answered];
            const auto reply = dns.query(l.query->name, l.query->type);
            // The answer is matched by account, name and type together. A refused one is recorded
            // as a failure, but the remaining lookups are still answered.
            EXPECT_TRUE(locate::account_looked_up(h.agent(), l.account, l.query->name, l.query->type,
                                                  locate::test::to_answer(reply), h.now()))
                << l.query->name;
        }
        h.flush();
    }
}

TEST(SippFailover, A503MovesThePlacedCallToTheNextLocatedServer) {
    if (!have_sipp()) GTEST_SKIP() << "sipp is not installed";
    // The ports are chosen before anything starts because each one goes into both an SRV record
    // and the sipp that listens there. Each is probed on the address it will be used with.
    const std::uint16_t first_port = free_port(IpAddress::v4(127, 0, 0, 1));
    const std::uint16_t second_port = free_port(IpAddress::v4(127, 0, 0, 2));
    ASSERT_NE(first_port, 0) << "no free port on 127.0.0.1";
    ASSERT_NE(second_port, 0) << "127.0.0.2 is not usable";
    std::string why;
    // The numbers after each host are port, priority and weight; the lower priority is tried
    // first. The --local entry keeps names under test from being forwarded to an upstream
    // resolver.
    const auto dns = locate::test::Dnsmasq::start(
        {
            "--local=/test/",
            fmt::format("--srv-host=_sip._udp.calls.test,first.calls.test,{},10,0", first_port),
            fmt::format("--srv-host=_sip._udp.calls.test,second.calls.test,{},20,0", second_port),
            "--host-record=first.calls.test,127.0.0.1",
            "--host-record=second.calls.test,127.0.0.2",
        },
        why);
    if (!dns) GTEST_SKIP() << why;

    // The closing recv makes sipp's exit code depend on the agent's ACK of the 503, not just on
    // its INVITE.
    const std::string busy_xml = sipp_scenario(
        "busy", "  <recv request=\"INVITE\"/>\n" + sipp_reply("503 Service Unavailable") + "  <recv request=\"ACK\"/>\n");
    // The second server sees the same call (Call-ID and From) from the same account.
    const std::string answer_xml = sipp_scenario(
        "answer",
        "  <recv request=\"INVITE\">\n    <action>\n"
        "      <ereg regexp=\"^INVITE sip:bob@calls.test SIP/2.0\" search_in=\"msg\" check_it=\"true\" assign_to=\"1\"/>\n"
        "    </action>\n  </recv>\n" +
            sipp_reply_with_sdp("200 OK", sipp_sdp()) + "  <recv request=\"ACK\"/>\n  <Reference variables=\"1\"/>\n");
    Sipp busy("failover_busy", Sipp::Options(busy_xml, first_port));
    Sipp answer("failover_answer",
                Sipp::Options(answer_xml, second_port, Protocol::Udp, std::nullopt, IpAddress::v4(127, 0, 0, 2)));
    ASSERT_TRUE(busy.started() && answer.started()) << "cannot start sipp";
    // Both must listen before the call is placed: an INVITE sent to an unbound port could fail for
    // a reason other than the 503.
    ASSERT_TRUE(wait_udp_bound(first_port) && wait_udp_bound(second_port, 10000, "127.0.0.2")) << "sipp never bound its ports";

    AgentHarness h;
    const SocketAddress first(IpAddress::v4(127, 0, 0, 1), first_port);
    const SocketAddress second(IpAddress::v4(127, 0, 0, 2), second_port);
    const auto account = add_sipp_account(h, first, "\"Alice\" <sip:alice@example.com>");
    // The fixed address is dropped so that the server can only come from locating the URI. The URI
    // has no port, since an explicit one would rule out the SRV lookup.
    h.agent().accounts.at(account).server_address.reset();
    h.agent().accounts.at(account).server_uri = *uri::parse_owned("sip:calls.test");
    locate::start(h.agent(), account, h.now());
    h.flush();
    locate::test::DnsClient client(dns->port());
    answer_lookups(h, client);
    // Checked before the call is placed, so a wrong target list or order shows up here and not as
    // a failed failover.
    const auto located = h.all<agent::ev::Located>();
    ASSERT_EQ(located.size(), 1U);
    ASSERT_EQ(located[0].targets.size(), 2U);
    EXPECT_EQ(located[0].targets[0].address, first);
    EXPECT_EQ(located[0].targets[1].address, second);

    agent::PlaceRequest r;
    r.target = *uri::parse_owned("sip:bob@calls.test");
    r.offer = SharedBytes(as_bytes(kOffer));
    const auto placed = call::place(h.agent(), account, r, h.now());
    ASSERT_TRUE(placed.has_value()) << placed.error().message();

    // The 503 moves the call on: the targets are reported again and the call is back in Calling.
    h.run(8000, [&] { return h.all<agent::ev::Located>().size() > 1 || !h.all<agent::ev::CallEnded>().empty(); });
    // Two reports are the one from before the call plus the one for the move. The wait above also
    // stops on CallEnded, so a dropped call fails here without using up the time limit.
    const auto moved = h.all<agent::ev::Located>();
    ASSERT_EQ(moved.size(), 2U) << busy.errors();
    EXPECT_EQ(moved[1].account, account);
    // This has to be read before the next run, which takes the call on to Confirmed.
    EXPECT_EQ(call::state(h.agent(), *placed), static_cast<std::uint8_t>(agent::CallState::Calling));

    h.run(8000, [&] { return busy.exit_code().has_value() && answer.exit_code().has_value(); });
    EXPECT_EQ(busy.exit_code(), 0) << "the 503 was not acknowledged: " << busy.errors();
    EXPECT_EQ(answer.exit_code(), 0) << answer.errors();
    EXPECT_TRUE(h.all<agent::ev::CallEnded>().empty());
    // One confirmation carrying the handle from place shows that the application sees a single
    // call across both servers.
    const auto confirmed = h.all<agent::ev::CallConfirmed>();
    ASSERT_EQ(confirmed.size(), 1U);
    EXPECT_EQ(confirmed[0].call, *placed);
    EXPECT_EQ(call::state(h.agent(), *placed), static_cast<std::uint8_t>(agent::CallState::Confirmed));

    const auto invites = sent_once(h, "INVITE ");
    ASSERT_EQ(invites.size(), 2U);
    EXPECT_EQ(invites[0]->to, first);
    EXPECT_EQ(invites[1]->to, second);
    // These headers identify the call and must survive the move, while the Via branch names the
    // transaction and must not.
    for (const char* name : {"Call-ID", "From", "To"}) {
        EXPECT_EQ(header_of(invites[1]->text, name), header_of(invites[0]->text, name)) << name;
    }
    EXPECT_NE(via_branch(invites[1]->text), via_branch(invites[0]->text));
    // The substring starts at the blank line that ends the headers, so the comparison covers the
    // entire body and fails on trailing bytes too.
    EXPECT_EQ(invites[1]->text.substr(invites[1]->text.find("\r\n\r\n")), "\r\n\r\n" + std::string(kOffer));
    // The ACK of a 503 goes where its INVITE went, while the ACK of the 200 follows the answering
    // side, so each server gets one.
    const auto acks = sent_once(h, "ACK ");
    ASSERT_EQ(acks.size(), 2U);
    EXPECT_EQ(acks[0]->to, first);
    EXPECT_EQ(acks[1]->to, second);
}

}  // namespace
}  // namespace brenvo::test::ua_interop
