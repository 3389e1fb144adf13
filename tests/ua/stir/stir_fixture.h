/*
 * Builds certificates from the inside out: tlv wraps content in a tag and length, cat joins
 * elements, and the other helpers nest these two into names, times, keys and extensions. A test
 * fills a CertSpec, build_certificate encodes and signs it with the issuer's scalar, and to_pem
 * turns the result into text. Signing is deterministic and the serial is fixed, so equal input
 * gives equal bytes. The helpers don't validate their input, which lets tests build odd
 * certificates but leaves valid scalars and lengths to the caller.
 */
#pragma once
// Test-side builders for caller verification: DER elements, P-256 certificates
// with chosen names, dates and extensions, and signed PASSporTs.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/bytes.h"
#include "crypto/digest.h"
#include "crypto/ecdh.h"
#include "crypto/ecdsa.h"
#include "ua/stir/certificate.h"

namespace brenvo::stir::stir_testing {

using Bytes = std::vector<std::uint8_t>;

// Uses the shortest length form, as DER requires. Two length octets are the most it writes, so
// content must stay below 65536 bytes or the length is cut off.
inline Bytes tlv(std::uint8_t tag, const Bytes& content) {
    Bytes out{tag};
    const std::size_t n = content.size();
    if (n < 128) {
        out.push_back(static_cast<std::uint8_t>(n));
    } else if (n < 256) {
        out.push_back(0x81);
        out.push_back(static_cast<std::uint8_t>(n));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<std::uint8_t>(n >> 8));
        out.push_back(static_cast<std::uint8_t>(n));
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// An empty part adds nothing, which is how callers leave out an optional element.
inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A 32-byte scalar filled with one byte value (never 0 or above the order).
inline Bytes test_scalar(std::uint8_t fill) { return Bytes(32, fill); }

// The scalar must be a valid private key, because the pair is used without a check. The result is
// the 65-byte point that starts with 04.
inline Bytes public_key_of(const Bytes& scalar) {
    auto pair = crypto::P256KeyPair::from_private(scalar);
    const auto& pub = pair->public_sec1_uncompressed();
    return Bytes(pub.begin(), pub.end());
}

// DER wants the shortest signed form. Leading zeros go, but one byte stays so that zero becomes 02
// 01 00; a set top bit gets a 00 in front, so 80 becomes 02 02 00 80 and isn't read as negative.
// The magnitude must not be empty.
inline Bytes der_integer(const Bytes& magnitude) {
    std::size_t i = 0;
    while (i + 1 < magnitude.size() && magnitude[i] == 0) ++i;
    Bytes c(magnitude.begin() + static_cast<std::ptrdiff_t>(i), magnitude.end());
    if (c[0] & 0x80) c.insert(c.begin(), 0x00);
    return tlv(0x02, c);
}

inline Bytes der_time(std::uint64_t t) {
    // Counts days from 1 March of year 0, so the leap day falls at the end of a year. 1735689600
    // is day 20089, which becomes 739557: era 5, day 9072 of it, year 24 and day 306, that is 1
    // January 2025.
    std::int64_t z = static_cast<std::int64_t>(t / 86400) + 719468;
    // 400 Gregorian years always have 146097 days.
    const std::int64_t era = z / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the March-based year before, so they need one added.
    y += m <= 2 ? 1 : 0;
    const std::uint64_t s = t % 86400;
    char buf[32];
    // X.509 uses UTCTime with a two-digit year through 2049 and GeneralizedTime with four digits
    // from 2050 on.
    if (y < 2050) {
        std::snprintf(buf, sizeof buf, "%02d%02u%02u%02u%02u%02uZ", static_cast<int>(y % 100), m, d,
                      static_cast<unsigned>(s / 3600), static_cast<unsigned>(s / 60 % 60), static_cast<unsigned>(s % 60));
        return tlv(0x17, text_bytes(buf));
    }
    std::snprintf(buf, sizeof buf, "%04d%02u%02u%02u%02u%02uZ", static_cast<int>(y), m, d,
                  static_cast<unsigned>(s / 3600), static_cast<unsigned>(s / 60 % 60), static_cast<unsigned>(s % 60));
    return tlv(0x18, text_bytes(buf));
}

// A name with a single commonName: a SEQUENCE of one SET of one attribute, held as a UTF8String.
inline Bytes der_name(std::string_view cn) {
    return tlv(0x30, tlv(0x31, tlv(0x30, cat({tlv(0x06, {0x55, 0x04, 0x03}), tlv(0x0C, text_bytes(cn))}))));
}

// ECDSA algorithm identifiers carry no parameters, not even a NULL.
inline const Bytes kEcdsaSha256 = tlv(0x30, tlv(0x06, oid::kEcdsaWithSha256));
inline const Bytes kEcdsaSha384 = tlv(0x30, tlv(0x06, {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x03}));

inline Bytes spki_p256(const Bytes& pub) {
    // The 00 in front of the point says that the BIT STRING has no unused bits.
    return tlv(0x30, cat({tlv(0x30, cat({tlv(0x06, oid::kEcPublicKey), tlv(0x06, oid::kPrime256v1)})),
                          tlv(0x03, cat({{0x00}, pub}))}));
}

struct TestExtension {
    Oid id;
    bool critical = false;
    Bytes value;  // the DER of the extension's own value
};

inline TestExtension basic_constraints(bool ca, std::optional<unsigned> path_len = std::nullopt) {
    Bytes c;
    // DER leaves out a value equal to its default, so a non-CA gives an empty SEQUENCE unless a
    // path length is set.
    if (ca) c = tlv(0x01, {0xFF});
    // Just one byte of the path length is kept, so it must be at most 255.
    if (path_len) c = cat({c, der_integer({static_cast<std::uint8_t>(*path_len)})});
    return {oid::kBasicConstraints, true, tlv(0x30, c)};
}

// keyUsage with the bits given as the first octet (digitalSignature 0x80, keyCertSign 0x04).
inline TestExtension key_usage(std::uint8_t first_octet) {
    // DER trims trailing zero bits and states how many: 0x80 leaves 7 unused and 0x04 leaves 2.
    // The bound of 7 ends the loop for 0.
    std::uint8_t unused = 0;
    while (unused < 7 && !(first_octet & (1u << unused))) ++unused;
    return {oid::kKeyUsage, true, tlv(0x03, {unused, first_octet})};
}

inline Bytes tn_one(std::string_view number) { return tlv(0xA2, tlv(0x16, text_bytes(number))); }
inline Bytes tn_spc(std::string_view code) { return tlv(0xA0, tlv(0x16, text_bytes(code))); }
inline Bytes tn_range(std::string_view start, std::uint64_t count) {
    Bytes magnitude;
    // Writes all eight bytes, high first; der_integer then drops the zeros, so 1000 ends up as 02
    // 02 03 E8.
    for (int i = 7; i >= 0; --i) magnitude.push_back(static_cast<std::uint8_t>(count >> (8 * i)));
    return tlv(0xA1, tlv(0x30, cat({tlv(0x16, text_bytes(start)), der_integer(magnitude)})));
}
inline TestExtension tn_auth_list(std::initializer_list<Bytes> entries, bool critical = false) {
    return {oid::kTnAuthList, critical, tlv(0x30, cat(entries))};
}

// The defaults describe a ten-year leaf, but subject_public or spki has to be set for the key to
// mean anything.
struct CertSpec {
    std::string subject = "leaf";
    std::string issuer = "ca";
    std::uint64_t not_before = 1735689600;  // 2025-01-01
    std::uint64_t not_after = 2051222400;   // 2035-01-01
    Bytes subject_public;                   // SEC1 point
    Bytes spki;                             // overrides subject_public when set
    // An empty list still writes the extensions element, with nothing in it; nullopt leaves the
    // element out.
    std::optional<std::vector<TestExtension>> extensions = std::vector<TestExtension>{};
    Bytes algorithm = kEcdsaSha256;
    Bytes outer_algorithm;  // when set, differs from the inner one
};

// Converts the raw r and s halves to the form certificates use. Each INTEGER is trimmed or padded
// on its own, so the length varies.
inline Bytes ecdsa_der(const std::array<std::uint8_t, 64>& rs) {
    return tlv(0x30, cat({der_integer(Bytes(rs.begin(), rs.begin() + 32)), der_integer(Bytes(rs.begin() + 32, rs.end()))}));
}

inline Bytes tbs_of(const CertSpec& spec) {
    Bytes exts;
    if (spec.extensions) {
        Bytes list;
        for (const auto& e : *spec.extensions) {
            // The critical flag is written only when true, since false is the default and DER
            // omits it.
            list = cat({list, tlv(0x30, cat({tlv(0x06, e.id), e.critical ? tlv(0x01, {0xFF}) : Bytes{}, tlv(0x04, e.value)}))});
        }
        exts = tlv(0xA3, tlv(0x30, list));
    }
    // The fields stand in the order X.509 fixes. Version 2 means v3, which extensions need.
    return tlv(0x30, cat({tlv(0xA0, der_integer({2})), der_integer({0x01, 0x23}), spec.algorithm, der_name(spec.issuer),
                          tlv(0x30, cat({der_time(spec.not_before), der_time(spec.not_after)})), der_name(spec.subject),
                          spec.spki.empty() ? spki_p256(spec.subject_public) : spec.spki, exts}));
}

inline Bytes build_certificate(const CertSpec& spec, const Bytes& issuer_scalar) {
    const Bytes tbs = tbs_of(spec);
    // The hash is SHA-256 whatever spec.algorithm says, so another algorithm there gives a
    // certificate whose label doesn't match its signature.
    const auto digest = digest::sha256(tbs);
    const auto rs = crypto::ecdsa::sign_deterministic(issuer_scalar, digest).value();
    const Bytes sig = ecdsa_der(rs);
    // The outer algorithm lies outside the signed bytes, so it can differ from the inner one while
    // the signature still verifies.
    return tlv(0x30, cat({tbs, spec.outer_algorithm.empty() ? spec.algorithm : spec.outer_algorithm,
                          tlv(0x03, cat({{0x00}, sig}))}));
}

inline std::string to_pem(const Bytes& der) {
    const std::string b64 = base64_encode(der);
    std::string out = "-----BEGIN CERTIFICATE-----\n";
    for (std::size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
    return out + "-----END CERTIFICATE-----\n";
}

}  // namespace brenvo::stir::stir_testing
