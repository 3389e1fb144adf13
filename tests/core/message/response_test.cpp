/*
 * Checks how a response is made from a received request, comparing the text that comes out. Most
 * tests start from one sample INVITE, sometimes with a line edited, which Request parses and holds
 * while respond hands it to write_response_for together with a ResponseSpec and a tag. The outcome
 * becomes one string, either the bytes of the message or the debug text of the error, so success
 * and refusal are compared alike. The To tag is also tested through the separate steps of
 * collecting headers, setting the tag and building. The last test compares via_with_source with
 * and without a Via that was already read.
 */
#include "core/message/response.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/message/parser.h"
#include "print.h"

namespace brenvo::builder {
namespace {

using message::HeaderSpan;
using Tag = HeaderName::Tag;

// Default tag of respond, so expected To lines end in ";tag=resp-tag" unless a case passes its
// own.
constexpr std::string_view kTag = "resp-tag";

// A received request held for its server transaction.
class Request {
public:
    // Parses text_, not the parameter, which has been moved from by then. The text and the spans
    // stay members next to the parse result, so they last as long as it does. A failed parse is
    // reported with EXPECT, since gtest's ASSERT macros cannot be used in a constructor, and
    // message_ then stays empty.
    explicit Request(std::string text) : text_(std::move(text)) {
        auto m = message::parse(as_bytes(text_), spans_);
        EXPECT_TRUE(m.has_value()) << text_;
        if (m) message_.emplace(*m);
    }
    // Needs a parse that succeeded; there is no message to refer to otherwise.
    const RawMessage& operator*() const { return *message_; }

private:
    std::string text_;
    std::vector<HeaderSpan> spans_;
    std::optional<RawMessage> message_;
};

// Mixes the shapes a copy has to cope with: compact names (v, f), two Vias joined on one line, and
// Record-Route lines scattered among other headers. Max-Forwards, Subject and Contact are there to
// show what is not copied.
constexpr std::string_view kInvite =
    "INVITE sip:bob@example.com SIP/2.0\r\n"
    "Via: SIP/2.0/UDP a.example.com;branch=z9hG4bK1\r\n"
    "v: SIP/2.0/TCP b.example.com;branch=z9hG4bK2, SIP/2.0/UDP c.example.com;branch=z9hG4bK3\r\n"
    "Record-Route: <sip:p1.example.com;lr>\r\n"
    "Via: SIP/2.0/UDP d.example.com;branch=z9hG4bK4\r\n"
    "Max-Forwards: 70\r\n"
    "f: <sip:alice@example.com>;tag=a1\r\n"
    "To: <sip:bob@example.com>\r\n"
    "Record-Route: <sip:p2.example.com;lr>\r\n"
    "Subject: folded\r\n"
    "Call-ID: call-1\r\n"
    "CSeq: 10 INVITE\r\n"
    "Contact: <sip:alice@192.0.2.1>\r\n"
    "Content-Length: 0\r\n\r\n";

std::string written(const Result<RawMessage, BuildError>& r) {
    if (!r) return r.error().debug();
    return std::string(as_text(r->bytes()));
}

// Runs the whole path in one call; the spec decides the status and extras, the request everything
// copied.
std::string respond(const Request& request, const ResponseSpec& spec, std::string_view tag = kTag) {
    return written(write_response_for(*request, spec, tag));
}

// Compares the whole message, so order and absence count too. The Vias come first and the
// Record-Routes after them, although the request interleaves them, and each group keeps its own
// order. The joined Via line stays one line, while v and f go out under their long names.
TEST(ResponseTest, CopiesWhatTheRequestDictates) {
    const Request invite{std::string(kInvite)};
    EXPECT_EQ(respond(invite, ResponseSpec(StatusCode{180})),
              "SIP/2.0 180 Ringing\r\n"
              "Via: SIP/2.0/UDP a.example.com;branch=z9hG4bK1\r\n"
              "Via: SIP/2.0/TCP b.example.com;branch=z9hG4bK2, SIP/2.0/UDP c.example.com;branch=z9hG4bK3\r\n"
              "Via: SIP/2.0/UDP d.example.com;branch=z9hG4bK4\r\n"
              "Record-Route: <sip:p1.example.com;lr>\r\n"
              "Record-Route: <sip:p2.example.com;lr>\r\n"
              "From: <sip:alice@example.com>;tag=a1\r\n"
              "To: <sip:bob@example.com>;tag=resp-tag\r\n"
              "Call-ID: call-1\r\n"
              "CSeq: 10 INVITE\r\n"
              "Content-Length: 0\r\n\r\n");
}

TEST(ResponseTest, ToTag) {
    const Request invite{std::string(kInvite)};
    // A 100 never gains a tag; the 180 after it does.
    EXPECT_NE(respond(invite, ResponseSpec(StatusCode{100})).find("To: <sip:bob@example.com>\r\n"), std::string::npos);
    EXPECT_NE(respond(invite, ResponseSpec(StatusCode{180})).find("To: <sip:bob@example.com>;tag=resp-tag\r\n"),
              std::string::npos);

    struct Case {
        std::string_view to;
        std::string_view tag;
        std::string want;  // the To line, or the error
    };
    const Case cases[] = {
        // The request's tag is never replaced.
        {"<sip:bob@example.com>;tag=theirs", kTag, "To: <sip:bob@example.com>;tag=theirs\r\n"},
        {"sip:bob@example.com;tag=theirs", kTag, "To: sip:bob@example.com;tag=theirs\r\n"},
        // A To that does not read as a name-addr still gains the tag after its text.
        {"<<not an address", kTag, "To: <<not an address;tag=resp-tag\r\n"},
        // The tag is only tested when written.
        {"<sip:bob@example.com>", "", "IllegalValue(\"a tag is a token\")"},
        {"<sip:bob@example.com>", "a b", "IllegalValue(\"a tag is a token\")"},
    };
    for (const auto& c : cases) {
        std::string text(kInvite);
        // The search text runs on into the Record-Route line to pin the To value, but only the 21
        // characters of the address are replaced, so the line end stays in place.
        text.replace(text.find("<sip:bob@example.com>\r\nRecord"), std::string_view("<sip:bob@example.com>").size(),
                     c.to);
        const Request r{text};
        // Uses 200 because a 100 would gain no tag, whatever the case passes.
        const auto out = respond(r, ResponseSpec(StatusCode{200}), c.tag);
        // A wanted To line is searched for inside the message; any other text is an error and must
        // be the entire result.
        if (c.want.starts_with("To:")) {
            EXPECT_NE(out.find(c.want), std::string::npos) << out;
        } else {
            EXPECT_EQ(out, c.want);
        }
    }

    // response_set_to_tag on its own leaves a TextWithTag alone.
    auto response = response_headers_from_request(*invite, StatusCode{200});
    response_set_to_tag(response, "first");
    response_set_to_tag(response, "second");
    const auto m = build_response(std::move(response));
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(message::header_value(*m, Tag::To), "<sip:bob@example.com>;tag=first");
}

// 299 and 300 stand on either side of the limit. A 100 carries the Record-Routes as well, although
// it gets no To tag.
TEST(ResponseTest, RecordRoutesOnlyBelow300) {
    const Request invite{std::string(kInvite)};
    for (std::uint16_t code : {100, 183, 200, 299}) {
        const auto text = respond(invite, ResponseSpec(StatusCode{code}));
        EXPECT_NE(text.find("Record-Route: <sip:p1.example.com;lr>\r\nRecord-Route: <sip:p2.example.com;lr>\r\n"),
                  std::string::npos)
            << code;
    }
    for (std::uint16_t code : {300, 486, 603}) {
        EXPECT_EQ(respond(invite, ResponseSpec(StatusCode{code})).find("Record-Route"), std::string::npos) << code;
    }
}

TEST(ResponseTest, SpecMembers) {
    const Request invite{std::string(kInvite)};
    // Each helper takes a spec and returns the changed one, so the result has to be assigned back
    // for the next step to build on it.
    auto spec = response_with_reason(ResponseSpec(StatusCode{200}), "Answered");
    spec = response_with_contact(std::move(spec), "<sip:bob@192.0.2.2>");
    spec = response_add_header(std::move(spec), Tag::Require, "timer");
    spec = response_add_header(std::move(spec), HeaderName::extension_named("X-Z"), "z");
    spec = response_with_body(std::move(spec), "application/sdp", SharedBytes(as_bytes("v=0\r\n")));
    const auto text = respond(invite, spec);
    EXPECT_TRUE(text.starts_with("SIP/2.0 200 Answered\r\n")) << text;
    // Contact comes right after the copied headers, then the added headers in the order they were
    // added, then the content type and length. The length is 5: three characters of "v=0" plus CR
    // and LF.
    EXPECT_TRUE(
        text.ends_with("CSeq: 10 INVITE\r\n"
                       "Contact: <sip:bob@192.0.2.2>\r\n"
                       "Require: timer\r\n"
                       "X-Z: z\r\n"
                       "Content-Type: application/sdp\r\n"
                       "Content-Length: 5\r\n\r\n"
                       "v=0\r\n"))
        << text;

    // A body without content type goes out as no body at all.
    ResponseSpec bare(StatusCode{200});
    // Sets the member directly, because response_with_body takes the content type and the body
    // together.
    bare.body = SharedBytes(as_bytes("v=0\r\n"));
    const auto no_body = respond(invite, bare);
    EXPECT_TRUE(no_body.ends_with("CSeq: 10 INVITE\r\nContent-Length: 0\r\n\r\n")) << no_body;
}

TEST(ResponseTest, Refusals) {
    const Request invite{std::string(kInvite)};
    struct Case {
        const char* what;
        std::string request;
        ResponseSpec spec;
        std::string want;
    };
    // The line must be given exactly as it stands in kInvite, since erase throws when find returns
    // npos. It includes its CR LF; leaving that behind would make an empty line, which ends the
    // headers early.
    const auto without = [](std::string_view line) {
        std::string text(kInvite);
        text.erase(text.find(line), line.size());
        return text;
    };
    // Contact and Content-Type have their own place in the spec and are refused as extra headers.
    // "A:B" fails because a colon cannot be part of a token. The From row removes the compact f
    // line, yet the error gives the long name.
    const Case cases[] = {
        {"Content-Type given by name", std::string(kInvite),
         response_add_header(ResponseSpec(StatusCode{200}), Tag::ContentType, "text/plain"),
         "OwnedField(\"Content-Type\")"},
        {"Contact given by name", std::string(kInvite),
         response_add_header(ResponseSpec(StatusCode{200}), Tag::Contact, "<sip:x@h>"), "OwnedField(\"Contact\")"},
        {"bad extra name", std::string(kInvite),
         response_add_header(ResponseSpec(StatusCode{200}), HeaderName::extension_named("A:B"), "1"),
         "IllegalValue(\"a header field name is a token\")"},
        {"CR LF in the reason", std::string(kInvite), response_with_reason(ResponseSpec(StatusCode{200}), "O\r\nK"),
         "IllegalValue(\"a header value cannot hold CR or LF\")"},
        {"no Call-ID", without("Call-ID: call-1\r\n"), ResponseSpec(StatusCode{200}), "MissingField(\"Call-ID\")"},
        {"no From", without("f: <sip:alice@example.com>;tag=a1\r\n"), ResponseSpec(StatusCode{200}),
         "MissingField(\"From\")"},
        {"no CSeq", without("CSeq: 10 INVITE\r\n"), ResponseSpec(StatusCode{200}), "MissingField(\"CSeq\")"},
    };
    for (const auto& c : cases) {
        const Request r{c.request};
        EXPECT_EQ(respond(r, c.spec), c.want) << c.what;
    }
}

// A fold inside a value becomes one space, so the Via reads "a.example.com ;branch". The fold
// before the To value disappears, and the tag still follows the address directly.
TEST(ResponseTest, FoldedRequestLinesGoOutUnfolded) {
    const Request r{
        std::string("OPTIONS sip:b@h SIP/2.0\r\n"
                    "Via: SIP/2.0/UDP a.example.com\r\n ;branch=z9hG4bK1\r\n"
                    "From: <sip:a@h>;tag=1\r\nTo:\r\n\t<sip:b@h>\r\nCall-ID: c\r\nCSeq: 1 OPTIONS\r\n\r\n")};
    const auto text = respond(r, ResponseSpec(StatusCode{200}));
    EXPECT_NE(text.find("Via: SIP/2.0/UDP a.example.com ;branch=z9hG4bK1\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("To: <sip:b@h>;tag=resp-tag\r\n"), std::string::npos) << text;
}


// The top Via a caller already read gives the same line as reading it here;
// a reading of some other text is not taken for the line's.
TEST(ResponseTest, ViaWithSourceFromTheTopViaRead) {
    const std::string_view lines[] = {
        "SIP/2.0/UDP client.example.com:5060;branch=z9hG4bKv1",
        "SIP/2.0/UDP 10.0.0.5:5060 ; branch=z9hG4bKv6 ;RPORT;received",
        "SIP/2.0/UDP 10.0.0.5;received=10.9.9.9;branch=z9hG4bKv9;rport",
        "  SIP/2.0/UDP [2001:DB8:0::1]:5060;rport;branch=z9hG4bKvb , SIP/2.0/UDP proxy.example;rport",
        "SIP/2.0/TCP 198.51.100.1:5060;branch=z9hG4bKsame",
    };
    // Same address with two ports. For the last line above, the first source equals the sent-by
    // host and port, and the second differs from it in the port alone.
    const SocketAddress sources[] = {SocketAddress(IpAddress::v4(198, 51, 100, 1), 5060),
                                     SocketAddress(IpAddress::v4(198, 51, 100, 1), 40123)};
    for (std::string_view line : lines) {
        message::header::ListCursor cursor(line);
        // Reads only the first element, also for the line that lists two Vias. Every line above
        // has one, so the result of next_list_element can be dereferenced.
        const auto top = message::header::parse_via(*message::header::next_list_element(cursor));
        ASSERT_TRUE(top.has_value()) << line;
        // Same characters at another address: the reading taken from this copy has equal content
        // but does not belong to line.
        const std::string copy(line);
        message::header::ListCursor elsewhere(copy);
        const auto other = message::header::parse_via(*message::header::next_list_element(elsewhere));
        for (const SocketAddress& source : sources) {
            SCOPED_TRACE(std::string(line) + " from " + source.to_string());
            // The two-argument form is the yardstick here; this test does not spell out the
            // expected Via text.
            const auto read_here = via_with_source(line, source);
            EXPECT_EQ(via_with_source(line, source, &*top), read_here);
            EXPECT_EQ(via_with_source(line, source, &*other), read_here);
        }
    }
}

}  // namespace
}  // namespace brenvo::builder
