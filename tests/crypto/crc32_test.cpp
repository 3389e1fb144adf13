#include "crypto/crc32.h"

#include <gtest/gtest.h>

#include <string>

#include "vectors.h"

namespace brenvo {
namespace {

// The CRC-32 check value of the standard catalogue, plus values zlib.crc32 gives.
TEST(Crc32, KnownValues) {
    struct Case {
        std::string input;
        std::uint32_t crc;
    };
    const Case cases[] = {
        {"", 0x00000000},
        {"123456789", 0xCBF43926},
        {"a", 0xE8B7BE43},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339},
    };
    for (const auto& c : cases) EXPECT_EQ(crc32::compute(as_bytes(c.input)), c.crc) << c.input;
}

TEST(Crc32, ExtendEqualsOneShotAtEverySplit) {
    const std::string text = "The quick brown fox jumps over the lazy dog";
    const ByteView all = as_bytes(text);
    for (std::size_t i = 0; i <= all.size(); ++i) {
        EXPECT_EQ(crc32::extend(crc32::compute(all.first(i)), all.subspan(i)), crc32::compute(all)) << i;
    }
}

// FINGERPRINT of the RFC 5769 sample request is this CRC of the preceding bytes.
TEST(Crc32, StunSampleFingerprint) {
    const test::Bytes msg = test::hex(
        "000100582112a442b7e7a701bc34d686fa87dfae802200105354554e207465737420636c69656e74002400046e0001ff8029"
        "0008932ff9b151263b36000600096576746a3a68367659202020000800149aeaa70cbfd8cb56781ef2b5b2d3f249c1b571a2");
    EXPECT_EQ(crc32::compute(msg) ^ 0x5354554Eu, 0xE57A3BCFu);
}

}  // namespace
}  // namespace brenvo
