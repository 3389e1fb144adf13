#pragma once
// Requests outside calls: OPTIONS, REFER and the refer event package, NOTIFY
// for the agent's subscriptions, MESSAGE, and the final answer to every
// request no other stage took.

#include "ua/pump.h"

namespace brenvo::agent {

Passed answer_options(Agent& agent, EndpointEvent event, Instant now);
Passed take_refer(Agent& agent, EndpointEvent event, Instant now);
// The NOTIFY arm of the subscription stage and the MESSAGE arm of the MESSAGE stage.
Passed take_notify(Agent& agent, EndpointEvent event, Instant now);
Passed take_message(Agent& agent, EndpointEvent event, Instant now);
Passed answer_leftover_request(Agent& agent, EndpointEvent event, Instant now);

// Siblings one forked SUBSCRIBE may gain (RFC 6665 section 4.1.4).
inline constexpr std::size_t kMaxForkSiblings = 16;

}  // namespace brenvo::agent
