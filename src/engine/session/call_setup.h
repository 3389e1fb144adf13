#pragma once
// What a call's set-up leaves for the stack's NAT state: the TURN relay its
// media took from the stack and gave back (the set-up failed, the call runs no
// full ICE, or an answer reused earlier ICE terms).

#include "base/time.h"
#include "engine/engine.h"
#include "engine/stack/relays.h"

namespace brenvo::engine {

// The record's relay goes back into the stack's relay table (`relays`; null on
// a stack that runs no TURN relays): kept alive again for the next call on its
// socket when it still fits the table, released with LIFETIME 0 otherwise. A
// stack without relays lent none, so a record there carries nothing to keep.
void start_call_ice(StackRelays* relays, CallSetupRecord record, Instant now);

}  // namespace brenvo::engine
