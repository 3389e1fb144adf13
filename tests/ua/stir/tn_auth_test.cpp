/*
 * Checks how a certificate's list of authorized numbers is read from DER and how it is matched
 * against a telephone number. Hand-built encodings go to tn_auth::parse, where acceptance or
 * refusal is what counts; lists that parse then go to tn_auth::covers, with numbers on and just
 * past their edges.
 */
#include "ua/stir/tn_auth.h"

#include <gtest/gtest.h>

#include "stir_fixture.h"

namespace brenvo::stir {
namespace {

using namespace stir_testing;

Result<TnAuthList, tn_auth::TnAuthError> parse_entries(std::initializer_list<Bytes> entries) {
    // Joins the entries, in the order given, under the one outer tag 0x30 that the accepted lists
    // carry.
    const Bytes value = tlv(0x30, cat(entries));
    return tn_auth::parse(value);
}

TEST(StirTnAuthList, ParsesExplicitEntriesAndRefusesTheRest) {
    struct Case {
        const char* what;
        Bytes value;
        bool ok;
    };
    // Entries are tagged explicitly: the string keeps its own tag inside 0xA1 or 0xA2, so text
    // directly under 0x80 or 0x82 is refused. Counts follow DER's shortest form: 00 05 has a
    // needless zero octet, while 00 80 needs it to stay positive and reads as 128. A range must
    // also keep its width: 9990 + 10 makes 10000, a fifth digit, but 9990 + 9 fits.
    const Case cases[] = {
        {"spc 1234", tlv(0x30, tn_spc("1234")), true},
        {"implicit spc", tlv(0x30, tlv(0x80, text_bytes("1234"))), false},
        {"implicit one", tlv(0x30, tlv(0x82, text_bytes("1234"))), false},
        {"one with #", tlv(0x30, tn_one("12#")), true},
        {"range", tlv(0x30, tn_range("2125550100", 100)), true},
        {"range count 1", tlv(0x30, tn_range("2125550100", 1)), false},
        {"range count 0", tlv(0x30, tn_range("2125550100", 0)), false},
        {"range start with #", tlv(0x30, tn_range("21255501#0", 5)), false},
        {"range 9990 + 10", tlv(0x30, tn_range("9990", 10)), false},
        {"range 9990 + 9", tlv(0x30, tn_range("9990", 9)), true},
        {"count 00 05", tlv(0x30, tlv(0xA1, tlv(0x30, cat({tlv(0x16, text_bytes("100")), tlv(0x02, {0x00, 0x05})})))), false},
        {"count 00 80", tlv(0x30, tlv(0xA1, tlv(0x30, cat({tlv(0x16, text_bytes("100")), tlv(0x02, {0x00, 0x80})})))), true},
        {"count of nine octets", tlv(0x30, tlv(0xA1, tlv(0x30, cat({tlv(0x16, text_bytes("100")), tlv(0x02, Bytes(9, 0x01))})))), false},
        {"negative count", tlv(0x30, tlv(0xA1, tlv(0x30, cat({tlv(0x16, text_bytes("100")), tlv(0x02, {0x85})})))), false},
        {"range with the extension marker",
         tlv(0x30, tlv(0xA1, tlv(0x30, cat({tlv(0x16, text_bytes("100")), der_integer({5}), tlv(0x04, {1}), tlv(0x05, {})})))), true},
        {"range with a broken element after the marker",
         tlv(0x30, tlv(0xA1, tlv(0x30, cat({tlv(0x16, text_bytes("100")), der_integer({5}), {0x04, 0x05, 0x00}})))), false},
        {"range without count", tlv(0x30, tlv(0xA1, tlv(0x30, tlv(0x16, text_bytes("100"))))), false},
        {"empty list", tlv(0x30, {}), false},
        {"trailing octet", cat({tlv(0x30, tn_one("1")), {0x00}}), false},
        {"one octet left inside", tlv(0x30, cat({tn_one("1"), {0x00}})), false},
        {"spc with a space", tlv(0x30, tn_spc("12 4")), false},
        {"empty spc", tlv(0x30, tn_spc("")), false},
        {"one of 16 digits", tlv(0x30, tn_one("1234567890123456")), false},
        {"non-ASCII one", tlv(0x30, tlv(0xA2, tlv(0x16, {0x31, 0xC3, 0xA9}))), false},
        {"UTF8String one", tlv(0x30, tlv(0xA2, tlv(0x0C, text_bytes("1")))), false},
        {"two strings in one", tlv(0x30, tlv(0xA2, cat({tlv(0x16, text_bytes("1")), tlv(0x16, text_bytes("2"))}))), false},
    };
    for (const auto& c : cases) { EXPECT_EQ(tn_auth::parse(c.value).has_value(), c.ok) << c.what; }
}

TEST(StirTnAuthList, CoverageOrderAndRanges) {
    const auto list = parse_entries({tn_spc("1234"), tn_range("2125550100", 100), tn_one("2125550150")}).value();
    // The number lies in the range too, and the list has a provider code, yet the single-number
    // entry is the one reported.
    EXPECT_EQ(tn_auth::covers("2125550150", list, true), (Coverage{Coverage::Kind::Number, {}}));
    EXPECT_EQ(tn_auth::covers("2125550100", list, false), (Coverage{Coverage::Kind::Range, {}}));
    EXPECT_EQ(tn_auth::covers("2125550199", list, false), (Coverage{Coverage::Kind::Range, {}}));
    EXPECT_FALSE(tn_auth::covers("2125550200", list, false).has_value());
    EXPECT_FALSE(tn_auth::covers("212555010", list, false).has_value());  // nine digits: another length
    // As an integer this equals the range's first number, but it has eleven digits, and lengths
    // must agree.
    EXPECT_FALSE(tn_auth::covers("02125550100", list, false).has_value());
    // No number entry matches, so the answer falls to the provider code.
    EXPECT_EQ(tn_auth::covers("19005550000", list, true), (Coverage{Coverage::Kind::ServiceProviderCode, "1234"}));

    const auto small = parse_entries({tn_range("9990", 9), tn_one("99#"), tn_spc("first"), tn_spc("second")}).value();
    EXPECT_TRUE(tn_auth::covers("9998", small, false).has_value());
    EXPECT_FALSE(tn_auth::covers("9999", small, false).has_value());
    EXPECT_EQ(tn_auth::covers("99#", small, false), (Coverage{Coverage::Kind::Number, {}}));
    EXPECT_FALSE(tn_auth::covers("999#", small, false).has_value());  // a "#" is never in a range
    // With two codes in the list, the earlier one is named.
    EXPECT_EQ(tn_auth::covers("5", small, true)->code, "first");
}

}  // namespace
}  // namespace brenvo::stir
