#pragma once
// TURN relays the stack allocates ahead on the media sockets the application
// names, so a call set up later can offer a relayed candidate at once: one
// client per socket, kept alive with a Binding indication every 25 s, lent to
// a call's media and taken back (its far end's permissions and channels given
// up), released with LIFETIME 0 when the socket is forgotten. No I/O: what the
// clients send waits in `outgoing`, outcomes in `events`. The TURN password lives in `credentials` and in each client's own
// copy, all wiped when freed; nothing here logs.

#include <cstddef>
#include <cstdint>
#include "base/fifo.h"
#include <map>
#include <optional>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/error_variant.h"
#include "base/ip.h"
#include "base/time.h"
#include "core/endpoint/identifier.h"
#include "engine/session/call_session.h"
#include "nat/turn/client.h"

namespace brenvo::engine {

inline constexpr std::size_t kRelayEventLimit = 256;
inline constexpr Duration kRelayKeepalive = Duration::from_secs(25);

struct RelayTransmit {
    std::vector<std::uint8_t> bytes;  // one STUN message or ChannelData frame
    SocketAddress local;
    SocketAddress destination;
    std::uint8_t transport = 0;  // 0 UDP from local, 1 TCP, 2 TLS on local's connection
};

struct RelayEventKinds {
    struct Allocated {
        SocketAddress local;
        SocketAddress relayed;
        std::optional<SocketAddress> mapped;  // over UDP only
        friend bool operator==(const Allocated&, const Allocated&) = default;
    };
    struct Failed {
        SocketAddress local;
        turn::TurnError error;
        friend bool operator==(const Failed&, const Failed&) = default;
    };
    using Variant = std::variant<Allocated, Failed>;
};
struct RelayEvent : ErrorVariant<RelayEventKinds> {
    using ErrorVariant::ErrorVariant;
};

// How a relay moves between the stack and a call's media.
using RelayLoanRecord = session::MediaRelay;

struct ActiveRelay {
    turn::TurnClient client;
    std::optional<Instant> keepalive_due;  // none until allocated
};

struct StackRelays {
    turn::TurnCredentials credentials;
    Fifo<RelayTransmit> outgoing;
    Fifo<RelayEvent> events;
    std::uint64_t events_dropped = 0;
    // Where a stream's next frame is read: kept, so a relayed packet costs no allocation.
    std::vector<std::uint8_t> stream_frame;
    SocketAddress server;
    endpoint::IdentifierGenerator ids;
    std::map<SocketAddress, ActiveRelay, SocketOrder> active;
    std::map<SocketAddress, turn::TurnClient, SocketOrder> parked;
    std::uint8_t transport = 0;  // 0 UDP, 1 TCP, 2 TLS
};

// The STUN error code a relay failure stands for (0: none).
std::uint16_t relay_error_code(const turn::TurnError& error) noexcept;

StackRelays new_stack_relays(endpoint::IdentifierGenerator& stack_ids, const SocketAddress& server, ByteView username,
                             ByteView password);
void start_relay(StackRelays& relays, const SocketAddress& local, Instant now);
// None without a relay for the socket; else whether it still allocates.
std::optional<bool> relay_pending(const StackRelays& relays, const SocketAddress& local);
std::optional<RelayLoanRecord> lend_relay(StackRelays& relays, const SocketAddress& local);
void return_relay(StackRelays& relays, RelayLoanRecord loan, Instant now);
bool has_relay(const StackRelays& relays, const SocketAddress& local);
void release_relay(StackRelays& relays, const SocketAddress& local, Instant now);
void poll_relays(StackRelays& relays, Instant now);
std::optional<Instant> relays_deadline(const StackRelays& relays);
std::optional<RelayEvent> pop_relay_event(StackRelays& relays);
std::optional<RelayTransmit> pop_relay_transmit(StackRelays& relays);
void drain_relay(StackRelays& relays, const SocketAddress& local, Instant now);

// ---- arrivals ----

// Whether the relays took a datagram from the TURN server for one of their sockets.
bool classify_datagram(StackRelays& relays, const SocketAddress& local, const SocketAddress& source, ByteView bytes,
                       Instant now);
void finish_parked_relay(StackRelays& relays, const SocketAddress& local, Instant now);

struct StreamOutcome {
    bool taken = false;
    std::optional<turn::TurnFramingError> error;
};
// Stream bytes from local's connection to the TURN server.
StreamOutcome turn_receive(StackRelays& relays, const SocketAddress& local, ByteView bytes, Instant now);
// local's connection to the TURN server closed.
void turn_closed(StackRelays& relays, const SocketAddress& local, Instant now);

}  // namespace brenvo::engine
