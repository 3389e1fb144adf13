#pragma once
// The application's answer to a far end's offer the call kept for it: accepted
// with an answer that keeps this end's hold, or refused with a final status.

#include <string_view>

#include "base/result.h"
#include "base/time.h"
#include "ua/agent.h"

namespace brenvo::call {

// 200 with the answer on the waiting offer's transaction. A response that
// cannot go leaves the offer waiting while its transaction can still answer.
Result<void, agent::UaError> accept_session(agent::Agent& agent, CallHandle call, std::string_view answer,
                                            Instant now);

// Refuses the waiting offer with a final status of 300 to 699 (488 with the
// Warning of an unreadable description); the same rule for a failed response.
Result<void, agent::UaError> reject_session(agent::Agent& agent, CallHandle call, agent::StatusCode status,
                                            Instant now);

}  // namespace brenvo::call
