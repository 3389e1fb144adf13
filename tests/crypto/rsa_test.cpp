/*
 * Checks RSA PKCS#1 v1.5 signature verification with SHA-256, using keys and signatures read from
 * files. The fixture loads the message and hashes it once, and the tests pass that digest with a
 * DER-encoded public key and a signature. One test covers good signatures at three key sizes; the
 * others change one argument at a time and expect a plain false, malformed keys included.
 */
#include "crypto/rsa.h"

#include <gtest/gtest.h>

#include "crypto/digest.h"
#include "vectors.h"

namespace brenvo::crypto {
namespace {

using test::Bytes;
using test::read_file;

// Keys and signatures made once with the openssl command (tests/data/crypto/gen_rsa.sh).
struct RsaVerify : ::testing::Test {
    const Bytes message = read_file("rsa-message.txt");
    // Members are initialised in declaration order, so message has to stay above digest.
    const std::array<std::uint8_t, 32> digest = digest::sha256(message);
};

TEST_F(RsaVerify, OpensslSignaturesVerify) {
    for (const std::string bits : {"1024", "2048", "3072"}) {
        EXPECT_TRUE(rsa_pkcs1_sha256_verify(read_file("rsa" + bits + "-spki.der"), digest,
                                            read_file("rsa" + bits + "-sig.bin")))
            << bits;
    }
}

TEST_F(RsaVerify, TamperingIsRefused) {
    const Bytes spki = read_file("rsa2048-spki.der");
    const Bytes sig = read_file("rsa2048-sig.bin");
    // A 2048-bit signature has 256 bytes: bit 1024 is the lowest bit of byte 128, and bit 2047 the
    // top bit of byte 255, the last one.
    for (std::size_t bit : {0u, 9u, 1024u, 2047u}) {
        Bytes s = sig;
        s[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        EXPECT_FALSE(rsa_pkcs1_sha256_verify(spki, digest, s)) << "signature bit " << bit;
    }
    auto d = digest;
    d[31] ^= 1;
    EXPECT_FALSE(rsa_pkcs1_sha256_verify(spki, d, sig)) << "digest";
    // The digest is what is signed: handing over the message instead is refused.
    EXPECT_FALSE(rsa_pkcs1_sha256_verify(spki, message, sig)) << "message in place of digest";
    // Modulus bit flipped inside the SPKI: a different key.
    Bytes other_key = spki;
    // The public exponent ends the encoding and the modulus stands before it, so 40 bytes back
    // from the end falls among the low modulus bytes.
    other_key[other_key.size() - 40] ^= 0x04;
    EXPECT_FALSE(rsa_pkcs1_sha256_verify(other_key, digest, sig)) << "modulus";
}

TEST_F(RsaVerify, WrongKeyPaddingOrEncodingIsRefused) {
    const Bytes spki = read_file("rsa2048-spki.der");
    const Bytes sig = read_file("rsa2048-sig.bin");
    // The key itself stays intact, so the refusal has to come from noticing the leftover byte.
    Bytes trailing = spki;
    trailing.push_back(0x00);
    Bytes short_sig(sig.begin() + 1, sig.end());
    Bytes long_sig = sig;
    long_sig.insert(long_sig.begin(), 0x00);  // same value, one byte longer than the modulus
    EXPECT_FALSE(rsa_pkcs1_sha256_verify(read_file("rsa3072-spki.der"), digest, sig)) << "other key";
    // This signature is 128 bytes long where the key calls for 256.
    EXPECT_FALSE(rsa_pkcs1_sha256_verify(spki, digest, read_file("rsa1024-sig.bin"))) << "other key's signature";
    EXPECT_FALSE(rsa_pkcs1_sha256_verify(spki, digest, read_file("rsa2048-pss-sig.bin"))) << "PSS padding";
    EXPECT_FALSE(rsa_pkcs1_sha256_verify(read_file("p256-spki.der"), digest, sig)) << "EC key";
    EXPECT_FALSE(rsa_pkcs1_sha256_verify(trailing, digest, sig)) << "bytes after the SPKI";
    // The outer DER length now promises one byte more than the buffer holds.
    EXPECT_FALSE(rsa_pkcs1_sha256_verify(Bytes(spki.begin(), spki.end() - 1), digest, sig)) << "truncated SPKI";
    EXPECT_FALSE(rsa_pkcs1_sha256_verify({}, digest, sig)) << "empty SPKI";
    EXPECT_FALSE(rsa_pkcs1_sha256_verify(spki, digest, short_sig)) << "short signature";
    EXPECT_FALSE(rsa_pkcs1_sha256_verify(spki, digest, long_sig)) << "long signature";
    EXPECT_FALSE(rsa_pkcs1_sha256_verify(spki, digest, {})) << "empty signature";
}

}  // namespace
}  // namespace brenvo::crypto
