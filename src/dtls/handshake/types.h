#pragma once
// Values shared by every layer of the DTLS 1.2 endpoint: error codes, states,
// events, the SRTP keying material and certificate fingerprints.

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/secret.h"

namespace brenvo::dtls {

// The endpoint's one-byte error code; dtls::fail sends the alert alert_for() names.
enum class DtlsErrorCode : std::uint8_t {
    BadCertificate = 0,
    UnsupportedCertificate = 1,
    NoCertificate = 2,
    MissingExtension = 3,
    NoSrtpProfile = 4,
    NoCommonParameters = 5,
    ProtocolVersion = 6,
    IllegalParameter = 7,
    UnsupportedExtension = 8,
    BadRenegotiationInfo = 9,
    BadSignature = 10,
    BadFinished = 11,
    UnexpectedMessage = 12,
    DecodeError = 13,
    PeerAlert = 14,
    Timeout = 15,
    Internal = 16,
};

std::string_view to_string(DtlsErrorCode code) noexcept;

// A failure with its diagnostic detail byte (the inner code for Internal).
struct DtlsFailure {
    DtlsErrorCode code;
    std::uint8_t detail = 0;
    friend bool operator==(const DtlsFailure&, const DtlsFailure&) = default;
};

enum class DtlsState : std::uint8_t { Handshaking = 0, Connected = 1, Failed = 2, Closed = 3 };

enum class HashKind : std::uint8_t { Sha1 = 0, Sha256 = 1, Sha384 = 2, Sha512 = 3 };

struct CertificateFingerprint {
    std::vector<std::uint8_t> digest;
    HashKind kind = HashKind::Sha256;
    friend bool operator==(const CertificateFingerprint&, const CertificateFingerprint&) = default;
};

// The DTLS-SRTP exporter output. Every vector is wiped when released.
struct SrtpKeyingMaterial {
    std::uint16_t profile = 0;
    SecretBytes client_key;
    SecretBytes server_key;
    SecretBytes client_salt;
    SecretBytes server_salt;
};

struct DtlsEvent {
    enum class Kind : std::uint8_t { Connected, ApplicationData, Failed, Closed };
    Kind kind;
    SrtpKeyingMaterial keys;              // Connected
    std::uint8_t role = 0;                // Connected: the configured role byte
    std::vector<std::uint8_t> data;       // ApplicationData
    DtlsFailure failure{DtlsErrorCode::Internal, 0};  // Failed
};

// Content types of the record layer.
inline constexpr std::uint8_t kChangeCipherSpec = 20;
inline constexpr std::uint8_t kAlert = 21;
inline constexpr std::uint8_t kHandshake = 22;
inline constexpr std::uint8_t kApplicationData = 23;

// Handshake message types.
inline constexpr std::uint8_t kHelloRequest = 0;
inline constexpr std::uint8_t kClientHello = 1;
inline constexpr std::uint8_t kServerHello = 2;
inline constexpr std::uint8_t kHelloVerifyRequest = 3;
inline constexpr std::uint8_t kCertificate = 11;
inline constexpr std::uint8_t kServerKeyExchange = 12;
inline constexpr std::uint8_t kCertificateRequest = 13;
inline constexpr std::uint8_t kServerHelloDone = 14;
inline constexpr std::uint8_t kCertificateVerify = 15;
inline constexpr std::uint8_t kClientKeyExchange = 16;
inline constexpr std::uint8_t kFinished = 20;

inline constexpr std::uint16_t kSuiteEcdheEcdsaAes128Gcm = 0xC02B;
inline constexpr std::uint16_t kSuiteEcdheRsaAes128Gcm = 0xC02F;

inline constexpr std::uint64_t kMaxSequence = (std::uint64_t{1} << 48) - 1;

}  // namespace brenvo::dtls
