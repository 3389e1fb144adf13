#pragma once
// TURN allocations shared between ICE agents and the media engine: one client
// behind one lock, with a queue of the client's events per user.

#include <cstdint>
#include "base/fifo.h"
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/ip.h"
#include "base/time.h"
#include "nat/turn/channel.h"
#include "nat/turn/client.h"

namespace brenvo::ice {

inline constexpr std::size_t kRelayUserEvents = 64;

struct RelayUser {
    Fifo<turn::TurnEvent> events;
    std::vector<IpAddress> wanted_peers;
    std::optional<Instant> pending_since;
    std::uint64_t key = 0;
};

// What the lock guards.
struct SharedRelayState {
    explicit SharedRelayState(turn::TurnClient c, SocketAddress s) : client(std::move(c)), server(s) {}
    turn::TurnClient client;
    std::vector<RelayUser> users;
    SocketAddress server;
    std::uint64_t next_user_key = 0;

    RelayUser* user(std::uint64_t key) noexcept;
};

class SharedRelay {
public:
    SharedRelay(SocketAddress server, turn::TurnClient client) : state_(std::move(client), server) {}

    // Runs f on the guarded state with the lock held; f must not reach another relay.
    template <typename F>
    decltype(auto) locked(F&& f) {
        std::lock_guard<std::mutex> guard(mutex_);
        return f(state_);
    }

private:
    std::mutex mutex_;
    SharedRelayState state_;
};

using SharedRelayRef = std::shared_ptr<SharedRelay>;

struct RelayHandle {
    SharedRelayRef shared;
    std::uint64_t key = 0;
    bool released = false;
};

// Drops the client's queued events; no users yet.
SharedRelayRef share_turn_client(const SocketAddress& server, turn::TurnClient client);
RelayHandle register_relay_user(const SharedRelayRef& relay);
void unregister_relay_user(RelayHandle& handle);
void release_relay(RelayHandle& handle, Instant now);

void relay_bind_peer(const SharedRelayRef& relay, std::uint64_t user_key, const SocketAddress& peer, Instant now);
turn::TurnInput relay_receive(const SharedRelayRef& relay, ByteView datagram, Instant now);
std::uint8_t relay_wrap(const SharedRelayRef& relay, const SocketAddress& peer, ByteView data,
                        std::vector<std::uint8_t>& out);
std::optional<Instant> relay_deadline(const SharedRelayRef& relay, std::uint64_t user_key);
std::optional<turn::RelayedData> relay_peek(const SharedRelayRef& relay, ByteView datagram);

}  // namespace brenvo::ice

namespace brenvo::turn {

// Moves the client's queued events to every user (dropped when there is none).
void fan_out_events(ice::SharedRelayState& relay, Instant now);
// Locked reads.
SocketAddress server_address(ice::SharedRelay& relay);
// While allocated: the first relayed address of the base's family.
std::optional<SocketAddress> relayed_address(ice::SharedRelay& relay, const SocketAddress& base);
std::optional<SocketAddress> mapped_address(ice::SharedRelay& relay);
// 0 UDP, 1 TCP, 2 TLS.
std::uint8_t uses_stream(ice::SharedRelay& relay);

}  // namespace brenvo::turn
