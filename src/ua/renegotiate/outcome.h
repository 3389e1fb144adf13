#pragma once
// What becomes of this end's own session change (re-INVITE or UPDATE): the
// 2xx that answers it, a refusal or failure that ends it, and the 491 of
// crossing offers (RFC 3261 section 14.1) that keeps it for a retry after a
// random wait.

#include <optional>

#include "base/time.h"
#include "core/message/raw_message.h"
#include "ua/agent.h"

namespace brenvo::renegotiate {

using agent::Agent;
using agent::CallHandle;
using agent::RequestKey;
using agent::StatusCode;

// The wait before a refused change goes again: 2100 + 10 * (D mod 191) ms on a
// call this end placed, 10 * (D mod 201) ms on one the far end placed, D the
// first eight hex digits of a fresh endpoint identifier. Draws an identifier.
Duration glare_delay(Agent& agent, CallHandle call);

// Arms or clears a call's change retry deadline, keeping the agent's index in step.
void arm_retry(Agent& agent, CallHandle call, Instant at);
void clear_retry(Agent& agent, CallHandle call);

// The 2xx to the call's pending offer: the offer becomes the local description
// and its hold the call's, the body (when it reads) the remote description,
// and SessionChanged is queued. A session refresh only takes the interval and
// refresher the 2xx settles, its deadline armed from `now`.
void apply_answer(Agent& agent, CallHandle call, const RequestKey& key, const agent::RawMessage& response,
                  Instant now);

// The change ends without effect: SessionChangeFailed with the status and response, no retry.
void change_failed(Agent& agent, CallHandle call, const RequestKey& key, std::optional<StatusCode> status,
                   std::optional<agent::RawMessage> response);

// A 491: a first refusal keeps the offer, not in flight, for a retry in
// `retry_in`; a refusal of the retry ends the change.
void handle_refusal(Agent& agent, CallHandle call, const RequestKey& key, Duration retry_in,
                    const agent::RawMessage& response, Instant now);

}  // namespace brenvo::renegotiate

namespace brenvo::call {

// A change refused or failed with a final response other than 2xx and 491, or
// without any (time-out, transport): a challenge waits for its credentials,
// anything else is a failed change.
void dialog_failed(agent::Agent& agent, CallHandle call, const agent::RequestKey& key,
                   std::optional<agent::StatusCode> status, std::optional<agent::RawMessage> response);

// The change went again with credentials under a new transaction.
void rebind_dialog(agent::Agent& agent, const agent::RequestKey& old_key, CallHandle call,
                   const agent::RequestKey& new_key);

}  // namespace brenvo::call
