#pragma once
// The client's transaction layer, shared by the allocation code: building and
// sending requests, retransmission, challenges and error responses.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "nat/stun/message.h"
#include "nat/turn/client.h"

namespace brenvo::turn {

std::uint8_t send_request(TurnClient& client, const TurnRequest& request, Instant now);
Result<std::vector<std::uint8_t>, TurnError> build_request(const TurnClient& client, const TurnRequest& request,
                                                          const stun::TransactionId& id);
void arm_retransmit(TurnClient& client, std::size_t index, Instant now);
void resend_with_new_id(TurnClient& client, std::size_t index, Instant now);
// Timer work of one due transaction.
void transaction_timer(TurnClient& client, std::size_t index, Instant now);
// The response half of receive: matching, checks, then success or error handling.
void handle_response(TurnClient& client, const stun::StunView& view, Instant now);
void fail_transaction(TurnClient& client, std::size_t index, const TurnError& error, Instant now);

// Provided by the allocation code.
void on_success(TurnClient& client, const TurnTransaction& done, const stun::StunView& view, Instant now);
// True when an Allocate retry went out in place of a failure.
bool retry_allocate(TurnClient& client, std::uint16_t code, const stun::StunView& view, Instant now);
void transaction_failed(TurnClient& client, const TurnTransaction& done, const TurnError& error, Instant now);
void close(TurnClient& client);
// Refresh, permissions and channel bindings that are due.
void due_work(TurnClient& client, Instant now);
void shut_down(TurnClient& client, const TurnError& error);
// Allocate attributes that come from the settings.
Result<void, stun::StunBuildError> add_allocate_attributes(const TurnClient& client, stun::StunMessage& message);

}  // namespace brenvo::turn
