/*
 * Tests three base64 decoders and two encoders against known vectors, random round trips and
 * malformed text. The standard decoder demands padding, the URL decoder takes it or leaves it, and
 * the unpadded one refuses it outright. All of them accept a single spelling of the data bits, so
 * stray bits after the last byte are an error. Refusals carry a kind and a position, and the
 * tables pin both.
 */
#include "base/base64.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace brenvo {
namespace {

using Kind = Base64Error::Kind;

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// RFC 4648 section 10.
struct Vector {
    std::string_view input, base64;
};
constexpr Vector kRfc4648[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
};

// Turns "Zg==" into "Zg", the form the URL encoder gives by default.
std::string strip_padding(std::string_view s) {
    while (!s.empty() && s.back() == '=') s.remove_suffix(1);
    return std::string(s);
}

TEST(Base64, Rfc4648Vectors) {
    for (const auto& v : kRfc4648) {
        SCOPED_TRACE(v.input);
        EXPECT_EQ(base64_encode(as_bytes(v.input)), v.base64);
        const auto d = base64_decode(v.base64);
        ASSERT_TRUE(d.has_value()) << d.error().debug();
        EXPECT_EQ(*d, bytes_of(v.input));
        // The same letters are in both alphabets.
        EXPECT_EQ(base64url_encode(as_bytes(v.input), true), v.base64);
        EXPECT_EQ(base64url_encode(as_bytes(v.input)), strip_padding(v.base64));
        // For inputs whose length is a multiple of 3 there is no padding, and both texts are the
        // same.
        for (const std::string& text : {std::string(v.base64), strip_padding(v.base64)}) {
            const auto u = base64url_decode(text);
            ASSERT_TRUE(u.has_value()) << text << " " << u.error().debug();
            EXPECT_EQ(*u, bytes_of(v.input));
        }
    }
}

TEST(Base64, AlphabetsDifferInTheLastTwoSymbols) {
    const std::vector<std::uint8_t> b{0xfb, 0xff, 0xbf};  // 111110 111111 111110 111111
    EXPECT_EQ(base64_encode(b), "+/+/");
    EXPECT_EQ(base64url_encode(b), "-_-_");
    EXPECT_EQ(*base64_decode("+/+/"), b);
    EXPECT_EQ(*base64url_decode("-_-_"), b);
    // The decoders do not tolerate each other's symbols: 62 and 63 are '+' and '/' in one, '-' and
    // '_' in the other.
    EXPECT_EQ(base64_decode("-_-_").error().kind, Kind::InvalidCharacter);
    EXPECT_EQ(base64url_decode("+/+/").error().kind, Kind::InvalidCharacter);
}

TEST(Base64, RoundTripsEveryLengthAndValue) {
    // A fixed seed makes mt19937 give the same bytes on each run, so a failure can be repeated.
    std::mt19937 rng(4648);
    // Lengths 0 to 69 pass through all three remainders modulo 3, and so through each amount of
    // padding.
    for (std::size_t len = 0; len < 70; ++len) {
        for (int rep = 0; rep < 8; ++rep) {
            std::vector<std::uint8_t> data(len);
            for (auto& b : data) b = static_cast<std::uint8_t>(rng());
            const std::string std_text = base64_encode(data);
            ASSERT_EQ(std_text.size() % 4, 0u);
            ASSERT_EQ(*base64_decode(std_text), data) << std_text;
            ASSERT_EQ(*base64url_decode(base64url_encode(data)), data);
            ASSERT_EQ(*base64url_decode(base64url_encode(data, true)), data);
        }
    }
}

// The position depends on the kind. It is the offending index for a character, the first '=' for
// padding, the text's whole length for a length error, and the last data symbol for non-canonical
// bits.
struct Refused {
    std::string_view text;
    Kind kind;
    std::size_t position;
};

TEST(Base64, StandardDecoderRefusals) {
    // Some rows break two rules and fix which is reported. "Zm9v\r\n" has six characters, not a
    // multiple of 4, yet the bad character wins over the length. The row with an embedded NUL
    // passes its length explicitly, because a plain literal would end at the NUL. For the
    // canonical rule, 'g' is 32 (100000) and leaves four zero bits, while 'h' is 33 (100001) and
    // does not.
    const Refused cases[] = {
        {"Zg", Kind::InvalidLength, 2},         // padding is required
        {"Zm9vYg", Kind::InvalidLength, 6},
        {"Zm9vY", Kind::InvalidLength, 5},
        {"Zg=", Kind::InvalidPadding, 2},       // padding short of a multiple of 4
        {"Zm9vYmE", Kind::InvalidLength, 7},
        {"Zg===", Kind::InvalidPadding, 2},
        {"Z===", Kind::InvalidPadding, 1},
        {"====", Kind::InvalidPadding, 0},
        {"=", Kind::InvalidPadding, 0},
        {"Zm=v", Kind::InvalidPadding, 2},      // '=' before the end
        {"Zm8=Zm8=", Kind::InvalidPadding, 3},
        {"Zm9v Yg==", Kind::InvalidCharacter, 4},
        {"Zm9v\nYg==", Kind::InvalidCharacter, 4},
        {"Zm9v\r\n", Kind::InvalidCharacter, 4},
        {" Zm9v", Kind::InvalidCharacter, 0},
        {"Zm9-", Kind::InvalidCharacter, 3},
        {"Zm9_", Kind::InvalidCharacter, 3},
        {"Zm9\x80", Kind::InvalidCharacter, 3},
        {"Zm9.", Kind::InvalidCharacter, 3},
        {std::string_view("Zm\0v", 4), Kind::InvalidCharacter, 2},
        {"Zh==", Kind::NonCanonical, 1},        // 'h' leaves bits 0001 after "f"
        {"Zm9=", Kind::NonCanonical, 2},        // '9' leaves bits 01 after "fo"
        {"Zm9vYh==", Kind::NonCanonical, 5},
        {"Zm9vYmF=", Kind::NonCanonical, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto r = base64_decode(c.text);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), (Base64Error{c.kind, c.position})) << r.error().debug();
    }
}

TEST(Base64, UrlDecoderRefusals) {
    // Missing padding is no fault here, so "Zh" and "Zm9" get as far as the check of leftover
    // bits. One symbol holds only 6 bits, less than a byte, which is why lengths of 1 and 5 are
    // impossible. Padding that is present must still complete a group of four.
    const Refused cases[] = {
        {"Z", Kind::InvalidLength, 1},      // no encoding ends with one symbol
        {"Zm9vY", Kind::InvalidLength, 5},
        {"Zg=", Kind::InvalidPadding, 2},   // padded, but not to a multiple of 4
        {"Zm9vYmE==", Kind::InvalidPadding, 7},
        {"Zg===", Kind::InvalidPadding, 2},
        {"Zm=v", Kind::InvalidPadding, 2},
        {"Zm9+", Kind::InvalidCharacter, 3},
        {"Zm9/", Kind::InvalidCharacter, 3},
        {"Zm 9v", Kind::InvalidCharacter, 2},
        {"Zh", Kind::NonCanonical, 1},
        {"Zm9", Kind::NonCanonical, 2},
        {"Zm9=", Kind::NonCanonical, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto r = base64url_decode(c.text);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), (Base64Error{c.kind, c.position})) << r.error().debug();
    }
}

TEST(Base64, UnpaddedUrlDecoderRefusesEveryEqualsSign) {
    EXPECT_EQ(*base64url_decode_unpadded("Zm8"), bytes_of("fo"));
    EXPECT_EQ(*base64url_decode_unpadded("-_-_"), (std::vector<std::uint8_t>{0xfb, 0xff, 0xbf}));
    // The first two texts are valid for base64url_decode, so they show that this decoder is
    // stricter and not just equal to it.
    for (std::string_view text : {"Zm8=", "Zg==", "Zm9v=", "=", "Zm=8"}) {
        const auto d = base64url_decode_unpadded(text);
        ASSERT_FALSE(d.has_value()) << text;
        EXPECT_EQ(d.error().kind, Kind::InvalidPadding) << text;
    }
    // Only the canonical text of each length: "Zh" carries a 1 bit past the byte.
    EXPECT_EQ(base64url_decode_unpadded("Zh").error().kind, Kind::NonCanonical);
    EXPECT_EQ(base64url_decode_unpadded("Zm9vY").error().kind, Kind::InvalidLength);
    // Six symbols are a possible length, which leaves '+' as the only fault.
    EXPECT_EQ(base64url_decode_unpadded("Zm9v+g").error().kind, Kind::InvalidCharacter);
}

TEST(Base64, ErrorTexts) {
    // Five characters are also a wrong length, but the bad character is what gets reported.
    EXPECT_EQ(base64_decode("Zm9v!").error().message(), "base64 text has a character outside its alphabet");
    EXPECT_EQ(base64_decode("Zg=").error().message(), "base64 padding is wrong");
    EXPECT_EQ(base64_decode("Zg").error().message(), "base64 text has an impossible length");
    EXPECT_EQ(base64_decode("Zh==").error().message(), "base64 text has non-zero bits after the last byte");
    // The message names the problem alone; only the debug text adds the position.
    EXPECT_EQ(base64_decode("Zh==").error().debug(), "NonCanonical { position: 1 }");
}

}  // namespace
}  // namespace brenvo
