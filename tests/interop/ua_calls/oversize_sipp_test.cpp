// Calls whose INVITE does not fit a datagram, to sipp on TCP: the agent asks
// for a stream, the test opens it to sipp as an application would, and the
// INVITE goes over it. Once for a first INVITE, which fails to place until the
// stream is there, and once for the resend with credentials after a 407 from a
// UDP sipp on the same port, which waits for the stream and goes on its own.

#include "sipp_far_end.h"
#include "core/auth/digest.h"
#include "ua/call/hangup.h"
#include "ua/call/place.h"
#include "ua/call/record.h"

namespace brenvo::test::ua_interop {
namespace {

constexpr std::uint32_t kDatagramLimit = 1300;

// An offer padded by an attribute line of `pad` bytes.
std::string padded_offer(std::size_t pad) {
    return std::string(kOffer) + "a=x-pad:" + std::string(pad, 'p') + "\r\n";
}

agent::PlaceRequest request_to(const SocketAddress& far, std::size_t pad) {
    agent::PlaceRequest r;
    r.target = *uri::parse_owned("sip:bob@" + far.to_string());
    const std::string offer = padded_offer(pad);
    r.offer = SharedBytes(as_bytes(offer));
    return r;
}

// The size of the INVITE a call placed with no padding gives, measured on an
// agent of its own whose INVITE goes nowhere.
std::size_t bare_invite_bytes(const SocketAddress& far) {
    AgentHarness scratch;
    const auto account = add_sipp_account(scratch, far, "\"Alice\" <sip:alice@example.com>");
    EXPECT_TRUE(call::place(scratch.agent(), account, request_to(far, 0), scratch.now()).has_value());
    scratch.flush();
    const auto invites = scratch.sent_of("INVITE ");
    EXPECT_EQ(invites.size(), 1U);
    return invites.empty() ? 0 : invites[0]->text.size();
}

// sipp's side on TCP: the INVITE (over TCP, with `check` matched in it, whose
// variables are `checked` besides 1 and 3), 180, 200 with a Contact naming TCP,
// the ACK and our BYE, both over TCP too.
std::string tcp_answer(std::string_view check, std::string_view checked) {
    return sipp_scenario(
        "tcp_answer",
        "  <recv request=\"INVITE\">\n    <action>\n"
        "      <ereg regexp=\"^ *SIP/2.0/TCP \" search_in=\"hdr\" header=\"Via:\" check_it=\"true\" assign_to=\"1\"/>\n" +
            std::string(check) + "    </action>\n  </recv>\n" + sipp_reply("180 Ringing") +
            sipp_reply("200 OK",
                       "      Contact: <sip:sipp@[local_ip]:[local_port];transport=tcp>\n"
                       "      Content-Type: application/sdp\n",
                       true, sipp_sdp()) +
            "  <recv request=\"ACK\">\n    <action>\n"
            "      <ereg regexp=\"^ *SIP/2.0/TCP \" search_in=\"hdr\" header=\"Via:\" check_it=\"true\" "
            "assign_to=\"3\"/>\n    </action>\n  </recv>\n"
            "  <recv request=\"BYE\"/>\n" +
            sipp_reply("200 OK", {}, false) + "  <Reference variables=\"1,3," + std::string(checked) + "\"/>\n");
}

// Runs until the call is confirmed, hangs it up and runs until sipp is done.
void confirm_and_hang_up(AgentHarness& h, Sipp& sipp, agent::CallHandle call) {
    h.run(15000, [&] { return !h.all<agent::ev::CallConfirmed>().empty() || sipp.exit_code().has_value(); });
    ASSERT_EQ(h.all<agent::ev::CallConfirmed>().size(), 1U) << sipp.errors();
    ASSERT_TRUE(call::hangup(h.agent(), call, h.now()).has_value());
    h.run(15000, [&] { return sipp.exit_code().has_value(); });
    EXPECT_EQ(sipp.exit_code(), 0) << sipp.errors();
}

TEST(SippOversize, FirstInviteTooLargeForADatagramGoesOverTheStreamItAskedFor) {
    if (!have_sipp()) GTEST_SKIP() << "sipp is not installed";
    AgentHarness h;
    const std::uint16_t port = free_port();
    const SocketAddress far(IpAddress::v4(127, 0, 0, 1), port);
    Sipp::Options o(tcp_answer("      <ereg regexp=\"^ *1 INVITE$\" search_in=\"hdr\" header=\"CSeq:\" check_it=\"true\" "
                               "assign_to=\"2\"/>\n",
                               "2"),
                    port, Protocol::Tcp);
    o.limit_s = 40;
    Sipp sipp("oversize_first", o);
    const auto account = add_sipp_account(h, far, "\"Alice\" <sip:alice@example.com>");
    const agent::PlaceRequest big = request_to(far, 1400);

    // Over UDP it cannot go: the placing fails and the stream is asked for.
    auto refused = call::place(h.agent(), account, big, h.now());
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().get<agent::UaError::Send>() != nullptr) << refused.error().message();
    h.flush();
    EXPECT_TRUE(h.sent_of("INVITE ").empty());
    EXPECT_TRUE(h.agent().calls.empty());
    const auto wanted = h.all<agent::ev::TransportWanted>();
    ASSERT_EQ(wanted.size(), 1U);
    EXPECT_EQ(wanted[0].protocol, Protocol::Tcp);
    EXPECT_EQ(wanted[0].destination, far);
    EXPECT_GT(wanted[0].request_bytes, kDatagramLimit);
    EXPECT_EQ(wanted[0].limit_bytes, kDatagramLimit);

    // The application opens it; the same call placed again goes over it.
    const auto stream = h.connect_tcp(far, 15000);
    ASSERT_TRUE(stream) << "sipp never listened on TCP: " << sipp.errors();
    auto placed = call::place(h.agent(), account, big, h.now());
    ASSERT_TRUE(placed.has_value()) << placed.error().message();
    confirm_and_hang_up(h, sipp, *placed);
    const auto invites = h.sent_of("INVITE ");
    ASSERT_EQ(invites.size(), 1U);
    EXPECT_EQ(invites[0]->transport, *stream);
    EXPECT_GT(invites[0]->text.size(), kDatagramLimit);
    ASSERT_FALSE(h.sent_of("ACK ").empty());
    for (const auto* s : h.sent_of("ACK ")) {
        EXPECT_EQ(s->transport, *stream);
    }
    ASSERT_FALSE(h.sent_of("BYE ").empty());
    for (const auto* s : h.sent_of("BYE ")) {
        EXPECT_EQ(s->transport, *stream);
    }
    EXPECT_EQ(h.all<agent::ev::TransportWanted>().size(), 1U);
}

TEST(SippOversize, ResendWithCredentialsWaitsForTheStreamAndGoesOverIt) {
    if (!have_sipp()) GTEST_SKIP() << "sipp is not installed";
    AgentHarness h;
    const std::uint16_t port = free_port();
    const SocketAddress far(IpAddress::v4(127, 0, 0, 1), port);
    // The first INVITE fits a datagram; with the Proxy-Authorization the resend does not.
    const std::size_t bare = bare_invite_bytes(far);
    ASSERT_GT(bare, 0U);
    ASSERT_LT(bare, 1200U);
    const agent::PlaceRequest r = request_to(far, 1240 - bare);

    const std::string challenge = sipp_scenario(
        "challenge", "  <recv request=\"INVITE\"/>\n" +
                         sipp_reply("407 Proxy Authentication Required",
                                    "      Proxy-Authenticate: Digest realm=\"example.com\", nonce=\"" +
                                        std::string(64, 'n') + "\", qop=\"auth\"\n") +
                         "  <recv request=\"ACK\"/>\n");
    Sipp::Options udp(challenge, port);
    udp.limit_s = 40;
    Sipp challenger("oversize_challenge", udp);
    ASSERT_TRUE(wait_udp_bound(port)) << "sipp never bound its port";
    Sipp::Options tcp(tcp_answer("      <ereg regexp=\"^ *2 INVITE$\" search_in=\"hdr\" header=\"CSeq:\" "
                                 "check_it=\"true\" assign_to=\"2\"/>\n"
                                 "      <ereg regexp=\"^ *Digest .*username=\" search_in=\"hdr\" "
                                 "header=\"Proxy-Authorization:\" check_it=\"true\" assign_to=\"4\"/>\n",
                                 "2,4"),
                      port, Protocol::Tcp);
    tcp.limit_s = 40;
    Sipp answerer("oversize_answer", tcp);

    const auto account = add_sipp_account(h, far, "\"Alice\" <sip:alice@example.com>");
    h.agent().accounts.at(account).credentials = std::make_shared<const auth::AuthCredentials>(
        auth::password_credentials(0, "alice", as_bytes(std::string_view("secret"))));
    auto placed = call::place(h.agent(), account, r, h.now());
    ASSERT_TRUE(placed.has_value()) << placed.error().message();

    // The 407 is acknowledged over UDP; the resend waits and asks for a stream, once.
    h.run(15000, [&] { return !h.all<agent::ev::TransportWanted>().empty(); });
    const auto wanted = h.all<agent::ev::TransportWanted>();
    ASSERT_EQ(wanted.size(), 1U) << challenger.errors();
    EXPECT_EQ(wanted[0].destination, far);
    EXPECT_GT(wanted[0].request_bytes, kDatagramLimit);
    EXPECT_EQ(wanted[0].limit_bytes, kDatagramLimit);
    EXPECT_EQ(call::state(h.agent(), *placed), static_cast<std::uint8_t>(agent::CallState::Calling));
    h.run(15000, [&] { return challenger.exit_code().has_value(); });
    EXPECT_EQ(challenger.exit_code(), 0) << challenger.errors();
    EXPECT_EQ(h.all<agent::ev::TransportWanted>().size(), 1U);

    const auto stream = h.connect_tcp(far, 15000);
    ASSERT_TRUE(stream) << "sipp never listened on TCP: " << answerer.errors();
    confirm_and_hang_up(h, answerer, *placed);
    const auto invites = sent_once(h, "INVITE ");
    ASSERT_EQ(invites.size(), 2U);
    EXPECT_EQ(invites[0]->transport, AgentHarness::kUdp);
    EXPECT_LE(invites[0]->text.size(), kDatagramLimit);
    EXPECT_EQ(invites[1]->transport, *stream);
    EXPECT_GT(invites[1]->text.size(), kDatagramLimit);
    EXPECT_NE(header_of(invites[1]->text, "Proxy-Authorization"), "");
    // The ACK of the 407 went over UDP, the ACK of the 200 over the stream.
    const auto acks = sent_once(h, "ACK ");
    ASSERT_EQ(acks.size(), 2U);
    EXPECT_EQ(acks[0]->transport, AgentHarness::kUdp);
    EXPECT_EQ(acks[1]->transport, *stream);
}

}  // namespace
}  // namespace brenvo::test::ua_interop
