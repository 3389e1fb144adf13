/*
 * Checks how a DER certificate is decoded, how its signature is verified and how its P-256 key is
 * read out. Certificates are built in memory, either from a CertSpec that build_certificate signs
 * or from a hand-written TBSCertificate that certificate_from_tbs signs, so a test can break one
 * field and leave the rest well formed. The bytes go to certificate::decode first;
 * verify_signed_by and p256_key then work on the decoded result. That order lets the tests show
 * which faults stop decoding and which come out later, as an unsupported algorithm or a bad
 * signature.
 */
#include "ua/stir/certificate.h"

#include <gtest/gtest.h>

#include "stir_fixture.h"

namespace brenvo::stir {
namespace {

using namespace stir_testing;

// Signs the certificates in these tests. The issuer is not decoded from a certificate of its own;
// its public key is derived from this scalar when a signature is checked.
const Bytes kCaScalar = test_scalar(0x11);
const Bytes kLeafScalar = test_scalar(0x22);

// A well-formed starting point that tests copy and alter: the leaf key and one TNAuthList
// extension, with the other fields left at CertSpec's defaults.
CertSpec leaf_spec() {
    CertSpec s;
    s.subject_public = public_key_of(kLeafScalar);
    s.extensions = std::vector<TestExtension>{tn_auth_list({tn_one("12155551212")})};
    return s;
}

// Replaces the TBSCertificate of a built certificate's fields: rebuilds it from
// a hand-written TBS and signs it.
Bytes certificate_from_tbs(const Bytes& tbs) {
    // The signature covers the hash of the complete TBS encoding, tag and length included, so a
    // malformed field is still correctly signed and a refusal comes from the field itself.
    const auto rs = crypto::ecdsa::sign_deterministic(kCaScalar, digest::sha256(tbs)).value();
    // The 0x00 at the front of the BIT STRING is its count of unused bits; the DER pair of r and s
    // follows it.
    return tlv(0x30, cat({tbs, kEcdsaSha256, tlv(0x03, cat({{0x00}, ecdsa_der(rs)}))}));
}

// Joins the fields in the order a TBSCertificate requires. An empty version or extensions argument
// adds no bytes, which is how a test leaves that optional field out altogether.
Bytes tbs_with(const Bytes& version, const Bytes& serial, const Bytes& validity, const Bytes& extensions = {}) {
    return tlv(0x30, cat({version, serial, kEcdsaSha256, der_name("ca"), validity, der_name("leaf"),
                          spki_p256(public_key_of(kLeafScalar)), extensions}));
}

// 2025-01-01 to 2035-01-01 UTC, for the cases where the dates are not what is being tested.
const Bytes kValidity = tlv(0x30, cat({der_time(1735689600), der_time(2051222400)}));

TEST(StirCertificateDecode, ReadsTheFieldsOfABuiltCertificate) {
    const Bytes der = build_certificate(leaf_spec(), kCaScalar);
    const auto cert = certificate::decode(der);
    ASSERT_TRUE(cert.has_value());
    // The encoded number is one less than the version's name, so 2 means a v3 certificate.
    EXPECT_EQ(cert->version, 2);
    EXPECT_EQ(cert->serial_number, (Bytes{0x01, 0x23}));
    EXPECT_EQ(cert->not_before, 1735689600u);
    EXPECT_EQ(cert->not_after, 2051222400u);
    ASSERT_EQ(cert->subject.rdns.size(), 1u);
    // A name value keeps its string tag beside its bytes: 0x0C is UTF8String. The comparison of
    // names further down depends on that tag.
    EXPECT_EQ(cert->subject.rdns[0][0].value, (AnyValue{0x0C, text_bytes("leaf")}));
    ASSERT_TRUE(cert->extensions.has_value());
    ASSERT_EQ(cert->extensions->size(), 1u);
    EXPECT_EQ(cert->extensions->front().extn_id, oid::kTnAuthList);
    EXPECT_FALSE(cert->extensions->front().critical);
    EXPECT_EQ(certificate::p256_key(*cert), public_key_of(kLeafScalar));
    EXPECT_TRUE(certificate::verify_signed_by(*cert, public_key_of(kCaScalar), 0).has_value());
    // Checking against the wrong key must fail, and the depth passed in, 3 here, must come back in
    // the error. A chain check needs it to say which certificate failed.
    const auto other = certificate::verify_signed_by(*cert, public_key_of(kLeafScalar), 3);
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(other.error(), (ChainError{ChainReason::BadCertificateSignature, 3}));
    // tbs_bytes are exactly what was signed.
    EXPECT_EQ(Bytes(der.begin() + 4, der.begin() + 4 + static_cast<std::ptrdiff_t>(cert->tbs_bytes.size())), cert->tbs_bytes);
}

TEST(StirCertificateDecode, SizeLimitIsCheckedFirst) {
    CertSpec s = leaf_spec();
    Bytes der = build_certificate(s, kCaScalar);
    // Grow a non-critical unknown extension until the whole is exactly 16384 bytes.
    const std::size_t base = der.size();
    // A first guess at the filler length: 12 bytes are set aside for the headers this extension
    // adds. The loop below corrects what the guess misses.
    s.extensions->push_back({{0x2A, 0x03}, false, tlv(0x04, Bytes(16384 - base - 12, 0x55))});
    der = build_certificate(s, kCaScalar);
    // One correction may not be enough: every rebuild signs different bytes, and the DER form of r
    // and s can grow or shrink by a byte when a leading zero comes or goes. Eight tries bound the
    // search.
    for (int i = 0; der.size() != 16384 && i < 8; ++i) {
        auto& v = s.extensions->back().value;
        const std::ptrdiff_t diff = static_cast<std::ptrdiff_t>(16384) - static_cast<std::ptrdiff_t>(der.size());
        // The value is a whole OCTET STRING, whose header at this size takes 4 bytes (04 82 and
        // two length bytes), so size minus 4 is the filler. If the certificate came out at 16390
        // bytes, diff is -6 and the filler loses 6 bytes.
        v = tlv(0x04, Bytes(static_cast<std::size_t>(static_cast<std::ptrdiff_t>(v.size()) - 4 + diff), 0x55));
        der = build_certificate(s, kCaScalar);
    }
    ASSERT_EQ(der.size(), 16384u);
    EXPECT_TRUE(certificate::decode(der).has_value());
    // At 16385 bytes the input is both too long and followed by a stray byte. TooLarge shows that
    // the size is looked at before parsing, since the same stray byte after a small certificate
    // gives Unreadable.
    der.push_back(0x00);
    EXPECT_EQ(certificate::decode(der).error(), CertificateError::TooLarge);
    const Bytes small = build_certificate(leaf_spec(), kCaScalar);
    Bytes trailing = small;
    trailing.push_back(0x00);
    EXPECT_EQ(certificate::decode(trailing).error(), CertificateError::Unreadable);
}

TEST(StirCertificateDecode, VersionSerialAndTimeRules) {
    // The version sits inside an explicit [0] tag, hence an INTEGER wrapped in 0xA0.
    const Bytes v3 = tlv(0xA0, der_integer({2}));
    const Bytes serial = der_integer({0x05});
    const auto validity = [](const Bytes& a, const Bytes& b) { return tlv(0x30, cat({a, b})); };
    const Bytes end = der_time(2051222400);
    struct Case {
        const char* what;
        Bytes tbs;
        bool ok;
    };
    // The rows sit on either side of a limit. Serials may be negative but must be minimal: 00 80
    // needs its zero to stay positive, while 00 7F does not. A two-digit UTCTime year of 49 means
    // 2049 and 50 means 1950, which falls before 1970 and is refused. The 2049 row starts after
    // its 2035 end and still decodes, so decode does not compare the two dates.
    const Case cases[] = {
        {"no version field", tbs_with({}, serial, kValidity), true},
        {"version 3", tbs_with(tlv(0xA0, der_integer({3})), serial, kValidity), false},
        {"version primitive", tbs_with(tlv(0x80, {0x02}), serial, kValidity), false},
        {"serial of 21 octets", tbs_with(v3, tlv(0x02, Bytes(21, 0x11)), kValidity), true},
        {"serial of 22 octets", tbs_with(v3, tlv(0x02, Bytes(22, 0x11)), kValidity), false},
        {"serial 00 7F", tbs_with(v3, tlv(0x02, {0x00, 0x7F}), kValidity), false},
        {"serial 00 80", tbs_with(v3, tlv(0x02, {0x00, 0x80}), kValidity), true},
        {"serial FF 80", tbs_with(v3, tlv(0x02, {0xFF, 0x80}), kValidity), false},
        {"negative serial", tbs_with(v3, tlv(0x02, {0xFF, 0x7F}), kValidity), true},
        {"empty serial", tbs_with(v3, tlv(0x02, {}), kValidity), false},
        {"UTCTime 2049", tbs_with(v3, serial, validity(tlv(0x17, text_bytes("491231235959Z")), end)), true},
        {"UTCTime 1950", tbs_with(v3, serial, validity(tlv(0x17, text_bytes("500101000000Z")), end)), false},
        {"UTCTime 1970", tbs_with(v3, serial, validity(tlv(0x17, text_bytes("700101000000Z")), end)), true},
        {"29 February 2025", tbs_with(v3, serial, validity(tlv(0x18, text_bytes("20250229000000Z")), end)), false},
        {"29 February 2024", tbs_with(v3, serial, validity(tlv(0x18, text_bytes("20240229000000Z")), end)), true},
        {"fractional seconds", tbs_with(v3, serial, validity(tlv(0x18, text_bytes("20240101000000.5Z")), end)), false},
        {"an offset", tbs_with(v3, serial, validity(tlv(0x18, text_bytes("20240101000000+0100")), end)), false},
        {"second 60", tbs_with(v3, serial, validity(tlv(0x17, text_bytes("240101000060Z")), end)), false},
        {"year 1969", tbs_with(v3, serial, validity(tlv(0x18, text_bytes("19691231235959Z")), end)), false},
        {"time as a string", tbs_with(v3, serial, validity(tlv(0x13, text_bytes("240101000000Z")), end)), false},
        {"empty extension list", tbs_with(v3, serial, kValidity, tlv(0xA3, tlv(0x30, {}))), true},
        {"critical as 01",
         tbs_with(v3, serial, kValidity, tlv(0xA3, tlv(0x30, tlv(0x30, cat({tlv(0x06, {0x2A, 0x03}), tlv(0x01, {0x01}), tlv(0x04, {})}))))),
         false},
        {"a byte after the extensions", tbs_with(v3, serial, kValidity, cat({tlv(0xA3, tlv(0x30, {})), {0x05, 0x00}})), false},
        {"an OID with a non-minimal arc",
         tbs_with(v3, serial, kValidity, tlv(0xA3, tlv(0x30, tlv(0x30, cat({tlv(0x06, {0x2A, 0x80, 0x03}), tlv(0x04, {})}))))),
         false},
        {"an OID ending inside an arc",
         tbs_with(v3, serial, kValidity, tlv(0xA3, tlv(0x30, tlv(0x30, cat({tlv(0x06, {0x2A, 0x83}), tlv(0x04, {})}))))),
         false},
    };
    for (const auto& c : cases) {
        const auto cert = certificate::decode(certificate_from_tbs(c.tbs));
        EXPECT_EQ(cert.has_value(), c.ok) << c.what;
        // A refused row must also give the right reason, so a row that failed for its size, say,
        // would not pass unnoticed.
        if (!c.ok && !cert) { EXPECT_EQ(cert.error(), CertificateError::Unreadable) << c.what; }
    }
    // Pins the century rule to numbers: 2049-12-31 23:59:59 is one second short of 2524608000, the
    // start of 2050, and the start of 1970 is 0.
    const auto y2049 = certificate::decode(certificate_from_tbs(
        tbs_with(v3, serial, validity(tlv(0x17, text_bytes("491231235959Z")), tlv(0x17, text_bytes("700101000000Z"))))));
    ASSERT_TRUE(y2049.has_value());
    EXPECT_EQ(y2049->not_before, 2524607999u);
    EXPECT_EQ(y2049->not_after, 0u);
    // An extensions field holding an empty list stays distinct from a missing field: the optional
    // has a value with no elements in the first case and no value in the second.
    const auto empty_ext = certificate::decode(certificate_from_tbs(tbs_with(v3, serial, kValidity, tlv(0xA3, tlv(0x30, {})))));
    ASSERT_TRUE(empty_ext->extensions.has_value());
    EXPECT_TRUE(empty_ext->extensions->empty());
    EXPECT_FALSE(certificate::decode(certificate_from_tbs(tbs_with(v3, serial, kValidity)))->extensions.has_value());
}

TEST(StirCertificateDecode, NamesCompareInDerOrderOfEachSet) {
    // This attribute and the next have equal lengths and first differ in the last OID byte, 03
    // against 0A, so DER puts this one first within a SET.
    const Bytes cn = tlv(0x30, cat({tlv(0x06, {0x55, 0x04, 0x03}), tlv(0x0C, text_bytes("x"))}));
    const Bytes o = tlv(0x30, cat({tlv(0x06, {0x55, 0x04, 0x0A}), tlv(0x0C, text_bytes("y"))}));
    const auto with_issuer = [](const Bytes& issuer) {
        return tlv(0x30, cat({tlv(0xA0, der_integer({2})), der_integer({5}), kEcdsaSha256, issuer, kValidity,
                              der_name("leaf"), spki_p256(public_key_of(kLeafScalar))}));
    };
    // The first name holds both attributes in DER order, the second holds them reversed. The
    // reversed SET is accepted, and the two issuers compare equal. The third splits the attributes
    // over two SETs.
    const auto a = certificate::decode(certificate_from_tbs(with_issuer(tlv(0x30, tlv(0x31, cat({cn, o}))))));
    const auto b = certificate::decode(certificate_from_tbs(with_issuer(tlv(0x30, tlv(0x31, cat({o, cn}))))));
    const auto c = certificate::decode(certificate_from_tbs(with_issuer(tlv(0x30, cat({tlv(0x31, cn), tlv(0x31, o)})))));
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->issuer, b->issuer);
    EXPECT_FALSE(a->issuer == c->issuer);  // two relative names are not one
    const auto printable = certificate::decode(certificate_from_tbs(with_issuer(
        tlv(0x30, tlv(0x31, tlv(0x30, cat({tlv(0x06, {0x55, 0x04, 0x03}), tlv(0x13, text_bytes("x"))}))))))); 
    const auto utf8 = certificate::decode(certificate_from_tbs(with_issuer(tlv(0x30, tlv(0x31, cn)))));
    EXPECT_FALSE(printable->issuer == utf8->issuer);  // string types are not converted
    // An issuer with no relative names is readable and decodes to an empty list.
    EXPECT_TRUE(certificate::decode(certificate_from_tbs(with_issuer(tlv(0x30, {}))))->issuer.rdns.empty());
}

TEST(StirCertificateDecode, SixtyThreeOpenValuesAndNoMore) {
    // Values nested inside a name attribute: Certificate, TBS, Name, SET, and the
    // attribute SEQUENCE are 5 open; n more SEQUENCEs as its value.
    const auto nested_value = [](unsigned n) {
        // The innermost value is a NULL, which the nesting count below leaves out.
        Bytes v = tlv(0x05, {});
        for (unsigned i = 0; i < n; ++i) v = tlv(0x30, v);
        return v;
    };
    const auto with_value = [](const Bytes& value) {
        const Bytes issuer = tlv(0x30, tlv(0x31, tlv(0x30, cat({tlv(0x06, {0x55, 0x04, 0x03}), value}))));
        return tlv(0x30, cat({tlv(0xA0, der_integer({2})), der_integer({5}), kEcdsaSha256, issuer, kValidity,
                              der_name("leaf"), spki_p256(public_key_of(kLeafScalar))}));
    };
    // 5 + 58 = 63 open values is the deepest nesting that decodes; the next line makes it 64 and
    // must fail.
    EXPECT_TRUE(certificate::decode(certificate_from_tbs(with_value(nested_value(58)))).has_value());
    EXPECT_FALSE(certificate::decode(certificate_from_tbs(with_value(nested_value(59)))).has_value());
    // Inside a value the DER rules still hold: a BOOLEAN of 01 fails there too.
    EXPECT_FALSE(certificate::decode(certificate_from_tbs(with_value(tlv(0x30, tlv(0x01, {0x01}))))).has_value());
}

TEST(StirCertificateSignature, AlgorithmsAndEncodings) {
    CertSpec s = leaf_spec();
    // Adds a NULL parameter to the outer algorithm, where ECDSA with SHA-256 takes none. Decoding
    // lets it through; the signature check refuses it as unsupported.
    s.outer_algorithm = tlv(0x30, cat({tlv(0x06, oid::kEcdsaWithSha256), tlv(0x05, {})}));
    const auto null_param = certificate::decode(build_certificate(s, kCaScalar));
    ASSERT_TRUE(null_param.has_value());
    EXPECT_EQ(certificate::verify_signed_by(*null_param, public_key_of(kCaScalar), 1).error(),
              (ChainError{ChainReason::UnsupportedAlgorithm, 1}));

    s = leaf_spec();
    s.algorithm = tlv(0x30, cat({tlv(0x06, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B}), tlv(0x05, {})}));
    const auto rsa = certificate::decode(build_certificate(s, kCaScalar));
    EXPECT_EQ(certificate::verify_signed_by(*rsa, public_key_of(kCaScalar), 0).error().reason,
              ChainReason::UnsupportedAlgorithm);

    // r of 33 octets after its leading zero is dropped.
    const Bytes tbs = tbs_of(leaf_spec());
    // A P-256 r fits in 32 octets, so this one cannot be a valid signature number whatever its
    // value.
    const Bytes long_r = tlv(0x30, cat({tlv(0x02, cat({{0x00}, Bytes(33, 0x01)})), der_integer({0x01})}));
    // Decoding succeeds because the BIT STRING's content is not looked into until verify_signed_by
    // reads it, where the fault counts as a bad signature.
    const auto bad = certificate::decode(tlv(0x30, cat({tbs, kEcdsaSha256, tlv(0x03, cat({{0x00}, long_r}))})));
    ASSERT_TRUE(bad.has_value());
    EXPECT_EQ(certificate::verify_signed_by(*bad, public_key_of(kCaScalar), 0).error(),
              (ChainError{ChainReason::BadCertificateSignature, 0}));
}

TEST(StirCertificateKey, OnlyP256PointsOnTheCurve) {
    const Bytes pub = public_key_of(kLeafScalar);
    // An uncompressed point is 04, then X in bytes 1 to 32 and Y in bytes 33 to 64. The compressed
    // prefix is 02 for an even Y and 03 for an odd one, so the low bit of byte 64 decides it.
    Bytes compressed{static_cast<std::uint8_t>(0x02 | (pub[64] & 1))};
    compressed.insert(compressed.end(), pub.begin() + 1, pub.begin() + 33);
    Bytes off_curve = pub;
    // Changes Y by one and leaves X alone, so the point no longer satisfies the curve equation.
    off_curve[64] ^= 0x01;
    const auto key_of = [](const Bytes& spki) {
        CertSpec s;
        s.spki = spki;
        return certificate::p256_key(*certificate::decode(build_certificate(s, kCaScalar)));
    };
    // The key comes back in the encoding the certificate used; a compressed point is not expanded.
    EXPECT_EQ(key_of(spki_p256(compressed)), compressed);
    EXPECT_FALSE(key_of(spki_p256(off_curve)).has_value());
    const Bytes secp384 = {0x2B, 0x81, 0x04, 0x00, 0x22};
    // The point is still a good P-256 point, so the curve identifier alone causes the refusal.
    EXPECT_FALSE(key_of(tlv(0x30, cat({tlv(0x30, cat({tlv(0x06, oid::kEcPublicKey), tlv(0x06, secp384)})),
                                      tlv(0x03, cat({{0x00}, pub}))})))
                     .has_value());
    EXPECT_FALSE(key_of(tlv(0x30, cat({tlv(0x30, cat({tlv(0x06, oid::kEcPublicKey), tlv(0x06, oid::kPrime256v1)})),
                                      tlv(0x03, cat({{0x04}, pub}))})))
                     .has_value());  // unused bits
}

}  // namespace
}  // namespace brenvo::stir
