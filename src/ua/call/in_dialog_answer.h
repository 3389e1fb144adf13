#pragma once
// What every handler of the far end's in-dialog requests shares: sending this
// end's response on the request's own server transaction, the 500 that
// refuses a re-INVITE or UPDATE crossing one still unanswered (RFC 3261
// section 14.2), and the event that tells the engine a call's session changed.

#include "base/result.h"
#include "base/time.h"
#include "core/message/builder.h"
#include "ua/agent.h"
#include "ua/text.h"

namespace brenvo::call {

// A re-INVITE's 2xx is remembered as the one whose ACK the call waits for.
// A key naming one of this end's own client transactions cannot be answered.
Result<void, agent::UaError> respond_in_dialog(agent::Agent& agent, agent::CallHandle call,
                                               const agent::RequestKey& request, const builder::ResponseSpec& spec,
                                               Instant now);

// SessionChanged with both descriptions as text and both hold flags as they
// stand; nothing for an unknown call.
void queue_session_event(agent::Agent& agent, agent::CallHandle call);

// Appends ", gruu" (RFC 5627) to the first Supported field of a request the call
// sends, when the call's account has an instance identifier; a list without
// Supported gets none.
void add_gruu_option(const agent::Agent& agent, agent::CallHandle call, std::vector<agent::HeaderField>& headers);

}  // namespace brenvo::call

namespace brenvo::renegotiate {

// 500 with Retry-After 0 to 10 seconds, drawn from a fresh identifier.
builder::ResponseSpec busy_response(agent::Agent& agent);

}  // namespace brenvo::renegotiate
