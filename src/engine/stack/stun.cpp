/*
 * Learns the public address of each local socket by probing STUN servers, and reports first
 * mappings, changes and failures as events. start_mapping_probe picks a server and
 * send_mapping_probe sends the request; each result, from a start, a timeout or an arrival, passes
 * through handle_outcome, which queues transmits, puts failed servers in backoff and moves sockets
 * to the next one. The server in use and the all-failed flag are kept per address family. The
 * caller sends what pop_stun_transmit returns, feeds arrivals to receive_stun_probe, and calls
 * stun_probe_run when stun_probe_next is reached.
 */
#include "engine/stack/stun.h"

#include <algorithm>

#include "nat/ice/demux.h"

namespace brenvo::engine {
namespace {

// Index into `current` and `all_failed`. The families are kept apart because an IPv4 socket cannot
// ask an IPv6 server.
std::size_t family_of(const SocketAddress& a) noexcept { return a.is_v4() ? 0 : 1; }
bool same_family(const SocketAddress& a, const SocketAddress& b) noexcept { return a.is_v4() == b.is_v4(); }

// The end of the backoff is inclusive: a server with `retry_at` equal to now may be asked again.
bool usable(const StunServerEntry& e, Instant now) noexcept { return !e.retry_at || *e.retry_at <= now; }

// The pointer leads into `servers`, so it is valid only until that vector changes.
StunServerEntry* entry_for(StackStun& stun, const SocketAddress& address) {
    for (auto& e : stun.servers) {
        if (e.address == address) return &e;
    }
    return nullptr;
}

// List order is the order of preference.
const StunServerEntry* first_usable(const StackStun& stun, std::size_t family, Instant now) {
    for (const auto& e : stun.servers) {
        if (family_of(e.address) == family && usable(e, now)) return &e;
    }
    return nullptr;
}

// Removes requests queued but not yet popped, which would otherwise still go to a server the
// socket has left.
void drop_transmits_from(StackStun& stun, const SocketAddress& local) {
    brenvo::erase_if(stun.transmit, [&](const StunTransmit& t) { return t.local == local; });
}

// The first server of a family is recorded silently; an event needs an earlier server that
// differs.
void note_server_in_use(StackStun& stun, std::size_t family, const SocketAddress& server) {
    auto& current = stun.current[family];
    if (current && *current != server) {
        stun_probe_push_event(stun, MappingEvent{MappingEvent::ServerChanged{*current, server}});
    }
    current = server;
}

stun::TransactionId fresh_id(StackStun& stun) {
    const endpoint::Identifier draw = endpoint::next_identifier(stun.ids);
    stun::TransactionId id{};
    std::copy_n(draw.begin(), id.size(), id.begin());
    return id;
}

// Declared ahead because it and send_mapping_probe call each other: a failure starts a probe at
// another server, and that probe's first outcome comes back here.
void handle_outcome(StackStun& stun, const SocketAddress& local, const stun::ProbeOutput& outcome, Instant now);

void send_mapping_probe(StackStun& stun, const SocketAddress& local, const SocketAddress& server, Instant now) {
    auto found = stun.probes.find(local);
    if (found == stun.probes.end()) return;
    MappingProbe& p = found->second;
    // A new id with a new probe replaces any exchange still running, so a late answer to the old
    // request no longer matches.
    const stun::TransactionId id = fresh_id(stun);
    p.probe = stun::StunProbe(stun::kNatMappingProbe);
    p.in_flight = true;
    p.next_probe.reset();
    // Set before the first outcome is handled, because handle_outcome returns at once when no
    // server is recorded.
    p.server = server;
    const stun::ProbeOutput first = stun::probe_start(p.probe, id, now);
    handle_outcome(stun, local, first, now);
}

void handle_outcome(StackStun& stun, const SocketAddress& local, const stun::ProbeOutput& outcome, Instant now) {
    auto found = stun.probes.find(local);
    if (found == stun.probes.end() || !found->second.server) return;
    MappingProbe& p = found->second;
    // Copied, because moving to another server below overwrites `p.server` while the old address
    // is still needed.
    const SocketAddress server = *p.server;
    const std::size_t family = family_of(local);
    if (outcome.holds<stun::ProbeOutput::Transmit>()) {
        stun.transmit.push_back(StunTransmit{p.probe.request, local, server});
        return;
    }
    if (outcome.holds<stun::ProbeOutput::Nothing>()) return;

    const auto* answered = outcome.get<stun::ProbeOutput::Mapped>();
    const auto* failed = outcome.get<stun::ProbeOutput::Failed>();
    if (answered) {
        if (StunServerEntry* e = entry_for(stun, server)) {
            e->backoff = Duration::zero();
            e->retry_at.reset();
        }
        // Lets a later outage of this family be reported again.
        stun.all_failed[family] = false;
        note_server_in_use(stun, family, server);
    } else if (failed) {
        p.in_flight = false;
        // Several sockets may fail against one server at about the same time. Only a failure seen
        // while the server is usable lengthens its backoff, so one outage is not counted once per
        // socket.
        if (StunServerEntry* e = entry_for(stun, server); e && usable(*e, now)) {
            // A wait of 15 s or more doubles up to kLongestBackoff, so 20 s asks for 40 s. A
            // smaller one, such as the zero left by an answer, starts at kFirstBackoff.
            e->backoff = e->backoff >= Duration::from_secs(15)
                             ? std::min(e->backoff.saturating_mul(2), kLongestBackoff)
                             : kFirstBackoff;
            e->retry_at = now.saturating_add(e->backoff);
        }
        // The failed server was put in backoff just above, so the search normally passes over it.
        if (const StunServerEntry* next = first_usable(stun, family, now)) {
            const SocketAddress chosen = next->address;
            note_server_in_use(stun, family, chosen);
            // Every socket whose running probe asks the failed server goes over.
            std::vector<SocketAddress> moved{local};
            // Moving them now spares each socket its own timeout. They are listed before any is
            // switched, since a send can come back through handle_outcome and move more sockets.
            // Idle sockets are left out and choose a server at their next probe.
            for (const auto& [socket, other] : stun.probes) {
                if (socket != local && other.in_flight && other.server == server) moved.push_back(socket);
            }
            for (const auto& socket : moved) {
                drop_transmits_from(stun, socket);
                send_mapping_probe(stun, socket, chosen, now);
            }
            // The new probe now owns this socket's state. Going on would mark it as answered and
            // no longer in flight.
            return;
        }
        // Reported once per outage and family; only an answer clears the flag.
        if (!stun.all_failed[family]) {
            stun.all_failed[family] = true;
            stun_probe_push_event(stun, MappingEvent{MappingEvent::AllFailed{server}});
        }
    }

    // The probe may have moved in the map: look it up again.
    found = stun.probes.find(local);
    if (found == stun.probes.end()) return;
    MappingProbe& q = found->second;
    if (answered) {
        if (!q.mapped) {
            q.mapped = answered->address;
            stun_probe_push_event(stun, MappingEvent{MappingEvent::Mapped{local, answered->address}});
        } else if (*q.mapped != answered->address) {
            // Pushed before the overwrite, because the event carries both the old and the new
            // address. An unchanged address raises no event.
            stun_probe_push_event(stun, MappingEvent{MappingEvent::Moved{local, *q.mapped, answered->address}});
            q.mapped = answered->address;
        }
    } else if (failed && !q.mapped && !q.answered) {
        // Only for a socket that has had no result yet. One with a mapping keeps it through a
        // failed refresh.
        stun_probe_push_event(stun, MappingEvent{MappingEvent::Unanswered{local, failed->failure}});
    }
    q.in_flight = false;
    q.answered = true;
    // A media socket without a mapping is not retried on a timer, so it stays unanswered until
    // something starts a probe for it again. Others are asked again after `stun.refresh`, even
    // following a failure.
    if (q.media && !q.mapped) {
        q.next_probe.reset();
    } else {
        q.next_probe = now.saturating_add(stun.refresh);
    }
}

// In flight, this is the probe's own timer; idle, the next refresh. None means the socket is not
// scheduled at all.
std::optional<Instant> probe_deadline(const MappingProbe& p) {
    if (p.in_flight) return p.probe.deadline;
    return p.next_probe;
}

}  // namespace

StackStun new_stun_client(const SocketAddress& primary, endpoint::IdentifierGenerator& stack_ids) {
    StackStun stun;
    stun.servers.push_back(StunServerEntry{primary, std::nullopt, Duration::zero()});
    stun.primary = primary;
    stun.ids = endpoint::IdentifierGenerator{endpoint::next_identifier(stack_ids), 0, false};
    return stun;
}

// A known address is ignored, and a new one goes last in preference. No probe is started here, so
// waiting sockets use it only when they are next probed.
void stun_server_add(StackStun& stun, const SocketAddress& server) {
    if (entry_for(stun, server) == nullptr) stun.servers.push_back(StunServerEntry{server, std::nullopt, Duration::zero()});
}

// Backoff does not matter here: a family whose servers are all waiting still counts as served.
bool has_server_for_family(const StackStun& stun, const SocketAddress& socket) noexcept {
    return std::any_of(stun.servers.begin(), stun.servers.end(),
                       [&](const StunServerEntry& e) { return same_family(e.address, socket); });
}

// `from_head` takes the first usable server in list order; otherwise the current one is kept while
// it is usable. With servers A and B, after A failed over to B and its backoff ended, `from_head`
// goes back to A and a call without it stays on B.
void start_mapping_probe(StackStun& stun, const SocketAddress& local, Instant now, bool from_head) {
    if (stun.probes.count(local) == 0) return;
    const std::size_t family = family_of(local);
    std::optional<SocketAddress> chosen;
    const auto& current = stun.current[family];
    if (!from_head && current) {
        const StunServerEntry* listed = nullptr;
        // The current server may have left the list through replace_stun_servers, so it is kept
        // only if still found here.
        for (const auto& e : stun.servers) {
            if (e.address == *current) listed = &e;
        }
        if (listed != nullptr && usable(*listed, now)) chosen = *current;
    }
    if (!chosen) {
        if (const StunServerEntry* e = first_usable(stun, family, now)) chosen = e->address;
    }
    if (!chosen) {
        // Every server of the family backs off: the one whose skip ends first.
        const StunServerEntry* soonest = nullptr;
        for (const auto& e : stun.servers) {
            if (family_of(e.address) != family) continue;
            // No server of the family is usable at this point, so each has a `retry_at` to
            // compare, and a tie keeps the earlier one. It is asked although its wait is not over,
            // so the socket still gets a probe.
            if (soonest == nullptr || (e.retry_at && soonest->retry_at && *e.retry_at < *soonest->retry_at)) {
                soonest = &e;
            }
        }
        if (soonest == nullptr) return;
        chosen = soonest->address;
    }
    // Only an empty slot is filled here. A change of server is recorded by note_server_in_use,
    // when the new one answers or a failure moves sockets to it.
    if (!stun.current[family]) stun.current[family] = *chosen;
    send_mapping_probe(stun, local, *chosen, now);
}

void watch_socket_mapping(StackStun& stun, const SocketAddress& local, bool media, Instant now) {
    MappingProbe& p = stun.probes[local];
    p.media = media;
    // Media sockets start afresh: the old mapping is forgotten, so the next answer raises Mapped
    // even if the address is the same. Other sockets keep a known mapping while they are probed
    // again.
    if (media) {
        p.mapped.reset();
        p.answered = false;
    } else if (!p.mapped) {
        p.answered = false;
    }
    if (has_server_for_family(stun, local)) {
        start_mapping_probe(stun, local, now, !media);
        return;
    }
    p.next_probe.reset();
    p.in_flight = false;
    // Without a server of this family no answer can come, so the socket is settled at once;
    // mapping_state would otherwise say Pending for good.
    p.answered = true;
    drop_transmits_from(stun, local);
    stun_probe_push_event(stun, MappingEvent{MappingEvent::Unanswered{local, std::nullopt}});
}

void forget_socket_mapping(StackStun& stun, const SocketAddress& local) {
    stun.probes.erase(local);
    drop_transmits_from(stun, local);
}

// The known mapping stays in place until an answer comes, so a changed address is reported as
// Moved.
void reprobe_socket(StackStun& stun, const SocketAddress& local, Instant now) {
    if (stun.probes.count(local) != 0 && has_server_for_family(stun, local)) {
        start_mapping_probe(stun, local, now, true);
    }
}

void replace_stun_servers(StackStun& stun, const std::vector<SocketAddress>& list, Instant now) {
    // An empty list changes nothing, which keeps `servers` from being emptied here and makes
    // front() below valid.
    if (list.empty()) return;
    std::vector<StunServerEntry> servers;
    for (const auto& address : list) {
        if (std::any_of(servers.begin(), servers.end(), [&](const StunServerEntry& e) { return e.address == address; })) {
            continue;
        }
        if (const StunServerEntry* old = entry_for(stun, address)) {
            // A server that stays listed brings its backoff along, so resending the list does not
            // make a failing server usable early.
            servers.push_back(*old);
        } else {
            servers.push_back(StunServerEntry{address, std::nullopt, Duration::zero()});
        }
    }
    stun.servers = std::move(servers);
    stun.primary = stun.servers.front().address;
    std::vector<SocketAddress> sockets;
    for (const auto& [socket, probe] : stun.probes) sockets.push_back(socket);
    for (const auto& socket : sockets) {
        // Queued requests may be addressed to a server that was just removed.
        drop_transmits_from(stun, socket);
        if (has_server_for_family(stun, socket)) {
            start_mapping_probe(stun, socket, now, true);
            continue;
        }
        MappingProbe& p = stun.probes[socket];
        p.in_flight = false;
        p.next_probe.reset();
        // Reported only if the socket had neither a mapping nor a result, so repeated replacements
        // do not repeat the event.
        if (!p.mapped && !p.answered) {
            p.answered = true;
            stun_probe_push_event(stun, MappingEvent{MappingEvent::Unanswered{socket, std::nullopt}});
        }
    }
    for (std::size_t family = 0; family < 2; ++family) {
        auto& current = stun.current[family];
        if (!current || entry_for(stun, *current) != nullptr) continue;
        const bool listed_family = std::any_of(stun.servers.begin(), stun.servers.end(), [&](const StunServerEntry& e) {
            return family_of(e.address) == family;
        });
        const bool mapped_socket = std::any_of(stun.probes.begin(), stun.probes.end(), [&](const auto& entry) {
            return family_of(entry.first) == family && entry.second.mapped.has_value();
        });
        // A removed server stays recorded while a mapped socket can still move to a listed one. If
        // A is replaced by B, B's first answer then raises ServerChanged from A to B; with the
        // slot cleared, B would be recorded silently.
        if (!(listed_family && mapped_socket)) current.reset();
    }
}

std::optional<MappingState> mapping_state(const StackStun& stun, const SocketAddress& local) {
    auto found = stun.probes.find(local);
    if (found == stun.probes.end()) return std::nullopt;
    const MappingProbe& p = found->second;
    // Checked first, so a known address is still given while a refresh is running or after one has
    // failed.
    if (p.mapped) return MappingState{MappingStateKind::Mapped, p.mapped};
    if (p.answered) return MappingState{MappingStateKind::Unanswered, std::nullopt};
    return MappingState{MappingStateKind::Pending, std::nullopt};
}

std::optional<SocketAddress> mapped_address(const StackStun& stun, const SocketAddress& local) {
    auto found = stun.probes.find(local);
    if (found == stun.probes.end()) return std::nullopt;
    return found->second.mapped;
}

std::optional<Instant> stun_probe_next(const StackStun& stun) {
    std::optional<Instant> next;
    for (const auto& [socket, p] : stun.probes) {
        const auto due = probe_deadline(p);
        if (due && (!next || *due < *next)) next = due;
    }
    return next;
}

void stun_probe_run(StackStun& stun, Instant now) {
    // Collected first, because handling one socket can restart the probes of others.
    std::vector<SocketAddress> due;
    for (const auto& [socket, p] : stun.probes) {
        const auto at = probe_deadline(p);
        if (at && *at <= now) due.push_back(socket);
    }
    for (const auto& socket : due) {
        auto found = stun.probes.find(socket);
        if (found == stun.probes.end()) continue;
        MappingProbe& p = found->second;
        const auto at = probe_deadline(p);
        if (!at || *at > now) continue;  // an earlier step restarted it
        if (p.in_flight) {
            const stun::ProbeOutput out = stun::probe_handle_timeout(p.probe, now);
            handle_outcome(stun, socket, out, now);
        } else {
            // A periodic refresh goes back to the head of the list, so a preferred server is used
            // again once its backoff ends. Media sockets stay with the current server.
            start_mapping_probe(stun, socket, now, !p.media);
        }
    }
}

// False leaves the datagram to other handlers: its source is not a listed server, its first byte
// is not STUN's, or the socket is not watched.
bool receive_stun_probe(StackStun& stun, const SocketAddress& local, const SocketAddress& source, ByteView bytes,
                        Instant now) {
    if (stun.servers.empty() || entry_for(stun, source) == nullptr) return false;
    if (ice::demux_first_byte(bytes) != ice::DemuxClass::Stun) return false;
    auto found = stun.probes.find(local);
    if (found == stun.probes.end()) return false;
    MappingProbe& p = found->second;
    // A repeated answer, or one from a server the socket has left, must not change the mapping. It
    // is still claimed, so no other handler gets it.
    if (!p.server || *p.server != source || !p.in_flight) return true;  // taken and dropped
    const stun::ProbeOutput out = stun::probe_receive(p.probe, bytes);
    handle_outcome(stun, local, out, now);
    return true;
}

std::optional<StunTransmit> pop_stun_transmit(StackStun& stun) {
    if (stun.transmit.empty()) return std::nullopt;
    StunTransmit t = std::move(stun.transmit.front());
    stun.transmit.pop_front();
    return t;
}

std::optional<MappingEvent> pop_probe_event(StackStun& stun) {
    if (stun.events.empty()) return std::nullopt;
    MappingEvent e = std::move(stun.events.front());
    stun.events.pop_front();
    return e;
}

// When full, the oldest event gives way and is counted. A caller that missed one can still read
// the present state through mapping_state.
void stun_probe_push_event(StackStun& stun, MappingEvent event) {
    if (stun.events.size() >= kMappingEventLimit) {
        stun.events.pop_front();
        ++stun.events_dropped;
    }
    stun.events.push_back(std::move(event));
}

}  // namespace brenvo::engine
