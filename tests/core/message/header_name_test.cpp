/*
 * Checks how header names are classified, compared and printed. classify_name turns text into a
 * known tag, an extension or nothing; the tests run it over chosen spellings and then over all
 * known tags, going from tag to text and back. The comparison tests try the block-wise
 * header::iequals at different lengths and positions, partly against the plain ascii::iequals,
 * because an error there could depend on where a byte falls in a block.
 */
#include "core/message/header_name.h"

#include <gtest/gtest.h>

#include <string>

#include "base/ascii.h"

namespace brenvo::message {
namespace {

using Tag = HeaderName::Tag;

// An unknown name that is a well-formed token has the Extension tag, while empty text or a byte
// outside the token set gives no tag at all.
struct ClassifyCase {
    std::string_view text;
    std::optional<Tag> tag;  // none: does not classify
};

TEST(HeaderNameTest, ClassifiesCanonicalCompactAndExtensionNames) {
    // Nothing is trimmed, so "Via " is refused, and a name one letter longer than a known one is
    // an extension. The last literal is split in two so that the hex escape does not take in the
    // following 'a'.
    const ClassifyCase cases[] = {
        {"Via", Tag::Via},
        {"via", Tag::Via},
        {"v", Tag::Via},
        {"V", Tag::Via},
        {"l", Tag::ContentLength},
        {"CONTENT-LENGTH", Tag::ContentLength},
        {"WWW-Authenticate", Tag::WwwAuthenticate},
        {"www-authenticate", Tag::WwwAuthenticate},
        {"proxy-authorization", Tag::ProxyAuthorization},  // 19 bytes: the wide comparison
        {"REQUEST-DISPOSITION", Tag::RequestDisposition},
        {"d", Tag::RequestDisposition},
        {"y", Tag::Identity},
        {"Min-SE", Tag::MinSe},
        {"x", Tag::SessionExpires},
        {"q", Tag::Extension},  // no known name has this letter
        {"Call-IDs", Tag::Extension},
        {"X-Custom", Tag::Extension},
        {"", std::nullopt},
        {"Via ", std::nullopt},
        {"Call ID", std::nullopt},
        {"Via:", std::nullopt},
        {"V\xC3\xAD" "a", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        const auto name = header::classify_name(c.text);
        ASSERT_EQ(name.has_value(), c.tag.has_value());
        if (!name) continue;
        EXPECT_EQ(name->tag, *c.tag);
        if (name->is_extension()) {
            EXPECT_EQ(name->text(), c.text);  // kept exactly, case and all
        }
    }
}

TEST(HeaderNameTest, EveryKnownNameRoundTripsInAnyCase) {
    int compact = 0;
    // Relies on the known tags being numbered from 0 to known_count - 1 without gaps.
    for (std::size_t i = 0; i < HeaderName::known_count; ++i) {
        const auto tag = static_cast<Tag>(i);
        const std::string text(header::canonical_text(tag));
        ASSERT_FALSE(text.empty());
        std::string upper = text;
        std::string lower = text;
        // The cast to unsigned char matters because std::toupper is undefined for negative values
        // other than EOF.
        for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        for (const auto& t : {text, upper, lower}) {
            const auto name = header::classify_name(t);
            ASSERT_TRUE(name) << t;
            EXPECT_EQ(name->tag, tag) << t;
            // A known name reports its canonical spelling, whatever case it was read in.
            EXPECT_EQ(name->text(), text);
        }
        // A zero letter means that the name has no compact form.
        if (const char letter = header::compact_letter(tag)) {
            ++compact;
            // Letters are stored in lower case, so the upper one is computed: 'v' - 'a' + 'A' is
            // 'V'.
            const char both[] = {letter, static_cast<char>(letter - 'a' + 'A')};
            for (char l : both) {
                const auto name = header::classify_name(std::string_view(&l, 1));
                ASSERT_TRUE(name);
                EXPECT_EQ(name->tag, tag) << l;
            }
        }
    }
    // Pins the number of compact forms; adding or removing one must change this count too.
    EXPECT_EQ(compact, 19);
    EXPECT_EQ(header::canonical_text(Tag::CallId), "Call-ID");
    EXPECT_EQ(header::canonical_text(Tag::CSeq), "CSeq");
    EXPECT_EQ(header::canonical_text(Tag::Extension), "");
}

TEST(HeaderNameTest, NameEquality) {
    const auto ext = [](std::string_view t) { return HeaderName::extension_named(t); };
    EXPECT_TRUE(header::name_eq(Tag::Via, Tag::Via));
    EXPECT_FALSE(header::name_eq(Tag::Via, Tag::To));
    // Extensions compare by text without regard to case, known names by tag.
    EXPECT_TRUE(header::name_eq(ext("x-custom"), ext("X-Custom")));
    EXPECT_FALSE(header::name_eq(ext("X-Custom"), ext("X-Customs")));
    // A known name never equals an extension, even one spelling its text.
    EXPECT_FALSE(header::name_eq(Tag::Via, ext("Via")));
}

TEST(HeaderNameTest, WideCaseInsensitiveComparisonFoldsLettersOnly) {
    // 36 bytes make two sixteen-byte blocks and a tail of four.
    const std::string a = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string b = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    EXPECT_TRUE(header::iequals(a, b));
    // Bytes that differ by 0x20 but are not letters must stay different, in
    // both the 16-byte blocks and the tail.
    const std::pair<char, char> not_letters[] = {{'@', '`'}, {'[', '{'}, {'^', '~'}, {'\xC1', '\xE1'}, {'0', '\x10'}};
    // Every length and every position: single bytes, eight-byte words, the
    // overlapping last word and the sixteen-byte rounds.
    for (std::size_t n = 1; n <= 40; ++n) {
        for (std::size_t pos = 0; pos < n; ++pos) {
            for (const auto& [x, y] : not_letters) {
                // All other positions differ in case, so the result hangs on pos alone and the
                // folding is exercised around it.
                std::string p(n, 'k');
                std::string q(n, 'K');
                p[pos] = x;
                q[pos] = y;
                EXPECT_FALSE(header::iequals(p, q)) << n << " " << pos << " " << int(x);
                // With the same byte on both sides the texts must match again, which shows that
                // the refusal came from that byte.
                q[pos] = x;
                EXPECT_TRUE(header::iequals(p, q)) << n << " " << pos;
            }
        }
    }
    EXPECT_FALSE(header::iequals("abc", "abcd"));
}

TEST(HeaderNameTest, ShortComparisonsAgreeWithTheByteByByteOne) {
    // Every pair of bytes at the first, a middle and the last position of the
    // lengths read as two overlapping four-byte blocks, and of their neighbours.
    for (std::size_t n = 3; n <= 9; ++n) {
        // For n = 3 these are offsets 0, 1 and 2; for n = 9 they are 0, 4 and 8.
        for (const std::size_t pos : {std::size_t{0}, n / 2, n - 1}) {
            for (int x = 0; x < 256; ++x) {
                for (int y = 0; y < 256; ++y) {
                    std::string p(n, 'q');
                    std::string q(n, 'Q');
                    p[pos] = static_cast<char>(x);
                    q[pos] = static_cast<char>(y);
                    // ASSERT stops at the first difference; there are over a million pairs, and a
                    // broken fold could otherwise report thousands.
                    ASSERT_EQ(header::iequals(p, q), ascii::iequals(p, q)) << n << " " << pos << " " << x << " " << y;
                }
            }
        }
    }
}

TEST(HeaderNameTest, TokenCharacters) {
    // Empty text passes, so a caller that needs a name has to test for emptiness itself.
    EXPECT_TRUE(header::is_token(""));
    EXPECT_TRUE(header::is_token("aZ09-.!%*_+`'~"));
    for (char c : std::string_view(" \t\"(),/:;<=>?@[\\]{}\x7f\x80")) {
        // The byte is printed as a number because some of these are not printable.
        EXPECT_FALSE(header::is_token(std::string("a") + c)) << int(c);
    }
}

TEST(HeaderNameTest, DiagnosticForm) {
    // Known names print their tag's spelling, without the hyphen; extensions print their text in
    // quotes.
    EXPECT_EQ(HeaderName(Tag::WwwAuthenticate).debug(), "WwwAuthenticate");
    EXPECT_EQ(HeaderName::extension_named("X-Foo").debug(), "Extension(\"X-Foo\")");
}

}  // namespace
}  // namespace brenvo::message
