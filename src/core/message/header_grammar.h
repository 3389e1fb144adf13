#pragma once
// Typed readings of header values that are neither URIs nor addresses: CSeq,
// RAck, Event, media types, Subscription-State, challenges and credentials,
// Date, and plain decimal numbers. Each borrows from the value it reads.

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "core/message/address.h"
#include "core/message/grammar_text.h"
#include "core/message/header_text.h"
#include "core/message/raw_message.h"

namespace brenvo::message::header {

struct CSeq {
    std::uint32_t number = 0;
    Method method;
};

struct RAck {
    std::uint32_t response_number = 0;
    std::uint32_t cseq_number = 0;
    Method method;
};

struct Event {
    std::string_view type;
    std::string_view value;
};

struct MediaType {
    std::string_view type;
    std::string_view subtype;
    std::string_view value;
};

struct SubscriptionState {
    enum class State : std::uint8_t { Active, Pending, Terminated, Other };
    State state = State::Other;
    std::string_view text;  // the state as written
    std::string_view value;
};

// A challenge, or credentials: the scheme and the comma-separated parameters.
struct Challenge {
    std::string_view scheme;
    std::string_view params;
};

struct SipDate {
    std::uint16_t year = 0;
    std::uint8_t weekday = 0;  // 0 Monday .. 6 Sunday, as written
    std::uint8_t day = 0;
    std::uint8_t month = 0;  // 1 January .. 12 December
    std::uint8_t hour = 0;
    std::uint8_t minute = 0;
    std::uint8_t second = 0;
    friend bool operator==(const SipDate&, const SipDate&) = default;
};

using grammar::DigitsValue;

Result<CSeq, FieldError> parse_cseq(std::string_view value);
Result<RAck, FieldError> parse_rack(std::string_view value);

Result<Event, FieldError> parse_event(std::string_view value);
// The first id parameter unquoted; empty without a value; none when absent.
std::optional<BorrowedOrOwned> event_id(const Event& e);
bool event_eq(const Event& a, const Event& b);

Result<MediaType, FieldError> parse_media_type(std::string_view value);
std::string_view media_type_params(const MediaType& m) noexcept;
bool media_type_eq(const MediaType& m, std::string_view type, std::string_view subtype) noexcept;

Result<SubscriptionState, FieldError> parse_subscription_state(std::string_view value);
std::optional<BorrowedOrOwned> subscription_reason(const SubscriptionState& s);
// Absent also when the parameter has no value or is not all digits.
std::optional<DigitsValue> subscription_expires(const SubscriptionState& s);
std::optional<DigitsValue> subscription_retry_after(const SubscriptionState& s);

Result<Challenge, FieldError> parse_challenge(std::string_view value);
// The same grammar applied to an Authorization or Proxy-Authorization value.
Result<Challenge, FieldError> check_credentials(std::string_view value);
// The raw value (trimmed, quotes kept) of the first parameter of that name.
std::optional<std::string_view> auth_param(std::string_view params, std::string_view name) noexcept;
Result<std::optional<bool>, FieldError> challenge_stale(const Challenge& c);
std::optional<BorrowedOrOwned> challenge_opaque(const Challenge& c);

Result<SipDate, FieldError> parse_date(std::string_view value);

// Trimmed, one or more decimal digits.
Result<DigitsValue, FieldError> parse_digits(std::string_view text);

}  // namespace brenvo::message::header
