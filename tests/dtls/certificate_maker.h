/*
 * Derives P-256 keys by hashing a label and builds certificates signed with the same key that they
 * carry. A caller gets a key from the first function and passes it to the second, so equal labels
 * lead to equal keys on each run. The certificate is composed from the inside out: the content of
 * each element is written to its own buffer first, because its length has to precede it.
 */
#pragma once
// Self-signed P-256 certificates assembled from the DER writers the way the media
// session composes its own, and deterministic keys, for tests and fuzz targets.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "crypto/digest.h"
#include "dtls/handshake/endpoint.h"

namespace brenvo::dtls::test {

// The first valid scalar among SHA-256(label + i).
inline DtlsPrivateKey key_from_label(const std::string& label) {
    // A digest that is zero or not below the group order is no valid scalar, so the counter moves
    // on from label + "0" to label + "1" and so forth.
    for (int i = 0;; ++i) {
        const auto d = digest::sha256(as_bytes(label + std::to_string(i)));
        if (auto key = DtlsPrivateKey::from_scalar(d)) return std::move(*key);
    }
}

// Empty when a writer refuses (never for these inputs).
inline std::vector<std::uint8_t> self_signed_certificate(const DtlsPrivateKey& key, const std::string& common_name,
                                                         std::uint64_t not_before = 1700000000,
                                                         std::uint64_t not_after = 1900000000) {
    using Bytes = std::vector<std::uint8_t>;
    // X.509 counts versions from zero, so 2 means version 3.
    static constexpr std::array<std::uint8_t, 1> kVersion3 = {2};
    static constexpr std::array<std::uint8_t, 8> kSerial = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    Bytes version_int, tbs_fields, times, alg_fields, spki_fields, tbs, cert_fields, cert;
    // The order of the calls is the field order of the signed part, and && stops at the first
    // refusal. The same name goes in as issuer and as subject.
    bool ok = der_write_integer(version_int, kVersion3) && der_write_tlv(tbs_fields, 0xA0, version_int) &&
              der_write_integer(tbs_fields, kSerial) && der_write_algorithm(tbs_fields) &&
              der_write_name(tbs_fields, common_name) && der_write_time(times, not_before) &&
              der_write_time(times, not_after) && der_write_tlv(tbs_fields, 0x30, times) &&
              der_write_name(tbs_fields, common_name) && der_write_tlv(alg_fields, 0x06, kOidEcPublicKey) &&
              der_write_tlv(alg_fields, 0x06, kOidPrime256v1) && der_write_tlv(spki_fields, 0x30, alg_fields) &&
              der_write_bit_string(spki_fields, key.public_point) && der_write_tlv(tbs_fields, 0x30, spki_fields) &&
              der_write_tlv(tbs, 0x30, tbs_fields);
    // The hash covers the whole signed element with its tag and length, not just its fields.
    const auto signature = ok ? sign_digest(key, digest::sha256(tbs)) : std::nullopt;
    cert_fields = tbs;
    ok = ok && signature && der_write_algorithm(cert_fields) && der_write_bit_string(cert_fields, *signature) &&
         der_write_tlv(cert, 0x30, cert_fields);
    return ok ? cert : Bytes{};
}

}  // namespace brenvo::dtls::test
