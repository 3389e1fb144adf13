/*
 * Runs one TURN client per local socket and keeps it in one of two maps: `active`, whose outcomes
 * are reported, or `parked`, for clients released while a request was still awaited. Datagrams,
 * stream bytes and timer polls are handed to the client, whose queued messages and events are then
 * drained into `outgoing` and `events` for the caller to pop. A client's pool of transaction ids
 * is topped up before it is given work, because the client itself has no generator here. Nothing
 * is sent or timed by this code: the caller pops the queues and calls poll_relays when
 * relays_deadline is reached.
 */
#include "engine/stack/relays.h"

#include <algorithm>

#include "nat/stun/integrity.h"
#include "nat/stun/message.h"
#include "nat/turn/channel.h"
#include "nat/turn/permission.h"

namespace brenvo::engine {
namespace {

using E = turn::TurnError;

// The caller keeps offset plus the id's size within the draw. STUN ids are 12 bytes, so offsets 0
// and 12 give two ids that share no byte.
stun::TransactionId id_from(const endpoint::Identifier& draw, std::size_t offset) {
    stun::TransactionId id{};
    std::copy_n(draw.begin() + static_cast<std::ptrdiff_t>(offset), id.size(), id.begin());
    return id;
}

// Two ids per 32-byte draw: bytes 0..11, then 12..23.
void fill_ids(endpoint::IdentifierGenerator& ids, turn::TurnClient& client) {
    while (turn::transaction_ids_wanted(client) > 0) {
        const endpoint::Identifier draw = endpoint::next_identifier(ids);
        turn::take_transaction_id(client, id_from(draw, 0));
        // Asked again because an odd number may be wanted: with three missing, the first draw
        // gives two ids and the second draw gives one.
        if (turn::transaction_ids_wanted(client) > 0) turn::take_transaction_id(client, id_from(draw, 12));
    }
}

// Asked before every message handed to a client, and mostly with the pool
// already full, which is seen inline, without a call.
inline void top_up(endpoint::IdentifierGenerator& ids, turn::TurnClient& client) {
    if (client.id_pool.size() < turn::kIdPoolCapacity) fill_ids(ids, client);
}

// The queue is bounded by dropping the oldest event, so the latest outcome gets through. With 256
// queued, one more push leaves 256 and raises `events_dropped` by one.
void push_event(StackRelays& relays, RelayEvent event) {
    if (relays.events.size() >= kRelayEventLimit) {
        relays.events.pop_front();
        ++relays.events_dropped;
    }
    relays.events.push_back(std::move(event));
}

// Numbers other than 1 and 2 all come out as UDP.
turn::TurnTransport transport_of(std::uint8_t t) noexcept {
    return t == 1 ? turn::TurnTransport::Tcp : t == 2 ? turn::TurnTransport::Tls : turn::TurnTransport::Udp;
}
// A plain cast, which undoes transport_of only while the enumerators are numbered Udp 0, Tcp 1,
// Tls 2. return_relay compares the result with `relays.transport`, so the numbering must hold.
std::uint8_t number_of(turn::TurnTransport t) noexcept { return static_cast<std::uint8_t>(t); }

turn::TurnClient new_client(const StackRelays& relays) {
    turn::TurnSettings s;
    s.credentials = turn::new_credentials(relays.credentials.username, relays.credentials.password.view());
    s.transport = transport_of(relays.transport);
    s.fingerprint = true;
    // With STUN's doubling interval, seven transmissions span 500 ms * (1+2+4+8+16+32) = 31.5 s,
    // and the last wait adds 16 * 500 ms = 8 s. That makes 39.5 s, the value `stream_timeout` has
    // below, so a request is given up after the same time on each transport.
    s.rto = Duration::from_millis(500);
    s.max_transmissions = 7;
    s.last_wait_multiple = 16;
    s.stream_timeout = Duration::from_millis(39'500);
    s.requested_lifetime.reset();
    return turn::TurnClient(std::move(s));
}

// Everything a client has queued, sent from `local` to `to` over `transport`.
void move_transmits(StackRelays& relays, turn::TurnClient& client, const SocketAddress& local,
                    const SocketAddress& to, std::uint8_t transport) {
    // The bytes are moved out of the client, so the caller may destroy it right after, as
    // release_relay does once its deallocation is queued.
    while (auto bytes = turn::poll_transmit(client)) {
        relays.outgoing.push_back(RelayTransmit{std::move(*bytes), local, to, transport});
    }
}

// For parked clients: their timers go on, but no further request is sent for a relay that nobody
// wants any more.
void discard_transmits(turn::TurnClient& client) {
    while (turn::poll_transmit(client)) {
    }
}

// The method is read from the header first: only a message that says Binding
// there is parsed whole, and a relayed packet never does.
bool is_binding(ByteView bytes) {
    if (bytes.size() < 2) return false;
    // Big-endian, as on the wire: bytes 01 01 give 0x0101, a Binding success response. Class bits
    // are mixed into the type, so the method is extracted before it is compared.
    const auto type = static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
    if (stun::method_of(type) != stun::kBindingMethod) return false;
    auto view = stun::parse(bytes);
    return view && view.value().method == stun::kBindingMethod;
}

// An indication gets no answer, so no client has to track its id and none is taken from a client's
// pool. On nullopt, poll_relays skips this one keepalive and the next stays scheduled.
std::optional<std::vector<std::uint8_t>> keepalive_indication(endpoint::IdentifierGenerator& ids) {
    const endpoint::Identifier draw = endpoint::next_identifier(ids);
    stun::StunMessage m = stun::new_message(stun::StunClass::Indication, stun::kBindingMethod, id_from(draw, 0));
    if (!stun::add_fingerprint(m)) return std::nullopt;
    return std::move(m).take_bytes();
}

}  // namespace

// A server answer without an alternative of its own passes its code through ErrorResponse.
// Failures raised locally are mapped too: start_relay's FamilyNotSupported gives 440 though no
// server was asked, while its RequestTooLarge gives 0.
std::uint16_t relay_error_code(const turn::TurnError& error) noexcept {
    if (error.holds<E::CredentialsRefused>()) return 401;
    if (error.holds<E::AllocationMismatch>()) return 437;
    if (error.holds<E::WrongCredentials>()) return 441;
    if (error.holds<E::QuotaReached>()) return 486;
    if (error.holds<E::InsufficientCapacity>()) return 508;
    if (error.holds<E::FamilyNotSupported>()) return 440;
    if (error.holds<E::TransportNotSupported>()) return 442;
    if (error.holds<E::PeerFamilyMismatch>()) return 443;
    if (error.holds<E::Forbidden>()) return 403;
    if (error.holds<E::UnknownAttribute>()) return 420;
    if (error.holds<E::Redirected>()) return 300;
    if (const auto* other = error.get<E::ErrorResponse>()) return other->code;
    return 0;
}

// One draw from the stack's generator seeds a separate one, so later relay ids do not touch
// `stack_ids`. The transport stays 0, UDP; a caller wanting TCP or TLS sets it before the first
// start_relay, because new_client copies it into each client's settings.
StackRelays new_stack_relays(endpoint::IdentifierGenerator& stack_ids, const SocketAddress& server, ByteView username,
                             ByteView password) {
    StackRelays relays;
    relays.credentials = turn::new_credentials(username, password);
    relays.server = server;
    relays.ids = endpoint::IdentifierGenerator{endpoint::next_identifier(stack_ids), 0, false};
    return relays;
}

namespace {

// Whether a client has queued anything for drain_active to move: most frames of
// a relayed stream leave nothing, and are not worth the walk.
bool has_output(const turn::TurnClient& client) noexcept {
    return !client.transmit_queue.empty() || !client.event_queue.empty();
}

// What one active relay's client has to say, moved into the stack's queues.
// False when its failure took it out of `active` (and `found` with it).
bool drain_active(StackRelays& relays, std::map<SocketAddress, ActiveRelay, SocketOrder>::iterator found, Instant now) {
    const SocketAddress& local = found->first;
    ActiveRelay& relay = found->second;
    // Done before any failure is acted on, so messages already queued still go out when the client
    // is erased below.
    move_transmits(relays, relay.client, local, relays.server, relays.transport);
    // Only remembered inside the loop: erasing the entry there would destroy the client that is
    // being polled.
    std::optional<turn::TurnError> failure;
    while (auto event = turn::poll_event(relay.client)) {
        if (const auto* ok = event->get<turn::TurnEvent::Allocated>()) {
            relay.keepalive_due = now.saturating_add(kRelayKeepalive);
            // Over TCP or TLS the server sees the address of the connection, which says nothing
            // about a UDP socket, so it is withheld.
            std::optional<SocketAddress> mapped = relays.transport == 0 ? ok->mapped : std::nullopt;
            push_event(relays, RelayEvent{RelayEvent::Allocated{local, ok->relayed, mapped}});
        } else if (const auto* failed = event->get<turn::TurnEvent::Failed>()) {
            failure = failed->error;
        }
    }
    if (failure) {
        // `local` refers to the key inside the map node, so it is copied before the erase destroys
        // that node.
        const SocketAddress gone = local;
        relays.active.erase(found);
        push_event(relays, RelayEvent{RelayEvent::Failed{gone, *failure}});
        return false;
    }
    return true;
}

}  // namespace

// A failed client is erased on the way, so a caller must not use a reference or iterator to the
// entry after this call.
void drain_relay(StackRelays& relays, const SocketAddress& local, Instant now) {
    if (auto found = relays.active.find(local); found != relays.active.end()) (void)drain_active(relays, found, now);
}

// Does nothing for a socket that is already active. Otherwise the result arrives as an event,
// including failures found before anything is sent.
void start_relay(StackRelays& relays, const SocketAddress& local, Instant now) {
    if (relays.active.count(local) != 0) return;
    // Resuming the parked client avoids a second Allocate from the same socket, which a TURN
    // server refuses with 437 once the first has succeeded.
    if (auto parked = relays.parked.find(local); parked != relays.parked.end()) {
        // Its Allocate is still in flight and carries on.
        relays.active.emplace(local, ActiveRelay{std::move(parked->second), std::nullopt});
        relays.parked.erase(parked);
        return;
    }
    // An IPv4 socket cannot reach an IPv6 server, nor the reverse, so no client is made and the
    // failure is reported at once.
    if (local.is_v4() != relays.server.is_v4()) {
        push_event(relays, RelayEvent{RelayEvent::Failed{local, E{E::FamilyNotSupported{}}}});
        return;
    }
    turn::TurnClient client = new_client(relays);
    top_up(relays.ids, client);
    // The client enters `active` only after this check, so a request that could not be built
    // leaves no entry behind.
    if (turn::allocate(client, now) != turn::kSent) {
        push_event(relays, RelayEvent{RelayEvent::Failed{local, E{E::RequestTooLarge{}}}});
        return;
    }
    relays.active.emplace(local, ActiveRelay{std::move(client), std::nullopt});
    // Moves the first Allocate into `outgoing` now instead of at the next poll.
    drain_relay(relays, local, now);
}

// Looks at `active` only: a parked socket reads as having no relay, although has_relay says yes.
std::optional<bool> relay_pending(const StackRelays& relays, const SocketAddress& local) {
    auto found = relays.active.find(local);
    if (found == relays.active.end()) return std::nullopt;
    return found->second.client.state != turn::TurnState::Allocated;
}

// Only an allocated relay can be lent. Its entry is erased, so poll_relays no longer refreshes it
// or sends keepalives; whoever holds the loan must drive the client until return_relay. The record
// keeps the server's address, so that a change of server in the meantime shows on return.
std::optional<RelayLoanRecord> lend_relay(StackRelays& relays, const SocketAddress& local) {
    auto found = relays.active.find(local);
    if (found == relays.active.end() || found->second.client.state != turn::TurnState::Allocated) return std::nullopt;
    turn::TurnClient client = std::move(found->second.client);
    relays.active.erase(found);
    top_up(relays.ids, client);
    return RelayLoanRecord{std::move(client), local, relays.server};
}

void return_relay(StackRelays& relays, RelayLoanRecord loan, Instant now) {
    top_up(relays.ids, loan.client);
    // The relay is taken back only if it matches the present server and transport, no other relay
    // became active on its socket meanwhile, and it is still allocated.
    const bool fits = loan.server == relays.server && number_of(loan.client.settings.transport) == relays.transport &&
                      relays.active.count(loan.local) == 0 && loan.client.state == turn::TurnState::Allocated;
    if (fits) {
        // The previous call's far end must not reach the next call through it,
        // nor be kept reachable by our refreshes.
        turn::give_up_peers(loan.client, now);
        relays.active.emplace(loan.local,
                              ActiveRelay{std::move(loan.client), now.saturating_add(kRelayKeepalive)});
        drain_relay(relays, loan.local, now);
        return;
    }
    turn::deallocate(loan.client, now);
    // Sent to the loan's own server over its own transport, because the allocation lives there
    // even if `relays` now points elsewhere.
    move_transmits(relays, loan.client, loan.local, loan.server, number_of(loan.client.settings.transport));
}

bool has_relay(const StackRelays& relays, const SocketAddress& local) {
    return relays.active.count(local) != 0 || relays.parked.count(local) != 0;
}

// An allocated relay is given back at once, one still waiting for an answer is parked, and any
// other is simply dropped. A parked relay is left as it is.
void release_relay(StackRelays& relays, const SocketAddress& local, Instant now) {
    auto found = relays.active.find(local);
    if (found == relays.active.end()) return;
    turn::TurnClient client = std::move(found->second.client);
    relays.active.erase(found);
    if (client.state == turn::TurnState::Allocated) {
        top_up(relays.ids, client);
        turn::deallocate(client, now);
        move_transmits(relays, client, local, relays.server, relays.transport);
        return;
    }
    // A deadline means an answer is still awaited. Keeping the client lets finish_parked_relay
    // give back a late success, which would otherwise occupy the server until its lifetime ran
    // out.
    if (turn::next_deadline(client)) {
        relays.parked.insert_or_assign(local, std::move(client));
    }
}

void poll_relays(StackRelays& relays, Instant now) {
    // Due sockets are collected first, because draining a failed client erases its entry and would
    // break a walk over `active`.
    std::vector<SocketAddress> due;
    for (const auto& [local, relay] : relays.active) {
        const auto deadline = turn::next_deadline(relay.client);
        if ((deadline && *deadline <= now) || (relay.keepalive_due && *relay.keepalive_due <= now)) {
            due.push_back(local);
        }
    }
    for (const auto& local : due) {
        auto found = relays.active.find(local);
        if (found == relays.active.end()) continue;
        ActiveRelay& relay = found->second;
        top_up(relays.ids, relay.client);
        // Read again because the socket may be here for its keepalive alone.
        if (const auto deadline = turn::next_deadline(relay.client); deadline && *deadline <= now) {
            turn::handle_timeout(relay.client, now);
        }
        if (relay.keepalive_due && *relay.keepalive_due <= now) {
            // Counted from now, not from the missed time, so a late poll sends one indication
            // instead of a burst: due at 35 s but polled at 90 s, the next is due at 115 s.
            relay.keepalive_due = now.saturating_add(kRelayKeepalive);
            if (auto indication = keepalive_indication(relays.ids)) {
                relays.outgoing.push_back(RelayTransmit{std::move(*indication), local, relays.server, relays.transport});
            }
        }
        drain_relay(relays, local, now);
    }
    // Parked clients report nothing. Their timers run only to find out when the awaited answer can
    // no longer come, and a failure then removes them.
    for (auto it = relays.parked.begin(); it != relays.parked.end();) {
        turn::TurnClient& client = it->second;
        bool gone = false;
        if (const auto deadline = turn::next_deadline(client); deadline && *deadline <= now) {
            top_up(relays.ids, client);
            turn::handle_timeout(client, now);
            discard_transmits(client);
            while (auto event = turn::poll_event(client)) {
                if (event->holds<turn::TurnEvent::Failed>()) gone = true;
            }
        } else if (!deadline) {
            // Without a deadline nothing is awaited any more, so the entry has no reason to stay.
            gone = true;
        }
        it = gone ? relays.parked.erase(it) : std::next(it);
    }
}

// Considers the same times poll_relays acts on. It may return a time already past, meaning poll
// now, and none when nothing is scheduled.
std::optional<Instant> relays_deadline(const StackRelays& relays) {
    std::optional<Instant> next;
    const auto consider = [&](std::optional<Instant> t) {
        if (t && (!next || *t < *next)) next = t;
    };
    for (const auto& [local, relay] : relays.active) {
        consider(turn::next_deadline(relay.client));
        consider(relay.keepalive_due);
    }
    for (const auto& [local, client] : relays.parked) consider(turn::next_deadline(client));
    return next;
}

std::optional<RelayEvent> pop_relay_event(StackRelays& relays) {
    if (relays.events.empty()) return std::nullopt;
    RelayEvent e = std::move(relays.events.front());
    relays.events.pop_front();
    return e;
}

std::optional<RelayTransmit> pop_relay_transmit(StackRelays& relays) {
    if (relays.outgoing.empty()) return std::nullopt;
    RelayTransmit t = std::move(relays.outgoing.front());
    relays.outgoing.pop_front();
    return t;
}

// False leaves the datagram to the caller's other handlers; true means a client consumed it. On a
// stream transport the server's bytes come through turn_receive instead.
bool classify_datagram(StackRelays& relays, const SocketAddress& local, const SocketAddress& source, ByteView bytes,
                       Instant now) {
    if (source != relays.server || relays.transport != 0) return false;
    // Binding traffic from the server's address is the stack's STUN work.
    if (is_binding(bytes)) return false;
    if (auto found = relays.active.find(local); found != relays.active.end()) {
        top_up(relays.ids, found->second.client);
        if (turn::receive(found->second.client, bytes, now) == turn::TurnInput::NotTurn) return false;
        drain_relay(relays, local, now);
        return true;
    }
    // Any TURN input ends the parking, success or refusal: finish_parked_relay removes the client
    // and gives back an allocation if there is one.
    if (auto parked = relays.parked.find(local); parked != relays.parked.end()) {
        top_up(relays.ids, parked->second);
        if (turn::receive(parked->second, bytes, now) == turn::TurnInput::NotTurn) return false;
        finish_parked_relay(relays, local, now);
        return true;
    }
    return false;
}

void finish_parked_relay(StackRelays& relays, const SocketAddress& local, Instant now) {
    auto found = relays.parked.find(local);
    if (found == relays.parked.end()) return;
    turn::TurnClient client = std::move(found->second);
    relays.parked.erase(found);
    // Must come before the deallocation below, or it would throw that message away too.
    discard_transmits(client);
    if (client.state == turn::TurnState::Allocated) {
        // Its late success: give the allocation straight back.
        top_up(relays.ids, client);
        turn::deallocate(client, now);
        move_transmits(relays, client, local, relays.server, relays.transport);
    }
}

// The client buffers the bytes and is then asked for frames until none is complete. If one and a
// half frames arrive, the first pass handles the whole one, the second finds no input and returns,
// and the half waits for the next call. `taken` is false over UDP or when the socket has no relay.
StreamOutcome turn_receive(StackRelays& relays, const SocketAddress& local, ByteView bytes, Instant now) {
    if (relays.transport == 0) return {};
    std::vector<std::uint8_t>& frame = relays.stream_frame;
    if (auto found = relays.active.find(local); found != relays.active.end()) {
        turn::stream_append(found->second.client, bytes);
        // Only a failure drained from the client takes it out of `active`, so
        // the iterator found once serves every frame until then.
        while (true) {
            top_up(relays.ids, found->second.client);
            turn::StreamInput in = turn::receive_stream_frame(found->second.client, frame, now);
            // Drained before the error is looked at, so what the client queued is not lost. When
            // drain_active returns false `found` is no longer valid, and both returns below leave
            // the loop before it is used again.
            const bool still_active = !has_output(found->second.client) || drain_active(relays, found, now);
            if (const auto* error = std::get_if<turn::TurnFramingError>(&in)) return StreamOutcome{true, *error};
            if (!std::get<std::optional<turn::TurnInput>>(in) || !still_active) return StreamOutcome{true, std::nullopt};
        }
    }
    if (auto parked = relays.parked.find(local); parked != relays.parked.end()) {
        turn::stream_append(parked->second, bytes);
        while (true) {
            // Looked up on each pass, because finish_parked_relay may have erased the entry in the
            // previous one.
            parked = relays.parked.find(local);
            if (parked == relays.parked.end()) return StreamOutcome{true, std::nullopt};
            top_up(relays.ids, parked->second);
            turn::StreamInput in = turn::receive_stream_frame(parked->second, frame, now);
            if (const auto* error = std::get_if<turn::TurnFramingError>(&in)) {
                const turn::TurnFramingError e = *error;
                // Frame boundaries are lost after a framing error, so the awaited answer can no
                // longer be read. An active client stays in its map in the same case.
                relays.parked.erase(parked);
                return StreamOutcome{true, e};
            }
            const auto& input = std::get<std::optional<turn::TurnInput>>(in);
            if (!input) return StreamOutcome{true, std::nullopt};
            // Frames that are not TURN are skipped. After any other, the client is gone and bytes
            // left in its buffer go with it.
            if (*input != turn::TurnInput::NotTurn) finish_parked_relay(relays, local, now);
        }
    }
    return {};
}

// UDP has no connection to lose. Parked clients are dropped without a message, as there is nothing
// left to send it on; active ones are told of the loss, and the drain reports and removes those
// that fail.
void turn_closed(StackRelays& relays, const SocketAddress& local, Instant now) {
    if (relays.transport == 0) return;
    relays.parked.erase(local);
    if (auto found = relays.active.find(local); found != relays.active.end()) {
        turn::close_on_stream_loss(found->second.client);
        drain_relay(relays, local, now);
    }
}

}  // namespace brenvo::engine
