#pragma once
// Framing of SIP messages out of a byte stream (TCP, TLS, unwrapped WebSocket):
// CRLF keep-alives between messages, one message at a time by its
// Content-Length, and malformed messages skipped whole so the stream stays in step.

#include <cstdint>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "core/message/errors.h"
#include "core/message/parser.h"
#include "core/message/raw_message.h"

namespace brenvo::message {

// The framing state of one stream connection.
struct StreamBuffer {
    explicit StreamBuffer(ParseLimits parse_limits = kDefaultParseLimits) : limits(parse_limits) {}

    std::uint32_t mode = 0;            // 0: looking for a header end; 1: waiting for `awaited_total`
    std::uint64_t awaited_total = 0;   // in mode 1, from the message's first byte
    std::vector<std::uint8_t> buffer;  // received and not yet discarded
    std::vector<HeaderSpan> spans;     // lent to the parser
    std::uint64_t consumed = 0;        // where the next message starts
    std::uint64_t scan = 0;            // searched for a header end up to here
    std::uint64_t owed = 0;            // bytes of a skipped message still to drop
    std::uint32_t pings = 0;           // double CRLFs seen in front of messages
    std::uint32_t pongs = 0;           // single CRLFs seen in front of messages
    // Pings this side sent on the stream that no CRLF has answered yet. While
    // one is owed, a CRLF is its pong and never half of a ping from the far end,
    // so two pongs that arrive in separate reads are not read as a ping.
    std::uint32_t pongs_awaited = 0;
    ParseLimits limits;
    bool lone_crlf = false;            // the last keep-alive may be half a double CRLF
};

struct StreamMessage {
    RawMessage message;  // borrows the buffer until the next operation on it
};
struct StreamSkipped {
    ByteView header_block;  // start line to the empty line, both included
    std::uint64_t total = 0;
    ParseError error;
};
struct StreamNeedMore {};
struct StreamFatal {
    ParseError error;
};
using StreamItem = std::variant<StreamMessage, StreamSkipped, StreamNeedMore, StreamFatal>;

// Adds arriving bytes; refuses with MessageTooLarge once the buffer cannot hold
// a framable message any more.
Result<void, ParseError> stream_append(StreamBuffer& stream, ByteView chunk);

// The next framing step. Call after each append until NeedMore or Fatal.
StreamItem stream_next(StreamBuffer& stream, bool strict_line_ends);

}  // namespace brenvo::message
