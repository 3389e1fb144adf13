/*
 * Pins the wording of each SdpError, its debug form and its place in the enumeration. One table
 * holds an error built by its factory function next to both expected texts, and the loop also
 * compares the numeric kind with the row index. A second test shows that equality takes in the
 * kind and the fields carried with it.
 */
#include "core/sdp/error.h"

#include <gtest/gtest.h>

#include "print.h"

namespace brenvo::sdp {
namespace {

// The rows have to stand in the order of the enumeration, since the index is part of the check. A
// new variant needs its row at the matching place and a new count in the static_assert.
TEST(SdpErrorTest, EveryVariantHasItsTextAndDebugForm) {
    struct Case {
        SdpError error;
        std::string_view text;
        // Names the variant and its fields. Letters stand in single quotes and strings in double
        // quotes, as in kind: 'q' and Missing("s=").
        std::string_view debug;
    };
    const Case cases[] = {
        {SdpError::not_utf8(), "not UTF-8", "NotUtf8"},
        {SdpError::empty(), "empty session description", "Empty"},
        {SdpError::bad_line(4), "line 4 is not type=value", "BadLine { line: 4 }"},
        {SdpError::unknown_type(2, 'q'), "unknown type letter 'q' on line 2",
         "UnknownType { line: 2, kind: 'q' }"},
        {SdpError::out_of_order(3, 't'), "t= out of order on line 3", "OutOfOrder { line: 3, kind: 't' }"},
        {SdpError::unsupported_version(), "only SDP version 0 exists", "UnsupportedVersion"},
        {SdpError::missing_line("s="), "no s= line", "Missing(\"s=\")"},
        {SdpError::bad_number(7), "malformed number on line 7", "BadNumber { line: 7 }"},
        {SdpError::incomplete(8), "line 8 is missing sub-fields", "Incomplete { line: 8 }"},
        {SdpError::stream_count(2, 1), "the offer has 2 streams and the answer 1",
         "StreamCount { offered: 2, answered: 1 }"},
        {SdpError::no_common_format(1), "stream 1 was accepted with no offered format",
         "NoCommonFormat { stream: 1 }"},
        {SdpError::body_too_large(16384), "body exceeds 16384 bytes", "BodyTooLarge { limit: 16384 }"},
        {SdpError::line_too_long(9, 2048), "line 9 exceeds 2048 bytes", "LineTooLong { line: 9, limit: 2048 }"},
        {SdpError::too_many_streams(16), "more than 16 media descriptions", "TooManyStreams { limit: 16 }"},
        {SdpError::too_many_attributes(256), "more than 256 attributes", "TooManyAttributes { limit: 256 }"},
        {SdpError::too_many_attributes_in_section(64), "more than 64 attributes in one section",
         "TooManyAttributesInSection { limit: 64 }"},
        {SdpError::too_many_formats(64), "more than 64 formats on one m= line", "TooManyFormats { limit: 64 }"},
        {SdpError::no_such_stream(3), "there is no stream 3", "NoSuchStream { stream: 3 }"},
        {SdpError::stream_mismatch(2, 3), "we describe 2 streams and the peer 3",
         "StreamMismatch { local: 2, remote: 3 }"},
        {SdpError::no_address(0), "stream 0 has no connection address", "NoAddress { stream: 0 }"},
        {SdpError::no_codec(0), "stream 0 settled on no codec", "NoCodec { stream: 0 }"},
        {SdpError::crypto_not_offered(1), "stream 1 names keys that were never offered",
         "CryptoNotOffered { stream: 1 }"},
        {SdpError::crypto_missing(0), "stream 0 is secured and has no keys", "CryptoMissing { stream: 0 }"},
        {SdpError::crypto_key_reused(2), "stream 2 came back with a key we sent", "CryptoKeyReused { stream: 2 }"},
    };
    // Fails the build when a row is added or removed without updating the count. It does not look
    // at the enumeration itself.
    static_assert(std::size(cases) == 24);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        // Kinds are compared as numbers starting at 0: BadLine is the third row and has to have
        // the value 2. An inserted or reordered variant shows up from the first row that shifted.
        EXPECT_EQ(static_cast<std::size_t>(c.error.kind), i) << c.text;  // table follows the enumeration
        EXPECT_EQ(c.error.message(), c.text);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
}

// Changes one part at a time: the line number, the letter, the text, and finally the kind.
TEST(SdpErrorTest, EqualityLooksAtTheFields) {
    EXPECT_EQ(SdpError::bad_line(3), SdpError::bad_line(3));
    EXPECT_NE(SdpError::bad_line(3), SdpError::bad_line(4));
    EXPECT_NE(SdpError::out_of_order(3, 'o'), SdpError::out_of_order(3, 't'));
    EXPECT_NE(SdpError::missing_line("o="), SdpError::missing_line("t="));
    // Both carry the limit 64, so an equality that looked at the fields and left out the kind
    // would fail here.
    EXPECT_NE(SdpError::too_many_attributes(64), SdpError::too_many_attributes_in_section(64));
}

}  // namespace
}  // namespace brenvo::sdp
