#pragma once
// The requests a call sends besides its INVITE (CANCEL, PRACK, BYE, INFO,
// REFER, NOTIFY): the table that ties each client transaction to its call and
// method, what their outcomes do (DTMF completion, failed REFERs), and the
// answers to challenges of those requests and of the call's INVITE.

#include <optional>

#include "base/time.h"
#include "core/message/raw_message.h"
#include "ua/call/record.h"
#include "ua/pump.h"

namespace brenvo::call {

using agent::RequestKey;
using agent::StatusCode;

// Enters (or replaces) the request's entry, and its account's when the call has one.
void track_request(Agent& agent, CallHandle call, RequestKey key, message::Method method);

// A failed request that was the call's outstanding REFER clears that mark.
void clear_pending_request(Agent& agent, RequestKey key, bool success);

// Moves a tracked request to the transaction of its resend: the entries, its
// DTMF digit, and the call's outstanding REFER with its event id.
void rekey_request(Agent& agent, CallHandle call, message::Method method, RequestKey old_key, RequestKey new_key,
                   std::optional<agent::AccountId> account);

// Moves a call to a new INVITE client transaction (a resend with credentials,
// a failover, a redirection): the old key and its parked challenge go, the
// call is `Calling` on the new one.
void bind_invite_transaction(Agent& agent, CallHandle call, std::optional<RequestKey> old_key, RequestKey new_key);
// The same for the resend of a challenged INVITE, which the endpoint numbered
// one past the challenged one: the call's next INVITE (a 422 retry, a
// redirect) must not take that number again.
void bind_resent_invite(Agent& agent, CallHandle call, RequestKey old_key, RequestKey new_key);

// A 401 or 407 that failed the call's INVITE waits here until the pump's pass
// is over; the call ends with it unless a resend went out or waits.
void park_invite_challenge(Agent& agent, RequestKey invite, StatusCode status, std::optional<RawMessage> response);

// Challenged, TokenChallenged, Response and RequestFailed of a call's
// requests (and challenges of its INVITE); anything else is handed back.
agent::Passed on_request_event(Agent& agent, agent::EndpointEvent event, Instant now);

// The request-table steps of a transaction's end; they run before the INVITE
// steps of the call stage.
void request_terminated(Agent& agent, const endpoint::event::TransactionTerminated& ended, Instant now);

// After each pass of the pump: parked INVITE challenges whose resend is not
// waiting end their calls; parked request challenges not waiting are failed.
void settle_parked_challenges(Agent& agent, Instant now);

}  // namespace brenvo::call

namespace brenvo::transfer {

// A REFER that was the call's outstanding one and failed: TransferDone with the status.
void on_refer_failed(agent::Agent& agent, agent::RequestKey key, agent::StatusCode status);

}  // namespace brenvo::transfer
