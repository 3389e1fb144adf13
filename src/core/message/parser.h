#pragma once
// The SIP message parser: one pass over the bytes that records offsets into a
// span list the caller lends (and reuses from message to message).

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "core/message/errors.h"
#include "core/message/raw_message.h"

namespace brenvo::message {

struct ParseLimits {
    std::uint32_t max_message_bytes = 65535;       // counted over the whole input
    std::uint32_t max_header_value_bytes = 16384;  // after trimming, folds included
    std::uint16_t max_headers = 128;
    friend bool operator==(const ParseLimits&, const ParseLimits&) = default;
};

// Received messages, and the readers of raw messages.
inline constexpr ParseLimits kDefaultParseLimits{65535, 16384, 128};
// Messages the library wrote, parsed back (with CRLF required).
inline constexpr ParseLimits kBuiltParseLimits{65535, 65535, 128};

// Parses one message. `spans` is emptied and filled in line order; the result
// borrows `bytes` and `spans`. With `strict_line_ends` every line must end in
// CRLF; otherwise a bare LF ends a line too.
Result<RawMessage, ParseError> parse_with_limits(ByteView bytes, std::vector<HeaderSpan>& spans,
                                                 bool strict_line_ends, const ParseLimits& limits);
// The same with the default limits and lenient line ends.
Result<RawMessage, ParseError> parse(ByteView bytes, std::vector<HeaderSpan>& spans);

// Reads the start line at [start, end) of `bytes` (line end excluded).
std::optional<MessageKind> parse_start_line(ByteView bytes, std::uint32_t start, std::uint32_t end) noexcept;

// "Content-Length" or "l", ASCII case-insensitively.
bool is_content_length_name(std::string_view name) noexcept;
// One or more decimal digits and nothing else, up to 4294967295.
std::optional<std::uint32_t> parse_decimal_u32(std::string_view text) noexcept;

}  // namespace brenvo::message
