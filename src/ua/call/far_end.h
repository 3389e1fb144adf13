#pragma once
// What the far end sends on a call besides offers: its BYE, its CANCEL of the
// INVITE that made the call, its ACK of this end's 2xx and its PRACK of this
// end's reliable provisional response (RFC 3262).

#include "base/time.h"
#include "core/endpoint/types.h"
#include "ua/pump.h"

namespace brenvo::call {

// Each consumes its event. A BYE naming no call is answered 481 (RFC 3261
// section 15.1.2); a CANCEL or ACK naming no call is dropped.
void on_bye(agent::Agent& agent, endpoint::event::IncomingBye event, Instant now);
void on_cancel(agent::Agent& agent, endpoint::event::IncomingCancel event, Instant now);
void on_ack(agent::Agent& agent, endpoint::event::IncomingAck event, Instant now);

// The warning of a 488 to a body that is no session description.
inline constexpr std::string_view kUnreadableDescription = "399 brenvo \"the session description could not be read\"";

}  // namespace brenvo::call

namespace brenvo::agent {

// The PRACK stage: a PRACK of a call's reliable provisional is consumed; any
// other is handed on and answered at the end of the chain.
Passed take_prack(Agent& agent, EndpointEvent event, Instant now);

}  // namespace brenvo::agent
