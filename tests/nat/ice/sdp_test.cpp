// The ICE attribute readers and writers instantiated over the library's own
// description model, on bodies read by its parser.
#include "nat/ice/sdp.h"

#include <gtest/gtest.h>

#include "core/sdp/model.h"
#include "core/sdp/parse.h"
#include "core/sdp/write.h"

namespace brenvo::ice {
namespace {

// session lines after o=/s=, and the media section's lines after m=.
sdp::SessionDescription body(const std::string& session, const std::string& media,
                             const std::string& m_line = "m=audio 5000 RTP/AVP 0\r\n") {
    // Session a= lines belong after t=, c= and b= before it.
    std::string before, after;
    // Each pass takes one line, CRLF included, and files it by its first two characters, so a case
    // can list a=, b= and c= lines in any order and each group keeps its own order. Every session
    // line must end in CRLF: a failed find returns npos, npos + 2 wraps to 1, and the loop would
    // stop advancing.
    for (std::size_t at = 0; at < session.size();) {
        const std::size_t end = session.find("\r\n", at) + 2;
        (session.compare(at, 2, "a=") == 0 ? after : before) += session.substr(at, end - at);
        at = end;
    }
    const std::string text =
        "v=0\r\no=- 1 1 IN IP4 192.0.2.10\r\ns=-\r\n" + before + "t=0 0\r\n" + after + m_line + media;
    auto parsed = sdp::parse_default(as_bytes(text));
    // A throw is used because gtest's ASSERT macros only work in functions returning void; gtest
    // reports the exception as a failure of the running test, with the offending body in the
    // message.
    if (!parsed) throw std::runtime_error("test body does not parse: " + text);
    return std::move(parsed).value();
}

// Builds a host candidate with foundation "1", priority 1 and no related address, so cases differ
// only in component and address. The address must be a parsable "ip:port", since the parse result
// is dereferenced unchecked.
IceCandidate cand(std::uint16_t component, const char* address) {
    return IceCandidate{"1", *SocketAddress::parse(address), std::nullopt, 1, component, CandidateKind::Host};
}

TEST(IceSdp, ReadsCredentialsFromEitherLevel) {
    // The ufrag comes from the session and the password from the media section, so each is looked
    // up on its own. Of the five candidate lines two survive: the malformed one, the valueless one
    // and the one with a capital C are skipped without failing the read. Lowercase "udp" and the
    // trailing "generation 0" are accepted.
    const auto d = body("a=ice-ufrag:sess\r\n",
                        "a=ice-pwd:asd88fgpdd777uzjYhagZg\r\n"
                        "a=candidate:1 1 UDP 2130706431 192.0.2.10 5000 typ host\r\n"
                        "a=candidate:bad line\r\n"
                        "a=candidate\r\n"
                        "a=Candidate:2 1 UDP 1 192.0.2.10 5002 typ host\r\n"
                        "a=candidate:2 2 udp 100 198.51.100.3 6001 typ srflx raddr 10.0.0.1 rport 5001 generation 0\r\n");
    const auto ice = read_sdp_attributes(d, d.media[0]);
    ASSERT_TRUE(ice);
    EXPECT_EQ(ice->ufrag, "sess");
    EXPECT_EQ(ice->password, "asd88fgpdd777uzjYhagZg");
    // Fatal on a wrong count, because the lines below index both entries.
    ASSERT_EQ(ice->candidates.size(), 2u);
    EXPECT_EQ(ice->candidates[0].address, *SocketAddress::parse("192.0.2.10:5000"));
    EXPECT_EQ(ice->candidates[1].component, 2);
    EXPECT_EQ(ice->candidates[1].related_address, *SocketAddress::parse("10.0.0.1:5001"));
    EXPECT_FALSE(ice->lite);
    EXPECT_FALSE(ice->ice2);
    EXPECT_FALSE(ice->pacing);
    EXPECT_FALSE(ice->mismatch);

    // A valueless media-level ufrag hides the session's.
    const auto hidden = body("a=ice-ufrag:sess\r\na=ice-pwd:pppppppppppppppppppppp\r\n", "a=ice-ufrag\r\n");
    // The session holds a complete pair, yet the read yields nothing: the lookup stops at the
    // media-level attribute even when it has no value.
    EXPECT_FALSE(read_sdp_attributes(hidden, hidden.media[0]));
    const auto no_pwd = body("", "a=ice-ufrag:abcd\r\n");
    // Both credentials are required; a ufrag alone gives no result.
    EXPECT_FALSE(read_sdp_attributes(no_pwd, no_pwd.media[0]));
    // An empty value is a value.
    const auto empty = body("", "a=ice-ufrag:\r\na=ice-pwd:\r\n");
    ASSERT_TRUE(read_sdp_attributes(empty, empty.media[0]));
    EXPECT_EQ(read_sdp_attributes(empty, empty.media[0])->ufrag, "");
}

// Pins the level at which each attribute counts: lite and pacing at the session only, mismatch at
// the media section only, and options at either, where a media-level list does not hide the
// session's.
TEST(IceSdp, FlagsOptionsAndPacing) {
    // Every case needs these, since without both credentials the read returns nothing and no flag
    // could be checked.
    const std::string creds = "a=ice-ufrag:abcd\r\na=ice-pwd:pppppppppppppppppppppp\r\n";
    struct Case {
        const char* name;
        std::string session;
        std::string media;
        bool lite, ice2, mismatch;
        std::optional<std::int64_t> pacing_ms;
    };
    // Option tokens are case-sensitive, so "ICE2" sets nothing. Pacing takes plain digits, ten at
    // most: 9999999999 is kept, which needs 64 bits, while 10000000000, a sign, a decimal point or
    // an empty value leaves pacing unset and the rest of the read still succeeds.
    const Case cases[] = {
        {"plain", "", "", false, false, false, std::nullopt},
        {"lite at session", "a=ice-lite\r\n", "", true, false, false, std::nullopt},
        {"lite at media only", "", "a=ice-lite\r\n", false, false, false, std::nullopt},
        {"media options", "", "a=ice-options:trickle ice2\r\n", false, true, false, std::nullopt},
        {"capital token", "", "a=ice-options:ICE2\r\n", false, false, false, std::nullopt},
        {"session options after media without", "a=ice-options:ice2\r\n", "a=ice-options:trickle\r\n", false, true,
         false, std::nullopt},
        {"mismatch at media", "", "a=ice-mismatch\r\n", false, false, true, std::nullopt},
        {"mismatch at session only", "a=ice-mismatch\r\n", "", false, false, false, std::nullopt},
        {"pacing 50", "a=ice-pacing:50\r\n", "", false, false, false, 50},
        {"pacing 10 digits", "a=ice-pacing:9999999999\r\n", "", false, false, false, 9999999999},
        {"pacing 11 digits", "a=ice-pacing:10000000000\r\n", "", false, false, false, std::nullopt},
        {"pacing plus", "a=ice-pacing:+50\r\n", "", false, false, false, std::nullopt},
        {"pacing decimal", "a=ice-pacing:5.0\r\n", "", false, false, false, std::nullopt},
        {"pacing empty", "a=ice-pacing:\r\n", "", false, false, false, std::nullopt},
        {"pacing at media", "", "a=ice-pacing:50\r\n", false, false, false, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto d = body(c.session, creds + c.media);
        const auto ice = read_sdp_attributes(d, d.media[0]);
        ASSERT_TRUE(ice) << c.name;
        EXPECT_EQ(ice->lite, c.lite) << c.name;
        EXPECT_EQ(ice->ice2, c.ice2) << c.name;
        EXPECT_EQ(ice->mismatch, c.mismatch) << c.name;
        // Converted only when a value is expected, so an absent pacing is compared as nullopt and
        // not as zero.
        EXPECT_EQ(ice->pacing, c.pacing_ms ? std::optional(Duration::from_millis(*c.pacing_ms)) : std::nullopt)
            << c.name;
    }
}

TEST(IceSdp, WritersProduceReadableLines) {
    auto d = body("", "a=sendrecv\r\n");
    const IceCredentials local{{'u', 'f', 'r', 'g'}, std::vector<std::uint8_t>(22, 'p')};
    const std::vector<IceCandidate> cands = {
        cand(1, "192.0.2.10:5000"),
        IceCandidate{"2", *SocketAddress::parse("[2001:db8::7]:5002"), *SocketAddress::parse("10.0.0.1:5000"), 99, 1,
                     CandidateKind::Srflx},
    };
    // The new lines go behind the existing a=sendrecv, and ice-options:ice2 is written without
    // being asked for.
    write_sdp_attributes(d.media[0], local, cands);
    // This is 1234.5 ms; the writer drops the fraction, so both the text and the value read back
    // are 1234.
    write_pacing_attribute(d, Duration::from_nanos(1'234'500'000));
    write_lite_attribute(d);
    const std::string text = sdp::to_text(d);
    const std::size_t m_at = text.find("m=audio");
    // Also fails when the lines are missing, because npos is larger than any real position.
    // Passing therefore proves they are present and at session level.
    EXPECT_LT(text.find("a=ice-pacing:1234\r\na=ice-lite\r\n"), m_at) << text;
    // One contiguous string fixes the order of the lines as well as their content. The IPv6
    // address is written without brackets, its port as a separate field.
    EXPECT_NE(text.find("a=sendrecv\r\na=ice-ufrag:ufrg\r\na=ice-pwd:pppppppppppppppppppppp\r\na=ice-options:ice2\r\n"
                        "a=candidate:1 1 UDP 1 192.0.2.10 5000 typ host\r\n"
                        "a=candidate:2 1 UDP 99 2001:db8::7 5002 typ srflx raddr 10.0.0.1 rport 5000\r\n"),
              std::string::npos)
        << text;
    // What was written reads back through the parser.
    const auto again = sdp::parse_default(as_bytes(text));
    ASSERT_TRUE(again);
    const auto ice = read_sdp_attributes(*again, again->media[0]);
    ASSERT_TRUE(ice);
    EXPECT_EQ(ice->candidates, cands);
    EXPECT_TRUE(ice->lite);
    EXPECT_TRUE(ice->ice2);
    EXPECT_EQ(ice->pacing, Duration::from_millis(1234));
    EXPECT_EQ(pacing_value(Duration::from_millis(50)), "50");
}

TEST(IceSdp, DefaultDestinationMismatch) {
    const std::vector<IceCandidate> none;
    const std::vector<IceCandidate> rtp_and_rtcp = {cand(1, "192.0.2.10:5000"), cand(2, "192.0.2.10:5001")};
    struct Case {
        const char* name;
        std::string session;
        std::string media;
        std::string m_line;
        std::vector<IceCandidate> remote;
        // When true, the RTCP destination is left out of the comparison.
        bool rtp_only;
        bool want;
    };
    const std::string m5000 = "m=audio 5000 RTP/AVP 0\r\n";
    const std::string m9 = "m=audio 9 RTP/AVP 0\r\n";
    const Case cases[] = {
        {"placeholder then rtcp port 10", "c=IN IP4 0.0.0.0\r\n", "", m9, none, false, true},
        {"placeholder rtp only", "c=IN IP4 0.0.0.0\r\n", "", m9, none, true, false},
        {"placeholder RS RR zero", "c=IN IP4 0.0.0.0\r\nb=RR:0\r\n", "b=RS:0\r\n", m9, none, false, false},
        {"placeholder RS zero alone", "c=IN IP4 0.0.0.0\r\n", "b=RS:0\r\n", m9, none, false, true},
        {"placeholder RS not zero", "c=IN IP4 0.0.0.0\r\n", "b=RS:00\r\nb=RR:0\r\n", m9, none, false, true},
        {"media RS decides before session", "c=IN IP4 0.0.0.0\r\nb=RS:0\r\n", "b=RS:800\r\nb=RR:0\r\n", m9, none,
         false, true},
        {"rtcp placeholder", "c=IN IP4 0.0.0.0\r\n", "a=rtcp:9\r\n", m9, none, false, false},
        {"no candidates", "c=IN IP4 192.0.2.10\r\n", "", m5000, none, false, true},
        {"both listed", "c=IN IP4 192.0.2.10\r\n", "", m5000, rtp_and_rtcp, false, false},
        {"rtcp missing", "c=IN IP4 192.0.2.10\r\n", "", m5000, {cand(1, "192.0.2.10:5000")}, false, true},
        {"wrong component", "c=IN IP4 192.0.2.10\r\n", "", m5000, {cand(2, "192.0.2.10:5000")}, true, true},
        {"media c= wins", "c=IN IP4 192.0.2.99\r\n", "c=IN IP4 192.0.2.10\r\n", m5000, rtp_and_rtcp, false, false},
        {"rtcp with address", "c=IN IP4 192.0.2.10\r\n", "a=rtcp:5001 IN IP4 192.0.2.20\r\n", m5000,
         {cand(1, "192.0.2.10:5000"), cand(2, "192.0.2.20:5001")}, false, false},
        {"rtcp address not listed", "c=IN IP4 192.0.2.10\r\n", "a=rtcp:5001 IN IP4 192.0.2.20\r\n", m5000,
         rtp_and_rtcp, false, true},
        {"rtcp port alone", "c=IN IP4 192.0.2.10\r\n", "a=rtcp:5001\r\n", m5000, rtp_and_rtcp, false, false},
        {"rtcp bad port", "c=IN IP4 192.0.2.10\r\n", "a=rtcp:x\r\n", m5000, {cand(1, "192.0.2.10:5000")}, false,
         false},
        {"rtcp host name", "c=IN IP4 192.0.2.10\r\n", "a=rtcp:5001 IN IP4 rtcp.example.com\r\n", m5000,
         {cand(1, "192.0.2.10:5000")}, false, false},
        {"host name c=", "c=IN IP4 media.example.com\r\n", "", m5000, none, false, false},
        {"multicast suffix", "c=IN IP4 192.0.2.10/127\r\n", "", m5000, rtp_and_rtcp, false, false},
        {"port 65535", "c=IN IP4 192.0.2.10\r\n", "", "m=audio 65535 RTP/AVP 0\r\n",
         {cand(1, "192.0.2.10:65535")}, false, false},
        {"ipv6", "c=IN IP6 2001:db8::1\r\n", "", m5000,
         {cand(1, "[2001:db8::1]:5000"), cand(2, "[2001:db8::1]:5001")}, false, false},
        {"ipv6 scoped candidate", "c=IN IP6 fe80::1\r\n", "", m5000, {cand(1, "[fe80::1%3]:5000")}, true, true},
    };
    for (const auto& c : cases) {
        const auto d = body(c.session, c.media, c.m_line);
        EXPECT_EQ(default_destination_mismatch(d, d.media[0], c.remote, c.rtp_only), c.want) << c.name;
    }
    // No connection anywhere.
    auto bare = body("", "");
    // With no c= line there is no default address to compare, so even an empty candidate list is
    // no mismatch.
    EXPECT_FALSE(default_destination_mismatch(bare, bare.media[0], none, false));
}

TEST(RtcpBandwidth, Answers) {
    using rtcp::BandwidthAnswer;
    // The modifier must match exactly, case and colon included, otherwise the answer is
    // OtherModifier. The value then counts as zero only if it is a single "0" once surrounding
    // spaces are removed; "00", "0.0" and an empty value are NotZero.
    EXPECT_EQ(rtcp::bandwidth_is_zero("RS:0", "RS"), BandwidthAnswer::Zero);
    EXPECT_EQ(rtcp::bandwidth_is_zero("RS: 0 ", "RS"), BandwidthAnswer::Zero);
    EXPECT_EQ(rtcp::bandwidth_is_zero("RS:00", "RS"), BandwidthAnswer::NotZero);
    EXPECT_EQ(rtcp::bandwidth_is_zero("RS:0.0", "RS"), BandwidthAnswer::NotZero);
    EXPECT_EQ(rtcp::bandwidth_is_zero("RS:", "RS"), BandwidthAnswer::NotZero);
    EXPECT_EQ(rtcp::bandwidth_is_zero("rs:0", "RS"), BandwidthAnswer::OtherModifier);
    EXPECT_EQ(rtcp::bandwidth_is_zero("RR:0", "RS"), BandwidthAnswer::OtherModifier);
    EXPECT_EQ(rtcp::bandwidth_is_zero("RS0", "RS"), BandwidthAnswer::OtherModifier);
}

}  // namespace
}  // namespace brenvo::ice
