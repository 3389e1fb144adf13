/*
 * Sorts outgoing packets by transport into two queues on the engine, one for datagrams and one for
 * stream relays, and hands them back oldest first. Only the datagram queue is bounded here, and
 * its datagrams reach it through push_outgoing_datagram, which keeps the limit and the drop count.
 */
#include "engine/session/queues.h"

#include "base/fifo.h"
#include "engine/engine.h"

namespace brenvo::engine {

void push_outgoing_datagram(Engine& engine, session::OutgoingDatagram record) {
    auto& q = engine.media_sessions.datagrams;
    if (q.size() >= session::kOutgoingDatagramLimit) {
        q.pop_front();
        // The count stops at its highest value instead of wrapping to zero.
        if (engine.media_sessions.datagrams_dropped != ~std::uint64_t{0}) ++engine.media_sessions.datagrams_dropped;
    }
    q.push_back(std::move(record));
}

void queue_outgoing_packets(Engine& engine, std::uint32_t call_id, const SocketAddress& local,
                            std::vector<session::OutgoingPacket> packets) {
    for (session::OutgoingPacket& p : packets) {
        // Transport 0 is a datagram. For any other value the record also keeps the local address
        // and the transport, which a datagram record has no room for.
        if (p.transport != 0) {
            engine.media_sessions.stream_relays.push_back(
                session::StreamRelayRecord{call_id, std::move(p.payload), local, p.destination, p.transport});
        } else {
            push_outgoing_datagram(engine, session::OutgoingDatagram{p.destination, call_id, std::move(p.payload)});
        }
    }
}

void queue_outgoing_packet(Engine& engine, std::uint32_t call_id, const std::optional<SocketAddress>& local,
                           session::OutgoingPacket packet) {
    // A stream relay record needs a local address, so a packet without one takes the datagram
    // queue.
    if (local && packet.transport != 0) {
        std::vector<session::OutgoingPacket> one;
        one.push_back(std::move(packet));
        queue_outgoing_packets(engine, call_id, *local, std::move(one));
        return;
    }
    push_outgoing_datagram(engine, session::OutgoingDatagram{packet.destination, call_id, std::move(packet.payload)});
}

namespace {
template <typename T>
std::optional<T> pop(Fifo<T>& q) {
    // front() needs an element, so an empty queue gives none.
    if (q.empty()) return std::nullopt;
    T front = std::move(q.front());
    q.pop_front();
    return front;
}
}  // namespace

std::optional<session::OutgoingDatagram> pop_outgoing_datagram(Engine& engine) {
    return pop(engine.media_sessions.datagrams);
}
std::optional<session::StreamRelayRecord> pop_stream_relay(Engine& engine) {
    return pop(engine.media_sessions.stream_relays);
}
void give_back_relay(Engine& engine, session::MediaRelay relay) {
    engine.call_setups.push_back(CallSetupRecord{std::move(relay)});
}

}  // namespace brenvo::engine
