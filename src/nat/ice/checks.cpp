// Outgoing connectivity checks: the timer step, pacing, retransmissions and the
// answers to our own checks.
#include <algorithm>

#include "base/fifo.h"
#include "base/saturating.h"
#include "nat/ice/agent.h"
#include "nat/stun/integrity.h"

namespace brenvo::ice {
namespace {

// These two bound the first timeout that check_rto computes; the doubling in retransmit goes
// beyond the upper one.
constexpr Duration kMinRto = Duration::from_millis(500);
constexpr Duration kMaxRto = Duration::from_secs(5);
constexpr std::uint8_t kPrflxPreference = 110;

// Most significant byte first, the network order in which STUN carries numbers.
std::array<std::uint8_t, 4> be32(std::uint32_t v) noexcept {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v)};
}

std::array<std::uint8_t, 8> be64(std::uint64_t v) noexcept {
    std::array<std::uint8_t, 8> out{};
    for (int i = 7; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
        v >>= 8;
    }
    return out;
}

IceRole opposite(IceRole r) noexcept {
    switch (r) {
        case IceRole::Controlling: return IceRole::Controlled;
        case IceRole::Controlled: return IceRole::Controlling;
    }
    return IceRole::Controlled;
}

// Times out waiting probes and restarts those whose next_probe_at has come. Restarts stop once the
// checks have ended, while timeouts are still handled. With no transaction id left, next_probe_at
// stays set and the restart is tried again at the next poll.
void run_probes(IceAgent& agent, Instant now) {
    for (std::size_t i = 0; i < agent.probes.size(); ++i) {
        ReflexiveProbe& p = agent.probes[i];
        if (p.probe.state == stun::ProbeState::Waiting && p.probe.deadline && *p.probe.deadline <= now) {
            on_probe_output(agent, i, stun::probe_handle_timeout(p.probe, now), now);
        } else if (!agent.checks_ended_at && p.next_probe_at && *p.next_probe_at <= now &&
                   !agent.transaction_ids.empty()) {
            p.next_probe_at.reset();
            const stun::TransactionId id = agent.transaction_ids.front();
            agent.transaction_ids.pop_front();
            on_probe_output(agent, i, stun::probe_start(p.probe, id, now), now);
        }
    }
}

void run_relays(IceAgent& agent, Instant now) {
    for (std::size_t r = 0; r < agent.relays.size(); ++r) {
        IceRelay& relay = agent.relays[r];
        if (!relay.handle.shared || relay.handle.released) continue;
        const auto due = relay_deadline(relay.handle.shared, relay.handle.key);
        if (due && *due <= now) run_relay_timer(agent, r, now);
    }
    // Relay timers keep running after the checks have ended; only the keepalives below stop.
    if (agent.checks_ended_at) return;
    for (std::size_t r = 0; r < agent.relays.size(); ++r) {
        IceRelay& relay = agent.relays[r];
        if (relay.state != RelayState::Ready || !relay.relayed_candidate || !relay.keepalive_at ||
            *relay.keepalive_at > now || agent.transaction_ids.empty() || relay.base >= agent.bases.size()) {
            continue;
        }
        const stun::TransactionId id = agent.transaction_ids.front();
        agent.transaction_ids.pop_front();
        if (auto bytes = keepalive_indication(id)) {
            if (agent.transmit_queue.size() >= kTransmitLimit) {
                sat_inc(agent.dropped_datagrams);
            } else {
                agent.transmit_queue.push_back(TransmitEntry{std::move(*bytes), agent.bases[relay.base].address,
                                                             relay.server, relay_over_stream(agent, r)});
            }
        }
        // Moved on even when the datagram was dropped or could not be built, so a full queue does
        // not cause a new attempt at each poll. An empty id pool is different: it skips the relay
        // above, and the keepalive stays due.
        relay.keepalive_at = now.saturating_add(agent.config.keepalive_interval);
    }
}

void retransmit(IceAgent& agent, Instant now) {
    // The due ids are collected first because the loop removes entries by swapping in the last
    // one, and fail_pair can cancel others through stream_failed. Each id is therefore looked up
    // again and judged by its current flags.
    std::vector<stun::TransactionId> due;
    for (const CheckTransaction& t : agent.checks_in_flight) {
        if (t.deadline <= now) due.push_back(t.transaction_id);
    }
    for (const auto& id : due) {
        auto it = std::ranges::find_if(agent.checks_in_flight,
                                       [&](const CheckTransaction& t) { return t.transaction_id == id; });
        if (it == agent.checks_in_flight.end()) continue;
        const std::uint32_t n = it->attempts;
        // Consent checks and cancelled transactions are not sent again, they just expire. Others
        // are given up when the deadline after the seventh send passes.
        if (it->consent || it->cancelled || n > 6) {
            const bool fails = !it->consent && !it->cancelled;
            // Copied out before the entry is overwritten by the last one.
            const std::uint32_t pair_id = it->pair_id;
            const bool nominating = it->nominating;
            *it = std::move(agent.checks_in_flight.back());
            agent.checks_in_flight.pop_back();
            if (fails) fail_pair(agent, nominating, pair_id, outcome::kNoResponse, 0, now);
            continue;
        }
        it->attempts = n + 1;
        // With an rto of 500 ms the waits after the first are 1, 2, 4, 8 and 16 s, then 16 * rto =
        // 8 s after the last send. The sends fall at 0, 0.5, 1.5, 3.5, 7.5, 15.5 and 31.5 s, and
        // the check fails at 39.5 s.
        const Duration wait = n == 6 ? it->rto.saturating_mul(16) : it->rto.saturating_mul(std::int64_t{1} << n);
        it->deadline = now.saturating_add(wait);
        const std::size_t local = it->local;
        const SocketAddress dest = it->destination;
        // A copy goes out, as the stored request is needed for further sends with the same
        // transaction id.
        std::vector<std::uint8_t> bytes = it->request;
        queue_datagram(agent, local, dest, std::move(bytes));
    }
}

// Candidates without a relay can always send. A relayed one can only once the relay permits the
// remote IP; until then its pair is passed over and stays as it is, to be tried in a later step.
bool local_usable(const IceAgent& agent, const CandidatePair& p) {
    if (p.local >= agent.local_candidates.size() || p.remote >= agent.remote_candidates.size()) return false;
    const LocalCandidate& l = agent.local_candidates[p.local];
    if (!l.relay) return true;
    return relay_permits(agent, *l.relay, agent.remote_candidates[p.remote].address.ip());
}

using FoundationPair = std::pair<std::string_view, std::string_view>;

// The views point into the candidates' own strings, so they must not be used after a candidate
// list has grown.
FoundationPair foundations_of(const IceAgent& agent, const CandidatePair& p) {
    return {agent.local_candidates[p.local].foundation, agent.remote_candidates[p.remote].foundation};
}

CandidatePair* best_waiting(IceAgent& agent, std::size_t s) {
    CandidatePair* best = nullptr;
    for (CandidatePair& p : agent.check_list) {
        if (p.stream != s || p.state != PairState::Waiting || !local_usable(agent, p)) continue;
        // Equal priorities go to the lower component; if that is equal too, the pair later in the
        // list wins.
        if (best == nullptr || p.priority > best->priority ||
            (p.priority == best->priority && p.component <= best->component)) {
            best = &p;
        }
    }
    return best;
}

// Returns the chosen pair id and whether it came from the triggered queue.
std::optional<std::pair<std::uint32_t, bool>> choose_pair(IceAgent& agent, std::size_t s) {
    IceStream& stream = agent.streams[s];
    if (!stream.remote_credentials) return std::nullopt;
    Fifo<std::uint32_t> kept;
    std::optional<std::uint32_t> chosen;
    for (const std::uint32_t id : stream.triggered) {
        const CandidatePair* p = agent.pair(id);
        // Entries whose pair is gone or needs no check any more are dropped here. The nominate
        // flag keeps a pair that has already succeeded, so that it is checked once more with the
        // nomination.
        if (p == nullptr || (p->state != PairState::Waiting && !p->nominate)) continue;
        if (!chosen && local_usable(agent, *p)) {
            chosen = id;
            continue;
        }
        kept.push_back(id);
    }
    stream.triggered = std::move(kept);
    if (chosen) return std::make_pair(*chosen, true);
    if (CandidatePair* p = best_waiting(agent, s)) return std::make_pair(p->id, false);
    // Wakes one Frozen pair of this stream for each pair of foundations that has no Waiting or
    // InProgress pair. That search covers the check list of every stream, so a check running
    // elsewhere holds back pairs with the same foundations here.
    std::vector<FoundationPair> taken;
    std::vector<CandidatePair*> unfreeze;
    for (CandidatePair& p : agent.check_list) {
        if (p.stream != s || p.state != PairState::Frozen) continue;
        const FoundationPair f = foundations_of(agent, p);
        if (std::ranges::find(taken, f) != taken.end()) continue;
        const bool active = std::ranges::any_of(agent.check_list, [&](const CandidatePair& q) {
            return (q.state == PairState::Waiting || q.state == PairState::InProgress) && foundations_of(agent, q) == f;
        });
        if (active) continue;
        taken.push_back(f);
        unfreeze.push_back(&p);
    }
    for (CandidatePair* p : unfreeze) p->state = PairState::Waiting;
    if (CandidatePair* p = best_waiting(agent, s)) return std::make_pair(p->id, false);
    return std::nullopt;
}

// Starts one probe or one relay for each pacing tick, probes first. When nothing is left to start,
// next_check_at stays unset, as paced_step cleared it, and the pacer rests until it is armed
// again.
void start_gathering_step(IceAgent& agent, Instant now) {
    for (std::size_t i = 0; i < agent.probes.size(); ++i) {
        if (agent.probes[i].state != ProbeState::Queued) continue;
        if (agent.transaction_ids.empty()) {
            // Due at once, so the next poll tries again as soon as there are ids; the probe stays
            // Queued.
            agent.next_check_at = now;
            return;
        }
        const stun::TransactionId id = agent.transaction_ids.front();
        agent.transaction_ids.pop_front();
        agent.probes[i].state = ProbeState::Probing;
        on_probe_output(agent, i, stun::probe_start(agent.probes[i].probe, id, now), now);
        agent.last_check_at = now;
        agent.next_check_at = now.saturating_add(agent.pacing);
        return;
    }
    for (std::size_t r = 0; r < agent.relays.size(); ++r) {
        if (agent.relays[r].state != RelayState::Pending) continue;
        bool pool_empty = false;
        start_relay(agent, r, now, pool_empty);
        if (pool_empty) {
            agent.next_check_at = now;
            return;
        }
        agent.last_check_at = now;
        agent.next_check_at = now.saturating_add(agent.pacing);
        return;
    }
}

// The caller must have made sure that the pair exists, the remote credentials are set and the id
// pool is not empty; none of this is tested here.
void send_check(IceAgent& agent, std::size_t s, std::uint32_t pair_id, Instant now) {
    CandidatePair* p = agent.pair(pair_id);
    const IceStream& stream = agent.streams[s];
    const LocalCandidate& local = agent.local_candidates[p->local];
    const bool nominating = p->nominate && agent.role == IceRole::Controlling;
    // The priority this candidate would have as a peer-reflexive one. It goes into the request and
    // is stored in the transaction, and on_success gives it to a candidate learned from the
    // answer.
    const std::uint32_t priority = prflx_priority(local.local_preference, p->component);
    // Only read here and taken from the pool once the request is built, so a failed build uses up
    // no id.
    const stun::TransactionId id = agent.transaction_ids.front();
    auto request = check_request(agent, id, agent.local_credentials.ufrag, stream.remote_credentials->ufrag, stream.remote_credentials->password,
                                 priority, nominating);
    if (!request) return;
    agent.transaction_ids.pop_front();
    // Must come before the new transaction is stored, or it would cancel that one as well. The
    // older one stays in the list so that a late success still counts.
    cancel_transaction(agent, pair_id, now);
    const Duration rto = check_rto(agent);
    p = agent.pair(pair_id);
    p->state = PairState::InProgress;
    const SocketAddress dest = agent.remote_candidates[p->remote].address;
    CheckTransaction t;
    t.request = *request;
    // Kept with the transaction, so the answer is verified with the password its request was made
    // with.
    t.key = std::string(stream.remote_credentials->password.begin(), stream.remote_credentials->password.end());
    t.rto = rto;
    t.deadline = now.saturating_add(rto);
    t.destination = dest;
    t.pair_id = pair_id;
    t.stream = s;
    t.local = p->local;
    t.transaction_id = id;
    t.priority = priority;
    t.attempts = 1;
    t.component = p->component;
    t.nominating = nominating;
    // Fixed at sending time; a later change of agent.role does not alter it.
    t.role_on_conflict = opposite(agent.role);
    const std::size_t from = p->local;
    agent.checks_in_flight.push_back(std::move(t));
    queue_datagram(agent, from, dest, std::move(*request));
    // The next step starts with the stream after this one. With three streams, a check for stream
    // 2 sets the cursor back to 0.
    agent.stream_cursor = s + 1 >= agent.streams.size() ? 0 : s + 1;
}

// Sends at most one check for each call. The timer is cleared first, so when no stream has
// anything to send it stays off until wake_pacer sets it.
void paced_step(IceAgent& agent, Instant now) {
    if (!agent.next_check_at || *agent.next_check_at > now) return;
    agent.next_check_at.reset();
    switch (agent.phase) {
        case AgentPhase::Open: return;
        case AgentPhase::Gathering: return start_gathering_step(agent, now);
        case AgentPhase::Checking: break;
    }
    const std::size_t n = agent.streams.size();
    // Visits the streams in turn from the cursor: with three streams and the cursor at 1 the order
    // is 1, 2, 0. The first one with a pair to check gets the step.
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t s = static_cast<std::size_t>((agent.stream_cursor + k) % n);
        const IceStream& stream = agent.streams[s];
        if (stream.state != StreamState::Running || !stream.checks_started) continue;
        const auto chosen = choose_pair(agent, s);
        if (!chosen) continue;
        if (agent.transaction_ids.empty()) {
            // choose_pair took this id out of the queue, so it goes back to the front. A pair from
            // the ordinary list is still Waiting and needs no undoing.
            if (chosen->second) agent.streams[s].triggered.push_front(chosen->first);
            agent.next_check_at = now;
            return;
        }
        send_check(agent, s, chosen->first, now);
        agent.last_check_at = now;
        agent.next_check_at = now.saturating_add(agent.pacing);
        return;
    }
}

// valid is a position in agent.valid_list, so entries there must not be moved or erased while
// pairs refer to them.
void mark_succeeded(IceAgent& agent, std::uint32_t id, std::size_t valid) {
    if (CandidatePair* p = agent.pair(id)) {
        p->state = PairState::Succeeded;
        p->valid = valid;
        p->nominate = false;
        p->peer_nominated = false;
    }
}

// Handles a verified success: finds or creates the local candidate for the mapped address, records
// the valid pair, marks the checked pair, unfreezes related ones and then selects or judges. An
// answer without a mapped address fails the pair.
void on_success(IceAgent& agent, const CheckTransaction& t, const stun::StunView& view, Instant now) {
    CandidatePair* checked = agent.pair(t.pair_id);
    if (checked == nullptr) return;
    const auto mapped = stun::xor_mapped_address(view);
    if (!mapped) return fail_pair(agent, t.nominating, t.pair_id, outcome::kNoMappedAddress, 0, now);
    report_clear(agent, t.pair_id);
    const std::size_t s = checked->stream;
    const std::size_t remote = checked->remote;
    const std::uint16_t component = checked->component;
    // Read now because mark_succeeded clears the flag before it is needed for the selection below.
    const bool peer_nominated = checked->peer_nominated;
    const FoundationPair checked_foundations = foundations_of(agent, *checked);
    // Copied into strings, since adding a candidate below may move the strings that the views
    // point to.
    const std::string lf(checked_foundations.first);
    const std::string rf(checked_foundations.second);

    std::optional<std::size_t> local;
    for (std::size_t i = 0; i < agent.local_candidates.size(); ++i) {
        const LocalCandidate& c = agent.local_candidates[i];
        if (c.stream == s && c.component == component && c.address == *mapped) {
            local = i;
            break;
        }
    }
    if (!local) {
        // Caps how many candidates answers can add. Beyond the cap the candidate that sent the
        // check stands in for the mapped address.
        if (agent.local_candidates.size() < agent.config.max_pairs + agent.bases.size()) {
            // Starting from the sending candidate carries over its socket, base, relay and local
            // preference, so datagrams for the new candidate leave the same way.
            LocalCandidate c = agent.local_candidates[t.local];
            c.address = *mapped;
            c.related_address = c.base;
            c.kind = CandidateKind::Prflx;
            c.priority = t.priority;
            c.foundation = foundation_for(agent, CandidateKind::Prflx, c.base.ip(), std::nullopt, 0);
            agent.local_candidates.push_back(std::move(c));
            local = agent.local_candidates.size() - 1;
        } else {
            local = t.local;
        }
    }
    std::size_t valid = 0;
    const auto existing = std::ranges::find_if(agent.valid_list, [&](const ValidPair& v) {
        return v.stream == s && v.local == *local && v.remote == remote && v.component == component;
    });
    // The mapped address may turn the result into another pair that is already listed. That pair
    // then supplies the priority and is marked as succeeded too.
    const auto listed = std::ranges::find_if(agent.check_list, [&](const CandidatePair& p) {
        return p.stream == s && p.local == *local && p.remote == remote;
    });
    // A valid pair known from before is revived, not stored twice, and keeps its position.
    if (existing != agent.valid_list.end()) {
        existing->failed = false;
        valid = static_cast<std::size_t>(existing - agent.valid_list.begin());
    } else {
        ValidPair v;
        v.stream = s;
        v.local = *local;
        v.remote = remote;
        // The candidate the check was sent from, which can differ from local when the mapped
        // address is not its own.
        v.base = t.local;
        v.priority = listed != agent.check_list.end()
                         ? listed->priority
                         : pair_priority_for(agent.role, agent.local_candidates[*local].priority,
                                             agent.remote_candidates[remote].priority);
        v.pair_id = t.pair_id;
        v.component = component;
        agent.valid_list.push_back(v);
        valid = agent.valid_list.size() - 1;
    }
    const std::optional<std::uint32_t> other =
        listed != agent.check_list.end() && listed->id != t.pair_id ? std::optional(listed->id) : std::nullopt;
    mark_succeeded(agent, t.pair_id, valid);
    if (other) mark_succeeded(agent, *other, valid);
    // Unfreezes pairs with the same two foundations in every stream, not only in the one that was
    // checked.
    for (CandidatePair& p : agent.check_list) {
        if (p.state != PairState::Frozen) continue;
        const FoundationPair f = foundations_of(agent, p);
        if (f.first == lf && f.second == rf) p.state = PairState::Waiting;
    }
    if (IceComponent* c = agent.streams[s].component(component); c != nullptr && !c->first_valid_at) {
        c->first_valid_at = now;
    }
    // Selects at once if this check carried the nomination, or if the peer nominated the pair
    // before our own check had succeeded.
    if (t.nominating || (agent.role == IceRole::Controlled && peer_nominated)) select_valid_pair(agent, valid, now);
    judge_stream(agent, s, now);
    wake_pacer(agent, now);
}

}  // namespace

std::uint32_t prflx_priority(std::uint16_t local_preference, std::uint16_t component) noexcept {
    return candidate_priority(kPrflxPreference, local_preference, component);
}

std::optional<TransmitEntry> poll_transmit(IceAgent& agent) {
    if (agent.transmit_queue.empty()) return std::nullopt;
    TransmitEntry e = std::move(agent.transmit_queue.front());
    agent.transmit_queue.pop_front();
    return e;
}

std::optional<std::vector<std::uint8_t>> check_request(const IceAgent& agent, const stun::TransactionId& id,
                                                       ByteView local_ufrag, ByteView remote_ufrag,
                                                       ByteView remote_password, std::uint32_t priority, bool nominate) {
    using stun::StunAttributeType;
    stun::StunMessage m = stun::new_message(stun::StunClass::Request, stun::kBindingMethod, id);
    stun::MessageAccess::bytes(m).reserve(84);
    // The receiver's fragment comes first: remote "abcd" and local "wxyz" give "abcd:wxyz".
    std::vector<std::uint8_t> user(remote_ufrag.begin(), remote_ufrag.end());
    user.push_back(':');
    user.insert(user.end(), local_ufrag.begin(), local_ufrag.end());
    const auto prio = be32(priority);
    const auto tie = be64(agent.tie_breaker);
    const StunAttributeType role = agent.role == IceRole::Controlling ? StunAttributeType::IceControlling
                                                                      : StunAttributeType::IceControlled;
    // The order matters: the integrity attribute covers what comes before it, and the fingerprint
    // has to be last. The first attribute that cannot be added ends the chain and the result is
    // nullopt.
    if (!stun::add_attribute(m, StunAttributeType::Username, user) ||
        !stun::add_attribute(m, StunAttributeType::Priority, prio) ||
        (nominate && !stun::add_attribute(m, StunAttributeType::UseCandidate, {})) ||
        !stun::add_attribute(m, role, tie) || !stun::add_integrity_sha1(m, remote_password) ||
        !stun::add_fingerprint(m)) {
        return std::nullopt;
    }
    return std::move(m).take_bytes();
}

// Wraps the payload for relayed candidates and addresses it to the relay server; others go
// straight to the destination. Datagrams are lost without an error to the caller when the index is
// unknown, the relay does not send or the queue is full, and checks then rely on retransmission.
void queue_datagram(IceAgent& agent, std::size_t local, const SocketAddress& destination,
                    std::vector<std::uint8_t> payload) {
    if (local >= agent.local_candidates.size()) return;
    const LocalCandidate& c = agent.local_candidates[local];
    TransmitEntry e;
    e.local_base = c.socket;
    if (c.relay && *c.relay < agent.relays.size() && agent.relays[*c.relay].handle.shared) {
        const IceRelay& relay = agent.relays[*c.relay];
        std::vector<std::uint8_t> wrapped;
        if (relay_wrap(relay.handle.shared, destination, payload, wrapped) != turn::kSent) return;
        e.payload = std::move(wrapped);
        e.destination = relay.server;
        e.over_stream = relay_over_stream(agent, *c.relay);
    } else {
        e.payload = std::move(payload);
        e.destination = destination;
    }
    if (agent.transmit_queue.size() >= kTransmitLimit) {
        sat_inc(agent.dropped_datagrams);
        return;
    }
    agent.transmit_queue.push_back(std::move(e));
}

// Pacing times the number of Waiting and InProgress pairs of all streams, kept within the two
// bounds. With a pacing of 50 ms, 4 pairs give 200 ms, raised to 500 ms; 20 pairs give 1 s; 200
// pairs give 10 s, cut to 5 s. An overflowing product counts as the upper bound.
Duration check_rto(const IceAgent& agent) noexcept {
    std::uint64_t n = 0;
    for (const CandidatePair& p : agent.check_list) {
        if (p.state == PairState::Waiting || p.state == PairState::InProgress) n = std::min<std::uint64_t>(n + 1, 0xFFFFFFFF);
    }
    const auto product = agent.pacing.checked_mul(static_cast<std::int64_t>(n));
    if (!product) return kMaxRto;
    return std::clamp(*product, kMinRto, kMaxRto);
}

// Arms the timer only if it is off, and no sooner than one pacing interval after the last check.
// With the last check at 1000 ms and a pacing of 50 ms, a call at 1020 ms sets 1050 ms and a call
// at 1200 ms sets 1200 ms.
void wake_pacer(IceAgent& agent, Instant now) {
    if (agent.next_check_at) return;
    Instant at = now;
    if (agent.last_check_at) at = std::max(now, agent.last_check_at->saturating_add(agent.pacing));
    agent.next_check_at = at;
}

// Expired work is settled before new work is chosen: timeouts can fail pairs, which feeds the
// judging and nomination steps. paced_step comes last, so a pair made ready by an earlier step can
// be sent in the same call.
void poll(IceAgent& agent, Instant now) {
    run_probes(agent, now);
    run_relays(agent, now);
    if (agent.phase == AgentPhase::Gathering && agent.gather_deadline && *agent.gather_deadline <= now) {
        finish_gathering(agent, now);
    }
    retransmit(agent, now);
    // A stream may run out of pairs before its grace time ends, and then no further answer or
    // timeout would bring it to a verdict. It is judged here once that time has passed.
    for (std::size_t s = 0; s < agent.streams.size(); ++s) {
        const IceStream& st = agent.streams[s];
        if (st.state == StreamState::Running && st.checks_started && st.checks_end_not_before &&
            *st.checks_end_not_before <= now) {
            judge_stream(agent, s, now);
        }
    }
    nominate(agent, now);
    consent_step(agent, now);
    release_unused_relays(agent, now);
    replay_held_requests(agent, now);
    paced_step(agent, now);
}

// Matches an answer to its transaction by id, verifies it and passes it on according to the kind
// of check. Answers that match nothing or fail verification change no state.
void handle_check_response(IceAgent& agent, std::size_t local, const SocketAddress& source, const stun::StunView& view,
                           Instant now) {
    auto it = std::ranges::find_if(agent.checks_in_flight, [&](const CheckTransaction& t) {
        return t.transaction_id == view.transaction_id;
    });
    if (it == agent.checks_in_flight.end() || view.method != stun::kBindingMethod ||
        stun::check_fingerprint(view) == stun::IntegrityCheck::Invalid) {
        return;
    }
    const ByteView key = as_bytes(it->key);
    const bool sha256 = stun::find_attribute(view, stun::StunAttributeType::MessageIntegritySha256).has_value();
    const auto check = sha256 ? stun::verify_integrity_sha256(view, key) : stun::verify_integrity_sha1(view, key);
    // The transaction is still in flight at this point, so a bad answer neither ends the check nor
    // stops its retransmissions.
    if (check != stun::IntegrityCheck::Valid) return;
    // Taken out of the list before any handler runs. judge_stream would otherwise still see it as
    // in flight and leave the stream undecided.
    CheckTransaction t = std::move(*it);
    *it = std::move(agent.checks_in_flight.back());
    agent.checks_in_flight.pop_back();
    // The answer must arrive on the candidate that sent the request and come from the address it
    // was sent to.
    const bool symmetric = t.local == local && t.destination == source;
    if (t.consent) return on_consent_response(agent, t, view, symmetric, now);
    const bool success = view.stun_class == stun::StunClass::Success;
    // A cancelled check can still succeed late, but its errors are ignored, so they do not fail a
    // pair that may have a newer check running.
    if (t.cancelled) {
        if (symmetric && success) on_success(agent, t, view, now);
        return;
    }
    if (!symmetric) return fail_pair(agent, t.nominating, t.pair_id, outcome::kBadResponse, 0, now);
    if (!success) {
        const auto code = stun::error_code(view);
        // An error answer without a readable code is reported as refused with code 0.
        const std::uint16_t c = code ? code->code : 0;
        if (c == 487) return on_role_conflict_response(agent, t, true, now);
        return fail_pair(agent, t.nominating, t.pair_id, outcome::kRefused, c, now);
    }
    on_success(agent, t, view, now);
}

// Stops retransmissions for the pair's checks but keeps them for another 16 * rto, so a late
// success is still recognised. Consent checks of the pair are left alone.
void cancel_transaction(IceAgent& agent, std::uint32_t pair_id, Instant now) {
    for (CheckTransaction& t : agent.checks_in_flight) {
        if (t.consent || t.cancelled || t.pair_id != pair_id) continue;
        t.cancelled = true;
        t.deadline = now.saturating_add(t.rto.saturating_mul(16));
    }
    // With max_pairs at 100 up to 200 transactions are kept, with 4 it is 16. Only cancelled ones
    // are removed to get there, so the list can stay longer when the rest are active.
    const std::size_t limit = std::max<std::uint64_t>(16, 2 * agent.config.max_pairs);
    while (agent.checks_in_flight.size() > limit) {
        auto it = std::ranges::find_if(agent.checks_in_flight, [](const CheckTransaction& t) { return t.cancelled; });
        if (it == agent.checks_in_flight.end()) break;
        agent.checks_in_flight.erase(it);
    }
}

// Marks the pair as failed and decides what that means for its stream. Losing a nominated pair
// fails the whole stream at once, while another failure only has the stream judged.
void fail_pair(IceAgent& agent, bool nominating, std::uint32_t pair_id, std::uint16_t code, std::uint16_t error_code,
               Instant now) {
    CandidatePair* p = agent.pair(pair_id);
    if (p == nullptr) return;
    report_outcome(agent, pair_id, code, error_code);
    p->state = PairState::Failed;
    const std::size_t s = p->stream;
    // Worked out before the flags are cleared below.
    const bool nominated = nominating || p->peer_nominated;
    p->nominate = false;
    p->peer_nominated = false;
    if (nominated) {
        if (p->valid && *p->valid < agent.valid_list.size()) agent.valid_list[*p->valid].failed = true;
        if (IceComponent* c = agent.streams[s].component(p->component)) c->nomination.reset();
        stream_failed(agent, s, now);
    } else {
        judge_stream(agent, s, now);
    }
    wake_pacer(agent, now);
}

// Fails a stream that has nothing left to try while some component lacks a valid pair. It returns
// without a verdict during the grace time and while pairs, triggered entries or ordinary checks
// are outstanding. If all components are valid it changes nothing.
void judge_stream(IceAgent& agent, std::size_t s, Instant now) {
    if (s >= agent.streams.size()) return;
    const IceStream& st = agent.streams[s];
    if (st.state != StreamState::Running || !st.checks_started) return;
    if (st.checks_end_not_before && *st.checks_end_not_before > now) return;
    const bool undecided = std::ranges::any_of(agent.check_list, [&](const CandidatePair& p) {
        return p.stream == s &&
               (p.state == PairState::Frozen || p.state == PairState::Waiting || p.state == PairState::InProgress);
    });
    if (undecided || !st.triggered.empty()) return;
    // Consent checks and cancelled ones do not count, since neither holds up the verdict.
    const bool in_flight = std::ranges::any_of(agent.checks_in_flight, [&](const CheckTransaction& t) {
        return t.stream == s && !t.consent && !t.cancelled;
    });
    if (in_flight) return;
    if (!all_components_valid(agent, s)) stream_failed(agent, s, now);
}

// Acts once for each stream; later calls return at the state test. The index must be valid, as it
// is not checked here.
void stream_failed(IceAgent& agent, std::size_t s, Instant now) {
    IceStream& st = agent.streams[s];
    if (st.state == StreamState::Failed) return;
    st.state = StreamState::Failed;
    st.triggered.clear();
    for (IceComponent& c : st.components) {
        c.nomination.reset();
        c.consent_expires_at.reset();
        c.next_consent_check_at.reset();
    }
    for (CheckTransaction& t : agent.checks_in_flight) {
        // The deadline is left as it was, so retransmit drops these at their next due time without
        // failing their pairs.
        if (t.stream == s && !t.consent) t.cancelled = true;
    }
    for (const CandidatePair& p : agent.check_list) {
        if (p.stream == s &&
            (p.state == PairState::Frozen || p.state == PairState::Waiting || p.state == PairState::InProgress)) {
            report_outcome(agent, p.id, outcome::kDropped);
        }
    }
    IceEvent e;
    e.kind = IceEvent::Kind::StreamFailed;
    e.stream = s;
    agent.events.push_back(e);
    // Comes after the stream's event is queued, so StreamFailed precedes any event about the
    // checks as a whole.
    finish_checks(agent, now);
}

// Takes effect once, when no stream is Running any more. Setting checks_ended_at also ends probe
// restarts and relay keepalives. If one stream is Completed and another Failed, the checks end but
// neither event is queued here.
void finish_checks(IceAgent& agent, Instant now) {
    if (agent.checks_ended_at || agent.streams.empty()) return;
    if (std::ranges::any_of(agent.streams, [](const IceStream& s) { return s.state == StreamState::Running; })) return;
    agent.checks_ended_at = now;
    IceEvent e;
    if (std::ranges::all_of(agent.streams, [](const IceStream& s) { return s.state == StreamState::Completed; })) {
        e.kind = IceEvent::Kind::ChecksCompleted;
        agent.events.push_back(e);
    } else if (std::ranges::all_of(agent.streams, [](const IceStream& s) { return s.state == StreamState::Failed; })) {
        e.kind = IceEvent::Kind::ChecksFailed;
        agent.events.push_back(e);
    }
}

// Removes the pairs of one component that have not succeeded, along with their queue entries, and
// cancels their checks.
void prune_component(IceAgent& agent, std::size_t s, std::uint16_t component, Instant now) {
    std::vector<std::uint32_t> removed;
    for (const CandidatePair& p : agent.check_list) {
        if (p.stream == s && p.component == component && p.state != PairState::Succeeded) removed.push_back(p.id);
    }
    for (const std::uint32_t id : removed) {
        cancel_transaction(agent, id, now);
        report_outcome(agent, id, outcome::kSuperseded);
    }
    std::erase_if(agent.check_list, [&](const CandidatePair& p) {
        return std::ranges::find(removed, p.id) != removed.end();
    });
    // The succeeded pairs that remain lose their nomination marks, so choose_pair does not pick
    // them for another check.
    for (CandidatePair& p : agent.check_list) {
        if (p.stream == s && p.component == component) {
            p.nominate = false;
            p.peer_nominated = false;
        }
    }
    brenvo::erase_if(agent.streams[s].triggered,
                  [&](std::uint32_t id) { return std::ranges::find(removed, id) != removed.end(); });
}

}  // namespace brenvo::ice
