#pragma once
// Whether a peer lists an option tag (RFC 3261 section 19.2) in its Supported
// or Require header fields.

#include <string_view>

#include "core/message/header_name.h"
#include "core/message/raw_message.h"

namespace brenvo::option_tags {

// True at the first element of the named header (all its lines) that, trimmed
// of ASCII white space, equals the tag ignoring ASCII case.
bool lists(const message::RawMessage& message, const message::HeaderName& header, std::string_view tag);

}  // namespace brenvo::option_tags

namespace brenvo::call {

// Whether the named header (Supported or Require) lists "100rel" (RFC 3262).
bool peer_lists_100rel(const message::RawMessage& message, const message::HeaderName& header);

}  // namespace brenvo::call
