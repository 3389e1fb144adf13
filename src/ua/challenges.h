#pragma once
// Another attempt for every request whose answer to a 401 or 407 could not go
// out for want of a stream transport, then one replay of the transport-wait
// list. Run at the end of every pass over transport input, when a transport
// may have come up; with nothing parked and nothing waiting it changes nothing.

#include <functional>
#include <optional>

#include "base/time.h"
#include "core/auth/digest.h"
#include "ua/records.h"

namespace brenvo::agent {
struct Agent;
}

namespace brenvo::credentials {

void retry_challenged(agent::Agent& agent, Instant now);

// Whether the sweep has anything to try: a parked request or a waiting send.
bool has_parked_or_waiting(const agent::Agent& agent);

// Where the sweep gets the credentials for one parked request: the account
// (or none) and the challenged request's key.
using Answerer = std::function<std::optional<auth::AuthCredentials>(agent::Agent&, std::optional<agent::AccountId>,
                                                                    const agent::RequestKey&)>;
// The sweep with the credentials taken from `answer` instead of the accounts layer.
void retry_challenged_with(agent::Agent& agent, Instant now, const Answerer& answer);

// The replay of the transport-wait list alone: each waiting send once, in order.
void replay_transport_waits(agent::Agent& agent, Instant now);

}  // namespace brenvo::credentials
