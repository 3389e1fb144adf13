/*
 * Published AES vectors fix the expected output of both the one-block and the many-block call, and
 * the one-block call then serves as the reference for a long buffer. Every test goes through
 * create(), which returns either a cipher or an error, and checks that result before using it. The
 * last tests cover the key sizes create() refuses and the passing of a keyed cipher from one
 * object to another.
 */
#include "crypto/aes.h"

#include <gtest/gtest.h>

#include "vectors.h"

namespace brenvo::crypto {
namespace {

using test::Bytes;
using test::hex;
using test::Vectors;

TEST(AesBlockCipher, Fips197AppendixC) {
    const Vectors v("fips197-aes.txt");
    // C.2 is the AES-192 example, and create() refuses its 24-byte key.
    for (const std::string c : {"c1", "c3"}) {
        SCOPED_TRACE(c);
        auto aes = AesBlockCipher::create(v[c + "_key"]);
        ASSERT_TRUE(aes.has_value());
        std::uint8_t out[16];
        aes->encrypt_block(v[c + "_pt"].data(), out);
        EXPECT_EQ(Bytes(out, out + 16), v[c + "_ct"]);
    }
}

// The counter blocks and their AES outputs printed for the GCM examples of RFC 7714,
// plus H = AES(key, 0), encrypted together in one call as a counter mode would.
TEST(AesBlockCipher, ManyBlocksInOneCallMatchRfc7714KeyBlocks) {
    for (const char* file : {"rfc7714-s16.1.1-srtp-aes128gcm-encrypt.txt", "rfc7714-s16.2.1-srtp-aes256gcm-encrypt.txt",
                             "rfc7714-s17.1-srtcp-aes128gcm-encrypt.txt"}) {
        SCOPED_TRACE(file);
        const Vectors v(file);
        // Both buffers start with one block, zeros in and H out, and grow by 16 bytes a turn, so
        // the call below sees four blocks, 64 bytes.
        Bytes in(16, 0), expected = v["h"];
        for (int i = 0; i < 3; ++i) {
            const auto& ctr = v["ctr_block_" + std::to_string(i)];
            const auto& ks = v["key_block_" + std::to_string(i)];
            in.insert(in.end(), ctr.begin(), ctr.end());
            expected.insert(expected.end(), ks.begin(), ks.end());
        }
        auto aes = AesBlockCipher::create(v["key"]);
        ASSERT_TRUE(aes.has_value());
        Bytes out(in.size(), 0xee);
        aes->encrypt_blocks(in, out);
        EXPECT_EQ(out, expected);

        // In place gives the same, and one call equals block-by-block encryption.
        aes->encrypt_blocks(in, in);
        EXPECT_EQ(in, expected);
    }
}

TEST(AesBlockCipher, LargeBufferEqualsBlockByBlockAndLeavesTailUntouched) {
    auto aes = AesBlockCipher::create(hex("2b7e151628aed2a6abf7158809cf4f3c"));
    ASSERT_TRUE(aes.has_value());
    Bytes in(1024);
    // The pattern repeats after 256 bytes, so 16 blocks in a row all differ (block 0 starts with
    // 7, block 1 with 503 mod 256 = 247) and swapped neighbours would show.
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::uint8_t>(i * 31 + 7);
    // The output is one block longer than the input: the input's size alone must decide how much
    // is written.
    Bytes bulk(in.size() + 16, 0xaa);
    aes->encrypt_blocks(in, bulk);
    for (std::size_t off = 0; off < in.size(); off += 16) {
        std::uint8_t one[16];
        aes->encrypt_block(in.data() + off, one);
        ASSERT_EQ(Bytes(one, one + 16), Bytes(bulk.begin() + static_cast<long>(off), bulk.begin() + static_cast<long>(off) + 16))
            << "block at " << off;
    }
    EXPECT_EQ(Bytes(bulk.end() - 16, bulk.end()), Bytes(16, 0xaa));
}

TEST(AesBlockCipher, RefusesOtherKeySizes) {
    for (std::size_t n : {0u, 1u, 15u, 17u, 24u, 31u, 33u, 64u}) {
        const Bytes key(n, 0x01);
        auto aes = AesBlockCipher::create(key);
        ASSERT_FALSE(aes.has_value()) << n;
        EXPECT_EQ(aes.error().kind, CryptoError::Kind::InvalidKeyLength);
    }
}

TEST(AesBlockCipher, MovedObjectKeepsWorking) {
    const Vectors v("fips197-aes.txt");
    auto created = AesBlockCipher::create(v["c1_key"]);
    ASSERT_TRUE(created.has_value());
    AesBlockCipher moved(std::move(*created));
    auto other = AesBlockCipher::create(v["c3_key"]);
    // The target already holds a different key, so the c1 ciphertext below appears only if the
    // assignment replaces that key.
    ASSERT_TRUE(other.has_value());
    *other = std::move(moved);  // the AES-256 context is released here
    std::uint8_t out[16];
    other->encrypt_block(v["c1_pt"].data(), out);
    EXPECT_EQ(Bytes(out, out + 16), v["c1_ct"]);
}

}  // namespace
}  // namespace brenvo::crypto
