#pragma once
// Certificate pins: an account may trust exactly one TLS certificate, named by
// the SHA-256 of its DER encoding. The pin text is read here, and a presented
// certificate is checked against it, with its validity dates read on the way
// (just enough DER to reach the X.509 Validity).

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"

namespace brenvo::sdp {

struct CertificatePin {
    std::array<std::uint8_t, 32> bytes{};
    friend bool operator==(const CertificatePin&, const CertificatePin&) = default;
};

struct PinError {
    enum class Kind : std::uint8_t { NotHex, NotSha256 };
    Kind kind = Kind::NotHex;
    std::string_view message() const noexcept;
    friend bool operator==(const PinError&, const PinError&) = default;
};

// A mismatch, or a match with the dates when both could be read (Unix seconds).
struct CertificateCheck {
    bool matches = false;
    std::optional<std::int64_t> not_before;
    std::optional<std::int64_t> not_after;
    bool expired = false;        // now is after not_after
    bool not_yet_valid = false;  // now is before not_before
    friend bool operator==(const CertificateCheck&, const CertificateCheck&) = default;
};

namespace pin {

// 32 hexadecimal byte pairs, colons and spaces anywhere, after an optional
// "SHA256 Fingerprint=", "sha-256 " or "sha256=" (any case).
Result<CertificatePin, PinError> parse(std::string_view text);
// SHA-256 of the bytes against the pin, all 32 bytes looked at.
bool matches(const CertificatePin& pin, ByteView certificate_der) noexcept;
CertificateCheck check_certificate(const CertificatePin& pin, ByteView certificate_der, std::int64_t now);

// notBefore and notAfter of an X.509 certificate; none when the walk fails.
struct Validity {
    std::int64_t not_before = 0;
    std::int64_t not_after = 0;
    friend bool operator==(const Validity&, const Validity&) = default;
};
std::optional<Validity> read_validity(ByteView certificate_der) noexcept;
// One UTCTime (tag 23) or GeneralizedTime (tag 24) value in Unix seconds.
std::optional<std::int64_t> read_time(std::uint8_t tag, std::string_view text) noexcept;

}  // namespace pin

// The name the account configuration uses for the same reader.
inline Result<CertificatePin, PinError> parse_certificate_pin(std::string_view text) { return pin::parse(text); }

}  // namespace brenvo::sdp
