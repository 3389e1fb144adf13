// What the call, media and recording code rely on: the GRUU parameter test,
// the search order through a read multipart body, a fresh limits record per
// read, and a recording body built part by part, written and read back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/message/header_grammar.h"
#include "core/message/multipart.h"
#include "core/message/uri.h"

namespace brenvo::message {

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of
// MultipartError; inside the unnamed namespace below it would not be found.
inline void PrintTo(const MultipartError& error, std::ostream* os) { *os << error.debug(); }

namespace {

// The ASSERT macros need a function returning void, so a value that does not parse is recorded as
// a failure here and the caller goes on with an empty MediaType.
header::MediaType media(std::string_view value) {
    auto m = header::parse_media_type(value);
    EXPECT_TRUE(m.has_value()) << value;
    return m.has_value() ? m.value() : header::MediaType{};
}

TEST(UriHasParam, FindsTheNameWhateverItsValueOrCase) {
    const struct {
        const char* uri;
        bool gr;
    } cases[] = {
        {"sip:alice@example.com;GR", true},
        {"sip:alice@example.com;gr=urn:uuid:f81d4fae-7dec-11d0-a765-00a0c91e6bf6", true},
        {"sip:alice@example.com;transport=tcp;Gr;lr", true},
        {"sip:alice@example.com;gr=", true},
        {"sips:alice@example.com:5061;gr", true},
        {"sip:alice@example.com;grid", false},
        {"sip:alice@example.com;g", false},
        {"sip:alice@example.com;grid=gr", false},  // a value is not a name
        {"sip:alice@example.com", false},
        {"sip:alice;gr@example.com", false},        // in the user part, not a parameter
        {"sip:alice@example.com?gr=1", false},      // a header, not a parameter
        {"sip:alice@example.com;lr?gr", false},
        {"tel:+15551234567;gr", false},             // only sip and sips carry parameters here
    };
    // Each URI is read in both the owned and the borrowed form, because has_param accepts either
    // and must give the same answer for both.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        auto owned = uri::parse_owned(c.uri);
        ASSERT_TRUE(owned.has_value());
        EXPECT_EQ(uri::has_param(owned.value(), "gr"), c.gr);
        auto borrowed = uri::parse_view(c.uri);
        ASSERT_TRUE(borrowed.has_value());
        EXPECT_EQ(uri::has_param(borrowed.value(), "gr"), c.gr);
    }
}

// Top level: a multipart holding text and SDP, then SDP, then metadata.
constexpr std::string_view kTree =
    "--o\r\nContent-Type: multipart/alternative;boundary=i\r\n\r\n"
    "--i\r\nContent-Type: text/plain\r\n\r\nnote\r\n"
    "--i\r\nContent-Type: application/sdp\r\n\r\nnested\r\n--i--\r\n"
    "--o\r\nContent-Type: application/sdp\r\n\r\ntop\r\n"
    "--o\r\nContent-Type: application/rs-metadata\r\n\r\nmeta\r\n--o--";

// The tree has two application/sdp parts, "nested" inside the first top-level part and "top" after
// it, so the body found tells which order the search took. A search by level would return "top".
// The bodies are compared without the line break before the next delimiter, which belongs to the
// delimiter.
TEST(MultipartFindInBody, DepthFirstInOrder) {
    auto read = multipart::parse_body(media("multipart/mixed;boundary=o"), kTree);
    ASSERT_TRUE(read.has_value()) << read.error().debug();
    const MultipartBody& body = read.value();
    const struct {
        const char* type;
        const char* subtype;
        const char* found;  // the part body, or null for none
    } cases[] = {
        {"application", "sdp", "nested"},  // inside the first part, ahead of the later top-level one
        {"Application", "SDP", "nested"},
        {"application", "rs-metadata", "meta"},
        {"application", "rs-metadata+xml", nullptr},
        {"text", "plain", "note"},
        {"text", "html", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}/{}", c.type, c.subtype));
        // Type and subtype are compared whole and without regard to case: rs-metadata+xml does not
        // match the rs-metadata part.
        const MultipartPart* hit = multipart::find_in_body(body, c.type, c.subtype);
        if (c.found == nullptr) {
            EXPECT_EQ(hit, nullptr);
        } else {
            ASSERT_NE(hit, nullptr);
            EXPECT_EQ(hit->body, c.found);
        }
    }
    // A container matches as itself before its parts are searched.
    EXPECT_EQ(multipart::find_in_body(body, "multipart", "alternative"), &body.parts[0]);
    // A body without parts is a valid input and gives null.
    EXPECT_EQ(multipart::find_in_body(MultipartBody{}, "application", "sdp"), nullptr);
}

TEST(MultipartParseBody, EveryReadHasItsOwnPartBudget) {
    // 32 parts use the whole budget of one read; a second read gets it again.
    std::string full;
    // The empty line right after the delimiter means the part has no header fields of its own,
    // only a body holding its number.
    for (int i = 0; i < 32; ++i) full += fmt::format("--b\r\n\r\n{}\r\n", i);
    full += "--b--";
    const header::MediaType type = media("multipart/mixed;boundary=b");
    // If the count of parts were carried over between reads, the second round would start with
    // nothing left and be refused.
    for (int round = 0; round < 2; ++round) {
        auto read = multipart::parse_body(type, full);
        ASSERT_TRUE(read.has_value()) << "read " << round << ": " << read.error().debug();
        EXPECT_EQ(read.value().parts.size(), 32u);
    }
}

// Ends in a line break on purpose. The writer adds another one before the delimiter, and reading
// back must drop only that one.
constexpr std::string_view kSdp = "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\n";
constexpr std::string_view kMetadata =
    "<?xml version=\"1.0\"?>\r\n<recording xmlns=\"urn:ietf:params:xml:ns:recording:1\"/>";

// add_part takes the builder over and hands it back, so each call has to assign its result to b
// before b is used again. Two parts share the type text/plain, so only their bodies show that the
// order was kept.
TEST(MultipartBuild, AddPartAppendsInOrder) {
    MultipartBuilder b{"mixed", {}};
    b = multipart::add_part(std::move(b), {"text/plain", "one", std::nullopt, std::nullopt});
    b = multipart::add_part(std::move(b), {"text/plain", "two", std::string_view("inline"), std::nullopt});
    b = multipart::add_part(std::move(b), {"application/sdp", "three", std::nullopt, std::string_view("x@y")});
    ASSERT_EQ(b.parts.size(), 3u);
    EXPECT_EQ(b.subtype, "mixed");
    EXPECT_EQ(b.parts[0].body, "one");
    EXPECT_EQ(b.parts[1].body, "two");
    EXPECT_EQ(b.parts[1].disposition, "inline");
    EXPECT_EQ(b.parts[2].content_type, "application/sdp");
    EXPECT_EQ(b.parts[2].content_id, "x@y");

    // A builder without parts can be made, and it is write that refuses it, with NoParts.
    auto empty = multipart::write(MultipartBuilder{"mixed", {}});
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error(), MultipartError::of(MultipartError::Kind::NoParts));
}

TEST(MultipartBuild, RecordingBodyRoundTrip) {
    MultipartBuilder b{"mixed", {}};
    b = multipart::add_part(std::move(b), {"application/sdp", kSdp, std::nullopt, std::nullopt});
    b = multipart::add_part(std::move(b), {"application/rs-metadata+xml", kMetadata,
                                           std::string_view("recording-session"), std::nullopt});
    auto written = multipart::write(b);
    ASSERT_TRUE(written.has_value()) << written.error().debug();
    // The boundary is chosen by write, so the checks below take it from the result. Both strings
    // are copied now because take_body is given written by move further down.
    const std::string boundary = written.value().boundary;
    const std::string content_type = written.value().content_type;
    EXPECT_EQ(content_type, "multipart/mixed;boundary=" + boundary);

    const std::string body = multipart::take_body(std::move(written).value());
    // The body opens with the delimiter itself, nothing before it, and the empty line directly
    // after Content-Type shows that a missing disposition and content id write no header line.
    EXPECT_TRUE(body.starts_with("--" + boundary + "\r\nContent-Type: application/sdp\r\n\r\n")) << body;
    EXPECT_TRUE(body.ends_with("\r\n--" + boundary + "--\r\n")) << body;

    // The reader gets the boundary solely through the written content type, so this also proves
    // that the two results of write fit together.
    auto read = multipart::parse_body(media(content_type), body);
    ASSERT_TRUE(read.has_value()) << read.error().debug();
    ASSERT_EQ(read.value().parts.size(), 2u);
    const MultipartPart* sdp = multipart::find_in_body(read.value(), "application", "sdp");
    ASSERT_NE(sdp, nullptr);
    // Equality includes the final CRLF of kSdp.
    EXPECT_EQ(sdp->body, kSdp);
    EXPECT_FALSE(sdp->disposition.has_value());
    const MultipartPart* meta = multipart::find_in_body(read.value(), "application", "rs-metadata+xml");
    ASSERT_NE(meta, nullptr);
    EXPECT_EQ(meta->body, kMetadata);
    // Has to stop the test when it fails, since the next line dereferences the optional.
    ASSERT_TRUE(meta->disposition.has_value());
    EXPECT_EQ(meta->disposition->type, "recording-session");
    // The shorter name must not match as a prefix of rs-metadata+xml.
    EXPECT_EQ(multipart::find_in_body(read.value(), "application", "rs-metadata"), nullptr);
}

}  // namespace
}  // namespace brenvo::message
