#include "media/g711.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>

namespace brenvo::media::g711 {
namespace {

TEST(G711, EdgeSamples) {
    struct Case {
        Law law;
        std::int16_t sample;
        std::uint8_t code;
    };
    const Case cases[] = {
        {Law::MuLaw, 0, 0xFF},      {Law::MuLaw, 32767, 0x80},  {Law::MuLaw, 32635, 0x80},
        {Law::MuLaw, -32768, 0x00}, {Law::MuLaw, -32767, 0x00}, {Law::MuLaw, -1, 0x7F},
        {Law::ALaw, 0, 0xD5},       {Law::ALaw, -32768, 0x2A},  {Law::ALaw, 32767, 0xAA},
        {Law::ALaw, -1, 0x55},
        // A-law takes a negative sample's magnitude as -x - 1 (G.711, G.191):
        // -16 and -256 still fall in the step below, -17 and -257 above.
        {Law::ALaw, -16, 0x55},     {Law::ALaw, -17, 0x54},     {Law::ALaw, 16, 0xD4},
        {Law::ALaw, -256, 0x5A},    {Law::ALaw, -257, 0x45},    {Law::ALaw, 256, 0xC5},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(encode_sample(c.law, c.sample), c.code) << c.sample;
    }
    EXPECT_EQ(decode_sample(Law::MuLaw, 0xFF), 0);
    EXPECT_EQ(decode_sample(Law::MuLaw, 0x80), 32124);
    EXPECT_EQ(decode_sample(Law::MuLaw, 0x00), -32124);
    EXPECT_EQ(decode_sample(Law::ALaw, 0xD5), 8);
    EXPECT_EQ(decode_sample(Law::ALaw, 0xAA), 32256);
    EXPECT_EQ(decode_sample(Law::ALaw, 0x2A), -32256);
}

// Over the whole input range: the code of a sample decodes to the nearest level
// of its segment (error within half a step), codes move monotonically with the
// input, and every code re-encodes to itself from its own decoded level.
TEST(G711, WholeRangeProperties) {
    for (const Law law : {Law::MuLaw, Law::ALaw}) {
        SCOPED_TRACE(law == Law::MuLaw ? "mu-law" : "A-law");
        int previous = -40000;
        for (int x = -32768; x <= 32767; ++x) {
            const auto code = encode_sample(law, static_cast<std::int16_t>(x));
            const int y = decode_sample(law, code);
            ASSERT_GE(y, previous) << x;  // monotone staircase
            previous = y;
            // Each level is the middle of its step, a step is 1/16 of its segment's start,
            // so the error is within 1/32 of the magnitude (plus the smallest half step).
            ASSERT_LE(std::abs(y - x), (std::abs(x) + 132) / 32 + 8) << x;
        }
        for (int b = 0; b < 256; ++b) {
            const auto code = static_cast<std::uint8_t>(b);
            const auto again = encode_sample(law, decode_sample(law, code));
            // mu-law has two codes for zero; the encoder uses the positive one.
            if (law == Law::MuLaw && b == 0x7F) {
                EXPECT_EQ(again, 0xFF);
            } else {
                EXPECT_EQ(again, code) << b;
            }
        }
    }
}

// Blocks are encoded through lookup tables, single samples by the rule: the
// two agree on every input.
TEST(G711, BlockEncodeMatchesSampleRule) {
    std::vector<std::int16_t> all;
    for (int x = -32768; x <= 32767; ++x) all.push_back(static_cast<std::int16_t>(x));
    std::vector<std::uint8_t> codes(all.size());
    for (const Law law : {Law::MuLaw, Law::ALaw}) {
        ASSERT_EQ(encode(law, all, codes), all.size());
        for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(codes[i], encode_sample(law, all[i])) << all[i];
    }
}

TEST(G711, BlockLengths) {
    const std::vector<std::int16_t> samples = {0, 100, -100, 32767, -32768};
    std::array<std::uint8_t, 3> out{};
    EXPECT_EQ(encode(Law::ALaw, samples, out), 3u);
    EXPECT_EQ(out[0], 0xD5);
    EXPECT_EQ(out[1], encode_sample(Law::ALaw, 100));
    EXPECT_EQ(out[2], encode_sample(Law::ALaw, -100));

    std::vector<std::uint8_t> payload(256);
    for (int i = 0; i < 256; ++i) payload[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    for (const Law law : {Law::MuLaw, Law::ALaw}) {
        std::vector<std::int16_t> pcm(300, 7);
        EXPECT_EQ(decode(law, payload, pcm), 256u);
        for (int i = 0; i < 256; ++i) {
            ASSERT_EQ(pcm[static_cast<std::size_t>(i)], decode_sample(law, static_cast<std::uint8_t>(i)));
        }
        EXPECT_EQ(pcm[256], 7);  // untouched past the payload
        std::vector<std::int16_t> small(100, 7);
        EXPECT_EQ(decode(law, payload, small), 100u);  // longer payload: only what fits
        EXPECT_EQ(small[99], decode_sample(law, 99));
    }
}

}  // namespace
}  // namespace brenvo::media::g711
