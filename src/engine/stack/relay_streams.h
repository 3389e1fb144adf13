#pragma once
// TURN stream bytes and closed connections for relays the stack has lent: to the
// ICE agent of a pending ICE state (a call whose media is not built yet) or to a
// call's media. The stack's own relays are served first (relays.h); what they
// leave comes here. One call media lock at a time, never two together.

#include "base/bytes.h"
#include "base/ip.h"
#include "base/time.h"
#include "engine/stack/relays.h"

namespace brenvo::engine {

struct Engine;

// Stream bytes from `local`'s connection to the TURN server, for the first
// pending ICE state, then the first call (both in call-id order) whose agent has
// a relay on that socket reached over the stream. Each framed message is routed
// as a datagram from the relay's server. Not taken when no agent has such a relay.
StreamOutcome turn_receive_media(Engine& engine, const SocketAddress& local, ByteView bytes, Instant now);

// `local`'s connection to the TURN server closed: every pending ICE state and
// every call on that socket loses its relays reached over it.
void turn_closed_for_calls(Engine& engine, const SocketAddress& local, Instant now);

}  // namespace brenvo::engine
