/*
 * Checks key derivation by recomputing the expected bytes with prf and comparing slices of that
 * stream with what the higher-level functions return. What gets pinned down is layout and seed
 * order: the SRTP export feeds the client random before the server random, key expansion the
 * reverse. Because prf is itself the reference, a change inside it would move both sides together
 * and go unnoticed here. The ECDH and master secret tests also pin that a secret input is zero
 * after the call, so a secret must be rebuilt before it is used again.
 */
#include <gtest/gtest.h>

#include "crypto/ecdh.h"
#include "dtls/handshake/keys.h"

namespace brenvo::dtls {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Prf, SplitOutputsAreOneStream) {
    const Bytes secret(48, 0x42);
    const Bytes a(32, 1);
    const Bytes b(32, 2);
    // 40 bytes is the sum of the four outputs below, 16 + 16 + 4 + 4, so both calls draw the same
    // amount from the stream.
    Bytes whole(40);
    const std::array<ByteView, 2> seeds = {ByteView(a), ByteView(b)};
    prf(secret, "key expansion", seeds, MutableByteView(whole));
    std::array<std::uint8_t, 16> k1{};
    std::array<std::uint8_t, 16> k2{};
    std::array<std::uint8_t, 4> i1{};
    std::array<std::uint8_t, 4> i2{};
    prf_split(secret, "key expansion", a, b, {MutableByteView(k1), MutableByteView(k2), MutableByteView(i1),
                                              MutableByteView(i2)});
    // The parts are joined in the order they were passed. Restarting the stream for an output, or
    // dropping the unused tail of a hash block between two outputs, would break the match with the
    // single 40-byte read.
    Bytes joined;
    for (ByteView part : {ByteView(k1), ByteView(k2), ByteView(i1), ByteView(i2)}) {
        joined.insert(joined.end(), part.begin(), part.end());
    }
    EXPECT_EQ(joined, whole);
}

TEST(Exporter, LengthsAndSeedOrder) {
    MasterSecret master;
    master.present = true;
    master.secret.fill(0x11);
    master.client_random.fill(0xCC);
    master.server_random.fill(0x55);
    struct Case {
        std::uint16_t profile;
        std::size_t key, salt;
    };
    // Each row is a profile number with its key and salt length. Profiles 7 and 8 take a 12-byte
    // salt where 1 and 2 take 14, so a fixed salt size would shift the slices checked below.
    for (const Case c : {Case{1, 16, 14}, Case{2, 16, 14}, Case{7, 16, 12}, Case{8, 32, 12}}) {
        auto keys = export_srtp_keys(master, c.profile);
        ASSERT_TRUE(keys.has_value());
        EXPECT_EQ(keys->client_key.size(), c.key);
        EXPECT_EQ(keys->server_key.size(), c.key);
        EXPECT_EQ(keys->client_salt.size(), c.salt);
        EXPECT_EQ(keys->server_salt.size(), c.salt);
        // Client random first: the stream of PRF(master, label, client + server).
        Bytes expected(2 * (c.key + c.salt));
        const std::array<ByteView, 2> seeds = {ByteView(master.client_random), ByteView(master.server_random)};
        prf(master.secret, "EXTRACTOR-dtls_srtp", seeds, MutableByteView(expected));
        // The client key is the head of the stream and the server salt its tail. For profile 1 the
        // stream is 2 * (16 + 14) = 60 bytes and the server salt starts at 46.
        EXPECT_TRUE(std::equal(keys->client_key.view().begin(), keys->client_key.view().end(), expected.begin()));
        EXPECT_TRUE(std::equal(keys->server_salt.view().begin(), keys->server_salt.view().end(),
                               expected.end() - static_cast<std::ptrdiff_t>(c.salt)));
    }
    // An unknown profile and an absent master secret give different errors. The profile is tried
    // while the secret is present, so the two causes cannot mask each other.
    EXPECT_EQ(export_srtp_keys(master, 3).error(), DtlsErrorCode::MissingExtension);
    master.present = false;
    EXPECT_EQ(export_srtp_keys(master, 1).error(), DtlsErrorCode::Internal);

    // Key expansion takes the server random first.
    master.present = true;
    KeyBlock block;
    derive_key_block(master, block);
    Bytes stream(40);
    const std::array<ByteView, 2> seeds = {ByteView(master.server_random), ByteView(master.client_random)};
    prf(master.secret, "key expansion", seeds, MutableByteView(stream));
    EXPECT_TRUE(std::equal(block.client_key.begin(), block.client_key.end(), stream.begin()));
    // Two 16-byte keys and the 4-byte client IV come first, so the server IV starts at 16 + 16 + 4
    // = 36.
    EXPECT_TRUE(std::equal(block.server_iv.begin(), block.server_iv.end(), stream.begin() + 36));
}

TEST(Ecdh, RefusesBadPointsAndAlwaysWipesTheScalar) {
    std::array<std::uint8_t, 32> d{};
    d[31] = 7;
    const std::array<std::uint8_t, 32> zeros{};
    // The public point of scalar 1 is the generator: a valid peer point.
    std::array<std::uint8_t, 32> one{};
    one[31] = 1;
    Bytes g;
    {
        auto pair = crypto::P256KeyPair::from_private(one).value();
        // The point is copied out because the key pair ends with this scope while g is needed for
        // the rest of the test.
        g.assign(pair.public_sec1_uncompressed().begin(), pair.public_sec1_uncompressed().end());
    }
    SecretBytes good(d);
    auto shared = ecdh_shared_secret(good, g);
    ASSERT_TRUE(shared.has_value());
    EXPECT_EQ(shared->size(), 32u);
    EXPECT_TRUE(std::ranges::equal(good.view(), zeros));

    // Three malformed encodings of a real point: the full 65 bytes with prefix 3, a 33-byte
    // compressed form, and an uncompressed point one byte short. The rest of each buffer comes
    // from the generator, so the form is what gets refused.
    Bytes wrong_prefix = g;
    wrong_prefix[0] = 0x03;
    Bytes compressed(g.begin(), g.begin() + 33);
    compressed[0] = 0x02;
    Bytes short_point(g.begin(), g.begin() + 64);
    for (const Bytes& bad : {wrong_prefix, compressed, short_point}) {
        // Built anew on each pass because the call zeroes its scalar even when it refuses the
        // point; a shared one would already be zero for the second case.
        SecretBytes scalar(d);
        auto r = ecdh_shared_secret(scalar, bad);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), DtlsErrorCode::IllegalParameter);
        EXPECT_TRUE(std::ranges::equal(scalar.view(), zeros));
    }
}

TEST(Finished, VerifyDataAndComparison) {
    MasterSecret master;
    master.present = true;
    master.secret.fill(3);
    const std::array<std::uint8_t, 32> hash{};
    const auto client = finished_verify_data(master, true, hash);
    const auto server = finished_verify_data(master, false, hash);
    EXPECT_NE(client, server);
    auto altered = client;
    // Index 11 is the last of the 12 bytes, so the comparison has to cover the whole value to see
    // this change.
    altered[11] ^= 1;
    EXPECT_NE(client, altered);
}

TEST(MasterSecret, ExtendedMasterSecretWipesThePreMaster) {
    SecretBytes pre(Bytes(32, 9));
    const std::array<std::uint8_t, 32> hash{};
    const Bytes cr(32, 1);
    const Bytes sr(32, 2);
    const MasterSecret m = extended_master_secret(pre, hash, cr, sr);
    EXPECT_TRUE(m.present);
    EXPECT_TRUE(std::ranges::equal(pre.view(), Bytes(32, 0)));
    std::array<std::uint8_t, 48> expected{};
    const std::array<ByteView, 1> seeds = {ByteView(hash)};
    // The pre-master bytes are written out again because pre is zero by now. The hash is the sole
    // seed here, so neither random enters the expected value.
    prf(Bytes(32, 9), "extended master secret", seeds, MutableByteView(expected));
    EXPECT_EQ(m.secret, expected);
}

}  // namespace
}  // namespace brenvo::dtls
