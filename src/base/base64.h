#pragma once
// RFC 4648 base64 (section 4) and base64url (section 5), strict on input.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"

namespace brenvo {

struct Base64Error {
    enum class Kind : std::uint8_t {
        InvalidCharacter,  // outside the alphabet (blanks and line breaks included)
        InvalidPadding,    // '=' misplaced, more than two, or padding that misses a multiple of 4
        InvalidLength,     // a length no encoding produces
        NonCanonical,      // non-zero bits after the last whole byte (RFC 4648 section 3.5)
    };

    Kind kind;
    std::size_t position;  // offset of the offending character, or the text length

    std::string_view message() const noexcept;
    std::string debug() const;
    friend bool operator==(const Base64Error&, const Base64Error&) = default;
};

std::string_view base64_error_kind_name(Base64Error::Kind kind) noexcept;

// Standard alphabet, always padded.
std::string base64_encode(ByteView bytes);
// URL-safe alphabet; padded only on request (JWS and friends use none).
std::string base64url_encode(ByteView bytes, bool pad = false);

// Standard alphabet; the text must be padded to a multiple of 4.
Result<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text);
// URL-safe alphabet; unpadded, or padded correctly to a multiple of 4.
Result<std::vector<std::uint8_t>, Base64Error> base64url_decode(std::string_view text);
// URL-safe alphabet with no '=' at all (JWS, RFC 7515 section 2): the one text of
// each byte string.
Result<std::vector<std::uint8_t>, Base64Error> base64url_decode_unpadded(std::string_view text);

// Every decoder overwrites what it decoded before it reports a failure, since
// the text may hold a private key.

}  // namespace brenvo
