#pragma once
// The call stage of the agent's pump: what the endpoint reports about the
// calls' INVITE transactions, CANCELs, dialogs and in-call requests becomes
// call state, agent events and the follow-up requests (PRACK, ACK, BYE). The
// far end's INVITE, CANCEL, ACK and BYE go on to the incoming-request handlers.

#include <optional>
#include <string>

#include "base/time.h"
#include "core/sdp/model.h"
#include "ua/pump.h"

namespace brenvo::call {

// Consumes what belongs to the calls, hands everything else back unchanged.
agent::Passed on_endpoint_event(agent::Agent& agent, agent::EndpointEvent event, Instant now);

// A provisional response of the call's INVITE: its description, the state
// (EarlyMedia with a body, Ringing from 180, else Calling; a Terminating call
// stays so) and CallProgress.
void on_provisional(agent::Agent& agent, CallHandle call, agent::StatusCode status, const agent::RawMessage& response,
                    bool answer_wanted, Instant now);

// The response's isfocus Contact and its body read as a session description,
// whatever its Content-Type; a body that does not read changes nothing.
void take_remote_description(agent::Agent& agent, CallHandle call, const agent::RawMessage& response);

// Ends every call bound to the INVITE client transaction.
void end_matching(agent::Agent& agent, agent::RequestKey invite, agent::CallEndCause cause,
                  std::optional<agent::StatusCode> status, const std::optional<agent::RawMessage>& response,
                  Instant now);

// The 2xx of an answered call was never acknowledged (RFC 3261 section 13.3.1.4): BYE, then the end.
void bye_after_ack_timeout(agent::Agent& agent, endpoint::SlotHandle server, Instant now);

// The answer to an offer this end will not take up: every stream refused with
// port 0 (RFC 3264 section 6), for the ACK of a 2xx that is hung up at once.
std::string refusing_answer(const sdp::SessionDescription& offer);

}  // namespace brenvo::call
