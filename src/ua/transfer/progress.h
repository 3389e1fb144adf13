#pragma once
// The transferor's side (RFC 3515 section 2.4.5): the far end's refer NOTIFYs
// about a REFER this call sent become TransferProgress and TransferDone, and a
// transfer that succeeded hangs the transferred call up once the far end has
// ended the subscription. The pump stage that routes the transfer layer's
// requests and answers lives here too.

#include <optional>

#include "base/time.h"
#include "core/message/raw_message.h"
#include "ua/pump.h"

namespace brenvo::transfer {

// The status of a sipfrag body's first line ("SIP/2.0 180 Ringing"), 100 to 699; none when it does not read.
std::optional<agent::StatusCode> sipfrag_status(const message::RawMessage& notify);

// Answers the NOTIFY 200 and reports what it says.
void notify_received(agent::Agent& agent, agent::CallHandle call, agent::SlotHandle transaction,
                     const message::RawMessage& request, Instant now);

// The pump stage: the referrer's SUBSCRIBE for the refer event in a dialog,
// refer NOTIFYs on a call with a transferor mark, and the answers of referral
// NOTIFYs; the end of a referral NOTIFY's transaction is noted and handed on.
agent::Passed on_endpoint_event(agent::Agent& agent, agent::EndpointEvent event, Instant now);

}  // namespace brenvo::transfer
