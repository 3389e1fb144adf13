#pragma once
// Values of the Reason header (RFC 3326): why a request or response was sent,
// as a cause of a protocol (SIP, Q.850 or another token) with an optional text.
// The one place that builds, writes and reads them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/message/raw_message.h"

namespace brenvo::reason {

struct ReasonProtocol {
    enum class Kind : std::uint8_t { Sip, Q850, Other };
    Kind kind = Kind::Sip;
    std::string token;  // Other only: the protocol as written

    // Sip with Sip, Q850 with Q850, Other with byte-for-byte equal tokens
    // (so "Foo" and "foo" are two protocols).
    friend bool operator==(const ReasonProtocol&, const ReasonProtocol&) = default;
};

struct Reason {
    ReasonProtocol protocol;
    std::optional<std::uint16_t> cause;
    std::optional<std::string> text;  // without its quotes; UTF-8 when read from a message

    // Reason { Q850, cause: 16, text: "Normal" }
    std::string debug() const;
    friend bool operator==(const Reason&, const Reason&) = default;
};

// An empty text gives a value without a text.
Reason sip(std::uint16_t cause, std::string_view text);
Reason q850(std::uint16_t cause, std::string_view text);

// The header value of one value: SIP;cause=200;text="Call completed elsewhere".
std::string write(const Reason& value);
// The values joined by ", ", later values of a protocol already written left
// out; none for an empty list (no header is added).
std::optional<std::string> join(std::span<const Reason> values);
// One comma-separated element; none when it is not a Reason value. A cause or
// text that does not read only leaves that field out.
std::optional<Reason> parse(std::string_view element);
// Every Reason value of the message in order, the first of each protocol only.
std::vector<Reason> from_message(const message::RawMessage& message);

}  // namespace brenvo::reason
