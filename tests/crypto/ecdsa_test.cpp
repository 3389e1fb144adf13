/*
 * ECDSA over P-256 is tested by signing with deterministic nonces, comparing nonce and signature
 * with published or oracle values, and verifying the result in raw r||s and in DER form. Small
 * helpers build the DER and the n - s variant from the vectors, so the malformed cases differ from
 * a good signature in a known way. Signing reports an error kind, whereas verification answers
 * only true or false, whatever is wrong with the key, digest or signature.
 */
#include "crypto/ecdsa.h"

#include <gtest/gtest.h>

#include "crypto/digest.h"
#include "vectors.h"

namespace brenvo::crypto::ecdsa {
namespace {

using test::Bytes;
using test::hex;
using test::Vectors;

using test::concat;
using test::kP256Order;
const Bytes& kOrder = kP256Order;

// n - v for 32-byte big-endian v.
Bytes order_minus(const Bytes& v) {
    // Schoolbook subtraction from the last byte to the first. With 0x51 - 0x60 = -15 the byte
    // becomes 0xf1 and 1 is borrowed from the next. v must not exceed n, since a borrow left after
    // byte 0 is dropped.
    Bytes out(32);
    int borrow = 0;
    for (int i = 31; i >= 0; --i) {
        const int d = kOrder[static_cast<std::size_t>(i)] - v[static_cast<std::size_t>(i)] - borrow;
        out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(d & 0xff);
        borrow = d < 0 ? 1 : 0;
    }
    return out;
}

// DER INTEGER of a 32-byte unsigned value, minimal.
Bytes der_int(const Bytes& v) {
    // The scan stops before the last byte, so zero keeps one octet and becomes 02 01 00.
    std::size_t i = 0;
    while (i + 1 < v.size() && v[i] == 0) ++i;
    Bytes body(v.begin() + static_cast<long>(i), v.end());
    // DER integers are signed, so a set top bit needs a zero in front: such a 32-byte value takes
    // 33 octets, 02 21 00 and then the value.
    if (body[0] & 0x80) body.insert(body.begin(), 0x00);
    return concat({{0x02, static_cast<std::uint8_t>(body.size())}, body});
}

// The one-octet length holds only for content under 128 bytes. Two integers of at most 35 bytes
// each give 70.
Bytes der_seq(const Bytes& content) { return concat({{0x30, static_cast<std::uint8_t>(content.size())}, content}); }

// GoogleTest builds a new fixture for each TEST_F, so the vectors are loaded afresh and no test
// sees another's changes.
struct Rfc6979 : ::testing::Test {
    Vectors v{"rfc6979-p256-sha256.txt"};
    Bytes pub() const { return concat({{0x04}, v["ux"], v["uy"]}); }
};

// RFC 6979 A.2.5: the nonce k and the signature (r, s) for "sample" and "test".
TEST_F(Rfc6979, PublishedNonceAndSignature) {
    for (const std::string m : {"sample", "test"}) {
        SCOPED_TRACE(m);
        const auto h = digest::sha256(v["msg_" + m]);
        // The nonce is compared before the signature, so a failure shows whether its derivation or
        // the signing step went wrong.
        auto k = detail::rfc6979_nonce(v["x"], h);
        ASSERT_TRUE(k.has_value());
        EXPECT_EQ(test::to_bytes(*k), v["k_" + m]);
        auto sig = sign_deterministic(v["x"], h);
        ASSERT_TRUE(sig.has_value()) << sig.error().debug();
        EXPECT_EQ(test::to_bytes(*sig), concat({v["r_" + m], v["s_" + m]}));
        EXPECT_TRUE(verify_raw(pub(), h, *sig));
        EXPECT_TRUE(verify_der(pub(), h, der_seq(concat({der_int(v["r_" + m]), der_int(v["s_" + m])}))));
    }
}

// python3-ecdsa signatures (and its nonce sequence) over keys at the ends of the range
// and digests that are 0, all ones, exactly n and ordinary hashes; every DER was also
// verified by python3-cryptography when the table was made.
TEST(EcdsaOracle, SignMatchesAndVerifies) {
    const Vectors v("ecdsa-p256-oracle.txt");
    int cases = 0;
    for (int i = 0; v.has("case" + std::to_string(i) + "_d"); ++i, ++cases) {
        const std::string p = "case" + std::to_string(i);
        SCOPED_TRACE(p);
        const Bytes &d = v[p + "_d"], &pub = v[p + "_pub"], &h = v[p + "_digest"];

        // Each next() gives the following candidate of the RFC 6979 sequence. A signer moves past
        // the first only when that one is unusable, which hardly ever happens, so the later ones
        // are checked directly.
        detail::Rfc6979Generator gen(d, h);
        for (const char* k : {"_k0", "_k1", "_k2"}) EXPECT_EQ(test::to_bytes(gen.next()), v[p + k]) << k;

        auto sig = sign_deterministic(d, h);
        ASSERT_TRUE(sig.has_value());
        EXPECT_EQ(test::to_bytes(*sig), concat({v[p + "_r"], v[p + "_s"]}));
        EXPECT_TRUE(verify_raw(pub, h, *sig));
        EXPECT_TRUE(verify_der(pub, h, v[p + "_der"]));
    }
    // The loop ends at the first missing case, so without this count a short or misnumbered table
    // would still pass.
    EXPECT_EQ(cases, 10);
}

TEST_F(Rfc6979, BitFlipsAreRefused) {
    const auto h = digest::sha256(v["msg_sample"]);
    const Bytes sig = concat({v["r_sample"], v["s_sample"]});
    const Bytes key = pub();
    // The step of 37 gives 14 flips, bits 0 to 222 in r and 259 to 481 in s. Being 5 mod 8, it
    // also reaches every bit position within a byte.
    for (std::size_t bit = 0; bit < 512; bit += 37) {
        Bytes s = sig;
        s[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        EXPECT_FALSE(verify_raw(key, h, s)) << "signature bit " << bit;
    }
    for (std::size_t bit : {0u, 100u, 255u}) {
        auto hh = h;
        hh[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        EXPECT_FALSE(verify_raw(key, hh, sig)) << "digest bit " << bit;
    }
    // Another valid key, and the other message's signature.
    EXPECT_FALSE(verify_raw(hex("046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
                                "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5"),
                            h, sig));
    EXPECT_FALSE(verify_raw(key, h, concat({v["r_test"], v["s_test"]})));
    // A public key that is not a point verifies nothing.
    Bytes bad_key = key;
    bad_key[64] ^= 1;
    EXPECT_FALSE(verify_raw(bad_key, h, sig));
}

// Plain ECDSA: (r, n - s) is valid too, and the signer never rewrites s.
TEST_F(Rfc6979, HighAndLowSBothVerify) {
    const auto h = digest::sha256(v["msg_sample"]);
    // n begins with 0xff and n / 2 with 0x7f, so a first byte above 0x7f puts s in the upper half
    // and n - s in the lower.
    EXPECT_GT(v["s_sample"][0], 0x7f);  // the published s is in the upper half
    EXPECT_TRUE(verify_raw(pub(), h, concat({v["r_sample"], order_minus(v["s_sample"])})));
}

TEST_F(Rfc6979, CompressedPublicKeyVerifies) {
    const auto h = digest::sha256(v["msg_test"]);
    // The prefix carries the parity of y, 0x02 for even and 0x03 for odd, and the verifier must
    // recover y from x and that bit.
    const Bytes compressed = concat({{static_cast<std::uint8_t>(0x02 | (v["uy"][31] & 1))}, v["ux"]});
    EXPECT_TRUE(verify_raw(compressed, h, concat({v["r_test"], v["s_test"]})));
}

TEST_F(Rfc6979, RawSignatureOutOfRange) {
    const auto h = digest::sha256(v["msg_sample"]);
    const Bytes& r = v["r_sample"];
    const Bytes& s = v["s_sample"];
    const Bytes rs = concat({r, s});
    // r and s must each lie in 1 to n - 1. The value n matters because it is 0 after reduction, so
    // the range has to be checked on the bytes as given.
    for (const auto& [what, sig] : std::vector<std::pair<const char*, Bytes>>{
             {"r = 0", concat({Bytes(32, 0), s})},
             {"s = 0", concat({r, Bytes(32, 0)})},
             {"r = n", concat({kOrder, s})},
             {"s = n", concat({r, kOrder})},
             {"s = 2^256 - 1", concat({r, Bytes(32, 0xff)})},
             {"63 bytes", Bytes(rs.begin(), rs.end() - 1)},
             {"65 bytes", concat({r, s, {0}})},
         }) {
        EXPECT_FALSE(verify_raw(pub(), h, sig)) << what;
    }
    // The signature is the good one here, so only the digest's length can cause the refusal.
    EXPECT_FALSE(verify_raw(pub(), Bytes(h.begin(), h.end() - 1), rs)) << "31-byte digest";
}

// Strict DER: every encoding below carries the right r and s but in a form a strict
// parser refuses; the first one is the canonical form and is accepted.
TEST_F(Rfc6979, StrictDer) {
    const auto h = digest::sha256(v["msg_test"]);
    const Bytes r = v["r_test"], s = v["s_test"];  // r has its high bit set; s starts 01 9f
    const Bytes ri = der_int(r), si = der_int(s);
    // The broken forms below rest on these sizes: r needs its zero octet (2 + 33 bytes) and s does
    // not (2 + 32). Other vectors could turn a bad form into a valid one.
    ASSERT_EQ(ri.size(), 35u);  // 02 21 00 ...
    ASSERT_EQ(si.size(), 34u);  // 02 20 01 ...
    const Bytes good = der_seq(concat({ri, si}));
    ASSERT_TRUE(verify_der(pub(), h, good));

    const Bytes r_unpadded = concat({{0x02, 0x20}, r});                // negative
    const Bytes s_padded = concat({{0x02, 0x21, 0x00}, s});            // needless leading zero
    // Length 0x21 is 33, below 128, so DER allows only the short form.
    const Bytes r_long_len = concat({{0x02, 0x81, 0x21, 0x00}, r});    // long-form length
    Bytes r_wrong_tag = ri;
    r_wrong_tag[0] = 0x03;
    const Bytes content = concat({ri, si});
    // The content is 35 + 34 = 69 bytes, so a stated 70 runs past the end and 68 leaves a byte
    // over. The 33-byte s is 2^256 + s: a parser that kept just the low 32 bytes would accept it.
    for (const auto& [what, der] : std::vector<std::pair<const char*, Bytes>>{
             {"trailing byte", concat({good, {0x00}})},
             {"long-form sequence length", concat({{0x30, 0x81, static_cast<std::uint8_t>(content.size())}, content})},
             {"sequence length too long", concat({{0x30, static_cast<std::uint8_t>(content.size() + 1)}, content})},
             {"sequence length too short", concat({{0x30, static_cast<std::uint8_t>(content.size() - 1)}, content})},
             {"not a sequence", concat({{0x31, static_cast<std::uint8_t>(content.size())}, content})},
             {"negative r", der_seq(concat({r_unpadded, si}))},
             {"non-minimal s", der_seq(concat({ri, s_padded}))},
             {"long-form integer length", der_seq(concat({r_long_len, si}))},
             {"wrong integer tag", der_seq(concat({r_wrong_tag, si}))},
             {"extra integer", der_seq(concat({ri, si, {0x02, 0x01, 0x01}}))},
             {"only r", der_seq(ri)},
             {"zero-length integer", der_seq(concat({{0x02, 0x00}, si}))},
             {"r = 0", der_seq(concat({{0x02, 0x01, 0x00}, si}))},
             {"r = n", der_seq(concat({der_int(kOrder), si}))},
             {"s of 33 bytes", der_seq(concat({ri, {0x02, 0x21, 0x01}, s}))},
             {"empty", Bytes{}},
             {"raw r||s", concat({r, s})},
         }) {
        EXPECT_FALSE(verify_der(pub(), h, der)) << what;
    }
}

TEST(EcdsaSign, RefusesBadInputs) {
    Bytes n_minus_1 = kOrder;
    n_minus_1[31] -= 1;
    const Bytes h(32, 0x42);
    for (const Bytes& d : {Bytes(32, 0), kOrder, Bytes(32, 0xff), Bytes(31, 1)}) {
        auto sig = sign_deterministic(d, h);
        ASSERT_FALSE(sig.has_value());
        EXPECT_EQ(sig.error().kind, CryptoError::Kind::InvalidPrivateKey);
        // The nonce function refuses the same keys by itself, without relying on the signer's
        // check.
        EXPECT_FALSE(detail::rfc6979_nonce(d, h).has_value());
    }
    // n - 1 is the largest valid key, so the error must come from the 20-byte digest.
    auto sig = sign_deterministic(n_minus_1, Bytes(20, 0x42));
    ASSERT_FALSE(sig.has_value());
    EXPECT_EQ(sig.error().kind, CryptoError::Kind::InvalidLength);
}

}  // namespace
}  // namespace brenvo::crypto::ecdsa
