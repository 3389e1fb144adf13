/*
 * Builds outgoing requests and responses, runs them through the writers and compares the exact
 * bytes, or the exact BuildError, with what is expected. Most cases start from request(), whose
 * default headers come from mandatory(), and then change one thing, so a refusal can be traced to
 * that change. written() folds success and failure into one string, which lets a single comparison
 * cover both. The smaller writers for a header value and a header line are also driven directly,
 * with an output string they append to. Later cases cover messages that are written but refused
 * when parsed back, headers given by name, and a caller's buffer used twice.
 */
#include "core/message/serialize.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/message/parser.h"
#include "print.h"

namespace brenvo::builder {
namespace {

using message::HeaderSpan;
using message::ParseError;
using Tag = HeaderName::Tag;
// The tag alone names a known method, so its text stays empty; an extension method carries its
// text instead, as "FOO" does below. Both the start line and the CSeq header are built from this
// constant, which keeps the two in agreement.
const Method kInvite{Method::Tag::Invite, {}};

// The headers stand in the order in which they are written, so the expected text in RequestLayout
// follows this list from top to bottom. A new vector is returned on each call, so a caller may
// move from it or drop entries without touching another test.
std::vector<OutgoingHeader> mandatory() {
    return {OutgoingHeader::text(Tag::Via, "SIP/2.0/UDP h.example.com;branch=z9hG4bK1"),
            OutgoingHeader::number(Tag::MaxForwards, 70),
            OutgoingHeader::text(Tag::From, "<sip:a@example.com>;tag=1"),
            OutgoingHeader::text(Tag::To, "<sip:b@example.com>"),
            OutgoingHeader::text(Tag::CallId, "c1"),
            OutgoingHeader::cseq(1, kInvite)};
}

// The default argument is evaluated anew at each call that omits it. Passing {} instead gives a
// request with no headers at all, which the GivenHeaders cases use so that the header count shows
// just what was appended.
OutgoingRequest request(std::vector<OutgoingHeader> headers = mandatory()) {
    OutgoingRequest r;
    r.method = kInvite;
    r.request_uri = "sip:b@example.com";
    r.headers = std::move(headers);
    return r;
}

// The written bytes, or the error's debug form.
std::string written(const Result<RawMessage, BuildError>& r) {
    if (!r) return r.error().debug();
    // A message that came out of a writer has to report shared bytes, and this is checked on each
    // success that passes through here. The text is then copied into a string, so the result stays
    // usable after the message is gone.
    EXPECT_TRUE(r->is_shared());
    return std::string(as_text(r->bytes()));
}

TEST(SerializeTest, RequestLayout) {
    auto r = request();
    // The body is v, =, 0, CR and LF, five bytes, which is where the expected Content-Length of 5
    // comes from. Neither Content-Type nor Content-Length is in the header list: the writer adds
    // them after the given headers, from content_type and the body.
    r.body = as_bytes("v=0\r\n");
    r.content_type = "application/sdp";
    EXPECT_EQ(written(write_request(std::move(r))),
              "INVITE sip:b@example.com SIP/2.0\r\n"
              "Via: SIP/2.0/UDP h.example.com;branch=z9hG4bK1\r\n"
              "Max-Forwards: 70\r\n"
              "From: <sip:a@example.com>;tag=1\r\n"
              "To: <sip:b@example.com>\r\n"
              "Call-ID: c1\r\n"
              "CSeq: 1 INVITE\r\n"
              "Content-Type: application/sdp\r\n"
              "Content-Length: 5\r\n"
              "\r\n"
              "v=0\r\n");
}

TEST(SerializeTest, FixedHeaderOrder) {
    // Given as Contact, X-Custom, Via, CSeq, Route (plus the other mandatory
    // ones at the end), written Via, Route, Max-Forwards, ..., CSeq, Contact, X-Custom.
    std::vector<OutgoingHeader> h = {
        OutgoingHeader::text(Tag::Contact, "<sip:a@h>"),
        OutgoingHeader::text(HeaderName::extension_named("X-Custom"), "1"),
        OutgoingHeader::text(Tag::Via, "SIP/2.0/UDP h;branch=z9hG4bK1"),
        OutgoingHeader::cseq(7, Method{Method::Tag::Extension, "FOO"}),
        OutgoingHeader::text(Tag::Route, "<sip:p1;lr>"),
        OutgoingHeader::text(Tag::Subject, "hi"),
        OutgoingHeader::text(Tag::Route, "<sip:p2;lr>"),
        OutgoingHeader::text(Tag::CallId, "c"),
        OutgoingHeader::text(Tag::To, "<sip:b@h>"),
        OutgoingHeader::text(Tag::From, "<sip:a@h>;tag=x"),
        OutgoingHeader::number(Tag::MaxForwards, 0),
    };
    // Sorting must be stable within a group: the p1 Route stays ahead of p2, since their order is
    // the path the request takes, and X-Custom stays ahead of Subject because it was given first.
    // A Max-Forwards of 0 counts as present and is written like another number.
    auto r = request(std::move(h));
    r.method = Method{Method::Tag::Extension, "FOO"};
    EXPECT_EQ(written(write_request(std::move(r))),
              "FOO sip:b@example.com SIP/2.0\r\n"
              "Via: SIP/2.0/UDP h;branch=z9hG4bK1\r\n"
              "Route: <sip:p1;lr>\r\n"
              "Route: <sip:p2;lr>\r\n"
              "Max-Forwards: 0\r\n"
              "From: <sip:a@h>;tag=x\r\n"
              "To: <sip:b@h>\r\n"
              "Call-ID: c\r\n"
              "CSeq: 7 FOO\r\n"
              "Contact: <sip:a@h>\r\n"
              "X-Custom: 1\r\n"
              "Subject: hi\r\n"
              "Content-Length: 0\r\n\r\n");
}

TEST(SerializeTest, RequestRefusalsComeInOrder) {
    // A case breaks two rules at once where the order of checks matters. Without Via and CSeq, Via
    // is reported; without Call-ID and CSeq, Call-ID is. The case without Max-Forwards also has an
    // empty URI, yet the header is named, so headers are checked before the URI. With both LF and
    // SP in the URI, the line break wins.
    struct Case {
        const char* what;
        std::vector<Tag> drop;
        std::string_view uri;
        BuildError want;
    };
    const Case cases[] = {
        {"no Via and no CSeq", {Tag::Via, Tag::CSeq}, "sip:b@h", BuildError::missing_field("Via")},
        {"no Max-Forwards", {Tag::MaxForwards}, "", BuildError::missing_field("Max-Forwards")},
        {"no CSeq", {Tag::CSeq}, "sip:b@h", BuildError::missing_field("CSeq")},
        {"no Call-ID", {Tag::CallId, Tag::CSeq}, "sip:b@h", BuildError::missing_field("Call-ID")},
        {"empty Request-URI", {}, "", BuildError::missing_field("Request-URI")},
        {"SP in the Request-URI", {}, "sip:b@h x", BuildError::illegal_value("the Request-URI holds whitespace")},
        {"HT in the Request-URI", {}, "sip:b@h\tx", BuildError::illegal_value("the Request-URI holds whitespace")},
        {"LF in the Request-URI", {}, "sip:b@h\nx", BuildError::illegal_value("a header value cannot hold CR or LF")},
        {"LF and SP", {}, "sip:b @h\n", BuildError::illegal_value("a header value cannot hold CR or LF")},
    };
    for (const auto& c : cases) {
        std::vector<OutgoingHeader> h;
        for (auto& x : mandatory()) {
            // Entries are matched by tag and copied in their original order, so what remains is
            // still in writing order and just the dropped names are absent.
            if (std::find(c.drop.begin(), c.drop.end(), x.name.tag) == c.drop.end()) h.push_back(x);
        }
        auto r = request(std::move(h));
        r.request_uri = c.uri;
        const auto out = write_request(std::move(r));
        ASSERT_FALSE(out.has_value()) << c.what;
        EXPECT_EQ(out.error(), c.want) << c.what;
    }
}

TEST(SerializeTest, HeaderValueFolds) {
    // A line break is accepted only when SP or HT follows it, and the break with its whole run of
    // blanks becomes one SP. In "a\r\n\t b" the four bytes CR, LF, HT and SP shrink to a single
    // space. In "a\r\n \r\nb" the first break is a fold but the second is followed by b, so the
    // value is refused as a whole. A CR without LF is refused too.
    struct Case {
        std::string_view value;
        std::optional<std::string_view> want;  // none: refused
    };
    const Case cases[] = {
        {"a\r\n\t b", "a b"},
        {"a\n  b", "a b"},
        {"a\r\n b\r\n\tc", "a b c"},
        {"a\r\n ", "a "},  // the run reaches the end: one SP stays
        {"plain", "plain"},
        {"", ""},
        {"a\nb", std::nullopt},
        {"a\r\n", std::nullopt},
        {"a\rb", std::nullopt},
        {"a\r", std::nullopt},
        {"a\r\nb", std::nullopt},
        {"\n", std::nullopt},
        {"a\r\n \r\nb", std::nullopt},
    };
    for (const auto& c : cases) {
        // The leading x shows that the value is appended to what the string already holds; a
        // writer that assigned or cleared it would lose that byte.
        std::string out = "x";
        const auto r = write_header_value(out, c.value);
        if (c.want) {
            ASSERT_TRUE(r.has_value()) << c.value;
            EXPECT_EQ(out, "x" + std::string(*c.want));
        } else {
            ASSERT_FALSE(r.has_value()) << c.value;
            EXPECT_EQ(r.error(), BuildError::illegal_value("a header value cannot hold CR or LF"));
        }
    }
    // Long values: the line break at every position of the blocks the search
    // takes at a time, and past them, is found where it is.
    for (std::size_t at = 0; at < 80; ++at) {
        const std::string head(at, 'a');
        // Varying the tail from 0 to 36 bytes also moves the end of the value relative to the
        // break. At 40, for example, the head has 40 bytes and the tail 3, so short remainders are
        // met after long heads as well.
        const std::string tail(at % 37, 'c');
        std::string out;
        ASSERT_TRUE(write_header_value(out, head + "\r\n\tb" + tail).has_value()) << at;
        EXPECT_EQ(out, head + " b" + tail) << at;
        // The writer appends, so the string must be emptied between calls or the earlier result
        // would stay in front of the next one.
        out.clear();
        ASSERT_TRUE(write_header_value(out, head + "\n b" + tail).has_value()) << at;
        EXPECT_EQ(out, head + " b" + tail) << at;
        for (const char* bad : {"\rb", "\nb", "\r\nb"}) {
            out.clear();
            EXPECT_FALSE(write_header_value(out, head + bad + tail).has_value()) << at << " " << bad;
        }
    }
}

TEST(SerializeTest, HeaderLines) {
    struct Case {
        OutgoingHeader header;
        std::string want;  // the line, or the error's debug form
    };
    // 4294967295 is the largest 32-bit value and has to print with all ten digits. An empty tag is
    // refused just like one with a space, because a token needs at least one character. An
    // extension name keeps the case it was given, while a name known by tag is written in its
    // standard spelling.
    const Case cases[] = {
        {OutgoingHeader::number(Tag::Expires, 0), "Expires: 0\r\n"},
        {OutgoingHeader::number(Tag::Expires, 4294967295u), "Expires: 4294967295\r\n"},
        {OutgoingHeader::cseq(4294967295u, Method{Method::Tag::Register, {}}), "CSeq: 4294967295 REGISTER\r\n"},
        {{Tag::To, TextWithTagValue{BorrowedOrOwned(std::string_view("<sip:b@h>")), "a.b-c~"}},
         "To: <sip:b@h>;tag=a.b-c~\r\n"},
        {{Tag::To, TextWithTagValue{BorrowedOrOwned(std::string_view("<sip:b@h>")), ""}},
         "IllegalValue(\"a tag is a token\")"},
        {{Tag::To, TextWithTagValue{BorrowedOrOwned(std::string_view("<sip:b@h>")), "a b"}},
         "IllegalValue(\"a tag is a token\")"},
        {OutgoingHeader::text(HeaderName::extension_named("x-LoWeR"), "v"), "x-LoWeR: v\r\n"},
        {OutgoingHeader::owned_text(Tag::WwwAuthenticate, "Digest realm=\"r\""),
         "WWW-Authenticate: Digest realm=\"r\"\r\n"},
    };
    for (const auto& c : cases) {
        std::string out;
        const auto r = write_header_line(out, c.header);
        EXPECT_EQ(r ? out : r.error().debug(), c.want);
    }
}

TEST(SerializeTest, ResponseStatusLines) {
    // Via is the only header supplied, and write_response accepts that, so it asks for less than
    // write_request and build_response do.
    const auto response = [](std::uint16_t code, std::optional<std::string_view> phrase) {
        OutgoingResponse r;
        r.status = StatusCode{code};
        r.reason_phrase = phrase;
        r.headers = {OutgoingHeader::text(Tag::Via, "SIP/2.0/UDP h;branch=z9hG4bK1")};
        return written(write_response(std::move(r)));
    };
    const std::string rest = "Via: SIP/2.0/UDP h;branch=z9hG4bK1\r\nContent-Length: 0\r\n\r\n";
    // With no phrase given, the one known for the code is used. For 199 there is none, and the
    // line still keeps the SP after the code, since the status line needs it even before an empty
    // phrase.
    EXPECT_EQ(response(200, std::nullopt), "SIP/2.0 200 OK\r\n" + rest);
    EXPECT_EQ(response(481, std::nullopt), "SIP/2.0 481 Call/Transaction Does Not Exist\r\n" + rest);
    EXPECT_EQ(response(199, std::nullopt), "SIP/2.0 199 \r\n" + rest);
    EXPECT_EQ(response(486, "Gone Fishing"), "SIP/2.0 486 Gone Fishing\r\n" + rest);
    // The same text would pass as a header value and be folded to "a b". A reason phrase has no
    // such folding, so the line break is refused even though a space follows it.
    EXPECT_EQ(response(486, "a\r\n b"), "IllegalValue(\"a header value cannot hold CR or LF\")");

    OutgoingResponse no_via;
    no_via.status = StatusCode{200};
    EXPECT_EQ(written(write_response(no_via)), "MissingField(\"Via\")");
    // build_response wants the whole set, in order.
    OutgoingResponse partial = no_via;
    // From and Call-ID are both absent, and From is named first. Once it is appended, after CSeq,
    // the next refusal names Call-ID, so the check goes by presence and not by position in the
    // list.
    partial.headers = {OutgoingHeader::text(Tag::Via, "SIP/2.0/UDP h;branch=z9hG4bK1"),
                       OutgoingHeader::text(Tag::To, "<sip:b@h>"), OutgoingHeader::text(Tag::CSeq, "1 BYE")};
    EXPECT_EQ(written(build_response(partial)), "MissingField(\"From\")");
    partial.headers.push_back(OutgoingHeader::text(Tag::From, "<sip:a@h>;tag=1"));
    EXPECT_EQ(written(build_response(partial)), "MissingField(\"Call-ID\")");
}

TEST(SerializeTest, BodiesAndContentLength) {
    // A body without content type has no Content-Type; a content type with an
    // empty body keeps its header and says 0.
    auto r = request();
    r.body = as_bytes("hello");
    const auto a = write_request(std::move(r));
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(count_headers(*a, Tag::ContentType), 0u);
    EXPECT_EQ(header_value(*a, Tag::ContentLength), "5");
    EXPECT_EQ(a->body(), "hello");

    auto e = request();
    e.content_type = "text/plain";
    e.body = ByteView();
    const auto b = write_request(std::move(e));
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(header_value(*b, Tag::ContentType), "text/plain");
    EXPECT_EQ(header_value(*b, Tag::ContentLength), "0");
}

TEST(SerializeTest, ParseBackRefusesWhatTheParserRefuses) {
    // Over 65535 bytes.
    auto big = request();
    // The body alone is one byte over the limit of 65535, so the message is too large however
    // short its headers are.
    const std::string body(65536, 'x');
    big.body = as_bytes(body);
    const auto r = write_request(std::move(big));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, BuildError::Kind::NotWellFormed);
    EXPECT_EQ(r.error().parse.kind, ParseError::Kind::MessageTooLarge);
    EXPECT_EQ(r.error().parse.limit, 65535u);

    // More than 128 header lines.
    auto many = request();
    // Six mandatory headers, these 123 and the Content-Length that the writer adds make 130 lines,
    // two over the limit of 128.
    for (int i = 0; i < 123; ++i) many.headers.push_back(OutgoingHeader::text(Tag::Subject, "s"));
    const auto m = write_request(std::move(many));
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().parse.kind, ParseError::Kind::TooManyHeaders);

    // A name that is not a token cannot come back either.
    auto bad = request();
    // Making the name and writing the line do not stop the space; the refusal comes from parsing
    // the result back, which is why the kind is NotWellFormed and not IllegalValue.
    bad.headers.push_back(OutgoingHeader::text(HeaderName::extension_named("Bad Name"), "v"));
    const auto n = write_request(std::move(bad));
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error().kind, BuildError::Kind::NotWellFormed);
}

TEST(SerializeTest, GivenHeaders) {
    struct Case {
        std::string_view name;
        std::string want;  // the header's name text, or the error's debug form
    };
    // Compact names are resolved before the decision, so l is refused as Content-Length and k is
    // accepted as Supported. The error and the accepted name both use the standard spelling,
    // whatever case was passed, while an unknown name keeps its own.
    const Case cases[] = {
        {"l", "OwnedField(\"Content-Length\")"},
        {"v", "OwnedField(\"Via\")"},
        {"content-type", "OwnedField(\"Content-Type\")"},
        {"Record-Route", "OwnedField(\"Record-Route\")"},
        {"Max-Forwards", "OwnedField(\"Max-Forwards\")"},
        {"Bad:Name", "IllegalValue(\"a header field name is a token\")"},
        {"", "IllegalValue(\"a header field name is a token\")"},
        {"www-authenticate", "WWW-Authenticate"},
        {"k", "Supported"},
        {"X-Mixed-Case", "X-Mixed-Case"},
    };
    for (const auto& c : cases) {
        const auto r = check_given_header(c.name, "v");
        EXPECT_EQ(r ? std::string(r->name.text()) : r.error().debug(), c.want) << c.name;
    }

    const std::vector<ExtraHeader> given = {
        {"Supported", "timer"}, {"X-A", "1"}, {"Authorization", "Digest x"}, {"x-a", "2"}, {"Subject", "s"}};
    auto r = request({});
    // The one X-A entry removes both "X-A" and "x-a", as names compare without regard to case.
    // Supported is not listed here, yet it is dropped as well: that is the effect of passing true
    // as the third argument. Of five pairs only Subject is left.
    const HeaderName excluded[] = {Tag::Authorization, HeaderName::extension_named("X-A")};
    ASSERT_TRUE(append_given_headers(r, given, true, excluded).has_value());
    ASSERT_EQ(r.headers.size(), 1u);
    EXPECT_EQ(r.headers[0].name.tag, Tag::Subject);

    auto kept = request({});
    // With false and nothing excluded, all five pairs arrive, including both spellings of X-A, so
    // repeated names are not merged.
    ASSERT_TRUE(append_given_headers(kept, given, false, {}).has_value());
    EXPECT_EQ(kept.headers.size(), 5u);

    // The first bad pair ends the call.
    const std::vector<ExtraHeader> bad = {{"Subject", "s"}, {"From", "x"}, {"Bad Name", "y"}};
    auto refused = request({});
    const auto e = append_given_headers(refused, bad, false, {});
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error(), BuildError::owned_field("From"));
}

TEST(SerializeTest, BuildErrorTexts) {
    EXPECT_EQ(BuildError::missing_field("Via").message(), "Via is required");
    EXPECT_EQ(BuildError::illegal_value("a tag is a token").message(), "illegal value: a tag is a token");
    EXPECT_EQ(BuildError::owned_field("Content-Length").message(),
              "Content-Length is written here and is not taken by name");
    // debug() gives the nested form with the parser's error inside it, while message() gives a
    // sentence and puts the parser's own text after the colon.
    EXPECT_EQ(BuildError::not_well_formed(ParseError::bad_header_line(40)).debug(),
              "NotWellFormed(BadHeaderLine { at: 40 })");
    EXPECT_EQ(BuildError::not_well_formed(ParseError::too_many_headers(128)).message(),
              "the built message does not parse: more than 128 headers");
}

TEST(SerializeTest, RequireHeader) {
    const auto h = mandatory();
    EXPECT_TRUE(require_header(h, Tag::CallId).has_value());
    const auto r = require_header(h, Tag::Contact);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Contact is required");
    // An extension header has no tag of its own to tell it from another extension, so the name
    // text has to be compared, and "x-foo" must find "X-Foo".
    std::vector<OutgoingHeader> ext = {OutgoingHeader::text(HeaderName::extension_named("X-Foo"), "1")};
    EXPECT_TRUE(require_header(ext, HeaderName::extension_named("x-foo")).has_value());
}

TEST(SerializeTest, CallerBufferIsReused) {
    std::string buffer;
    // The capacity is far above the size of the request, so writing never has to grow the string.
    // The data pointer can then only change if the storage is replaced, which the comparison below
    // would show.
    buffer.reserve(4096);
    const auto* data = buffer.data();
    ASSERT_TRUE(serialize_request(request(), buffer).has_value());
    const std::string first = buffer;
    ASSERT_TRUE(serialize_request(request(), buffer).has_value());
    EXPECT_EQ(buffer, first);  // emptied before writing, not appended to
    EXPECT_EQ(buffer.data(), data);
    std::vector<HeaderSpan> spans;
    // The flag true asks for strict parsing, so the reused buffer has to hold one complete message
    // with nothing left from the first write.
    EXPECT_TRUE(message::parse_with_limits(as_bytes(buffer), spans, true, message::kBuiltParseLimits).has_value());
}

}  // namespace
}  // namespace brenvo::builder
