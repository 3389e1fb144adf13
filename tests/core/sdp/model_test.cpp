/*
 * Tests the helpers that build session and media descriptions and those that read meaning out of
 * their attributes. The readers take a media section, and some also the session, whose attributes
 * stand in when the section says nothing. Attribute names are matched with their case, an absent
 * value differs from an empty one, and attributes that do not read are passed over in the lookups.
 */
#include "core/sdp/model.h"

#include <gtest/gtest.h>

namespace brenvo::sdp {
namespace {

// The port and formats are fixed because the tests that use this helper look at the attributes
// alone.
MediaDescription audio_with(std::vector<Attribute> attributes) {
    auto m = new_media("audio", 49170, "RTP/AVP", {"0", "96", "101"});
    m.attributes = std::move(attributes);
    return m;
}

TEST(SdpModelTest, ConstructorsFillWhatTheLibraryWrites) {
    const auto v4 = *IpAddress::parse("192.0.2.1");
    const auto v6 = *IpAddress::parse("2001:db8::1");
    // The address type, IP4 or IP6, is derived from the family of the address given.
    EXPECT_EQ(origin_for(1, 2, v4), (Origin{"-", 1, 2, "IN", "IP4", "192.0.2.1"}));
    EXPECT_EQ(origin_for(7, 8, v6), (Origin{"-", 7, 8, "IN", "IP6", "2001:db8::1"}));
    EXPECT_EQ(connection_for(v6), (Connection{"IN", "IP6", "2001:db8::1"}));

    const auto d = new_session(origin_for(1, 2, v4), connection_for(v4));
    EXPECT_EQ(d.session_name, "-");
    ASSERT_EQ(d.timings.size(), 1u);
    // A start and stop time of 0 stand for a session without time limits in SDP.
    EXPECT_EQ(d.timings[0], (Timing{0, 0, {}}));
    EXPECT_TRUE(d.media.empty());
    EXPECT_TRUE(d.attributes.empty());
    EXPECT_FALSE(d.information || d.uri || d.time_zones || d.key);

    const auto m = new_media("audio", 4000, "RTP/AVP", {"0"});
    EXPECT_FALSE(m.port_count || m.information || m.connection || m.key);
    // An empty value is still a value, as in "a=x:", while a flag has none, as in "a=x". The two
    // compare as different.
    EXPECT_EQ(attribute("x", "").value, std::optional<std::string>(""));
    EXPECT_FALSE(flag_attribute("sendrecv").value.has_value());
    EXPECT_NE(attribute("x", ""), flag_attribute("x"));
}

TEST(SdpModelTest, DirectionComesFromMediaThenBareSessionFlag) {
    SessionDescription d;
    d.attributes = {flag_attribute("sendonly")};
    auto m = audio_with({flag_attribute("recvonly")});
    // The section's own direction wins over the session's sendonly.
    EXPECT_EQ(media_direction(d, m), Direction::RecvOnly);
    m.attributes = {attribute("ptime", "20")};
    // ptime is no direction, so the section counts as silent and the session's flag applies.
    EXPECT_EQ(media_direction(d, m), Direction::SendOnly);
    // A value after the name counts in the section, not at session level.
    m.attributes = {attribute("inactive", "x"), flag_attribute("sendonly")};
    EXPECT_EQ(media_direction(d, m), Direction::Inactive);
    d.attributes = {attribute("sendonly", "x")};
    m.attributes = {};
    // The session's sendonly has a value and does not count, which leaves the default, sendrecv.
    EXPECT_EQ(media_direction(d, m), Direction::SendRecv);
    // Names are case-sensitive.
    d.attributes = {flag_attribute("SENDONLY")};
    EXPECT_EQ(media_direction(d, m), Direction::SendRecv);

    EXPECT_EQ(attribute_direction(flag_attribute("inactive")), Direction::Inactive);
    // Stricter than the search within a section: even an empty value makes this no direction.
    EXPECT_EQ(attribute_direction(attribute("inactive", "")), std::nullopt);
    EXPECT_EQ(attribute_direction(flag_attribute("rtcp-mux")), std::nullopt);
}

// The form is number, one space, name, slash, clock rate, and optionally a further slash with
// parameters.
TEST(SdpModelTest, RtpmapReadings) {
    struct Case {
        std::string_view value;
        std::optional<Rtpmap> reading;
    };
    // The payload type has to fit 8 bits and the clock rate 32, and a plus sign is allowed in
    // front of both. Text behind the second slash is kept whole, so "255 a/1/b/c" gives the
    // parameters "b/c". A trailing slash gives empty parameters, not absent ones.
    const Case cases[] = {
        {"96 opus/48000/2", Rtpmap{96, "opus", 48000, "2"}},
        {"0 PCMU/8000", Rtpmap{0, "PCMU", 8000, std::nullopt}},
        {"+8 PCMA/+8000", Rtpmap{8, "PCMA", 8000, std::nullopt}},
        {"97 x/4294967295/", Rtpmap{97, "x", 4294967295u, ""}},
        {"255 a/1/b/c", Rtpmap{255, "a", 1, "b/c"}},
        {"256 X/8000", std::nullopt},
        {"96 opus", std::nullopt},
        {"96opus/48000", std::nullopt},
        {"+ X/8000", std::nullopt},
        {"-1 X/8000", std::nullopt},
        {"96 /8000", std::nullopt},
        {"96 X/", std::nullopt},
        {"96 X/4294967296", std::nullopt},
        {"96 X/80 00", std::nullopt},
        {"96  X/8000", Rtpmap{96, " X", 8000, std::nullopt}},  // nothing is trimmed
    };
    for (const auto& c : cases) EXPECT_EQ(parse_rtpmap(c.value), c.reading) << c.value;
}

TEST(SdpModelTest, RtpmapAndFmtpLookupsPassOverWhatDoesNotRead) {
    const auto m = audio_with({
        flag_attribute("rtpmap"),
        attribute("rtpmap", "96 broken"),
        attribute("Rtpmap", "96 wrong/1"),
        attribute("rtpmap", "96 opus/48000/2"),
        attribute("rtpmap", "96 second/8000"),
        attribute("rtpmap", "+0 PCMU/8000"),
        attribute("fmtp", "101"),
        attribute("fmtp", "x 1"),
        attribute("fmtp", "101 0-15"),
        attribute("fmtp", "+96  useinbandfec=1"),
    });
    // "96 broken" has no clock rate and Rtpmap has the wrong case, so both are passed over. The
    // opus line is the first that reads, and the later one for 96 is ignored.
    EXPECT_EQ(rtpmap_for(m, 96), (Rtpmap{96, "opus", 48000, "2"}));
    EXPECT_EQ(rtpmap_for(m, 0), (Rtpmap{0, "PCMU", 8000, std::nullopt}));  // the number is read, not its text
    EXPECT_EQ(rtpmap_for(m, 8), std::nullopt);
    // "101" has no parameters and "x 1" no number, so the third fmtp line is the first usable one.
    EXPECT_EQ(fmtp_for(m, 101), std::optional<std::string>("0-15"));
    EXPECT_EQ(fmtp_for(m, 96), std::optional<std::string>(" useinbandfec=1"));  // not trimmed
    EXPECT_EQ(fmtp_for(m, 8), std::nullopt);
}

TEST(SdpModelTest, ConnectionAddresses) {
    // The part from the first slash on, a TTL and an address count for multicast, is cut off
    // before the address is read.
    EXPECT_EQ(connection_ip({"IN", "IP4", "224.2.1.1/127/3"}), IpAddress::parse("224.2.1.1"));
    EXPECT_TRUE(connection_is_null({"IN", "IP4", "0.0.0.0"}));
    EXPECT_TRUE(connection_is_null({"IN", "IP6", "::"}));
    EXPECT_FALSE(connection_is_null({"IN", "IP4", "192.0.2.1"}));
    EXPECT_EQ(connection_ip({"IN", "IP4", "host.example.com"}), std::nullopt);
    // A host name gives no IP address, so it cannot be the null address either.
    EXPECT_FALSE(connection_is_null({"IN", "IP4", "host.example.com"}));
}

TEST(SdpModelTest, SmallPredicates) {
    EXPECT_TRUE(name_eq("PCMU", "pcmu"));
    EXPECT_FALSE(name_eq("PCMU", "PCM"));
    EXPECT_FALSE(name_eq("telephone-event", "telephone_event"));

    // The profile is compared without case and as a whole part between slashes, so RTP/SAVPX below
    // is not taken for SAVP.
    for (const char* proto : {"RTP/SAVP", "RTP/SAVPF", "UDP/TLS/RTP/SAVPF", "rtp/savp"}) {
        EXPECT_TRUE(is_secure_profile(new_media("audio", 1, proto, {}))) << proto;
    }
    for (const char* proto : {"RTP/AVP", "RTP/SAVPX", "SAVP2", "udp"}) {
        EXPECT_FALSE(is_secure_profile(new_media("audio", 1, proto, {}))) << proto;
    }

    // The name alone decides, and a value behind it does no harm.
    EXPECT_TRUE(has_rtcp_mux(audio_with({attribute("rtcp-mux", "anything")})));
    EXPECT_FALSE(has_rtcp_mux(audio_with({flag_attribute("rtcp")})));
}

TEST(SdpModelTest, VoipMetricsMediaLevelDecidesFirst) {
    SessionDescription d;
    d.attributes = {attribute("rtcp-xr", "rcvr-rtt=all voip-metrics")};
    // The section has no rtcp-xr line, so the session's is used.
    EXPECT_TRUE(reports_voip_metrics(d, audio_with({})));
    // The first media-level rtcp-xr decides, even against the session.
    EXPECT_FALSE(reports_voip_metrics(d, audio_with({attribute("rtcp-xr", "stat-summary")})));
    // An rtcp-xr without a value names no reports, but it still keeps the session's line from
    // being consulted.
    EXPECT_FALSE(reports_voip_metrics(d, audio_with({flag_attribute("rtcp-xr")})));
    // Space and tab both separate report names, which are matched whole: voip-metrics2 in the next
    // check is another name.
    EXPECT_TRUE(reports_voip_metrics({}, audio_with({attribute("rtcp-xr", "stat-summary\tvoip-metrics")})));
    EXPECT_FALSE(reports_voip_metrics({}, audio_with({attribute("rtcp-xr", "voip-metrics2")})));
    d.attributes = {attribute("rtcp-xr", "x"), attribute("rtcp-xr", "voip-metrics")};
    EXPECT_TRUE(reports_voip_metrics(d, audio_with({})));  // any session-level match
}

// Setup lines on both sides of the fingerprint are rewritten to actpass, so their position
// relative to it does not matter.
TEST(SdpModelTest, OfferSetupRewritesOnlyWithAFingerprint) {
    auto m = audio_with({attribute("setup", "active"), attribute("fingerprint", "sha-256 AB"),
                         attribute("setup", "passive")});
    offer_setup(m);
    EXPECT_EQ(m.attributes[0], attribute("setup", "actpass"));
    EXPECT_EQ(m.attributes[2], attribute("setup", "actpass"));
    auto plain = audio_with({attribute("setup", "active")});
    offer_setup(plain);
    EXPECT_EQ(plain.attributes[0], attribute("setup", "active"));
}

}  // namespace
}  // namespace brenvo::sdp
