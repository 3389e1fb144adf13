// The receiving side: routing datagrams, answering and recording the far end's
// checks, role conflicts, nomination and selection.
#include <algorithm>

#include <fmt/format.h>

#include "base/saturating.h"
#include "nat/ice/agent.h"
#include "nat/ice/demux.h"
#include "nat/stun/integrity.h"

namespace brenvo::ice {
namespace {

std::string text_of(ByteView b) { return std::string(b.begin(), b.end()); }

// Reads the attribute as four big-endian bytes: 6E 00 01 FF becomes 1845494271. A missing
// attribute, another length, zero or a value of 2^31 or more gives nullopt, which the caller
// answers with error 400.
std::optional<std::uint32_t> request_priority(const stun::StunView& view) noexcept {
    const auto a = stun::find_attribute(view, stun::StunAttributeType::Priority);
    if (!a || a->value.size() != 4) return std::nullopt;
    const ByteView v = a->value;
    const std::uint32_t p = (std::uint32_t{v[0]} << 24) | (std::uint32_t{v[1]} << 16) | (std::uint32_t{v[2]} << 8) | v[3];
    if (static_cast<std::int32_t>(p) <= 0) return std::nullopt;
    return p;
}

// An empty optional means that no response was built, and then nothing is sent.
void queue_answer(IceAgent& agent, std::size_t local, const SocketAddress& to,
                  std::optional<std::vector<std::uint8_t>> bytes) {
    if (bytes) queue_datagram(agent, local, to, std::move(*bytes));
}

// A retransmission has the same transaction id, so it replaces the earlier copy and moves to the
// end with a new arrival time. When the list is full the oldest entry gives way. The bytes are
// copied because the view does not own them.
void hold_request(IceAgent& agent, std::size_t local, const SocketAddress& source, ByteView datagram,
                  const stun::TransactionId& id, Instant now) {
    std::erase_if(agent.held_requests, [&](const HeldRequest& h) { return h.transaction_id == id; });
    if (agent.held_requests.size() >= kHeldRequests) agent.held_requests.erase(agent.held_requests.begin());
    agent.held_requests.push_back(HeldRequest{{datagram.begin(), datagram.end()}, now, source, local, id});
}

// The same address may appear under several components, so stream and component must match as
// well.
std::optional<std::size_t> remote_with_address(const IceAgent& agent, std::size_t s, std::uint16_t component,
                                               const SocketAddress& source) {
    for (std::size_t i = 0; i < agent.remote_candidates.size(); ++i) {
        const RemoteCandidate& r = agent.remote_candidates[i];
        if (r.stream == s && r.component == component && r.address == source) return i;
    }
    return std::nullopt;
}

// The pointer leads into check_list and must not be used after a call that may add pairs; callers
// keep the pair id and look it up again.
CandidatePair* pair_of(IceAgent& agent, std::size_t s, std::size_t local, std::size_t remote) {
    for (CandidatePair& p : agent.check_list) {
        if (p.stream == s && p.local == local && p.remote == remote) return &p;
    }
    return nullptr;
}

std::size_t remotes_of(const IceAgent& agent, std::size_t s) {
    return static_cast<std::size_t>(
        std::ranges::count_if(agent.remote_candidates, [&](const RemoteCandidate& r) { return r.stream == s; }));
}

}  // namespace

// Tests the local half of a "local:remote" username. "abcd:wxyz" matches the ufrag "abcd", but
// "abcde:wxyz" does not, since its fifth character is not a colon. The strict size test keeps that
// index in range.
bool names_ufrag(ByteView username, ByteView ufrag) noexcept {
    return username.size() > ufrag.size() && std::equal(ufrag.begin(), ufrag.end(), username.begin()) &&
           username[ufrag.size()] == ':';
}

// Offers the datagram first to the probes, then to the relays, and last to the host candidate of
// the socket. The first two are tried only when the source is exactly their server and the base is
// the same. A local address without a base gives an empty result.
ReceiveResult receive(IceAgent& agent, const SocketAddress& local, const SocketAddress& source, ByteView datagram,
                      Instant now) {
    const auto base = std::ranges::find_if(agent.bases, [&](const HostBase& b) { return b.address == local; });
    if (base == agent.bases.end()) return {};
    const auto bi = static_cast<std::size_t>(base - agent.bases.begin());
    for (std::size_t i = 0; i < agent.probes.size(); ++i) {
        if (agent.probes[i].base != bi || agent.probes[i].server != source) continue;
        const stun::ProbeOutput out = stun::probe_receive(agent.probes[i].probe, datagram);
        // Nothing means that the datagram does not answer this probe. The search goes on, because
        // another probe, a relay or the far end may use the same address.
        if (out.get<stun::ProbeOutput::Nothing>()) continue;
        on_probe_output(agent, i, out, now);
        return {ReceiveResult::Kind::Consumed};
    }
    for (std::size_t r = 0; r < agent.relays.size(); ++r) {
        const IceRelay& relay = agent.relays[r];
        if (relay.base != bi || relay.server != source || !relay.handle.shared || relay_over_stream(agent, r)) continue;
        feed_relay_ids(agent, r);
        const turn::TurnInput in = relay_receive(agent.relays[r].handle.shared, datagram, now);
        switch (in.kind) {
            case turn::TurnInputKind::Data: {
                if (agent.relays[r].state == RelayState::Retired) return {};
                // Read before pumping, so data that comes in while the relay has no candidate is
                // consumed, even if pump_relay adds one from an event that was already waiting.
                const auto candidate = agent.relays[r].relayed_candidate;
                pump_relay(agent, r, now);
                if (!candidate) return {ReceiveResult::Kind::Consumed};
                // The payload is handled as if it had arrived from the peer at the relayed
                // candidate. Passing in.start as offset keeps the result relative to the whole
                // datagram: a payload at 4 to 104 is reported as 4 to 104, not 0 to 100.
                ReceiveResult served =
                    serve(agent, *candidate, in.peer, datagram.subspan(in.start, in.end - in.start), in.start, now);
                // The source of the outer datagram is the TURN server, so the caller needs the
                // real peer for media.
                if (served.kind == ReceiveResult::Kind::Media) served.peer = in.peer;
                return served;
            }
            case turn::TurnInputKind::Consumed:
            case turn::TurnInputKind::Icmp:
                pump_relay(agent, r, now);
                return {ReceiveResult::Kind::Consumed};
            case turn::TurnInputKind::NotTurn:
                return {};
        }
    }
    // Direct traffic is served under the host candidate of the socket. Reflexive candidates share
    // that base and have no socket of their own, so they are never picked here.
    for (std::size_t i = 0; i < agent.local_candidates.size(); ++i) {
        const LocalCandidate& c = agent.local_candidates[i];
        if (c.kind == CandidateKind::Host && c.address == base->address) return serve(agent, i, source, datagram, 0, now);
    }
    return {};
}

// Splits media from checks. Whatever demux_first_byte does not class as STUN goes back to the
// caller as a byte range with its stream and component; STUN is consumed here, even if it is
// malformed.
ReceiveResult serve(IceAgent& agent, std::size_t local, const SocketAddress& source, ByteView datagram,
                    std::size_t offset, Instant now) {
    if (local >= agent.local_candidates.size()) return {};
    if (demux_first_byte(datagram) != DemuxClass::Stun) {
        const LocalCandidate& c = agent.local_candidates[local];
        return {ReceiveResult::Kind::Media, c.stream, c.component, offset, offset + datagram.size()};
    }
    const ReceiveResult consumed{ReceiveResult::Kind::Consumed};
    const auto view = stun::check_header(datagram);
    // The message must fill the datagram exactly; one with bytes left over is consumed without an
    // answer.
    if (!view || view->message_length != datagram.size()) return consumed;
    switch (view->stun_class) {
        case stun::StunClass::Success:
        case stun::StunClass::Error: handle_check_response(agent, local, source, *view, now); return consumed;
        case stun::StunClass::Indication: return consumed;
        case stun::StunClass::Request: break;
    }
    // While new credentials are pending, the far end may already be using them. A request that
    // verifies against them is kept for replay_held_requests; one that does not falls through to
    // the credentials in force. Verifying before holding keeps the short list for requests that
    // can succeed later.
    if (agent.pending_credentials) {
        const auto user = stun::username(*view);
        if (user && names_ufrag(*user, agent.pending_credentials->ufrag)) {
            const stun::RequestVerdict v =
                stun::validate_request(*view, agent.pending_credentials->ufrag, agent.pending_credentials->password);
            if (v.kind == stun::RequestVerdict::Kind::Accept) {
                hold_request(agent, local, source, datagram, view->transaction_id, now);
                return consumed;
            }
        }
    }
    answer_binding_request(agent, local, source, *view, now);
    return consumed;
}

// Does nothing until the pending credentials are gone, because serve would only hold the same
// requests again.
void replay_held_requests(IceAgent& agent, Instant now) {
    if (agent.pending_credentials || agent.held_requests.empty()) return;
    // The list is moved out before the loop, so that serve can change agent.held_requests without
    // disturbing the iteration. The clear gives the moved-from vector a defined empty state.
    std::vector<HeldRequest> held = std::move(agent.held_requests);
    agent.held_requests.clear();
    for (const HeldRequest& h : held) {
        // A request whose age is exactly kHeldLifetime already counts as expired and gets no
        // answer.
        if (h.received_at.saturating_add(kHeldLifetime) <= now) continue;
        (void)serve(agent, h.local, h.source, h.datagram, 0, now);
    }
}

// Verifies a request, answers it, and passes it on as a check if it belongs to the current
// credentials. The steps are ordered so that no state changes before the request is verified and
// its priority is known to be valid.
void answer_binding_request(IceAgent& agent, std::size_t local, const SocketAddress& source,
                            const stun::StunView& request, Instant now) {
    if (local >= agent.local_candidates.size()) return;
    std::string ufrag(agent.local_credentials.ufrag.begin(), agent.local_credentials.ufrag.end());
    std::string password(agent.local_credentials.password.begin(), agent.local_credentials.password.end());
    bool current = true;
    if (const auto user = stun::username(request)) {
        // After a restart the far end may still send on a path with the old ufrag. Such a request
        // is checked and answered with the old password, but with current false it creates no pair
        // and nominates nothing.
        for (const PreviousPath& p : agent.previous_paths) {
            if (names_ufrag(*user, as_bytes(p.local_ufrag))) {
                ufrag = p.local_ufrag;
                password = p.local_password;
                current = false;
                break;
            }
        }
    }
    stun::RequestVerdict verdict = stun::validate_request(request, as_bytes(ufrag), as_bytes(password));
    switch (verdict.kind) {
        case stun::RequestVerdict::Kind::Ignore: return;
        case stun::RequestVerdict::Kind::Refuse:
            // Refusals are held to their own limit on the queue length, and beyond it they are
            // only counted as dropped.
            if (agent.transmit_queue.size() < kRefusalLimit) {
                queue_datagram(agent, local, source, std::move(verdict.response));
            } else {
                sat_inc(agent.dropped_datagrams);
            }
            return;
        case stun::RequestVerdict::Kind::Accept: break;
    }
    const std::string remote_ufrag = text_of(verdict.remote_ufrag);
    const bool sha256 = verdict.sha256;
    const ByteView key = as_bytes(password);
    const std::size_t s = agent.local_candidates[local].stream;
    // Once the remote credentials are known, a request naming another remote ufrag is dropped in
    // silence. Before that it is still answered, and its ufrag is stored with the buffered check
    // for later comparison.
    if (current && s < agent.streams.size() && agent.streams[s].remote_credentials &&
        !std::ranges::equal(agent.streams[s].remote_credentials->ufrag, as_bytes(remote_ufrag))) {
        return;
    }
    const auto priority = request_priority(request);
    if (!priority) {
        return queue_answer(agent, local, source, stun::signed_error_response(request, 400, "missing priority", key, sha256));
    }
    // The conflict test works on a copy of the role. When it returns true the agent keeps its role
    // and answers 487, so that the far end switches; otherwise set_role applies whatever role the
    // test left in the copy.
    IceRole role = agent.role;
    if (check_role_conflict(role, agent.tie_breaker, request, false)) {
        return queue_answer(agent, local, source, stun::signed_error_response(request, 487, "role conflict", key, sha256));
    }
    set_role(agent, role);
    const bool use_candidate = stun::has_use_candidate(request);
    // Asked before the success response is built, because a success would confirm a nomination
    // that the agent then had no room to record.
    if (current && agent.role == IceRole::Controlled && use_candidate &&
        !nomination_acceptable(agent, local, source, remote_ufrag)) {
        return queue_answer(agent, local, source,
                            stun::signed_error_response(request, 400, "nomination not accepted", key, sha256));
    }
    queue_answer(agent, local, source, stun::success_response(request, source, key, sha256));
    if (current) record_inbound_check(agent, EarlyCheck{remote_ufrag, source, local, *priority, use_candidate}, now);
}

// Predicts, without changing anything, whether record_inbound_check and handle_inbound_check would
// keep this check. Its conditions repeat theirs, so a new reason to drop a check there must be
// added here too.
bool nomination_acceptable(const IceAgent& agent, std::size_t local, const SocketAddress& source,
                           std::string_view remote_ufrag) {
    if (local >= agent.local_candidates.size()) return false;
    const LocalCandidate& l = agent.local_candidates[local];
    const std::size_t s = l.stream;
    if (s >= agent.streams.size()) return false;
    const IceStream& st = agent.streams[s];
    // Without remote credentials the check would be buffered, so only the room in early_checks
    // counts. The same holds further down while checks have not started.
    if (!st.remote_credentials) return agent.early_checks.size() < kEarlyChecks;
    if (!std::ranges::equal(st.remote_credentials->ufrag, as_bytes(remote_ufrag)) || st.state == StreamState::Failed ||
        st.component(l.component) == nullptr) {
        return false;
    }
    if (agent.phase != AgentPhase::Checking || !st.checks_started) return agent.early_checks.size() < kEarlyChecks;
    // A nomination on an existing pair needs no room. With max_pairs at 100 and 100 pairs in the
    // list, it is still accepted, while one that needs a new pair is refused.
    const bool room = agent.check_list.size() < agent.config.max_pairs;
    if (const auto r = remote_with_address(agent, s, l.component, source)) {
        const bool exists = std::ranges::any_of(agent.check_list, [&](const CandidatePair& p) {
            return p.stream == s && p.local == local && p.remote == *r;
        });
        return exists || room;
    }
    // An unknown source needs two free places, one for its peer-reflexive candidate and one for
    // the pair.
    if (remotes_of(agent, s) >= agent.config.max_remote_candidates) return false;
    return room;
}

// Decides between now and later: until credentials are present, gathering is over and the stream's
// checks have started, the check is buffered. When that buffer is full the check is lost, although
// its request has already been answered.
void record_inbound_check(IceAgent& agent, const EarlyCheck& check, Instant now) {
    if (check.local >= agent.local_candidates.size()) return;
    const std::size_t s = agent.local_candidates[check.local].stream;
    if (s >= agent.streams.size()) return;
    const IceStream& st = agent.streams[s];
    if (!st.remote_credentials || agent.phase != AgentPhase::Checking || !st.checks_started) {
        if (agent.early_checks.size() < kEarlyChecks) agent.early_checks.push_back(check);
        return;
    }
    if (!std::ranges::equal(st.remote_credentials->ufrag, as_bytes(check.remote_ufrag))) return;
    handle_inbound_check(agent, check, now);
}

// Turns a request from the far end into a check in the other direction. It finds or creates the
// remote candidate, then triggers the existing pair or adds a new one, and finally applies the
// nomination if this side is controlled.
void handle_inbound_check(IceAgent& agent, const EarlyCheck& check, Instant now) {
    if (check.local >= agent.local_candidates.size()) return;
    const LocalCandidate& l = agent.local_candidates[check.local];
    const std::size_t s = l.stream;
    const std::uint16_t component = l.component;
    if (s >= agent.streams.size() || agent.streams[s].state == StreamState::Failed ||
        agent.streams[s].component(component) == nullptr) {
        return;
    }
    auto remote = remote_with_address(agent, s, component, check.source);
    // A source that was never signalled becomes a peer-reflexive candidate with the priority from
    // its request. The tilde is not a character ICE allows in a foundation, so the generated name
    // cannot equal a well-formed signalled one.
    if (!remote) {
        if (remotes_of(agent, s) >= agent.config.max_remote_candidates) return;
        sat_inc(agent.next_prflx_foundation);
        agent.remote_candidates.push_back(RemoteCandidate{fmt::format("~{}", agent.next_prflx_foundation), check.source,
                                                          std::nullopt, check.priority, component,
                                                          CandidateKind::Prflx, s});
        remote = agent.remote_candidates.size() - 1;
    }
    const bool controlled_nomination = check.use_candidate && agent.role == IceRole::Controlled;
    const bool selected = agent.streams[s].component(component)->selected.has_value();
    std::optional<std::uint32_t> id;
    if (CandidatePair* p = pair_of(agent, s, check.local, *remote)) {
        id = p->id;
        // With a pair already selected no further checks are started. Only a nomination of a pair
        // that has succeeded goes on, and select_valid_pair then switches only to a higher
        // priority.
        if (selected) {
            if (controlled_nomination && p->state == PairState::Succeeded && p->valid) select_valid_pair(agent, *p->valid, now);
            return;
        }
        trigger_check(agent, p->id, now);
    } else {
        if (selected) return;
        id = add_triggered_pair(agent, s, component, check.local, *remote, now);
    }
    if (!id || !controlled_nomination) return;
    // Looked up again by id, because triggering a check or adding a pair may have changed
    // check_list.
    CandidatePair* p = agent.pair(*id);
    if (p == nullptr) return;
    if (p->state == PairState::Succeeded && p->valid) {
        select_valid_pair(agent, *p->valid, now);
    } else {
        // The nomination arrived before this side's own check succeeded, so it is remembered on
        // the pair until that check has its result.
        p->peer_nominated = true;
    }
}

// Several checks may be answered with a conflict at once. The role to take was fixed when the
// check was made, so the first response switches and later ones find it already in place, instead
// of switching back.
void on_role_conflict_response(IceAgent& agent, const CheckTransaction& t, bool recheck, Instant now) {
    if (t.role_on_conflict != agent.role) {
        stun::TransactionId id = t.transaction_id;
        if (!agent.transaction_ids.empty()) {
            id = agent.transaction_ids.front();
            agent.transaction_ids.pop_front();
        }
        // The new tie-breaker is the first eight bytes of an id, most significant first: 01 02 up
        // to 08 become 0x0102030405060708. It comes from an unused id in the pool, or from the
        // failed transaction's own id when the pool is empty.
        std::uint64_t tie = 0;
        for (std::size_t i = 0; i < 8; ++i) tie = (tie << 8) | id[i];
        agent.tie_breaker = tie;
        set_role(agent, t.role_on_conflict);
    }
    if (!recheck) return;
    CandidatePair* p = agent.pair(t.pair_id);
    if (p == nullptr) return;
    // The pair goes back to Waiting and into the triggered queue, so that it is checked again
    // under the role now in force.
    p->state = PairState::Waiting;
    if (p->stream < agent.streams.size()) push_triggered(agent.streams[p->stream], p->id);
    wake_pacer(agent, now);
}

// Leaves a succeeded pair alone and restarts the others. A running transaction is cancelled first
// so that the new check replaces it, and the earlier outcome report is cleared.
void trigger_check(IceAgent& agent, std::uint32_t pair_id, Instant now) {
    CandidatePair* p = agent.pair(pair_id);
    if (p == nullptr || p->state == PairState::Succeeded) return;
    if (p->state == PairState::InProgress) cancel_transaction(agent, pair_id, now);
    // Fetched again because the cancellation above works on the same agent and could have moved
    // the pair.
    p = agent.pair(pair_id);
    p->state = PairState::Waiting;
    report_clear(agent, pair_id);
    push_triggered(agent.streams[p->stream], pair_id);
    wake_pacer(agent, now);
}

// Makes a valid pair the selected one for its component and starts its consent timers. The pair is
// marked nominated even when the present selection stays, as long as its stream and the pair
// itself have not failed.
void select_valid_pair(IceAgent& agent, std::size_t index, Instant now) {
    if (index >= agent.valid_list.size()) return;
    ValidPair& v = agent.valid_list[index];
    if (v.stream >= agent.streams.size() || agent.streams[v.stream].state == StreamState::Failed || v.failed) return;
    v.nominated = true;
    const std::size_t s = v.stream;
    const std::uint16_t component = v.component;
    IceStream& st = agent.streams[s];
    IceComponent* c = st.component(component);
    if (c == nullptr) return;
    // Equal priority keeps the present selection. Nominating the selected pair again therefore
    // ends here and does not restart the consent timers.
    if (c->selected && *c->selected < agent.valid_list.size() && agent.valid_list[*c->selected].priority >= v.priority) {
        return;
    }
    const bool first = !c->selected.has_value();
    c->selected = index;
    c->nomination.reset();
    c->consent_expires_at = now.saturating_add(kConsentLifetime);
    c->next_consent_check_at = now.saturating_add(agent.config.consent_interval);
    c->last_sent_at = now;
    c->consent_lost = false;
    // Pruning happens on the first selection only; a later switch to a better pair finds the
    // component already pruned.
    if (first) prune_component(agent, s, component, now);
    const ValidPair selected = agent.valid_list[index];
    if (selected.base < agent.local_candidates.size() && agent.local_candidates[selected.base].relay &&
        selected.remote < agent.remote_candidates.size()) {
        const std::size_t r = *agent.local_candidates[selected.base].relay;
        // For a relayed base the peer is bound on the TURN client, and the pump right after it
        // moves what the client then has to send into the transmit queue.
        if (r < agent.relays.size() && agent.relays[r].handle.shared) {
            feed_relay_ids(agent, r);
            relay_bind_peer(agent.relays[r].handle.shared, agent.relays[r].handle.key,
                            agent.remote_candidates[selected.remote].address, now);
            pump_relay(agent, r, now);
        }
    }
    // The component now has a path under the current credentials, so the path kept from before is
    // dropped and its old ufrag is no longer answered for this component.
    std::erase_if(agent.previous_paths,
                  [&](const PreviousPath& p) { return p.stream == s && p.component == component; });
    // Reads the selection from the component instead of from the pair just chosen, because on
    // completion it also has to report components that were selected earlier.
    const auto event_for = [&](std::uint16_t id) {
        const IceComponent* comp = agent.streams[s].component(id);
        if (comp == nullptr || !comp->selected || *comp->selected >= agent.valid_list.size()) return;
        const ValidPair& vp = agent.valid_list[*comp->selected];
        if (vp.local >= agent.local_candidates.size() || vp.remote >= agent.remote_candidates.size()) return;
        IceEvent e;
        e.kind = IceEvent::Kind::PairSelected;
        e.stream = s;
        e.local = agent.local_candidates[vp.local].address;
        e.remote = agent.remote_candidates[vp.remote].address;
        e.local_kind = agent.local_candidates[vp.local].kind;
        e.remote_kind = agent.remote_candidates[vp.remote].kind;
        e.component = id;
        agent.events.push_back(e);
    };
    IceStream& stream = agent.streams[s];
    // Events are held back until each component has a pair. With components 1 and 2, selecting 1
    // reports nothing, and selecting 2 then reports both in component order. After that, a switch
    // to a better pair reports only its own component.
    if (stream.state == StreamState::Running) {
        const bool all = std::ranges::all_of(stream.components, [](const IceComponent& k) { return k.selected.has_value(); });
        if (all) {
            stream.state = StreamState::Completed;
            stream.triggered.clear();
            std::vector<std::uint16_t> ids;
            for (const IceComponent& k : stream.components) ids.push_back(k.id);
            for (const std::uint16_t id : ids) event_for(id);
        }
    } else if (stream.state == StreamState::Completed) {
        event_for(component);
    }
    finish_checks(agent, now);
}

// Picks one pair per component for the controlling side. It does not select the pair; it queues
// another check that carries the nomination, and c.nomination stops a second one until
// select_valid_pair clears it.
void nominate(IceAgent& agent, Instant now) {
    if (agent.role != IceRole::Controlling || agent.phase != AgentPhase::Checking) return;
    for (std::size_t s = 0; s < agent.streams.size(); ++s) {
        IceStream& st = agent.streams[s];
        if (st.state != StreamState::Running || !st.checks_started) continue;
        for (IceComponent& c : st.components) {
            if (c.selected || c.nomination || !c.first_valid_at) continue;
            std::optional<std::size_t> best;
            for (std::size_t i = 0; i < agent.valid_list.size(); ++i) {
                const ValidPair& v = agent.valid_list[i];
                if (v.stream != s || v.component != c.id || v.failed) continue;
                // With equal priorities the later entry in valid_list wins.
                if (!best || v.priority >= agent.valid_list[*best].priority) best = i;
            }
            if (!best || agent.check_list.empty()) continue;
            const ValidPair& v = agent.valid_list[*best];
            // A pair of higher priority that is still open is worth a short wait. With the first
            // valid pair at 1000 ms and a nomination_wait of 500 ms, nomination is put off until
            // 1500 ms at most, and happens sooner if the better pairs finish.
            const bool better_pending = std::ranges::any_of(agent.check_list, [&](const CandidatePair& p) {
                return p.stream == s && p.component == c.id && p.priority > v.priority &&
                       (p.state == PairState::Frozen || p.state == PairState::Waiting ||
                        p.state == PairState::InProgress);
            });
            if (better_pending && now < c.first_valid_at->saturating_add(agent.config.nomination_wait)) continue;
            CandidatePair* p = agent.pair(v.pair_id);
            if (p == nullptr) continue;
            p->nominate = true;
            // The pair id is stored rather than an index, so the reference does not depend on the
            // pair's position in check_list.
            c.nomination = p->id;
            push_triggered(st, p->id);
            wake_pacer(agent, now);
        }
    }
}

}  // namespace brenvo::ice
