#pragma once
// Two rules that send a new INVITE for a call whose INVITE failed, instead of
// ending it: the retry with a longer session interval after a 422 (RFC 4028
// section 6), and redirect following after a 3xx (RFC 3261 section 8.1.3.4),
// which also moves on to the next target when one fails. The new INVITE keeps
// the call: same handle and Call-ID, the next CSeq.

#include "base/time.h"
#include "core/endpoint/types.h"
#include "ua/call/record.h"

namespace brenvo::redirect {

// How many targets after the placed one a call may try.
inline constexpr std::size_t kMostTried = 8;

// A 422 with a readable Min-SE: the call's INVITE goes again asking for that
// interval (at least 90 s), once per call. True when the new INVITE went out.
bool retry_session_expires(agent::Agent& agent, const endpoint::event::Failed& failed, Instant now);

// Collects the targets of a 3xx and sends the call's INVITE to the next one
// not tried yet. True when a new INVITE went out.
bool follow(agent::Agent& agent, agent::CallHandle call, const endpoint::event::Failed& failed, Instant now);

}  // namespace brenvo::redirect
