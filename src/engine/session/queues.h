#pragma once
// The queues of packets a call's media sockets send outside the media's own
// transmit path: ICE and TURN traffic of calls without media, TURN releases,
// final RTCP and DTLS alerts at a call's end. The stack's poll drains them.

#include <optional>
#include <vector>

#include "engine/session/call_session.h"

namespace brenvo::engine {

struct Engine;

// At 256 records the oldest is dropped (and counted) before the new one goes in.
void push_outgoing_datagram(Engine& engine, session::OutgoingDatagram record);
// Stream-transport packets go to the stream relay queue, the rest to the datagram queue.
void queue_outgoing_packets(Engine& engine, std::uint32_t call_id, const SocketAddress& local,
                            std::vector<session::OutgoingPacket> packets);
void queue_outgoing_packet(Engine& engine, std::uint32_t call_id, const std::optional<SocketAddress>& local,
                           session::OutgoingPacket packet);

std::optional<session::OutgoingDatagram> pop_outgoing_datagram(Engine& engine);
std::optional<session::StreamRelayRecord> pop_stream_relay(Engine& engine);
// A relay a call gives back (its set-up failed or did not need it whole, or the
// call ended): one call set-up record on the engine's `call_setups`, the one
// queue through which relays reach the stack's relay table again.
void give_back_relay(Engine& engine, session::MediaRelay relay);

}  // namespace brenvo::engine
