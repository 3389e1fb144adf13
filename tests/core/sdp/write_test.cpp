#include "core/sdp/write.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/sdp/parse.h"
#include "print.h"
#include "rfc_examples.h"

namespace brenvo::sdp {
namespace {

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : " ") + p;
    return out;
}

std::vector<std::string> values_of(const MediaDescription& m, std::string_view name) {
    std::vector<std::string> out;
    for (const auto& a : m.attributes) {
        if (a.name == name && a.value) out.push_back(*a.value);
    }
    return out;
}

std::vector<std::string> strings(const std::vector<std::string_view>& views) {
    return {views.begin(), views.end()};
}

TEST(SdpExamplesTest, PublishedExamplesParseWithTheirFields) {
    ASSERT_EQ(examples::all().size(), 58u);
    for (const auto& ex : examples::all()) {
        SCOPED_TRACE(std::string(ex.file));
        const auto body = testing_files::read(ex.file);
        ASSERT_FALSE(body.empty());
        const auto r = parse_default(as_bytes(body));
        ASSERT_TRUE(r) << r.error().debug();
        const auto& d = *r;
        EXPECT_EQ(d.origin.username, ex.username);
        EXPECT_EQ(d.origin.session_id, ex.session_id);
        EXPECT_EQ(d.origin.session_version, ex.session_version);
        EXPECT_EQ(d.origin.address, ex.origin_address);
        EXPECT_EQ(d.session_name, ex.session_name);
        EXPECT_EQ(d.connection ? d.connection->address : "", ex.connection);
        ASSERT_EQ(d.media.size(), ex.media.size());
        for (std::size_t i = 0; i < ex.media.size(); ++i) {
            const auto& want = ex.media[i];
            const auto& got = d.media[i];
            EXPECT_EQ(got.media, want.media);
            EXPECT_EQ(std::to_string(got.port), want.port);
            EXPECT_FALSE(got.port_count);
            EXPECT_EQ(got.proto, want.proto);
            EXPECT_EQ(joined(got.formats), want.formats);
            EXPECT_EQ(got.connection ? got.connection->address : "", want.connection);
            EXPECT_EQ(values_of(got, "rtpmap"), strings(want.rtpmaps));
            EXPECT_EQ(values_of(got, "fmtp"), strings(want.fmtps));
            // Every rtpmap of the examples reads, and reads back for its own number.
            for (const auto& v : want.rtpmaps) {
                const auto map = parse_rtpmap(v);
                ASSERT_TRUE(map) << v;
                EXPECT_EQ(rtpmap_for(got, map->payload_type), map);
            }
        }
    }
}

TEST(SdpExamplesTest, PublishedExamplesRoundTripByteForByte) {
    // Every published body is in RFC 4566 order with CR LF ends, so the writer
    // gives back exactly the input.
    for (const auto& ex : examples::all()) {
        SCOPED_TRACE(std::string(ex.file));
        const auto body = testing_files::read(ex.file);
        const auto first = parse_default(as_bytes(body));
        ASSERT_TRUE(first);
        const auto text = to_text(*first);
        EXPECT_EQ(text, body);
        const auto second = parse_default(as_bytes(text));
        ASSERT_TRUE(second);
        EXPECT_EQ(*second, *first);
    }
}

TEST(SdpExamplesTest, EveryFileOfTheSetsIsCovered) {
    // Files added to the data sets later must be put in the table or refused on purpose.
    std::size_t sdp_files = 0;
    for (const char* dir : {"sdp-rfc4317", "sdp-misc"}) {
        for (const auto& entry : std::filesystem::directory_iterator(std::string(BRENVO_TEST_DATA) + "/" + dir)) {
            if (entry.path().extension() == ".sdp") ++sdp_files;
        }
    }
    EXPECT_EQ(sdp_files, examples::all().size() + 4);  // the four RFC 5763 bodies are refused
}

TEST(SdpWriteTest, NewSessionWritesFiveLines) {
    const auto ip = *IpAddress::parse("192.0.2.1");
    EXPECT_EQ(to_text(new_session(origin_for(1, 2, ip), connection_for(ip))),
              "v=0\r\no=- 1 2 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\n");
}

TEST(SdpWriteTest, LinesComeInProtocolOrderWhateverTheFillOrder) {
    SessionDescription d;
    d.media.push_back(new_media("audio", 49170, "RTP/AVP", {"0", "8"}));
    d.media[0].port_count = 2;
    d.media[0].attributes = {flag_attribute("sendrecv"), attribute("x", ""), attribute("rtpmap", "0 PCMU/8000")};
    d.media[0].key = "prompt";
    d.media[0].bandwidths = {"AS:64", "RS:0"};
    d.media[0].connection = Connection{"IN", "IP4", "192.0.2.2"};
    d.media[0].information = "voice";
    d.media.push_back(new_media("video", 0, "RTP/AVP", {}));
    d.attributes = {flag_attribute("recvonly")};
    d.key = "clear:k";
    d.time_zones = "2882844526 -1h";
    d.timings = {Timing{1, 2, {"7d 1h 0 25h", "1d 0"}}, Timing{0, 0, {}}};
    d.bandwidths = {"CT:128"};
    d.connection = Connection{"IN", "IP6", "2001:db8::1"};
    d.phones = {"+1 617 555-6011"};
    d.emails = {"a@example.com", "b@example.com"};
    d.uri = "http://example.com/";
    d.information = "info";
    d.session_name = "name";
    d.origin = Origin{"u", 18446744073709551615u, 0, "IN", "IP4", "h"};
    const std::string want =
        "v=0\r\n"
        "o=u 18446744073709551615 0 IN IP4 h\r\n"
        "s=name\r\n"
        "i=info\r\n"
        "u=http://example.com/\r\n"
        "e=a@example.com\r\n"
        "e=b@example.com\r\n"
        "p=+1 617 555-6011\r\n"
        "c=IN IP6 2001:db8::1\r\n"
        "b=CT:128\r\n"
        "t=1 2\r\n"
        "r=7d 1h 0 25h\r\n"
        "r=1d 0\r\n"
        "t=0 0\r\n"
        "z=2882844526 -1h\r\n"
        "k=clear:k\r\n"
        "a=recvonly\r\n"
        "m=audio 49170/2 RTP/AVP 0 8\r\n"
        "i=voice\r\n"
        "c=IN IP4 192.0.2.2\r\n"
        "b=AS:64\r\n"
        "b=RS:0\r\n"
        "k=prompt\r\n"
        "a=sendrecv\r\n"
        "a=x:\r\n"
        "a=rtpmap:0 PCMU/8000\r\n"
        "m=video 0 RTP/AVP\r\n";
    const auto text = to_text(d);
    EXPECT_EQ(text, want);
    const auto back = parse_default(as_bytes(text));
    ASSERT_TRUE(back) << back.error().debug();
    EXPECT_EQ(*back, d);
}

TEST(SdpWriteTest, WritesOnlyWhatTheRecordHolds) {
    EXPECT_EQ(to_text(SessionDescription{}), "v=0\r\no= 0 0   \r\ns=\r\n");
}

TEST(SdpWriteTest, ReadingNormalisesLineEndsAndOrderOfBlanks) {
    // Bare LF, skipped empty lines and runs of blanks do not survive a write;
    // the model does.
    const std::string in = "v=0\n\no=-  1 2 IN IP4 a\ns=-\nt=0   0\nm=audio 0  RTP/AVP   0\r\n";
    const auto first = parse_default(as_bytes(in));
    ASSERT_TRUE(first);
    const auto text = to_text(*first);
    EXPECT_EQ(text, "v=0\r\no=- 1 2 IN IP4 a\r\ns=-\r\nt=0 0\r\nm=audio 0 RTP/AVP 0\r\n");
    EXPECT_EQ(*parse_default(as_bytes(text)), *first);
}

}  // namespace
}  // namespace brenvo::sdp
