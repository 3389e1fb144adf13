#include "core/message/header_text.h"
#include "core/message/header_name.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace brenvo::message {
namespace {

std::vector<std::string> elements(std::string_view value) {
    std::vector<std::string> out;
    header::ListCursor cursor(value);
    while (auto e = header::next_list_element(cursor)) out.emplace_back(*e);
    return out;
}

TEST(HeaderTextTest, ListElementsSplitOutsideQuotesAndBrackets) {
    struct Case {
        std::string_view value;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"", {""}},
        {"a,,b,", {"a", "", "b", ""}},
        {" a ,\tb\r\n , c", {"a", "b", "c"}},
        {"\"Doe, John\" <sip:j@x;p=a,b>;q=1, <sip:k@y>", {"\"Doe, John\" <sip:j@x;p=a,b>;q=1", "<sip:k@y>"}},
        {"\"a\\\",b\" <x>, c", {"\"a\\\",b\" <x>", "c"}},  // escaped quote does not close
        {"<sip:a\"x,>y\">, z", {"<sip:a\"x,>y\">", "z"}},      // quote opened inside brackets
        {"<a<b,c>,d", {"<a<b,c>", "d"}},                      // brackets do not nest
        {"\"unterminated, x", {"\"unterminated, x"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(elements(c.value), c.want) << c.value;
    }
}

// The separator search looks at sixteen bytes at a time: quotes, escapes and
// brackets must carry their state across every block boundary.
TEST(HeaderTextTest, SeparatorStateCrossesBlockBoundaries) {
    for (std::size_t pad = 0; pad <= 40; ++pad) {
        SCOPED_TRACE(pad);
        const std::string p(pad, 'a');
        const std::string quoted = p + "\"x,\\\",\\\\\" <sip:u@h;p=1,2>";
        EXPECT_EQ(elements(quoted + " ,b"), (std::vector<std::string>{quoted, "b"}));
        // An escaped backslash ends the escape: the next quote closes the string.
        const std::string closed = p + "\"q\\\\\"";
        EXPECT_EQ(elements(closed + ",c"), (std::vector<std::string>{closed, "c"}));
        const std::string with_params = p + "<sip:a;b>\";\";x=1";
        const auto split = header::split_params(with_params);
        EXPECT_EQ(split.head, p + "<sip:a;b>\";\"");
        EXPECT_EQ(split.params, "x=1");
        std::string_view params = split.params;
        const auto first = header::next_param(params);
        ASSERT_TRUE(first.has_value());
        EXPECT_EQ(first->name, "x");
        EXPECT_EQ(first->value, "1");
    }
}

// The separator search read one byte at a time from a fresh state, as the
// grammar says: quotes (with backslash escapes) and angle brackets hide it.
std::size_t plain_find_outside(std::string_view text, char sep) {
    bool quoted = false;
    bool angled = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                quoted = false;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (angled) {
            if (c == '>') angled = false;
        } else if (c == '<') {
            angled = true;
        } else if (c == sep) {
            return i;
        }
    }
    return std::string_view::npos;
}

std::vector<std::string> plain_elements(std::string_view value) {
    std::vector<std::string> out;
    for (;;) {
        const std::size_t comma = plain_find_outside(value, ',');
        out.emplace_back(header::trim_lws(value.substr(0, comma)));
        if (comma == std::string_view::npos) return out;
        value.remove_prefix(comma + 1);
    }
}

using Params = std::vector<std::pair<std::string, std::optional<std::string>>>;

Params plain_params(std::string_view params) {
    Params out;
    while (!params.empty()) {
        const std::size_t semi = plain_find_outside(params, ';');
        const std::string_view piece = params.substr(0, semi);
        params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
        if (header::trim_lws(piece).empty()) continue;
        const std::size_t eq = plain_find_outside(piece, '=');
        if (eq == std::string_view::npos) {
            out.emplace_back(header::trim_lws(piece), std::nullopt);
        } else {
            out.emplace_back(header::trim_lws(piece.substr(0, eq)), std::string(header::trim_lws(piece.substr(eq + 1))));
        }
    }
    return out;
}

Params walked_params(std::string_view params) {
    Params out;
    while (auto p = header::next_param(params)) {
        out.emplace_back(std::string(p->name), p->value ? std::optional<std::string>(std::string(*p->value)) : std::nullopt);
    }
    return out;
}

// Random texts of up to `max_length` bytes over `alphabet`, half of them
// dense in its bytes and half with long ordinary runs between them, split as
// the byte-by-byte reading splits them: elements, head and parameters.
void expect_splits_as_plain(std::string_view alphabet, std::size_t max_length, unsigned seed) {
    std::mt19937 rng(seed);
    for (int iter = 0; iter < 40000; ++iter) {
        std::string text(rng() % (max_length + 1), 'a');
        const bool sparse = iter % 2 == 0;  // long ordinary runs between specials
        for (char& c : text) {
            if (!sparse || rng() % 6 == 0) c = alphabet[rng() % alphabet.size()];
        }
        SCOPED_TRACE(text);
        ASSERT_EQ(elements(text), plain_elements(text));
        const auto split = header::split_params(text);
        const std::size_t semi = plain_find_outside(text, ';');
        ASSERT_EQ(split.head, header::trim_lws(std::string_view(text).substr(0, semi)));
        ASSERT_EQ(split.params, semi == std::string::npos ? std::string_view() : std::string_view(text).substr(semi + 1));
        ASSERT_EQ(walked_params(text), plain_params(text));
    }
}

TEST(HeaderTextTest, BlockSearchAgreesWithTheByteByByteReading) {
    // Texts dense in the bytes that change the state, at every length across
    // one, two and three sixteen-byte blocks and the short tails.
    expect_splits_as_plain("ab \"\\<>,;=", 51, 3261);
}

// Without a double quote only the brackets hide a separator (a backslash is
// then an ordinary byte): at every length from 0 to 80, up to five blocks.
TEST(HeaderTextTest, UnquotedTextsSplitAsTheByteByByteReading) {
    expect_splits_as_plain("ab <>,;=\\", 80, 3263);
}

// What param_value answers, read off the general walk: the first piece of
// that name, its value unquoted.
std::pair<header::ParamLookup::Kind, std::string> walked_lookup(std::string_view params, std::string_view name) {
    while (auto p = header::next_param(params)) {
        if (!header::iequals(p->name, name)) continue;
        if (!p->value) return {header::ParamLookup::Kind::NoValue, ""};
        return {header::ParamLookup::Kind::Value, header::unquote(*p->value).into_string()};
    }
    return {header::ParamLookup::Kind::Absent, ""};
}

TEST(HeaderTextTest, ParamLookupAgreesWithTheWalk) {
    // Texts with and without the bytes that make the lookup take the general
    // walk, at lengths across the sixteen-byte blocks of its byte check.
    constexpr std::string_view kPlain = "aAbT \t;=";
    constexpr std::string_view kSpecial = "\"\\<>";
    std::mt19937 rng(3262);
    for (int iter = 0; iter < 40000; ++iter) {
        std::string text(rng() % 40, 'a');
        for (char& c : text) c = kPlain[rng() % kPlain.size()];
        if (iter % 3 == 0 && !text.empty()) text[rng() % text.size()] = kSpecial[rng() % kSpecial.size()];
        SCOPED_TRACE(text);
        for (const std::string_view name : {"a", "ab", "AT", "b"}) {
            const auto got = header::param_value(text, name);
            ASSERT_EQ(std::make_pair(got.kind, got.value.into_string()), walked_lookup(text, name)) << name;
        }
    }
}

TEST(HeaderTextTest, ParamLookupOverLongSparseTextsAgreesWithTheWalk) {
    // The byte search takes sixteen bytes a round and an overlapping last
    // block: texts up to eighty bytes with long ordinary runs, so the bytes it
    // looks for fall at every offset of a block and of its tail.
    constexpr std::string_view kSpecial = ";=;= \t\"\\<>";
    std::mt19937 rng(3264);
    for (int iter = 0; iter < 40000; ++iter) {
        std::string text(rng() % 81, 'a');
        for (char& c : text) {
            if (rng() % 7 == 0) c = kSpecial[rng() % (iter % 2 == 0 ? 4 : kSpecial.size())];
        }
        SCOPED_TRACE(text);
        for (const std::string_view name : {"a", "aaaaaaaaaaaaaaaaaaaa", "AAA", "b"}) {
            const auto got = header::param_value(text, name);
            ASSERT_EQ(std::make_pair(got.kind, got.value.into_string()), walked_lookup(text, name)) << name;
        }
    }
}

TEST(HeaderTextTest, SplitParamsAndWalk) {
    const auto split = header::split_params(" <sip:a;x=1>;tag = \"a;b\" ; lr;;  ;ttl=");
    EXPECT_EQ(split.head, "<sip:a;x=1>");
    EXPECT_EQ(split.params, "tag = \"a;b\" ; lr;;  ;ttl=");

    std::string_view rest = split.params;
    std::vector<std::pair<std::string, std::optional<std::string>>> got;
    while (auto p = header::next_param(rest)) {
        got.emplace_back(std::string(p->name), p->value ? std::optional<std::string>(std::string(*p->value)) : std::nullopt);
    }
    const std::vector<std::pair<std::string, std::optional<std::string>>> want = {
        {"tag", "\"a;b\""}, {"lr", std::nullopt}, {"ttl", ""}};
    EXPECT_EQ(got, want);

    const auto none = header::split_params("sip:a@b");
    EXPECT_EQ(none.head, "sip:a@b");
    EXPECT_EQ(none.params, "");
}

TEST(HeaderTextTest, ParamLookup) {
    EXPECT_TRUE(header::has_param("transport=tcp;LR", "lr"));
    EXPECT_FALSE(header::has_param("transport=tcp;lrx", "lr"));
    EXPECT_EQ(header::param_value(";tag", "tag").kind, header::ParamLookup::Kind::NoValue);
    EXPECT_EQ(header::param_value("a=1", "tag").kind, header::ParamLookup::Kind::Absent);
    const auto quoted = header::param_value("x=1;Branch=\"z9\\\"k\";branch=other", "branch");
    ASSERT_EQ(quoted.kind, header::ParamLookup::Kind::Value);
    EXPECT_EQ(quoted.value.view(), "z9\"k");  // the first one, unquoted
}

TEST(HeaderTextTest, Unquote) {
    struct Case {
        std::string_view in;
        std::string_view out;
        bool owned;
    };
    const Case cases[] = {
        {"\"a \\\"b\\\\ c\"", "a \"b\\ c", true},
        {" \"plain text\" ", "plain text", false},
        {"\"", "\"", false},
        {"\"\"", "", false},
        {"\"ends\\\"", "ends\\", true},  // a backslash last inside the quotes stays
        {"  token ", "token", false},
        {"\"open", "\"open", false},
    };
    for (const auto& c : cases) {
        const auto r = header::unquote(c.in);
        EXPECT_EQ(r.view(), c.out) << c.in;
        EXPECT_EQ(r.is_owned(), c.owned) << c.in;
    }
}

TEST(HeaderTextTest, Unfold) {
    const auto same = header::unfold("no folds here");
    EXPECT_FALSE(same.is_owned());
    EXPECT_EQ(same.view(), "no folds here");
    const auto folded = header::unfold("first\r\n  second\r\n\tthird \n\r\n x");
    EXPECT_TRUE(folded.is_owned());
    EXPECT_EQ(folded.view(), "first second third  x");
}

TEST(HeaderTextTest, PercentDecode) {
    struct Case {
        std::string_view in;
        std::string out;
        bool owned;
    };
    const Case cases[] = {
        {"plain", "plain", false},
        {"%41%62c", "Abc", true},
        {"%3a%3A", "::", true},
        {"null-%00-null", std::string("null-\0-null", 11), true},
        {"end%4", "end%4", true},
        {"end%", "end%", true},
        {"%zz%4g", "%zz%4g", true},
        {"%%41", "%A", true},
    };
    for (const auto& c : cases) {
        const auto r = header::percent_decode(c.in);
        EXPECT_EQ(r.view(), c.out) << c.in;
        EXPECT_EQ(r.is_owned(), c.owned) << c.in;
    }
}

}  // namespace
}  // namespace brenvo::message
