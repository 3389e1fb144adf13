/*
 * Creates the agent, adds its streams, takes the peer's descriptions and carries out restarts and
 * role changes, as free functions on one IceAgent passed by reference. Streams go in while the
 * agent is Open; each then needs a remote description, whose candidates are paired at once if
 * checking has begun. A restart saves the paths in use, empties what came from the peer and keeps
 * host bases and local candidates, so each stream needs a new description. Functions that can fail
 * test their input first and leave the agent unchanged on an error.
 */
#include "nat/ice/agent.h"

#include <algorithm>

#include "base/ascii.h"

namespace brenvo::ice {
namespace {

constexpr Duration kMinPacing = Duration::from_millis(5);
constexpr Duration kMaxPacing = Duration::from_secs(10);
constexpr Duration kMinKeepalive = Duration::from_secs(15);

// Applied to both sides' values, so neither can push the check rate outside the range: 1 ms
// becomes 5 ms and 20 s becomes 10 s.
Duration clamp_pacing(Duration d) noexcept { return std::clamp(d, kMinPacing, kMaxPacing); }

// An empty view passes, so the caller has to test the length as well.
bool ice_chars(ByteView bytes) noexcept {
    return std::ranges::all_of(bytes, [](std::uint8_t b) {
        const char c = static_cast<char>(b);
        return ascii::is_alnum(c) || c == '+' || c == '/';
    });
}

// The upper bound for the fragment differs by side: 32 for our own, 256 for one the peer sends.
// The password bounds, 22 to 256, are the same for both.
bool credentials_ok(ByteView ufrag, ByteView password, std::size_t max_ufrag) noexcept {
    return ufrag.size() >= 4 && ufrag.size() <= max_ufrag && ice_chars(ufrag) && password.size() >= 22 &&
           password.size() <= 256 && ice_chars(password);
}

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }
std::string text_of(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

// Rebuilds a stream's components from its host bases, each with fresh check state. Bases of
// components 2, 1, 1 give the list 1, 2. A restart relies on this to bring back components that a
// remote description had removed.
std::vector<IceComponent> components_of(const IceAgent& agent, std::size_t stream) {
    std::vector<std::uint16_t> ids;
    for (const HostBase& b : agent.bases) {
        if (b.stream == stream) ids.push_back(b.component);
    }
    // Sorting comes first because std::unique drops only neighbouring duplicates.
    std::ranges::sort(ids);
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::vector<IceComponent> out;
    for (const std::uint16_t id : ids) {
        IceComponent c;
        c.id = id;
        out.push_back(c);
    }
    return out;
}

// Needs agent.role to hold the new role already. A pair whose index lies outside the candidate
// lists keeps its old priority.
std::uint64_t recomputed(const IceAgent& agent, std::size_t local, std::size_t remote, std::uint64_t old) noexcept {
    if (local >= agent.local_candidates.size() || remote >= agent.remote_candidates.size()) return old;
    return pair_priority_for(agent.role, agent.local_candidates[local].priority,
                             agent.remote_candidates[remote].priority);
}

}  // namespace

std::string_view error_text(IceError error) noexcept {
    switch (error) {
        case IceError::InvalidCredentials: return "credentials outside the shape RFC 8839 gives them";
        case IceError::SameCredentials: return "a restart has to change the fragment and the password";
        case IceError::RestartRequired: return "the peer's credentials changed without a restart";
        case IceError::UnknownStream: return "no such stream";
        case IceError::AlreadyStarted: return "gathering has already started";
        case IceError::TooMany: return "more streams, addresses or servers than the agent handles";
        case IceError::NoUsableHost: return "no host address the agent may use";
        case IceError::UnknownBase: return "not a host candidate of that stream and component";
        case IceError::AlreadyPaired: return "the stream's candidates have already been paired";
        case IceError::NotAllocated: return "the TURN client holds no allocation for that base";
    }
    return "";
}

// The pointer goes stale when the component list changes, as in a restart or when a first remote
// description trims it.
IceComponent* IceStream::component(std::uint16_t id) noexcept {
    for (auto& c : components) {
        if (c.id == id) return &c;
    }
    return nullptr;
}
const IceComponent* IceStream::component(std::uint16_t id) const noexcept {
    for (const auto& c : components) {
        if (c.id == id) return &c;
    }
    return nullptr;
}

// Looks up by id because sorting moves pairs to other positions. Don't hold the pointer across a
// sort, an insertion or a restart.
CandidatePair* IceAgent::pair(std::uint32_t id) noexcept {
    for (auto& p : check_list) {
        if (p.id == id) return &p;
    }
    return nullptr;
}

Result<IceAgent, IceError> new_agent(IceConfig config, IceCredentials local_credentials, IceRole role,
                                     std::uint64_t tie_breaker) {
    if (config.stun_servers.size() > kMaxServers || config.turn_servers.size() > kMaxServers) {
        return fail(IceError::TooMany);
    }
    // Clamped before it is copied, so config.pacing and agent.pacing start equal and a restart can
    // copy the former back without clamping again.
    config.pacing = clamp_pacing(config.pacing);
    if (config.keepalive_interval <= kMinKeepalive) config.keepalive_interval = kMinKeepalive;
    IceAgent agent;
    agent.pacing = config.pacing;
    agent.config = std::move(config);
    agent.local_credentials = std::move(local_credentials);
    agent.role = role;
    agent.tie_breaker = tie_breaker;
    return agent;
}

Result<IceCredentials, IceError> new_local_credentials(std::string_view ufrag, std::string_view password) {
    if (!credentials_ok(as_bytes(ufrag), as_bytes(password), 32)) return fail(IceError::InvalidCredentials);
    return IceCredentials{bytes_of(ufrag), bytes_of(password)};
}

bool usable_host_address(const SocketAddress& a) noexcept {
    if (a.port() == 0) return false;
    const ByteView b = a.ip().bytes();
    if (a.is_v4()) {
        // The mask picks first bytes 224 to 239, the multicast range; 127 is loopback.
        if (a.ip().is_unspecified() || b[0] == 127 || (b[0] & 0xF0) == 0xE0) return false;
        return !(b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255);
    }
    if (std::all_of(b.begin(), b.begin() + 12, [](std::uint8_t x) { return x == 0; })) return false;  // ::, ::1, compat
    if (a.ip().is_v4_mapped()) return false;
    // Compares the first 16 bits: fe80 up to febf, the link-local range, still passes, while fec0
    // and multicast such as ff02 are above the limit.
    return ((b[0] << 8) | b[1]) <= 0xFEBF;
}

Result<std::size_t, IceError> add_stream(IceAgent& agent, const std::vector<HostEntry>& entries) {
    if (agent.phase != AgentPhase::Open) return fail(IceError::AlreadyStarted);
    if (agent.streams.size() >= kMaxStreams) return fail(IceError::TooMany);
    std::vector<HostEntry> usable;
    // Unusable addresses are skipped without an error; the call fails only when none remain.
    for (const HostEntry& e : entries) {
        if (usable_host_address(e.address)) usable.push_back(e);
    }
    if (usable.empty()) return fail(IceError::NoUsableHost);
    // Counted over the whole input before anything is stored, so a TooMany leaves no half-added
    // stream behind.
    for (const HostEntry& e : usable) {
        const auto n = std::ranges::count_if(usable, [&](const HostEntry& o) { return o.component == e.component; });
        if (static_cast<std::size_t>(n) > kMaxBasesPerComponent) return fail(IceError::TooMany);
    }
    const std::size_t index = agent.streams.size();
    // Distance between the preferences of neighbouring bases: one value for the host candidate,
    // one per STUN server and two per TURN server. With 2 STUN and 1 TURN server it is 5, so the
    // bases of a component get 65535, 65530, 65525. At the limits of 8 and 8 servers it is 25, and
    // the sixteenth base still gets 65535 - 375 = 65160.
    const std::uint64_t step =
        std::min<std::uint64_t>(agent.config.stun_servers.size() + 2 * agent.config.turn_servers.size() + 1, 65535);
    for (const HostEntry& e : usable) {
        std::uint64_t n = 0;
        // Counts the bases this component already has in the new stream, so earlier entries get
        // the higher preference and each component starts again at 65535.
        for (const HostBase& b : agent.bases) {
            if (b.stream == index && b.component == e.component) ++n;
        }
        n = std::min<std::uint64_t>(n, 65535);
        const std::uint64_t sub = n * step;
        const auto pref = static_cast<std::uint16_t>(sub > 65535 ? 0 : 65535 - sub);
        agent.bases.push_back(HostBase{e.address, index, e.component, pref});
    }
    IceStream s;
    agent.streams.push_back(std::move(s));
    // Must follow the loop above, since the components are read back from agent.bases.
    agent.streams.back().components = components_of(agent, index);
    return index;
}

Result<void, IceError> set_remote_description(IceAgent& agent, std::size_t stream, const IceDescription& d,
                                              Instant now) {
    if (!credentials_ok(as_bytes(d.ufrag), as_bytes(d.password), 256)) return fail(IceError::InvalidCredentials);
    if (stream >= agent.streams.size()) return fail(IceError::UnknownStream);
    IceStream& s = agent.streams[stream];
    IceCredentials given{bytes_of(d.ufrag), bytes_of(d.password)};
    // The first description fixes the peer's credentials for the stream. Later ones must repeat
    // them and may then bring further candidates; different ones are accepted only after a
    // restart.
    if (!s.remote_credentials) {
        s.remote_credentials = std::move(given);
        if (!d.candidates.empty()) {
            // Components above the highest one the peer offers are removed, as nothing could pair
            // with them. With local components 1 and 2 and candidates for 1 only, component 2
            // goes. An empty candidate list proves nothing and removes none.
            std::uint16_t m = 0;
            for (const IceCandidate& c : d.candidates) m = std::max(m, c.component);
            std::erase_if(s.components, [&](const IceComponent& c) { return c.id > m; });
        }
    } else if (*s.remote_credentials != given) {
        return fail(IceError::RestartRequired);
    }
    // A peer that states no pacing counts as 50 ms, and the slower side wins: our 20 ms against a
    // silent peer gives 50 ms. The value is shared by all streams and only grows until a restart.
    const Duration far_pacing = clamp_pacing(d.pacing.value_or(Duration::from_millis(50)));
    agent.pacing = std::max(agent.pacing, far_pacing);
    // A lite peer sends no checks of its own, so the full agent has to control. Done before
    // pairing, so new pairs are ranked under the final role.
    if (d.lite && agent.role == IceRole::Controlled) set_role(agent, IceRole::Controlling);
    add_remote_candidates(agent, stream, d.candidates);
    permit_remote_candidates(agent, stream, now);
    // In the earlier phases no pairs are formed here. Early checks are replayed after the list
    // exists, so they can meet its pairs.
    if (agent.phase == AgentPhase::Checking) {
        form_check_list(agent, stream, now);
        replay_early_checks(agent, stream, now);
    }
    replay_held_requests(agent, now);
    return {};
}

// Held requests belong to one set of pending credentials. Setting the same set again keeps them; a
// different set, or none, drops them.
void set_pending_credentials(IceAgent& agent, std::optional<IceCredentials> credentials) {
    if (!agent.pending_credentials && !credentials) return;
    if (agent.pending_credentials && credentials && *agent.pending_credentials == *credentials) {
        agent.pending_credentials = std::move(credentials);
        return;
    }
    agent.held_requests.clear();
    agent.pending_credentials = std::move(credentials);
}

Result<void, IceError> restart(IceAgent& agent, IceCredentials credentials, Instant) {
    // Both parts have to be new; reusing either one is refused.
    if (credentials.ufrag == agent.local_credentials.ufrag || credentials.password == agent.local_credentials.password) {
        return fail(IceError::SameCredentials);
    }
    // The paths in use are saved first, because selected points into valid_list and that entry
    // points into the candidate lists, some of which are emptied below.
    for (std::size_t si = 0; si < agent.streams.size(); ++si) {
        const IceStream& s = agent.streams[si];
        if (!s.remote_credentials) continue;
        for (const IceComponent& c : s.components) {
            if (!c.selected || !c.consent_expires_at || c.consent_lost || *c.selected >= agent.valid_list.size()) {
                continue;
            }
            const ValidPair& v = agent.valid_list[*c.selected];
            if (v.base >= agent.local_candidates.size() || v.remote >= agent.remote_candidates.size()) continue;
            PreviousPath p;
            p.local_ufrag = text_of(agent.local_credentials.ufrag);
            p.local_password = text_of(agent.local_credentials.password);
            p.remote_ufrag = text_of(s.remote_credentials->ufrag);
            p.remote_password = text_of(s.remote_credentials->password);
            p.consent_expires_at = *c.consent_expires_at;
            // A missing time falls back to the moment consent expires, so the saved path has a
            // definite value.
            p.next_consent_check_at = c.next_consent_check_at.value_or(*c.consent_expires_at);
            p.last_sent_at = c.last_sent_at.value_or(*c.consent_expires_at);
            p.remote = agent.remote_candidates[v.remote].address;
            p.stream = si;
            p.local = v.base;
            p.component = c.id;
            // One saved path per stream and component: a later restart replaces it if the
            // component has a live path again, and otherwise leaves the older one.
            auto it = std::ranges::find_if(agent.previous_paths, [&](const PreviousPath& q) {
                return q.stream == si && q.component == c.id;
            });
            if (it != agent.previous_paths.end()) {
                *it = std::move(p);
            } else {
                agent.previous_paths.push_back(std::move(p));
            }
        }
    }
    std::vector<CheckTransaction> kept;
    // Only the consent checks of current paths survive, re-aimed at the paths just kept.
    for (CheckTransaction& t : agent.checks_in_flight) {
        if (!t.consent || t.consent_target != 0) continue;
        // The local index and the destination must match too, so a check sent over another route
        // of the same component is not counted for the saved path.
        const bool has_path = std::ranges::any_of(agent.previous_paths, [&](const PreviousPath& p) {
            return p.stream == t.stream && p.component == t.component && p.local == t.local &&
                   p.remote == t.destination;
        });
        if (!has_path) continue;
        t.consent_target = 1;
        kept.push_back(std::move(t));
    }
    // Compared before the pending set is reset and the new credentials are moved away. Requests
    // held for exactly these credentials outlive the restart.
    const bool keep_held = agent.pending_credentials && *agent.pending_credentials == credentials;
    agent.pending_credentials.reset();
    if (!keep_held) agent.held_requests.clear();
    agent.local_credentials = std::move(credentials);
    // What depends on the peer goes. local_candidates stays, which keeps the local indexes in the
    // saved paths and kept checks valid.
    agent.check_list.clear();
    agent.valid_list.clear();
    agent.pair_report.clear();
    agent.remote_candidates.clear();
    agent.early_checks.clear();
    agent.pacing = agent.config.pacing;
    agent.checks_in_flight = std::move(kept);
    for (std::size_t si = 0; si < agent.streams.size(); ++si) {
        IceStream& s = agent.streams[si];
        s.remote_credentials.reset();
        s.checks_started = false;
        s.triggered.clear();
        s.checks_end_not_before.reset();
        s.state = StreamState::Running;
        s.components = components_of(agent, si);
    }
    agent.checks_ended_at.reset();
    agent.next_check_at.reset();
    return {};
}

// Pair priority depends on which side controls, so the role is stored first, then priorities are
// recomputed, then the check list is sorted. valid_list is not sorted, because each component's
// selected is a position in it. Setting the current role again raises no event.
void set_role(IceAgent& agent, IceRole role) {
    if (agent.role == role) return;
    agent.role = role;
    for (CandidatePair& p : agent.check_list) p.priority = recomputed(agent, p.local, p.remote, p.priority);
    for (ValidPair& v : agent.valid_list) v.priority = recomputed(agent, v.local, v.remote, v.priority);
    sort_check_list(agent.check_list);
    IceEvent e;
    e.kind = IceEvent::Kind::RoleChanged;
    e.role = role;
    agent.events.push_back(e);
}

// Moves ids from the agent's pool to the TURN client's, under the relay's lock, until the client's
// is full or the agent's is empty. An id leaves one pool as it enters the other, so it is not used
// twice.
void feed_relay_ids(IceAgent& agent, std::size_t relay) {
    if (relay >= agent.relays.size() || !agent.relays[relay].handle.shared) return;
    agent.relays[relay].handle.shared->locked([&](SharedRelayState& s) {
        while (s.client.id_pool.size() < turn::kIdPoolCapacity && !agent.transaction_ids.empty()) {
            s.client.id_pool.push_back(agent.transaction_ids.front());
            agent.transaction_ids.pop_front();
        }
    });
}

void set_local_credentials(LiteResponder& responder, std::string ufrag, SecretBytes password) {
    responder.set_credentials(std::move(ufrag), std::move(password));
}

std::optional<IceEvent> poll_event(IceAgent& agent) {
    if (agent.events.empty()) return std::nullopt;
    IceEvent e = agent.events.front();
    agent.events.pop_front();
    return e;
}

void take_transaction_id(IceAgent& agent, const stun::TransactionId& id) {
    if (agent.transaction_ids.size() < kIdPool) agent.transaction_ids.push_back(id);
}

// The comparison keeps the unsigned subtraction from wrapping. With 20 ids in the pool the answer
// is 12.
std::size_t transaction_ids_wanted(const IceAgent& agent) noexcept {
    return agent.transaction_ids.size() >= kIdPool ? 0 : kIdPool - agent.transaction_ids.size();
}

}  // namespace brenvo::ice
