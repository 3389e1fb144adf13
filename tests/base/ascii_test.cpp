/*
 * Checks that the ASCII helpers fold case for the letters A to Z alone, whatever the locale, and
 * that comparison, prefix and suffix tests, map lookup and hex parsing agree with that rule.
 */
#include "base/ascii.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

namespace brenvo {
namespace {

TEST(Ascii, CaseMappingTouchesOnlyAsciiLetters) {
    // Every byte: only A-Z change under lower(), only a-z under upper().
    for (int i = 0; i < 256; ++i) {
        // Where char is signed, values from 128 up turn negative here, so the expectations test i
        // and not c.
        const char c = static_cast<char>(i);
        const char want_lower = (i >= 'A' && i <= 'Z') ? static_cast<char>(i + 32) : c;
        const char want_upper = (i >= 'a' && i <= 'z') ? static_cast<char>(i - 32) : c;
        EXPECT_EQ(ascii::lower(c), want_lower) << i;
        EXPECT_EQ(ascii::upper(c), want_upper) << i;
    }
    EXPECT_EQ(ascii::to_lower("INVITE sip:Bob@EXAMPLE.com \xC3\x89"), "invite sip:bob@example.com \xC3\x89");
    EXPECT_EQ(ascii::to_upper("Via: SIP/2.0/udp"), "VIA: SIP/2.0/UDP");
}

TEST(Ascii, CaseInsensitiveComparisons) {
    struct Case {
        std::string_view a, b;
        int cmp;
    };
    // The result is exactly -1, 0 or 1, and a text that is a prefix of the other sorts first.
    const Case cases[] = {
        {"Content-Length", "content-length", 0},
        {"", "", 0},
        {"a", "B", -1},
        {"B", "a", 1},
        {"abc", "ABCD", -1},
        {"abcd", "ABC", 1},
        {"[", "A", -1},  // '[' (0x5B) is above 'A' but below the lowered 'a'
        {"\xC3\x89", "\xC3\xA9", -1},  // É vs é: non-ASCII compares exactly
        {"\x80", "\x7f", 1},          // bytes compare as unsigned
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " | " + std::string(c.b));
        EXPECT_EQ(ascii::icompare(c.a, c.b), c.cmp);
        EXPECT_EQ(ascii::iequals(c.a, c.b), c.cmp == 0);
        // Ordering and equality must agree, or a map keyed with ILess could hold two spellings of
        // one name.
        EXPECT_EQ(ascii::ILess{}(c.a, c.b), c.cmp < 0);
    }
}

TEST(Ascii, PrefixAndSuffix) {
    EXPECT_TRUE(ascii::istarts_with("SIPS:alice@example.com", "sips:"));
    // The text is shorter than the prefix, so its length has to be checked before characters are
    // compared.
    EXPECT_FALSE(ascii::istarts_with("sip", "sips:"));
    EXPECT_TRUE(ascii::istarts_with("anything", ""));
    EXPECT_TRUE(ascii::iends_with("Transport=TCP", "=tcp"));
    EXPECT_FALSE(ascii::iends_with("cp", "tcp"));
}

TEST(Ascii, CaseInsensitiveMapKey) {
    std::map<std::string, int, ascii::ILess> m;
    m["Call-ID"] = 1;
    EXPECT_EQ(m.count("call-id"), 1u);
    // Lookup by string_view compiles only because ILess is a transparent comparator, and it needs
    // no temporary std::string.
    EXPECT_EQ(m.find(std::string_view("CALL-ID"))->second, 1);
}

TEST(Ascii, HexDigits) {
    for (int i = 0; i < 256; ++i) {
        const char c = static_cast<char>(i);
        const int v = ascii::hex_value(c);
        const bool hex = (i >= '0' && i <= '9') || (i >= 'a' && i <= 'f') || (i >= 'A' && i <= 'F');
        EXPECT_EQ(ascii::is_hex_digit(c), hex) << i;
        // Any negative value means "not a hex digit", since 0 is a real digit value.
        EXPECT_EQ(v >= 0, hex) << i;
    }
    EXPECT_EQ(ascii::hex_value('0'), 0);
    EXPECT_EQ(ascii::hex_value('9'), 9);
    EXPECT_EQ(ascii::hex_value('a'), 10);
    EXPECT_EQ(ascii::hex_value('F'), 15);
}

}  // namespace
}  // namespace brenvo
