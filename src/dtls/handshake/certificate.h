#pragma once
// What DTLS-SRTP needs around the handshake: a=setup and a=fingerprint values,
// certificate digests, the subject key of a peer certificate, and the DER writers
// the local self-signed certificate is assembled from.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "crypto/der.h"
#include "dtls/handshake/types.h"

namespace brenvo::dtls {

enum class DtlsSetup : std::uint8_t { Active, Passive, Actpass, Holdconn };

// Exact names, ASCII case ignored, no trimming.
std::optional<DtlsSetup> parse_setup(std::string_view text) noexcept;
std::string_view setup_name(DtlsSetup setup) noexcept;

// Who runs which end of the handshake, from the offer's and the answer's a=setup
// (none when the line is absent).
enum class SetupOutcome : std::uint8_t {
    AnswererIsClient,  // answer active
    AnswererIsServer,  // answer passive or absent
    Hold,              // answer holdconn: no endpoint for now
    Refused,           // the pair does not say who starts
};
SetupOutcome setup_outcome(std::optional<DtlsSetup> offer, std::optional<DtlsSetup> answer) noexcept;
// The same, from the texts; a text parse_setup refuses makes the pair refused.
SetupOutcome setup_outcome(std::optional<std::string_view> offer, std::optional<std::string_view> answer) noexcept;
// The DtlsConfig role byte (0 client, 1 server) of one side for a decided outcome.
std::uint8_t setup_role(SetupOutcome outcome, bool is_offerer) noexcept;

enum class FingerprintError : std::uint8_t { Malformed, UnknownHash, WrongLength };

std::string_view hash_name(HashKind kind) noexcept;
std::size_t digest_size(HashKind kind) noexcept;

Result<CertificateFingerprint, FingerprintError> parse_fingerprint(std::string_view text);
// "sha-256 AB:01:..." appended to sink.
void format_fingerprint(const CertificateFingerprint& fingerprint, std::string& sink);

std::vector<std::uint8_t> digest(HashKind kind, ByteView bytes);
// SHA-256 over the DER bytes.
CertificateFingerprint certificate_fingerprint(ByteView der);

using der::DerElement;
using der::DerError;

struct CertificateKeyInfo {
    ByteView algorithm;                  // OBJECT IDENTIFIER content
    std::optional<ByteView> parameters;  // whole element
    ByteView key_bits;                   // BIT STRING content after the unused-bits byte
};

struct PeerPublicKey {
    enum class Kind : std::uint8_t { P256 = 0, Rsa = 1 };
    Kind kind = Kind::P256;
    std::array<std::uint8_t, 65> point{};  // P256: 04 || X || Y
    std::vector<std::uint8_t> modulus;      // Rsa, no leading zero
    std::vector<std::uint8_t> exponent;     // Rsa
    std::vector<std::uint8_t> rsa_spki;     // Rsa, rebuilt for the verifier
};

Result<CertificateKeyInfo, DerError> read_certificate_key(ByteView der);
Result<PeerPublicKey, DerError> read_ec_key(const CertificateKeyInfo& info);
Result<PeerPublicKey, DerError> read_rsa_key(const CertificateKeyInfo& info);
// Modulus and exponent as positive big-endian magnitudes without a leading zero.
Result<PeerPublicKey, DerError> rsa_public_key(ByteView modulus, ByteView exponent);
// rsaEncryption OID: RSA path; any other OID: P-256 path.
Result<PeerPublicKey, DerError> read_peer_key(ByteView certificate_der);

// DER writers: each appends one element, or refuses and leaves out as it was.
Result<void, DerError> der_write_tlv(std::vector<std::uint8_t>& out, std::uint8_t tag, ByteView content);
Result<void, DerError> der_write_integer(std::vector<std::uint8_t>& out, ByteView magnitude);
Result<void, DerError> der_write_bit_string(std::vector<std::uint8_t>& out, ByteView bytes);
Result<void, DerError> der_write_time(std::vector<std::uint8_t>& out, std::uint64_t unix_seconds);
Result<void, DerError> der_write_name(std::vector<std::uint8_t>& out, std::string_view common_name);
Result<void, DerError> der_write_algorithm(std::vector<std::uint8_t>& out);

inline constexpr std::array<std::uint8_t, 7> kOidEcPublicKey = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
inline constexpr std::array<std::uint8_t, 8> kOidPrime256v1 = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
inline constexpr std::array<std::uint8_t, 9> kOidRsaEncryption = {0x2A, 0x86, 0x48, 0x86, 0xF7,
                                                                   0x0D, 0x01, 0x01, 0x01};

}  // namespace brenvo::dtls
