#include "media/formats/l16.h"

#include <gtest/gtest.h>

#include <vector>

namespace brenvo::media::l16 {
namespace {

TEST(L16, ByteOrderAndRoundTrip) {
    const std::vector<std::int16_t> samples = {0x1234, -2, 32767, -32768};
    std::vector<std::uint8_t> out(8, 0xEE);
    ASSERT_EQ(encode(1, samples, out), 4u);
    EXPECT_EQ(out, (std::vector<std::uint8_t>{0x12, 0x34, 0xFF, 0xFE, 0x7F, 0xFF, 0x80, 0x00}));
    std::vector<std::int16_t> back(4);
    ASSERT_EQ(decode(1, out, back), 4u);
    EXPECT_EQ(back, samples);
}

TEST(L16, ShortBuffersAndPartialGroups) {
    struct Case {
        std::uint8_t channels;
        std::size_t payload_bytes, output_samples, decoded;
    };
    const Case decode_cases[] = {
        {1, 321, 160, 160},  // payload longer than the buffer
        {1, 5, 160, 2},      // odd trailing byte ignored
        {2, 10, 160, 4},     // 5 samples: the partial stereo group is dropped
        {2, 16, 3, 2},       // output room for one whole group only
    };
    for (const Case& c : decode_cases) {
        std::vector<std::uint8_t> payload(c.payload_bytes, 0x01);
        std::vector<std::int16_t> out(c.output_samples, 0);
        EXPECT_EQ(decode(c.channels, payload, out), c.decoded) << c.payload_bytes;
        if (c.decoded < out.size()) {
            EXPECT_EQ(out[c.decoded], 0);
        }
    }

    std::vector<std::int16_t> samples(160, 0x0102);
    std::vector<std::uint8_t> out(100, 0);
    EXPECT_EQ(encode(1, samples, out), 50u);
    std::vector<std::uint8_t> odd(7, 0xEE);
    EXPECT_EQ(encode(2, std::vector<std::int16_t>{1, 2, 3, 4, 5}, odd), 2u);  // room for one group of two
    EXPECT_EQ(odd[4], 0xEE);  // short of a whole group: unwritten
    std::vector<std::uint8_t> wide(20, 0xEE);
    EXPECT_EQ(encode(2, std::vector<std::int16_t>{1, 2, 3, 4, 5}, wide), 4u);  // trailing half group not encoded
    EXPECT_EQ(wide[8], 0xEE);
}

}  // namespace
}  // namespace brenvo::media::l16
