#include "core/sdp/negotiate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/sdp/parse.h"
#include "print.h"

namespace brenvo::sdp {
namespace {

// A body with the given session-level lines (b= ones go before t=, the rest
// after it) and the media sections.
std::string body(std::string_view address, std::string_view session_lines, std::string_view media) {
    // The caller passes b= and a= lines mixed, and they are sorted into these two, keeping their
    // order within each.
    std::string bandwidths, attributes;
    for (std::size_t at = 0; at < session_lines.size();) {
        // One past the newline, so the line keeps its ending. Session lines have to end in '\n':
        // without one, npos + 1 wraps to 0 and the scan would begin again.
        const std::size_t end = session_lines.find('\n', at) + 1;
        const auto line = session_lines.substr(at, end - at);
        (line.substr(0, 2) == "b=" ? bandwidths : attributes) += line;
        at = end;
    }
    // SDP fixes the order v, o, s, c, b, t, a, then the media sections, and the parser reports
    // lines out of order.
    return "v=0\r\no=- 1 1 IN IP4 " + std::string(address) + "\r\ns=-\r\nc=IN IP4 " + std::string(address) +
           "\r\n" + bandwidths + "t=0 0\r\n" + attributes + std::string(media);
}

// A fatal ASSERT cannot be used in a function that returns a value. A parse failure is therefore
// recorded and an empty description returned, and the test goes on from there.
SessionDescription read(const std::string& text) {
    auto r = parse_default(as_bytes(text));
    EXPECT_TRUE(r) << text << (r ? "" : r.error().message());
    return r ? std::move(*r) : SessionDescription{};
}

// local_audio and remote_audio differ in the address alone, which lets the tests tell from a
// result whose address was used.
SessionDescription local_audio(std::string_view media, std::string_view session_lines = "") {
    return read(body("192.0.2.1", session_lines, media));
}
SessionDescription remote_audio(std::string_view media, std::string_view session_lines = "") {
    return read(body("198.51.100.2", session_lines, media));
}

// Settles stream 0 and unwraps both layers of the result: the error, and the optional that is
// empty for a rejected stream. Either case is recorded as a failure and gives a default stream.
NegotiatedStream settled(const SessionDescription& l, const SessionDescription& r) {
    auto n = negotiate_stream(l, r, 0);
    EXPECT_TRUE(n) << (n ? "" : n.error().debug());
    if (!n || !*n) {
        ADD_FAILURE() << "no stream";
        return {};
    }
    return std::move(**n);
}

// The remote's order of formats decides. In the first row the local side lists 0 before 8, but 8
// is what the remote offers and so PCMA is chosen.
TEST(SdpNegotiateTest, CodecAndTelephoneEventChoice) {
    struct Case {
        std::string_view name, local, remote;
        // Takes its number and spelling from the remote's description, or from the static table
        // when there is no rtpmap.
        Rtpmap codec;
        // The local number for the same format, which may differ from the number in codec: opus is
        // 96 here and 111 there in the second row.
        std::uint8_t local_pt;
        // The remote's parameters come first, and the local ones are used when the remote has
        // none.
        std::optional<std::string> fmtp;
        std::optional<std::uint8_t> local_event, remote_event;
    };
    // In the L16 row, local 97 has the right rate but the wrong name, so 98 is taken. Its "/1"
    // equals the remote's missing channel count. In the G729 row, 13 comes first on both sides but
    // is comfort noise, so 18 becomes the codec.
    const Case cases[] = {
        {"static codec named by the table, events on the same number",
         "m=audio 4000 RTP/AVP 0 8 101\r\na=rtpmap:101 telephone-event/8000\r\n",
         "m=audio 5000 RTP/AVP 8 101\r\na=rtpmap:101 telephone-event/8000\r\n",
         {8, "PCMA", 8000, std::nullopt}, 8, std::nullopt, 101, 101},
        {"dynamic numbers differ: the remote's number is the codec's",
         "m=audio 4000 RTP/AVP 96\r\na=rtpmap:96 opus/48000/2\r\n",
         "m=audio 5000 RTP/AVP 111\r\na=rtpmap:111 opus/48000/2\r\na=fmtp:111 useinbandfec=1\r\n",
         {111, "opus", 48000, "2"}, 96, "useinbandfec=1", std::nullopt, std::nullopt},
        {"encoding names compare without case, one channel when none is given",
         "m=audio 4000 RTP/AVP 97 98\r\na=rtpmap:97 PCMU/16000\r\na=rtpmap:98 L16/16000/1\r\n",
         "m=audio 5000 RTP/AVP 120\r\na=rtpmap:120 l16/16000\r\n",
         {120, "l16", 16000, std::nullopt}, 98, std::nullopt, std::nullopt, std::nullopt},
        {"the local fmtp when the remote has none; comfort noise is no codec",
         "m=audio 4000 RTP/AVP 13 18\r\na=fmtp:18 annexb=no\r\n",
         "m=audio 5000 RTP/AVP 13 18\r\n",
         {18, "G729", 8000, std::nullopt}, 18, "annexb=no", std::nullopt, std::nullopt},
        {"the event at the codec's clock rate wins over an earlier one",
         "m=audio 4000 RTP/AVP 96 101 102\r\na=rtpmap:96 opus/48000/2\r\na=rtpmap:101 telephone-event/8000\r\n"
         "a=rtpmap:102 telephone-event/48000\r\n",
         "m=audio 5000 RTP/AVP 111 100 110\r\na=rtpmap:111 opus/48000/2\r\na=rtpmap:100 telephone-event/8000\r\n"
         "a=rtpmap:110 TELEPHONE-EVENT/48000\r\n",
         {111, "opus", 48000, "2"}, 96, std::nullopt, 102, 110},
        {"without an event at the codec's rate the first is taken",
         "m=audio 4000 RTP/AVP 0 101\r\na=rtpmap:101 telephone-event/48000\r\n",
         "m=audio 5000 RTP/AVP 0 101\r\na=rtpmap:101 telephone-event/48000\r\n",
         {0, "PCMU", 8000, std::nullopt}, 0, std::nullopt, 101, 101},
        {"a local number is used once: the second remote opus finds nothing",
         "m=audio 4000 RTP/AVP 96 0\r\na=rtpmap:96 opus/48000/2\r\n",
         "m=audio 5000 RTP/AVP 96 97 0\r\na=rtpmap:96 CN/48000\r\na=rtpmap:97 opus/48000/2\r\n",
         {0, "PCMU", 8000, std::nullopt}, 0, std::nullopt, std::nullopt, std::nullopt},
    };
    // The two event numbers are checked apart from each other because they may differ, as with 102
    // and 110 for the 48000 Hz event.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto n = settled(local_audio(c.local), remote_audio(c.remote));
        EXPECT_EQ(n.codec, c.codec);
        EXPECT_EQ(n.local_payload_type, c.local_pt);
        EXPECT_EQ(n.codec_fmtp, c.fmtp);
        EXPECT_EQ(n.local_telephone_event, c.local_event);
        EXPECT_EQ(n.remote_telephone_event, c.remote_event);
    }
}

// The remote's list is walked in order, and a matched local number is not used again.
TEST(SdpNegotiateTest, CommonFormatsPairInTheRemotesOrder) {
    const auto l = local_audio("m=audio 4000 RTP/AVP 0 96 97 x\r\na=rtpmap:96 opus/48000/2\r\na=rtpmap:97 opus/48000/2\r\n");
    const auto r = remote_audio("m=audio 5000 RTP/AVP 111 abc 0 112 8 200\r\na=rtpmap:111 opus/48000/2\r\n"
                                "a=rtpmap:112 opus/48000/2\r\n");
    // Pairs are local number first, then remote. 111 is opus and takes 96, the first local opus. 0
    // takes 0, and 112 takes 97 because 96 is used up. The entries abc, 8 and 200 find no partner
    // and are left out without an error.
    EXPECT_EQ(common_formats(l.media[0], r.media[0]),
              (std::vector<PayloadPair>{{96, 111}, {0, 0}, {97, 112}}));
    // Static numbers are never renumbered, and a dynamic one needs the remote's rtpmap.
    const auto r2 = remote_audio("m=audio 5000 RTP/AVP 98 3\r\n");
    // 98 has no rtpmap to say what it is, and 3 is a static number that the local side does not
    // list.
    EXPECT_TRUE(common_formats(l.media[0], r2.media[0]).empty());
}

TEST(SdpNegotiateTest, FailuresCarryTheStreamAndComeInStepOrder) {
    // Stream 0 has no format in common with the remote below. Stream 1 has one, but its secure
    // profile comes without keys, so each index leads to a different error.
    const auto l = local_audio("m=audio 4000 RTP/AVP 0\r\nm=audio 4002 RTP/SAVP 0\r\n");
    const auto r = remote_audio("m=audio 5000 RTP/AVP 8\r\nm=audio 5002 RTP/SAVP 0\r\n");
    EXPECT_EQ(negotiate_stream(l, r, 2).error(), SdpError::no_such_stream(2));
    // The index has to exist on both sides. Stream 1 is present locally, but the remote has a
    // single section.
    EXPECT_EQ(negotiate_stream(l, remote_audio("m=audio 5000 RTP/AVP 0\r\n"), 1).error(),
              SdpError::no_such_stream(1));
    EXPECT_EQ(negotiate_stream(l, r, 0).error(), SdpError::no_codec(0));
    EXPECT_EQ(negotiate_stream(l, r, 1).error(), SdpError::crypto_missing(1));

    // Port 0 on either side: no stream, no error, even with nothing in common.
    const auto rejected = remote_audio("m=audio 0 RTP/AVP 8\r\n");
    // The formats 0 and 8 do not match either, so this also shows that port 0 is looked at before
    // the codec.
    auto none = negotiate_stream(local_audio("m=audio 4000 RTP/AVP 0\r\n"), rejected, 0);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
    // The same two descriptions change places, so now the local side has port 0.
    none = negotiate_stream(rejected, local_audio("m=audio 4000 RTP/AVP 0\r\n"), 0);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());

    // A host name is no address; it is reported before the missing codec.
    const auto named = read(body("host.example.com", "", "m=audio 5000 RTP/AVP 8\r\n"));
    // Formats 0 and 8 have nothing in common here as well, so no_codec would be the answer if
    // addresses were checked later. The next line shows that the local address is checked too.
    EXPECT_EQ(negotiate_stream(l, named, 0).error(), SdpError::no_address(0));
    EXPECT_EQ(negotiate_stream(named, l, 0).error(), SdpError::no_address(0));
    // A media-level address overrides a session-level host name.
    const auto overridden =
        read(body("host.example.com", "", "m=audio 5000 RTP/AVP 0\r\nc=IN IP6 2001:db8::7\r\n"));
    const auto n = settled(local_audio("m=audio 4000 RTP/AVP 0\r\n"), overridden);
    // An IPv6 address is printed in brackets to keep its colons apart from the port.
    EXPECT_EQ(n.remote_address.to_string(), "[2001:db8::7]:5000");
    EXPECT_EQ(n.local_address.to_string(), "192.0.2.1:4000");
}

// The remote describes its own view, so its recvonly means that this end may send. Sending
// survives if the local side sends and the remote receives, and receiving works the same way
// round.
TEST(SdpNegotiateTest, DirectionIsNarrowedByTheRemote) {
    struct Case {
        std::string_view local, remote;
        std::string_view remote_address;
        Direction expected;
    };
    // Two recvonly sides leave nobody sending, so the result is Inactive. In the hold rows,
    // sendrecv on both sides shrinks to RecvOnly, and recvonly against sendonly stays RecvOnly
    // since there was no sending half to lose.
    const Case cases[] = {
        {"sendrecv", "sendrecv", "198.51.100.2", Direction::SendRecv},
        {"sendrecv", "recvonly", "198.51.100.2", Direction::SendOnly},
        {"sendrecv", "sendonly", "198.51.100.2", Direction::RecvOnly},
        {"recvonly", "recvonly", "198.51.100.2", Direction::Inactive},
        {"sendonly", "sendonly", "198.51.100.2", Direction::Inactive},
        {"sendonly", "recvonly", "198.51.100.2", Direction::SendOnly},
        {"sendrecv", "inactive", "198.51.100.2", Direction::Inactive},
        // RFC 3264 section 8.4 hold: the far end receives nothing.
        {"sendrecv", "sendrecv", "0.0.0.0", Direction::RecvOnly},
        {"sendrecv", "recvonly", "0.0.0.0", Direction::Inactive},
        {"recvonly", "sendonly", "0.0.0.0", Direction::RecvOnly},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.local) + " / " + std::string(c.remote) + " at " + std::string(c.remote_address));
        const auto l = local_audio("m=audio 4000 RTP/AVP 0\r\na=" + std::string(c.local) + "\r\n");
        const auto r = read(body(c.remote_address, "", "m=audio 5000 RTP/AVP 0\r\na=" + std::string(c.remote) + "\r\n"));
        const auto n = settled(l, r);
        EXPECT_EQ(n.direction, c.expected);
        // The null address leaves nowhere to send reports, so RTCP is off even where media is
        // still received.
        if (c.remote_address == "0.0.0.0") {
            EXPECT_EQ(n.rtcp, RtcpPlan{RtcpOff{}});
        }
    }
    // A session-level direction counts when the section has none.
    const auto n = settled(local_audio("m=audio 4000 RTP/AVP 0\r\n"),
                           remote_audio("m=audio 5000 RTP/AVP 0\r\n", "a=sendonly\r\n"));
    // The remote's section is silent and its session says sendonly, while the local side defaults
    // to sendrecv.
    EXPECT_EQ(n.direction, Direction::RecvOnly);
}

// The plan is one of three: off, sharing the RTP port, or separate with a local and a remote
// address. Rows vary the attributes on each side around fixed RTP ports 4000 and 5000.
TEST(SdpNegotiateTest, RtcpPlans) {
    // Dereferences the parse result at once, so the address texts in the table have to be valid.
    const auto at = [](std::string_view text) { return *SocketAddress::parse(text); };
    struct Case {
        std::string_view name, local_extra, remote_extra, remote_session;
        RtcpPlan expected;
        // Defaulted so that just the last row needs to give a port.
        std::uint16_t remote_port = 5000;
    };
    // Without a=rtcp the port is the RTP port plus one, 4001 and 5001. 65535 has no next port in
    // 16 bits, so RTCP is off there. Mux needs both sides. Bandwidth switches RTCP off when RS and
    // RR are both 0, each looked up in the section first and then in the session. An a=rtcp line
    // that cannot be read gives RtcpOff and does not fall back to the next port.
    const Case cases[] = {
        {"both mux", "a=rtcp-mux\r\n", "a=rtcp-mux\r\n", "", RtcpMuxed{}},
        {"one mux: the next ports", "a=rtcp-mux\r\n", "", "",
         RtcpSeparate{at("192.0.2.1:4001"), at("198.51.100.2:5001")}},
        {"RFC 3556 RS and RR at 0 switch it off", "", "b=RS:0\r\nb=RR:0\r\n", "", RtcpOff{}},
        {"off wins over mux", "a=rtcp-mux\r\n", "b=RS:0\r\nb=RR:+0\r\na=rtcp-mux\r\n", "", RtcpOff{}},
        {"RS alone does not", "", "b=RS:0\r\n", "", RtcpSeparate{at("192.0.2.1:4001"), at("198.51.100.2:5001")}},
        {"session-level bandwidths count", "", "b=RR:0\r\n", "b=RS:0\r\n", RtcpOff{}},
        {"media level first: RS:800 there hides the session's RS:0", "", "b=RS:800\r\nb=RR:0\r\n", "b=RS:0\r\n",
         RtcpSeparate{at("192.0.2.1:4001"), at("198.51.100.2:5001")}},
        {"a=rtcp with a port", "", "a=rtcp:53020\r\n", "",
         RtcpSeparate{at("192.0.2.1:4001"), at("198.51.100.2:53020")}},
        {"a=rtcp with an address", "a=rtcp:4711 IN IP6 2001:db8::1\r\n", "a=rtcp:53020 IN IP4 203.0.113.9\r\n", "",
         RtcpSeparate{at("[2001:db8::1]:4711"), at("203.0.113.9:53020")}},
        {"a malformed a=rtcp", "", "a=rtcp:port\r\n", "", RtcpOff{}},
        {"a=rtcp with a host name", "", "a=rtcp:53020 IN IP4 rtcp.example.com\r\n", "", RtcpOff{}},
        {"RTP on 65535 leaves no port for RTCP", "", "", "", RtcpOff{}, 65535},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The extra lines follow the m= line and so belong to the section, while remote_session
        // goes into the session part.
        const auto l = local_audio("m=audio 4000 RTP/AVP 0\r\n" + std::string(c.local_extra));
        const auto r = remote_audio("m=audio " + std::to_string(c.remote_port) + " RTP/AVP 0\r\n" +
                                        std::string(c.remote_extra),
                                    c.remote_session);
        EXPECT_EQ(settled(l, r).rtcp, c.expected);
    }
}

// Two different keys, since an answer that returns the offered key is refused. The local side uses
// the first and a well-behaved remote the second.
constexpr std::string_view kKeyA = "inline:PS1uQCVeeCFCanVmcjkpPywjNWhcYD0mXXtxaVBR";
constexpr std::string_view kKeyB = "inline:d0RmdmcmVCspeEc3QGZiNWpVLFJhQX1cfHAwJSoj";

// Builds the whole attribute with its line ending, so that several can be strung together behind
// an m= line.
std::string crypto(std::string_view tag_and_suite, std::string_view key) {
    return "a=crypto:" + std::string(tag_and_suite) + " " + std::string(key) + "\r\n";
}

// Keys come from a=crypto lines or from DTLS fingerprints. A secure profile needs one of the two,
// while a plain profile may go without.
TEST(SdpNegotiateTest, StreamKeying) {
    const std::string savp = "m=audio 4000 RTP/SAVP 0\r\n";
    const std::string remote_savp = "m=audio 5000 RTP/SAVP 0\r\n";
    struct Case {
        std::string_view name;
        std::string local, remote, local_session = "", remote_session = "";
        std::optional<SdpError> error;
        // 0 is no keying, 1 is SdesKeying and 2 is DtlsKeying. Reordering the alternatives of the
        // variant means changing these numbers.
        std::size_t kind = 0;  // index in StreamKeying
        // Read in the SDES rows alone and left at 0 elsewhere.
        std::uint32_t local_tag = 0, remote_tag = 0;
    };
    // An answer matches an offered line when tag and suite both agree. In the second row, remote
    // tag 1 has the _32 suite where local tag 1 has _80, so it is passed over and tag 2 matches,
    // with the suite compared without case. A crypto line that does not decode counts as absent,
    // which gives crypto_missing and not crypto_not_offered. DTLS needs a fingerprint from both
    // ends, in the section or the session.
    const Case cases[] = {
        {"SDES answered", savp + crypto("1 AES_CM_128_HMAC_SHA1_80", kKeyA),
         remote_savp + crypto("1 AES_CM_128_HMAC_SHA1_80", kKeyB), "", "", std::nullopt, 1, 1, 1},
        {"same tag with another suite: the next remote line is tried",
         savp + crypto("1 AES_CM_128_HMAC_SHA1_80", kKeyA) + crypto("2 AES_CM_128_HMAC_SHA1_32", kKeyA),
         remote_savp + crypto("1 AES_CM_128_HMAC_SHA1_32", kKeyB) + crypto("2 aes_cm_128_hmac_sha1_32", kKeyB), "",
         "", std::nullopt, 1, 2, 2},
        {"a tag never offered", savp + crypto("1 AES_CM_128_HMAC_SHA1_80", kKeyA),
         remote_savp + crypto("2 AES_CM_128_HMAC_SHA1_80", kKeyB), "", "", SdpError::crypto_not_offered(0)},
        {"our own key sent back", savp + crypto("1 AES_CM_128_HMAC_SHA1_80", kKeyA),
         remote_savp + crypto("1 AES_CM_128_HMAC_SHA1_80", kKeyA), "", "", SdpError::crypto_key_reused(0)},
        {"secure profile without keys", savp, remote_savp, "", "", SdpError::crypto_missing(0)},
        {"plain profile without keys", "m=audio 4000 RTP/AVP 0\r\n", "m=audio 5000 RTP/AVP 0\r\n", "", "",
         std::nullopt, 0},
        {"malformed remote crypto lines are not keys", savp + crypto("1 AES_CM_128_HMAC_SHA1_80", kKeyA),
         remote_savp + crypto("1 AES_CM_128_HMAC_SHA1_80", "inline:short"), "", "", SdpError::crypto_missing(0)},
        {"DTLS: fingerprints on both sides",
         "m=audio 4000 UDP/TLS/RTP/SAVP 0\r\na=fingerprint:sha-256 AA:BB\r\na=setup:actpass\r\n",
         "m=audio 5000 UDP/TLS/RTP/SAVP 0\r\na=fingerprint:sha-256 CC:DD\r\na=fingerprint:sha-1 EE\r\n"
         "a=setup:active\r\n",
         "", "", std::nullopt, 2},
        {"DTLS: session-level fingerprints and setup on both sides", "m=audio 4000 UDP/TLS/RTP/SAVP 0\r\n",
         "m=audio 5000 UDP/TLS/RTP/SAVP 0\r\n", "a=fingerprint:sha-256 AA:BB\r\n",
         "a=fingerprint:sha-256 CC:DD\r\na=setup:passive\r\n", std::nullopt, 2},
        // A far end's fingerprint alone is no DTLS-SRTP this end can run.
        {"SDES offer answered with a fingerprint and no crypto", savp + crypto("1 AES_CM_128_HMAC_SHA1_80", kKeyA),
         "m=audio 5000 RTP/SAVP 0\r\na=fingerprint:sha-256 CC:DD\r\na=setup:active\r\n", "", "",
         SdpError::crypto_missing(0)},
        {"plain offer answered with a fingerprint", "m=audio 4000 RTP/AVP 0\r\n",
         "m=audio 5000 RTP/AVP 0\r\na=fingerprint:sha-256 CC:DD\r\n", "", "", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto l = local_audio(c.local, c.local_session);
        const auto r = remote_audio(c.remote, c.remote_session);
        auto n = negotiate_stream(l, r, 0);
        if (c.error) {
            ASSERT_FALSE(n);
            EXPECT_EQ(n.error(), *c.error);
            // An error row has no stream to look into, so the checks below are skipped.
            continue;
        }
        ASSERT_TRUE(n) << n.error().debug();
        ASSERT_TRUE(n->has_value());
        const StreamKeying& k = (*n)->keying;
        // Stops on the wrong kind, because get_if below would then give null and the SDES checks
        // would be passed over in silence.
        ASSERT_EQ(k.index(), c.kind);
        if (const auto* sdes = std::get_if<SdesKeying>(&k)) {
            EXPECT_EQ(sdes->local.tag, c.local_tag);
            EXPECT_EQ(sdes->remote.tag, c.remote_tag);
            EXPECT_EQ(sdes->local, crypto_attributes(l.media[0].attributes)[c.local_tag - 1]);
            EXPECT_EQ(sdes->remote.suite, sdes->local.suite);
        }
    }

    // Rows 7 and 8 are picked by position, so a row inserted above them shifts what is tested
    // here.
    const auto dtls = settled(local_audio(cases[7].local), remote_audio(cases[7].remote));
    // Holds what the remote sent: all its fingerprints in order and its setup role. The local
    // AA:BB and actpass do not appear.
    EXPECT_EQ(std::get<DtlsKeying>(dtls.keying),
              (DtlsKeying{{"sha-256 CC:DD", "sha-1 EE"}, std::string("active")}));
    const auto session = settled(local_audio(cases[8].local, cases[8].local_session),
                                 remote_audio(cases[8].remote, cases[8].remote_session));
    // Both values come from the remote's session level, since its section has neither.
    EXPECT_EQ(std::get<DtlsKeying>(session.keying), (DtlsKeying{{"sha-256 CC:DD"}, std::string("passive")}));
}

// Uses SDES keying so that the clone has real key material to carry over.
TEST(SdpNegotiateTest, VoipMetricsAndCloneKeepEverything) {
    const auto l = local_audio("m=audio 4000 RTP/SAVP 0\r\n" + crypto("1 AES_CM_128_HMAC_SHA1_80", kKeyA));
    const auto r = remote_audio("m=audio 5000 RTP/SAVP 0\r\n" + crypto("1 AES_CM_128_HMAC_SHA1_80", kKeyB) +
                                "a=rtcp-xr:rcvr-rtt=all voip-metrics\r\n");
    const auto n = settled(l, r);
    // The remote's section alone asks for the reports. The local description has no rtcp-xr line.
    EXPECT_TRUE(n.voip_metrics);
    // Equality takes in the keying, so a clone that lost or changed a key would fail.
    EXPECT_EQ(n.clone(), n);
    EXPECT_FALSE(settled(local_audio("m=audio 4000 RTP/AVP 0\r\n"), remote_audio("m=audio 5000 RTP/AVP 0\r\n"))
                     .voip_metrics);
}

}  // namespace
}  // namespace brenvo::sdp
