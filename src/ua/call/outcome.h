#pragma once
// A placed call confirmed by the 2xx to its INVITE: the ACK, Confirmed (or
// Consulting), CallConfirmed, and what the 2xx settles besides: the other forks
// of the INVITE, or a CANCEL it crossed.

#include "base/time.h"
#include "core/message/raw_message.h"
#include "ua/call/record.h"

namespace brenvo::call {

// Confirms a placed call by the 2xx of `dialog`; a retransmitted 2xx, or one
// whose ACK already waits for a transport, changes nothing.
void confirm_outgoing(Agent& agent, CallHandle call, agent::DialogId dialog, const RawMessage& ok, Instant now);

// Records which dialog answered the INVITE first, and lets the answering call
// take the place of the call it replaces or was forked from.
void link_replacement(Agent& agent, CallHandle call, agent::RequestKey invite, agent::DialogId dialog,
                      bool offer_sent);

}  // namespace brenvo::call
