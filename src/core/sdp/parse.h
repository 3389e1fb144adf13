#pragma once
// Strict reader of application/sdp bodies: RFC 4566 line order and type
// letters, checked numbers, and a bound on every size a peer controls. The
// first fault ends the read.

#include "base/bytes.h"
#include "base/result.h"
#include "core/sdp/error.h"
#include "core/sdp/model.h"

namespace brenvo::sdp {

Result<SessionDescription, SdpError> parse(ByteView body, SdpLimits limits);
Result<SessionDescription, SdpError> parse_default(ByteView body);

}  // namespace brenvo::sdp
