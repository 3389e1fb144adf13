// tshark decoding a recording INVITE whose body is the multipart this end writes:
// the offer and the metadata document as two parts, each in its own dissector.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "../command.h"
#include "../pcap.h"
#include "ua/recording_body.h"

namespace {

// Wraps the offer and the written metadata in an INVITE, stores it as a one-packet capture and has
// tshark read that file twice: once for the decoded fields, once for complaints.
TEST(RecordingInviteTshark, BodyDecodesAsOfferAndMetadata) {
    if (std::string(BRENVO_TSHARK).empty()) GTEST_SKIP() << "tshark is not installed";
    brenvo::RecordingMetadata m;
    m.sessions = {{"hVpd7YQgRW2nD22h7q60JQ==", {"ab30317f1a784dc48ff824d0d3715d86;remote=47755a9de7794ba387653f2099600ef2"},
                   std::nullopt, "2010-12-16T23:41:07Z", std::nullopt}};
    // The stream ties the two parts together: it names the session by the id above, and its label
    // 96 is the a=label:96 of the offer below.
    m.streams = {{"UAAMm5GRQKSCMVvLyl4rFw==", "hVpd7YQgRW2nD22h7q60JQ==", "96"}};
    const std::string metadata = brenvo::recording_metadata::write(m).value();
    const std::string sdp =
        "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\na=label:96\r\na=sendonly\r\n";
    auto body = brenvo::recording_metadata::multipart_body(sdp, metadata);
    ASSERT_TRUE(body) << body.error().message();
    // Content type and body have to come from the same multipart_body result, since the type
    // carries the boundary that separates the parts. Content-Length counts the body alone, without
    // the headers.
    const std::string invite = "INVITE sip:srs@example.com SIP/2.0\r\n"
                               "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK776asdhds\r\n"
                               "Max-Forwards: 70\r\n"
                               "To: <sip:srs@example.com>\r\n"
                               "From: <sip:src@example.com>;tag=1928301774\r\n"
                               "Call-ID: a84b4c76e66710\r\n"
                               "CSeq: 314159 INVITE\r\n"
                               "Contact: <sip:src@192.0.2.1>;+sip.src\r\n"
                               "Require: siprec\r\n"
                               "Content-Type: " + body->content_type + "\r\n"
                               "Content-Length: " + std::to_string(body->body.size()) + "\r\n\r\n" + body->body;
    const auto path = std::filesystem::temp_directory_path() / ("brenvo-recording-" + std::to_string(::getpid()) + ".pcap");
    const auto bytes = brenvo::test::pcap::file({{5060, std::vector<std::uint8_t>(invite.begin(), invite.end())}});
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before tshark opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    const std::string base = "'" + std::string(BRENVO_TSHARK) + "' -n -r '" + path.string() + "'";
    // With occurrence=a all values of a field are printed, joined by ';' inside one column, so the
    // headers of two parts end up side by side.
    const std::string fields = brenvo::test::run_output(
        base + " -T fields -E separator='|' -E occurrence=a -E aggregator=';' -e sip.Method -e mime_multipart.header.content-type "
               "-e mime_multipart.header.content-disposition -e sdp.media -e xml.tag 2>/dev/null");
    // Prints a frame number only for a malformed packet or an expert note of warning level or
    // above. A tshark that failed to run would print nothing either, so the field checks below are
    // what shows that the frame was decoded.
    const std::string malformed = brenvo::test::run_output(base + " -Y '_ws.malformed || _ws.expert.severity >= warning' -T fields -e frame.number 2>/dev/null");
    std::filesystem::remove(path);
    EXPECT_EQ(malformed, "");
    // Two content types but a single disposition between the bars: only one of the parts carries
    // that header.
    EXPECT_NE(fields.find("INVITE|application/sdp;application/rs-metadata+xml|recording-session|audio 4000 RTP/AVP 0|"), std::string::npos)
        << fields;
    EXPECT_NE(fields.find("<recording xmlns=\"urn:ietf:params:xml:ns:recording:1\">"), std::string::npos) << fields;
    EXPECT_NE(fields.find("<label>"), std::string::npos) << fields;
}

}  // namespace
