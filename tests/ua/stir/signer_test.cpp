/*
 * Tests the signing side in two halves. The first reads P-256 private keys from PEM, DER and raw
 * scalars through signer::read_key and der::read_private_key, with accepted and refused variants
 * side by side. The second creates a signer from a fixed scalar, signs one set of claims, and
 * takes the resulting Identity field apart again to compare its text, verify its signature and
 * probe its length limit. Expected keys come from a hex file, and certificates and DER elements
 * from the shared fixture.
 */
#include "ua/stir/signer.h"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "base/hex.h"
#include "ua/stir/identity.h"
#include "ua/stir/passport.h"
#include "stir_fixture.h"

namespace brenvo::stir {
namespace {

using namespace stir_testing;

// Signing puts this URL in the field twice, as x5u in the header and as the info parameter, so the
// expected texts below depend on it.
constexpr std::string_view kUrl = "https://cert.example.org/passport.pem";

// Opened as binary because the DER files hold arbitrary bytes. A missing file gives an empty
// vector, not an error.
Bytes read_stir_data(const std::string& name) {
    std::ifstream f(std::string(BRENVO_TEST_DATA) + "/stir/" + name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

Bytes data_scalar() {
    const Bytes hex = read_stir_data("key_scalar.hex");
    return hex_decode(as_text(hex)).value();
}

TEST(StirSigningKey, ReadsEveryFormOpenSslWrites) {
    const Bytes scalar = data_scalar();
    // Every file below is compared with this scalar, so the test stops if the reference itself
    // isn't a full 32 bytes.
    ASSERT_EQ(scalar.size(), 32u);
    // One key in several encodings: SEC1 and PKCS#8, as PEM and as DER, must all give the same
    // scalar.
    for (const char* file : {"sec1.pem", "pkcs8.pem", "sec1.der", "pkcs8.der", "sec1_nopub.der"}) {
        const auto s = signer::read_key(read_stir_data(file), kUrl);
        ASSERT_TRUE(s.has_value()) << file << " " << s.error().debug();
        EXPECT_EQ(Bytes((*s)->private_key.view().begin(), (*s)->private_key.view().end()), scalar) << file;
        EXPECT_EQ((*s)->certificate_url, kUrl);
    }
}

TEST(StirSigningKey, PemBlocksAndLabels) {
    const std::string pkcs8(as_text(read_stir_data("pkcs8.pem")));
    const std::string sec1_text(as_text(read_stir_data("sec1.pem")));
    const auto crlf = [](std::string s) {
        std::string out;
        for (char c : s) {
            // Expects text with bare LF; a CR already there would be doubled.
            if (c == '\n') out += '\r';
            out += c;
        }
        return out;
    };
    const auto relabel = [](std::string s, std::string_view from, std::string_view to) {
        // The search resumes behind the inserted text. "EC PRIVATE KEY" contains "PRIVATE KEY", so
        // resuming at the same place would find the new label again and never end.
        for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) {
            s.replace(at, from.size(), to);
        }
        return s;
    };
    // The certificate has nothing to do with the key under test; it is there as a block that has
    // to be skipped.
    CertSpec cert_spec;
    cert_spec.subject_public = public_key_of(test_scalar(0x22));
    const std::string cert = to_pem(build_certificate(cert_spec, test_scalar(0x11)));
    struct Case {
        const char* what;
        std::string text;
        bool ok;
    };
    std::string other_end = pkcs8;
    // Both labels are accepted on their own, so this case fails only because BEGIN and END
    // disagree.
    other_end.replace(other_end.find("END PRIVATE KEY"), 15, "END EC PRIVATE KEY");
    // The label doesn't decide the structure: SEC1 under the PKCS#8 label and the reverse both
    // read, as long as the two ends of the block match.
    const Case cases[] = {
        {"CRLF, a certificate first", crlf(cert + "\n" + pkcs8), true},
        {"PKCS#8 label around SEC1", relabel(sec1_text, "EC PRIVATE KEY", "PRIVATE KEY"), true},
        {"SEC1 label around PKCS#8", relabel(pkcs8, "PRIVATE KEY", "EC PRIVATE KEY"), true},
        {"end label differs", other_end, false},
        {"only a certificate", cert, false},
        {"no end line", pkcs8.substr(0, pkcs8.find("-----END")), false},
    };
    for (const auto& c : cases) {
        const auto s = signer::read_key(as_bytes(c.text), kUrl);
        EXPECT_EQ(s.has_value(), c.ok) << c.what;
        // The extra !s keeps error() from being called when a case succeeds against expectation,
        // since EXPECT_EQ doesn't stop the test.
        if (!c.ok && !s) { EXPECT_EQ(s.error().kind, SigningError::Kind::BadKey) << c.what; }
    }
}

TEST(StirSigningKey, DerStructures) {
    const Bytes scalar = data_scalar();
    const Bytes curve = tlv(0x06, oid::kPrime256v1);
    // The object identifier of P-384, a real curve that has to be refused.
    const Bytes secp384 = tlv(0x06, {0x2B, 0x81, 0x04, 0x00, 0x22});
    // SEC1 layout: version 1, the key octets, then whatever optional elements the case appends.
    const auto sec1 = [&](const Bytes& key, const Bytes& after) {
        return tlv(0x30, cat({der_integer({1}), tlv(0x04, key), after}));
    };
    // PKCS#8 layout: version, algorithm, then an OCTET STRING that holds a whole SEC1 structure.
    const auto pkcs8 = [&](const Bytes& version, const Bytes& algorithm, const Bytes& inner) {
        return tlv(0x30, cat({version, algorithm, tlv(0x04, inner)}));
    };
    const Bytes alg = tlv(0x30, cat({tlv(0x06, oid::kEcPublicKey), curve}));
    struct Case {
        const char* what;
        Bytes der;
        bool ok;
    };
    // The key must be exactly 32 bytes, so even a harmless leading zero is refused. Tag A0 carries
    // the curve and A1 the public key; the A1 case holds just the byte 04, no full point, and
    // still reads. PKCS#8 versions 0 and 1 pass, 2 doesn't.
    const Case cases[] = {
        {"SEC1 without parameters", sec1(scalar, {}), true},
        {"SEC1 with the P-256 parameters", sec1(scalar, tlv(0xA0, curve)), true},
        {"SEC1 with only a public key after", sec1(scalar, tlv(0xA1, tlv(0x03, {0x00, 0x04}))), true},
        {"SEC1 naming another curve", sec1(scalar, tlv(0xA0, secp384)), false},
        {"SEC1 of 31 bytes", sec1(Bytes(scalar.begin(), scalar.end() - 1), {}), false},
        {"SEC1 of 33 bytes", sec1(cat({{0x00}, scalar}), {}), false},
        {"PKCS#8", pkcs8(der_integer({0}), alg, sec1(scalar, {})), true},
        {"PKCS#8 version 1", pkcs8(der_integer({1}), alg, sec1(scalar, {})), true},
        {"PKCS#8 of another curve", pkcs8(der_integer({0}), tlv(0x30, cat({tlv(0x06, oid::kEcPublicKey), secp384})), sec1(scalar, {})), false},
        {"PKCS#8 algorithm with a third element", pkcs8(der_integer({0}), tlv(0x30, cat({tlv(0x06, oid::kEcPublicKey), curve, tlv(0x05, {})})), sec1(scalar, {})), false},
        {"version 2", pkcs8(der_integer({2}), alg, sec1(scalar, {})), false},
        {"a byte after the key", cat({sec1(scalar, {}), {0x00}}), false},
    };
    // Calls the DER reader directly, so PEM handling and the URL play no part in the results.
    for (const auto& c : cases) {
        const auto s = der::read_private_key(c.der);
        EXPECT_EQ(s.has_value(), c.ok) << c.what;
        if (s) { EXPECT_EQ(Bytes(s->view().begin(), s->view().end()), scalar) << c.what; }
    }
}

TEST(StirSigningKey, ScalarRangeAndUrl) {
    // The order n of the P-256 group. A private scalar must lie in 1 to n - 1, so the cases sit on
    // both edges of that range.
    static const Bytes kOrder = hex_decode("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551").value();
    Bytes below = kOrder;
    // The last byte goes from 51 to 50, so there is no borrow to carry.
    below.back() -= 1;
    Bytes one(32, 0);
    one.back() = 1;
    // With 0x30 in front, the bytes 30 01 would read as the start of a SEQUENCE of length 1.
    Bytes sequence_like(32, 0x01);
    sequence_like[0] = 0x30;  // 32 bytes are a scalar even when they look like DER
    struct Case {
        Bytes scalar;
        std::string_view url;
        std::optional<SigningError::Kind> error;
    };
    // An empty error means the read must succeed. The last case has a bad key and a bad URL and
    // expects BadKey, which fixes the order of the two checks.
    const Case cases[] = {
        {Bytes(32, 0), kUrl, SigningError::Kind::BadKey},
        {kOrder, kUrl, SigningError::Kind::BadKey},
        {Bytes(32, 0xFF), kUrl, SigningError::Kind::BadKey},
        {below, kUrl, std::nullopt},
        {one, kUrl, std::nullopt},
        {sequence_like, kUrl, std::nullopt},
        {one, "cert.example.org", SigningError::Kind::BadCertificateUri},
        {Bytes(32, 0), "cert.example.org", SigningError::Kind::BadKey},
    };
    for (const auto& c : cases) {
        const auto s = signer::read_key(c.scalar, c.url);
        ASSERT_EQ(s.has_value(), !c.error.has_value());
        if (c.error) { EXPECT_EQ(s.error().kind, *c.error); }
    }
    EXPECT_EQ(SigningError{SigningError::Kind::BadKey}.message(), "not a P-256 private key");
    EXPECT_EQ(SigningError{SigningError::Kind::BadCertificateUri}.message(), "the certificate URI is not an absolute URI");
}

// Claims with an attestation level, which makes signing use the shaken form. The 16 origid bytes
// are written out as a UUID, here 123e4567-e89b-12d3-a456-426655440000.
PassportClaims shaken_claims() {
    PassportClaims c;
    c.orig = "12155551212";
    c.dest.tn = {"12155551213"};
    c.iat = 1443208345;
    c.attestation = Attestation::A;
    c.origid = {0x12, 0x3e, 0x45, 0x67, 0xe8, 0x9b, 0x12, 0xd3, 0xa4, 0x56, 0x42, 0x66, 0x55, 0x44, 0x00, 0x00};
    return c;
}

TEST(StirSigning, FullFormFieldReadsBackAndVerifies) {
    const auto signer = signer::create(test_scalar(0x22), kUrl).value();
    const auto field = passport::sign_identity(*signer, shaken_claims());
    ASSERT_TRUE(field.has_value());
    EXPECT_EQ(passport::sign_identity(*signer, shaken_claims()).value(), *field);  // deterministic
    const auto parts = passport::sign(*signer, shaken_claims()).value();
    // 64 signature bytes make 21 groups of three, 84 characters, and the one byte left over takes
    // two more without padding.
    EXPECT_EQ(parts.signature.size(), 86u);
    for (const auto* t : {&parts.header, &parts.claims, &parts.signature}) {
        // These would be padding or letters of the plain base64 alphabet, which base64url
        // replaces.
        EXPECT_EQ(t->find_first_of("=+/"), std::string::npos);
    }
    EXPECT_EQ(as_text(*base64url_decode_unpadded(parts.header)),
              "{\"alg\":\"ES256\",\"ppt\":\"shaken\",\"typ\":\"passport\",\"x5u\":\"https://cert.example.org/passport.pem\"}");
    EXPECT_EQ(as_text(*base64url_decode_unpadded(parts.claims)),
              "{\"attest\":\"A\",\"dest\":{\"tn\":[\"12155551213\"]},\"iat\":1443208345,\"orig\":{\"tn\":\"12155551212\"},"
              "\"origid\":\"123e4567-e89b-12d3-a456-426655440000\"}");
    EXPECT_EQ(*field, parts.header + "." + parts.claims + "." + parts.signature + ";info=<" + std::string(kUrl) +
                          ">;alg=ES256;ppt=shaken");
    // The reader must recover from the finished field the same values that signing put in.
    const auto back = identity::read(*field).value();
    EXPECT_EQ(back.info, kUrl);
    EXPECT_EQ(back.alg, "ES256");
    EXPECT_EQ(back.ppt, "shaken");
    const auto sig = base64url_decode_unpadded(parts.signature).value();
    // The signature covers the encoded parts joined by a dot, not the decoded JSON.
    const std::string input = parts.header + "." + parts.claims;
    EXPECT_TRUE(crypto::ecdsa::verify_raw(public_key_of(test_scalar(0x22)), digest::sha256(as_bytes(input)), sig));

    PassportClaims plain = shaken_claims();
    // Clearing the attestation is enough to drop ppt from the field and attest from the claims,
    // though origid is still set.
    plain.attestation.reset();
    const auto plain_field = passport::sign_identity(*signer, plain).value();
    EXPECT_EQ(plain_field.find(";ppt="), std::string::npos);
    const auto plain_parts = passport::sign(*signer, plain).value();
    EXPECT_EQ(as_text(*base64url_decode_unpadded(plain_parts.claims)).find("attest"), std::string_view::npos);
}

TEST(StirSigning, NoDestinationAndTheLengthBound) {
    const auto signer = signer::create(test_scalar(0x22), kUrl).value();
    PassportClaims none = shaken_claims();
    none.dest = {};
    EXPECT_EQ(passport::sign_identity(*signer, none).error().message(), "no destination");

    // The URL appears twice, once inside base64url (4/3 its size): find the
    // longest that fits and check both sides of the bound.
    const auto field_for = [&](std::size_t n) {
        const std::string url = "https://a.example/" + std::string(n, 'x');
        return passport::sign_identity(*signer::create(test_scalar(0x22), url).value(), shaken_claims());
    };
    // The search keeps lo as a length that fits and hi as one that doesn't. The starting ends are
    // assumed, not tried; 8192 is too long because the URL alone then exceeds the bound. Each
    // round halves the gap, so 13 rounds bring it to 1.
    std::size_t lo = 0;
    std::size_t hi = 8192;
    while (lo + 1 < hi) {
        const std::size_t mid = (lo + hi) / 2;
        (field_for(mid).has_value() ? lo : hi) = mid;
    }
    const auto fits = field_for(lo);
    ASSERT_TRUE(fits.has_value());
    // One more x adds one character to info and one or two to the base64url header, so the longest
    // field may stop short of 8192 exactly.
    EXPECT_LE(fits->size(), 8192u);
    // Whatever the signer lets through at the bound, the reader has to accept too.
    EXPECT_TRUE(identity::read(*fits).has_value());
    const auto too_long = field_for(hi);
    ASSERT_FALSE(too_long.has_value());
    EXPECT_EQ(too_long.error().message(), "the Identity header field would be too long");
}

}  // namespace
}  // namespace brenvo::stir
