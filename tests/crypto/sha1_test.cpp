#include "crypto/sha1.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "base/hex.h"
#include "../rtp/srtp/srtp_vectors.h"

namespace brenvo::srtp::test {
namespace {

std::string hex_of(const sha1::Digest& d) { return hex_lower(ByteView(d)); }

// FIPS 180 examples (and the million-'a' message of FIPS 180-1 Appendix C).
TEST(Sha1, FipsExamples) {
    struct Case {
        std::string message;
        const char* digest;
    };
    const Case cases[] = {
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hex_of(sha1::digest(as_bytes(c.message))), c.digest) << c.message.size();
    }
}

TEST(Sha1, SplitUpdatesMatchOneShotAtEveryCut) {
    std::string msg;
    for (int i = 0; i < 200; ++i) msg.push_back(static_cast<char>('a' + i % 26));
    const auto whole = sha1::digest(as_bytes(msg));
    for (std::size_t cut = 0; cut <= msg.size(); cut += 7) {
        sha1::Sha1 h;
        h.update(as_bytes(std::string_view(msg).substr(0, cut)));
        h.update(as_bytes(std::string_view(msg).substr(cut)));
        EXPECT_EQ(sha1::finish(h), whole) << cut;
    }
}

// 55 buffered bytes leave room for the 0x80 byte and the length; 56 do not.
TEST(Sha1, FinishingTakesOneOrTwoCompressions) {
    for (std::size_t n : {55u, 56u, 63u, 64u, 119u, 120u}) {
        sha1::Sha1 h;
        const std::string msg(n, 'x');
        h.update(as_bytes(msg));
        EXPECT_EQ(sha1::finish_compressions(h), (n % 64) > 55 ? 2u : 1u) << n;
    }
    // The digests across the boundary are still right (values from sha1sum).
    EXPECT_EQ(hex_of(sha1::digest(as_bytes(std::string(55, 'a')))), "c1c8bbdc22796e28c0e15163d20899b65621d65a");
    EXPECT_EQ(hex_of(sha1::digest(as_bytes(std::string(56, 'a')))), "c2db330f6083854c99d4b5bfb6e8f29f201be699");
}

TEST(Sha1, FinishWipesTheHasher) {
    sha1::Sha1 h;
    h.update(as_bytes(std::string("secret")));
    (void)sha1::finish(h);
    EXPECT_EQ(h.length(), 0u);
    for (auto w : h.state()) EXPECT_EQ(w, 0u);

    // No trace of the message is left in the object, whether the padding took one
    // block or two, and whatever was buffered.
    for (std::size_t n : {6u, 55u, 56u, 60u, 63u, 64u, 100u, 127u}) {
        sha1::Sha1 g;
        g.update(Bytes(n, 0xA5));
        (void)sha1::finish(g);
        const auto* raw = reinterpret_cast<const std::uint8_t*>(&g);
        const Bytes object(raw, raw + sizeof g);
        const Bytes trace(4, 0xA5);
        EXPECT_EQ(std::search(object.begin(), object.end(), trace.begin(), trace.end()), object.end()) << n;
    }
}

// RFC 2202 section 3, all seven cases (keys of 20, 4, 25 and 80 bytes).
TEST(HmacSha1, Rfc2202) {
    const Vectors v("hmac-md5-sha", "rfc2202-hmac-sha1.txt");
    for (int i = 1; i <= 7; ++i) {
        const std::string n = "case" + std::to_string(i);
        EXPECT_EQ(sha1::hmac(v[n + "_key"], v[n + "_data"]), [&] {
            sha1::Digest d{};
            std::copy(v[n + "_digest"].begin(), v[n + "_digest"].end(), d.begin());
            return d;
        }()) << n;
    }
}

// The keyed states are reused: a second message through the same object is as
// right as the first.
TEST(HmacSha1, ReusedAfterFinish) {
    const Vectors v("hmac-md5-sha", "rfc2202-hmac-sha1.txt");
    sha1::HmacSha1 mac(v["case2_key"]);
    mac.update(v["case1_data"]);
    (void)mac.finish();
    mac.update(v["case2_data"]);
    const auto d = mac.finish();
    EXPECT_EQ(Bytes(d.begin(), d.end()), v["case2_digest"]);
}

// The x86 SHA-extension compression against the portable one, over random chaining
// states and runs of 1 to 40 blocks.
TEST(Sha1, AcceleratedCompressionAgreesWithPortable) {
    if (!sha1::accelerated_available()) GTEST_SKIP() << "this CPU has no x86 SHA extensions";
    std::mt19937_64 rng(20261215);
    std::vector<std::uint8_t> data(40 * sha1::kBlockSize);
    for (int round = 0; round < 200; ++round) {
        for (auto& b : data) b = static_cast<std::uint8_t>(rng());
        sha1::State start;
        for (auto& w : start) w = static_cast<std::uint32_t>(rng());
        const std::size_t blocks = 1 + round % 40;
        sha1::State portable = start, accelerated = start;
        sha1::compress_portable(portable, data.data(), blocks);
        ASSERT_TRUE(sha1::compress_accelerated(accelerated, data.data(), blocks));
        ASSERT_EQ(portable, accelerated) << "round " << round << ", " << blocks << " blocks";
    }
}

// Whichever compression was chosen, digests and HMACs match OpenSSL's for every
// length up to several blocks and for keys around the block size.
TEST(Sha1, DigestsAndMacsMatchOpenSslAtEveryLength) {
    std::mt19937 rng(7);
    std::vector<std::uint8_t> msg(1100);
    for (auto& b : msg) b = static_cast<std::uint8_t>(rng());
    for (std::size_t n = 0; n <= msg.size(); n += (n < 300 ? 1 : 37)) {
        std::uint8_t expect[EVP_MAX_MD_SIZE];
        unsigned len = 0;
        ASSERT_EQ(EVP_Digest(msg.data(), n, expect, &len, EVP_sha1(), nullptr), 1);
        const auto d = sha1::digest(ByteView(msg.data(), n));
        ASSERT_EQ(Bytes(d.begin(), d.end()), Bytes(expect, expect + len)) << n;
    }
    for (std::size_t k = 0; k <= 130; k += 3) {
        const ByteView key(msg.data() + 500, k);
        for (std::size_t n : {0u, 1u, 55u, 56u, 64u, 172u, 176u, 1000u}) {
            std::uint8_t expect[EVP_MAX_MD_SIZE];
            unsigned len = 0;
            ASSERT_NE(HMAC(EVP_sha1(), key.data(), static_cast<int>(k), msg.data(), n, expect, &len), nullptr);
            sha1::HmacSha1 mac(key);
            mac.update(ByteView(msg.data(), n / 2));
            mac.update(ByteView(msg.data() + n / 2, n - n / 2));
            const auto d = mac.finish();
            ASSERT_EQ(Bytes(d.begin(), d.end()), Bytes(expect, expect + len)) << k << " " << n;
        }
    }
}

}  // namespace
}  // namespace brenvo::srtp::test
