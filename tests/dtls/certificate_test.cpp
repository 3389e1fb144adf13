/*
 * Checks role negotiation, fingerprint text, the DER writers and readers, and the extraction of
 * public keys from certificates, mostly with tables of inputs and expected results. The
 * certificate tests feed read_peer_key both a regular certificate and ones composed by
 * certificate_with, where the key, algorithm, version or extensions vary. The tests share no
 * state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "base/hex.h"
#include "dtls/handshake/certificate.h"
#include "support.h"

namespace brenvo::dtls {
namespace {

using test::Bytes;

Bytes h(std::string_view text) { return hex_decode(text).value(); }

TEST(Setup, ParsesExactNamesInAnyCase) {
    EXPECT_EQ(parse_setup("Active"), DtlsSetup::Active);
    EXPECT_EQ(parse_setup("ACTPASS"), DtlsSetup::Actpass);
    EXPECT_EQ(parse_setup("holdconn"), DtlsSetup::Holdconn);
    EXPECT_EQ(parse_setup("passive"), DtlsSetup::Passive);
    // Near misses: prefixes of valid words and stray spaces. The whole text has to match, with no
    // trimming.
    for (const char* bad : {"active ", "act", "holdcon", "", " passive"}) EXPECT_FALSE(parse_setup(bad)) << bad;
}

TEST(Setup, RolesFromTheOfferAndAnswer) {
    using O = std::optional<std::string_view>;
    struct Case {
        O offer;
        O answer;
        SetupOutcome outcome;
    };
    // An absent value, nullopt, acts as a default: a missing offer gives the same results as
    // "active" and a missing answer the same as "passive". So absent/active is refused like
    // active/active, and absent/absent makes the answerer the server like active/passive.
    const Case cases[] = {
        {"actpass", "active", SetupOutcome::AnswererIsClient},
        {"passive", "active", SetupOutcome::AnswererIsClient},
        {"active", "active", SetupOutcome::Refused},
        {std::nullopt, "active", SetupOutcome::Refused},
        {"actpass", "passive", SetupOutcome::AnswererIsServer},
        {"active", "passive", SetupOutcome::AnswererIsServer},
        {"passive", "passive", SetupOutcome::Refused},
        {"actpass", std::nullopt, SetupOutcome::AnswererIsServer},
        {std::nullopt, std::nullopt, SetupOutcome::AnswererIsServer},
        {"actpass", "actpass", SetupOutcome::Refused},
        {"actpass", "holdconn", SetupOutcome::Hold},
        {"actpass", "bogus", SetupOutcome::Refused},
        {"bogus", "active", SetupOutcome::Refused},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(setup_outcome(c.offer, c.answer), c.outcome)
            << c.offer.value_or("-") << " / " << c.answer.value_or("-");
    }
    // For one outcome the two values of the flag must give different roles, or both ends would
    // take the same side of the handshake.
    EXPECT_EQ(setup_role(SetupOutcome::AnswererIsClient, true), 1);
    EXPECT_EQ(setup_role(SetupOutcome::AnswererIsClient, false), 0);
    EXPECT_EQ(setup_role(SetupOutcome::AnswererIsServer, true), 0);
    EXPECT_EQ(setup_role(SetupOutcome::AnswererIsServer, false), 1);
}

TEST(Fingerprint, ParseAndFormat) {
    std::string pairs;
    // Gives "0F:aB:0F:aB..." in mixed case: 32 pairs and 31 colons, 95 characters.
    for (int i = 0; i < 32; ++i) pairs += (i ? ":" : "") + std::string(i % 2 ? "aB" : "0F");
    auto fp = parse_fingerprint("SHA-256 " + pairs);
    ASSERT_TRUE(fp.has_value());
    EXPECT_EQ(fp->kind, HashKind::Sha256);
    EXPECT_EQ(fp->digest[0], 0x0F);
    EXPECT_EQ(fp->digest[1], 0xAB);
    std::string text;
    format_fingerprint(*fp, text);
    // Eight characters for "sha-256 " including the space, then the 95 of the pairs.
    EXPECT_EQ(text.size(), 8u + 95u);

    // Dropping the first "0F:" leaves 31 well-formed bytes, so only the length can be at fault.
    const std::string short_pairs = pairs.substr(3);
    struct Case {
        std::string text;
        FingerprintError error;
    };
    // The insertion at offset 6 makes the third group "00F", three digits long, and the
    // replacement at offset 3 makes the second group "GB". The last entry starts with a space,
    // which leaves the hash name empty.
    const Case cases[] = {
        {"sha-256 " + short_pairs, FingerprintError::WrongLength},
        {"sha-256 " + pairs + ":", FingerprintError::Malformed},
        {"sha-256  " + pairs, FingerprintError::Malformed},
        {"sha-256 " + pairs.substr(0, 6) + "0" + pairs.substr(6), FingerprintError::Malformed},
        {"sha-256 " + pairs.substr(0, 3) + "G" + pairs.substr(4), FingerprintError::Malformed},
        {"md5 " + pairs, FingerprintError::UnknownHash},
        {"sha-256", FingerprintError::Malformed},
        {" " + pairs, FingerprintError::Malformed},
    };
    for (const auto& c : cases) {
        auto r = parse_fingerprint(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text;
    }
    // Leading zeros and upper-case digits must survive. The formatter prints the bytes it is
    // given, here three, without requiring the full digest length of the hash.
    std::string small;
    format_fingerprint(CertificateFingerprint{{0x00, 0x0A, 0xFF}, HashKind::Sha1}, small);
    EXPECT_EQ(small, "sha-1 00:0A:FF");
}

TEST(DerWrite, IntegersLengthsAndTimes) {
    Bytes out;
    // The two leading zeros are dropped, leaving 80 01. One zero then goes back in front, since a
    // set top bit would make the number negative, so the content is three bytes.
    ASSERT_TRUE(der_write_integer(out, h("00008001")));
    EXPECT_EQ(out, h("0203008001"));
    out.clear();
    // Zero keeps one byte, as an INTEGER may not have empty content.
    ASSERT_TRUE(der_write_integer(out, h("0000")));
    EXPECT_EQ(out, h("020100"));
    // Sizes at the steps of the length encoding: 127 fits in the single byte 7f, 128 needs 81 80,
    // and 256 needs 82 01 00.
    for (auto [n, header] : {std::pair{127u, "047f"}, std::pair{128u, "048180"}, std::pair{256u, "04820100"}}) {
        out.clear();
        ASSERT_TRUE(der_write_tlv(out, 0x04, Bytes(n, 0)));
        EXPECT_EQ(hex_lower(ByteView(out).first(out.size() - n)), header);
    }
    struct TimeCase {
        std::uint64_t seconds;
        const char* text;
        std::uint8_t tag;
    };
    // Tag 0x17 is UTCTime with a two-digit year, and 0x18 is GeneralizedTime with four digits. The
    // switch comes at 2050: one second earlier still gives "49". The February case checks that
    // 2000, though a century year, has a leap day.
    const TimeCase times[] = {
        {0, "700101000000Z", 0x17},
        {2524608000, "20500101000000Z", 0x18},     // 2050-01-01
        {951696000 + 86400, "000229000000Z", 0x17},  // the day after 2000-02-28
        {2524607999, "491231235959Z", 0x17},
    };
    for (const auto& t : times) {
        out.clear();
        ASSERT_TRUE(der_write_time(out, t.seconds));
        EXPECT_EQ(out[0], t.tag);
        // Skips the tag and the single length byte.
        EXPECT_EQ(std::string(out.begin() + 2, out.end()), t.text);
    }
    // The buffer starts with content to show that a refused write leaves it as it was. Four digits
    // cannot hold the year 10000.
    out = {1, 2};
    EXPECT_FALSE(der_write_time(out, 253402300800));  // year 10000
    EXPECT_EQ(out, (Bytes{1, 2}));
}

TEST(DerRead, RefusesNonMinimalAndTruncatedLengths) {
    struct Case {
        const char* hex;
        std::optional<DerError> error;
    };
    // 1f announces a tag number in further bytes, and 80 is the indefinite length, which DER
    // forbids. 85 asks for five length bytes, while 82 asks for two and finds none. Length 10 fits
    // the short form, so both 81 0a and 82 00 0a are non-minimal. The last entry promises two
    // content bytes and has one.
    const Case cases[] = {
        {"0400", std::nullopt},       {"", DerError::Truncated},         {"1f00", DerError::Malformed},
        {"04", DerError::Truncated},  {"0480", DerError::Malformed},     {"048500000000", DerError::LengthTooLong},
        {"0482", DerError::Truncated}, {"04810a", DerError::Malformed},  {"0482000a", DerError::Malformed},
        {"0402aa", DerError::Truncated},
    };
    for (const auto& c : cases) {
        const Bytes bytes = h(c.hex);
        ByteView cursor(bytes);
        auto r = der::read_any(cursor);
        if (c.error) {
            ASSERT_FALSE(r.has_value()) << c.hex;
            EXPECT_EQ(r.error(), *c.error) << c.hex;
        } else {
            EXPECT_TRUE(r.has_value()) << c.hex;
        }
    }
    // The tag asked for is second in the input, so it counts as absent at the cursor. That is no
    // error, and all four bytes must remain for the reader of the next field.
    const Bytes two = h("0400" "0500");
    ByteView cursor(two);
    auto none = der::read_optional(cursor, 0x05);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
    EXPECT_EQ(cursor.size(), 4u);
}

// Rebuilds our certificate with one part changed.
Bytes certificate_with(const DtlsPrivateKey& key, ByteView algorithm_fields, ByteView key_bits, bool with_version,
                       bool with_extensions) {
    Bytes tbs_fields;
    if (with_version) {
        Bytes v;
        // EXPECT is used throughout because ASSERT macros return without a value and do not
        // compile in a function that returns one.
        EXPECT_TRUE(der_write_integer(v, Bytes{2}));
        EXPECT_TRUE(der_write_tlv(tbs_fields, 0xA0, v));
    }
    EXPECT_TRUE(der_write_integer(tbs_fields, Bytes{1}));
    EXPECT_TRUE(der_write_algorithm(tbs_fields));
    EXPECT_TRUE(der_write_name(tbs_fields, "x"));
    Bytes times;
    EXPECT_TRUE(der_write_time(times, 0));
    EXPECT_TRUE(der_write_time(times, 1));
    EXPECT_TRUE(der_write_tlv(tbs_fields, 0x30, times));
    EXPECT_TRUE(der_write_name(tbs_fields, "x"));
    Bytes spki;
    EXPECT_TRUE(der_write_tlv(spki, 0x30, algorithm_fields));
    EXPECT_TRUE(der_write_bit_string(spki, key_bits));
    EXPECT_TRUE(der_write_tlv(tbs_fields, 0x30, spki));
    if (with_extensions) {
        EXPECT_TRUE(der_write_tlv(tbs_fields, 0xA3, Bytes{0x30, 0x00}));
    }
    Bytes cert_fields;
    EXPECT_TRUE(der_write_tlv(cert_fields, 0x30, tbs_fields));
    EXPECT_TRUE(der_write_algorithm(cert_fields));
    // A two-byte filler stands in the signature's place. The key reader still accepts such a
    // certificate below, so these cases are about reading the key, not about verifying signatures.
    EXPECT_TRUE(der_write_bit_string(cert_fields, Bytes{0x30, 0x00}));
    (void)key;
    Bytes cert;
    EXPECT_TRUE(der_write_tlv(cert, 0x30, cert_fields));
    return cert;
}

TEST(CertificateKey, ReadsOursAndRefusesVariants) {
    const test::Identity id = test::make_identity("reader");
    auto key = read_peer_key(id.certificate);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->kind, PeerPublicKey::Kind::P256);
    EXPECT_TRUE(std::ranges::equal(key->point, id.key.public_point));

    Bytes ec_alg;
    ASSERT_TRUE(der_write_tlv(ec_alg, 0x06, kOidEcPublicKey));
    ASSERT_TRUE(der_write_tlv(ec_alg, 0x06, kOidPrime256v1));
    Bytes p384_alg;
    ASSERT_TRUE(der_write_tlv(p384_alg, 0x06, kOidEcPublicKey));
    // The same key algorithm with another curve identifier. The point stays on P-256, so the
    // refusal has to come from the curve identifier.
    ASSERT_TRUE(der_write_tlv(p384_alg, 0x06, h("2b81040022")));
    const ByteView point(id.key.public_point);
    Bytes compressed(point.begin(), point.begin() + 33);
    // The compressed form is x behind a prefix of 02 or 03, which gives the parity of y. That
    // parity is the low bit of the last of the 65 point bytes.
    compressed[0] = 0x02 | (point[64] & 1);

    EXPECT_TRUE(read_peer_key(certificate_with(id.key, ec_alg, point, true, true)).has_value());
    // One byte short, so y is incomplete.
    EXPECT_FALSE(read_peer_key(certificate_with(id.key, ec_alg, point.first(64), true, false)).has_value());
    EXPECT_FALSE(read_peer_key(certificate_with(id.key, ec_alg, compressed, true, false)).has_value());
    EXPECT_FALSE(read_peer_key(certificate_with(id.key, p384_alg, point, true, false)).has_value());
    // A certificate without a version field counts as version 1, which has no extensions, yet this
    // one carries them.
    EXPECT_FALSE(read_peer_key(certificate_with(id.key, ec_alg, point, false, true)).has_value());
    Bytes off_curve(point.begin(), point.end());
    // Changing the low bit of y keeps the prefix and the length valid, so only testing the curve
    // equation can reveal this point.
    off_curve[64] ^= 1;
    EXPECT_FALSE(read_peer_key(certificate_with(id.key, ec_alg, off_curve, true, false)).has_value());
    Bytes trailing = id.certificate;
    trailing.push_back(0);
    auto r = read_certificate_key(trailing);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), DerError::TrailingData);
}

TEST(CertificateKey, RsaKeySizesAndMinimalIntegers) {
    Bytes rsa_alg;
    ASSERT_TRUE(der_write_tlv(rsa_alg, 0x06, kOidRsaEncryption));
    // RSA takes an explicit NULL as its parameters, where the EC algorithm names a curve.
    ASSERT_TRUE(der_write_tlv(rsa_alg, 0x05, {}));
    auto rsa_bits = [](std::size_t modulus_bytes, bool extra_zero) {
        Bytes modulus(modulus_bytes, 0x5A);
        // The set top bit gives the modulus its full size, 2048 bits for 256 bytes, and the last
        // byte makes it odd.
        modulus[0] = 0xC1;
        modulus.back() = 0x01;
        Bytes ints;
        if (extra_zero) {
            // Written as a raw element because der_write_integer would strip the zero. The top bit
            // of 7F is clear, so the 00 before it is not needed as a sign byte and the integer is
            // non-minimal.
            Bytes content = {0x00, 0x7F};
            content.insert(content.end(), modulus.begin(), modulus.end());
            EXPECT_TRUE(der_write_tlv(ints, 0x02, content));
        } else {
            EXPECT_TRUE(der_write_integer(ints, modulus));
        }
        EXPECT_TRUE(der_write_integer(ints, Bytes{0x01, 0x00, 0x01}));
        Bytes seq;
        EXPECT_TRUE(der_write_tlv(seq, 0x30, ints));
        return seq;
    };
    const DtlsPrivateKey unused = test::key_from_label("rsa");
    auto good = read_peer_key(certificate_with(unused, rsa_alg, rsa_bits(256, false), true, false));
    ASSERT_TRUE(good.has_value());
    EXPECT_EQ(good->kind, PeerPublicKey::Kind::Rsa);
    // The sign byte that the writer puts before C1 is not part of the modulus, so the size is 256
    // and not 257.
    EXPECT_EQ(good->modulus.size(), 256u);
    // 128 bytes make a 1024-bit modulus, which is well-formed but refused for its size.
    auto small = read_peer_key(certificate_with(unused, rsa_alg, rsa_bits(128, false), true, false));
    ASSERT_FALSE(small.has_value());
    EXPECT_EQ(small.error(), DerError::KeySize);
    auto padded = read_peer_key(certificate_with(unused, rsa_alg, rsa_bits(256, true), true, false));
    ASSERT_FALSE(padded.has_value());
    EXPECT_EQ(padded.error(), DerError::Malformed);
}

}  // namespace
}  // namespace brenvo::dtls
