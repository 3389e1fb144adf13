#include "core/message/compact.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/message/parser.h"
#include "print.h"

namespace brenvo::message {

namespace {

using Tag = HeaderName::Tag;

// Rewrites `text` and gives the rewritten bytes, or the error's debug form.
std::string rewrite(std::string_view text, std::vector<HeaderName> leave_out = {}) {
    std::vector<HeaderSpan> spans;
    const auto m = parse(as_bytes(text), spans);
    if (!m) return "unparsable: " + m.error().debug();
    const auto r = compact_rewrite(*m, leave_out);
    if (!r) return r.error().debug();
    EXPECT_TRUE(r->is_shared());
    return std::string(r->text(0, r->body_end()));
}

constexpr std::string_view kInvite =
    "INVITE sip:bob@example.com SIP/2.0\r\n"
    "Via: SIP/2.0/UDP host.example.com;branch=z9hG4bK1\r\n"
    "From: <sip:alice@example.com>;tag=1\r\n"
    "To: <sip:bob@example.com>\r\n"
    "Call-ID: abc\r\n"
    "CSeq: 1 INVITE\r\n"
    "Contact: <sip:alice@a.example.com>\r\n"
    "Max-Forwards: 70\r\n"
    "Allow: INVITE, ACK\r\n"
    "Content-Length: 4\r\n"
    "\r\n"
    "body";

TEST(CompactTest, CompactNamesAndNoBlankAfterColons) {
    EXPECT_EQ(rewrite(kInvite),
              "INVITE sip:bob@example.com SIP/2.0\r\n"
              "v:SIP/2.0/UDP host.example.com;branch=z9hG4bK1\r\n"
              "f:<sip:alice@example.com>;tag=1\r\n"
              "t:<sip:bob@example.com>\r\n"
              "i:abc\r\n"
              "CSeq:1 INVITE\r\n"
              "m:<sip:alice@a.example.com>\r\n"
              "Max-Forwards:70\r\n"
              "Allow:INVITE,ACK\r\n"
              "l:4\r\n"
              "\r\n"
              "body");
}

TEST(CompactTest, LeavesOutNamedHeaders) {
    const std::string full = rewrite(kInvite);
    std::string want = full;
    want.erase(want.find("Allow:"), std::string_view("Allow:INVITE,ACK\r\n").size());
    EXPECT_EQ(rewrite(kInvite, {Tag::Allow}), want);
    // Leaving out Contact also drops lines written m.
    const std::string both = "OPTIONS sip:a@b SIP/2.0\r\nContact: <sip:x@y>\r\nm: <sip:z@y>\r\nX-Big: 1\r\nx-big: 2\r\n\r\n";
    EXPECT_EQ(rewrite(both, {Tag::Contact, HeaderName::extension_named("X-BIG")}), "OPTIONS sip:a@b SIP/2.0\r\n\r\n");
    // An extension entry only matches the same name, not one it is a prefix of.
    EXPECT_EQ(rewrite("OPTIONS sip:a@b SIP/2.0\r\nX-Bigger: 1\r\n\r\n", {HeaderName::extension_named("X-Big")}),
              "OPTIONS sip:a@b SIP/2.0\r\nX-Bigger:1\r\n\r\n");
}

TEST(CompactTest, ValuesAndLists) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"Supported: 100rel, , timer", "k:100rel,timer"},
        {"Require: 100rel, , timer", "Require:100rel,timer"},
        {"Proxy-Require: a ,b", "Proxy-Require:a,b"},
        {"Unsupported: ,", "Unsupported:"},
        {"Supported:", "k:"},
        // Commas split option lists even inside quotes; other headers are whole.
        {"Allow: \"a,b\"", "Allow:\"a,b\""},
        {"Subject: one, two", "s:one, two"},
        {"Subject: one\r\n \t two", "s:one two"},
        {"Allow: A,\r\n B", "Allow:A,B"},
        {"Accept-Contact: *;audio", "Accept-Contact:*;audio"},
        {"o: presence", "o:presence"},  // the name as written, not canonical
        {"Event: presence", "Event:presence"},
        {"content-encoding: gzip", "e:gzip"},
        {"C: text/plain", "c:text/plain"},
        {"x-custom:  v", "x-custom:v"},
    };
    for (const auto& [line, want] : cases) {
        SCOPED_TRACE(std::string(line));
        const std::string text = "OPTIONS sip:a@b SIP/2.0\r\n" + std::string(line) + "\r\n\r\n";
        EXPECT_EQ(rewrite(text), "OPTIONS sip:a@b SIP/2.0\r\n" + std::string(want) + "\r\n\r\n");
    }
}

TEST(CompactTest, Failures) {
    // Messages a lenient parse takes that cannot be rewritten.
    EXPECT_EQ(rewrite("OPTIONS sip:a@b SIP/2.0\nTo: x\n\n"), BuildError::missing_field("start line").debug());
    // A lone LF fold stays a fold; a value ending in a fold keeps a SP.
    EXPECT_EQ(rewrite("OPTIONS sip:a@b SIP/2.0\r\nSubject: a\n b\r\n\r\n"), "OPTIONS sip:a@b SIP/2.0\r\ns:a b\r\n\r\n");
    // 129 header lines: the written form is over the built limit.
    std::string many = "OPTIONS sip:a@b SIP/2.0\r\n";
    for (int i = 0; i < 128; ++i) many += "X-A: 1\r\n";
    std::vector<HeaderSpan> spans;
    const ParseLimits roomy{65535, 16384, 200};
    const std::string with_extra = many + "X-A: 1\r\n\r\n";
    const auto m = parse_with_limits(as_bytes(with_extra), spans, false, roomy);
    ASSERT_TRUE(m.has_value());
    const auto r = compact_rewrite(*m, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), BuildError::not_well_formed(ParseError::too_many_headers(128)));
    EXPECT_EQ(r.error().message(), "the built message does not parse: more than 128 headers");
}

}  // namespace
}  // namespace brenvo::message
