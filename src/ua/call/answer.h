#pragma once
// This end's answers to an incoming call's INVITE: a provisional that says the
// call is alerting (with early media when it carries a description), the 200
// that accepts it, a final refusal, and a 3xx that sends the caller elsewhere.
// Each works on the call's INVITE server transaction, changes the call only
// once the endpoint took the response, and runs the pump afterwards.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "base/time.h"
#include "core/message/uri.h"
#include "ua/agent.h"
#include "ua/text.h"

namespace brenvo::call {

using agent::UaError;

// 180, or 183 with the description as its body (RFC 3262 reliably when the
// caller supports 100rel).
Result<void, UaError> ring(Agent& agent, CallHandle call, SharedBytes description, Instant now);
// 200. While a reliable provisional that carried a description waits for its
// PRACK, the 200 is parked and goes out after the PRACK (RFC 3262 section 3).
Result<void, UaError> answer(Agent& agent, CallHandle call, SharedBytes description, Instant now);
// A final refusal of 300 to 699 with the call's own header fields; the call ends.
Result<void, UaError> reject(Agent& agent, CallHandle call, agent::StatusCode status, Instant now);
// The same with the given header fields instead.
Result<void, UaError> refuse(Agent& agent, CallHandle call, agent::StatusCode status,
                             std::span<const agent::HeaderField> headers, Instant now);

// Where a 3xx sends the caller.
struct RedirectTarget {
    uri::Uri uri;
    std::optional<std::uint16_t> q;  // thousandths
};
struct Redirect {
    agent::StatusCode status = 302;
    std::vector<RedirectTarget> targets;
    std::optional<std::string> reason;  // the Diversion reason (RFC 5806)
};
Result<void, UaError> redirect(Agent& agent, CallHandle call, const Redirect& redirect, Instant now);
void store_redirect_text(Redirect& redirect, std::string text);

// Records the call's unacknowledged reliable provisional, releasing any answer
// parked before; nothing for an unknown call.
void set_answer_hold(Agent& agent, CallHandle call, endpoint::ProvisionalId provisional, bool had_description);
// The call's reliable provisional was acknowledged: the 200 parked meanwhile goes now.
void answer_pending(Agent& agent, CallHandle call, Instant now);
// The call's INVITE lists 100rel in Require, else in Supported.
bool peer_supports_100rel(const Agent& agent, CallHandle call);
// An answered call that replaces another (RFC 3891): takes the pending
// replacement, queues CallReplaced, then ends the other call. Nothing for a call
// without one, so a second answer attempt reports nothing again.
void complete_replacement(Agent& agent, CallHandle call, Instant now);

// "1" for 1000 and more, else "0." and three digits without trailing zeros, "0.0" for zero.
std::string q_text(std::uint16_t thousandths);

}  // namespace brenvo::call

namespace brenvo::redirect {

// A redirection is 300 to 399.
Result<void, agent::UaError> check_status(agent::StatusCode status);
void take_targets(call::Redirect& redirect, call::RedirectTarget target);

}  // namespace brenvo::redirect
