#pragma once
// A stack's NAT state as the C interface keeps it: the STUN mapping probes of
// its signalling and media sockets, the TURN relays of its media sockets, the
// queues the application drains through brenvo_stack_poll_stun and
// brenvo_stack_poll_transmit, and the bookkeeping of TURN connections over TCP
// or TLS that the application opens and closes. Present only on a stack that
// asks a STUN server; everything here runs under the stack's lock.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip.h"
#include "base/result.h"
#include "base/time.h"
#include "engine/session/call_session.h"
#include "engine/stack/relays.h"
#include "engine/stack/stun.h"
#include "ffi/error.h"
#include "ffi/stack/events.h"

namespace brenvo::stack {
struct Stack;
}

namespace brenvo::nat {

inline constexpr std::string_view kNoStunText =
    "this stack asks no STUN server: it was created with nat other than BRENVO_NAT_STUN";

struct SignallingSend {
    std::vector<std::uint8_t> bytes;
    SocketAddress destination;
    std::uint32_t transport = 0;
};

struct MediaStunSend {
    std::vector<std::uint8_t> bytes;
    SocketAddress local;
    SocketAddress destination;
};

struct StreamRequest {
    SocketAddress local;
    bool open = true;  // false: the stack no longer wants the connection
};

// The text brenvo_stack_receive_stun refuses a datagram with, kept for the
// last source and socket it named: a relay with no permission for a peer has
// every packet from that peer refused alike, and the text is then copied
// rather than the two addresses printed again.
struct RefusalText {
    SocketAddress from;
    SocketAddress on;
    std::string text;  // empty until the first refusal
};

struct NatState {
    engine::StackStun stun;
    std::optional<engine::StackRelays> relays;
    std::map<SocketAddress, std::uint32_t> signalling;  // local socket -> transport number
    std::deque<SignallingSend> signalling_sends;
    std::deque<MediaStunSend> media_stun;  // at most one per local socket
    std::deque<engine::RelayTransmit> relay_queue;
    // TURN connections over TCP or TLS, by media socket.
    std::set<SocketAddress, SocketOrder> streams_asked;
    std::set<SocketAddress, SocketOrder> streams_open;
    std::set<SocketAddress, SocketOrder> streams_handed;
    std::deque<SocketAddress> failed_streams;
    std::deque<StreamRequest> stream_requests;
    RefusalText last_refusal;
};

// ---- building ----

struct TurnParameters {
    SocketAddress server;
    ByteView username;
    ByteView password;
    std::uint8_t transport = 0;  // 0 UDP, 1 TCP, 2 TLS
};

// A fresh NatState for `servers` (the primary first), replacing the stack's,
// with its main transport's socket watched. Nothing without servers.
void configure_stun_servers(stack::Stack& stack, const std::vector<SocketAddress>& servers,
                            const std::optional<TurnParameters>& turn, bool main_is_stream,
                            const SocketAddress& main_local, Instant now);
void watch_transport_socket(stack::Stack& stack, std::uint32_t transport, bool stream, const SocketAddress& local,
                            Instant now);
void reapply_signalling_mappings(stack::Stack& stack, Instant now);
// Moves what the probes and relays queued to the queues the application drains.
void pump_outputs(stack::Stack& stack);

// ---- media sockets ----

Result<void, ffi::ApiError> nat_map_socket(stack::Stack& stack, const SocketAddress& local, Instant now);
Result<void, ffi::ApiError> unmap_media_socket(stack::Stack& stack, const SocketAddress& local, Instant now);
void release_media_socket(stack::Stack& stack, const SocketAddress& local, Instant now);

struct NatReadiness {
    std::optional<SocketAddress> public_address;
    std::optional<engine::session::MediaRelay> relay;
};
// Before a call's media is built on `local`; a refusal changes nothing.
Result<NatReadiness, ffi::ApiError> check_nat_ready(stack::Stack& stack, const SocketAddress& local);

enum class ViewMapping : std::uint8_t { NotWatched, Waiting, Mapped, GaveUp };
enum class ViewRelay : std::uint8_t { NoTurn, None, Waiting, Held };
struct NatView {
    ViewMapping mapping = ViewMapping::NotWatched;
    std::optional<SocketAddress> mapped;
    ViewRelay relay = ViewRelay::NoTurn;
    std::uint32_t turn_protocol = 0;  // a BrenvoTransport, 0 without TURN
};
NatView nat_view_of_socket(const stack::Stack& stack, const SocketAddress& local);

// ---- the poll and the signalling paths ----

// The probes' and relays' timers, relays calls gave back, and the events.
void poll_nat(stack::Stack& stack, Instant now, stack::EventList& events);
// Every call set-up record the engine queued, in order, hands its relay back to
// the stack's relay table (kept, or released with LIFETIME 0 when it no longer
// fits the table); what that sends is pumped to the application's queues. A
// stack without relays lent none, so its records carry nothing to keep.
void take_back_relays(stack::Stack& stack, Instant now);
std::optional<Instant> nat_deadline(const stack::Stack& stack);
// A datagram that arrived on a signalling socket: the relays' or the probes'?
bool take_signalling_datagram(stack::Stack& stack, const SocketAddress& local, const SocketAddress& source,
                              ByteView bytes, Instant now);
std::optional<SignallingSend> next_signalling_send(stack::Stack& stack);

}  // namespace brenvo::nat
