#pragma once
// Typed readings of single fields of a message. Callers ask for one field and
// get its value or the FieldError saying why not; nothing is cached, every call
// finds the lines again and every result borrows the message's bytes.

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "base/result.h"
#include "core/message/address.h"
#include "core/message/header_grammar.h"
#include "core/message/raw_message.h"
#include "core/message/uri.h"

namespace brenvo::message {

// Single-valued headers: no line is Missing, a second line UnexpectedRepeat
// (its value unread); otherwise the first value read by the header's grammar.
Result<header::MediaType, FieldError> content_type(const RawMessage& message);
Result<header::CSeq, FieldError> cseq(const RawMessage& message);
Result<header::SipDate, FieldError> date(const RawMessage& message);
Result<header::Event, FieldError> event(const RawMessage& message);
Result<header::SubscriptionState, FieldError> subscription_state(const RawMessage& message);
// A name-addr whose tag, when present, is a token.
Result<header::NameAddr, FieldError> from(const RawMessage& message);
Result<header::NameAddr, FieldError> to(const RawMessage& message);
// The tag of from() or to(), unquoted (none when the address has no tag), with
// exactly their failures; the parameters are read once, not once for the
// check and again for the value.
Result<std::optional<BorrowedOrOwned>, FieldError> from_tag(const RawMessage& message);
Result<std::optional<BorrowedOrOwned>, FieldError> to_tag(const RawMessage& message);
// Trimmed, otherwise unexamined (an empty value is an empty text).
Result<std::string_view, FieldError> call_id(const RawMessage& message);
// Digits with no sign; above 4294967295 the fits flag is cleared.
Result<header::DigitsValue, FieldError> max_forwards(const RawMessage& message);
Result<header::DigitsValue, FieldError> content_length(const RawMessage& message);
Result<header::DigitsValue, FieldError> expires(const RawMessage& message);
// 1 to 4294967295; 0 and anything larger are OutOfRange.
Result<std::uint32_t, FieldError> rseq(const RawMessage& message);

// The Contact field as a whole: the lone "*", or a walk over every element of
// every Contact line (empty when there is none).
struct ContactStar {
    friend bool operator==(ContactStar, ContactStar) noexcept { return true; }
};
using Contacts = std::variant<ContactStar, HeaderElements>;
// Malformed "Contact: * is the whole field or nothing" when a "*" stands beside
// any other element, in its line or another.
Result<Contacts, FieldError> contacts(const RawMessage& message);

// Asking a response for its Request-URI.
struct NotARequest {
    friend bool operator==(NotARequest, NotARequest) noexcept { return true; }
};
using RequestUriError = std::variant<NotARequest, uri::UriError>;
// The Request-URI read like uri::parse_view_bytes, borrowing the message.
Result<uri::UriView, RequestUriError> request_uri(const RawMessage& message);
// False for a response, another scheme, or a Request-URI that does not read.
bool request_uri_is_sips(const RawMessage& message);

// The method a transaction is matched under: a request's start-line method with
// ACK given as INVITE; a response's CSeq method (its FieldError when it has none
// or it does not read). An unreadable start-line method is an empty extension.
Result<Method, FieldError> transaction_method(const RawMessage& message);
// A request's start-line method (ACK stays ACK); none for a response.
std::optional<Method> request_method(const RawMessage& message);
std::variant<StatusCode, Method> status_or_method(const RawMessage& message);

}  // namespace brenvo::message
