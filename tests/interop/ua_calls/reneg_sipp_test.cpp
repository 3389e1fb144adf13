// This end's hold re-INVITE against sipp answering 491 (RFC 3261 section
// 14.1): the retry on the wire after 2.1 to 4.0 s on a call this end placed,
// and a second 491 that ends the change without another retry.

#include "sipp_far_end.h"
#include "ua/call/place.h"
#include "ua/renegotiate/hold.h"

namespace brenvo::test::ua_interop {
namespace {

// sipp answers the call, refuses the first hold re-INVITE with 491, then
// answers the retry with `retry_status`.
std::string glare_scenario(bool second_refused) {
    std::string body = "  <recv request=\"INVITE\"/>\n" + sipp_reply_with_sdp("200 OK", sipp_sdp("a=recvonly\n")) +
                       "  <recv request=\"ACK\"/>\n"
                       "  <recv request=\"INVITE\"/>\n" +
                       sipp_reply("491 Request Pending", "", false) +
                       "  <recv request=\"ACK\"/>\n"
                       "  <recv request=\"INVITE\" timeout=\"8000\"/>\n";
    if (second_refused) {
        body += sipp_reply("491 Request Pending", "", false) + "  <recv request=\"ACK\"/>\n";
    } else {
        body += sipp_reply_with_sdp("200 OK", sipp_sdp("a=recvonly\n"), false) + "  <recv request=\"ACK\"/>\n";
    }
    return sipp_scenario("glare", body);
}

std::string first_line_direction(const std::string& text) {
    for (std::string_view d : {"a=sendonly", "a=inactive", "a=recvonly", "a=sendrecv"}) {
        if (text.find(d) != std::string::npos) return std::string(d);
    }
    return "";
}

TEST(SippRenegotiation, RefusedHoldIsRetriedAfterTheGlareWaitAndASecondRefusalIsFinal) {
    if (!have_sipp()) GTEST_SKIP() << "sipp is not installed";
    for (bool second_refused : {false, true}) {
        AgentHarness h;
        const std::uint16_t port = free_port();
        const SocketAddress far(IpAddress::v4(127, 0, 0, 1), port);
        Sipp sipp("glare", Sipp::Options(glare_scenario(second_refused), port));
        ASSERT_TRUE(wait_udp_bound(port)) << "sipp never bound its port";
        const auto account = add_sipp_account(h, far, "<sip:alice@example.com>");
        agent::PlaceRequest r;
        r.target = *uri::parse_owned("sip:bob@" + far.to_string());
        r.offer = SharedBytes(as_bytes(kOffer));
        auto placed = call::place(h.agent(), account, r, h.now());
        ASSERT_TRUE(placed.has_value()) << placed.error().message();
        h.run(8000, [&] { return !h.all<agent::ev::CallConfirmed>().empty(); });
        ASSERT_EQ(h.all<agent::ev::CallConfirmed>().size(), 1U);

        ASSERT_TRUE(call::hold(h.agent(), *placed, h.now()));
        h.run(15000, [&] { return sipp.exit_code().has_value(); });
        EXPECT_EQ(sipp.exit_code(), 0) << sipp.errors();

        // The first send of each INVITE transaction (a slow sipp may see retransmissions).
        std::vector<const Sent*> invites;
        for (const Sent* s : h.sent_of("INVITE ")) {
            const std::string cseq = header_of(s->text, "CSeq");
            bool seen = false;
            for (const Sent* earlier : invites) seen = seen || header_of(earlier->text, "CSeq") == cseq;
            if (!seen) invites.push_back(s);
        }
        ASSERT_EQ(invites.size(), 3U);
        EXPECT_EQ(first_line_direction(invites[0]->text), "");
        EXPECT_EQ(first_line_direction(invites[1]->text), "a=sendonly");
        EXPECT_EQ(first_line_direction(invites[2]->text), "a=sendonly");
        // The retry waits 2.1 to 4.0 s after the 491; allow the loop's own lag on top.
        const std::int64_t gap = invites[2]->at_ms - invites[1]->at_ms;
        EXPECT_GE(gap, 2100);
        EXPECT_LE(gap, 4000 + 250);

        const auto failed = h.all<agent::ev::SessionChangeFailed>();
        ASSERT_EQ(failed.size(), second_refused ? 2U : 1U);
        EXPECT_EQ(failed[0].status, agent::StatusCode{491});
        ASSERT_TRUE(failed[0].retry_in);
        EXPECT_EQ(failed[0].retry_in->millis() % 10, 0);
        if (second_refused) {
            EXPECT_EQ(failed[1].status, agent::StatusCode{491});
            EXPECT_FALSE(failed[1].retry_in);
            EXPECT_EQ(call::hold_state(h.agent(), *placed).first, 0);
        } else {
            EXPECT_EQ(call::hold_state(h.agent(), *placed).first, 1);
            EXPECT_FALSE(h.all<agent::ev::SessionChanged>().empty());
        }
    }
}

}  // namespace
}  // namespace brenvo::test::ua_interop
