#pragma once
// The stack's STUN mapping probes: one Binding transaction per watched socket
// toward the configured servers (the primary first, then the fallbacks), with
// failover and a growing back-off for a server that stays silent, a refresh
// every 25 s, and the mapping events the stack poll turns into API events.
// No I/O and no clock: requests wait in `transmit`, time comes in as `now`.

#include <array>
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
#include "nat/stun/probe.h"

namespace brenvo::engine {

inline constexpr std::size_t kMappingEventLimit = 256;
inline constexpr Duration kMappingRefresh = Duration::from_secs(25);
inline constexpr Duration kFirstBackoff = Duration::from_secs(30);
inline constexpr Duration kLongestBackoff = Duration::from_secs(600);

struct StunServerEntry {
    SocketAddress address;
    std::optional<Instant> retry_at;  // skipped while this lies in the future
    Duration backoff = Duration::zero();
};

struct StunTransmit {
    std::vector<std::uint8_t> bytes;
    SocketAddress local;
    SocketAddress server;
};

struct MappingEventKinds {
    struct Mapped {
        SocketAddress local;
        SocketAddress public_address;
        friend bool operator==(const Mapped&, const Mapped&) = default;
    };
    struct Moved {
        SocketAddress local;
        SocketAddress previous;
        SocketAddress public_address;
        friend bool operator==(const Moved&, const Moved&) = default;
    };
    struct Unanswered {
        SocketAddress local;
        std::optional<stun::ProbeFailure> reason;  // none: no server of its family
        friend bool operator==(const Unanswered&, const Unanswered&) = default;
    };
    struct ServerChanged {
        SocketAddress previous;
        SocketAddress server;
        friend bool operator==(const ServerChanged&, const ServerChanged&) = default;
    };
    struct AllFailed {
        SocketAddress server;
        friend bool operator==(const AllFailed&, const AllFailed&) = default;
    };
    using Variant = std::variant<Mapped, Moved, Unanswered, ServerChanged, AllFailed>;
};
struct MappingEvent : ErrorVariant<MappingEventKinds> {
    using ErrorVariant::ErrorVariant;
};

struct MappingProbe {
    stun::StunProbe probe{stun::kNatMappingProbe};
    std::optional<SocketAddress> mapped;
    std::optional<SocketAddress> server;
    std::optional<Instant> next_probe;  // none: stopped (unless in flight)
    bool media = false;
    bool in_flight = false;
    bool answered = false;
};

enum class MappingStateKind : std::uint8_t { Mapped, Pending, Unanswered };
struct MappingState {
    MappingStateKind kind = MappingStateKind::Pending;
    std::optional<SocketAddress> address;  // Mapped only
};

struct StackStun {
    std::vector<StunServerEntry> servers;
    Fifo<StunTransmit> transmit;
    Fifo<MappingEvent> events;
    std::uint64_t events_dropped = 0;
    Duration refresh = kMappingRefresh;
    SocketAddress primary;
    std::array<std::optional<SocketAddress>, 2> current;  // IPv4, IPv6
    endpoint::IdentifierGenerator ids;
    std::map<SocketAddress, MappingProbe> probes;
    std::array<bool, 2> all_failed{false, false};
};

// One entry, the primary; its ids seeded with a draw from `stack_ids`.
StackStun new_stun_client(const SocketAddress& primary, endpoint::IdentifierGenerator& stack_ids);
// Appends a server unless its address is listed already.
void stun_server_add(StackStun& stun, const SocketAddress& server);
bool has_server_for_family(const StackStun& stun, const SocketAddress& socket) noexcept;

void watch_socket_mapping(StackStun& stun, const SocketAddress& local, bool media, Instant now);
void forget_socket_mapping(StackStun& stun, const SocketAddress& local);
void reprobe_socket(StackStun& stun, const SocketAddress& local, Instant now);
// Chooses the server and (re)starts the socket's probe toward it.
void start_mapping_probe(StackStun& stun, const SocketAddress& local, Instant now, bool from_head);
// The list given to a stack that already probes: entries carried over keep
// their back-off, every socket is asked again from the head of the new list
// (or stopped, with Unanswered when it learned nothing yet).
void replace_stun_servers(StackStun& stun, const std::vector<SocketAddress>& list, Instant now);

std::optional<MappingState> mapping_state(const StackStun& stun, const SocketAddress& local);
std::optional<SocketAddress> mapped_address(const StackStun& stun, const SocketAddress& local);

std::optional<Instant> stun_probe_next(const StackStun& stun);
void stun_probe_run(StackStun& stun, Instant now);
// Whether the datagram was an answer of a listed server for a watched socket.
bool receive_stun_probe(StackStun& stun, const SocketAddress& local, const SocketAddress& source, ByteView bytes,
                        Instant now);

std::optional<StunTransmit> pop_stun_transmit(StackStun& stun);
std::optional<MappingEvent> pop_probe_event(StackStun& stun);
void stun_probe_push_event(StackStun& stun, MappingEvent event);

}  // namespace brenvo::engine
