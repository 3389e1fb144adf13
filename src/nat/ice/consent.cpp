// Consent freshness (RFC 7675), keepalives, the send path of a component, the
// release of unused relays and the agent's next deadline.
#include <algorithm>

#include "base/saturating.h"
#include "nat/ice/agent.h"
#include "nat/stun/integrity.h"

namespace brenvo::ice {
namespace {

// Used as both rto and deadline of a consent check, so a check stays in flight for this whole span
// and the next one goes out as a new transaction with its own id.
constexpr Duration kConsentTransaction = Duration::from_secs(30);
// Floor applied after the random spread in consent_interval, so a small or zero configured
// interval still leaves this much time between two checks.
constexpr Duration kMinConsentInterval = Duration::from_secs(4);

// Names one path under consent by value. A component target and a previous-path target can share
// stream and component, so kind tells them apart; CheckTransaction carries the same number in
// consent_target.
struct Target {
    std::uint8_t kind = 0;  // 0 component, 1 previous path
    std::size_t stream = 0;
    std::uint16_t component = 0;
    std::size_t local = 0;
    SocketAddress remote;
};

// Reached from run_target when the consent time has run out and from on_consent_response on a 403.
// For kind 0, t.stream must be a valid index; both callers ensure that beforehand.
void consent_lost(IceAgent& agent, const Target& t) {
    if (t.kind == 0) {
        IceComponent* c = agent.streams[t.stream].component(t.component);
        // A component without a consent clock has no consent to lose, so neither the flag nor the
        // event is set.
        if (c == nullptr || !c->consent_expires_at) return;
        c->consent_lost = true;
    } else {
        for (PreviousPath& p : agent.previous_paths) {
            if (p.stream == t.stream && p.component == t.component && p.local == t.local && p.remote == t.remote) {
                p.lost = true;
            }
        }
    }
    // Drops the target's outstanding consent checks, since their answers no longer matter.
    // Ordinary connectivity checks have consent unset and stay in flight.
    std::erase_if(agent.checks_in_flight, [&](const CheckTransaction& c) {
        return c.consent && c.consent_target == t.kind && c.stream == t.stream && c.component == t.component;
    });
    IceEvent e;
    e.kind = IceEvent::Kind::ConsentLost;
    e.stream = t.stream;
    e.component = t.component;
    agent.events.push_back(e);
}

// The consent instants of one target, whichever record holds them.
struct Clock {
    // The pointers lead into the component or previous path itself, so run_target writes its new
    // instants straight back. They must not outlive that record or a reset of the optionals they
    // point into.
    Instant* expires;
    Instant* next_check;
    Instant* last_sent;
};

// Does at most one thing per call, in this order: declare consent lost, send a consent check, or
// send a keepalive. Expiry comes first so that nothing more is sent on a path whose consent ends
// exactly at now.
void run_target(IceAgent& agent, const Target& t, Clock clock, ByteView local_ufrag, ByteView remote_ufrag,
                ByteView remote_password, Instant now) {
    if (now >= *clock.expires) return consent_lost(agent, t);
    if (now >= *clock.next_check) {
        // Without a transaction id nothing is sent and the clocks stay as they are, so the check
        // remains due and a later step tries again.
        if (agent.transaction_ids.empty() || t.local >= agent.local_candidates.size()) return;
        const stun::TransactionId id = agent.transaction_ids.front();
        agent.transaction_ids.pop_front();
        const LocalCandidate& l = agent.local_candidates[t.local];
        // The request carries the priority a peer-reflexive candidate learned from this check
        // would have, as ICE connectivity checks do.
        const std::uint32_t priority = prflx_priority(l.local_preference, t.component);
        // A previous path's check names that generation's local ufrag.
        auto request = check_request(agent, id, local_ufrag, remote_ufrag, remote_password, priority, false);
        // The id is already used up here, but next_check has not moved, so the next step tries
        // again with another id.
        if (!request) return;
        CheckTransaction c;
        // A copy, because the same bytes are moved into the datagram queue below; the two steps
        // cannot swap places.
        c.request = *request;
        c.key = std::string(remote_password.begin(), remote_password.end());
        c.rto = kConsentTransaction;
        c.deadline = now.saturating_add(kConsentTransaction);
        c.destination = t.remote;
        c.consent = true;
        c.consent_target = t.kind;
        c.stream = t.stream;
        c.local = t.local;
        c.transaction_id = id;
        c.priority = priority;
        c.attempts = 1;
        c.component = t.component;
        // The opposite of the role held now, stored at sending time, because agent.role may have
        // changed by the time a conflict is reported.
        c.role_on_conflict = agent.role == IceRole::Controlling ? IceRole::Controlled : IceRole::Controlling;
        agent.checks_in_flight.push_back(std::move(c));
        // Once queued, the check also counts as traffic: last_sent moves to now, which puts off
        // the keepalive by a full keepalive_interval.
        queue_datagram(agent, t.local, t.remote, std::move(*request));
        *clock.next_check = now.saturating_add(consent_interval(agent.config.consent_interval, id));
        *clock.last_sent = now;
        return;
    }
    // Reached when no check is due. Application packets move last_sent too, through wrap_outgoing,
    // so keepalives fill in on quiet paths.
    if (now >= clock.last_sent->saturating_add(agent.config.keepalive_interval)) {
        if (agent.transaction_ids.empty()) return;
        const stun::TransactionId id = agent.transaction_ids.front();
        agent.transaction_ids.pop_front();
        if (auto bytes = keepalive_indication(id)) queue_datagram(agent, t.local, t.remote, std::move(*bytes));
        *clock.last_sent = now;
    }
}

// A relay counts as used if a selected pair's base or a previous path's local candidate was
// allocated on it. Valid pairs that were not selected do not hold a relay.
bool relay_used(const IceAgent& agent, std::size_t r) {
    for (const IceStream& s : agent.streams) {
        for (const IceComponent& c : s.components) {
            if (!c.selected || *c.selected >= agent.valid_list.size()) continue;
            const std::size_t base = agent.valid_list[*c.selected].base;
            if (base < agent.local_candidates.size() && agent.local_candidates[base].relay == r) return true;
        }
    }
    return std::ranges::any_of(agent.previous_paths, [&](const PreviousPath& p) {
        return p.local < agent.local_candidates.size() && agent.local_candidates[p.local].relay == r;
    });
}

// r must be a valid relay index. The cheap handle and state tests come first, so the shared client
// state is locked just for relays that could still hold an allocation.
bool relay_allocated(const IceAgent& agent, std::size_t r) {
    const IceRelay& relay = agent.relays[r];
    if (!relay.handle.shared || relay.handle.released || relay.state == RelayState::Retired) return false;
    return relay.handle.shared->locked(
        [](SharedRelayState& s) { return s.client.state == turn::TurnState::Allocated; });
}

// Lowers best to t if t is earlier. An empty t means no deadline and leaves best alone, which lets
// next_deadline pass optional fields directly.
void earliest(std::optional<Instant>& best, std::optional<Instant> t) {
    if (t && (!best || *t < *best)) best = t;
}

}  // namespace

// Spreads tc by a factor of 0.8 to 1.2 taken from the first two id bytes, so no other random
// source is needed. With tc at 5000 ms, r = 0 gives 4000 ms, r = 32768 gives factor 1000 and 5000
// ms, and r = 65535 gives 6000 ms. With tc at 2000 ms the largest result is 2400 ms, so the floor
// of 4 s applies.
Duration consent_interval(Duration tc, const stun::TransactionId& id) noexcept {
    const std::uint64_t r = (std::uint64_t{id[0]} << 8) | id[1];
    const std::uint64_t factor = 800 + (r * 400) / 65535;
    // A negative interval counts as zero; cast to unsigned it would become a huge one.
    const std::int64_t m = tc.millis() < 0 ? 0 : tc.millis();
    const std::uint64_t micros = sat_mul_u64(static_cast<std::uint64_t>(m), factor);
    // The multiplication saturates and the cap of 2^40 ms keeps the value well inside the signed
    // range before the cast.
    const Duration interval = Duration::from_millis(static_cast<std::int64_t>(std::min<std::uint64_t>(micros / 1000, 1ull << 40)));
    return std::max(interval, kMinConsentInterval);
}

// A Binding indication gets no response, so it keeps the path's bindings alive without a
// transaction to track and says nothing about consent.
std::optional<std::vector<std::uint8_t>> keepalive_indication(const stun::TransactionId& id) {
    stun::StunMessage m = stun::new_message(stun::StunClass::Indication, stun::kBindingMethod, id);
    if (!stun::add_fingerprint(m)) return std::nullopt;
    return std::move(m).take_bytes();
}

// Runs the consent clocks of the selected pairs first, then those of the previous paths. Paths
// whose consent is lost are skipped, so a loss is reported once and not again on each step.
void consent_step(IceAgent& agent, Instant now) {
    const std::vector<std::uint8_t> local_ufrag = agent.local_credentials.ufrag;
    for (std::size_t s = 0; s < agent.streams.size(); ++s) {
        for (std::size_t k = 0; k < agent.streams[s].components.size(); ++k) {
            IceStream& st = agent.streams[s];
            IceComponent& c = st.components[k];
            if (!c.selected || !c.consent_expires_at || c.consent_lost || !st.remote_credentials) continue;
            if (*c.selected >= agent.valid_list.size()) continue;
            const ValidPair& v = agent.valid_list[*c.selected];
            if (v.remote >= agent.remote_candidates.size()) continue;
            // The clock pointers need filled optionals. Starting at now makes the first check due
            // in this very step, while the keepalive period starts counting from here.
            if (!c.next_consent_check_at) c.next_consent_check_at = now;
            if (!c.last_sent_at) c.last_sent_at = now;
            // The target uses the pair's base, the candidate packets are really sent from, not
            // v.local.
            const Target t{0, s, c.id, v.base, agent.remote_candidates[v.remote].address};
            const IceCredentials remote = *st.remote_credentials;
            run_target(agent, t, Clock{&*c.consent_expires_at, &*c.next_consent_check_at, &*c.last_sent_at},
                       local_ufrag, remote.ufrag, remote.password, now);
        }
    }
    for (std::size_t i = 0; i < agent.previous_paths.size(); ++i) {
        PreviousPath& p = agent.previous_paths[i];
        if (p.lost) continue;
        // A previous path brings its own ufrags and password, so its checks still match the
        // credentials it was set up with after the agent has moved to new ones.
        const Target t{1, p.stream, p.component, p.local, p.remote};
        const std::string lu = p.local_ufrag;
        const std::string ru = p.remote_ufrag;
        const std::string rp = p.remote_password;
        run_target(agent, t, Clock{&p.consent_expires_at, &p.next_consent_check_at, &p.last_sent_at}, as_bytes(lu),
                   as_bytes(ru), as_bytes(rp), now);
    }
}

void on_consent_response(IceAgent& agent, const CheckTransaction& t, const stun::StunView& view, bool symmetric,
                         Instant now) {
    // An answer that did not come back over the same address pair proves nothing about this path,
    // so it neither extends nor ends consent.
    if (!symmetric) return;
    Instant* expires = nullptr;
    // Copied out of t up front, because consent_lost erases entries from checks_in_flight while it
    // reads its target.
    Target target{t.consent_target, t.stream, t.component, t.local, t.destination};
    if (t.consent_target == 0) {
        if (t.stream >= agent.streams.size()) return;
        IceComponent* c = agent.streams[t.stream].component(t.component);
        if (c == nullptr || !c->selected || c->consent_lost || !c->consent_expires_at ||
            *c->selected >= agent.valid_list.size()) {
            return;
        }
        const ValidPair& v = agent.valid_list[*c->selected];
        // The selected pair may have changed since the check was sent. An answer for the old pair
        // must not extend consent for the new one.
        if (v.base != t.local || v.remote >= agent.remote_candidates.size() ||
            agent.remote_candidates[v.remote].address != t.destination) {
            return;
        }
        expires = &*c->consent_expires_at;
    } else {
        const auto it = std::ranges::find_if(agent.previous_paths, [&](const PreviousPath& p) {
            return p.stream == t.stream && p.component == t.component && p.local == t.local && p.remote == t.destination;
        });
        // Lost consent is final for a path: a late success does not bring it back.
        if (it == agent.previous_paths.end() || it->lost) return;
        expires = &it->consent_expires_at;
    }
    // The new lifetime counts from the arrival of the response, not from the sending of the check.
    if (view.stun_class == stun::StunClass::Success) {
        *expires = now.saturating_add(kConsentLifetime);
        return;
    }
    const auto code = stun::error_code(view);
    if (!code) return;
    // A role conflict says nothing about consent, so expires stays put. A 403 is the peer
    // withdrawing consent and ends it at once; other error codes leave the clock running towards
    // expiry.
    if (code->code == 487) return on_role_conflict_response(agent, t, false, now);
    if (code->code == 403) consent_lost(agent, target);
}

// Picks the path in a fixed order: the selected pair, then a previous path, then the best valid
// pair. A selected pair or previous path that lost consent gives NoConsent and does not fall
// through to the next choice, since sending must stop.
Result<PathOf, PathError> path_of_component(const IceAgent& agent, std::size_t s, std::uint16_t component) {
    if (s >= agent.streams.size()) return fail(PathError::NoComponent);
    const IceStream& st = agent.streams[s];
    if (st.state == StreamState::Failed) return fail(PathError::NoPath);
    const IceComponent* c = st.component(component);
    if (c == nullptr) return fail(PathError::NoComponent);
    if (c->selected) {
        if (c->consent_expires_at && c->consent_lost) return fail(PathError::NoConsent);
        if (*c->selected >= agent.valid_list.size()) return fail(PathError::NoPath);
        const ValidPair& v = agent.valid_list[*c->selected];
        if (v.base >= agent.local_candidates.size() || v.remote >= agent.remote_candidates.size()) {
            return fail(PathError::NoPath);
        }
        return PathOf{v.base, agent.remote_candidates[v.remote].address};
    }
    const auto prev = std::ranges::find_if(agent.previous_paths, [&](const PreviousPath& p) {
        return p.stream == s && p.component == component;
    });
    if (prev != agent.previous_paths.end()) {
        if (prev->lost) return fail(PathError::NoConsent);
        return PathOf{prev->local, prev->remote};
    }
    const ValidPair* best = nullptr;
    for (const ValidPair& v : agent.valid_list) {
        if (v.stream != s || v.component != component || v.failed) continue;
        // With equal priorities the later entry in valid_list wins, because of the >= comparison.
        if (best == nullptr || v.priority >= best->priority) best = &v;
    }
    if (best == nullptr || best->base >= agent.local_candidates.size() ||
        best->remote >= agent.remote_candidates.size()) {
        return fail(PathError::NoPath);
    }
    return PathOf{best->base, agent.remote_candidates[best->remote].address};
}

// Tells where a datagram must go without building it. For a relayed candidate that is the relay
// server, not the peer.
Result<SendPath, PathError> send_path(const IceAgent& agent, std::size_t s, std::uint16_t component) {
    auto path = path_of_component(agent, s, component);
    if (!path) return fail(path.error());
    const LocalCandidate& l = agent.local_candidates[path->local];
    if (l.relay && *l.relay < agent.relays.size()) {
        return SendPath{l.socket, agent.relays[*l.relay].server, relay_over_stream(agent, *l.relay)};
    }
    return SendPath{l.socket, path->remote, 0};
}

// Appends the bytes to send to out, which is not cleared on the direct path. The error holds
// either a path error or the relay's own result code, with the other part left empty or zero.
Result<SendPath, WrapError> wrap_outgoing(IceAgent& agent, std::size_t s, std::uint16_t component, ByteView packet,
                                          std::vector<std::uint8_t>& out, Instant now) {
    auto path = path_of_component(agent, s, component);
    if (!path) return fail(WrapError{path.error(), 0});
    const LocalCandidate& l = agent.local_candidates[path->local];
    SendPath result{l.socket, path->remote, 0};
    if (l.relay && *l.relay < agent.relays.size() && agent.relays[*l.relay].handle.shared) {
        const std::uint8_t r = relay_wrap(agent.relays[*l.relay].handle.shared, path->remote, packet, out);
        // Returning here leaves last_sent_at untouched, so a packet the relay refused does not
        // delay the keepalive.
        if (r != turn::kSent) return fail(WrapError{std::nullopt, r});
        result.destination = agent.relays[*l.relay].server;
        result.over_stream = relay_over_stream(agent, *l.relay);
    } else {
        out.insert(out.end(), packet.begin(), packet.end());
    }
    IceComponent* c = agent.streams[s].component(component);
    // Records the traffic on the record whose clock run_target reads: the component if it has a
    // selected pair under consent, otherwise the previous paths of that component.
    if (c != nullptr && c->selected && c->consent_expires_at) {
        c->last_sent_at = now;
    } else {
        for (PreviousPath& p : agent.previous_paths) {
            if (p.stream == s && p.component == component) p.last_sent_at = now;
        }
    }
    return result;
}

std::optional<SelectedPairInfo> selected_pair(const IceAgent& agent, std::size_t s, std::uint16_t component) {
    if (s >= agent.streams.size()) return std::nullopt;
    const IceComponent* c = agent.streams[s].component(component);
    if (c == nullptr || !c->selected || *c->selected >= agent.valid_list.size()) return std::nullopt;
    const ValidPair& v = agent.valid_list[*c->selected];
    // Reports v.local, the candidate the pair was formed for, whereas the send path uses v.base.
    if (v.local >= agent.local_candidates.size() || v.remote >= agent.remote_candidates.size()) return std::nullopt;
    const LocalCandidate& l = agent.local_candidates[v.local];
    const RemoteCandidate& r = agent.remote_candidates[v.remote];
    return SelectedPairInfo{l.address, r.address, l.kind, r.kind};
}

// One shared instant for the unused relays, counted from the end of checks. It is empty if no
// relay qualifies, so next_deadline is not held at an instant with nothing left to do.
std::optional<Instant> relay_release_instant(const IceAgent& agent) {
    if (!agent.checks_ended_at) return std::nullopt;
    for (std::size_t r = 0; r < agent.relays.size(); ++r) {
        if (agent.relays[r].relayed_candidate && relay_allocated(agent, r) && !relay_used(agent, r)) {
            return agent.checks_ended_at->saturating_add(kRelayReleaseDelay);
        }
    }
    return std::nullopt;
}

void release_unused_relays(IceAgent& agent, Instant now) {
    const auto at = relay_release_instant(agent);
    if (!at || *at > now) return;
    for (std::size_t r = 0; r < agent.relays.size(); ++r) {
        // The same three conditions as in relay_release_instant; keep them in step, or the
        // deadline would keep firing for a relay that is not released here.
        if (!agent.relays[r].relayed_candidate || !relay_allocated(agent, r) || relay_used(agent, r)) continue;
        feed_relay_ids(agent, r);
        release_relay(agent.relays[r].handle, now);
        // Retired makes relay_allocated return false, which takes this relay out of later release
        // passes and out of the release deadline.
        agent.relays[r].state = RelayState::Retired;
        agent.relays[r].keepalive_at.reset();
        pump_relay(agent, r, now);
    }
}

// Returns the earliest instant at which some timer is due, or empty if none is set. The result can
// lie in the past, which means work is due now. A new timed step needs its instant added here too.
std::optional<Instant> next_deadline(const IceAgent& agent) {
    std::optional<Instant> best;
    // The arrival time has already passed, so a held request asks for immediate handling, unless
    // pending_credentials is set.
    if (!agent.held_requests.empty() && !agent.pending_credentials) earliest(best, agent.held_requests.front().received_at);
    for (const ReflexiveProbe& p : agent.probes) {
        if (p.probe.state == stun::ProbeState::Waiting) earliest(best, p.probe.deadline);
        if (!agent.checks_ended_at) earliest(best, p.next_probe_at);
    }
    for (std::size_t r = 0; r < agent.relays.size(); ++r) {
        const IceRelay& relay = agent.relays[r];
        if (relay.handle.shared && !relay.handle.released) {
            earliest(best, relay_deadline(relay.handle.shared, relay.handle.key));
        }
        if (!agent.checks_ended_at && relay.state == RelayState::Ready && relay.relayed_candidate) {
            earliest(best, relay.keepalive_at);
        }
    }
    earliest(best, relay_release_instant(agent));
    if (agent.phase == AgentPhase::Gathering) earliest(best, agent.gather_deadline);
    for (const CheckTransaction& t : agent.checks_in_flight) earliest(best, t.deadline);
    for (const IceStream& s : agent.streams) {
        if (s.state != StreamState::Running) continue;
        if (agent.role == IceRole::Controlling) {
            for (const IceComponent& c : s.components) {
                // The nomination wait matters just while the controlling side has a valid pair but
                // has neither selected nor nominated one.
                if (!c.selected && !c.nomination && c.first_valid_at) {
                    earliest(best, c.first_valid_at->saturating_add(agent.config.nomination_wait));
                }
            }
        }
        if (s.checks_started) earliest(best, s.checks_end_not_before);
    }
    for (const IceStream& s : agent.streams) {
        for (const IceComponent& c : s.components) {
            // last_sent_at stays empty until consent_step first handles the component, so there is
            // no keepalive deadline before that.
            if (!c.selected || !c.consent_expires_at || c.consent_lost) continue;
            earliest(best, c.consent_expires_at);
            earliest(best, c.next_consent_check_at);
            if (c.last_sent_at) earliest(best, c.last_sent_at->saturating_add(agent.config.keepalive_interval));
        }
    }
    for (const PreviousPath& p : agent.previous_paths) {
        if (p.lost) continue;
        earliest(best, p.consent_expires_at);
        earliest(best, p.next_consent_check_at);
        earliest(best, p.last_sent_at.saturating_add(agent.config.keepalive_interval));
    }
    earliest(best, agent.next_check_at);
    return best;
}

}  // namespace brenvo::ice
