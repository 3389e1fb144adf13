#include "crypto/digest.h"

#include <gtest/gtest.h>

#include "vectors.h"

namespace brenvo {
namespace {

using test::Bytes;
using test::Vectors;

TEST(Sha256, Fips180Examples) {
    const Vectors v("fips180-sha2.txt");
    for (const std::string m : {"empty", "abc", "bits448", "bits896"}) {
        EXPECT_EQ(test::to_bytes(digest::sha256(v[m + "_msg"])), v[m + "_sha256"]) << m;
    }
}

// Lengths either side of the padding boundaries: 55 fits the length in one block, 56
// needs a second; 64 and 120 fall on block edges (hashlib oracle).
TEST(Sha256, PaddingBoundaries) {
    const Vectors v("sha256-lengths.txt");
    for (int len : {1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 1000}) {
        const std::string p = "len" + std::to_string(len);
        EXPECT_EQ(test::to_bytes(digest::sha256(v[p + "_msg"])), v[p + "_sha256"]) << len;
    }
}

// Every split point of a message, so every buffering branch of update() runs.
TEST(Sha256, IncrementalAtEverySplit) {
    const Vectors v("sha256-lengths.txt");
    const Bytes& msg = v["len128_msg"];
    const Bytes& want = v["len128_sha256"];
    digest::Sha256 h;
    for (std::size_t a = 0; a <= msg.size(); ++a) {
        for (std::size_t b = a; b <= msg.size(); b += 9) {
            h.update(ByteView(msg).first(a));
            h.update(ByteView(msg).subspan(a, b - a));
            h.update(ByteView(msg).subspan(b));
            ASSERT_EQ(test::to_bytes(h.finish()), want) << a << "," << b;  // finish() restarts
        }
    }
}

TEST(Sha256, MillionA) {
    const Vectors v("fips180-sha2.txt");
    const Bytes chunk(1000, 'a');
    digest::Sha256 h;
    for (int i = 0; i < 1000; ++i) h.update(chunk);
    EXPECT_EQ(test::to_bytes(h.finish()), v["million_a_sha256"]);
}

// Compress and resume are what HMAC builds on: one block by hand equals the hasher's state.
TEST(Sha256, CompressAndResumeAgreeWithHasher) {
    const Vectors v("sha256-lengths.txt");
    const Bytes& msg = v["len120_msg"];
    digest::Sha256 first;
    first.update(ByteView(msg).first(64));
    std::array<std::uint32_t, 8> state = digest::Sha256().state();
    digest::sha256_compress(state, msg.data());
    EXPECT_EQ(state, first.state());
    auto resumed = digest::Sha256::resume(state, 64);
    resumed.update(ByteView(msg).subspan(64));
    EXPECT_EQ(test::to_bytes(resumed.finish()), v["len120_sha256"]);
}

// The portable compression on its own against FIPS 180-4 ("abc" is one padded block),
// and the hardware one (where the CPU has it) against the portable over a chain of
// blocks, so both paths are checked whichever one sha256() picks here.
TEST(Sha256, PortableAndHardwareCompressionAgree) {
    const Vectors v("fips180-sha2.txt");
    std::array<std::uint8_t, 64> block{'a', 'b', 'c', 0x80};
    block[63] = 24;  // bit length
    std::array<std::uint32_t, 8> state = digest::Sha256().state();
    digest::detail::sha256_compress_portable(state, block.data());
    Bytes out;
    for (std::uint32_t word : state) {
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(word >> shift));
    }
    EXPECT_EQ(out, v["abc_sha256"]);

    const Vectors lengths("sha256-lengths.txt");
    const Bytes& msg = lengths["len1000_msg"];  // 15 whole blocks
    std::array<std::uint32_t, 8> portable = digest::Sha256().state();
    for (std::size_t off = 0; off + 64 <= msg.size(); off += 64) digest::detail::sha256_compress_portable(portable, msg.data() + off);
    std::array<std::uint32_t, 8> hardware = digest::Sha256().state();
    if (!digest::detail::sha256_compress_hardware(hardware, msg.data(), msg.size() / 64)) {
        GTEST_SKIP() << "CPU without SHA extensions: only the portable path runs here";
    }
    EXPECT_EQ(hardware, portable);
}

// RFC 4231 sections 4.2-4.8: short keys, a key shorter than the tag, 131-byte keys
// (hashed first) and the 128-bit truncation of 4.6.
TEST(HmacSha256, Rfc4231) {
    const Vectors v("rfc4231-hmac-sha2.txt");
    for (int n = 1; n <= 7; ++n) {
        SCOPED_TRACE(n);
        const std::string p = "case" + std::to_string(n);
        const auto tag = test::to_bytes(hmac::sha256(v[p + "_key"], v[p + "_data"]));
        if (v.has(p + "_hmac_sha256_128")) {
            EXPECT_EQ(Bytes(tag.begin(), tag.begin() + 16), v[p + "_hmac_sha256_128"]);
        } else {
            EXPECT_EQ(tag, v[p + "_hmac_sha256"]);
        }
    }
}

TEST(HmacSha256, IncrementalAndReusable) {
    const Vectors v("rfc4231-hmac-sha2.txt");
    hmac::HmacSha256 mac(v["case7_key"]);
    const Bytes& data = v["case7_data"];
    for (std::size_t chunk : {1u, 13u, 64u, 152u}) {
        for (std::size_t i = 0; i < data.size(); i += chunk) mac.update(ByteView(data).subspan(i, std::min(chunk, data.size() - i)));
        EXPECT_EQ(test::to_bytes(mac.finish()), v["case7_hmac_sha256"]) << chunk;
    }
    // A copy carries the key but not a message in progress of the original.
    hmac::HmacSha256 copy = mac;
    mac.update(data);
    copy.update(v["case6_data"]);
    EXPECT_EQ(test::to_bytes(copy.finish()), v["case6_hmac_sha256"]);  // cases 6 and 7 share the key
    EXPECT_EQ(test::to_bytes(mac.finish()), v["case7_hmac_sha256"]);
}

// A key of exactly one block is used as is; one byte more is hashed first. The two
// HMACs must therefore differ, and a 65-byte key equals its 32-byte hash as a key.
TEST(HmacSha256, KeyLengthAroundBlockSize) {
    const Bytes msg = {'m', 's', 'g'};
    const Bytes key64(64, 0x5a), key65(65, 0x5a);
    EXPECT_NE(hmac::sha256(key64, msg), hmac::sha256(key65, msg));
    const auto hashed = digest::sha256(key65);
    EXPECT_EQ(hmac::sha256(key65, msg), hmac::sha256(hashed, msg));
    // A key is zero-padded to the block, so trailing zero bytes do not change it.
    Bytes padded = Bytes(20, 0x0b);
    const auto short_tag = hmac::sha256(padded, msg);
    padded.resize(64, 0);
    EXPECT_EQ(hmac::sha256(padded, msg), short_tag);
}

}  // namespace
}  // namespace brenvo
