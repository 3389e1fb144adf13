/*
 * Builds SIP requests as text, parses them and checks what request validation says of the result:
 * accepted, or the first header at fault with its reason. Table-driven tests turn one well-formed
 * INVITE into many cases through a few line edits, so a row states just what differs from a good
 * message. The text is parsed before it is validated, and the parse has to succeed even for
 * messages that must then be refused. Other tests hold the validator's results against a second
 * reading of the same input, either the From/To getters or a plain element-by-element reader of
 * auth parameters. The text and the header spans stay in named variables for as long as the parsed
 * message is used.
 */
#include "core/message/validate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/message/parser.h"
#include "core/message/typed.h"
#include "print.h"

namespace brenvo::message {

// GoogleTest finds PrintTo by argument-dependent lookup, which does not look inside an unnamed
// namespace, so both overloads stand outside the one below. With them a failed comparison prints
// readable text instead of raw bytes.
[[maybe_unused]] static void PrintTo(const InvalidField& f, std::ostream* os) { *os << to_string(f); }
[[maybe_unused]] static void PrintTo(const FieldError& e, std::ostream* os) { *os << diagnostic(e); }

namespace {

// A valid INVITE edited line by line: "Name: v" replaces the line of that name
// (or is appended when there is none), "+Name: v" adds a line, "-Name" drops it.
std::string request(std::string_view start, std::vector<std::string> edits) {
    // The edits run in the order given, each on the result of those before it. Thus
    // {"-Max-Forwards", "max-FORWARDS: -1"} first drops the template's line and then appends the
    // new spelling, leaving one such header.
    std::vector<std::string> lines = {
        "Via: SIP/2.0/UDP host.example.com;branch=z9hG4bK1",
        "Max-Forwards: 70",
        "From: <sip:alice@example.com>;tag=1",
        "To: <sip:bob@example.com>",
        "Call-ID: abc",
        "CSeq: 1 INVITE",
    };
    // The comparison is on exact text, so another case or a compact form counts as a different
    // name: "i: abc" would not replace "Call-ID: abc" but be appended. A string without a colon is
    // taken whole, since find then gives npos.
    const auto name_of = [](std::string_view line) { return std::string(line.substr(0, line.find(':'))); };
    for (const auto& e : edits) {
        if (e[0] == '+') {
            lines.push_back(e.substr(1));
        } else if (e[0] == '-') {
            // Drops every line of that name; a name that is not there leaves the list as it is.
            std::erase_if(lines, [&](const std::string& l) { return name_of(l) == e.substr(1); });
        } else {
            // Replaces the first line of that name in place, so the header keeps its position in
            // the message, whereas a new name goes to the end.
            auto it = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return name_of(l) == name_of(e); });
            if (it != lines.end()) *it = e;
            else lines.push_back(e);
        }
    }
    // An empty start selects the default INVITE line. The CSeq line does not follow a different
    // method: a FOO request that should pass validation also needs the edit "CSeq: 1 FOO".
    std::string text = std::string(start.empty() ? "INVITE sip:bob@example.com SIP/2.0" : start) + "\r\n";
    for (const auto& l : lines) text += l + "\r\n";
    // The extra line break makes the blank line that ends the headers; no body follows.
    return text + "\r\n";
}

// The text is an owning string because request() returns a temporary, while the name can be a view
// of a literal.
struct Case {
    std::string_view name;
    std::string text;
    std::optional<InvalidField> want;  // none: accepted
};

// Takes the field first so that a table row reads in that order; InvalidField itself holds the
// error first.
InvalidField bad(std::string_view field, FieldError e) { return {e, field}; }
FieldError malformed(const char* why) { return FieldError::malformed(why); }

// Rows with two faults pin the order of the checks. In "Route checked before Record-Route" both
// names are new to the template, so Record-Route is appended first and stands earlier in the
// message, yet Route is the one reported. Other rows pin how little is demanded: Expires with
// twenty nines exceeds 64 bits and still passes, because it consists of digits.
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
        // Names the row in a failure message, as all rows share the same assertions.
        SCOPED_TRACE(std::string(c.name));
        std::vector<HeaderSpan> spans;
        const auto m = parse(as_bytes(c.text), spans);
        // A refused row must still parse; otherwise it would say nothing about validation. A
        // failing ASSERT leaves the whole test, so later rows do not run.
        ASSERT_TRUE(m.has_value()) << m.error().debug();
        const auto r = validate_request(*m);
        if (!c.want) {
            // The streamed part is evaluated only when the expectation fails, so error() is not
            // called on a successful result.
            EXPECT_TRUE(r.has_value()) << to_string(r.error());
        } else {
            // Has to be an ASSERT: the next line reads error(), which exists only if validation
            // refused the message.
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), *c.want) << to_string(r.error());
        }
    }
}

// Checks the name and the kind of the refusal but not its wording. A header written in another
// case or in compact form is reported under its full usual name, so "c: text" comes back as
// Content-Type.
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
        // The last edit is the faulty line; an earlier one only prepares the message for it.
        SCOPED_TRACE(edits.back());
        std::vector<HeaderSpan> spans;
        const std::string text = request("", edits);
        const auto m = parse(as_bytes(text), spans);
        ASSERT_TRUE(m.has_value());
        const auto r = validate_request(*m);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().field, field);
        // The kind matters for headers that may occur once. Had the max-FORWARDS row not dropped
        // the template's line first, the message would carry that header twice, which is a
        // repetition and not a malformed value.
        EXPECT_EQ(r.error().error.kind, FieldError::Kind::Malformed);
    }
}

// The branch comes from the first Via element, with its quotes removed, so "branch=2" of the
// second element is not taken. The method comes from the start line: the template's CSeq still
// says INVITE here, which validate_request would refuse, but this function returns FOO.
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
    // The same spans go to parse again for each row; m and r from above are not read from here on.
    for (const auto& [text, want] : failures) {
        SCOPED_TRACE(text);
        auto f = parse(as_bytes(text), spans);
        ASSERT_TRUE(f.has_value());
        const auto got = request_method_and_branch(*f);
        ASSERT_FALSE(got.has_value());
        // The error is a bare FieldError without a field name, hence diagnostic() here instead of
        // to_string().
        EXPECT_EQ(got.error(), want) << diagnostic(got.error());
    }
}

TEST(ValidateTest, PartiesAndTagsAgreeWithTheGetters) {
    // The check reads From and To with their tags in one look-up each: it
    // refuses what from() and to() refuse, with their failure, and keeps the
    // tag tag_param gives of what they read.
    const std::string_view values[] = {
        "<sip:a@example.com>;tag=1",
        "<sip:a@example.com>",
        "<sip:a@example.com>;TAG=Ab-9.x",
        "<sip:a@example.com>;tag=\"q7\"",          // quoted, unquoted to a token
        "<sip:a@example.com>;tag=\"a\\\"b\"",      // an escape: no token once unquoted
        "<sip:a@example.com>;tag=\"\"",
        "<sip:a@example.com>;tag",
        "<sip:a@example.com>;tag=",
        "<sip:a@example.com>;tag=a@b",
        "<sip:a@example.com>; tag = x ;tag=y",   // blanks, and only the first counts
        "<sip:a@example.com>;tag=x;tag=@",
        "\"Al;ice, \\\"A\\\"\" <sip:a@example.com;tag=in>;tag=out",
        "Bob\r\n <sip:a@example.com>;tag=f",     // a folded line
        "sip:a@example.com;tag=z",
        "<sip:a@example.com>;x=\"tag=no\";tag=yes",
        "<sip:a@example.com",
        "\"open <sip:a@example.com>",
        "",
    };
    // Reduces a tag to its text, so that a borrowed and an owned one compare equal if they read
    // the same. No tag stays nullopt and thus differs from an empty one.
    const auto tag_text = [](const std::optional<BorrowedOrOwned>& t) {
        return t ? std::optional<std::string>(t->into_string()) : std::nullopt;
    };
    std::vector<HeaderSpan> spans;
    for (const std::string_view v : values) {
        for (const std::string_view name : {"From", "To"}) {
            SCOPED_TRACE(std::string(name) + ": " + std::string(v));
            // Only the named header is replaced; the other keeps its valid template line, so a
            // refusal can be put down to the value under test.
            const std::string text = request("", {std::string(name) + ": " + std::string(v)});
            const auto m = parse(as_bytes(text), spans);
            ASSERT_TRUE(m.has_value());
            const bool is_from = name == "From";
            const auto party = is_from ? from(*m) : to(*m);
            const auto checked = check_request(*m);
            if (!party) {
                ASSERT_FALSE(checked.has_value());
                // The outer parentheses keep the comma inside the braces from splitting the
                // macro's arguments.
                EXPECT_EQ(checked.error(), (InvalidField{party.error(), name}));
                // A refused request yields no tags to compare.
                continue;
            }
            // The getter accepted the value, so the check must accept it too; a malformed tag
            // therefore has to fail in both or in neither.
            ASSERT_TRUE(checked.has_value()) << to_string(checked.error());
            const auto& kept = is_from ? checked->from_tag : checked->to_tag;
            const auto want = header::tag_param(*party);
            EXPECT_EQ(tag_text(kept), tag_text(want));
            // Text alone would hide a needless copy, so both sides must also agree on whether the
            // tag is owned. A missing tag counts as not owned.
            EXPECT_EQ(kept && kept->is_owned(), want && want->is_owned());
        }
    }
}

// The auth parameter list read element by element, as the grammar says: the
// reason of the first refusal, or empty.
std::string auth_params_refusal(std::string_view params) {
    // Commas inside quotes do not split elements, but others do: a=<b,c> gives "a=<b" first, whose
    // value "<b" is neither a token nor a quoted string. A doubled or trailing comma gives an
    // empty element, which is refused for having no '='.
    header::ListCursor cursor(params);
    while (const auto element = header::next_list_element(cursor)) {
        // The first '=' ends the name; any later one belongs to the value, like the one within a
        // quoted uri.
        const std::size_t eq = element->find('=');
        if (eq == std::string_view::npos) return "auth parameter needs a value";
        const std::string_view name = header::trim_lws(element->substr(0, eq));
        // The empty name needs its own test because is_token accepts an empty string, which is
        // also why "username=" passes below with an empty value. For "=x" the name is empty and
        // this reason is given.
        if (name.empty() || !header::is_token(name)) return "auth parameter name is a token";
        const std::string_view v = header::trim_lws(element->substr(eq + 1));
        if (!header::is_token(v) && !header::is_quoted_string(v)) {
            return "auth parameter value is a token or a quoted string";
        }
    }
    return "";
}

TEST(ValidateTest, CredentialsAreReadAsTheGrammarSays) {
    // Credentials in the shapes the one-pass reading leaves to the element
    // reading and in those it takes itself, on each credentials header and in
    // any case of its name; the refusals name the header and the first element
    // at fault.
    const struct {
        std::string_view value;
        std::string_view refusal;  // empty: accepted
    } cases[] = {
        {"Digest username=\"bob\", realm=\"b.example.com\", nc=00000001", ""},
        {"Digest  username = \"bob\" ,realm=b\t,\tqop=auth ", ""},
        {"Digest username=\"b\\\"ob\", realm=\"r\"", ""},        // an escaped quote
        {"Digest username=\"a\\\\\", realm=x", ""},              // an escaped backslash last
        {"Digest username=\"bob\",\r\n realm=\"x\"", ""},        // folded after a comma
        {"Digest username=\"bob\"\r\n\t, realm=\"x\"", ""},      // folded before one
        {"Digest uri=\"sip:a@b.example.com;x=1,2\", qop=auth", ""},  // a comma inside quotes
        {"Digest realm=a, realm=b, realm=\"c\"", ""},            // the same name again
        {"DIGEST UserName=\"x\", Realm=X", ""},
        {"Digest response=\"\", opaque=\"\"", ""},               // empty quoted values
        {"Digest username=, realm=y", ""},                     // an empty value reads as an empty token
        {"Digest username=\"bob\",, realm=x", "auth parameter needs a value"},
        {"Digest username=\"bob\",", "auth parameter needs a value"},
        {"Digest , username=\"bob\"", "auth parameter needs a value"},
        {"Digest username", "auth parameter needs a value"},
        {"Digest =x", "auth parameter name is a token"},
        {"Digest user name=x", "auth parameter name is a token"},
        {"Digest us@er=x", "auth parameter name is a token"},
        {"Digest username=\"open", "auth parameter value is a token or a quoted string"},
        {"Digest username=\"a\\\"", "auth parameter value is a token or a quoted string"},
        {"Digest username=a b", "auth parameter value is a token or a quoted string"},
        {"Digest username=\"a\"x, realm=y", "auth parameter value is a token or a quoted string"},
        {"Digest a=<b,c>", "auth parameter value is a token or a quoted string"},
        {"Digest", "auth scheme is not followed by a parameter"},
        {"Dig@est a=b", "auth-scheme is a token"},
    };
    std::vector<HeaderSpan> spans;
    for (const auto& c : cases) {
        // The table's reasons are the element reading's, wherever the scheme parses.
        if (const auto sp = c.value.find(' '); sp != std::string_view::npos && c.value.find('@') == std::string_view::npos) {
            // Checks the table itself against the element reader. The condition skips rows without
            // a space, such as "Digest", and those with an '@', so besides "Dig@est" the uri and
            // "us@er" rows are tested only through a whole message below.
            EXPECT_EQ(auth_params_refusal(header::trim_lws(c.value.substr(sp))), c.refusal) << c.value;
        }
        for (const std::string_view name : {"Authorization", "Proxy-Authorization", "proxy-AUTHORIZATION"}) {
            SCOPED_TRACE(std::string(name) + ": " + std::string(c.value));
            // The template has no credentials header, so this appends the single one in the
            // message.
            const std::string text = request("", {std::string(name) + ": " + std::string(c.value)});
            const auto m = parse(as_bytes(text), spans);
            ASSERT_TRUE(m.has_value());
            const auto r = validate_request(*m);
            if (c.refusal.empty()) {
                EXPECT_TRUE(r.has_value()) << to_string(r.error());
                continue;
            }
            ASSERT_FALSE(r.has_value());
            // Both spellings of the proxy header are reported under the one usual name.
            EXPECT_EQ(r.error().field, name == "Authorization" ? "Authorization" : "Proxy-Authorization");
            // data() can serve as a C string here because each refusal views a whole string
            // literal, which ends in a null character. A view cut from a longer string would not
            // do.
            EXPECT_EQ(r.error().error, FieldError::malformed(c.refusal.data()));
        }
    }
}

// The result has two layers: the outer one is empty once the walk is over, the inner one holds
// either an address or the failure of that element.
TEST(ValidateTest, NextNameAddrWalksAllLines) {
    std::vector<HeaderSpan> spans;
    const std::string text = request("", {"Contact: <sip:a@x.example.com>, bogus<", "+m: \"B\" <sip:b@x.example.com>"});
    auto m = parse(as_bytes(text), spans);
    ASSERT_TRUE(m.has_value());
    // Visits the elements of all Contact lines in message order, compact "m" included, and keeps
    // its position between calls.
    HeaderElements walk(*m, HeaderName::Tag::Contact);
    auto first = next_name_addr(walk);
    ASSERT_TRUE(first && first->has_value());
    EXPECT_EQ((*first)->addr_spec, "sip:a@x.example.com");
    auto second = next_name_addr(walk);
    ASSERT_TRUE(second.has_value());
    // "bogus<" fails by itself without ending the walk; the next call goes on to the second line.
    EXPECT_FALSE(second->has_value());
    auto third = next_name_addr(walk);
    ASSERT_TRUE(third && third->has_value());
    EXPECT_EQ((*third)->addr_spec, "sip:b@x.example.com");
    // After the third element the outer layer is empty, which sets the end apart from a bad
    // element.
    EXPECT_FALSE(next_name_addr(walk).has_value());
}

}  // namespace
}  // namespace brenvo::message
