#pragma once
// The endpoint event pump: drains the endpoint's event queue through a fixed
// chain of stages, the first that consumes an event ending its journey, and
// runs the end-of-pass sweep each time the queue is found empty.

#include <optional>

#include "ua/agent.h"

namespace brenvo::agent {

using endpoint::EndpointEvent;
// The event handed on to the next stage, or none when the stage consumed it.
using Passed = std::optional<EndpointEvent>;

void pump_endpoint(Agent& agent, Instant now);

// Stage 1: REGISTER refused 405, unsupported Request-URI schemes 416, unsupported option tags 420.
Passed check_request(Agent& agent, EndpointEvent event, Instant now);
// Stage 16: infrastructure events become agent events; anything else is Unclaimed.
void report_event(Agent& agent, EndpointEvent event);
// The sweep run when the endpoint's queue is empty.
void sweep(Agent& agent, Instant now);

// The value of Allow on every 405 and on OPTIONS.
inline constexpr std::string_view kAllow =
    "INVITE, ACK, CANCEL, BYE, OPTIONS, UPDATE, PRACK, REFER, NOTIFY, MESSAGE, INFO";

}  // namespace brenvo::agent
