#pragma once
// Failures of reading SIP messages off the wire, and the default reason
// phrases of status codes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/message/raw_message.h"

namespace brenvo::message {

// Why a message could not be parsed or framed. Offsets count from the start of
// the input; which fields a kind uses is given beside it.
struct ParseError {
    enum class Kind : std::uint8_t {
        Empty,
        BadStartLine,              // at (always 0)
        BadHeaderLine,             // at: start of the offending line
        UnterminatedHeaders,
        BodyTruncated,             // first = declared, second = available
        ConflictingContentLength,  // first, second
        HeaderValueTooLong,        // at = name_at, limit
        TooManyHeaders,            // limit (a u16)
        MessageTooLarge,           // limit
        MissingContentLength,
    };

    Kind kind = Kind::Empty;
    std::uint32_t at = 0;
    std::uint32_t limit = 0;
    std::uint32_t first = 0;
    std::uint32_t second = 0;

    static ParseError empty() { return {Kind::Empty}; }
    static ParseError bad_start_line() { return {Kind::BadStartLine, 0}; }
    static ParseError bad_header_line(std::uint32_t at) { return {Kind::BadHeaderLine, at}; }
    static ParseError unterminated_headers() { return {Kind::UnterminatedHeaders}; }
    static ParseError body_truncated(std::uint32_t declared, std::uint32_t available) {
        return {Kind::BodyTruncated, 0, 0, declared, available};
    }
    static ParseError conflicting_content_length(std::uint32_t first, std::uint32_t second) {
        return {Kind::ConflictingContentLength, 0, 0, first, second};
    }
    static ParseError header_value_too_long(std::uint32_t name_at, std::uint32_t limit) {
        return {Kind::HeaderValueTooLong, name_at, limit};
    }
    static ParseError too_many_headers(std::uint16_t limit) { return {Kind::TooManyHeaders, 0, limit}; }
    static ParseError message_too_large(std::uint32_t limit) { return {Kind::MessageTooLarge, 0, limit}; }
    static ParseError missing_content_length() { return {Kind::MissingContentLength}; }

    std::string message() const;
    // Variant name with its fields: `BodyTruncated { declared: 10, available: 4 }`.
    std::string debug() const;
    friend bool operator==(const ParseError&, const ParseError&) = default;
};

std::string_view parse_error_kind_name(ParseError::Kind kind) noexcept;

// The result of handing signalling bytes to the endpoint.
struct TransportInputError {
    enum class Kind : std::uint8_t { Unparsable, NoSuchTransport, WrongTransportKind };
    Kind kind = Kind::Unparsable;
    ParseError parse = {};  // for Unparsable

    std::string message() const;
    std::string debug() const;
    friend bool operator==(const TransportInputError&, const TransportInputError&) = default;
};

// Why a message could not be written. The texts are fixed ones.
struct BuildError {
    enum class Kind : std::uint8_t { MissingField, IllegalValue, OwnedField, NotWellFormed };

    Kind kind = Kind::MissingField;
    const char* text = "";  // the field name, or the reason for IllegalValue
    ParseError parse = {};  // for NotWellFormed

    static BuildError missing_field(const char* name) { return {Kind::MissingField, name}; }
    static BuildError illegal_value(const char* reason) { return {Kind::IllegalValue, reason}; }
    static BuildError owned_field(const char* name) { return {Kind::OwnedField, name}; }
    static BuildError not_well_formed(ParseError error) { return {Kind::NotWellFormed, "", error}; }

    // "Via is required", "illegal value: a tag is a token", ...
    std::string message() const;
    // `MissingField("Via")`, `NotWellFormed(BadHeaderLine { at: 40 })`.
    std::string debug() const;
    friend bool operator==(const BuildError& a, const BuildError& b) noexcept {
        return a.kind == b.kind && std::string_view(a.text) == std::string_view(b.text) && a.parse == b.parse;
    }
};

// The phrase of a code from 100 to 606 that has one; none for every other code.
std::optional<std::string_view> default_reason_phrase(StatusCode code) noexcept;

}  // namespace brenvo::message
