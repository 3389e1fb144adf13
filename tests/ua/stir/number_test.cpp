/*
 * Tests how numbers and URIs are brought to one comparable form, and how a PASSporT's dest is
 * matched against them. canonical_number() works on plain text, uri_number() takes a number out of
 * a parsed URI, and canonical_uri() reduces a URI to scheme, user and host. The dest functions
 * rest on these forms, though number matching expects its caller to have canonicalised first.
 */
#include "ua/stir/number.h"

#include <gtest/gtest.h>

namespace brenvo::stir {
namespace {

TEST(StirCanonicalNumber, KeepsDigitsStarAndHashAndDropsSeparators) {
    struct Case {
        std::string_view in;
        std::optional<std::string_view> out;
    };
    // The limit of 15 applies to what is kept, so the leading "+" and the separators are free: "+1
    // (555) 010-99.88" keeps 11 characters. A "+" is allowed only at the front, and at least one
    // digit must remain.
    const Case cases[] = {
        {"+1 (555) 010-99.88", "15550109988"},
        {"*67#", "*67#"},
        {"123456789012345", "123456789012345"},
        {"+123456789012345", "123456789012345"},
        {"1234567890123456", std::nullopt},  // sixteen
        {"*#", std::nullopt},                // no digit
        {"", std::nullopt},
        {"+", std::nullopt},
        {"1+2", std::nullopt},
        {"++12", std::nullopt},
        {"12a", std::nullopt},
        {"12/3", std::nullopt},
        {"1\xC2\xA0" "2", std::nullopt},  // a non-ASCII space
        {"12345678901234*", "12345678901234*"},
        {"123456789012345#", std::nullopt},  // "#" counts towards the 15
    };
    for (const auto& c : cases) {
        const auto got = canonical_number(c.in);
        ASSERT_EQ(got.has_value(), c.out.has_value()) << c.in;
        if (got) { EXPECT_EQ(*got, *c.out) << c.in; }
    }
}

TEST(StirUriNumber, ReadsTelNumbersAndNumericSipUsers) {
    struct Case {
        std::string_view uri;
        std::optional<std::string_view> number;
    };
    // Parameters inside the user part are cut off before the number is read, so
    // "+15550100;isub=12" gives 15550100. A URI without a user, with a name as user or with a
    // scheme other than tel, sip and sips gives no number, even if its user is numeric.
    const Case cases[] = {
        {"tel:+1-555-0100;phone-context=example.com", "15550100"},
        {"sip:+15550100;isub=12@example.com;user=phone", "15550100"},
        {"sips:1-555-0100@example.com", "15550100"},
        {"sip:example.com", std::nullopt},
        {"sip:alice@example.com", std::nullopt},
        {"mailto:15550100@example.com", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto parsed = uri::parse_view(c.uri);
        ASSERT_TRUE(parsed.has_value()) << c.uri;
        const auto got = uri_number(*parsed);
        ASSERT_EQ(got.has_value(), c.number.has_value()) << c.uri;
        if (got) { EXPECT_EQ(*got, *c.number) << c.uri; }
    }
}

TEST(StirCanonicalUri, KeepsSchemeUserAndHostOnly) {
    struct Case {
        std::string_view in, out;
    };
    // %41 is decoded and then lowercased to "a", while an escaped slash stays escaped with
    // uppercase hex digits. A tel URI has only its scheme lowercased, and text without a scheme is
    // returned as it is. Case folding covers Unicode and may lengthen the text: U+0130 becomes "i"
    // plus a combining dot.
    const Case cases[] = {
        {"SIPS:Alice:secret@Example.COM:5061;transport=tls?subject=x", "sips:alice@example.com"},
        {" sip:[2001:DB8::1]:5060;lr ", "sip:[2001:db8::1]"},
        {"sip:%41lice%2f%2F@host%", "sip:alice%2F%2F@host%"},
        {"sip:a@b@Host", "sip:a@b@host"},  // the last "@" splits
        {"sip:[::1", "sip:[::1"},
        {"TEL:+1-555-0100;Phone-Context=X", "tel:+1-555-0100;Phone-Context=X"},
        {"no-colon-HERE", "no-colon-HERE"},
        {"sip:\xC3\x89LISE@\xC4\xB0stanbul.example", "sip:\xC3\xA9lise@i\xCC\x87stanbul.example"},
    };
    for (const auto& c : cases) { EXPECT_EQ(canonical_uri(c.in), c.out) << c.in; }
}

TEST(StirPassportDest, UriMembershipIgnoresCaseAndParameters) {
    const PassportDest dest{{"15550100"}, {"sip:Bob@Example.com;user=phone", "sip:carol@example.com"}};
    EXPECT_TRUE(passport::dest_has_uri(dest, "SIP:bob@EXAMPLE.COM:5060;transport=udp"));
    EXPECT_FALSE(passport::dest_has_uri(dest, "sips:bob@example.com"));
    EXPECT_TRUE(passport::dest_has_number(dest, "15550100"));
    EXPECT_FALSE(passport::dest_has_number(dest, "+15550100"));  // byte for byte
    EXPECT_EQ(passport::dest_for_uri("SIP:Bob@Host;x=1"), (PassportDest{{}, {"sip:bob@host"}}));
    EXPECT_EQ(passport::dest_for_number("+1 5"), (PassportDest{{"+1 5"}, {}}));  // used unchanged
}

}  // namespace
}  // namespace brenvo::stir
