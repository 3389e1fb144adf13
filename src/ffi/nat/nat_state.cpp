/*
 * Keeps a stack's STUN mappings and TURN relays going and reports their progress to the
 * application. Calls that watch, map or release a socket, and datagrams that arrive, change the
 * STUN and relay clients in stack.nat; pump_outputs then sorts the packets those clients produced
 * into queues for signalling, media and relay traffic. poll_nat runs the timers and turns finished
 * work into event records. The signalling map, from local address to transport number, decides
 * whether a socket is treated as signalling or media. configure_stun_servers has to create
 * stack.nat first: until then these functions do nothing, answer empty or report a wrong state,
 * apart from the port check and the draining of call setup records.
 */
#include "ffi/nat/nat_state.h"

#include <algorithm>

#include <fmt/format.h>

#include "engine/session/call_setup.h"
#include "engine/session/queues.h"
#include "ffi/refusal.h"
#include "ffi/stack/stack.h"
#include "ua/lifecycle.h"

namespace brenvo::nat {
namespace {

using engine::MappingEvent;
using engine::RelayEvent;

using ffi::refusal;
ffi::ApiError wrong_state(std::string text) { return ffi::ApiError(BRENVO_STATUS_WRONG_STATE, std::move(text)); }

// Takes a new identifier from the endpoint on each call, so the STUN client and the relays each
// start a generator of their own.
endpoint::IdentifierGenerator draw_generator(stack::Stack& stack) {
    return endpoint::IdentifierGenerator{stack.agent.endpoint.next_identifier(), 0, false};
}

// Only 2 gives TLS; any other value gives TCP, 0 included. Transport 0 needs no connection, so a
// caller has to rule it out before trusting the answer.
std::uint32_t stream_protocol(std::uint8_t transport) noexcept {
    return transport == 2 ? BRENVO_TRANSPORT_TLS : BRENVO_TRANSPORT_TCP;
}

// Removes the map entry and the STUN mapping together, so the two never disagree about a socket.
// local is read again after the erase, so it must not be a reference to the key inside the map.
void forget_signalling(NatState& nat, const SocketAddress& local) {
    nat.signalling.erase(local);
    engine::forget_socket_mapping(nat.stun, local);
}

void drop_relay_queue_from(NatState& nat, const SocketAddress& local) {
    std::erase_if(nat.relay_queue, [&](const engine::RelayTransmit& t) { return t.local == local; });
}

// Texts the events point at, in one reservation.
std::size_t total(std::initializer_list<std::size_t> sizes) {
    // The sum has to cover each text the caller copies into the record afterwards, as the payload
    // fields point at those copies. Texts of 14 and 12 bytes reserve 26.
    std::size_t n = 0;
    for (std::size_t s : sizes) n += s;
    return n;
}

// Turns one STUN client event into one record. The first two kinds concern a server and return
// early; the others concern a local socket and share the code below. For a signalling socket this
// also applies the new address to the agent, so handling the event has an effect beyond reporting
// it.
void mapping_event(stack::Stack& stack, NatState& nat, const MappingEvent& event, Instant now,
                   stack::EventList& events) {
    if (const auto* server = event.get<MappingEvent::ServerChanged>()) {
        auto record = std::make_unique<stack::EventRecord>(stack.self, BRENVO_EVENT_KIND_STUN_SERVER);
        const std::string now_text = server->server.to_string();
        const std::string previous = server->previous.to_string();
        record->reserve_texts(total({now_text.size(), previous.size()}));
        brenvo_stun_server_event_t& p = record->event().payload.stun_server;
        p.state = BRENVO_STUN_SERVER_STATE_CHANGED;
        p.server = record->text(now_text, p.server_len);
        p.previous = record->text(previous, p.previous_len);
        events.push_back(std::move(record));
        return;
    }
    if (const auto* all = event.get<MappingEvent::AllFailed>()) {
        auto record = std::make_unique<stack::EventRecord>(stack.self, BRENVO_EVENT_KIND_STUN_SERVER);
        const std::string server = all->server.to_string();
        record->reserve_texts(server.size());
        brenvo_stun_server_event_t& p = record->event().payload.stun_server;
        p.state = BRENVO_STUN_SERVER_STATE_ALL_FAILED;
        p.server = record->text(server, p.server_len);
        events.push_back(std::move(record));
        return;
    }
    SocketAddress local;
    std::optional<SocketAddress> mapped;
    std::optional<SocketAddress> previous;
    std::uint32_t kind = BRENVO_NAT_MAPPING_UNANSWERED;
    if (const auto* m = event.get<MappingEvent::Mapped>()) {
        local = m->local;
        mapped = m->public_address;
        kind = BRENVO_NAT_MAPPING_LEARNED;
    } else if (const auto* moved = event.get<MappingEvent::Moved>()) {
        local = moved->local;
        mapped = moved->public_address;
        previous = moved->previous;
        kind = BRENVO_NAT_MAPPING_MOVED;
    } else {
        // Reached for whatever the earlier tests did not match, and dereferenced without a check.
        // A further kind of MappingEvent needs its own branch before this one.
        local = event.get<MappingEvent::Unanswered>()->local;
    }
    auto record = std::make_unique<stack::EventRecord>(stack.self, BRENVO_EVENT_KIND_NAT_MAPPING);
    const std::string local_text = local.to_string();
    const std::string mapped_text = mapped ? mapped->to_string() : std::string();
    const std::string previous_text = previous ? previous->to_string() : std::string();
    record->reserve_texts(total({local_text.size(), mapped_text.size(), previous_text.size()}));
    brenvo_nat_event_t& p = record->event().payload.nat;
    p.mapping = kind;
    // A media socket is not in the map, so its event leaves signalling, transport and accounts as
    // the record set them up. accounts is filled in only when there is an address to apply, so not
    // for an unanswered probe.
    if (auto found = nat.signalling.find(local); found != nat.signalling.end()) {
        p.signalling = 1;
        p.transport = found->second;
        if (mapped) {
            p.accounts = static_cast<std::uint32_t>(
                lifecycle::apply_mapped_address(stack.agent, found->second, local, *mapped, now));
        }
    }
    p.local = record->text(local_text, p.local_len);
    p.mapped = record->text(mapped_text, p.mapped_len);
    p.previous = record->text(previous_text, p.previous_len);
    events.push_back(std::move(record));
}

// The presence of error alone picks the outcome: with one, the event is a failure carrying its
// code and text; without one, it is an allocation with code 0 and an empty reason. Absent
// addresses become empty texts.
void relay_event(stack::Stack& stack, const SocketAddress& local, std::optional<SocketAddress> relayed,
                 std::optional<SocketAddress> mapped, std::optional<turn::TurnError> error, stack::EventList& events) {
    auto record = std::make_unique<stack::EventRecord>(stack.self, BRENVO_EVENT_KIND_NAT_RELAY);
    const std::string local_text = local.to_string();
    const std::string relayed_text = relayed ? relayed->to_string() : std::string();
    const std::string mapped_text = mapped ? mapped->to_string() : std::string();
    const std::string reason = error ? turn::error_text(*error) : std::string();
    record->reserve_texts(total({local_text.size(), relayed_text.size(), mapped_text.size(), reason.size()}));
    brenvo_nat_relay_event_t& p = record->event().payload.relay;
    p.outcome = error ? BRENVO_NAT_RELAY_FAILED : BRENVO_NAT_RELAY_ALLOCATED;
    p.code = error ? engine::relay_error_code(*error) : 0;
    p.local = record->text(local_text, p.local_len);
    p.relayed = record->text(relayed_text, p.relayed_len);
    p.mapped = record->text(mapped_text, p.mapped_len);
    p.reason = record->text(reason, p.reason_len);
    events.push_back(std::move(record));
}

// Server and protocol come from the relay settings at the time of reporting, not from the request,
// which holds just the socket and whether its connection is wanted.
void stream_event(stack::Stack& stack, const NatState& nat, const StreamRequest& request, stack::EventList& events) {
    auto record = std::make_unique<stack::EventRecord>(stack.self, BRENVO_EVENT_KIND_TURN_STREAM);
    const std::string local_text = request.local.to_string();
    const std::string server = nat.relays ? nat.relays->server.to_string() : std::string();
    record->reserve_texts(total({local_text.size(), server.size()}));
    brenvo_turn_stream_event_t& p = record->event().payload.turn_stream;
    p.state = request.open ? BRENVO_TURN_STREAM_WANTED : BRENVO_TURN_STREAM_UNWANTED;
    p.protocol = nat.relays ? stream_protocol(nat.relays->transport) : 0;
    p.local = record->text(local_text, p.local_len);
    p.server = record->text(server, p.server_len);
    events.push_back(std::move(record));
}

}  // namespace

void configure_stun_servers(stack::Stack& stack, const std::vector<SocketAddress>& servers,
                            const std::optional<TurnParameters>& turn, bool main_is_stream,
                            const SocketAddress& main_local, Instant now) {
    // With no STUN server stack.nat stays null, and turn is not used even if it was given.
    if (servers.empty()) return;
    auto nat = std::make_unique<NatState>();
    endpoint::IdentifierGenerator probe_ids = draw_generator(stack);
    nat->stun = engine::new_stun_client(servers.front(), probe_ids);
    // Starts at 1 because the first server already went into new_stun_client.
    for (std::size_t i = 1; i < servers.size(); ++i) engine::stun_server_add(nat->stun, servers[i]);
    if (turn) {
        endpoint::IdentifierGenerator relay_ids = draw_generator(stack);
        nat->relays = engine::new_stack_relays(relay_ids, turn->server, turn->username, turn->password);
        nat->relays->transport = turn->transport;
    }
    // Must come before the call below, which returns at once while stack.nat is null. The main
    // transport is number 0.
    stack.nat = std::move(nat);
    watch_transport_socket(stack, 0, main_is_stream, main_local, now);
}

// Makes the record for one transport match the socket it has now. If transport 0 moves from port
// 5060 to 5062, the entry for 5060 is forgotten and 5062 is watched; calling again with 5062 only
// probes it anew. A stream transport ends up with no entry, as only datagram sockets are mapped
// here.
void watch_transport_socket(stack::Stack& stack, std::uint32_t transport, bool stream, const SocketAddress& local,
                            Instant now) {
    if (!stack.nat) return;
    NatState& nat = *stack.nat;
    // Collected first and removed afterwards, since erasing inside the loop would invalidate the
    // iterator it runs on.
    std::vector<SocketAddress> stale;
    for (const auto& [socket, number] : nat.signalling) {
        if (number == transport && socket != local) stale.push_back(socket);
    }
    for (const auto& socket : stale) forget_signalling(nat, socket);
    auto found = nat.signalling.find(local);
    // The number has to match too. A stream transport sharing address and port with a datagram
    // transport must not remove that one's entry.
    const bool recorded_here = found != nat.signalling.end() && found->second == transport;
    if (stream) {
        if (recorded_here) forget_signalling(nat, local);
    } else if (recorded_here) {
        engine::reprobe_socket(nat.stun, local, now);
    } else {
        // Recorded before the watch and the pump, because pump_outputs looks the socket up here.
        // Without the entry its probe would be queued as media.
        nat.signalling.insert_or_assign(local, transport);
        engine::watch_socket_mapping(nat.stun, local, false, now);
    }
    pump_outputs(stack);
}

// Applies the addresses already learned to the agent once more, without a new probe and without an
// event. Sockets with no mapped address yet are skipped.
void reapply_signalling_mappings(stack::Stack& stack, Instant now) {
    if (!stack.nat) return;
    for (const auto& [socket, number] : stack.nat->signalling) {
        if (auto mapped = engine::mapped_address(stack.nat->stun, socket)) {
            lifecycle::apply_mapped_address(stack.agent, number, socket, *mapped, now);
        }
    }
}

// Empties the STUN and relay clients' output into the queues of NatState. Functions here that may
// make those clients send call this before they return, or the packets would wait for a later
// call.
void pump_outputs(stack::Stack& stack) {
    if (!stack.nat) return;
    NatState& nat = *stack.nat;
    // Called after every relayed packet, which mostly leaves both queues
    // empty: seen here, without a call that builds an empty optional.
    if (nat.stun.transmit.empty() && (!nat.relays || nat.relays->outgoing.empty())) return;
    while (auto t = engine::pop_stun_transmit(nat.stun)) {
        // The transport number is copied into the send, so the packet keeps it even if the
        // socket's entry is removed while it waits.
        if (auto found = nat.signalling.find(t->local); found != nat.signalling.end()) {
            nat.signalling_sends.push_back(SignallingSend{std::move(t->bytes), t->server, found->second});
            continue;
        }
        // A retransmission replaces its socket's older request still waiting.
        std::erase_if(nat.media_stun, [&](const MediaStunSend& m) { return m.local == t->local; });
        // With the erase above, at most one request per media socket waits here: three probes from
        // one socket with no reader in between leave only the third. Relay packets below are all
        // kept, in order.
        nat.media_stun.push_back(MediaStunSend{std::move(t->bytes), t->local, t->server});
    }
    if (nat.relays) {
        while (auto t = engine::pop_relay_transmit(*nat.relays)) nat.relay_queue.push_back(std::move(*t));
    }
}

// Starts a STUN mapping for a media socket and, with TURN configured, a relay. The results arrive
// later as events from poll_nat. Signalling sockets are refused, since watch_transport_socket
// looks after those.
Result<void, ffi::ApiError> nat_map_socket(stack::Stack& stack, const SocketAddress& local, Instant now) {
    if (!stack.nat) return fail(wrong_state(std::string(kNoStunText)));
    NatState& nat = *stack.nat;
    if (nat.signalling.count(local) != 0) {
        return fail(refusal(fmt::format(
            "{} is a signalling socket of this stack's, and is already kept mapped for as long as it is bound", local)));
    }
    engine::watch_socket_mapping(nat.stun, local, true, now);
    if (nat.relays) {
        // Transport 0 can start the relay at once, as can a stream whose connection is already
        // open. Otherwise the application is asked for a connection first; the insert succeeds
        // only once, so mapping the same socket again while it waits raises no second request.
        if (nat.relays->transport == 0 || nat.streams_open.count(local) != 0) {
            engine::start_relay(*nat.relays, local, now);
        } else if (nat.streams_asked.insert(local).second) {
            nat.stream_requests.push_back(StreamRequest{local, true});
        }
    }
    pump_outputs(stack);
    return {};
}

Result<void, ffi::ApiError> unmap_media_socket(stack::Stack& stack, const SocketAddress& local, Instant now) {
    if (!stack.nat) return fail(wrong_state(std::string(kNoStunText)));
    NatState& nat = *stack.nat;
    if (nat.signalling.count(local) != 0) {
        return fail(refusal(
            fmt::format("{} is a signalling socket of this stack's, and is kept mapped for as long as it is bound", local)));
    }
    // Has to run before the release. The release forgets the mapping this test depends on, and its
    // final pump may queue packets that end the relay, which would be dropped too if the order
    // were reversed.
    if (engine::mapping_state(nat.stun, local)) drop_relay_queue_from(nat, local);
    release_media_socket(stack, local, now);
    return {};
}

// Gives up whatever is kept for a media socket. A signalling socket, or a stack without STUN, is
// passed over silently, where unmap_media_socket reports an error.
void release_media_socket(stack::Stack& stack, const SocketAddress& local, Instant now) {
    if (!stack.nat) return;
    NatState& nat = *stack.nat;
    if (nat.signalling.count(local) != 0) return;
    engine::forget_socket_mapping(nat.stun, local);
    std::erase_if(nat.media_stun, [&](const MediaStunSend& m) { return m.local == local; });
    if (nat.relays) {
        // Read before release_relay, which may change the answer; the choice below needs to know
        // whether the relay was still here.
        const bool held = engine::has_relay(*nat.relays, local);
        engine::release_relay(*nat.relays, local, now);
        // The connection was asked for but is not open yet, so the request is withdrawn. If the
        // asking event has not gone out either, the application receives both, wanted first.
        if (nat.streams_asked.erase(local) != 0) {
            nat.stream_requests.push_back(StreamRequest{local, false});
        } else if (nat.streams_open.count(local) != 0) {
            if (held) {
                nat.streams_open.erase(local);
                nat.stream_requests.push_back(StreamRequest{local, false});
            } else {
                // A call took the relay that runs over this connection.
                nat.streams_handed.insert(local);
            }
        }
    }
    pump_outputs(stack);
}

// Checks that a media address can be used in a call and collects what the call needs. It fails
// while an answer is still due, so the caller can wait for the event and try again. The port rule
// comes first and applies without STUN as well.
Result<NatReadiness, ffi::ApiError> check_nat_ready(stack::Stack& stack, const SocketAddress& local) {
    if (const auto& range = stack.ports.range()) {
        const std::uint32_t port = local.port();
        const std::uint32_t first = stack.ports.first();
        // A port equal to max is refused because its odd partner would lie outside. With a max of
        // 10010, port 10010 fails as it would need 10011; with a max of 10011 it passes.
        if (port % 2 != 0 || port < first || port >= range->max) {
            return fail(refusal(fmt::format(
                "the media address's port is {}, and this stack's RTP range {}..{} hands out only even ports with the "
                "odd port above them inside it; brenvo_stack_rtp_port_reserve gives one",
                port, range->min, range->max)));
        }
    }
    NatReadiness ready;
    if (!stack.nat) return ready;
    NatState& nat = *stack.nat;
    if (const auto state = engine::mapping_state(nat.stun, local)) {
        if (state->kind == engine::MappingStateKind::Pending) {
            return fail(wrong_state(fmt::format(
                "the STUN server has not answered for {} yet: wait for BRENVO_EVENT_KIND_NAT_MAPPING about it, which "
                "arrives within five and a half seconds either way",
                local)));
        }
        // Reached for an unanswered mapping as well as a learned one, so a silent STUN server does
        // not block the call.
        ready.public_address = state->address;
    }
    // Tested apart from relay_pending: nat_map_socket does not start the relay while its
    // connection is awaited, so there may be no pending relay to find.
    if (nat.streams_asked.count(local) != 0) {
        return fail(wrong_state(fmt::format(
            "the connection to the TURN server for {} is not open yet: open the one BRENVO_EVENT_KIND_TURN_STREAM "
            "asked for and say so with brenvo_stack_turn_connected, or brenvo_stack_turn_closed if it cannot be",
            local)));
    }
    if (nat.relays) {
        if (engine::relay_pending(*nat.relays, local) == true) {
            return fail(wrong_state(fmt::format(
                "the TURN server has not answered for {} yet: wait for BRENVO_EVENT_KIND_NAT_RELAY about it", local)));
        }
        // Comes after the last check that can fail, so a refused address never leaves a relay lent
        // out.
        ready.relay = engine::lend_relay(*nat.relays, local);
    }
    return ready;
}

// Reports the state of a socket without changing it: unlike check_nat_ready it lends no relay, and
// waiting is a value here instead of an error.
NatView nat_view_of_socket(const stack::Stack& stack, const SocketAddress& local) {
    NatView view;
    if (!stack.nat) return view;
    const NatState& nat = *stack.nat;
    if (const auto state = engine::mapping_state(nat.stun, local)) {
        switch (state->kind) {
            case engine::MappingStateKind::Mapped:
                view.mapping = ViewMapping::Mapped;
                view.mapped = state->address;
                break;
            case engine::MappingStateKind::Pending: view.mapping = ViewMapping::Waiting; break;
            case engine::MappingStateKind::Unanswered: view.mapping = ViewMapping::GaveUp; break;
        }
    }
    if (!nat.relays) return view;
    // Shifted by one so that transport 0 shows as 1 and TLS, which is 2, shows as 3.
    view.turn_protocol = nat.relays->transport + 1u;
    // Waiting covers both stages, the connection the application has yet to open and the answer
    // the TURN server has yet to give.
    if (nat.streams_asked.count(local) != 0 || engine::relay_pending(*nat.relays, local) == true) {
        view.relay = ViewRelay::Waiting;
    } else {
        view.relay = engine::has_relay(*nat.relays, local) ? ViewRelay::Held : ViewRelay::None;
    }
    return view;
}

// Drains the engine's call setup records and starts ICE for each. relays is null without TURN, yet
// the records still have to be taken, which is why poll_nat calls this even when there is no NAT
// state.
void take_back_relays(stack::Stack& stack, Instant now) {
    engine::StackRelays* relays = stack.nat && stack.nat->relays ? &*stack.nat->relays : nullptr;
    bool taken = false;
    while (auto record = engine::pop_call_setup_record(stack.engine)) {
        engine::start_call_ice(relays, std::move(*record), now);
        taken = true;
    }
    if (taken) pump_outputs(stack);
}

// Timers run first, then call setup, then the pump, so packets from both are queued in the same
// poll. Events are drained last and so include what the timers have just produced.
void poll_nat(stack::Stack& stack, Instant now, stack::EventList& events) {
    if (!stack.nat) {
        take_back_relays(stack, now);
        return;
    }
    NatState& nat = *stack.nat;
    engine::stun_probe_run(nat.stun, now);
    if (nat.relays) engine::poll_relays(*nat.relays, now);
    take_back_relays(stack, now);
    pump_outputs(stack);
    while (auto e = engine::pop_probe_event(nat.stun)) mapping_event(stack, nat, *e, now, events);
    if (nat.relays) {
        while (auto e = engine::pop_relay_event(*nat.relays)) {
            if (const auto* ok = e->get<RelayEvent::Allocated>()) {
                relay_event(stack, ok->local, ok->relayed, ok->mapped, std::nullopt, events);
            } else if (const auto* failed = e->get<RelayEvent::Failed>()) {
                relay_event(stack, failed->local, std::nullopt, std::nullopt, failed->error, events);
            }
        }
    }
    // Connections that failed are reported as failed relays with a connection closed error, so the
    // application sees one kind of event for either cause.
    while (!nat.failed_streams.empty()) {
        const SocketAddress local = nat.failed_streams.front();
        nat.failed_streams.pop_front();
        relay_event(stack, local, std::nullopt, std::nullopt, turn::TurnError{turn::TurnError::ConnectionClosed{}},
                    events);
    }
    while (!nat.stream_requests.empty()) {
        // The request is passed by reference into the queue, so it may be popped only after the
        // event is built. The loop above copies its address and can pop first.
        stream_event(stack, nat, nat.stream_requests.front(), events);
        nat.stream_requests.pop_front();
    }
}

// The earlier of the STUN and relay deadlines, or empty if neither has one. With STUN due in 500
// ms and a relay in 200 ms, the result is the relay's.
std::optional<Instant> nat_deadline(const stack::Stack& stack) {
    if (!stack.nat) return std::nullopt;
    std::optional<Instant> next = engine::stun_probe_next(stack.nat->stun);
    if (stack.nat->relays) {
        const auto relays = engine::relays_deadline(*stack.nat->relays);
        if (relays && (!next || *relays < *next)) next = relays;
    }
    return next;
}

// Returns true if the datagram belonged to TURN or STUN and has been consumed. The relays look
// first, and the STUN client sees only what they did not take. The pump runs either way, as
// handling a datagram can produce a packet to send.
bool take_signalling_datagram(stack::Stack& stack, const SocketAddress& local, const SocketAddress& source,
                              ByteView bytes, Instant now) {
    if (!stack.nat) return false;
    NatState& nat = *stack.nat;
    bool taken = nat.relays && engine::classify_datagram(*nat.relays, local, source, bytes, now);
    if (!taken) taken = engine::receive_stun_probe(nat.stun, local, source, bytes, now);
    pump_outputs(stack);
    return taken;
}

// Hands over one packet per call, oldest first, and empty once none is left. The packet is moved
// out before the pop destroys its slot.
std::optional<SignallingSend> next_signalling_send(stack::Stack& stack) {
    if (!stack.nat || stack.nat->signalling_sends.empty()) return std::nullopt;
    SignallingSend send = std::move(stack.nat->signalling_sends.front());
    stack.nat->signalling_sends.pop_front();
    return send;
}

}  // namespace brenvo::nat
