// Forming the check list: pairing, priorities, the pair limit and unfreezing.
#include <algorithm>
#include <map>
#include <set>

#include "base/saturating.h"
#include "nat/ice/agent.h"
#include "nat/turn/permission.h"

namespace brenvo::ice {
namespace {

// Both priorities are cut to this before they are combined. Twice this value plus one is
// 0xFFFFFFFF, so the lower part of a pair priority never carries into the upper 32 bits.
constexpr std::uint32_t kMaxPriority = 0x7FFFFFFF;

// Tests for fe80::/10: the mask keeps the top two bits of the second byte, so fe80 through febf
// match and fec0 does not. IPv4 addresses never count as link-local here.
bool link_local(const SocketAddress& a) noexcept {
    if (!a.is_v6()) return false;
    const ByteView b = a.ip().bytes();
    return b[0] == 0xFE && (b[1] & 0xC0) == 0x80;
}

bool relay_retired(const IceAgent& agent, const LocalCandidate& c) noexcept {
    return c.relay && *c.relay < agent.relays.size() && agent.relays[*c.relay].state == RelayState::Retired;
}

std::uint32_t take_pair_id(IceAgent& agent) noexcept {
    const std::uint32_t id = agent.next_pair_id;
    sat_inc(agent.next_pair_id);
    return id;
}

bool in_any_triggered(const IceAgent& agent, std::uint32_t id) noexcept {
    return std::ranges::any_of(agent.streams, [&](const IceStream& s) {
        return std::ranges::find(s.triggered, id) != s.triggered.end();
    });
}

}  // namespace

// The smaller priority fills the upper 32 bits, twice the larger one the lower bits, and the last
// bit tells which side was larger. For g = 100 and d = 200 the result is 100 * 2^32 + 400; with
// the two swapped it is 100 * 2^32 + 401.
std::uint64_t pair_priority(std::uint32_t g, std::uint32_t d) noexcept {
    g = std::min(g, kMaxPriority);
    d = std::min(d, kMaxPriority);
    return (std::uint64_t{std::min(g, d)} << 32) + 2 * std::uint64_t{std::max(g, d)} + (g > d ? 1 : 0);
}

// The controlling side's priority goes first whichever agent does the sum, so both ends get the
// same number for the same two priorities.
std::uint64_t pair_priority_for(IceRole role, std::uint32_t local, std::uint32_t remote) noexcept {
    switch (role) {
        case IceRole::Controlling: return pair_priority(local, remote);
        case IceRole::Controlled: return pair_priority(remote, local);
    }
    return 0;
}

// Stable, highest priority first: insertion sort for short lists, merge sort above.
void sort_check_list(std::vector<CandidatePair>& list) {
    const auto higher = [](const CandidatePair& a, const CandidatePair& b) { return a.priority > b.priority; };
    if (list.size() <= 20) {
        for (std::size_t i = 1; i < list.size(); ++i) {
            // Swapping only on a strictly higher priority leaves equal pairs in their order, which
            // matches what stable_sort does for longer lists.
            for (std::size_t j = i; j > 0 && higher(list[j], list[j - 1]); --j) std::swap(list[j], list[j - 1]);
        }
        return;
    }
    std::stable_sort(list.begin(), list.end(), higher);
}

// An id already queued keeps its place, so a pair is in the queue at most once.
void push_triggered(IceStream& stream, std::uint32_t id) {
    if (std::ranges::find(stream.triggered, id) == stream.triggered.end()) stream.triggered.push_back(id);
}

// Can run again for the same stream, for instance with more remote candidates: combinations
// already listed are not added twice. Does nothing until the remote credentials are set, or once
// the stream has left Running.
void form_check_list(IceAgent& agent, std::size_t s, Instant now) {
    if (s >= agent.streams.size()) return;
    IceStream& stream = agent.streams[s];
    if (!stream.remote_credentials || stream.state != StreamState::Running) return;

    struct Formed {
        std::size_t local;
        std::size_t remote;
        std::uint64_t priority;
        std::uint16_t component;
    };
    std::vector<Formed> formed;
    for (std::size_t li = 0; li < agent.local_candidates.size(); ++li) {
        const LocalCandidate& l = agent.local_candidates[li];
        if (l.stream != s || l.kind == CandidateKind::Prflx || stream.component(l.component) == nullptr) continue;
        if (relay_retired(agent, l)) continue;
        std::size_t b = li;
        // A reflexive address cannot be sent from, so the pair is built on the host or relay
        // candidate at its base. Without such a candidate in the same stream and component, no
        // pair is formed.
        if (l.kind == CandidateKind::Srflx) {
            const auto it = std::ranges::find_if(agent.local_candidates, [&](const LocalCandidate& c) {
                return c.stream == s && c.component == l.component &&
                       (c.kind == CandidateKind::Host || c.kind == CandidateKind::Relay) && c.address == l.base;
            });
            if (it == agent.local_candidates.end()) continue;
            b = static_cast<std::size_t>(it - agent.local_candidates.begin());
        }
        for (std::size_t ri = 0; ri < agent.remote_candidates.size(); ++ri) {
            const RemoteCandidate& r = agent.remote_candidates[ri];
            if (r.stream != s || r.component != l.component) continue;
            if (r.address.is_v4() != l.address.is_v4()) continue;
            // Link-local addresses pair only with each other, judged by the base that would send
            // the check.
            if (link_local(r.address) != link_local(agent.local_candidates[b].address)) continue;
            // The pair stores the base b but takes the priority of l. A host candidate and a
            // reflexive one on the same base thus give two entries for the same local and remote
            // index, which the pass below reduces to one.
            formed.push_back({b, ri, pair_priority_for(agent.role, l.priority, r.priority), l.component});
        }
    }
    std::stable_sort(formed.begin(), formed.end(),
                     [](const Formed& a, const Formed& b) { return a.priority > b.priority; });
    std::vector<Formed> unique;
    // formed is sorted highest first, so of several entries for the same two candidates the one
    // with the highest priority survives.
    for (const Formed& f : formed) {
        const bool seen = std::ranges::any_of(unique, [&](const Formed& u) {
            return u.local == f.local && u.remote == f.remote;
        });
        const bool listed = std::ranges::any_of(agent.check_list, [&](const CandidatePair& p) {
            return p.stream == s && p.local == f.local && p.remote == f.remote;
        });
        if (!seen && !listed) unique.push_back(f);
    }

    // Foundation pairs that existed before this run.
    std::set<std::pair<std::string, std::string>> old_foundations;
    for (const CandidatePair& p : agent.check_list) {
        old_foundations.emplace(agent.local_candidates[p.local].foundation, agent.remote_candidates[p.remote].foundation);
    }
    // Ids are kept instead of pointers or positions, because the sort and the pruning below move
    // pairs around.
    std::vector<std::uint32_t> new_ids;
    for (const Formed& f : unique) {
        CandidatePair p;
        p.stream = s;
        p.local = f.local;
        p.remote = f.remote;
        p.priority = f.priority;
        p.id = take_pair_id(agent);
        p.component = f.component;
        agent.check_list.push_back(p);
        new_ids.push_back(p.id);
        report_pair_added(agent, p.id);
    }
    sort_check_list(agent.check_list);

    // The limit, shared between streams: the largest allowance shrinks first.
    std::map<std::size_t, std::uint64_t> allowance;
    std::uint64_t total = 0;
    for (const CandidatePair& p : agent.check_list) {
        ++allowance[p.stream];
        ++total;
    }
    // Takes one pair at a time from the stream with the largest allowance. With a limit of 100 and
    // streams of 80 and 40 pairs, the first loses 20 and the allowances end at 60 and 40.
    while (total > agent.config.max_pairs) {
        auto best = allowance.end();
        for (auto it = allowance.begin(); it != allowance.end(); ++it) {
            // On a tie the later stream gives way: 3 and 3 under a limit of 5 become 3 and 2.
            if (best == allowance.end() || it->second >= best->second) best = it;
        }
        if (best == allowance.end() || best->second == 0) break;
        --best->second;
        --total;
    }
    std::map<std::size_t, std::uint64_t> seen;
    std::vector<CandidatePair> kept;
    // The list is in falling priority, so the pairs beyond a stream's allowance are its lowest
    // ones. Pairs that were already checked, are being checked, carry a nomination or wait in a
    // triggered queue are kept even beyond it, so the list can stay above the limit.
    for (const CandidatePair& p : agent.check_list) {
        const std::uint64_t count = ++seen[p.stream];
        const bool removable = (p.state == PairState::Frozen || p.state == PairState::Waiting) && !p.nominate &&
                               !p.peer_nominated && !in_any_triggered(agent, p.id);
        if (count > allowance[p.stream] && removable) {
            report_outcome(agent, p.id, outcome::kDropped);
            continue;
        }
        kept.push_back(p);
    }
    agent.check_list = std::move(kept);
    for (IceStream& st : agent.streams) {
        brenvo::erase_if(st.triggered, [&](std::uint32_t id) { return agent.pair(id) == nullptr; });
    }

    // Unfreezing: one pair of each new foundation pair becomes Waiting.
    struct Candidate {
        CandidatePair* pair;
        std::pair<std::string, std::string> key;
    };
    // Pointers into check_list hold from here on, as nothing below adds, removes or moves pairs.
    std::vector<Candidate> fresh;
    for (const std::uint32_t id : new_ids) {
        CandidatePair* p = agent.pair(id);
        if (p == nullptr) continue;
        auto key = std::make_pair(agent.local_candidates[p->local].foundation,
                                  agent.remote_candidates[p->remote].foundation);
        // Pairs whose foundations were listed before this run are not woken here; on_success or
        // choose_pair unfreezes them later.
        if (old_foundations.contains(key)) continue;
        fresh.push_back({p, std::move(key)});
    }
    std::map<std::pair<std::string, std::string>, CandidatePair*> first;
    for (const Candidate& c : fresh) {
        auto [it, added] = first.emplace(c.key, c.pair);
        if (added) continue;
        const CandidatePair& a = *c.pair;
        const CandidatePair& b = *it->second;
        // Among new pairs with the same foundations the lowest stream wins, then the lowest
        // component, then the highest priority. A pair of component 1 with priority 50 is chosen
        // over one of component 2 with priority 90.
        const bool earlier = a.stream != b.stream       ? a.stream < b.stream
                             : a.component != b.component ? a.component < b.component
                                                          : a.priority > b.priority;
        if (earlier) it->second = c.pair;
    }
    for (auto& [key, p] : first) p->state = PairState::Waiting;

    stream.checks_started = true;
    // Until this time judge_stream leaves the stream undecided, even when no pair is left to try.
    stream.checks_end_not_before = now.saturating_add(agent.config.check_grace);
    wake_pacer(agent, now);
}

void permit_remote_candidates(IceAgent& agent, std::size_t s, Instant now) {
    if (s >= agent.streams.size()) return;
    // Permissions go by IP address, so remote candidates that differ only in port count once.
    std::vector<IpAddress> ips;
    for (const RemoteCandidate& r : agent.remote_candidates) {
        if (r.stream == s && std::ranges::find(ips, r.address.ip()) == ips.end()) ips.push_back(r.address.ip());
    }
    std::vector<std::pair<std::size_t, bool>> relayed;  // relay, IPv4
    for (const LocalCandidate& c : agent.local_candidates) {
        if (c.stream == s && c.kind == CandidateKind::Relay && c.relay) relayed.emplace_back(*c.relay, c.address.is_v4());
    }
    for (const auto& [r, v4] : relayed) {
        if (r >= agent.relays.size() || agent.relays[r].state == RelayState::Retired || !agent.relays[r].handle.shared) {
            continue;
        }
        const std::uint64_t key = agent.relays[r].handle.key;
        // The wanted addresses are recorded, requested and their events fanned out within one
        // locked call on the shared relay state. feed_relay_ids and pump_relay follow after that
        // call has returned.
        agent.relays[r].handle.shared->locked([&](SharedRelayState& st) {
            RelayUser* u = st.user(key);
            for (const IpAddress& ip : ips) {
                if (ip.is_v4() != v4) continue;
                if (u != nullptr && std::ranges::find(u->wanted_peers, ip) == u->wanted_peers.end()) {
                    u->wanted_peers.push_back(ip);
                }
                turn::want_permission(st.client, ip, now);
            }
            turn::fan_out_events(st, now);
        });
        feed_relay_ids(agent, r);
        pump_relay(agent, r, now);
    }
}

// Adds a pair that goes straight to Waiting and into the triggered queue, without passing through
// Frozen. Unlike form_check_list, which makes room by dropping pairs, this refuses with nullopt
// when the list is full. The caller gets an id, since the sort may move the pair.
std::optional<std::uint32_t> add_triggered_pair(IceAgent& agent, std::size_t s, std::uint16_t component,
                                                std::size_t local, std::size_t remote, Instant now) {
    if (agent.check_list.size() >= agent.config.max_pairs || s >= agent.streams.size()) return std::nullopt;
    if (local >= agent.local_candidates.size() || remote >= agent.remote_candidates.size()) return std::nullopt;
    CandidatePair p;
    p.stream = s;
    p.local = local;
    p.remote = remote;
    p.priority = pair_priority_for(agent.role, agent.local_candidates[local].priority,
                                   agent.remote_candidates[remote].priority);
    p.id = take_pair_id(agent);
    p.component = component;
    p.state = PairState::Waiting;
    agent.check_list.push_back(p);
    report_pair_added(agent, p.id);
    sort_check_list(agent.check_list);
    push_triggered(agent.streams[s], p.id);
    wake_pacer(agent, now);
    return p.id;
}

// The stream's entries are moved out before the first one is handled, so whatever the handler does
// to early_checks cannot disturb the loop. Entries of other streams, or with an unknown local
// index, stay queued in their order.
void replay_early_checks(IceAgent& agent, std::size_t s, Instant now) {
    std::vector<EarlyCheck> mine;
    std::vector<EarlyCheck> rest;
    for (EarlyCheck& e : agent.early_checks) {
        const bool ours = e.local < agent.local_candidates.size() && agent.local_candidates[e.local].stream == s;
        (ours ? mine : rest).push_back(std::move(e));
    }
    agent.early_checks = std::move(rest);
    for (const EarlyCheck& e : mine) handle_inbound_check(agent, e, now);
}

// Each component needs at least one valid pair that has not failed. A stream without components
// counts as valid.
bool all_components_valid(const IceAgent& agent, std::size_t s) {
    if (s >= agent.streams.size()) return false;
    return std::ranges::all_of(agent.streams[s].components, [&](const IceComponent& c) {
        return std::ranges::any_of(agent.valid_list, [&](const ValidPair& v) {
            return v.stream == s && v.component == c.id && !v.failed;
        });
    });
}

}  // namespace brenvo::ice
