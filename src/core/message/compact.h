#pragma once
// The smallest form of a message that still says the same: compact header
// names, no blank after colons, list headers joined tight, folds undone, and
// optionally some headers left out. Used when a request is too big for a
// datagram.

#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/message/errors.h"
#include "core/message/header_name.h"
#include "core/message/raw_message.h"

namespace brenvo::message {

// The rewritten message, parsed back, in shared storage. Lines whose name
// equals one in `leave_out` are dropped (compact or full name alike).
Result<RawMessage, BuildError> compact_rewrite(const RawMessage& message, std::span<const HeaderName> leave_out);

}  // namespace brenvo::message
