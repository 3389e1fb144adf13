/*
 * Checks the hex encoders and the decoder against printf for all 256 byte values, then pins down
 * which texts decode and which give nullopt.
 */
#include "base/hex.h"

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace brenvo {
namespace {

TEST(Hex, EveryByteMatchesPrintf) {
    std::vector<std::uint8_t> all(256);
    std::string lower, upper;
    for (int i = 0; i < 256; ++i) {
        all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
        char buf[8];
        std::snprintf(buf, sizeof buf, "%02x", i);
        lower += buf;
        std::snprintf(buf, sizeof buf, "%02X", i);
        upper += buf;
    }
    EXPECT_EQ(hex_lower(all), lower);
    EXPECT_EQ(hex_upper(all), upper);
    EXPECT_EQ(hex_decode(lower), all);
    EXPECT_EQ(hex_decode(upper), all);
    EXPECT_EQ(hex_lower({}), "");
}

TEST(Hex, DecodeAcceptsMixedCase) {
    EXPECT_EQ(hex_decode("00Ff10aB"), (std::vector<std::uint8_t>{0x00, 0xff, 0x10, 0xab}));
    // Empty text is zero pairs, so it decodes to an empty vector and not to nullopt.
    EXPECT_EQ(hex_decode(""), std::vector<std::uint8_t>{});
}

TEST(Hex, DecodeRefusesAnythingButHexPairs) {
    // ':' directly follows '9' in ASCII. The explicit length 2 keeps the NUL, which conversion
    // from a bare literal would cut off.
    for (std::string_view bad : std::initializer_list<std::string_view>{"0", "abc", "0g", "g0", " 00", "00 ", "0x00", "+1", "-1", "\xc3\xa9",
                                 "0:", std::string_view("0\0", 2)}) {
        EXPECT_EQ(hex_decode(bad), std::nullopt) << bad;
    }
}

}  // namespace
}  // namespace brenvo
