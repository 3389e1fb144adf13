/*
 * Moves a relay left in a set-up record back to the stack, if both exist.
 */
#include "engine/session/call_setup.h"

#include <utility>

namespace brenvo::engine {

void start_call_ice(StackRelays* relays, CallSetupRecord record, Instant now) {
    if (relays == nullptr || !record.relay) return;
    return_relay(*relays, std::move(*record.relay), now);
}

}  // namespace brenvo::engine
