#pragma once
// Two operations several layers share: ending an account's registration
// attempts, and the RFC 3903 header fields and body of a PUBLISH.

#include <optional>

#include "core/message/builder.h"
#include "ua/agent.h"

namespace brenvo::registration {

// Takes the registration out of every schedule (state failed, nothing in
// flight, no deadline, no service route) and queues RegistrationFailed with
// the arguments unchanged, with or without a record.
void give_up(agent::Agent& agent, agent::AccountId account, agent::RegistrationFailure reason,
             std::optional<agent::StatusCode> status, std::optional<agent::RawMessage> response);

}  // namespace brenvo::registration

namespace brenvo::publish {

// Appends Event, Expires (whole seconds) and SIP-If-Match when there is an
// entity tag, and sets the body when there is a document.
builder::RequestSpec set_request_headers(builder::RequestSpec spec, const agent::PublishRequest& request);

}  // namespace brenvo::publish
