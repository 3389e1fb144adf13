#pragma once
// What can be said back to a request that did not parse, and where responses
// to a received request go.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/ip.h"
#include "base/result.h"
#include "core/message/address.h"
#include "core/message/errors.h"
#include "core/message/parser.h"
#include "core/message/raw_message.h"

namespace brenvo::message {

using TransportId = std::uint32_t;

// 0 for a datagram transport; 1 and 2 are the stream kinds.
inline constexpr std::uint8_t kDatagramTransport = 0;

struct ReplyTarget {
    SocketAddress remote;
    SocketAddress local;  // as it came with the input
    TransportId transport = 0;
    std::uint8_t transport_kind = kDatagramTransport;
    friend bool operator==(const ReplyTarget&, const ReplyTarget&) = default;
};

// Where responses to a received message go (RFC 3261 18.2.2, RFC 3581). Over a
// stream, and whenever the top Via cannot say better, that is the packet's
// source; the received parameter is never trusted over it. `source` is set
// to the chosen address.
// `top_via`, when given, is the message's top Via as already read (parse_via
// of its first Via element).
ReplyTarget via_reply_target(const RawMessage& message, TransportId transport, SocketAddress& source,
                             const SocketAddress& local, std::uint8_t transport_kind,
                             const header::Via* top_via = nullptr);

// [start, end) narrowed past leading and trailing SP, HT, CR and LF.
std::pair<std::uint32_t, std::uint32_t> trim_span(ByteView bytes, std::uint32_t start, std::uint32_t end) noexcept;

// Reads just the start line and the Via, From, To, Call-ID and CSeq lines of a
// message that did not parse (lenient about line ends). The result borrows
// `bytes` and `spans`; none when not even that much reads as a request.
std::optional<RawMessage> salvage_for_reply(ByteView bytes, std::vector<HeaderSpan>& spans, std::uint16_t max_headers);

// Status and reason phrase of the answer to a message refused with `error`
// ("Malformed Header Line", "X-Big Too Long (limit 16384 bytes)", ...).
struct MalformedAnswer {
    StatusCode status;
    std::string reason;
};
MalformedAnswer malformed_answer_status(ByteView bytes, const ParseError& error);

// The answer to a malformed request: 400, or 513 when it was too large, with
// the salvaged Via lines, From, To (given `to_tag` unless it has one), Call-ID
// and CSeq, and where to send it. None when the bytes are not a request worth
// answering: a response, an ACK, or no usable top Via. The endpoint counts the
// refusal, draws the tag, queues the answer and keeps the diagnostics.
struct MalformedReply {
    RawMessage response;  // in shared storage
    ReplyTarget target;
};
std::optional<MalformedReply> answer_for_malformed(ByteView bytes, const ParseError& error, const ParseLimits& limits,
                                                   std::string_view to_tag, TransportId transport,
                                                   const SocketAddress& source, const SocketAddress& local,
                                                   std::uint8_t transport_kind);

}  // namespace brenvo::message
