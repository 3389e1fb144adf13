#pragma once
// X.509 certificates (RFC 5280) as caller verification reads them: the structure
// and its values, owned; no extension is interpreted here.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "ua/stir/error.h"

namespace brenvo::stir {

inline constexpr std::size_t kMaxCertificateBytes = 16384;

using Oid = std::vector<std::uint8_t>;  // DER content octets

struct AnyValue {
    std::uint8_t tag = 0;  // the whole tag byte: class, constructed flag and number
    std::vector<std::uint8_t> content;
    friend bool operator==(const AnyValue&, const AnyValue&) = default;
};

struct AlgorithmIdentifier {
    Oid algorithm;
    std::optional<AnyValue> parameters;
    friend bool operator==(const AlgorithmIdentifier&, const AlgorithmIdentifier&) = default;
};

struct BitString {
    std::uint8_t unused_bits = 0;
    std::vector<std::uint8_t> bytes;
    friend bool operator==(const BitString&, const BitString&) = default;
};

struct NameAttribute {
    Oid attribute_type;
    AnyValue value;
    friend bool operator==(const NameAttribute&, const NameAttribute&) = default;
};

// RDNSequence; the attributes of each relative name in DER (SET OF) order.
struct Name {
    std::vector<std::vector<NameAttribute>> rdns;
    friend bool operator==(const Name&, const Name&) = default;
};

struct CertificateExtension {
    Oid extn_id;
    bool critical = false;
    std::vector<std::uint8_t> extn_value;
};

struct Certificate {
    std::uint8_t version = 0;
    std::vector<std::uint8_t> serial_number;
    AlgorithmIdentifier tbs_signature_algorithm;
    Name issuer;
    std::uint64_t not_before = 0;
    std::uint64_t not_after = 0;
    Name subject;
    AlgorithmIdentifier public_key_algorithm;
    BitString public_key;
    std::optional<BitString> issuer_unique_id;
    std::optional<BitString> subject_unique_id;
    std::optional<std::vector<CertificateExtension>> extensions;
    AlgorithmIdentifier signature_algorithm;
    BitString signature_value;
    std::vector<std::uint8_t> tbs_bytes;
};

enum class CertificateError : std::uint8_t { TooLarge, Unreadable };

using P256Key = std::vector<std::uint8_t>;  // SEC1, uncompressed (65) or compressed (33)

namespace oid {
inline const Oid kEcPublicKey = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
inline const Oid kPrime256v1 = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
inline const Oid kEcdsaWithSha256 = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02};
inline const Oid kTnAuthList = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x01, 0x1A};
inline const Oid kBasicConstraints = {0x55, 0x1D, 0x13};
inline const Oid kKeyUsage = {0x55, 0x1D, 0x0F};
}  // namespace oid

// Calendar helpers shared with the Date reader.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) noexcept;
bool is_leap_year(std::int64_t year) noexcept;

namespace certificate {

Result<Certificate, CertificateError> decode(ByteView der);
// The subject key when it is a P-256 key (uncompressed or compressed SEC1 on
// the curve, the identity refused); none otherwise.
std::optional<P256Key> p256_key(const Certificate& cert);
// The certificate's ECDSA P-256 / SHA-256 signature checked with the issuer's key.
Result<void, ChainError> verify_signed_by(const Certificate& cert, const P256Key& issuer_key, std::uint64_t depth);

}  // namespace certificate
}  // namespace brenvo::stir
