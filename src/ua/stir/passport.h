#pragma once
// Reading one Identity header field into a checked PASSporT (RFC 8224, RFC 8225,
// RFC 8588), the INVITE's Date, and the freshness rule of RFC 8224 section 6.2.1.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/message/raw_message.h"
#include "ua/stir/error.h"
#include "ua/stir/json.h"
#include "ua/stir/number.h"

namespace brenvo::stir {

using Es256Signature = std::array<std::uint8_t, 64>;  // r then s, 32 bytes each

inline constexpr std::uint64_t kDefaultFreshnessSeconds = 60;

struct Passport {
    std::string info;
    bool shaken = false;
    std::uint64_t iat = 0;
    std::string orig;
    PassportDest dest;
    std::optional<Attestation> attestation;
    std::optional<Origid> origid;
    std::string signing_input;
    Es256Signature signature{};
    std::optional<std::uint64_t> date;
    std::uint64_t freshness_seconds = kDefaultFreshnessSeconds;
    bool accept_service_provider_codes = false;

    std::string debug() const;
};

// The claim fields read from a claims text.
struct PassportClaimFields {
    std::uint64_t iat = 0;
    std::string orig;
    PassportDest dest;
    std::optional<Attestation> attestation;
    std::optional<Origid> origid;
};

inline constexpr std::string_view kFetchableSchemes[] = {"https"};

// `value` is the field value, already trimmed.
Result<Passport, StirError> decode_passport(std::string_view value, std::span<const std::string_view> fetchable_schemes,
                                            std::uint64_t freshness_seconds, bool accept_service_provider_codes,
                                            const PassportClaims* rebuild_claims);
Result<PassportClaimFields, StirError> read_claims(std::string_view claims_json, bool shaken);
std::optional<std::uint64_t> read_date(const message::RawMessage& invite);
// The RFC 1123 date of a Date header value.
std::optional<std::uint64_t> read_date_value(std::string_view value);
// The second written as a Date header value: "Thu, 01 Jan 1970 00:00:00 GMT".
std::string date_value(std::uint64_t unix_seconds);
std::optional<Origid> read_origid(std::string_view text);
// iat against now, then the Date against now and iat, each within the window.
Result<void, StirError> check_freshness(const Passport& passport, std::uint64_t now);

// Whether r and s both lie in [1, n-1] (n the order of P-256).
bool es256_scalars_in_range(const Es256Signature& signature) noexcept;
// The signature with s replaced by min(s, n - s): both verify, so a replay
// check compares this form.
Es256Signature es256_low_s(const Es256Signature& signature) noexcept;

}  // namespace brenvo::stir
