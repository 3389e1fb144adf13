/*
 * Holds the data that passes between the PASSporT check and the handling of the call. make_verdict
 * takes a CheckResult, either an error or a verified PASSporT, together with the parties the
 * request names, and returns a CallerVerification. Its optional fields are filled according to the
 * outcome.
 */
#pragma once
// The verdict on an incoming call: valid, invalid or absent, why, and the RFC
// 8224 section 6.2.2 response a refusing account sends.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ua/stir/chain.h"
#include "ua/stir/error.h"

namespace brenvo::stir {

// Absent also covers a call whose PASSporTs all use unsupported extensions.
enum class VerificationOutcome : std::uint8_t { Valid, Invalid, Absent };

enum class VerificationFailure : std::uint8_t {
    NoIdentity,
    UnsupportedPpt,
    Malformed,
    UnsupportedAlgorithm,
    Stale,
    CertificateUnavailable,
    CertificateUnreadable,
    Untrusted,
    Expired,
    InvalidChain,
    BadSignature,
    NumberNotCovered,
    OrigMismatch,
    DestMismatch,
};
std::string_view message(VerificationFailure f) noexcept;
std::string_view name(VerificationFailure f) noexcept;

struct StirResponse {
    std::uint16_t code = 0;
    std::string reason;
    friend bool operator==(const StirResponse&, const StirResponse&) = default;
};

// Valid fills attestation, orig, certificate_url and, if signed, origid. The other outcomes fill
// failure, detail and response, and a mismatch adds certificate_url.
struct CallerVerification {
    VerificationOutcome outcome = VerificationOutcome::Absent;
    std::optional<VerificationFailure> failure;
    std::optional<std::string> detail;
    std::optional<Attestation> attestation;
    std::optional<std::string> orig;
    std::optional<std::string> origid;
    std::optional<std::string> certificate_url;
    std::optional<StirResponse> response;
    // publish_verdict sets this, and only in Refuse mode.
    bool refused = false;

    std::string debug() const;
};

// The kind takes part in equality, so a number and a URI with the same text are two destinations.
struct RequestDestination {
    enum class Kind : std::uint8_t { Tn, Uri };
    Kind kind = Kind::Tn;
    std::string text;
    friend bool operator==(const RequestDestination&, const RequestDestination&) = default;
};

// What the verdict compares a valid PASSporT with.
struct RequestParties {
    std::vector<RequestDestination> request_destinations;
    // Empty when no number was found, which turns a verified PASSporT into an OrigMismatch.
    std::optional<std::string> request_orig;
};

using CheckResult = std::variant<StirError, VerifiedPassport>;

CallerVerification make_verdict(const CheckResult& result, const RequestParties& request);

}  // namespace brenvo::stir
