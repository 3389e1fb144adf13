#include "ua/keepalive.h"

#include <utility>

#include "ua/lifecycle.h"

namespace brenvo::keepalive {

namespace {

using agent::LifecyclePhase;
using agent::RegistrationState;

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
    std::optional<Duration> interval = a.keepalive;
    if (!interval && a.registers && protocol == Protocol::Udp && st.nat.count(id) != 0) interval = st.interval;
    if (a.registers) {
        const auto r = agent.registrations.find(id);
        if (r == agent.registrations.end() || r->second.unregister || !binding_live(r->second.state)) {
            return std::nullopt;
        }
    }
    return interval;
}

KeepaliveState& own_state(agent::Agent& agent) {
    if (!agent.keepalive) agent.keepalive = agent::hold(std::make_unique<KeepaliveState>());
    return *agent.keepalive;
}

Basis basis_of(const agent::Agent& agent, const KeepaliveState& st) {
    return Basis{agent.accounts.revision(), agent.registrations.revision(), st.settings,
                 agent.endpoint.transports_revision(), lifecycle::phase(agent)};
}

}  // namespace

KeepaliveState& state_of(agent::Agent& agent) {
    KeepaliveState& st = own_state(agent);
    ++st.settings;
    return st;
}

const KeepaliveState* find_state(const agent::Agent& agent) { return agent.keepalive.get(); }

Result<void, agent::UaError> set_interval(agent::Agent& agent, std::optional<Duration> interval, Instant now) {
    if (interval && (*interval < kShortestInterval || *interval > kLongestInterval)) {
        return fail(agent::UaError{agent::UaError::InvalidKeepalive{*interval}});
    }
    state_of(agent).interval = interval;
    clear_schedule(agent);
    reschedule(agent, now);
    return {};
}

Duration jitter_with(Duration interval, std::uint32_t r) noexcept {
    const std::int64_t factor = 80 + static_cast<std::int64_t>(r % 21);
    const std::int64_t ns = interval.nanos();
    // Whole seconds and the rest apart, so no interval overflows the product.
    return Duration::from_nanos((ns / 100) * factor + (ns % 100) * factor / 100);
}

Duration jitter(agent::Agent& agent, Duration interval) {
    return jitter_with(interval, jitter::hex_value(agent.endpoint.new_identifier()));
}

void schedule(agent::Agent& agent, AccountId account, Instant at, Duration interval) {
    unschedule(agent, account);
    agent.keepalive_schedule.emplace(account, std::pair{at, interval});
    agent.keepalive_times.emplace(at, account);
}

void unschedule(agent::Agent& agent, AccountId account) {
    const auto found = agent.keepalive_schedule.find(account);
    if (found == agent.keepalive_schedule.end()) return;
    agent.keepalive_times.erase({found->second.first, account});
    agent.keepalive_schedule.erase(found);
}

void clear_schedule(agent::Agent& agent) {
    agent.keepalive_schedule.clear();
    agent.keepalive_times.clear();
}

std::optional<Instant> next_due(const agent::Agent& agent) {
    if (agent.keepalive_times.empty()) return std::nullopt;
    return agent.keepalive_times.begin()->first;
}

void reschedule(agent::Agent& agent, Instant now) {
    KeepaliveState& st = own_state(agent);
    std::map<TransportId, Duration> streams;
    // Read through const, so that the accounts' revision stays what the basis records.
    for (const auto& [id, a] : std::as_const(agent.accounts)) {
        std::optional<endpoint::TransportInfo> info;
        if (a.flow_transport) info = agent.endpoint.transport_info(*a.flow_transport);
        const std::optional<Protocol> protocol = info ? std::optional<Protocol>(info->protocol) : std::nullopt;
        const std::optional<Duration> interval = interval_for(agent, st, id, a, protocol);
        if (!interval || !protocol) {
            unschedule(agent, id);
            continue;
        }
        switch (*protocol) {
            case Protocol::Tcp:
            case Protocol::Tls: {
                unschedule(agent, id);
                auto [it, fresh] = streams.emplace(*a.flow_transport, *interval);
                if (!fresh && *interval < it->second) it->second = *interval;
                break;
            }
            case Protocol::Udp: {
                const auto found = agent.keepalive_schedule.find(id);
                if (found != agent.keepalive_schedule.end() && found->second.second == *interval) break;
                schedule(agent, id, now.saturating_add(jitter(agent, *interval)), *interval);
                break;
            }
            case Protocol::Ws:
            case Protocol::Wss: unschedule(agent, id); break;
        }
    }
    for (const auto& [transport, interval] : st.stream_intervals) {
        if (streams.count(transport) == 0) agent.endpoint.set_keepalive_interval(transport, std::nullopt, now);
    }
    for (const auto& [transport, interval] : streams) {
        const auto old = st.stream_intervals.find(transport);
        if (old == st.stream_intervals.end() || old->second != interval) {
            agent.endpoint.set_keepalive_interval(transport, interval, now);
        }
    }
    st.stream_intervals = std::move(streams);
    st.basis = basis_of(agent, st);
}

void reschedule_if_changed(agent::Agent& agent, Instant now) {
    const KeepaliveState* st = find_state(agent);
    if (st != nullptr && st->basis && *st->basis == basis_of(agent, *st)) return;
    reschedule(agent, now);
}

}  // namespace brenvo::keepalive
