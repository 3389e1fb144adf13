/*
 * Checks the PASSporT code against the worked example of RFC 8225. One set of claims is serialized
 * and compared as JSON and as base64url, then the example's key is read, its printed field is
 * decoded, and the claims are signed again with that key. The steps build on each other: the
 * decoded signing input is used first to refuse the printed signature and then to confirm that
 * signing here covers the same text.
 */
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/hex.h"
#include "crypto/digest.h"
#include "crypto/ecdh.h"
#include "crypto/ecdsa.h"
#include "ua/stir/identity.h"
#include "ua/stir/json.h"
#include "ua/stir/passport.h"
#include "ua/stir/signer.h"

namespace brenvo::stir {
namespace {

// A file that can't be opened gives an empty string, so a wrong path shows up later as a key that
// doesn't read.
std::string rfc_data(const std::string& name) {
    std::ifstream f(std::string(BRENVO_TEST_DATA) + "/stir/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// RFC 8225 Appendix A: the example's objects, their serialization and base64url.
TEST(StirRfcVectors, Rfc8225AppendixAObjectsAndSerialization) {
    PassportClaims claims;
    claims.orig = "12155551212";
    claims.dest = passport::dest_for_uri("sip:alice@example.com");
    claims.iat = 1471375418;
    std::string payload;
    // The keys come out sorted and without whitespace. The signature covers these exact
    // characters, so one changed byte would make it fail elsewhere.
    json::write_canonical(passport::claims_object(claims, false), payload);
    EXPECT_EQ(payload, R"({"dest":{"uri":["sip:alice@example.com"]},"iat":1471375418,"orig":{"tn":"12155551212"}})");
    EXPECT_EQ(base64url_encode(as_bytes(payload)),
              "eyJkZXN0Ijp7InVyaSI6WyJzaXA6YWxpY2VAZXhhbXBsZS5jb20iXX0sImlhdCI6MTQ3MTM3NTQxOCwib3JpZyI6eyJ0biI6IjEyMTU1NTUxMjEyIn19");
    std::string header;
    json::write_canonical(passport::header_object("https://cert.example.org/passport.cer", false), header);
    EXPECT_EQ(header, R"({"alg":"ES256","typ":"passport","x5u":"https://cert.example.org/passport.cer"})");
    EXPECT_EQ(base64url_encode(as_bytes(header)),
              "eyJhbGciOiJFUzI1NiIsInR5cCI6InBhc3Nwb3J0IiwieDV1IjoiaHR0cHM6Ly9jZXJ0LmV4YW1wbGUub3JnL3Bhc3Nwb3J0LmNlciJ9");

    // The A.1 key reads; the printed signature is refused (see the test-data INDEX).
    const auto signer = signer::read_key(as_bytes(rfc_data("rfc8225_a1_private.pem")), "https://cert.example.org/passport.cer");
    ASSERT_TRUE(signer.has_value());
    // A successful read alone would not show that the right bytes were taken out of the file.
    EXPECT_EQ(hex_lower((*signer)->private_key.view()), "8bb70ef40b8baf8a68df96f510d5f6979f50f5433ecde8506c74103730186c1b");
    const std::string field =
        "eyJhbGciOiJFUzI1NiIsInR5cCI6InBhc3Nwb3J0IiwieDV1IjoiaHR0cHM6Ly9jZXJ0LmV4YW1wbGUub3JnL3Bhc3Nwb3J0LmNlciJ9."
        "eyJkZXN0Ijp7InVyaSI6WyJzaXA6YWxpY2VAZXhhbXBsZS5jb20iXX0sImlhdCI6MTQ3MTM3NTQxOCwib3JpZyI6eyJ0biI6IjEyMTU1NTUxMjEyIn19."
        "VLBCIVDCaeK6M4hLJb6SHQvacAQVvoiiEOWQ_iUkqk79UD81fHQ0E1b3_GluIkba7UWYRM47ZbNFdOJquE35cw"
        ";info=<https://cert.example.org/passport.cer>";
    const auto p = decode_passport(field, kFetchableSchemes, 60, false, nullptr);
    ASSERT_TRUE(p.has_value()) << p.error().debug();
    // The public key is derived from the private key just read, so the refusal below can't be
    // blamed on a mismatched pair.
    const auto pair = crypto::P256KeyPair::from_private((*signer)->private_key.view()).value();
    EXPECT_FALSE(crypto::ecdsa::verify_raw(pair.public_sec1_uncompressed(), digest::sha256(as_bytes(p->signing_input)), p->signature));
    // What A.1's key does sign for the example (python3-ecdsa's sign_deterministic gives the same bytes).
    const auto ours = passport::sign(**signer, claims).value();
    // Equal signing inputs show that the refused signature isn't due to a different serialization.
    EXPECT_EQ(ours.header + "." + ours.claims, p->signing_input);
    // The signature is r followed by s, 32 bytes each, one per line below. Fixed bytes can be
    // expected because the nonce isn't random.
    EXPECT_EQ(hex_lower(base64url_decode_unpadded(ours.signature).value()),
              "d9cfd202e97707122ebcc4771bc55f6c5c23e99a0e1c1405faa55a47e31e7f45"
              "768a91214ded1960168bae786e49154dc32d53bbeb6bdf7e175017673d88b7b4");
}

}  // namespace
}  // namespace brenvo::stir
