// The writers note where each line goes instead of parsing what they wrote:
// their view of every message shape the library builds must be the one
// parse_with_limits gives of the same bytes (offsets, kind, body, the name
// summary every lookup relies on), and a message the parser refuses must be
// refused with the parser's error.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/message/parser.h"
#include "core/message/response.h"
#include "core/message/serialize.h"
#include "print.h"

namespace brenvo::builder {
namespace {

using message::HeaderSpan;
using Tag = HeaderName::Tag;

// The second member is left empty here; the extension methods further down put their name in it.
const Method kInvite{Method::Tag::Invite, {}};

// A received request to answer, kept with its bytes.
struct Received {
    std::string text;
    std::vector<HeaderSpan> spans;
    std::optional<RawMessage> message;
    // A parse failure is reported with the text and leaves message empty, and response()
    // dereferences message without a check, so any text given here must be one the parser accepts.
    // The bytes are moved into text before the body runs, so the parser reads the member and not
    // the argument.
    explicit Received(std::string t) : text(std::move(t)) {
        auto m = message::parse(as_bytes(text), spans);
        EXPECT_TRUE(m.has_value()) << text;
        if (m) message.emplace(*m);
    }
};

// Parsed once, on the first call, and shared by every response case. The text mixes full and
// compact names, spreads three Via values over two lines, repeats Record-Route and leaves To
// without a tag, so that copying, repeated names and adding a tag all have something to work on.
const Received& invite() {
    static const Received r(
        "INVITE sip:bob@example.com SIP/2.0\r\n"
        "Via: SIP/2.0/UDP pc33.example.com;branch=z9hG4bKnashds8;rport\r\n"
        "v: SIP/2.0/TCP proxy.example.com;branch=z9hG4bK77ef4c, SIP/2.0/UDP 192.0.2.7;branch=z9hG4bK1\r\n"
        "Record-Route: <sip:p2.example.com;lr>\r\n"
        "Record-Route: <sip:p1.example.com;lr>\r\n"
        "Max-Forwards: 70\r\n"
        "f: Alice <sip:alice@example.com>;tag=1928301774\r\n"
        "t: Bob <sip:bob@example.com>\r\n"
        "i: a84b4c76e66710\r\n"
        "CSeq: 314159 INVITE\r\n"
        "m: <sip:alice@pc33.example.com>\r\n"
        "Content-Length: 0\r\n"
        "\r\n");
    return r;
}

// The order of the headers matters: some cases replace To as headers[3] and CSeq as
// headers.back(). A new header belongs after To and before CSeq, or those cases must change with
// it.
OutgoingRequest request() {
    OutgoingRequest r;
    r.method = kInvite;
    r.request_uri = "sip:b@example.com";
    r.headers = {OutgoingHeader::text(Tag::Via, "SIP/2.0/UDP h.example.com;branch=z9hG4bK1"),
                 OutgoingHeader::number(Tag::MaxForwards, 70),
                 OutgoingHeader::text(Tag::From, "<sip:a@example.com>;tag=1"),
                 OutgoingHeader::text(Tag::To, "<sip:b@example.com>"),
                 OutgoingHeader::text(Tag::CallId, "c1"),
                 OutgoingHeader::cseq(1, kInvite)};
    return r;
}

// Each call builds a new response from the shared INVITE, so an edit in one case cannot reach
// another.
OutgoingResponse response(std::uint16_t status) {
    return response_headers_from_request(*invite().message, StatusCode{status});
}

// Texts the cases borrow; they outlive every write.
const std::string kBody = "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\n";
// One byte more than 65535, so the body alone is over the limit whatever the headers add.
const std::string kHuge(65536, 'x');

// Exactly one of the two functions is set. The test looks at request first and takes an empty one
// to mean a response.
struct Case {
    const char* name;
    bool refused;  // by the parser, so by the writer with the parser's error
    std::function<OutgoingRequest()> request;    // or
    std::function<OutgoingResponse()> response;
};

// Accepted cases come first, refused ones after the flag is turned. Both helpers hold the flag by
// reference and read it when they are called, so a case's place in this list decides what is
// expected of it.
std::vector<Case> cases() {
    std::vector<Case> c;
    bool refused = false;
    const auto req = [&c, &refused](const char* name, std::function<void(OutgoingRequest&)> edit) {
        // The stored function must hold edit by value, since the parameter is gone once the helper
        // returns. It builds and edits a new request on every call, which lets the test ask for
        // the same message twice.
        c.push_back({name, refused, [edit] {
                         auto r = request();
                         edit(r);
                         return r;
                     },
                     nullptr});
    };
    // As for requests, but the edit runs after the headers are copied from the INVITE, so it can
    // add to them, change the status or replace the response as a whole.
    const auto resp = [&c, &refused](const char* name, std::uint16_t status,
                                     std::function<void(OutgoingResponse&)> edit) {
        c.push_back({name, refused, nullptr, [status, edit] {
                         auto r = response(status);
                         edit(r);
                         return r;
                     }});
    };
    // Responses as the endpoint makes them.
    resp("100 Trying, three Vias, compact names copied", 100, [](OutgoingResponse&) {});
    resp("180 with a To tag", 180, [](OutgoingResponse& r) { response_set_to_tag(r, "as8d7f"); });
    resp("200 with Contact, Record-Route and a body", 200, [](OutgoingResponse& r) {
        response_set_to_tag(r, "as8d7f");
        r.headers.push_back(OutgoingHeader::text(Tag::Contact, "<sip:bob@192.0.2.4>"));
        copy_record_routes(r, *invite().message);
        r.content_type = "application/sdp";
        r.body = as_bytes(kBody);
    });
    resp("top Via given received and rport", 100, [](OutgoingResponse& r) {
        r = response_headers_from_request(*invite().message, StatusCode{100},
                                          SocketAddress(IpAddress::v4(192, 0, 2, 9), 5070));
    });
    resp("503 with Retry-After and a phrase", 503, [](OutgoingResponse& r) {
        r.reason_phrase = "Busy Here Now";
        r.headers.push_back(OutgoingHeader::number(Tag::RetryAfter, 7));
    });
    // SIP allows an empty reason phrase, so the start line is still one the parser must take.
    resp("empty phrase", 486, [](OutgoingResponse& r) { r.reason_phrase = ""; });
    resp("a code without a default phrase", 199, [](OutgoingResponse&) {});
    resp("a content type and an empty body", 200, [](OutgoingResponse& r) {
        r.content_type = "text/plain";
        r.body = ByteView();
    });
    resp("a body without content type", 200, [](OutgoingResponse& r) { r.body = as_bytes(kBody); });
    // The results are dereferenced at once, so these names must pass the check. They are an
    // unknown name, a compact one and a known one in full.
    resp("given headers", 200, [](OutgoingResponse& r) {
        r.headers.push_back(*check_given_header("X-Extension", "x"));
        r.headers.push_back(*check_given_header("k", "100rel, timer"));
        r.headers.push_back(*check_given_header("Require", "timer"));
    });
    // Blanks around a SIP header value are not part of it, so the noted offsets have to leave them
    // out, down to nothing for the value made of blanks alone. The folded Date has a line end
    // inside the value, which must not be taken for the end of the header.
    resp("values with blanks at their ends, empty and folded values", 200, [](OutgoingResponse& r) {
        r.headers.push_back(OutgoingHeader::text(Tag::Subject, "  padded\t "));
        r.headers.push_back(OutgoingHeader::text(Tag::Warning, ""));
        r.headers.push_back(OutgoingHeader::text(Tag::UserAgent, " \t "));
        r.headers.push_back(OutgoingHeader::text(Tag::Date, "Sat, 13 Nov\r\n   2010 23:29:00 GMT"));
    });
    // Tagged as extensions, these are still Subject in its compact form and Call-ID, whose case
    // does not matter. The response already carries the INVITE's Call-ID, so the name summary has
    // to count the second one as a repeat, as the parser does.
    resp("a compact letter and an odd-case name written as extensions", 200, [](OutgoingResponse& r) {
        r.headers.push_back(OutgoingHeader::text(HeaderName::extension_named("s"), "compact subject"));
        r.headers.push_back(OutgoingHeader::text(HeaderName::extension_named("cALL-id"), "second"));
    });
    // Requests.
    req("INVITE with a body", [](OutgoingRequest& r) {
        r.content_type = "application/sdp";
        r.body = as_bytes(kBody);
    });
    // The second Via goes to the end, far from the first, so a repeated name is also tried when
    // its lines do not stand together.
    req("routes and a contact", [](OutgoingRequest& r) {
        r.headers.push_back(OutgoingHeader::text(Tag::Route, "<sip:p1.example.com;lr>"));
        r.headers.push_back(OutgoingHeader::text(Tag::Route, "<sip:p2.example.com;lr>"));
        r.headers.push_back(OutgoingHeader::text(Tag::Contact, "<sip:a@192.0.2.1>"));
        r.headers.push_back(OutgoingHeader::text(Tag::Via, "SIP/2.0/UDP second.example.com;branch=z9hG4bK2"));
    });
    // The CSeq is replaced along with the method, so that both name FOO and the message agrees
    // with itself.
    req("an extension method", [](OutgoingRequest& r) {
        const Method m{Method::Tag::Extension, "FOO"};
        r.method = m;
        r.headers.back() = OutgoingHeader::cseq(2, m);
    });
    // This value is put together from two pieces, the text and the tag, so its noted end must take
    // in both.
    req("a tagged To", [](OutgoingRequest& r) {
        r.headers[3] = {Tag::To, TextWithTagValue{BorrowedOrOwned(std::string_view("<sip:b@example.com>")), "t1"}};
    });
    // The writer adds one line of its own, so 127 given headers make 128 lines: the six of
    // request() and 121 Subjects.
    req("128 header lines, the most the parser takes", [](OutgoingRequest& r) {
        while (r.headers.size() < 127) r.headers.push_back(OutgoingHeader::text(Tag::Subject, "s"));
    });
    // Bytes the writer leaves to the parser, which reads them its own way.
    req("a Content-Length of the caller's that agrees", [](OutgoingRequest& r) {
        // The request has no body, so 0 is the true length.
        r.headers.push_back(OutgoingHeader::number(Tag::ContentLength, 0));
    });
    // What the parser refuses: the same error.
    refused = true;
    // From here on the flag is true. 128 given headers and the writer's own line make 129, one too
    // many.
    req("129 header lines", [](OutgoingRequest& r) {
        while (r.headers.size() < 128) r.headers.push_back(OutgoingHeader::text(Tag::Subject, "s"));
    });
    req("over 65535 bytes", [](OutgoingRequest& r) { r.body = as_bytes(kHuge); });
    req("a name that is no token", [](OutgoingRequest& r) {
        r.headers.push_back(OutgoingHeader::text(HeaderName::extension_named("Bad Name"), "v"));
    });
    req("an empty extension name", [](OutgoingRequest& r) {
        r.headers.push_back(OutgoingHeader::text(HeaderName::extension_named(""), "v"));
    });
    // The body is empty, so a length of 9 cannot be met.
    req("a Content-Length of the caller's that disagrees", [](OutgoingRequest& r) {
        r.headers.push_back(OutgoingHeader::number(Tag::ContentLength, 9));
    });
    // The compact name is passed as an extension, so the tag alone does not show that this is a
    // length.
    req("a compact Content-Length that does not read", [](OutgoingRequest& r) {
        r.headers.push_back(OutgoingHeader::text(HeaderName::extension_named("l"), "many"));
    });
    req("a Request-URI in brackets", [](OutgoingRequest& r) { r.request_uri = "<sip:b@example.com>"; });
    req("a method with a blank", [](OutgoingRequest& r) { r.method = Method{Method::Tag::Extension, "FO O"}; });
    // Written as it stands, the line end would cut the start line in two and turn the rest into a
    // header line.
    req("a method with a line end", [](OutgoingRequest& r) {
        r.method = Method{Method::Tag::Extension, "FOO\r\nX-Smuggled: 1"};
    });
    // The status is changed after the headers were made for a 200, so only the start line is at
    // odds. SIP codes run from 100 to 699.
    resp("a code the start line cannot carry", 200, [](OutgoingResponse& r) { r.status = StatusCode{700}; });
    resp("a code of two digits", 200, [](OutgoingResponse& r) { r.status = StatusCode{99}; });
    return c;
}

// The bytes are compared first, because offsets mean the same only over equal bytes.
void expect_same_view(const RawMessage& written, const RawMessage& parsed) {
    EXPECT_EQ(as_text(written.bytes()), as_text(parsed.bytes()));
    EXPECT_TRUE(std::ranges::equal(written.headers(), parsed.headers()));
    // Different counts already fail the comparison above; this one prints both numbers.
    EXPECT_EQ(written.headers().size(), parsed.headers().size());
    EXPECT_EQ(written.body_start(), parsed.body_start());
    EXPECT_EQ(written.body_end(), parsed.body_end());
    EXPECT_TRUE(written.kind() == parsed.kind());
    EXPECT_TRUE(written.is_shared());
    EXPECT_TRUE(parsed.is_shared());
    // The cast relies on the known tags being numbered from 0 without gaps. Walking through all of
    // them also compares the answers for names the message lacks, where a wrong summary would
    // otherwise go unseen.
    for (std::size_t i = 0; i < HeaderName::known_count; ++i) {
        const HeaderName name(static_cast<Tag>(i));
        EXPECT_EQ(written.may_have(name), parsed.may_have(name)) << name.debug();
        EXPECT_EQ(written.may_repeat(name), parsed.may_repeat(name)) << name.debug();
        EXPECT_EQ(written.first_possible(name), parsed.first_possible(name)) << name.debug();
    }
}

// Each message is built twice: once through the writer, which gives its own view, and once as
// plain bytes that are then parsed. An ASSERT ends the whole test, so cases after the first such
// failure do not run.
TEST(WrittenViewTest, EqualsTheParsedBackView) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        std::string bytes;
        // The result needs some value to start with; both branches below replace it.
        Result<RawMessage, BuildError> direct = fail(BuildError::missing_field("unset"));
        Result<void, BuildError> serialized;
        if (c.request) {
            direct = write_request(c.request());
            serialized = serialize_request(c.request(), bytes);
        } else {
            direct = write_response(c.response());
            serialized = serialize_response(c.response(), bytes);
        }
        // Serializing must succeed for the refused cases too: it is the parse of those bytes that
        // turns them down.
        ASSERT_TRUE(serialized.has_value()) << serialized.error().debug();
        const auto parsed = reparse_built(bytes);
        // The parser is held to the case's flag before the writer is held to the parser, so a case
        // listed in the wrong group fails here even if the two agree.
        ASSERT_EQ(parsed.has_value(), !c.refused) << (parsed ? std::string("parsed") : parsed.error().debug());
        ASSERT_EQ(direct.has_value(), parsed.has_value())
            << (direct ? parsed.error().debug() : direct.error().debug());
        if (!parsed) {
            EXPECT_EQ(direct.error(), parsed.error());
            continue;
        }
        expect_same_view(*direct, *parsed);
    }
}

}  // namespace
}  // namespace brenvo::builder
