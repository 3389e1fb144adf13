#include "core/message/raw_message.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "core/message/parser.h"
#include "core/message/typed.h"

namespace brenvo::message {
namespace {

using Tag = HeaderName::Tag;

const std::string kInvite =
    "INVITE sip:bob@example.com SIP/2.0\r\n"
    "v: SIP/2.0/UDP a.example.com;branch=z9hG4bK1\r\n"
    "Via: SIP/2.0/TCP b.example.com;branch=z9hG4bK2, SIP/2.0/UDP c.example.com\r\n"
    "V: SIP/2.0/UDP d.example.com\r\n"
    "x-custom: one\r\n"
    "Contact: \"Doe, John\" <sip:j@x;p=a,b>;q=1\r\n"
    "Supported:\r\n"
    "Require: timer, 100REL\r\n"
    "X-Custom: two\r\n"
    "Bad Name: ignored\r\n"
    "l: 4\r\n"
    "\r\n"
    "body";

// The parser refuses a name with a space, so the last spans are set by hand:
// a line whose name does not classify.
struct Fixture {
    std::vector<HeaderSpan> spans;
    RawMessage parsed() {
        std::string text = kInvite;
        const std::size_t bad = text.find("Bad Name");
        text.replace(bad + 3, 1, "_");  // parse as Bad_Name, then point the span at the original text
        auto r = parse(as_bytes(text), spans);
        EXPECT_TRUE(r.has_value());
        return RawMessage(as_bytes(kInvite), spans, r->body_start(), r->body_end(), r->kind());
    }
};

TEST(RawMessageTest, LookupClassifiesEveryLine) {
    Fixture f;
    const RawMessage m = f.parsed();
    EXPECT_EQ(count_headers(m, Tag::Via), 3u);  // v, Via and V
    EXPECT_EQ(count_headers(m, Tag::ContentLength), 1u);
    EXPECT_EQ(count_headers(m, HeaderName::extension_named("X-CUSTOM")), 2u);
    EXPECT_EQ(header_value(m, Tag::Via), "SIP/2.0/UDP a.example.com;branch=z9hG4bK1");
    EXPECT_FALSE(header_value(m, Tag::Route).has_value());

    HeaderCursor cursor;
    std::vector<std::string_view> names;
    while (auto line = find_header(m, cursor, Tag::Via)) names.push_back(line->name);
    EXPECT_EQ(names, (std::vector<std::string_view>{"v", "Via", "V"}));
    EXPECT_EQ(cursor.next, m.headers().size());

    EXPECT_EQ(header_values_named(m, "x-CUSTOM"), (std::vector<std::string_view>{"one", "two"}));
    EXPECT_EQ(first_header_named(m, "L"), "4");
    // A name that does not classify finds nothing, not even its own line.
    EXPECT_TRUE(header_values_named(m, "Bad Name").empty());
    EXPECT_TRUE(header_values_named(m, "Via ").empty());
    EXPECT_FALSE(first_header_named(m, "").has_value());
}

// Lookups match a line without classifying it against all 43 names; whatever
// shortcut they take must agree with classify_name and name_eq, for every
// wanted name and every kind of line name.
// Names that classify, names that nearly do, and names that share a known
// name's length, first and last byte without being it.
std::vector<std::string> name_pool() {
    std::vector<std::string> names = {"", "x", "z", "X-Foo", "x-foo", "X-Fo", "Vias", "Via ", "Vi a", "V\xC3\xA9",
                                      "Call-Id", "CALL-ID", "call_id", "Authorizations", "@", "Content-Lengt",
                                      "Cxxx-xD", "Vxa", "Txo", "RSeX", "Rxxk", "Exxxxxs", "Fxxm", "-", "1"};
    for (std::size_t i = 0; i < HeaderName::known_count; ++i) {
        const auto tag = static_cast<Tag>(i);
        const std::string_view text = header::canonical_text(tag);
        names.emplace_back(text);
        names.push_back(ascii::to_upper(text));
        names.push_back(ascii::to_lower(text));
        if (const char letter = header::compact_letter(tag)) {
            names.emplace_back(1, letter);
            names.emplace_back(1, ascii::upper(letter));
        }
    }
    return names;
}

std::vector<HeaderName> wanted_names() {
    std::vector<HeaderName> wanted = {HeaderName::extension_named("X-FOO"), HeaderName::extension_named("z"),
                                      HeaderName::extension_named("x"), HeaderName::extension_named("Via"),
                                      HeaderName::extension_named("")};
    for (std::size_t i = 0; i < HeaderName::known_count; ++i) wanted.emplace_back(static_cast<Tag>(i));
    return wanted;
}

// A header block with one line per name, in order.
void lay_out(const std::vector<std::string>& names, std::string& bytes, std::vector<HeaderSpan>& spans) {
    bytes.clear();
    spans.clear();
    for (const auto& n : names) {
        const auto start = static_cast<std::uint32_t>(bytes.size());
        bytes += n + ": v\r\n";
        spans.push_back({start, static_cast<std::uint32_t>(start + n.size()), static_cast<std::uint32_t>(start + n.size() + 2),
                         static_cast<std::uint32_t>(start + n.size() + 3)});
    }
}

// Every lookup of `m` (whose lines are `names`) finds exactly the lines that
// classify as the wanted name, one by one.
void expect_lookups_classify(const RawMessage& m, const std::vector<std::string>& names) {
    for (const HeaderName& w : wanted_names()) {
        SCOPED_TRACE(w.debug());
        std::vector<std::size_t> expected;
        for (std::size_t i = 0; i < names.size(); ++i) {
            const auto c = header::classify_name(names[i]);
            if (c && header::name_eq(*c, w)) expected.push_back(i);
        }
        std::vector<std::size_t> found;
        HeaderCursor cursor;
        while (find_header(m, cursor, w)) found.push_back(cursor.next - 1);
        ASSERT_EQ(found, expected);
        EXPECT_EQ(cursor.next, m.headers().size());
        HeaderElements walk(m, w);
        std::size_t elements = 0;
        while (next_header_element(walk)) ++elements;
        ASSERT_EQ(elements, expected.size());
        // The shortcuts may only ever be too hopeful.
        EXPECT_TRUE(expected.empty() || m.may_have(w));
        EXPECT_TRUE(expected.size() < 2 || m.may_repeat(w));
    }
}

TEST(RawMessageTest, LookupAgreesWithClassification) {
    const std::vector<std::string> names = name_pool();
    std::string bytes;
    std::vector<HeaderSpan> spans;
    lay_out(names, bytes, spans);
    expect_lookups_classify(RawMessage(as_bytes(bytes), spans, 0, 0, RequestStart{}), names);
}

TEST(RawMessageTest, SkippedWalksAgreeWithClassificationOnSparseMessages) {
    // Few lines, so most names are absent or single and the walks are cut short.
    const std::vector<std::string> pool = name_pool();
    std::mt19937 rng(43);
    std::string bytes;
    std::vector<HeaderSpan> spans;
    for (int iter = 0; iter < 3000; ++iter) {
        std::vector<std::string> names(rng() % 7);
        for (auto& n : names) n = pool[rng() % pool.size()];
        lay_out(names, bytes, spans);
        SCOPED_TRACE(bytes);
        const RawMessage m(as_bytes(bytes), spans, 0, 0, RequestStart{});
        expect_lookups_classify(m, names);
        if (HasFatalFailure()) return;
        // The single-valued readings stop after the first line when no second can follow.
        for (const Tag tag : {Tag::CallId, Tag::RSeq, Tag::To}) {
            const std::size_t n = count_headers(m, tag);
            const auto kind_of = [](const auto& r) { return r ? std::optional<FieldError::Kind>() : r.error().kind; };
            const auto kind = tag == Tag::CallId ? kind_of(call_id(m)) : tag == Tag::RSeq ? kind_of(rseq(m)) : kind_of(to(m));
            const auto want = n == 0  ? std::optional(FieldError::Kind::Missing)
                              : n > 1 ? std::optional(FieldError::Kind::UnexpectedRepeat)
                                      : kind;  // one line: whatever its value reads as, but no repeat
            EXPECT_EQ(kind, want) << n;
            EXPECT_TRUE(n != 1 || kind != FieldError::Kind::UnexpectedRepeat);
        }
    }
}

// A known name is matched by comparing words of its text with the line's,
// case bits set: every one-byte change of every known name (each byte value at
// each offset, in the canonical, upper and lower case forms) must be found by
// exactly the lookups that classification finds it by.
TEST(RawMessageTest, WordComparedNamesAgreeWithClassification) {
    std::string bytes;
    std::vector<HeaderSpan> spans;
    for (std::size_t i = 0; i < HeaderName::known_count; ++i) {
        const auto tag = static_cast<Tag>(i);
        const std::string_view text = header::canonical_text(tag);
        SCOPED_TRACE(text);
        for (const std::string& form : {std::string(text), ascii::to_upper(text), ascii::to_lower(text)}) {
            for (std::size_t at = 0; at < form.size(); ++at) {
                std::vector<std::string> names;
                for (int b = 0; b < 256; ++b) {
                    std::string name = form;
                    name[at] = static_cast<char>(b);
                    names.push_back(std::move(name));
                }
                lay_out(names, bytes, spans);
                const RawMessage m(as_bytes(bytes), spans, 0, 0, RequestStart{});
                std::vector<std::size_t> expected;
                for (std::size_t k = 0; k < names.size(); ++k) {
                    const auto c = header::classify_name(names[k]);
                    if (c && header::name_eq(*c, HeaderName(tag))) expected.push_back(k);
                }
                std::vector<std::size_t> found;
                HeaderCursor cursor;
                while (find_header(m, cursor, tag)) found.push_back(cursor.next - 1);
                ASSERT_EQ(found, expected) << form << " at " << at;
            }
        }
    }
}

TEST(RawMessageTest, ElementsWalkAllLinesOfOneName) {
    Fixture f;
    const RawMessage m = f.parsed();
    HeaderElements vias(m, Tag::Via);
    std::vector<std::string_view> got;
    while (auto e = next_header_element(vias)) got.push_back(*e);
    EXPECT_EQ(got, (std::vector<std::string_view>{"SIP/2.0/UDP a.example.com;branch=z9hG4bK1",
                                                  "SIP/2.0/TCP b.example.com;branch=z9hG4bK2",
                                                  "SIP/2.0/UDP c.example.com", "SIP/2.0/UDP d.example.com"}));

    HeaderElements contacts(m, Tag::Contact);
    EXPECT_EQ(next_header_element(contacts), "\"Doe, John\" <sip:j@x;p=a,b>;q=1");
    EXPECT_FALSE(next_header_element(contacts).has_value());

    HeaderElements supported(m, Tag::Supported);
    EXPECT_EQ(next_header_element(supported), "");  // an empty value is one empty element
    EXPECT_FALSE(next_header_element(supported).has_value());
    HeaderElements supported_again(m, Tag::Supported);
    EXPECT_FALSE(first_nonempty_element(supported_again).has_value());

    HeaderElements require(m, Tag::Require);
    EXPECT_TRUE(has_option_tag(require, "100rel"));
    HeaderElements require2(m, Tag::Require);
    EXPECT_FALSE(has_option_tag(require2, "replaces"));
    HeaderElements absent(m, Tag::ProxyRequire);
    EXPECT_FALSE(has_option_tag(absent, "100rel"));
}

TEST(RawMessageTest, SharedCopyOutlivesItsInput) {
    std::string text = kInvite;
    text.replace(text.find("Bad Name"), 8, "Bad_Name");
    auto bytes = std::make_unique<std::string>(text + "trailing datagram bytes");
    auto spans = std::make_unique<std::vector<HeaderSpan>>();
    auto r = parse(as_bytes(*bytes), *spans);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->is_shared());
    const RawMessage shared = to_shared(*r);
    const RawMessage copy = shared;  // shares, does not copy again
    const std::string debug_before = r->debug();
    bytes->assign(bytes->size(), 'X');
    bytes.reset();
    spans.reset();
    EXPECT_TRUE(copy.is_shared());
    EXPECT_EQ(copy.bytes().data(), shared.bytes().data());
    EXPECT_EQ(copy.bytes().size(), kInvite.size());  // kept up to the body end only
    EXPECT_EQ(copy.body(), "body");
    EXPECT_EQ(copy.request_uri_text(), "sip:bob@example.com");
    EXPECT_EQ(count_headers(copy, Tag::Via), 3u);
    EXPECT_EQ(copy.debug(), debug_before);
    EXPECT_EQ(copy.debug(), "RawMessage { kind: Request(Invite), headers: 10, body: 4 }");
}

TEST(RawMessageTest, OutOfRangeSpansReadEmpty) {
    const std::string text = "SIP/2.0 200 OK\r\n\r\n";
    const std::vector<HeaderSpan> spans = {{0, 3, 5, 400}, {9, 4, 0, 2}, {0, 3, 17, 18}};
    const RawMessage m(as_bytes(text), spans, 18, 900, ResponseStart{StatusCode{200}, 12, 14});
    EXPECT_EQ(m.header_value_text(spans[0]), "");
    EXPECT_EQ(m.header_name_text(spans[1]), "");
    EXPECT_EQ(m.header_value_text(spans[2]), "\n");
    EXPECT_EQ(m.body(), "");  // body end past the bytes
    EXPECT_EQ(m.body_length(), 882u);
    EXPECT_EQ(count_headers(m, Tag::Via), 0u);
    EXPECT_EQ(m.reason_text(), "OK");
    EXPECT_EQ(m.debug(), "RawMessage { kind: Response(StatusCode(200)), headers: 3, body: 882 }");
    const RawMessage backwards(as_bytes(text), spans, 18, 10, ResponseStart{StatusCode{200}, 12, 14});
    EXPECT_EQ(backwards.body_length(), 0u);
    EXPECT_EQ(to_shared(backwards).bytes().size(), 10u);
}

TEST(RawMessageTest, Methods) {
    struct Case {
        std::string_view text;
        std::optional<Method::Tag> tag;
    };
    const Case cases[] = {
        {"INVITE", Method::Tag::Invite},   {"ACK", Method::Tag::Ack},          {"PUBLISH", Method::Tag::Publish},
        {"invite", Method::Tag::Extension}, {"FOO.BAR", Method::Tag::Extension}, {"", std::nullopt},
        {"IN VITE", std::nullopt},          {"INVITE/", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto m = parse_method(c.text);
        ASSERT_EQ(m.has_value(), c.tag.has_value()) << c.text;
        if (!m) continue;
        EXPECT_EQ(m->tag, *c.tag);
        EXPECT_EQ(m->text(), c.text);
    }
    EXPECT_TRUE(method_eq(*parse_method("BYE"), *parse_method("BYE")));
    EXPECT_TRUE(method_eq(*parse_method("foo"), *parse_method("foo")));
    EXPECT_FALSE(method_eq(*parse_method("foo"), *parse_method("FOO")));
    EXPECT_FALSE(method_eq(*parse_method("INVITE"), *parse_method("invite")));
    EXPECT_EQ(parse_method("SUBSCRIBE")->debug(), "Subscribe");
    EXPECT_EQ(parse_method("invite")->debug(), "Extension(\"invite\")");
}

// The method reading as written plainly: a token, then the known texts tried in turn.
std::optional<Method> plain_parse_method(std::string_view text) {
    static constexpr std::string_view kKnown[] = {"INVITE", "ACK",    "BYE",  "CANCEL", "OPTIONS",
                                                  "REGISTER", "PRACK", "SUBSCRIBE", "NOTIFY", "REFER",
                                                  "INFO",   "UPDATE", "MESSAGE", "PUBLISH"};
    if (text.empty() || !header::is_token(text)) return std::nullopt;
    for (std::size_t i = 0; i < std::size(kKnown); ++i) {
        if (kKnown[i] == text) return Method{static_cast<Method::Tag>(i), {}};
    }
    return Method{Method::Tag::Extension, text};
}

// parse_method compares a text with the one known method of its first letter
// and length only; every one-byte change, cut and extension of every known
// method (and texts sharing a first letter and length with one) must read as
// the plain reading does.
TEST(RawMessageTest, MethodLookupAgreesWithThePlainReading) {
    std::vector<std::string> texts = {"", "A", "Z", "@", "a", "INVITEX", "REGISTERS", "SUBSCRIBES", "ABCDEFGHIJ"};
    for (int i = 0; i < static_cast<int>(Method::Tag::Extension); ++i) {
        const std::string known(Method{static_cast<Method::Tag>(i), {}}.text());
        texts.push_back(known);
        texts.push_back(ascii::to_lower(known));
        for (std::size_t cut = 0; cut < known.size(); ++cut) texts.push_back(known.substr(0, cut));
        for (std::size_t at = 0; at <= known.size(); ++at) {
            for (int b = 0; b < 256; ++b) {
                std::string changed = known;
                if (at < known.size()) {
                    changed[at] = static_cast<char>(b);
                } else {
                    changed.push_back(static_cast<char>(b));
                }
                texts.push_back(std::move(changed));
            }
        }
    }
    for (const std::string& t : texts) {
        SCOPED_TRACE(testing::PrintToString(t));
        const auto got = parse_method(t);
        const auto want = plain_parse_method(t);
        ASSERT_EQ(got.has_value(), want.has_value());
        if (!got) continue;
        EXPECT_EQ(got->tag, want->tag);
        EXPECT_EQ(got->text(), want->text());
    }
}

// find_header from a cursor anywhere (left there by a lookup of another name,
// or set by hand) finds the first line at or after it that classifies as the
// wanted name; a name only one line may be is not searched for past that line.
TEST(RawMessageTest, LookupsFromAnyCursorAgreeWithClassification) {
    const std::vector<std::string> pool = name_pool();
    std::mt19937 rng(977);
    std::string bytes;
    std::vector<HeaderSpan> spans;
    for (int iter = 0; iter < 400; ++iter) {
        std::vector<std::string> names(1 + rng() % 8);
        for (auto& n : names) n = pool[rng() % pool.size()];
        lay_out(names, bytes, spans);
        SCOPED_TRACE(bytes);
        const RawMessage m(as_bytes(bytes), spans, 0, 0, RequestStart{});
        for (const HeaderName& w : wanted_names()) {
            for (std::size_t start = 0; start <= names.size() + 1; ++start) {
                std::size_t want = names.size();
                for (std::size_t i = start; i < names.size(); ++i) {
                    const auto c = header::classify_name(names[i]);
                    if (c && header::name_eq(*c, w)) {
                        want = i;
                        break;
                    }
                }
                HeaderCursor cursor{start};
                const auto line = find_header(m, cursor, w);
                ASSERT_EQ(line.has_value(), want < names.size()) << w.debug() << " from " << start;
                if (line) {
                    EXPECT_EQ(cursor.next, want + 1);
                    EXPECT_EQ(line->name.data(), bytes.data() + spans[want].name_start);
                } else {
                    EXPECT_EQ(cursor.next, std::max(start, names.size()));
                }
            }
        }
    }
}

}  // namespace
}  // namespace brenvo::message
