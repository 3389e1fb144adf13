/*
 * Pins the exact wording of parse errors, transport input errors and default reason phrases.
 * Errors have two forms: message() gives a sentence and debug() gives the kind with its named
 * values, and a transport error builds both from the parse error it holds. The tests are tables of
 * literal expectations, so changing a text means changing its row here.
 */
#include "core/message/errors.h"

#include <gtest/gtest.h>

namespace brenvo::message {
namespace {

TEST(ErrorsTest, ParseErrorTexts) {
    struct Case {
        ParseError error;
        std::string_view text;
        std::string_view debug;
    };
    // Where an error carries two numbers they differ, so swapped arguments would show. The limit
    // 4294967295 is the largest unsigned 32-bit value and would print as -1 if it were treated as
    // signed.
    const Case cases[] = {
        {ParseError::empty(), "empty message", "Empty"},
        {ParseError::bad_start_line(), "malformed start line at 0", "BadStartLine { at: 0 }"},
        {ParseError::bad_header_line(57), "malformed header line at 57", "BadHeaderLine { at: 57 }"},
        {ParseError::unterminated_headers(), "headers are not terminated by an empty line", "UnterminatedHeaders"},
        {ParseError::body_truncated(9999, 154), "Content-Length says 9999, 154 available",
         "BodyTruncated { declared: 9999, available: 154 }"},
        {ParseError::conflicting_content_length(5, 6), "Content-Length given as both 5 and 6",
         "ConflictingContentLength { first: 5, second: 6 }"},
        {ParseError::header_value_too_long(31, 16384), "header value at 31 exceeds 16384 bytes",
         "HeaderValueTooLong { name_at: 31, limit: 16384 }"},
        {ParseError::too_many_headers(128), "more than 128 headers", "TooManyHeaders { limit: 128 }"},
        {ParseError::message_too_large(4294967295u), "message exceeds 4294967295 bytes",
         "MessageTooLarge { limit: 4294967295 }"},
        {ParseError::missing_content_length(), "no Content-Length on a stream transport", "MissingContentLength"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.message(), c.text);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
}

TEST(ErrorsTest, TransportInputErrorWrapsTheParseError) {
    // The held error appears inside both forms: after a prefix in message() and within parentheses
    // in debug().
    const TransportInputError e{TransportInputError::Kind::Unparsable, ParseError::bad_header_line(57)};
    EXPECT_EQ(e.message(), "malformed message: malformed header line at 57");
    EXPECT_EQ(e.debug(), "Unparsable(BadHeaderLine { at: 57 })");
    // Kinds other than Unparsable are built without a parse error, and their text stands alone.
    EXPECT_EQ(TransportInputError{TransportInputError::Kind::NoSuchTransport}.message(), "no such transport");
    EXPECT_EQ(TransportInputError{TransportInputError::Kind::WrongTransportKind}.message(), "wrong kind of transport");
}

TEST(ErrorsTest, DefaultReasonPhrases) {
    struct Case {
        std::uint16_t code;
        std::optional<std::string_view> phrase;
    };
    // Codes without a phrase give nullopt, not an empty string. The rows include neighbours of
    // known codes, such as 99 and 101 around 100, so a lookup by range or class would fail. 406
    // and 606 share one phrase.
    const Case cases[] = {
        {100, "Trying"},
        {181, "Call Is Being Forwarded"},
        {200, "OK"},
        {413, "Request Entity Too Large"},
        {481, "Call/Transaction Does Not Exist"},
        {504, "Server Time-out"},
        {513, "Message Too Large"},
        {606, "Not Acceptable"},
        {406, "Not Acceptable"},
        {0, std::nullopt},
        {99, std::nullopt},
        {101, std::nullopt},
        {199, std::nullopt},
        {201, std::nullopt},
        {299, std::nullopt},
        {409, std::nullopt},
        {489, std::nullopt},
        {580, std::nullopt},
        {607, std::nullopt},
        {699, std::nullopt},
        {65535, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(default_reason_phrase(StatusCode{c.code}), c.phrase) << c.code;
    }
    // Counting over 0 to 999 catches phrases for codes not listed above. Adding or removing a
    // phrase has to change this total as well.
    int with_phrase = 0;
    for (std::uint16_t code = 0; code < 1000; ++code) with_phrase += default_reason_phrase(StatusCode{code}) ? 1 : 0;
    EXPECT_EQ(with_phrase, 52);  // the rows of the table
    EXPECT_EQ(StatusCode{486}.debug(), "StatusCode(486)");
}

}  // namespace
}  // namespace brenvo::message
