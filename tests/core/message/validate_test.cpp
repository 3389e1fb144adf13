#include "core/message/validate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/message/parser.h"
#include "print.h"

namespace brenvo::message {

[[maybe_unused]] static void PrintTo(const InvalidField& f, std::ostream* os) { *os << to_string(f); }
[[maybe_unused]] static void PrintTo(const FieldError& e, std::ostream* os) { *os << diagnostic(e); }

namespace {

// A valid INVITE edited line by line: "Name: v" replaces the line of that name
// (or is appended when there is none), "+Name: v" adds a line, "-Name" drops it.
std::string request(std::string_view start, std::vector<std::string> edits) {
    std::vector<std::string> lines = {
        "Via: SIP/2.0/UDP host.example.com;branch=z9hG4bK1",
        "Max-Forwards: 70",
        "From: <sip:alice@example.com>;tag=1",
        "To: <sip:bob@example.com>",
        "Call-ID: abc",
        "CSeq: 1 INVITE",
    };
    const auto name_of = [](std::string_view line) { return std::string(line.substr(0, line.find(':'))); };
    for (const auto& e : edits) {
        if (e[0] == '+') {
            lines.push_back(e.substr(1));
        } else if (e[0] == '-') {
            std::erase_if(lines, [&](const std::string& l) { return name_of(l) == e.substr(1); });
        } else {
            auto it = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return name_of(l) == name_of(e); });
            if (it != lines.end()) *it = e;
            else lines.push_back(e);
        }
    }
    std::string text = std::string(start.empty() ? "INVITE sip:bob@example.com SIP/2.0" : start) + "\r\n";
    for (const auto& l : lines) text += l + "\r\n";
    return text + "\r\n";
}

struct Case {
    std::string_view name;
    std::string text;
    std::optional<InvalidField> want;  // none: accepted
};

InvalidField bad(std::string_view field, FieldError e) { return {e, field}; }
FieldError malformed(const char* why) { return FieldError::malformed(why); }

TEST(ValidateTest, FirstFailingFieldInOrder) {
    const Case cases[] = {
        {"valid", request("", {}), {}},
        {"tel Request-URI unexamined", request("INVITE tel:+1-555 SIP/2.0", {}), {}},
        {"unknown scheme unexamined", request("INVITE x-foo:!!! SIP/2.0", {}), {}},
        {"sip without host", request("INVITE sip: SIP/2.0", {}), bad("Request-URI", malformed("URI"))},
        {"Request-URI with headers", request("INVITE sip:bob@example.com?subject=x SIP/2.0", {}),
         bad("Request-URI", malformed("a Request-URI carries no headers"))},
        // The Request-URI is checked before everything else.
        {"bad URI wins over missing Via", request("INVITE sip: SIP/2.0", {"-Via"}), bad("Request-URI", malformed("URI"))},
        {"no Via", request("", {"-Via"}), bad("Via", FieldError::missing())},
        {"second Via element bad", request("", {"Via: SIP/2.0/UDP a.example.com;branch=z9hG4bK1, junk"}),
         bad("Via", malformed("Via has no sent-protocol"))},
        {"bad Via on a second line", request("", {"+v: SIP/2.0/UDP"}), bad("Via", malformed("Via has no sent-by"))},
        {"no Call-ID", request("", {"-Call-ID"}), bad("Call-ID", FieldError::missing())},
        {"two equal Call-IDs", request("", {"+i: abc"}), bad("Call-ID", FieldError::repeated())},
        {"empty Call-ID passes", request("", {"Call-ID: "}), {}},
        {"no CSeq", request("", {"-CSeq"}), bad("CSeq", FieldError::missing())},
        {"two CSeqs", request("", {"+CSeq: 1 INVITE"}), bad("CSeq", FieldError::repeated())},
        {"CSeq without number", request("", {"CSeq: INVITE"}), bad("CSeq", malformed("CSeq is a number and a method"))},
        {"CSeq other method", request("", {"CSeq: 1 BYE"}),
         bad("CSeq", malformed("CSeq names a different method than the start line"))},
        {"extension CSeq differs in case", request("FOO sip:bob@example.com SIP/2.0", {"CSeq: 1 foo"}),
         bad("CSeq", malformed("CSeq names a different method than the start line"))},
        {"extension CSeq same", request("FOO sip:bob@example.com SIP/2.0", {"CSeq: 1 FOO"}), {}},
        {"no From", request("", {"-From"}), bad("From", FieldError::missing())},
        {"From bad tag", request("", {"From: <sip:alice@example.com>;tag=a@b"}),
         bad("From", malformed("a tag is a token"))},
        {"two To lines", request("", {"+t: <sip:bob@example.com>"}), bad("To", FieldError::repeated())},
        {"To not an address", request("", {"To: \"open <sip:bob@example.com>"}),
         bad("To", malformed("unterminated quoted string"))},
        {"Contact star alone", request("", {"Contact:  * "}), {}},
        {"Contact star with another line", request("", {"Contact: *", "+m: <sip:a@b.example.com>"}),
         bad("Contact", malformed("Contact: * is the whole field or nothing"))},
        {"Contact trailing comma", request("", {"Contact: <sip:a@b.example.com>,"}),
         bad("Contact", malformed("empty address"))},
        {"two Contacts", request("", {"Contact: <sip:a@b.example.com>, \"B\" <sip:b@b.example.com>"}), {}},
        {"Route without brackets", request("", {"Route: sip:proxy.example.com;lr"}),
         bad("Route", malformed("a route entry has to be in angle brackets"))},
        {"Route list fine", request("", {"Route: <sip:p1.example.com;lr>, <sip:p2.example.com;lr>"}), {}},
        {"Record-Route second bad", request("", {"Record-Route: <sip:p1.example.com;lr>,sip:p2.example.com"}),
         bad("Record-Route", malformed("a route entry has to be in angle brackets"))},
        {"Route checked before Record-Route", request("", {"Record-Route: x", "Route: sip:p.example.com"}),
         bad("Route", malformed("a route entry has to be in angle brackets"))},
        {"credentials with commas", request("", {"Authorization: Digest username=\"a\", realm=\"b\", nonce=\"c\""}), {}},
        {"two Max-Forwards", request("", {"+Max-Forwards: 70"}), bad("Max-Forwards", FieldError::repeated())},
        {"no Max-Forwards passes", request("", {"-Max-Forwards"}), {}},
        {"Max-Forwards not digits", request("", {"Max-Forwards: x"}), bad("Max-Forwards", malformed("expected digits"))},
        {"huge Expires still digits", request("", {"Expires: 99999999999999999999"}), {}},
        {"two equal Content-Lengths", request("", {"Content-Length: 0", "+l: 0"}),
         bad("Content-Length", FieldError::repeated())},
        {"Max-Forwards before Expires", request("", {"Expires: x", "Max-Forwards: y"}),
         bad("Max-Forwards", malformed("expected digits"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        std::vector<HeaderSpan> spans;
        const auto m = parse(as_bytes(c.text), spans);
        ASSERT_TRUE(m.has_value()) << m.error().debug();
        const auto r = validate_request(*m);
        if (!c.want) {
            EXPECT_TRUE(r.has_value()) << to_string(r.error());
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), *c.want) << to_string(r.error());
        }
    }
}

TEST(ValidateTest, ChallengesAndTypedHeadersAreRead) {
    // Whatever the grammars refuse, validation refuses under the right name.
    const std::pair<std::vector<std::string>, std::string_view> cases[] = {
        {{"WWW-Authenticate: "}, "WWW-Authenticate"},
        {{"Proxy-Authenticate: "}, "Proxy-Authenticate"},
        {{"Authorization: "}, "Authorization"},
        {{"Proxy-Authorization: "}, "Proxy-Authorization"},
        {{"Content-Type: text"}, "Content-Type"},
        {{"Date: Fri, 01 Jan 2010 16:00:00 EST"}, "Date"},
        // Names in any case and compact forms are examined too.
        {{"authorization: "}, "Authorization"},
        {{"PROXY-AUTHENTICATE: "}, "Proxy-Authenticate"},
        {{"c: text"}, "Content-Type"},
        {{"date: x"}, "Date"},
        {{"expires: x"}, "Expires"},
        {{"-Max-Forwards", "max-FORWARDS: -1"}, "Max-Forwards"},
        {{"route: sip:p.example.com"}, "Route"},
        {{"record-route: <sip:p.example.com>, x"}, "Record-Route"},
        {{"m: <sip:a@b.example.com>,"}, "Contact"},
        {{"m: *, *"}, "Contact"},
    };
    for (const auto& [edits, field] : cases) {
        SCOPED_TRACE(edits.back());
        std::vector<HeaderSpan> spans;
        const std::string text = request("", edits);
        const auto m = parse(as_bytes(text), spans);
        ASSERT_TRUE(m.has_value());
        const auto r = validate_request(*m);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().field, field);
        EXPECT_EQ(r.error().error.kind, FieldError::Kind::Malformed);
    }
}

TEST(ValidateTest, MethodAndBranch) {
    std::vector<HeaderSpan> spans;
    const std::string quoted = request("FOO sip:bob@example.com SIP/2.0",
                                       {"Via: SIP/2.0/UDP h.example.com;branch=\"z9hG4bK q\", SIP/2.0/TCP x;branch=2"});
    auto m = parse(as_bytes(quoted), spans);
    ASSERT_TRUE(m.has_value());
    auto r = request_method_and_branch(*m);
    ASSERT_TRUE(r.has_value()) << diagnostic(r.error());
    EXPECT_EQ(r->branch, "z9hG4bK q");
    EXPECT_EQ(r->method, "FOO");

    const std::pair<std::string, FieldError> failures[] = {
        {"SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP h;branch=1\r\n\r\n", malformed("not a request")},
        {request("", {"-Via"}), FieldError::missing()},
        {request("", {"Via: SIP/2.0/UDP h.example.com"}), malformed("Via has no branch to match on")},
        {request("", {"Via: SIP/2.0"}), malformed("Via has no transport")},
    };
    for (const auto& [text, want] : failures) {
        SCOPED_TRACE(text);
        auto f = parse(as_bytes(text), spans);
        ASSERT_TRUE(f.has_value());
        const auto got = request_method_and_branch(*f);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), want) << diagnostic(got.error());
    }
}

TEST(ValidateTest, NextNameAddrWalksAllLines) {
    std::vector<HeaderSpan> spans;
    const std::string text = request("", {"Contact: <sip:a@x.example.com>, bogus<", "+m: \"B\" <sip:b@x.example.com>"});
    auto m = parse(as_bytes(text), spans);
    ASSERT_TRUE(m.has_value());
    HeaderElements walk(*m, HeaderName::Tag::Contact);
    auto first = next_name_addr(walk);
    ASSERT_TRUE(first && first->has_value());
    EXPECT_EQ((*first)->addr_spec, "sip:a@x.example.com");
    auto second = next_name_addr(walk);
    ASSERT_TRUE(second.has_value());
    EXPECT_FALSE(second->has_value());
    auto third = next_name_addr(walk);
    ASSERT_TRUE(third && third->has_value());
    EXPECT_EQ((*third)->addr_spec, "sip:b@x.example.com");
    EXPECT_FALSE(next_name_addr(walk).has_value());
}

}  // namespace
}  // namespace brenvo::message
