/*
 * Hand-made DER bytes are fed to the element, integer, string and nesting readers, with the exact
 * error checked where the reason for a refusal matters. read_element hands back the content and
 * whatever follows it, while read_exact accepts nothing after the element. read_uint takes bare
 * content octets, without tag or length.
 */
#include "crypto/der.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/hex.h"

namespace brenvo::der {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes der_hex(std::string_view text) { return hex_decode(text).value(); }

TEST(DerElementReader, LengthsAreMinimalAndAtMostTwoOctets) {
    struct Case {
        const char* hex;
        std::optional<DerError> error;  // none: the element reads
    };
    // Where two things are wrong, the form of the length is judged first: 04817f also lacks its
    // 127 content bytes, yet reports Malformed, while 047f has a proper length and reports
    // Truncated.
    const Case cases[] = {
        {"0400", std::nullopt},
        {"04", DerError::Truncated},
        {"047f", DerError::Truncated},
        {"1f0100", DerError::Malformed},         // high tag number form
        {"0480", DerError::Malformed},           // indefinite length
        {"04817f", DerError::Malformed},         // long form for a short length
        {"0482007f", DerError::Malformed},       // leading zero length octet
        {"0483010000", DerError::LengthTooLong},  // three length octets
        {"0500", DerError::Malformed},           // another tag
    };
    for (const auto& c : cases) {
        const Bytes b = der_hex(c.hex);
        const auto r = read_element(b, 0x04);
        if (c.error) {
            ASSERT_FALSE(r.has_value()) << c.hex;
            EXPECT_EQ(r.error(), *c.error) << c.hex;
        } else {
            EXPECT_TRUE(r.has_value()) << c.hex;
        }
    }
    // 0x80 is the smallest length that may use the 0x81 form, and 0x100 the smallest that needs
    // two octets. The resizes add the content after 3 and 4 header bytes.
    Bytes long_form = der_hex("048180");
    long_form.resize(3 + 0x80, 0xAA);
    EXPECT_EQ(read_exact(long_form, 0x04)->size(), 0x80u);
    Bytes two_octets = der_hex("04820100");
    two_octets.resize(4 + 0x100, 0xAA);
    EXPECT_EQ(read_exact(two_octets, 0x04)->size(), 0x100u);
}

TEST(DerElementReader, ExactRefusesTheTrailingByteThatElementReturns) {
    const Bytes b = der_hex("040201020a");
    const auto e = read_element(b, 0x04);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(Bytes(e->content.begin(), e->content.end()), der_hex("0102"));
    EXPECT_EQ(Bytes(e->rest.begin(), e->rest.end()), der_hex("0a"));
    EXPECT_EQ(read_exact(b, 0x04).error(), DerError::TrailingData);
}

TEST(DerElementReader, UnsignedIntegers) {
    struct Case {
        const char* content;
        std::optional<std::uint64_t> value;
    };
    // A leading zero octet is required when the next octet has its top bit set (0080 is 128) and
    // forbidden otherwise (0005). It does not count towards the eight octets of a uint64, so 00
    // followed by eight ff still fits.
    const Case cases[] = {
        {"00", 0},
        {"0080", 128},
        {"7f", 127},
        {"00ffffffffffffffff", 0xFFFFFFFFFFFFFFFFull},
        {"0005", std::nullopt},  // not minimal
        {"80", std::nullopt},    // negative
        {"", std::nullopt},
        {"010000000000000000", std::nullopt},  // nine significant octets
    };
    for (const auto& c : cases) {
        const Bytes b = der_hex(c.content);
        const auto r = read_uint(b);
        if (c.value) {
            ASSERT_TRUE(r.has_value()) << c.content;
            EXPECT_EQ(*r, *c.value) << c.content;
        } else {
            EXPECT_FALSE(r.has_value()) << c.content;
        }
    }
}

TEST(DerElementReader, Ia5StringIsAsciiUnderItsOwnTag) {
    // Length 3 covers 31 32 2a. The ff after it is not ASCII, but it lies outside the string and
    // comes back as rest.
    const Bytes ok = der_hex("160331322aff");
    const auto r = read_ia5_string(ok);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->text, "12*");
    EXPECT_EQ(r->rest.size(), 1u);
    EXPECT_FALSE(read_ia5_string(der_hex("160231c3")).has_value());  // 0xC3
    EXPECT_FALSE(read_ia5_string(der_hex("0c023132")).has_value());  // UTF8String
}

TEST(DerNesting, SixtyThreeOpenValuesPassAndSixtyFourFail) {
    // n SEQUENCEs, each holding the next, the innermost empty.
    const auto nested = [](unsigned n) {
        Bytes b;
        for (unsigned i = 0; i < n; ++i) {
            Bytes outer{0x30};
            // Each level adds two bytes while its content is under 128, so nested(2) is 30 02 30
            // 00. From 128 on DER demands the 0x81 form, whose single octet reaches 255, which
            // bounds the n this helper can build.
            if (b.size() < 128) {
                outer.push_back(static_cast<std::uint8_t>(b.size()));
            } else {
                outer.push_back(0x81);
                outer.push_back(static_cast<std::uint8_t>(b.size()));
            }
            outer.insert(outer.end(), b.begin(), b.end());
            b = std::move(outer);
        }
        return b;
    };
    // The walk starts inside a value already open, as a certificate's is.
    EXPECT_TRUE(check_nested(nested(62), 1).has_value());
    // The second argument counts values already open: 62 + 1 = 63 is the deepest nesting that
    // passes, and 63 + 1 = 64 is refused.
    const auto deep = check_nested(nested(63), 1);
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error(), DerError::TooDeep);
    // The SEQUENCE is complete (30 03 around 02 01 00), but a lone tag follows it. The walk must
    // go on past the first value to notice.
    EXPECT_EQ(check_nested(der_hex("3003020100" "04"), 1).error(), DerError::Truncated);
}

}  // namespace
}  // namespace brenvo::der
