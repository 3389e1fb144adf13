// Candidates, foundations and the gathering of server-reflexive and relayed
// candidates.
#include <algorithm>

#include <fmt/format.h>

#include "base/saturating.h"
#include "nat/ice/agent.h"
#include "nat/turn/permission.h"

namespace brenvo::ice {
namespace {

// The type preference fills the top byte of the priority, so a host candidate outranks a reflexive
// one, and that one a relayed one, whatever their local preferences are.
constexpr std::uint8_t kHostPreference = 126;
constexpr std::uint8_t kSrflxPreference = 100;
constexpr std::uint8_t kRelayPreference = 0;

// Clamps at 0 instead of wrapping: l = 65535 with sub = 3 gives 65532, while l = 2 with sub = 3
// gives 0. The subtrahend is 64 bits wide, so a large server count is compared before it is
// narrowed. Once clamped, several candidates can share preference 0.
std::uint16_t preference_minus(std::uint16_t l, std::uint64_t sub) noexcept {
    if (sub >= 65536 || sub > l) return 0;
    return static_cast<std::uint16_t>(l - sub);
}

bool same_family(const SocketAddress& a, const SocketAddress& b) noexcept { return a.is_v4() == b.is_v4(); }

// Stands in for the related address when the TURN server reported no mapped address. It keeps the
// family of the relayed address, with the unspecified IP and port 9.
SocketAddress placeholder_for(const SocketAddress& relayed) {
    if (relayed.is_v4()) return SocketAddress(IpAddress::v4(0, 0, 0, 0), 9);
    return SocketAddress(IpAddress::v6({}), 9);
}

// Relay states are compared by enumerator order, so states declared before Ready hold gathering
// open and later ones do not. Keep that order when adding a state. Empty lists count as settled.
bool all_settled(const IceAgent& agent) noexcept {
    return std::ranges::all_of(agent.probes, [](const ReflexiveProbe& p) { return p.state == ProbeState::Settled; }) &&
           std::ranges::all_of(agent.relays, [](const IceRelay& r) { return r.state >= RelayState::Ready; });
}

// When the queue is full the new datagram is dropped and counted; entries already queued keep
// their place.
void queue_to_server(IceAgent& agent, const SocketAddress& from, const SocketAddress& to,
                     std::vector<std::uint8_t> bytes, std::uint8_t over_stream) {
    if (agent.transmit_queue.size() >= kTransmitLimit) {
        sat_inc(agent.dropped_datagrams);
        return;
    }
    agent.transmit_queue.push_back(TransmitEntry{std::move(bytes), from, to, over_stream});
}

// The relay entry stays in the vector, because candidates and handlers refer to relays by index.
// Only its state changes, which makes local_candidates leave out its candidate, and the cleared
// keepalive_at leaves no keepalive scheduled.
void retire_relay(IceAgent& agent, std::size_t r, Instant now) {
    feed_relay_ids(agent, r);
    release_relay(agent.relays[r].handle, now);
    agent.relays[r].state = RelayState::Retired;
    agent.relays[r].keepalive_at.reset();
}

// Fails the pairs that would need this permission but have not been sent: Frozen or Waiting, with
// this relay's candidate as local side. The peer is compared by IP alone, so one refusal covers
// pairs to all ports on that address. Streams are judged after the loop, when the affected pairs
// already have their new state.
void permission_failed(IceAgent& agent, std::size_t r, const turn::TurnError& error, const IpAddress& peer,
                       Instant now) {
    const IceRelay& relay = agent.relays[r];
    if (!relay.relayed_candidate) return;
    for (CandidatePair& p : agent.check_list) {
        if (p.local != *relay.relayed_candidate) continue;
        if (p.state != PairState::Frozen && p.state != PairState::Waiting) continue;
        if (p.remote >= agent.remote_candidates.size() || agent.remote_candidates[p.remote].address.ip() != peer) {
            continue;
        }
        p.state = PairState::Failed;
        report_outcome(agent, p.id, turn_error_code(error), 0, error);
    }
    for (std::size_t s = 0; s < agent.streams.size(); ++s) judge_stream(agent, s, now);
    wake_pacer(agent, now);
}

}  // namespace

// Type, local preference and component are packed so that each outweighs the ones after it. Type
// 126, local preference 65535 and component 1 give 2113929216 + 16776960 + 255 = 2130706431. A
// lower component id gets the higher priority.
std::uint32_t candidate_priority(std::uint8_t type_preference, std::uint16_t local_preference,
                                 std::uint16_t component) noexcept {
    return static_cast<std::uint32_t>((std::uint32_t{type_preference} << 24) + (std::uint32_t{local_preference} << 8) +
                                      (256u - component));
}

// The foundation is the one-based position of the key in agent.foundations. A third distinct key
// is stored at index 2 and gets "3", and a later lookup finds index 2 and adds 1 again. Entries
// must therefore not be erased or reordered. The key holds IPs without ports, so two bases on one
// IP share a foundation.
std::string foundation_for(IceAgent& agent, CandidateKind kind, const IpAddress& base,
                           const std::optional<IpAddress>& server, std::uint8_t transport) {
    const FoundationKey key{base, server, kind, transport};
    auto it = std::ranges::find(agent.foundations, key);
    std::size_t n = 0;
    if (it != agent.foundations.end()) {
        n = static_cast<std::size_t>(it - agent.foundations.begin()) + 1;
    } else {
        agent.foundations.push_back(key);
        n = agent.foundations.size();
    }
    return fmt::format("{}", n);
}

// Runs once per agent, since it moves the phase out of Open and refuses any other phase. It sends
// nothing itself: host candidates are added at once, while probes and relays are only queued and
// the pacer is woken to start them.
Result<void, IceError> gather(IceAgent& agent, Instant now) {
    if (agent.phase != AgentPhase::Open) return fail(IceError::AlreadyStarted);
    agent.phase = AgentPhase::Gathering;
    const IceConfig& cfg = agent.config;
    // Counts the requests to be paced out: one for a STUN server and two for a TURN server, for
    // each base of the same family. Two IPv4 bases with one IPv4 server of each kind give 2 * (1 +
    // 2) = 6.
    std::uint64_t n = 0;
    for (const HostBase& b : agent.bases) {
        for (const auto& s : cfg.stun_servers) n += same_family(s, b.address) ? 1 : 0;
        for (const auto& t : cfg.turn_servers) n += same_family(t.address, b.address) ? 2 : 0;
    }
    // The retransmission timeout grows with the number of paced requests, with 500 ms as the
    // floor. At a pacing of 50 ms, 6 requests need 300 ms and stay at 500, while 12 requests raise
    // it to 600. If the product overflows, the floor is kept.
    Duration rto = Duration::from_millis(500);
    if (const auto product = agent.pacing.checked_mul(static_cast<std::int64_t>(std::min<std::uint64_t>(n, 1u << 30)))) {
        rto = std::max(rto, *product);
    }
    // These counts space out the local preferences below so that candidates from one base differ.
    // With base preference 65535, two STUN servers and one TURN server, the probes get 65534 and
    // 65533, the relayed candidate 65532, and the reflexive address learned from the TURN server
    // 65531.
    const std::uint64_t s_count = cfg.stun_servers.size();
    const std::uint64_t t_count = cfg.turn_servers.size();
    for (std::size_t bi = 0; bi < agent.bases.size(); ++bi) {
        const HostBase b = agent.bases[bi];
        LocalCandidate host;
        host.foundation = foundation_for(agent, CandidateKind::Host, b.address.ip(), std::nullopt, 0);
        host.address = b.address;
        host.priority = candidate_priority(kHostPreference, b.local_preference, b.component);
        host.component = b.component;
        host.kind = CandidateKind::Host;
        host.base = b.address;
        host.socket = b.address;
        host.stream = b.stream;
        host.local_preference = b.local_preference;
        agent.local_candidates.push_back(std::move(host));
        for (std::size_t i = 0; i < cfg.stun_servers.size(); ++i) {
            if (!same_family(cfg.stun_servers[i], b.address)) continue;
            ReflexiveProbe p{stun::StunProbe(stun::gathering_probe(rto)), std::nullopt, cfg.stun_servers[i], bi,
                             preference_minus(b.local_preference, i + 1), false, ProbeState::Queued};
            agent.probes.push_back(std::move(p));
        }
        for (std::size_t t = 0; t < cfg.turn_servers.size(); ++t) {
            const TurnServerConfig& server = cfg.turn_servers[t];
            if (!same_family(server.address, b.address)) continue;
            turn::TurnSettings settings;
            if (server.credentials) {
                settings.credentials =
                    turn::new_credentials(server.credentials->username, server.credentials->password.view());
            }
            settings.rto = rto;
            // With waits doubling from 500 ms, the seventh transmission goes out at 31,500 ms and
            // a last wait of 16 * 500 ms ends at 39,500 ms, which is the limit given here to
            // stream transports.
            settings.stream_timeout = Duration::from_millis(39'500);
            settings.max_transmissions = 7;
            settings.last_wait_multiple = 16;
            // Values above 2 are lowered to 2 before the cast to the enum.
            settings.transport = static_cast<turn::TurnTransport>(std::min<std::uint8_t>(server.transport, 2));
            IceRelay relay;
            relay.handle = register_relay_user(share_turn_client(server.address, turn::TurnClient(std::move(settings))));
            relay.server = server.address;
            relay.base = bi;
            relay.relay_preference = preference_minus(b.local_preference, s_count + t + 1);
            relay.reflexive_preference = preference_minus(b.local_preference, s_count + t_count + t + 1);
            relay.state = RelayState::Pending;
            agent.relays.push_back(std::move(relay));
        }
    }
    // Must be set before finish_gathering can run below, because that call clears it; in the other
    // order a deadline would remain after gathering had ended.
    agent.gather_deadline = now.saturating_add(cfg.gather_timeout);
    if (agent.probes.empty() && agent.relays.empty()) {
        finish_gathering(agent, now);
    } else {
        wake_pacer(agent, now);
    }
    return {};
}

// Lets the caller supply a mapped address learned by other means. It works only after gather has
// left the Open phase and before the stream has remote credentials, and the base must match in
// stream, component and address together.
Result<void, IceError> add_reflexive_candidate(IceAgent& agent, std::size_t stream, std::uint16_t component,
                                               const SocketAddress& base, const SocketAddress& mapped,
                                               const std::optional<SocketAddress>& server) {
    if (stream >= agent.streams.size()) return fail(IceError::UnknownStream);
    if (agent.streams[stream].remote_credentials) return fail(IceError::AlreadyPaired);
    if (agent.phase == AgentPhase::Open) return fail(IceError::UnknownBase);
    const auto it = std::ranges::find_if(agent.bases, [&](const HostBase& b) {
        return b.stream == stream && b.component == component && b.address == base;
    });
    if (it == agent.bases.end()) return fail(IceError::UnknownBase);
    // One step below the last preference that gather hands out: with two STUN servers and one TURN
    // server this is 2 + 2 + 1 = 5, just after the 4 used for the TURN server's reflexive address.
    const std::uint64_t sub = agent.config.stun_servers.size() + 2 * agent.config.turn_servers.size() + 1;
    std::optional<IpAddress> server_ip;
    if (server) server_ip = server->ip();
    add_server_reflexive(agent, static_cast<std::size_t>(it - agent.bases.begin()), mapped, server_ip,
                         preference_minus(it->local_preference, sub));
    return {};
}

// Keeps at most one entry for the same stream, component, mapped address and base. Where there is
// no address translation the mapped address equals the host candidate's own, so nothing is added.
// An existing reflexive entry takes over priority, foundation and preference only when the new
// priority is strictly higher.
void add_server_reflexive(IceAgent& agent, std::size_t base, const SocketAddress& mapped,
                          const std::optional<IpAddress>& server, std::uint16_t local_preference) {
    if (base >= agent.bases.size()) return;
    const HostBase b = agent.bases[base];
    const std::uint32_t priority = candidate_priority(kSrflxPreference, local_preference, b.component);
    // Computed before the search for duplicates, so the key takes a foundation number even when no
    // candidate is added.
    std::string foundation = foundation_for(agent, CandidateKind::Srflx, b.address.ip(), server, 0);
    for (LocalCandidate& c : agent.local_candidates) {
        if (c.stream != b.stream || c.component != b.component || c.address != mapped || c.base != b.address) continue;
        if (c.kind == CandidateKind::Srflx && c.priority < priority) {
            c.priority = priority;
            c.foundation = std::move(foundation);
            c.local_preference = local_preference;
        }
        return;
    }
    LocalCandidate c;
    c.foundation = std::move(foundation);
    c.address = mapped;
    c.related_address = b.address;
    c.priority = priority;
    c.component = b.component;
    c.kind = CandidateKind::Srflx;
    c.base = b.address;
    c.socket = b.address;
    c.stream = b.stream;
    c.local_preference = local_preference;
    agent.local_candidates.push_back(std::move(c));
}

// Can yield two candidates from one allocation: the relayed address itself and, for a datagram
// transport, the mapped address the server saw. Both are tied to the host base that the relay was
// created for.
void add_relayed_candidate(IceAgent& agent, std::size_t r, const SocketAddress& relayed,
                           const std::optional<SocketAddress>& mapped) {
    if (r >= agent.relays.size() || agent.relays[r].base >= agent.bases.size()) return;
    const std::uint8_t transport = agent.relays[r].handle.shared ? turn::uses_stream(*agent.relays[r].handle.shared) : 0;
    const HostBase b = agent.bases[agent.relays[r].base];
    // If a host candidate already has the relayed address, no relayed candidate is made and
    // relayed_candidate stays empty. The code that uses that index has to test it first.
    const bool host_has_it = std::ranges::any_of(agent.local_candidates, [&](const LocalCandidate& c) {
        return c.kind == CandidateKind::Host && c.address == relayed;
    });
    if (!host_has_it) {
        LocalCandidate c;
        c.relay = r;
        c.foundation = foundation_for(agent, CandidateKind::Relay, relayed.ip(), agent.relays[r].server.ip(), transport);
        c.address = relayed;
        // A relayed candidate is its own base, while socket below keeps the local address from
        // which the datagrams really leave.
        c.base = relayed;
        c.related_address = mapped ? *mapped : placeholder_for(relayed);
        c.priority = candidate_priority(kRelayPreference, agent.relays[r].relay_preference, b.component);
        c.component = b.component;
        c.kind = CandidateKind::Relay;
        c.socket = b.address;
        c.stream = b.stream;
        c.local_preference = agent.relays[r].relay_preference;
        agent.local_candidates.push_back(std::move(c));
        // The index is stored in the relay, and pairs and held requests also refer to local
        // candidates by index, so this vector may only grow while they exist.
        agent.relays[r].relayed_candidate = agent.local_candidates.size() - 1;
    }
    // Over a stream transport the mapped address belongs to the stream connection, not to the UDP
    // socket of the base, so it is no use as a reflexive candidate.
    if (transport == 0 && mapped) {
        add_server_reflexive(agent, agent.relays[r].base, *mapped, agent.relays[r].server.ip(),
                             agent.relays[r].reflexive_preference);
    }
}

// Peer-reflexive candidates are left out of the result, as are relayed candidates whose relay has
// been retired. Both stay in the agent, so positions in this result are not indices into
// agent.local_candidates.
std::vector<IceCandidate> local_candidates(const IceAgent& agent, std::size_t stream) {
    std::vector<IceCandidate> out;
    for (const LocalCandidate& c : agent.local_candidates) {
        if (c.stream != stream || c.kind == CandidateKind::Prflx) continue;
        if (c.relay && *c.relay < agent.relays.size() && agent.relays[*c.relay].state == RelayState::Retired) continue;
        out.push_back(IceCandidate{c.foundation, c.address, c.related_address, c.priority, c.component, c.kind});
    }
    return out;
}

// Previous paths count as known too, so an address the far end used earlier is still recognised
// until select_valid_pair replaces that path.
bool is_known_remote_address(const IceAgent& agent, const SocketAddress& address) noexcept {
    return std::ranges::any_of(agent.remote_candidates, [&](const RemoteCandidate& r) { return r.address == address; }) ||
           std::ranges::any_of(agent.previous_paths, [&](const PreviousPath& p) { return p.remote == address; });
}

// Serves both gathering and the later keepalives of a probe. Only a mapped address that arrives in
// the Probing state makes a candidate; once the probe is settled, an answer just schedules the
// next keepalive.
void on_probe_output(IceAgent& agent, std::size_t index, const stun::ProbeOutput& output, Instant now) {
    if (index >= agent.probes.size()) return;
    ReflexiveProbe& p = agent.probes[index];
    if (output.get<stun::ProbeOutput::Transmit>()) {
        if (p.base < agent.bases.size()) {
            queue_to_server(agent, agent.bases[p.base].address, p.server, p.probe.request, 0);
        }
    } else if (const auto* mapped = output.get<stun::ProbeOutput::Mapped>()) {
        if (p.state == ProbeState::Probing) {
            const std::size_t base = p.base;
            const std::uint16_t pref = p.local_preference;
            const IpAddress server = p.server.ip();
            p.has_result = true;
            p.state = ProbeState::Settled;
            p.next_probe_at = now.saturating_add(agent.config.keepalive_interval);
            add_server_reflexive(agent, base, mapped->address, server, pref);
        } else {
            p.next_probe_at = now.saturating_add(agent.config.keepalive_interval);
        }
    } else if (output.get<stun::ProbeOutput::Failed>()) {
        if (p.state == ProbeState::Probing) p.state = ProbeState::Settled;
        // A probe that once gave a mapping keeps refreshing it even after a failed attempt. One
        // that never did has nothing to keep alive, so its timer is cleared.
        if (p.has_result) {
            p.next_probe_at = now.saturating_add(agent.config.keepalive_interval);
        } else {
            p.next_probe_at.reset();
        }
    }
    // This probe may have been the last one open, so completion is tested after each outcome.
    if (agent.phase == AgentPhase::Gathering && all_settled(agent)) finish_gathering(agent, now);
}

// Drains the shared TURN client for one relay. Each round sends waiting datagrams first and then
// handles one event for this user, because handling an event can give the client more to send. It
// stops when both are empty.
void pump_relay(IceAgent& agent, std::size_t r, Instant now) {
    if (r >= agent.relays.size() || !agent.relays[r].handle.shared) return;
    // The reference and key are copied because handling an event can retire the relay and release
    // its handle while the loop still needs them.
    const SharedRelayRef shared = agent.relays[r].handle.shared;
    const std::uint64_t key = agent.relays[r].handle.key;
    for (;;) {
        std::uint8_t over_stream = 0;
        // The lock is held only while one item is taken out. The handlers below run without it,
        // since they call back into functions that work on the same shared client.
        auto datagram = shared->locked([&](SharedRelayState& s) {
            over_stream = static_cast<std::uint8_t>(s.client.settings.transport);
            return turn::poll_transmit(s.client);
        });
        if (datagram) {
            const SocketAddress from =
                agent.relays[r].base < agent.bases.size() ? agent.bases[agent.relays[r].base].address : SocketAddress();
            queue_to_server(agent, from, agent.relays[r].server, std::move(*datagram), over_stream);
            continue;
        }
        auto event = shared->locked([&](SharedRelayState& s) -> std::optional<turn::TurnEvent> {
            RelayUser* u = s.user(key);
            if (u == nullptr || u->events.empty()) return std::nullopt;
            turn::TurnEvent e = std::move(u->events.front());
            u->events.pop_front();
            // pending_since marks a non-empty queue, so it is cleared together with the last
            // event.
            if (u->events.empty()) u->pending_since.reset();
            return e;
        });
        if (!event) break;
        IceRelay& relay = agent.relays[r];
        if (const auto* a = event->get<turn::TurnEvent::Allocated>()) {
            // An allocation counts only while it was requested and gathering is still open. If the
            // deadline passed first, finish_gathering has already set the relay to Ready, and the
            // late allocation is given back through retire_relay.
            if (relay.state == RelayState::Requested && agent.phase == AgentPhase::Gathering) {
                relay.state = RelayState::Ready;
                relay.keepalive_at = now.saturating_add(agent.config.keepalive_interval);
                add_relayed_candidate(agent, r, a->relayed, a->mapped);
            } else if (relay.state != RelayState::Retired) {
                retire_relay(agent, r, now);
            }
        } else if (event->get<turn::TurnEvent::PermissionCreated>()) {
            wake_pacer(agent, now);
        } else if (const auto* f = event->get<turn::TurnEvent::PermissionFailed>()) {
            permission_failed(agent, r, f->error, f->peer, now);
        } else if (const auto* failed = event->get<turn::TurnEvent::Failed>()) {
            if (relay.state == RelayState::Retired) continue;
            // A failure in Requested means the allocation was never granted. In any other state
            // except Retired, the relay is reported as lost instead.
            if (relay.state == RelayState::Requested) {
                relay.outcome = kRelayAllocationFailed;
                relay.detail = failed->error;
                relay.state = RelayState::Ready;
                // A server that is out of quota or capacity can still answer a plain binding
                // request, so it is asked for the reflexive address alone. The new probe is
                // Queued, which makes all_settled false and keeps gathering open until it ends.
                const bool quota = std::holds_alternative<turn::TurnError::QuotaReached>(failed->error.value) ||
                                   std::holds_alternative<turn::TurnError::InsufficientCapacity>(failed->error.value);
                if (agent.phase == AgentPhase::Gathering && quota) {
                    agent.probes.push_back(ReflexiveProbe{
                        stun::StunProbe(stun::gathering_probe(Duration::from_millis(500))), std::nullopt, relay.server,
                        relay.base, relay.reflexive_preference, false, ProbeState::Queued});
                    wake_pacer(agent, now);
                }
            } else {
                relay.outcome = kRelayLost;
                relay.detail = failed->error;
                relay.state = RelayState::Ready;
            }
            agent.relays[r].keepalive_at.reset();
        }
    }
    // Tested after the drain, because a single pass may settle this relay and also add the
    // fallback probe.
    if (agent.phase == AgentPhase::Gathering && all_settled(agent)) finish_gathering(agent, now);
}

// Ends gathering, whether everything settled or the agent stops waiting. The phase is changed
// first, since record_inbound_check only buffers checks until it is Checking.
void finish_gathering(IceAgent& agent, Instant now) {
    agent.phase = AgentPhase::Checking;
    agent.gather_deadline.reset();
    for (ReflexiveProbe& p : agent.probes) {
        if (p.state == ProbeState::Settled) continue;
        p.state = ProbeState::Settled;
        // A fresh probe replaces the unfinished one, so its outstanding request and
        // retransmissions are dropped.
        p.probe = stun::StunProbe(stun::gathering_probe(Duration::from_millis(500)));
        p.next_probe_at.reset();
    }
    for (IceRelay& r : agent.relays) {
        // Relays still waiting for an allocation are closed to it here; one that arrives later is
        // no longer in Requested and gets retired by pump_relay.
        if (r.state < RelayState::Ready) r.state = RelayState::Ready;
    }
    IceEvent e;
    e.kind = IceEvent::Kind::GatheringComplete;
    agent.events.push_back(e);
    // Handles streams whose remote credentials arrived during gathering. Permissions are asked for
    // first, then pairs are formed, and the buffered checks come last so that they can find those
    // pairs.
    for (std::size_t s = 0; s < agent.streams.size(); ++s) {
        if (!agent.streams[s].remote_credentials) continue;
        permit_remote_candidates(agent, s, now);
        form_check_list(agent, s, now);
        replay_early_checks(agent, s, now);
    }
}

// Skips unusable candidates without an error. Peer-reflexive remotes learned from checks share the
// same per-stream limit, so they reduce the room left here.
void add_remote_candidates(IceAgent& agent, std::size_t stream, const std::vector<IceCandidate>& candidates) {
    if (stream >= agent.streams.size()) return;
    const IceStream& s = agent.streams[stream];
    for (const IceCandidate& c : candidates) {
        // Counted again on each turn, because the loop itself adds entries. Reaching the limit
        // ends the loop, as no later candidate could fit either.
        const auto held = std::ranges::count_if(agent.remote_candidates,
                                                [&](const RemoteCandidate& r) { return r.stream == stream; });
        if (static_cast<std::uint64_t>(held) >= agent.config.max_remote_candidates) return;
        // The signed view rejects 0 and everything from 2^31 upwards: 0x80000000 turns negative,
        // while 0x7FFFFFFF still passes.
        if (static_cast<std::int32_t>(c.priority) <= 0) continue;
        if (c.address.port() == 0 || c.address.ip().is_unspecified()) continue;
        if (s.component(c.component) == nullptr) continue;
        // The entry already held wins, even if it was learned from a check as peer-reflexive; its
        // priority and kind are not updated.
        const bool duplicate = std::ranges::any_of(agent.remote_candidates, [&](const RemoteCandidate& r) {
            return r.stream == stream && r.component == c.component && r.address == c.address;
        });
        if (duplicate) continue;
        agent.remote_candidates.push_back(
            RemoteCandidate{c.foundation, c.address, c.related_address, c.priority, c.component, c.kind, stream});
    }
}

}  // namespace brenvo::ice
