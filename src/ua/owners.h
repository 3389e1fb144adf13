#pragma once
// The operations of the request owners (subscriptions, out-of-dialog
// MESSAGEs, publications, credentials) that the pump's outcome and request
// stages call. The accounts layer owns these records and grows these
// operations; what is here is what the outcome stages rely on.

#include <optional>

#include "ua/agent.h"
#include "ua/publish.h"  // the publications' operations

namespace brenvo::subscription {

using agent::Agent;
using agent::RawMessage;
using agent::StatusCode;
using agent::SubscriptionHandle;

// Ends the subscription: forgets its dialog and transactions and the record, queues SubscriptionEnded.
void end_with_reason(Agent& agent, SubscriptionHandle s, agent::SubscriptionEnd reason,
                     std::optional<StatusCode> status, std::optional<RawMessage> response);
// After a failed SUBSCRIBE: failures + 1, wait min(30 s << min(failures, 16), 1800 s) drawn in
// [wait/2, wait], not below Retry-After; state Retrying; queues SubscriptionEnded with the wait.
void schedule_retry(Agent& agent, SubscriptionHandle s, agent::SubscriptionEnd reason,
                    std::optional<StatusCode> status, std::optional<RawMessage> response,
                    std::optional<std::uint32_t> retry_after, Instant now);
// An active subscription whose refresh failed: the same wait, as a refresh retry; the state stays.
void retry_refresh(Agent& agent, SubscriptionHandle s, std::optional<std::uint32_t> retry_after, Instant now);
void rebind_request(Agent& agent, SubscriptionHandle s, const agent::RequestKey& old_key,
                    const agent::RequestKey& new_key);
// A NOTIFY for a subscription (or none, answered 481).
void on_notify(Agent& agent, std::optional<SubscriptionHandle> s, endpoint::SlotHandle transaction,
               const RawMessage& request, Instant now);

// The draw both retries share: wait/2 + (r mod (wait - wait/2 + 1)) seconds, raised to Retry-After.
std::uint64_t retry_wait_seconds(std::uint32_t failures, std::uint32_t draw, std::optional<std::uint32_t> retry_after);

}  // namespace brenvo::subscription

namespace brenvo::instant_message {

// Removes the pending MESSAGE and queues MessageSent.
void complete(agent::Agent& agent, agent::MessageHandle m, agent::StatusCode status,
              std::optional<agent::RawMessage> response);
void rebind_request(agent::Agent& agent, agent::MessageHandle m, const agent::RequestKey& old_key,
                    const agent::RequestKey& new_key);
// An incoming MESSAGE: 200, or 415 for a body that is not text/plain; queues MessageReceived.
void receive(agent::Agent& agent, std::optional<agent::CallHandle> call, endpoint::SlotHandle transaction,
             const agent::RawMessage& request, Instant now);

}  // namespace brenvo::instant_message

namespace brenvo::credentials {

// The credentials to answer the challenge cached for `key` with, or none. The
// accounts layer keeps the credentials; until it does, no challenge is answered.
std::optional<auth::AuthCredentials> answer_challenge(agent::Agent& agent, std::optional<agent::AccountId> account,
                                                      const agent::RequestKey& key);

}  // namespace brenvo::credentials

namespace brenvo::agent {

// The account an out-of-dialog request (or a response) is for: accounts whose
// contact is the Request-URI or whose address of record is the To URI (RFC
// 3261 section 19.1.4 equivalence); failing those, accounts on the arrival
// transport whose contact has the Request-URI's user part. Ties go to the
// account whose contact is the target, then the one on the arrival transport,
// then the one whose server sent it, then the lowest number.
std::optional<AccountId> account_for_request(const Agent& agent, const RawMessage& request);

}  // namespace brenvo::agent
