/*
 * Turns the message layer's error values into text and looks up default reason phrases. Each error
 * type has two renderings: message() is a sentence for people, debug() shows the variant name with
 * its fields. TransportInputError and BuildError can wrap a ParseError and then embed its text of
 * the same rendering. The phrases are listed as pairs and spread at compile time into a table
 * indexed by status code, so a lookup takes no search.
 */
#include "core/message/errors.h"

#include <array>
#include <utility>

#include <fmt/core.h>

namespace brenvo::message {
namespace {

// Only codes listed here get a phrase. The order does not matter to the lookup, but if a code
// stood here twice the later entry would win.
constexpr std::pair<std::uint16_t, std::string_view> kPhrases[] = {
    {100, "Trying"},
    {180, "Ringing"},
    {181, "Call Is Being Forwarded"},
    {182, "Queued"},
    {183, "Session Progress"},
    {200, "OK"},
    {202, "Accepted"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Moved Temporarily"},
    {305, "Use Proxy"},
    {380, "Alternative Service"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {410, "Gone"},
    {413, "Request Entity Too Large"},
    {414, "Request-URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Unsupported URI Scheme"},
    {420, "Bad Extension"},
    {421, "Extension Required"},
    {422, "Session Interval Too Small"},
    {423, "Interval Too Brief"},
    {480, "Temporarily Unavailable"},
    {481, "Call/Transaction Does Not Exist"},
    {482, "Loop Detected"},
    {483, "Too Many Hops"},
    {484, "Address Incomplete"},
    {485, "Ambiguous"},
    {486, "Busy Here"},
    {487, "Request Terminated"},
    {488, "Not Acceptable Here"},
    {491, "Request Pending"},
    {493, "Undecipherable"},
    {500, "Server Internal Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Server Time-out"},
    {505, "Version Not Supported"},
    {513, "Message Too Large"},
    {600, "Busy Everywhere"},
    {603, "Decline"},
    {604, "Does Not Exist Anywhere"},
    {606, "Not Acceptable"},
};

constexpr std::size_t kFirstCode = 100;
// 606 - 100 + 1 = 507. A code above 606 added to the list needs this raised as well, or the table
// fails to compile.
constexpr std::size_t kPhraseSlots = 507;  // 100 to 606

// One slot per code from 100 to 606, most of them empty.
constexpr std::array<std::string_view, kPhraseSlots> make_phrase_table() {
    std::array<std::string_view, kPhraseSlots> t{};
    // Code 404 lands in slot 304. Slots no pair writes to keep an empty view, which the lookup
    // reads as "no phrase".
    for (const auto& [code, phrase] : kPhrases) t[code - kFirstCode] = phrase;
    return t;
}
constexpr auto kPhraseTable = make_phrase_table();

}  // namespace

// The switch has no default, so a compiler can warn when a new kind is not handled. The return
// after it serves a value outside the enumerators; the other switches here follow the same
// pattern.
std::string_view parse_error_kind_name(ParseError::Kind kind) noexcept {
    switch (kind) {
        case ParseError::Kind::Empty: return "Empty";
        case ParseError::Kind::BadStartLine: return "BadStartLine";
        case ParseError::Kind::BadHeaderLine: return "BadHeaderLine";
        case ParseError::Kind::UnterminatedHeaders: return "UnterminatedHeaders";
        case ParseError::Kind::BodyTruncated: return "BodyTruncated";
        case ParseError::Kind::ConflictingContentLength: return "ConflictingContentLength";
        case ParseError::Kind::HeaderValueTooLong: return "HeaderValueTooLong";
        case ParseError::Kind::TooManyHeaders: return "TooManyHeaders";
        case ParseError::Kind::MessageTooLarge: return "MessageTooLarge";
        case ParseError::Kind::MissingContentLength: return "MissingContentLength";
    }
    return "Unknown";
}

// Reads only the fields its kind fills in; the others hold zero when the error comes from the
// factory functions. A new kind needs a case here, in debug() and in parse_error_kind_name.
std::string ParseError::message() const {
    switch (kind) {
        case Kind::Empty: return "empty message";
        case Kind::BadStartLine: return fmt::format("malformed start line at {}", at);
        case Kind::BadHeaderLine: return fmt::format("malformed header line at {}", at);
        case Kind::UnterminatedHeaders: return "headers are not terminated by an empty line";
        // body_truncated(10, 4) reads "Content-Length says 10, 4 available".
        case Kind::BodyTruncated: return fmt::format("Content-Length says {}, {} available", first, second);
        case Kind::ConflictingContentLength: return fmt::format("Content-Length given as both {} and {}", first, second);
        // The offset is that of the header's name, not of its value; debug() labels the same field
        // name_at.
        case Kind::HeaderValueTooLong: return fmt::format("header value at {} exceeds {} bytes", at, limit);
        case Kind::TooManyHeaders: return fmt::format("more than {} headers", limit);
        case Kind::MessageTooLarge: return fmt::format("message exceeds {} bytes", limit);
        case Kind::MissingContentLength: return "no Content-Length on a stream transport";
    }
    return "unknown parse error";
}

std::string ParseError::debug() const {
    // Taking the name from the shared function keeps the variant names spelled in one place.
    const std::string_view name = parse_error_kind_name(kind);
    switch (kind) {
        case Kind::Empty:
        case Kind::UnterminatedHeaders:
        case Kind::MissingContentLength: return std::string(name);
        case Kind::BadStartLine:
        // Doubled braces are fmt's escape for literal ones, so an error at offset 40 gives
        // "BadHeaderLine { at: 40 }".
        case Kind::BadHeaderLine: return fmt::format("{} {{ at: {} }}", name, at);
        case Kind::BodyTruncated: return fmt::format("{} {{ declared: {}, available: {} }}", name, first, second);
        case Kind::ConflictingContentLength: return fmt::format("{} {{ first: {}, second: {} }}", name, first, second);
        case Kind::HeaderValueTooLong: return fmt::format("{} {{ name_at: {}, limit: {} }}", name, at, limit);
        case Kind::TooManyHeaders:
        case Kind::MessageTooLarge: return fmt::format("{} {{ limit: {} }}", name, limit);
    }
    return std::string(name);
}

// Only Unparsable looks at the wrapped ParseError: a bad start line reads "malformed message:
// malformed start line at 0".
std::string TransportInputError::message() const {
    switch (kind) {
        case Kind::Unparsable: return fmt::format("malformed message: {}", parse.message());
        case Kind::NoSuchTransport: return "no such transport";
        case Kind::WrongTransportKind: return "wrong kind of transport";
    }
    return "unknown transport input error";
}

std::string TransportInputError::debug() const {
    switch (kind) {
        // Nests the inner debug form, as in "Unparsable(BadStartLine { at: 0 })".
        case Kind::Unparsable: return fmt::format("Unparsable({})", parse.debug());
        case Kind::NoSuchTransport: return "NoSuchTransport";
        case Kind::WrongTransportKind: return "WrongTransportKind";
    }
    return "Unknown";
}

// What the text field means depends on the kind: a field name for MissingField and OwnedField, a
// reason for IllegalValue. NotWellFormed ignores it and speaks through the wrapped ParseError.
std::string BuildError::message() const {
    switch (kind) {
        case Kind::MissingField: return fmt::format("{} is required", text);
        case Kind::IllegalValue: return fmt::format("illegal value: {}", text);
        case Kind::OwnedField: return fmt::format("{} is written here and is not taken by name", text);
        case Kind::NotWellFormed: return fmt::format("the built message does not parse: {}", parse.message());
    }
    return "unknown build error";
}

// The text is put between quotes without escaping, which suits the fixed texts it holds; a quote
// inside one would appear as it is.
std::string BuildError::debug() const {
    switch (kind) {
        case Kind::MissingField: return fmt::format("MissingField(\"{}\")", text);
        case Kind::IllegalValue: return fmt::format("IllegalValue(\"{}\")", text);
        case Kind::OwnedField: return fmt::format("OwnedField(\"{}\")", text);
        case Kind::NotWellFormed: return fmt::format("NotWellFormed({})", parse.debug());
    }
    return "Unknown";
}

std::optional<std::string_view> default_reason_phrase(StatusCode code) noexcept {
    // Must come before the subtraction below, which is unsigned and would wrap for a code under
    // 100. The upper bound is 607, the first code past the table.
    if (code.value < kFirstCode || code.value >= kFirstCode + kPhraseSlots) return std::nullopt;
    const std::string_view phrase = kPhraseTable[code.value - kFirstCode];
    // A code in range may still have no phrase: 199 maps to slot 99, which is empty. A phrase that
    // is returned views a string literal, so it stays valid for the whole run.
    if (phrase.empty()) return std::nullopt;
    return phrase;
}

}  // namespace brenvo::message
