// The RFC 4475 torture messages through the parser, the stream framing and request validation.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/message/framing.h"
#include "core/message/parser.h"
#include "core/message/validate.h"
#include "print.h"

namespace brenvo::message {
namespace {

std::string load(std::string_view file) {
    const std::string path = std::string(BRENVO_TEST_DATA) + "/sip-torture/" + std::string(file);
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct TortureCase {
    std::string_view file;
    std::optional<ParseError> refused;  // the parser alone refuses it
    std::string_view start = {};           // method, or the status code for a response
    std::string_view uri = {};             // Request-URI, or the reason phrase
    std::size_t headers = 0;
    std::size_t vias = 0;
    std::string_view content_length = {};
    std::size_t body = 0;
    // Requests that parse but fail validation: the field reported first.
    std::optional<InvalidField> invalid = {};
};

InvalidField bad(std::string_view field, FieldError error) { return {error, field}; }
FieldError malformed(const char* why) { return FieldError::malformed(why); }

// The RFC's own description of each message; header counts are lines (a folded
// header counts once), vias the Via lines under either name.
const TortureCase kCases[] = {
    // Valid messages.
    {"wsinv.dat", {}, "INVITE", "sip:vivekg@chair-dnrc.example.com;unknownparam", 14, 2, "150", 150},
    {"intmeth.dat", {}, "!interesting-Method0123456789_*+`.%indeed'~",
     "sip:1_unusual.URI~(to-be!sure)&isn't+it$/crazy?,/;;*:&it+has=1,weird!*pas$wo~d_too.(doesn't-it)@example.com", 8, 1,
     "0", 0},
    {"esc01.dat", {}, "INVITE", "sip:sips%3Auser%40example.com@example.net", 9, 1, "150", 150},
    {"escnull.dat", {}, "REGISTER", "sip:example.com", 9, 1, "0", 0},
    {"lwsdisp.dat", {}, "OPTIONS", "sip:user@example.com", 7, 1, "0", 0},
    {"longreq.dat", {}, "INVITE", "sip:user@example.com", 43, 34, "150", 150},
    {"dblreq.dat", {}, "REGISTER", "sip:example.com", 8, 1, "0", 0},  // the trailing INVITE is ignored
    {"transports.dat", {}, "OPTIONS", "sip:user@example.com", 12, 5, "0", 0},
    {"multipart-mime.dat", {}, "MESSAGE", "sip:kumiko@example.org", 14, 1, "553", 553},
    {"noreason.dat", {}, "100", "", 7, 1, "0", 0},
    // Invalid messages the parser refuses by itself.
    {"clerr.dat", ParseError::body_truncated(9999, 154)},
    {"ltgtruri.dat", ParseError::bad_start_line()},
    {"lwsruri.dat", ParseError::bad_start_line()},
    {"badvers.dat", ParseError::bad_start_line()},
    // Invalid messages that parse; validation refuses them.
    {"badinv01.dat", {}, "INVITE", "sip:user@example.com", 9, 1, "152", 152, bad("Via", malformed("Via has no sent-protocol"))},      // Via
    {"scalar02.dat", {}, "REGISTER", "sip:example.com", 9, 1, "0", 0, bad("CSeq", FieldError::out_of_range())},             // CSeq
    {"quotbal.dat", {}, "INVITE", "sip:user@example.com", 9, 1, "152", 152, bad("To", malformed("unterminated quoted string"))},       // To
    {"escruri.dat", {}, "INVITE", "sip:user@example.com?Route=%3Csip:example.com%3E", 9, 1, "150", 150,
     bad("Request-URI", malformed("a Request-URI carries no headers"))},                                                                               // Request-URI
    {"baddate.dat", {}, "INVITE", "sip:user@example.com", 10, 1, "150", 150, bad("Date", malformed("Date is GMT or nothing"))},      // Date
    {"regbadct.dat", {}, "REGISTER", "sip:example.com", 8, 1, "0", 0, bad("Contact", malformed("an addr-spec with a comma or a question mark needs angle brackets"))},             // Contact
    {"spaces-in-address.dat", {}, "OPTIONS", "sip:user@example.org", 8, 1, "0", 0, bad("To", malformed("whitespace inside the addr-spec"))},         // To
    {"mismatch01.dat", {}, "OPTIONS", "sip:user@example.com", 7, 1, "0", 0, bad("CSeq", malformed("CSeq names a different method than the start line"))},       // CSeq method
    // Well-formed syntax; the transaction layer or the application decides.
    {"badbranch.dat", {}, "OPTIONS", "sip:user@example.com", 8, 1, "0", 0},
    {"insuf.dat", {}, "INVITE", "sip:user@example.com", 4, 1, "152", 152,
     bad("Call-ID", FieldError::missing())},  // lacks Call-ID, From and To: the first checked is named
    {"unkscm.dat", {}, "OPTIONS", "nobodyKnowsThisScheme:totallyopaquecontent", 7, 1, "0", 0},
    {"novelsc.dat", {}, "OPTIONS", "soap.beep://192.0.2.103:3002", 7, 1, "0", 0},
    {"bext01.dat", {}, "OPTIONS", "sip:user@example.com", 9, 1, "0", 0},
    {"invut.dat", {}, "INVITE", "sip:user@example.com", 9, 1, "40", 40},
    {"regaut01.dat", {}, "REGISTER", "sip:example.com", 8, 1, "0", 0},
    {"bcast.dat", {}, "200", "OK", 9, 2, "154", 154},
    {"zeromf.dat", {}, "OPTIONS", "sip:user@example.com", 7, 1, "0", 0},
    {"cparam01.dat", {}, "REGISTER", "sip:example.com", 8, 1, "0", 0},
    {"sdp01.dat", {}, "INVITE", "sip:user@example.com", 10, 1, "150", 150},
};

TEST(TortureTest, TableCoversTheWholeDirectory) {
    const std::string index = load("INDEX.md");
    std::size_t listed = 0;
    for (std::size_t p = index.find(".dat |"); p != std::string::npos; p = index.find(".dat |", p + 1)) ++listed;
    EXPECT_EQ(listed, std::size(kCases));
    for (const auto& c : kCases) EXPECT_NE(index.find("| " + std::string(c.file) + " |"), std::string::npos) << c.file;
}

TEST(TortureTest, DatagramsParseOrAreRefused) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.file));
        const std::string bytes = load(c.file);
        std::vector<HeaderSpan> spans;
        const auto r = parse(as_bytes(bytes), spans);
        if (c.refused) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), *c.refused);
            continue;
        }
        ASSERT_TRUE(r.has_value()) << r.error().debug();
        const RawMessage& m = *r;
        if (const auto* resp = m.response()) {
            EXPECT_EQ(std::to_string(resp->code.value), c.start);
            EXPECT_EQ(m.reason_text(), c.uri);
        } else {
            EXPECT_EQ(m.method_text(), c.start);
            EXPECT_TRUE(m.method().has_value());
            EXPECT_EQ(m.request_uri_text(), c.uri);
        }
        EXPECT_EQ(m.headers().size(), c.headers);
        EXPECT_EQ(count_headers(m, HeaderName::Tag::Via), c.vias);
        EXPECT_EQ(header_value(m, HeaderName::Tag::ContentLength), c.content_length);
        EXPECT_EQ(m.body_length(), c.body);
        EXPECT_EQ(m.body_end(), bytes.size() - (c.file == "dblreq.dat" ? 450 : 0));
        // Every header and the body of a message the parser takes read back in
        // strict mode the same way: these files end every header line in CRLF.
        std::vector<HeaderSpan> strict_spans;
        const auto strict = parse_with_limits(as_bytes(bytes), strict_spans, true, kDefaultParseLimits);
        ASSERT_TRUE(strict.has_value()) << strict.error().debug();
        EXPECT_EQ(strict_spans, spans);
    }
}

TEST(TortureTest, RequestsValidateOrNameTheBadField) {
    // Every request that parses either validates or fails on exactly the field
    // the RFC's description of the message names.
    std::size_t refused = 0;
    for (const auto& c : kCases) {
        if (c.refused) continue;
        SCOPED_TRACE(std::string(c.file));
        const std::string bytes = load(c.file);
        std::vector<HeaderSpan> spans;
        const auto m = parse(as_bytes(bytes), spans);
        ASSERT_TRUE(m.has_value());
        if (!m->is_request()) continue;
        const auto r = validate_request(*m);
        if (!c.invalid) {
            EXPECT_TRUE(r.has_value()) << to_string(r.error());
            continue;
        }
        ++refused;
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().field, c.invalid->field);
        EXPECT_EQ(diagnostic(r.error().error), diagnostic(c.invalid->error));
    }
    EXPECT_EQ(refused, 9u);
}

TEST(TortureTest, StreamFramingMatchesTheDatagramParse) {
    // Each message on a stream of its own, cut in three places, then all of them
    // back to back: framing yields exactly what the datagram parse gave.
    std::string all;
    std::vector<std::string> want;
    for (const auto& c : kCases) {
        const std::string bytes = load(c.file);
        if (c.refused || c.file == "dblreq.dat") continue;
        all += bytes;
        want.push_back(std::string(c.start) + " " + std::to_string(c.body));
    }
    const auto frame = [](const std::string& stream, std::size_t step) {
        StreamBuffer s;
        std::vector<std::string> got;
        for (std::size_t at = 0; at < stream.size(); at += step) {
            EXPECT_TRUE(stream_append(s, as_bytes(std::string_view(stream).substr(at, step))).has_value());
            for (;;) {
                auto item = stream_next(s, false);
                if (auto* m = std::get_if<StreamMessage>(&item)) {
                    const auto& msg = m->message;
                    const std::string start = msg.response() ? std::to_string(msg.response()->code.value)
                                                             : std::string(msg.method_text());
                    got.push_back(start + " " + std::to_string(msg.body_length()));
                } else {
                    EXPECT_TRUE(std::holds_alternative<StreamNeedMore>(item));
                    break;
                }
            }
        }
        return got;
    };
    for (std::size_t step : {all.size(), std::size_t{1}, std::size_t{7}, std::size_t{1000}}) {
        EXPECT_EQ(frame(all, step), want) << step;
    }
}

TEST(TortureTest, StreamFramesTheTrailingRequestOfDblreq) {
    const std::string bytes = load("dblreq.dat");
    StreamBuffer s;
    ASSERT_TRUE(stream_append(s, as_bytes(bytes)).has_value());
    auto first = stream_next(s, false);
    ASSERT_TRUE(std::holds_alternative<StreamMessage>(first));
    EXPECT_EQ(std::get<StreamMessage>(first).message.method_text(), "REGISTER");
    auto second = stream_next(s, false);
    ASSERT_TRUE(std::holds_alternative<StreamMessage>(second));
    EXPECT_EQ(std::get<StreamMessage>(second).message.method_text(), "INVITE");
    EXPECT_EQ(std::get<StreamMessage>(second).message.body_length(), 150u);
    EXPECT_EQ(s.pongs, 1u);  // the lone CRLF between them
    // The INVITE's body runs 5 bytes past its Content-Length ("C" and two
    // CRLFs): on a stream those bytes cannot be framed.
    auto rest = stream_next(s, false);
    ASSERT_TRUE(std::holds_alternative<StreamFatal>(rest));
    EXPECT_EQ(std::get<StreamFatal>(rest).error, ParseError::missing_content_length());
}

TEST(TortureTest, ClerrOnAStreamWaitsForItsBody) {
    StreamBuffer s;
    ASSERT_TRUE(stream_append(s, as_bytes(load("clerr.dat"))).has_value());
    EXPECT_TRUE(std::holds_alternative<StreamNeedMore>(stream_next(s, false)));
    EXPECT_EQ(s.mode, 1u);
}

}  // namespace
}  // namespace brenvo::message
