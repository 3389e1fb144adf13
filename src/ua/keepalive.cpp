/*
 * Decides for each account whether it gets keep-alives and by which route, and keeps the result
 * current. A full pass walks every account and a sweep walks the changed ones, both through the
 * same placing step, which updates either the registrar schedule or the account's share in a
 * stream transport. The transports touched on the way are collected and settled at the end, so the
 * endpoint is told once about a new shortest interval. The schedule and its ordered times, like
 * the shares and their order, are pairs that must change together.
 */
#include "ua/keepalive.h"

#include <algorithm>
#include <tuple>
#include <utility>
#include <vector>

#include "ua/lifecycle.h"

namespace brenvo::keepalive {

namespace {

using agent::LifecyclePhase;
using agent::RegistrationState;

// A lost name resolution leaves keep-alives running, while a lost interface, a suspension or a
// recovery that gave up stops them.
bool keepalives_run(LifecyclePhase phase) noexcept {
    switch (phase) {
        case LifecyclePhase::Running:
        case LifecyclePhase::Recovering:
        case LifecyclePhase::ResolutionLost: return true;
        case LifecyclePhase::Suspending:
        case LifecyclePhase::InterfaceLost:
        case LifecyclePhase::GaveUp: return false;
    }
    return false;
}

// The account's interval, before its transport decides where it goes.
std::optional<Duration> interval_for(const agent::Agent& agent, const KeepaliveState& st, AccountId id,
                                     const agent::AccountRecord& a, std::optional<Protocol> protocol) {
    if (!keepalives_run(lifecycle::phase(agent)) || !a.server_address) return std::nullopt;
    // The account's own interval wins on any protocol. The stack interval fills in just for
    // registering UDP accounts known to be behind a NAT, so a TCP account without its own interval
    // gets none.
    std::optional<Duration> interval = a.keepalive;
    if (!interval && a.registers && protocol == Protocol::Udp && st.nat.count(id) != 0) interval = st.interval;
    // A registering account needs a live binding that is not being removed; an account that does
    // not register skips this test.
    if (a.registers) {
        const auto r = agent.registrations.find(id);
        if (r == agent.registrations.end() || r->second.unregister || !binding_live(r->second.state)) {
            return std::nullopt;
        }
    }
    return interval;
}

// Creates the state on first use and starts watching both maps at that moment, as the reader
// numbers are needed to take their notes. Unlike state_of it leaves the settings revision alone,
// so using it does not force a full pass.
KeepaliveState& own_state(agent::Agent& agent) {
    if (!agent.keepalive) {
        agent.keepalive = agent::hold(std::make_unique<KeepaliveState>());
        agent.keepalive->accounts_reader = agent.accounts.watch();
        agent.keepalive->registrations_reader = agent.registrations.watch();
    }
    return *agent.keepalive;
}

Basis basis_of(const agent::Agent& agent, const KeepaliveState& st) {
    return Basis{st.settings, agent.endpoint.transports_revision(), lifecycle::phase(agent)};
}

// The accounts whose records were reached for change since the last
// rescheduling, in account order; none when every account may have changed.
std::optional<std::vector<AccountId>> changed_accounts(const agent::Agent& agent, const KeepaliveState& st) {
    std::vector<AccountId> ids;
    // Both readers are asked before either answer is tested; stopping at the first would leave the
    // other map's notes for a later sweep.
    const bool accounts = agent.accounts.take_changes(st.accounts_reader, ids);
    const bool registrations = agent.registrations.take_changes(st.registrations_reader, ids);
    if (!accounts || !registrations) return std::nullopt;
    // An account noted in both maps would otherwise be placed twice.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

// Keeps the share map and the ordered set in step. An account that moves from one transport to
// another touches both, since the old one may lose its shortest interval; an unchanged share
// touches nothing.
void set_share(KeepaliveState& st, AccountId id, std::optional<std::pair<TransportId, Duration>> share,
               std::set<TransportId>& touched) {
    if (const auto old = st.stream_shares.find(id); old != st.stream_shares.end()) {
        if (share && *share == old->second) return;
        touched.insert(old->second.first);
        // The ordered entry is found from the old share's values, so it has to go before the share
        // itself is erased.
        st.stream_order.erase({old->second.first, old->second.second, id});
        st.stream_shares.erase(old);
    }
    if (!share) return;
    touched.insert(share->first);
    st.stream_order.emplace(share->first, share->second, id);
    st.stream_shares.emplace(id, *share);
}

// One account's keep-alive: its registrar schedule entry, and its share of
// the stream intervals, whose transport goes into `touched` when it changes.
// An account no longer in the map keeps its schedule entry, which the timer
// pass drops when it falls due.
void place(agent::Agent& agent, KeepaliveState& st, AccountId id, Instant now, std::set<TransportId>& touched) {
    // Looked up through const because reaching the record for change would note it and have the
    // next sweep place it again.
    const auto found = std::as_const(agent.accounts).find(id);
    if (found == agent.accounts.end()) {
        set_share(st, id, std::nullopt, touched);
        return;
    }
    const agent::AccountRecord& a = found->second;
    std::optional<endpoint::TransportInfo> info;
    // A transport the endpoint no longer knows yields no protocol, and the account is then treated
    // as having no keep-alive.
    if (a.flow_transport()) info = agent.endpoint.transport_info(*a.flow_transport());
    const std::optional<Protocol> protocol = info ? std::optional<Protocol>(info->protocol) : std::nullopt;
    const std::optional<Duration> interval = interval_for(agent, st, id, a, protocol);
    if (!interval || !protocol) {
        unschedule(agent, id);
        set_share(st, id, std::nullopt, touched);
        return;
    }
    switch (*protocol) {
        case Protocol::Tcp:
        case Protocol::Tls:
            unschedule(agent, id);
            set_share(st, id, std::pair{*a.flow_transport(), *interval}, touched);
            return;
        case Protocol::Udp: {
            set_share(st, id, std::nullopt, touched);
            const auto entry = agent.keepalive_schedule.find(id);
            // An entry with the same interval keeps its due time. Scheduling it again at each
            // sweep would push the time ahead and it might not fall due.
            if (entry != agent.keepalive_schedule.end() && entry->second.second == *interval) return;
            // The due time is jittered but the plain interval is stored, so that the comparison
            // above still matches at the next sweep.
            schedule(agent, id, now.saturating_add(jitter(agent, *interval)), *interval);
            return;
        }
        case Protocol::Ws:
        case Protocol::Wss:
            unschedule(agent, id);
            set_share(st, id, std::nullopt, touched);
            return;
    }
}

// Brings the endpoint in line with the shortest share of each touched
// transport: first every transport that lost its interval is told none, then
// every one whose interval is new or differs is told it, each in transport order.
void settle_streams(agent::Agent& agent, KeepaliveState& st, const std::set<TransportId>& touched, Instant now) {
    // The set is ordered by transport, then interval, then account, so the lower bound of a zero
    // interval lands on the transport's shortest share: with shares of 30 s and 20 s it finds 20
    // s.
    const auto shortest = [&](TransportId transport) -> std::optional<Duration> {
        const auto it = st.stream_order.lower_bound({transport, Duration::zero(), AccountId{0}});
        if (it == st.stream_order.end() || std::get<0>(*it) != transport) return std::nullopt;
        return std::get<1>(*it);
    };
    for (TransportId transport : touched) {
        const auto old = st.stream_intervals.find(transport);
        if (old != st.stream_intervals.end() && !shortest(transport)) {
            st.stream_intervals.erase(old);
            agent.endpoint.set_keepalive_interval(transport, std::nullopt, now);
        }
    }
    for (TransportId transport : touched) {
        const std::optional<Duration> interval = shortest(transport);
        if (!interval) continue;
        // A fresh entry already holds the interval but the endpoint has not heard of it, so only
        // an old entry with an equal value is skipped.
        auto [old, fresh] = st.stream_intervals.try_emplace(transport, *interval);
        if (!fresh && old->second == *interval) continue;
        old->second = *interval;
        agent.endpoint.set_keepalive_interval(transport, *interval, now);
    }
}

}  // namespace

// Each call costs a full pass at the next sweep, because the revision is part of the basis; code
// that only reads uses find_state.
KeepaliveState& state_of(agent::Agent& agent) {
    KeepaliveState& st = own_state(agent);
    ++st.settings;
    return st;
}

const KeepaliveState* find_state(const agent::Agent& agent) { return agent.keepalive.get(); }

// Both bounds are accepted, and an empty interval passes unchecked.
Result<void, agent::UaError> set_interval(agent::Agent& agent, std::optional<Duration> interval, Instant now) {
    if (interval && (*interval < kShortestInterval || *interval > kLongestInterval)) {
        return fail(agent::UaError{agent::UaError::InvalidKeepalive{*interval}});
    }
    state_of(agent).interval = interval;
    // Cleared first, because placing keeps an entry whose interval is unchanged; this way every
    // scheduled account gets a new due time.
    clear_schedule(agent);
    reschedule(agent, now);
    return {};
}

// The remainder of r by 21 runs from 0 to 20, so the factor is 80 to 100. With 25 s and r = 5 the
// factor is 85 and the result 21.25 s. Splitting at 100 ns keeps the products small: 250 ns at 85
// gives 2 * 85 + 50 * 85 / 100 = 212 ns.
Duration jitter_with(Duration interval, std::uint32_t r) noexcept {
    const std::int64_t factor = 80 + static_cast<std::int64_t>(r % 21);
    const std::int64_t ns = interval.nanos();
    // Whole seconds and the rest apart, so no interval overflows the product.
    return Duration::from_nanos((ns / 100) * factor + (ns % 100) * factor / 100);
}

Duration jitter(agent::Agent& agent, Duration interval) {
    return jitter_with(interval, jitter::hex_value(agent.endpoint.new_identifier()));
}

// The old entry goes first: emplace would not replace it, and its time would stay behind in the
// ordered times.
void schedule(agent::Agent& agent, AccountId account, Instant at, Duration interval) {
    unschedule(agent, account);
    agent.keepalive_schedule.emplace(account, std::pair{at, interval});
    agent.keepalive_times.emplace(at, account);
}

void unschedule(agent::Agent& agent, AccountId account) {
    const auto found = agent.keepalive_schedule.find(account);
    if (found == agent.keepalive_schedule.end()) return;
    // The ordered times are keyed by due time and account, so the stored due time is needed to
    // find the entry.
    agent.keepalive_times.erase({found->second.first, account});
    agent.keepalive_schedule.erase(found);
}

void clear_schedule(agent::Agent& agent) {
    agent.keepalive_schedule.clear();
    agent.keepalive_times.clear();
}

// The change notes are taken and dropped, as every account is walked anyway and the next sweep
// need not repeat the work.
void reschedule(agent::Agent& agent, Instant now) {
    KeepaliveState& st = own_state(agent);
    (void)changed_accounts(agent, st);
    std::set<TransportId> touched;
    // Starts from every transport that had an interval or a share, so that one which loses its
    // last account here is still told none.
    for (const auto& [transport, interval] : st.stream_intervals) touched.insert(transport);
    for (const auto& [id, share] : st.stream_shares) touched.insert(share.first);
    st.stream_shares.clear();
    st.stream_order.clear();
    // Read through const, so that the accounts' notes stay empty.
    for (const auto& [id, a] : std::as_const(agent.accounts)) place(agent, st, id, now, touched);
    settle_streams(agent, st, touched, now);
    // Recorded last, so that the next sweep compares against the settings, transports and phase
    // this pass worked with.
    st.basis = basis_of(agent, st);
}

// The basis is tested before the notes are taken; on a mismatch, or on the first call when there
// is none, the full pass takes them itself. Changes the maps cannot name also lead to the full
// pass.
void reschedule_if_changed(agent::Agent& agent, Instant now) {
    KeepaliveState& st = own_state(agent);
    if (!st.basis || *st.basis != basis_of(agent, st)) {
        reschedule(agent, now);
        return;
    }
    const std::optional<std::vector<AccountId>> changed = changed_accounts(agent, st);
    if (!changed) {
        reschedule(agent, now);
        return;
    }
    std::set<TransportId> touched;
    for (AccountId id : *changed) place(agent, st, id, now, touched);
    settle_streams(agent, st, touched, now);
}

}  // namespace brenvo::keepalive
