#pragma once
// A strict DER reader (X.690 section 10): definite, minimal lengths only. Readers
// of certificates and keys share it: the DTLS peer key, the caller-verification
// certificates, TNAuthList and private keys.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"

namespace brenvo::der {

// Refusal reasons of the DER reader and of the writers built on it (diagnostic).
enum class DerError : std::uint8_t {
    Truncated = 0,
    TrailingData = 1,
    Empty = 2,
    Malformed = 3,
    LengthTooLong = 5,
    TooDeep = 6,
    KeySize = 12,
    TimeRange = 19,
};

struct DerElement {
    ByteView content;
    ByteView whole;
    std::uint8_t tag = 0;
};

// The most length octets a long-form length may use by default (lengths up to
// 2^32 - 1); callers with smaller inputs pass a lower cap.
inline constexpr std::size_t kDefaultLengthOctets = 4;
// The most constructed values `check_nested` lets be open at once.
inline constexpr unsigned kMaxDepth = 63;

// Each reads one element at the front of cursor and moves the cursor past it.
// A low-tag-number tag only; a long-form length of more than max_length_octets
// octets is LengthTooLong.
Result<DerElement, DerError> read_any(ByteView& cursor, std::size_t max_length_octets = kDefaultLengthOctets);
// Refuses another tag (Malformed), after the cursor has moved.
Result<DerElement, DerError> read(ByteView& cursor, std::uint8_t tag,
                                  std::size_t max_length_octets = kDefaultLengthOctets);
// None (cursor untouched) when the cursor is empty or the next tag differs.
Result<std::optional<DerElement>, DerError> read_optional(ByteView& cursor, std::uint8_t tag,
                                                          std::size_t max_length_octets = kDefaultLengthOctets);

// One element of the expected tag that fills `bytes` exactly; its contents.
// Lengths of at most two octets (65535 bytes).
Result<ByteView, DerError> read_exact(ByteView bytes, std::uint8_t tag);
// One element of the expected tag at the front of `bytes`: its contents and what
// follows. Lengths of at most two octets.
struct ElementAndRest {
    ByteView content;
    ByteView rest;
};
Result<ElementAndRest, DerError> read_element(ByteView bytes, std::uint8_t tag);
// INTEGER contents: non-negative, minimal, at most 64 bits.
Result<std::uint64_t, DerError> read_uint(ByteView content);
// An IA5String (tag 0x16) at the front of `bytes`, all of it below 0x80.
struct TextAndRest {
    std::string_view text;
    ByteView rest;
};
Result<TextAndRest, DerError> read_ia5_string(ByteView bytes);

// Walks the contents of a constructed value: each element must be well formed
// and fit, each constructed one recursively so, with at most kMaxDepth
// constructed values open at once counting `open` already open above it. When
// given, element_ok judges each element met (its tag and form, a primitive's
// contents) and a false from it is Malformed.
using ElementCheck = bool (*)(const DerElement& element) noexcept;
Result<void, DerError> check_nested(ByteView content, unsigned open,
                                    std::size_t max_length_octets = kDefaultLengthOctets,
                                    ElementCheck element_ok = nullptr);

inline constexpr bool is_constructed(std::uint8_t tag) noexcept { return (tag & 0x20) != 0; }

}  // namespace brenvo::der
