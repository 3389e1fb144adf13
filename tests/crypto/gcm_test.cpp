/*
 * Runs AES-GCM against published vectors, then against damaged packets and wrong sizes.
 * all_cases() gathers the vector files into one list, make() builds the keyed object or throws,
 * and the tests call seal() and open() on it with output buffers they size themselves. Outcomes
 * come back as value-or-error objects, so several refusal checks compare the error kind as well as
 * the failure itself.
 */
#include "crypto/gcm.h"

#include <gtest/gtest.h>

#include "vectors.h"

namespace brenvo::crypto {
namespace {

using test::Bytes;
using test::hex;
using test::Vectors;

struct GcmCase {
    std::string name;
    Bytes key, nonce, aad, pt, ct, tag;
};

// The McGrew-Viega GCM test cases with a 96-bit IV (1-4, 13-16) and the RFC 7714
// SRTP/SRTCP examples: encryption, and authentication-only with an empty plaintext.
std::vector<GcmCase> all_cases() {
    std::vector<GcmCase> out;
    const Vectors mv("gcm-mcgrew-viega-aes.txt");
    for (int n : {1, 2, 3, 4, 13, 14, 15, 16}) {
        const std::string p = "case" + std::to_string(n);
        // Vectors throws on an unknown name, so a case without AAD or plaintext still needs its
        // entry in the file, with an empty value.
        out.push_back({"McGrew-Viega " + p, mv[p + "_key"], mv[p + "_iv"], mv[p + "_aad"], mv[p + "_pt"],
                       mv[p + "_ct"], mv[p + "_tag"]});
    }
    for (const char* file : {"rfc7714-s16.1.1-srtp-aes128gcm-encrypt.txt", "rfc7714-s16.2.1-srtp-aes256gcm-encrypt.txt",
                             "rfc7714-s17.1-srtcp-aes128gcm-encrypt.txt"}) {
        const Vectors v(file);
        out.push_back({file, v["key"], v["iv"], v["aad"], v["pt"], v["cipher_before_tag"], v["tag"]});
    }
    for (const char* file : {"rfc7714-s16.1.3-srtp-aes128gcm-tag-only.txt", "rfc7714-s16.2.3-srtp-aes256gcm-tag-only.txt",
                             "rfc7714-s17.3-srtcp-aes128gcm-tag-only.txt"}) {
        const Vectors v(file);
        // Plaintext and ciphertext stay empty here: the whole input goes in as AAD and the tag is
        // the sole output.
        out.push_back({file, v["key"], v["iv"], v["aad"], {}, {}, v["tag"]});
    }
    return out;
}

AesGcm make(const Bytes& key) {
    auto gcm = AesGcm::create(key);
    // The exception ends the calling test with the error text, before an empty result could be
    // dereferenced.
    if (!gcm) throw std::runtime_error(gcm.error().debug());
    return std::move(*gcm);
}

TEST(AesGcm, PublishedVectorsSealAndOpen) {
    for (const auto& c : all_cases()) {
        SCOPED_TRACE(c.name);
        AesGcm gcm = make(c.key);
        // The ciphertext is as long as the plaintext; the tag goes to its own 16-byte array.
        Bytes ct(c.pt.size());
        std::array<std::uint8_t, 16> tag{};
        ASSERT_TRUE(gcm.seal(c.nonce, c.aad, c.pt, ct, tag).has_value());
        EXPECT_EQ(ct, c.ct);
        EXPECT_EQ(test::to_bytes(tag), c.tag);

        // The 0xee filler makes an open() that reports success without writing its output fail the
        // comparison, even where the expected plaintext is all zeros.
        Bytes pt(c.ct.size(), 0xee);
        ASSERT_TRUE(gcm.open(c.nonce, c.aad, c.ct, c.tag, pt).has_value());
        EXPECT_EQ(pt, c.pt);
    }
}

TEST(AesGcm, InPlaceSealAndOpen) {
    const Vectors v("rfc7714-s16.1.1-srtp-aes128gcm-encrypt.txt");
    AesGcm gcm = make(v["key"]);
    Bytes buf = v["pt"];
    std::array<std::uint8_t, 16> tag{};
    // buf is input and output at once, so seal() must not read a plaintext byte after overwriting
    // it. The open() below relies on the same rule in the other direction.
    ASSERT_TRUE(gcm.seal(v["iv"], v["aad"], buf, buf, tag).has_value());
    EXPECT_EQ(buf, v["cipher_before_tag"]);
    ASSERT_TRUE(gcm.open(v["iv"], v["aad"], buf, tag, buf).has_value());
    EXPECT_EQ(buf, v["pt"]);
}

// One object switches between directions and nonces without carrying state over.
TEST(AesGcm, InterleavedOperationsOnOneObject) {
    const Vectors mv("gcm-mcgrew-viega-aes.txt");
    // Cases 3 and 4 share one key, so the object made from case4_key can open case 3 as well.
    AesGcm gcm = make(mv["case4_key"]);
    Bytes pt(mv["case3_ct"].size());
    std::array<std::uint8_t, 16> tag{};
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(gcm.open(mv["case3_iv"], {}, mv["case3_ct"], mv["case3_tag"], pt).has_value());
        EXPECT_EQ(pt, mv["case3_pt"]);
        Bytes ct(mv["case4_pt"].size());
        ASSERT_TRUE(gcm.seal(mv["case4_iv"], mv["case4_aad"], mv["case4_pt"], ct, tag).has_value());
        EXPECT_EQ(ct, mv["case4_ct"]);
        EXPECT_EQ(test::to_bytes(tag), mv["case4_tag"]);
        // A refused open in between leaves the next operation unaffected.
        Bytes bad_tag = mv["case4_tag"];
        bad_tag[0] ^= 1;
        // ct is scratch space by now: it was compared above and is created anew in the next round.
        EXPECT_FALSE(gcm.open(mv["case4_iv"], mv["case4_aad"], mv["case4_ct"], bad_tag, ct).has_value());
    }
}

// Any change to tag, AAD, ciphertext or nonce is refused, and the output holds zeros
// rather than unauthenticated plaintext.
TEST(AesGcm, TamperingIsRefusedAndOutputWiped) {
    const Vectors mv("gcm-mcgrew-viega-aes.txt");
    const Bytes key = mv["case16_key"], iv = mv["case16_iv"], aad = mv["case16_aad"], ct = mv["case16_ct"],
                tag = mv["case16_tag"];
    AesGcm gcm = make(key);

    struct Tamper {
        const char* what;
        Bytes iv, aad, ct, tag;
    };
    std::vector<Tamper> cases;
    // Bits at both ends and in the middle of the tag catch a comparison that covers just part of
    // it. Bit 127, for example, is byte 15 with mask 0x80, and bit 64 is byte 8 with mask 0x01.
    for (std::size_t bit : {0u, 7u, 64u, 127u}) {
        Bytes t = tag;
        t[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        cases.push_back({"tag", iv, aad, ct, t});
    }
    for (std::size_t i : {std::size_t{0}, aad.size() - 1}) {
        Bytes a = aad;
        a[i] ^= 0x80;
        cases.push_back({"aad", iv, a, ct, tag});
    }
    cases.push_back({"aad dropped", iv, {}, ct, tag});
    // GCM pads the AAD with zeros to 16-byte blocks. Case 16 has 20 bytes of AAD, so both 20 and
    // 21 bytes pad to the same 32, and the length block alone tells them apart.
    cases.push_back({"aad extended", iv, [&] { Bytes a = aad; a.push_back(0); return a; }(), ct, tag});
    // Index 17 lies in the second 16-byte block; the other two are the first and last ciphertext
    // bytes.
    for (std::size_t i : {std::size_t{0}, std::size_t{17}, ct.size() - 1}) {
        Bytes c = ct;
        c[i] ^= 0x01;
        cases.push_back({"ciphertext", iv, aad, c, tag});
    }
    cases.push_back({"ciphertext truncated", iv, aad, Bytes(ct.begin(), ct.end() - 1), tag});
    {
        Bytes n = iv;
        // Byte 11 is the last one of the 12-byte nonce.
        n[11] ^= 0x01;
        cases.push_back({"nonce", n, aad, ct, tag});
    }

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Starting from 0xee proves that open() itself wrote the zeros expected below. The size
        // follows c.ct, because the truncated case is one byte shorter.
        Bytes out(c.ct.size(), 0xee);
        auto r = gcm.open(c.iv, c.aad, c.ct, c.tag, out);
        // ASSERT leaves the test if the open succeeded, so error() is not read from a result that
        // holds a value.
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, CryptoError::Kind::AuthenticationFailed);
        EXPECT_EQ(out, Bytes(c.ct.size(), 0));
    }
    // The untouched packet still opens after all those refusals.
    Bytes out(ct.size());
    EXPECT_TRUE(gcm.open(iv, aad, ct, tag, out).has_value());
    EXPECT_EQ(out, mv["case16_pt"]);
}

TEST(AesGcm, RefusesBadSizes) {
    using Kind = CryptoError::Kind;
    // 24 bytes would be a valid AES-192 key, but create() refuses it too.
    for (std::size_t n : {0u, 8u, 24u, 31u}) EXPECT_FALSE(AesGcm::create(Bytes(n, 0)).has_value()) << n;

    AesGcm gcm = make(Bytes(16, 0));
    std::array<std::uint8_t, 16> tag{};
    // Both buffers hold 20 bytes, which leaves the nonce length as the one thing wrong in the loop
    // below.
    Bytes pt(20, 1), out(20);
    // McGrew-Viega cases 5 and 6 use 8- and 60-byte IVs: not offered here.
    for (std::size_t n : {0u, 8u, 11u, 13u, 16u, 60u}) {
        const Bytes nonce(n, 0xca);
        auto s = gcm.seal(nonce, {}, pt, out, tag);
        ASSERT_FALSE(s.has_value());
        EXPECT_EQ(s.error().kind, Kind::InvalidNonceLength);
        auto o = gcm.open(nonce, {}, out, tag, pt);
        ASSERT_FALSE(o.has_value());
        EXPECT_EQ(o.error().kind, Kind::InvalidNonceLength);
    }
    const Bytes nonce(12, 0);
    // One byte less than the 20-byte input.
    Bytes small(19);
    EXPECT_EQ(gcm.seal(nonce, {}, pt, small, tag).error().kind, Kind::InvalidLength);
    EXPECT_EQ(gcm.open(nonce, {}, pt, tag, small).error().kind, Kind::InvalidLength);
    // A 12-byte tag is reported as a bad length, not as a failed authentication: open() wants the
    // full 16 bytes.
    EXPECT_EQ(gcm.open(nonce, {}, pt, Bytes(12, 0), out).error().kind, Kind::InvalidLength);
}

}  // namespace
}  // namespace brenvo::crypto
