#pragma once
// Responses to a received request: the headers RFC 3261 section 8.2.6.2 copies
// from the request, the To tag, the Record-Route copy of dialog-forming
// responses, and what a ResponseSpec adds.

#include <optional>
#include <string>
#include <string_view>

#include "base/ip.h"
#include "base/result.h"
#include "core/message/builder.h"
#include "core/message/raw_message.h"
#include "core/message/serialize.h"

namespace brenvo::builder {

// Every Via line of the request, then its first From, To, Call-ID and CSeq
// line (compact names included), as texts borrowing the request's bytes.
// `source` is where the request's packet came from: when given, the top Via
// records it (RFC 3261 18.2.1 received, RFC 3581 rport) and every other Via
// byte stays as it came.
// `top_via`, when given, is the request's top Via as already read (parse_via
// of its first Via element, borrowing the request), so it is not read again.
OutgoingResponse response_headers_from_request(const RawMessage& request, StatusCode status,
                                               const std::optional<SocketAddress>& source = std::nullopt,
                                               const message::header::Via* top_via = nullptr);
// The first Via line `line` with its top value given received=<source IP>
// when the sent-by host is a name or another address, or when it asks for
// rport, and an rport without a value given the source port. None when the
// line needs no change (or its top value does not read as a Via).
// `top`, when given, is the line's top value already read, borrowing `line`.
std::optional<std::string> via_with_source(std::string_view line, const SocketAddress& source,
                                           const message::header::Via* top = nullptr);
// Gives the To header `tag` unless it, or the request, already carries one.
// The tag is borrowed and only tested when written.
void response_set_to_tag(OutgoingResponse& response, std::string_view tag);
// Appends the request's Record-Route lines in order.
void copy_record_routes(OutgoingResponse& response, const RawMessage& request);
// The response `spec` describes to `request`. `tag` is the To tag it gains when
// the request's To has none: the endpoint passes the response record's tag when there is
// one, else the transaction's. A 100 never gains one.
// `source` is as for response_headers_from_request.
Result<RawMessage, BuildError> write_response_for(const RawMessage& request, const ResponseSpec& spec,
                                                  std::string_view tag,
                                                  const std::optional<SocketAddress>& source = std::nullopt,
                                                  const message::header::Via* top_via = nullptr);

}  // namespace brenvo::builder
