#pragma once
// The outcome stages of the requests the agent sent itself: failover to the
// next located server (RFC 3263 section 4.3), network-test probes and the
// challenges never answered, and the routing of answers to the subscription,
// out-of-dialog MESSAGE and publication that sent the request.

#include "ua/pump.h"

namespace brenvo::agent {

Passed fail_over(Agent& agent, EndpointEvent event, Instant now);
Passed settle_probe(Agent& agent, EndpointEvent event, Instant now);
// Also takes the NOTIFY arm and the FlowFailed arm.
Passed settle_subscription(Agent& agent, EndpointEvent event, Instant now);
// Also takes every incoming MESSAGE.
Passed settle_message(Agent& agent, EndpointEvent event, Instant now);
Passed settle_publication(Agent& agent, EndpointEvent event, Instant now);

}  // namespace brenvo::agent
