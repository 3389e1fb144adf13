#include "base/utf8.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace brenvo {
namespace {

#define R "\xEF\xBF\xBD"  // U+FFFD REPLACEMENT CHARACTER

// Independent reading of RFC 3629: take the length from the lead byte's high
// bits, gather the payload bits, then accept only a scalar value whose shortest
// encoding is exactly the bytes read.
bool reference_valid(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto lead = static_cast<std::uint8_t>(s[i]);
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if (lead < 0x80) {
            len = 1;
            cp = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            len = 2;
            cp = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            len = 3;
            cp = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            len = 4;
            cp = lead & 0x07;
        } else {
            return false;
        }
        if (i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto b = static_cast<std::uint8_t>(s[i + k]);
            if ((b & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (b & 0x3F);
        }
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        const std::size_t shortest = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
        if (shortest != len) return false;
        i += len;
    }
    return true;
}

std::string encode(std::uint32_t cp) {
    std::string out;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

struct LossyCase {
    const char* name;
    std::string input;
    std::string output;
};

// Replacement per maximal ill-formed subpart; these results match the Unicode
// standard's examples and Python's "replace" error handler.
const LossyCase kLossyCases[] = {
    {"table 3-8 example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" R R R "b" R "c" R R "d"},
    {"overlong slash 2 bytes", "\xC0\xAF", R R},
    {"overlong slash 3 bytes", "\xE0\x80\xAF", R R R},
    {"overlong slash 4 bytes", "\xF0\x80\x80\xAF", R R R R},
    {"maximum overlong 3 bytes", "\xE0\x9F\xBF", R R R},
    {"maximum overlong 4 bytes", "\xF0\x8F\xBF\xBF", R R R R},
    {"C1 lead", "\xC1\xBF", R R},
    {"lone high surrogate", "\xED\xA0\x80", R R R},
    {"surrogate pair", "\xED\xA0\x80\xED\xB0\x80", R R R R R R},
    {"above U+10FFFF", "\xF4\x90\x80\x80", R R R R},
    {"F5 lead", "\xF5\x80\x80\x80", R R R R},
    {"FE FF", "\xFE\xFF", R R},
    {"five-byte form", "\xF8\x88\x80\x80\x80", R R R R R},
    {"lone continuation bytes", "\x80\xBF\x80", R R R},
    {"truncated 3-byte at end", "\xE2\x82", R},
    {"truncated 4-byte at end", "\xF0\x9F\x98", R},
    {"truncated then ASCII", "\xE2\x82" "a", R "a"},
    {"truncated 4-byte then bad 3-byte", "\xF0\x90\x80\xE0\x80", R R R},
    {"noncharacter U+FFFE is well formed", "\xEF\xBF\xBE", "\xEF\xBF\xBE"},
    {"U+10FFFF", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
    {"NUL kept", std::string("a\0b", 3), std::string("a\0b", 3)},
    {"mixed", "Gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80 \xFF!", "Gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80 " R "!"},
    {"empty", "", ""},
};

TEST(Utf8, LossyDecodingReplacesMaximalSubparts) {
    for (const auto& c : kLossyCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utf8::decode_lossy(as_bytes(c.input)), c.output);
        const bool valid = c.input == c.output;
        EXPECT_EQ(utf8::is_valid(c.input), valid);
        EXPECT_TRUE(utf8::is_valid(c.output));
    }
}

TEST(Utf8, FirstInvalidGivesTheOffendingOffset) {
    struct Case {
        std::string text;
        std::optional<std::size_t> offset;
    };
    const Case cases[] = {
        {"", std::nullopt},
        {"plain ascii", std::nullopt},
        {"caf\xC3\xA9", std::nullopt},
        {"caf\xC3", 3},
        {"abc\xC3\xA9\xFF", 5},
        {"ab\xED\xA0\x80", 2},
        {"\xE2\x82\xAC\xE2\x82", 3},
        {"\x80", 0},
        {"\xF0\x9F\x98\x80\xF4\x90\x80\x80", 4},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8::first_invalid(c.text), c.offset) << c.text;
    }
}

TEST(Utf8, EveryScalarValueIsValidAndSurrogatesAreNot) {
    for (std::uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        const std::string s = encode(cp);
        const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
        ASSERT_EQ(utf8::is_valid(s), !surrogate) << std::hex << cp;
        if (!surrogate) {
            ASSERT_EQ(utf8::decode_lossy(as_bytes(s)), s) << std::hex << cp;
        }
    }
    // The encoder's pattern extended past the range: U+110000 and beyond.
    EXPECT_FALSE(utf8::is_valid(encode(0x110000)));
    EXPECT_FALSE(utf8::is_valid(encode(0x1FFFFF)));
}

TEST(Utf8, AllShortSequencesAgreeWithReference) {
    // Every 1-, 2- and 3-byte string, and every 4-byte string on the lead bytes
    // that start 4-byte forms with two chosen tails.
    std::string s;
    for (int a = 0; a < 256; ++a) {
        s.assign(1, static_cast<char>(a));
        ASSERT_EQ(utf8::is_valid(s), reference_valid(s)) << a;
        for (int b = 0; b < 256; ++b) {
            s.assign({static_cast<char>(a), static_cast<char>(b)});
            ASSERT_EQ(utf8::is_valid(s), reference_valid(s)) << a << " " << b;
            for (int c = 0; c < 256; ++c) {
                s.assign({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
                ASSERT_EQ(utf8::is_valid(s), reference_valid(s)) << a << " " << b << " " << c;
            }
        }
    }
    for (int a = 0xF0; a < 0x100; ++a) {
        for (int b = 0; b < 256; ++b) {
            for (int tail : {0x80BF, 0xBF41}) {
                s.assign({static_cast<char>(a), static_cast<char>(b), static_cast<char>(tail >> 8),
                          static_cast<char>(tail & 0xFF)});
                ASSERT_EQ(utf8::is_valid(s), reference_valid(s)) << a << " " << b << " " << tail;
            }
        }
    }
}

TEST(Utf8, AsciiRunsAreSkippedInBlocksWithoutMissingAByte) {
    // One sequence at every offset of every ASCII run up to three sixteen-byte
    // blocks long: the word and block skips must stop exactly on it.
    const std::string sequences[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\x80", "\xC0", "\xFF",
                                     "\xED\xA0\x80", "\xE2\x82"};
    for (std::size_t n = 0; n <= 48; ++n) {
        for (std::size_t at = 0; at <= n; ++at) {
            for (const std::string& seq : sequences) {
                std::string s(n, 'a');
                s.insert(at, seq);
                const bool valid = reference_valid(s);
                ASSERT_EQ(utf8::is_valid(s), valid) << n << " " << at;
                ASSERT_EQ(utf8::first_invalid(s), valid ? std::nullopt : std::optional<std::size_t>(at)) << n << " " << at;
                // A second, valid sequence after a long run behind the first.
                s += std::string(n, 'b') + "\xC3\xA9";
                ASSERT_EQ(utf8::is_valid(s), valid) << n << " " << at;
            }
        }
    }
}

TEST(Utf8, LossyOutputIsAlwaysValid) {
    // Every 2-byte string behind a valid prefix: the decoder must stay in step.
    std::string s;
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            s = "\xE2\x82\xAC";
            s += static_cast<char>(a);
            s += static_cast<char>(b);
            s += "z";
            const std::string out = utf8::decode_lossy(as_bytes(s));
            ASSERT_TRUE(utf8::is_valid(out)) << a << " " << b;
            ASSERT_EQ(out.substr(0, 3), "\xE2\x82\xAC");
            ASSERT_EQ(out.back(), 'z');
            ASSERT_EQ(out == s, reference_valid(s)) << a << " " << b;
        }
    }
}

TEST(Utf8, TrimsWhiteSpaceOfEveryKindAtBothEnds) {
    struct Case {
        std::string_view in, out;
    };
    const Case cases[] = {
        {" \t\n\v\f\rx\r\n", "x"},
        {"\xC2\xA0x\xC2\x85", "x"},                 // NBSP, NEL
        {"\xE3\x80\x80" "a b\xE2\x80\xA8", "a b"},      // ideographic space, line separator
        {"\xE1\x9A\x80\xE2\x81\x9F\xE2\x80\xAFx", "x"},  // ogham, math and narrow spaces
        {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},          // zero width space is not White_Space
        {"x\xC3\xA0", "x\xC3\xA0"},                   // a continuation byte A0 is no NBSP
        {" \xC2\xA0 ", ""},
    };
    for (const auto& c : cases) { EXPECT_EQ(utf8::trim_white_space(c.in), c.out) << c.in; }
}

TEST(Utf8, LowerCasesOneCodePointAtATime) {
    struct Case {
        char32_t in;
        std::string_view out;
    };
    const Case cases[] = {
        {U'A', "a"},
        {U'a', "a"},
        {U'1', "1"},
        {0x00C9, "\xC3\xA9"},           // É
        {0x03A3, "\xCF\x83"},           // Σ to σ: no final-sigma context
        {0x0130, "i\xCC\x87"},          // İ becomes two code points
        {0x01C5, "\xC7\x86"},           // title-case Dž
        {0x212A, "k"},                   // KELVIN SIGN
        {0x0100, "\xC4\x81"},           // alternating block, first of a pair
        {0x0101, "\xC4\x81"},           // already lower
        {0x10400, "\xF0\x90\x90\xA8"},  // DESERET CAPITAL LONG I
        {0x1E921, "\xF0\x9E\xA5\x83"},  // ADLAM CAPITAL SHA, the last run
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
    };
    for (const auto& c : cases) {
        std::string out;
        utf8::append_lower(out, c.in);
        EXPECT_EQ(out, c.out) << static_cast<std::uint32_t>(c.in);
    }
}

TEST(Utf8, StepsThroughCodePointsAndStopsAtIllFormedBytes) {
    const std::string_view text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xC3";
    std::size_t i = 0;
    std::u32string got;
    while (auto c = utf8::next_code_point(text, i)) got.push_back(*c);
    EXPECT_EQ(got, U"a\u00E9\u20AC\U0001F600");
    EXPECT_EQ(i, text.size() - 1);  // the lone lead byte is not consumed
    std::string back;
    for (char32_t c : got) utf8::append_code_point(back, c);
    EXPECT_EQ(back, text.substr(0, text.size() - 1));
}

#undef R

}  // namespace
}  // namespace brenvo
