#pragma once
// Whether the body of a received request is one this end can use (a session
// description with no content coding), with the 415 answer naming what is
// acceptable (RFC 3261 section 21.4.16) when it is not; and the rewrite of a
// media section's direction attribute.

#include <cstdint>
#include <optional>

#include "core/message/builder.h"
#include "core/message/raw_message.h"
#include "core/sdp/model.h"

namespace brenvo::body {

// None when the request has no body, its body is optional, or it is
// application/sdp without a content coding; else 415 with Accept-Encoding
// "identity" (a foreign coding) or Accept "application/sdp".
std::optional<builder::ResponseSpec> refusal(const message::RawMessage& request);

// The first Content-Disposition carries handling=optional (unquoted, any case).
bool handling_optional(const message::RawMessage& request);

// A Content-Encoding element other than "identity" (RFC 3261 section 8.2.3:
// a body in a coding this end cannot undo is refused with 415).
bool foreign_coding(const message::RawMessage& request);
// That 415, naming "identity" in Accept-Encoding.
builder::ResponseSpec coding_refusal();

}  // namespace brenvo::body

namespace brenvo::sdp {

// The section with every sendrecv, sendonly, recvonly and inactive attribute
// (exact lower case) removed and one of the given direction appended last.
MediaDescription set_direction(MediaDescription media, Direction direction);

}  // namespace brenvo::sdp
