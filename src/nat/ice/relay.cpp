// Shared TURN relays and the agent's relay records.
#include "nat/ice/relay.h"

#include <algorithm>

#include "nat/ice/agent.h"
#include "nat/ice/demux.h"
#include "nat/turn/permission.h"

namespace brenvo::ice {

// Lets several agents share one TURN client behind a lock, and drives the agent's own relay
// records that point at it. A sharer registers for a key, under which the shared state keeps that
// user's event queue and wanted peers. Received data, timers, channel binds and stream loss move
// the client forward inside locked(), then copy its new events to the registered users.
// Agent-level functions find the relay, do the client work under the lock and call pump_relay once
// the lock is free. Releasing the last user gives up the allocation, while unregistering leaves it
// alive so the client can be handed on.
RelayUser* SharedRelayState::user(std::uint64_t key) noexcept {
    for (RelayUser& u : users) {
        if (u.key == key) return &u;
    }
    return nullptr;
}

SharedRelayRef share_turn_client(const SocketAddress& server, turn::TurnClient client) {
    // Events still queued here predate the users; left in place, they would reach whoever is
    // registered at the next fan-out.
    client.event_queue.clear();
    return std::make_shared<SharedRelay>(server, std::move(client));
}

RelayHandle register_relay_user(const SharedRelayRef& relay) {
    RelayHandle h;
    h.shared = relay;
    h.key = relay->locked([](SharedRelayState& s) {
        RelayUser u;
        // Keys come from a counter under the lock rather than from the vector position, because
        // erasing a user shifts positions. A stale key therefore finds nobody instead of another
        // user.
        u.key = s.next_user_key++;
        s.users.push_back(std::move(u));
        return s.users.back().key;
    });
    return h;
}

// Takes the user off without touching the client: no peer is revoked, nothing is deallocated and
// released stays false. into_relays relies on this to move a live client out afterwards.
void unregister_relay_user(RelayHandle& handle) {
    if (handle.released || !handle.shared) return;
    handle.shared->locked([&](SharedRelayState& s) {
        std::erase_if(s.users, [&](const RelayUser& u) { return u.key == handle.key; });
    });
}

// Gives up this user's share for good. The released flag is set before the work, so a second call
// on the same handle does nothing.
void release_relay(RelayHandle& handle, Instant now) {
    if (handle.released || !handle.shared) return;
    handle.released = true;
    handle.shared->locked([&](SharedRelayState& s) {
        const auto it = std::ranges::find_if(s.users, [&](const RelayUser& u) { return u.key == handle.key; });
        std::vector<IpAddress> wanted;
        if (it != s.users.end()) {
            // The list has to be moved out before the erase destroys the user, since the loop
            // below compares it with the users that remain.
            wanted = std::move(it->wanted_peers);
            s.users.erase(it);
        }
        // Others still use the allocation, so it stays, and a peer is revoked if no remaining user
        // wants it. If A wanted X and Y and B wants Y, releasing A revokes X and keeps Y.
        if (!s.users.empty()) {
            for (const IpAddress& ip : wanted) {
                const bool still = std::ranges::any_of(s.users, [&](const RelayUser& u) {
                    return std::ranges::find(u.wanted_peers, ip) != u.wanted_peers.end();
                });
                if (!still) turn::revoke_peer(s.client, ip, now);
            }
            return;
        }
        // Reached when no user remains. The refresh time is cleared first, so that no refresh
        // falls due for an allocation that is being given up.
        if (s.client.state == turn::TurnState::Allocated) {
            s.client.refresh_at.reset();
            (void)turn::deallocate(s.client, now);
        }
        turn::fan_out_events(s, now);
    });
}

// Records the peer's IP under the user before binding, because release_relay later reads that list
// to decide what to revoke. The port is left out: two peers on one IP make a single entry. The
// bind is attempted even when the key is unknown, and its result is ignored.
void relay_bind_peer(const SharedRelayRef& relay, std::uint64_t user_key, const SocketAddress& peer, Instant now) {
    relay->locked([&](SharedRelayState& s) {
        if (RelayUser* u = s.user(user_key);
            u != nullptr && std::ranges::find(u->wanted_peers, peer.ip()) == u->wanted_peers.end()) {
            u->wanted_peers.push_back(peer.ip());
        }
        (void)turn::bind_channel(s.client, peer, now);
        turn::fan_out_events(s, now);
    });
}

turn::TurnInput relay_receive(const SharedRelayRef& relay, ByteView datagram, Instant now) {
    return relay->locked([&](SharedRelayState& s) {
        turn::TurnInput in = turn::receive(s.client, datagram, now);
        // The datagram may concern the allocation as a whole, so its events go to the other
        // sharers too, not just to the agent that received it.
        turn::fan_out_events(s, now);
        return in;
    });
}

std::uint8_t relay_wrap(const SharedRelayRef& relay, const SocketAddress& peer, ByteView data,
                        std::vector<std::uint8_t>& out) {
    return relay->locked([&](SharedRelayState& s) { return turn::wrap_for_peer(s.client, peer, data, out); });
}

// Gives the earlier of the client's own deadline and the moment this user's oldest waiting event
// was queued. With an event queued at 10 and a client deadline of 50 the answer is 10, so a user
// wakes for events that another sharer's call produced. An unknown key falls back to the client's
// deadline.
std::optional<Instant> relay_deadline(const SharedRelayRef& relay, std::uint64_t user_key) {
    return relay->locked([&](SharedRelayState& s) -> std::optional<Instant> {
        const std::optional<Instant> client = turn::next_deadline(s.client);
        const RelayUser* u = s.user(user_key);
        if (u != nullptr && u->pending_since && (!client || *u->pending_since < *client)) return u->pending_since;
        return client;
    });
}

std::optional<turn::RelayedData> relay_peek(const SharedRelayRef& relay, ByteView datagram) {
    return relay->locked([&](SharedRelayState& s) { return turn::peek_relayed(s.client, datagram); });
}

namespace {

bool stream_relay_matches(IceAgent& agent, std::size_t r, std::size_t base, const SocketAddress& server) {
    IceRelay& relay = agent.relays[r];
    if (relay.base != base || relay.server != server || !relay.handle.shared) return false;
    // A relay that is still requesting must match as well, since the answer to its allocate
    // request arrives over this same stream before the client is Allocated.
    const bool requested = relay.state == RelayState::Requested;
    return relay.handle.shared->locked([&](SharedRelayState& s) {
        return s.client.over_stream() && (s.client.state == turn::TurnState::Allocated || requested);
    });
}

// Compares the address alone, so when two bases share an address the lower index wins.
std::optional<std::size_t> base_index(const IceAgent& agent, const SocketAddress& address) {
    for (std::size_t i = 0; i < agent.bases.size(); ++i) {
        if (agent.bases[i].address == address) return i;
    }
    return std::nullopt;
}

// A snapshot: the lock is free again on return, so another sharer may change the state before the
// caller acts on the answer.
bool client_allocated(const SharedRelayRef& relay) {
    return relay->locked([](SharedRelayState& s) { return s.client.state == turn::TurnState::Allocated; });
}

}  // namespace

// Consumes the client whatever the result. If add_relay refuses, the temporary reference was the
// sole owner and the client is destroyed with it, without a deallocate.
std::uint8_t add_new_relay(IceAgent& agent, std::size_t stream, std::uint16_t component, const SocketAddress& base,
                           const SocketAddress& server, turn::TurnClient client, Instant now) {
    return add_relay(agent, stream, component, base, share_turn_client(server, std::move(client)), now);
}

// Attaches an already allocated client to one of the agent's host bases. The checks come before
// registration, so a refusal leaves neither a user in the shared state nor an entry in
// agent.relays.
std::uint8_t add_relay(IceAgent& agent, std::size_t stream, std::uint16_t component, const SocketAddress& base,
                       const SharedRelayRef& relay, Instant now) {
    if (stream >= agent.streams.size()) return static_cast<std::uint8_t>(IceError::UnknownStream);
    if (agent.streams[stream].remote_credentials) return static_cast<std::uint8_t>(IceError::AlreadyPaired);
    const auto b = std::ranges::find_if(agent.bases, [&](const HostBase& h) {
        return h.stream == stream && h.component == component && h.address == base;
    });
    if (agent.phase == AgentPhase::Open || b == agent.bases.end()) return static_cast<std::uint8_t>(IceError::UnknownBase);
    if (agent.relays.size() >= kMaxRelays) return static_cast<std::uint8_t>(IceError::TooMany);
    // Also refuses an allocation that has no relayed address in the base's family, such as an IPv6
    // base on a relay holding just an IPv4 address.
    const auto relayed = turn::relayed_address(*relay, base);
    if (!relayed) return static_cast<std::uint8_t>(IceError::NotAllocated);
    const auto mapped = turn::mapped_address(*relay);
    const SocketAddress server = turn::server_address(*relay);
    IceRelay r;
    r.handle = register_relay_user(relay);
    // Places the new candidates' preferences below the base by a step that grows with the
    // configured servers. With 2 STUN servers, 1 TURN server and a base preference of 65535, step
    // is 4, so relay gets 65530 and reflexive 65529. minus stops at 0 instead of wrapping to a
    // high preference.
    const std::uint64_t step = agent.config.stun_servers.size() + 2 * agent.config.turn_servers.size();
    const auto minus = [](std::uint16_t p, std::uint64_t sub) -> std::uint16_t {
        return sub > 65535 || sub > p ? 0 : static_cast<std::uint16_t>(p - sub);
    };
    r.relay_preference = minus(b->local_preference, step + 1);
    r.reflexive_preference = minus(b->local_preference, step + 2);
    r.keepalive_at = now.saturating_add(agent.config.keepalive_interval);
    r.server = server;
    r.base = static_cast<std::size_t>(b - agent.bases.begin());
    // The client is allocated already, so the entry skips Pending and Requested and start_relay is
    // not needed.
    r.state = RelayState::Ready;
    agent.relays.push_back(std::move(r));
    const std::size_t index = agent.relays.size() - 1;
    add_relayed_candidate(agent, index, *relayed, mapped);
    pump_relay(agent, index, now);
    return kRelayAdded;
}

// Releases this agent's share of its allocated relays; an allocation with other users survives.
// Entries are marked Retired rather than erased, because candidates refer to relays by index.
// Relays whose client is not allocated are passed over.
void release_allocated_relays(IceAgent& agent, Instant now) {
    for (std::size_t r = 0; r < agent.relays.size(); ++r) {
        IceRelay& relay = agent.relays[r];
        if (relay.state == RelayState::Retired || relay.handle.released || !relay.handle.shared) continue;
        if (!client_allocated(relay.handle.shared)) continue;
        feed_relay_ids(agent, r);
        release_relay(agent.relays[r].handle, now);
        agent.relays[r].state = RelayState::Retired;
        agent.relays[r].keepalive_at.reset();
        pump_relay(agent, r, now);
    }
}

// Takes the agent apart and returns the allocated clients that nobody else shares, paired with
// their servers. Users are unregistered even where the client is not taken, so the remaining
// sharers no longer fill queues for this agent.
std::vector<std::pair<SocketAddress, turn::TurnClient>> into_relays(IceAgent&& agent) {
    std::vector<std::pair<SocketAddress, turn::TurnClient>> out;
    for (IceRelay& relay : agent.relays) {
        if (!relay.handle.shared) continue;
        const bool take = relay.state != RelayState::Retired && !relay.handle.released &&
                          client_allocated(relay.handle.shared);
        unregister_relay_user(relay.handle);
        SharedRelayRef shared = std::move(relay.handle.shared);
        if (!take) continue;
        // Another reference means someone else still relies on the client. If two entries of this
        // agent share one relay, the first sees a count of 2 and skips it, and the second sees 1
        // and can take it.
        if (shared.use_count() != 1) continue;
        shared->locked([&](SharedRelayState& s) {
            if (s.users.empty()) out.emplace_back(s.server, std::move(s.client));
        });
    }
    agent.relays.clear();
    return out;
}

// The returned references count as owners: while a caller holds one, into_relays on this agent
// leaves that relay's client behind.
std::vector<SharedRelayRef> shared_relays(const IceAgent& agent) {
    std::vector<SharedRelayRef> out;
    for (const IceRelay& relay : agent.relays) {
        if (relay.state == RelayState::Retired || relay.handle.released || !relay.handle.shared) continue;
        if (client_allocated(relay.handle.shared)) out.push_back(relay.handle.shared);
    }
    return out;
}

std::optional<std::size_t> find_stream_relay(const IceAgent& agent, const SocketAddress& base,
                                             const SocketAddress& server) {
    const auto b = base_index(agent, base);
    if (!b) return std::nullopt;
    auto& mutable_agent = const_cast<IceAgent&>(agent);  // the lock is all that changes
    for (std::size_t r = 0; r < agent.relays.size(); ++r) {
        if (stream_relay_matches(mutable_agent, r, *b, server)) return r;
    }
    return std::nullopt;
}

// Buffers raw stream bytes without parsing them; relay_stream_receive then cuts out the frames.
// When the flag is false because no relay matched, the index is 0 and means nothing.
std::pair<bool, std::size_t> relay_stream_append(IceAgent& agent, const SocketAddress& base,
                                                 const SocketAddress& server, ByteView bytes) {
    const auto r = find_stream_relay(agent, base, server);
    if (!r) return {false, 0};
    const bool taken = agent.relays[*r].handle.shared->locked([&](SharedRelayState& s) {
        // Checked again because the lock was dropped since the lookup, and because a Requested
        // relay matches whatever state its client is in, Closed included.
        if (!s.client.over_stream() || s.client.state == turn::TurnState::Closed || s.client.stream.failed) return false;
        turn::stream_append(s.client, bytes);
        return true;
    });
    return {taken, *r};
}

// Yields at most one frame per call, so a caller repeats it until the kind is Nothing. One append
// can complete several frames, or none.
StreamReceived relay_stream_receive(IceAgent& agent, const SocketAddress& base, const SocketAddress& server,
                                    std::vector<std::uint8_t>& out, Instant now) {
    out.clear();
    const auto r = find_stream_relay(agent, base, server);
    if (!r) return {};
    bool framing_error = false;
    const StreamReceived result = agent.relays[*r].handle.shared->locked([&](SharedRelayState& s) {
        StreamReceived res{StreamReceive::Nothing, std::nullopt};
        const turn::StreamFrame frame = turn::next_stream_frame(s.client.stream);
        if (const auto* error = std::get_if<turn::TurnFramingError>(&frame)) {
            // After a framing error the frame boundaries in the byte stream are lost, so the
            // client is closed as if the connection had dropped.
            turn::close_on_stream_loss(s.client);
            framing_error = true;
            res = StreamReceived{StreamReceive::FramingError, *error};
        } else if (const auto& bytes = std::get<std::optional<ByteView>>(frame)) {
            // Copied while the lock is held, as the view points at memory owned elsewhere and the
            // caller uses the bytes after the lock is gone.
            out.assign(bytes->begin(), bytes->end());
            res.kind = StreamReceive::Frame;
        }
        turn::fan_out_events(s, now);
        return res;
    });
    // Kept outside the locked section: the mutex is not recursive, so a second lock on the same
    // relay from this thread would deadlock.
    if (framing_error) pump_relay(agent, *r, now);
    return result;
}

void relay_stream_closed(IceAgent& agent, const SocketAddress& base, const SocketAddress& server, Instant now) {
    const auto r = find_stream_relay(agent, base, server);
    if (!r) return;
    agent.relays[*r].handle.shared->locked([&](SharedRelayState& s) {
        turn::close_on_stream_loss(s.client);
        turn::fan_out_events(s, now);
    });
    pump_relay(agent, *r, now);
}

// Processes one whole frame from a stream relay, as cut out by relay_stream_receive. A default
// result means that no relay matched or the frame was not TURN; TURN traffic without peer data
// comes back as Consumed.
RelayedReceive relay_receive_datagram(IceAgent& agent, const SocketAddress& base, const SocketAddress& server,
                                      ByteView frame, Instant now) {
    const auto r = find_stream_relay(agent, base, server);
    if (!r) return {};
    feed_relay_ids(agent, *r);
    const turn::TurnInput in = relay_receive(agent.relays[*r].handle.shared, frame, now);
    const RelayedReceive consumed{ReceiveResult{ReceiveResult::Kind::Consumed}, std::nullopt};
    switch (in.kind) {
        case turn::TurnInputKind::Data: {
            const auto candidate = agent.relays[*r].relayed_candidate;
            pump_relay(agent, *r, now);
            // pump_relay may have changed the relay's state, so it is read again. Without a
            // relayed candidate, or once Retired, the payload is dropped but still counts as
            // consumed.
            if (!candidate || agent.relays[*r].state == RelayState::Retired) return consumed;
            // Hands on the payload alone, with the peer as its source. For start 4 and end 104,
            // serve sees 100 bytes and is told that they begin at offset 4.
            RelayedReceive served{serve(agent, *candidate, in.peer, frame.subspan(in.start, in.end - in.start), in.start, now),
                                  std::nullopt};
            if (served.result.kind == ReceiveResult::Kind::Media) served.peer = in.peer;
            return served;
        }
        case turn::TurnInputKind::Consumed:
        case turn::TurnInputKind::Icmp: pump_relay(agent, *r, now); return consumed;
        case turn::TurnInputKind::NotTurn: return {};
    }
    return {};
}

// Sorts a datagram without processing it: 0 means it is for the agent, 1 that it is for the TURN
// client, 2 that it is neither. The first relay with this base and server decides, and a retired
// one answers 2.
std::uint8_t owns_relayed_datagram(IceAgent& agent, const SocketAddress& base, const SocketAddress& source,
                                   ByteView datagram) {
    const auto b = base_index(agent, base);
    if (!b) return 2;
    for (const IceRelay& relay : agent.relays) {
        if (relay.base != *b || relay.server != source || !relay.handle.shared) continue;
        if (relay.state == RelayState::Retired) return 2;
        const auto data = relay_peek(relay.handle.shared, datagram);
        if (!data) return 1;
        // Peer data is judged by its inner payload and the peer's address, since the outer source
        // is just the relay server.
        return is_agent_message(agent, data->peer, datagram.subspan(data->start, data->end - data->start));
    }
    for (const ReflexiveProbe& p : agent.probes) {
        // Whatever comes from a server being probed on this base is claimed by source address,
        // without looking at the content.
        if (p.base == *b && p.server == source) return 0;
    }
    return is_agent_message(agent, source, datagram);
}

// Answers 0 for the agent's own traffic and 2 for the rest. Data and STUN indications carry
// nothing to match, so they are judged by the sender's address; responses need a transaction in
// flight, and requests a known username.
std::uint8_t is_agent_message(const IceAgent& agent, const SocketAddress& source, ByteView d) {
    const bool stun_shaped = demux_first_byte(d) == DemuxClass::Stun;
    const auto as_data = [&]() -> std::uint8_t { return is_known_remote_address(agent, source) ? 0 : 2; };
    if (!stun_shaped) return as_data();
    const auto view = stun::check_header(d);
    if (!view || view->message_length != d.size()) return 2;
    switch (view->stun_class) {
        case stun::StunClass::Success:
        case stun::StunClass::Error:
            return std::ranges::any_of(agent.checks_in_flight,
                                       [&](const CheckTransaction& t) { return t.transaction_id == view->transaction_id; })
                       ? 0
                       : 2;
        case stun::StunClass::Indication: return as_data();
        case stun::StunClass::Request: break;
    }
    const auto user = stun::username(*view);
    if (!user) return 2;
    // A request's username names the receiver first: with local ufrag abcd and remote wxyz, the
    // peer sends abcd:wxyz. Reversing the order would reject valid checks.
    const auto joined = [](ByteView a, ByteView b) {
        std::vector<std::uint8_t> out(a.begin(), a.end());
        out.push_back(':');
        out.insert(out.end(), b.begin(), b.end());
        return out;
    };
    const ByteView u = *user;
    for (const IceStream& s : agent.streams) {
        if (s.remote_credentials && std::ranges::equal(u, joined(agent.local_credentials.ufrag, s.remote_credentials->ufrag))) {
            return 0;
        }
    }
    for (const PreviousPath& p : agent.previous_paths) {
        if (std::ranges::equal(u, joined(as_bytes(p.local_ufrag), as_bytes(p.remote_ufrag)))) return 0;
    }
    // Pending credentials have no remote ufrag to pair with, so the test uses the local one alone.
    if (agent.pending_credentials && names_ufrag(u, agent.pending_credentials->ufrag)) return 0;
    return 2;
}

bool relay_permits(const IceAgent& agent, std::size_t r, const IpAddress& peer) {
    if (r >= agent.relays.size() || !agent.relays[r].handle.shared) return false;
    return agent.relays[r].handle.shared->locked(
        [&](SharedRelayState& s) { return turn::permission_installed(s.client, peer); });
}

std::uint8_t relay_over_stream(const IceAgent& agent, std::size_t r) {
    if (r >= agent.relays.size() || !agent.relays[r].handle.shared) return 0;
    return turn::uses_stream(*agent.relays[r].handle.shared);
}

// Sends the allocate request for relay r, which must be a valid index with a shared client. An
// empty pool sets the flag and returns with the relay's state unchanged, so the start can be tried
// again.
void start_relay(IceAgent& agent, std::size_t r, Instant now, bool& pool_empty) {
    feed_relay_ids(agent, r);
    const std::uint8_t result = agent.relays[r].handle.shared->locked([&](SharedRelayState& s) -> std::uint8_t {
        // Another sharer may have started this client already; a second allocate is avoided and
        // the relay goes to Ready below.
        if (s.client.state != turn::TurnState::Idle) return turn::kNotIdle;
        return turn::allocate(s.client, now);
    });
    if (result == turn::kSent) {
        agent.relays[r].state = RelayState::Requested;
    } else if (result == turn::kPoolEmpty) {
        pool_empty = true;
        return;
    } else {
        agent.relays[r].state = RelayState::Ready;
    }
    pump_relay(agent, r, now);
}

void run_relay_timer(IceAgent& agent, std::size_t r, Instant now) {
    feed_relay_ids(agent, r);
    agent.relays[r].handle.shared->locked([&](SharedRelayState& s) {
        turn::handle_timeout(s.client, now);
        turn::fan_out_events(s, now);
    });
    pump_relay(agent, r, now);
}

}  // namespace brenvo::ice

namespace brenvo::turn {

void fan_out_events(ice::SharedRelayState& relay, Instant now) {
    while (auto e = poll_event(relay.client)) {
        for (ice::RelayUser& u : relay.users) {
            // Bounds the queue of a user that does not drain it: with 64 events waiting, the next
            // one pushes out the oldest.
            if (u.events.size() >= ice::kRelayUserEvents) u.events.pop_front();
            u.events.push_back(*e);
            // Set for the first waiting event and kept for later ones, so relay_deadline reports
            // the oldest wait.
            if (!u.pending_since) u.pending_since = now;
        }
    }
}

SocketAddress server_address(ice::SharedRelay& relay) {
    return relay.locked([](ice::SharedRelayState& s) { return s.server; });
}

std::optional<SocketAddress> relayed_address(ice::SharedRelay& relay, const SocketAddress& base) {
    return relay.locked([&](ice::SharedRelayState& s) -> std::optional<SocketAddress> {
        if (s.client.state != TurnState::Allocated) return std::nullopt;
        for (const SocketAddress& a : s.client.relayed_addresses) {
            if (a.is_v4() == base.is_v4()) return a;
        }
        return std::nullopt;
    });
}

std::optional<SocketAddress> mapped_address(ice::SharedRelay& relay) {
    return relay.locked([](ice::SharedRelayState& s) { return s.client.mapped_address; });
}

std::uint8_t uses_stream(ice::SharedRelay& relay) {
    return relay.locked([](ice::SharedRelayState& s) { return static_cast<std::uint8_t>(s.client.settings.transport); });
}

}  // namespace brenvo::turn
