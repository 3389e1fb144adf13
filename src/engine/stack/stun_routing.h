#pragma once
// STUN traffic of the calls' media sockets that the application passes the
// stack: a received datagram goes to a call's media, to a pending ICE state of
// a call whose media is not built yet, or into the buffer of early checks; the
// pending ICE states give out what they want sent.

#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/ip.h"
#include "base/time.h"

namespace brenvo::engine {

struct Engine;
struct EarlyStunCheck;

inline constexpr std::size_t kEarlyChecksPerSocket = 16;

// Whether a call's media, a pending ICE state or the early-check buffer took it.
bool receive_stun(Engine& engine, const SocketAddress& local, const SocketAddress& source, ByteView bytes,
                  Instant now);

// The checks saved for the socket, in arrival order, taken out of the buffer
// (which then holds none for it); those older than the STUN transaction
// time-out are dropped.
std::vector<EarlyStunCheck> take_early_checks(Engine& engine, const SocketAddress& local, Instant now);

struct PendingStunSend {
    std::uint32_t call_id = 0;
    std::vector<std::uint8_t> bytes;
    SocketAddress local;
    SocketAddress destination;
    bool over_stream = false;  // on the socket's connection to its relay's TURN server
};
// The next datagram a pending ICE state wants sent, in call-id order.
std::optional<PendingStunSend> poll_stun(Engine& engine);

// False only when poll_stun and the engine's outgoing datagram and stream relay
// queues have nothing to give: an idle drain looks and takes nothing.
bool stun_sends_waiting(const Engine& engine) noexcept;

}  // namespace brenvo::engine
