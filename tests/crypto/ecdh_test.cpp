/*
 * P-256 key agreement is checked from both ends: known private keys must give the listed public
 * points and shared secrets, and bad scalars or peer points must be refused with the matching
 * error kind. Key pairs come from from_private(), and shared_secret() then takes the peer's point
 * in SEC1 form. The refusal tables label each input, so a failure names the case.
 */
#include "crypto/ecdh.h"

#include <gtest/gtest.h>

#include "vectors.h"

namespace brenvo::crypto {
namespace {

using test::Bytes;
using test::hex;
using test::Vectors;

using test::concat;
using test::kP256Order;
const Bytes& kOrder = kP256Order;

// For keys a test expects to be valid: a refusal throws and ends the test with the error's text.
// Tests of the refusal itself call from_private() directly.
P256KeyPair make(const Bytes& d) {
    auto kp = P256KeyPair::from_private(d);
    if (!kp) throw std::runtime_error(kp.error().debug());
    return std::move(*kp);
}

// NIST CAVS ECC CDH primitive vectors, P-256, COUNT 0 and 1.
TEST(P256Ecdh, CavsVectors) {
    const Vectors v("cavs-ecc-cdh-p256.txt");
    for (const std::string c : {"count0", "count1"}) {
        SCOPED_TRACE(c);
        const P256KeyPair kp = make(v[c + "_diut"]);
        // Uncompressed SEC1 is 0x04, then x and y at 32 bytes each, 65 in all.
        EXPECT_EQ(test::to_bytes(kp.public_sec1_uncompressed()), concat({{0x04}, v[c + "_qiutx"], v[c + "_qiuty"]}));
        auto z = kp.shared_secret(concat({{0x04}, v[c + "_qcavsx"], v[c + "_qcavsy"]}));
        ASSERT_TRUE(z.has_value()) << z.error().debug();
        // The secret is the x coordinate of the shared point alone, 32 bytes, not a hash of it.
        EXPECT_EQ(test::to_bytes(z->view()), v[c + "_ziut"]);
    }
}

// python3-cryptography as the oracle; the peer in both SEC1 forms gives one secret,
// and both sides agree.
TEST(P256Ecdh, OracleTableBothEncodings) {
    const Vectors v("ecdh-p256-oracle.txt");
    // The loop stops at the first missing number, so the table's cases must count up from 0
    // without a gap.
    for (int i = 0; v.has("case" + std::to_string(i) + "_d"); ++i) {
        const std::string p = "case" + std::to_string(i);
        SCOPED_TRACE(p);
        const P256KeyPair kp = make(v[p + "_d"]);
        EXPECT_EQ(test::to_bytes(kp.public_sec1_uncompressed()), v[p + "_pub"]);
        for (const char* form : {"_peer", "_peer_compressed"}) {
            auto z = kp.shared_secret(v[p + form]);
            ASSERT_TRUE(z.has_value()) << form;
            EXPECT_EQ(test::to_bytes(z->view()), v[p + "_shared"]) << form;
        }
    }
}

TEST(P256Ecdh, RefusesPrivateScalarsOutOfRange) {
    // A valid scalar lies in 1 to n - 1. The order's last byte is 0x51, so stepping that byte by
    // one either way needs no carry or borrow.
    Bytes n_minus_1 = kOrder;
    n_minus_1[31] -= 1;
    Bytes n_plus_1 = kOrder;
    n_plus_1[31] += 1;
    // The two wrong lengths hold values that are in range, 33 bytes being n - 1 behind a zero, so
    // it is the length itself that gets them refused.
    for (const auto& [what, d] : std::vector<std::pair<const char*, Bytes>>{
             {"zero", Bytes(32, 0)},
             {"n", kOrder},
             {"n+1", n_plus_1},
             {"all ones", Bytes(32, 0xff)},
             {"31 bytes", Bytes(31, 1)},
             {"33 bytes", concat({{0}, n_minus_1})},
         }) {
        auto kp = P256KeyPair::from_private(d);
        ASSERT_FALSE(kp.has_value()) << what;
        EXPECT_EQ(kp.error().kind, CryptoError::Kind::InvalidPrivateKey) << what;
    }
    // The ends of the range are fine: 1 gives G itself.
    EXPECT_TRUE(P256KeyPair::from_private(n_minus_1).has_value());
    Bytes one(32, 0);
    one[31] = 1;
    auto g = P256KeyPair::from_private(one);
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(test::to_bytes(g->public_sec1_uncompressed()),
              hex("046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
                  "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5"));
}

TEST(P256Ecdh, RefusesBadPeerPoints) {
    const Vectors v("cavs-ecc-cdh-p256.txt");
    const Vectors edge("p256-edge-points.txt");
    // One key pair serves all the refusals and then the valid peer at the end, so a refused point
    // must leave it usable.
    const P256KeyPair kp = make(v["count0_diut"]);
    const Bytes good = concat({{0x04}, v["count0_qcavsx"], v["count0_qcavsy"]});

    Bytes off_curve = good;
    // Byte 64 is the last of y. Changing y while keeping x leaves the curve equation unsatisfied.
    off_curve[64] ^= 0x01;
    Bytes bad_prefix = good;
    bad_prefix[0] = 0x05;
    Bytes hybrid = good;  // SEC1 "hybrid" form (06/07): not accepted
    hybrid[0] = 0x06;
    Bytes compressed_bad_x = concat({{0x02}, Bytes(32, 0xff)});  // x >= p
    // This y is the field prime, which would pass for 0 if it were reduced instead of refused.
    Bytes y_is_p = concat({{0x04}, v["count0_qcavsx"], hex("ffffffff00000001000000000000000000000000ffffffffffffffffffffffff")});

    // Coordinates must be below p before any arithmetic: x + p reduces to the x of a real point,
    // so a curve check after reduction would let a second encoding of that point through.
    for (const auto& [what, point] : std::vector<std::pair<const char*, Bytes>>{
             {"off the curve", off_curve},
             {"x >= p naming a valid point", edge["x_plus_p"]},
             {"y = p", y_is_p},
             {"compressed x >= p", compressed_bad_x},
             {"infinity (one zero byte)", Bytes{0x00}},
             {"(0, 0)", concat({{0x04}, Bytes(64, 0)})},
             {"bad prefix", bad_prefix},
             {"hybrid prefix", hybrid},
             {"truncated", Bytes(good.begin(), good.end() - 1)},
             {"trailing byte", concat({good, {0x00}})},
             {"empty", Bytes{}},
             {"raw x||y without prefix", Bytes(good.begin() + 1, good.end())},
         }) {
        auto z = kp.shared_secret(point);
        ASSERT_FALSE(z.has_value()) << what;
        EXPECT_EQ(z.error().kind, CryptoError::Kind::InvalidPublicKey) << what;
    }
    // The canonical encoding of the x >= p point is a valid peer.
    EXPECT_TRUE(kp.shared_secret(edge["small_x"]).has_value());
}

}  // namespace
}  // namespace brenvo::crypto
