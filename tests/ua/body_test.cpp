// The verdict on a received request's body (415 with what is acceptable) and
// the direction attribute of a media section.

#include <gtest/gtest.h>

#include "agent_pair.h"
#include "core/sdp/parse.h"
#include "ua/body.h"

namespace brenvo::agent::test {
namespace {

// The rows that use this body show that its being a valid description is not enough: without a
// fitting Content-Type it is refused all the same.
constexpr std::string_view kSdp = "v=0\r\no=- 1 1 IN IP4 198.51.100.7\r\ns=-\r\nc=IN IP4 198.51.100.7\r\nt=0 0\r\n"
                                  "m=audio 4000 RTP/AVP 0\r\n";

// The given lines must each end in a newline, because Content-Length follows them directly. Only
// the head goes through ua_crlf; the body is passed separately with its own line ends, so its size
// matches the length written.
RawMessage invite(std::string_view lines, std::string_view body) {
    return ua_wire(ua_crlf(std::string("INVITE sip:alice@192.0.2.1 SIP/2.0\n"
                                       "Via: SIP/2.0/UDP 198.51.100.7;branch=z9hG4bK1\n"
                                       "From: <sip:carol@198.51.100.7>;tag=c\nTo: <sip:alice@192.0.2.1>\n"
                                       "Call-ID: b1\nCSeq: 1 INVITE\nContact: <sip:carol@198.51.100.7>\n") +
                           std::string(lines) + "Content-Length: " + std::to_string(body.size()) + "\n\n") +
                   std::string(body));
}

// "415 Accept: application/sdp", or "none".
std::string verdict(const RawMessage& m) {
    const auto r = body::refusal(m);
    if (!r) return "none";
    std::string out = std::to_string(r->status.value);
    // The extra headers are part of the text, so a row also fails when the refusal names the wrong
    // field or carries one too many.
    for (const auto& h : r->extra_headers) out += " " + h.name + ": " + h.value;
    return out;
}

// The rows also fix the order of the checks. An empty body passes whatever its type, and optional
// handling lets through an unknown type or coding. After that the coding is judged before the
// type: text/plain with gzip is answered with Accept-Encoding, not Accept.
TEST(RequestBodies, VerdictsOnWhatABodyIs) {
    struct Case {
        const char* lines;
        std::string_view body;
        const char* verdict;
    } cases[] = {
        {"Content-Type: application/sdp\n", kSdp, "none"},
        {"Content-Type: Application/SDP;charset=utf-8\n", kSdp, "none"},
        {"", "", "none"},
        {"Content-Type: text/plain\n", "", "none"},  // no body, nothing to understand
        {"Content-Type: text/plain\n", "hello", "415 Accept: application/sdp"},
        {"", kSdp, "415 Accept: application/sdp"},
        {"Content-Type: multipart/mixed;boundary=x\n", "--x\r\n\r\nhi\r\n--x--\r\n", "415 Accept: application/sdp"},
        {"Content-Type: application/sdp\nContent-Type: application/sdp\n", kSdp, "415 Accept: application/sdp"},
        {"Content-Type: application\n", kSdp, "415 Accept: application/sdp"},
        {"Content-Type: application/sdp\nContent-Encoding: gzip\n", kSdp, "415 Accept-Encoding: identity"},
        {"Content-Type: text/plain\ne: identity, gzip\n", "hi", "415 Accept-Encoding: identity"},
        {"Content-Type: application/sdp\nContent-Encoding: identity, IDENTITY\nContent-Encoding: ,identity\n", kSdp,
         "none"},
        {"Content-Type: text/plain\nContent-Disposition: render;HANDLING=Optional\n", "hi", "none"},
        {"Content-Encoding: gzip\nContent-Disposition: session;handling=optional\n", "zz", "none"},
        {"Content-Type: text/plain\nContent-Disposition: session;handling=\"optional\"\n", "hi",
         "415 Accept: application/sdp"},
        {"Content-Type: text/plain\nContent-Disposition: session;handling=required\nContent-Disposition: "
         "x;handling=optional\n",
         "hi", "415 Accept: application/sdp"},
    };
    for (const auto& c : cases) EXPECT_EQ(verdict(invite(c.lines, c.body)), c.verdict) << c.lines << c.body;
}

TEST(RequestBodies, HandlingOptionalIsTheFirstDispositionsParameter) {
    // Spaces around the equals sign and a further parameter after it do not matter.
    EXPECT_TRUE(body::handling_optional(invite("Content-Disposition: session; handling = optional ;x\n", "")));
    // The first item of the field is the disposition type, not a parameter, so the same text in
    // that place does not count.
    EXPECT_FALSE(body::handling_optional(invite("Content-Disposition: handling=optional\n", "")));
    // A parameter without a value is not optional, and neither is a request with no such field:
    // the body then has to be understood.
    EXPECT_FALSE(body::handling_optional(invite("Content-Disposition: session;handling\n", "")));
    EXPECT_FALSE(body::handling_optional(invite("", "")));
}

TEST(MediaDirection, OneDirectionAttributePlacedLast) {
    sdp::MediaDescription m = sdp::new_media("audio", 4000, "RTP/AVP", {"0"});
    // The list mixes two direction attributes that have to go with three that have to stay.
    // SENDRECV stays because names are compared with their case, so in capitals it is not a
    // direction.
    m.attributes = {sdp::flag_attribute("sendonly"), sdp::attribute("rtpmap", "0 PCMU/8000"),
                    sdp::flag_attribute("inactive"), sdp::flag_attribute("SENDRECV"), sdp::flag_attribute("ptime")};
    const auto out = sdp::set_direction(m, sdp::Direction::RecvOnly);
    const std::vector<sdp::Attribute> expected = {sdp::attribute("rtpmap", "0 PCMU/8000"),
                                                  sdp::flag_attribute("SENDRECV"), sdp::flag_attribute("ptime"),
                                                  sdp::flag_attribute("recvonly")};
    EXPECT_EQ(out.attributes, expected);
    // Applied again, the section still carries one direction.
    const auto again = sdp::set_direction(out, sdp::Direction::SendRecv);
    // The four are rtpmap, SENDRECV, ptime and the new direction; the recvonly of the first pass
    // has been replaced, not added to.
    ASSERT_EQ(again.attributes.size(), 4u);
    EXPECT_EQ(again.attributes.back(), sdp::flag_attribute("sendrecv"));
    // A section without attributes still gets its direction.
    EXPECT_EQ(sdp::set_direction(sdp::new_media("audio", 0, "RTP/AVP", {"0"}), sdp::Direction::Inactive).attributes,
              std::vector<sdp::Attribute>{sdp::flag_attribute("inactive")});
    // The section already has sendonly at the front, yet the result carries it at the end: an
    // equal direction is moved like another one.
    EXPECT_EQ(sdp::set_direction(m, sdp::Direction::SendOnly).attributes.back(), sdp::flag_attribute("sendonly"));
}

}  // namespace
}  // namespace brenvo::agent::test
