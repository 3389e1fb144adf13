#pragma once
// Which accounts and transports get keep-alives, and how often. UDP accounts
// behind a NAT (or with their own interval) get the registrar keep-alive, a
// lone double CRLF the timer pass writes; TCP and TLS transports are pinged by
// the endpoint at the interval handed to it (RFC 5626 section 4.4.1); WS and
// WSS carry the WebSocket layer's own pings. Recomputed after every pump, for
// the accounts whose account or registration record was reached for change
// since the last time (the watched maps' notes), and for every account when
// anything the decision reads for all of them changed.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <tuple>

#include "base/result.h"
#include "ua/agent.h"
#include "ua/text.h"

namespace brenvo::keepalive {

using agent::AccountId;
using ua::TransportId;
using transport::Protocol;

// RFC 5626 section 4.4.2's suggestion, the interval at construction.
inline constexpr Duration kDefaultInterval = Duration::from_secs(25);
inline constexpr Duration kShortestInterval = Duration::from_secs(1);
inline constexpr Duration kLongestInterval = Duration::from_secs(120);

// What a rescheduling read for every account: the revisions of these settings
// and of the endpoint's transports, and the lifecycle phase.
struct Basis {
    std::uint64_t settings = 0;
    std::uint64_t transports = 0;
    agent::LifecyclePhase phase = agent::LifecyclePhase::Running;
    friend bool operator==(const Basis&, const Basis&) = default;
};

struct KeepaliveState {
    std::optional<Duration> interval = kDefaultInterval;  // none: the registrar keep-alive is off
    std::set<AccountId> nat;  // accounts known to be behind a NAT
    std::map<TransportId, Duration> stream_intervals;  // last handed to the endpoint
    std::uint64_t settings = 0;  // moved on by every state_of, whose caller may change the above
    std::optional<Basis> basis;  // of the last rescheduling
    // Each account's share of the stream intervals, and the same in order per
    // transport, so that a transport's shortest is read and not searched.
    std::map<AccountId, std::pair<TransportId, Duration>> stream_shares;
    std::set<std::tuple<TransportId, Duration, AccountId>> stream_order;
    // Where the rescheduling reads the accounts' and the registrations' notes.
    std::size_t accounts_reader = 0;
    std::size_t registrations_reader = 0;
};

// The state, for changing it: the next sweep reschedules.
KeepaliveState& state_of(agent::Agent& agent);
const KeepaliveState* find_state(const agent::Agent& agent);

// The stack interval; outside 1 s to 120 s it is refused and nothing changes.
Result<void, agent::UaError> set_interval(agent::Agent& agent, std::optional<Duration> interval, Instant now);
// Works out every account's keep-alive afresh.
void reschedule(agent::Agent& agent, Instant now);
// The sweep's step, with the same outcome as `reschedule`: works out afresh
// only the accounts whose account or registration record was reached for
// change since the last rescheduling, or every account when the settings, the
// endpoint's transports or the lifecycle phase changed; so a poll with nothing
// due walks no account, and one registration's refresh looks at one account.
void reschedule_if_changed(agent::Agent& agent, Instant now);

// The registrar keep-alive schedule and its ordered times, changed together.
void schedule(agent::Agent& agent, AccountId account, Instant at, Duration interval);
void unschedule(agent::Agent& agent, AccountId account);
void clear_schedule(agent::Agent& agent);
// The earliest registrar keep-alive, if any.
// Inline, for the poll that asks for its next deadline again and again.
inline std::optional<Instant> next_due(const agent::Agent& agent) {
    if (agent.keepalive_times.empty()) return std::nullopt;
    return agent.keepalive_times.begin()->first;
}
// The interval scaled to 80 to 100 %, in whole percent, from a fresh identifier.
Duration jitter(agent::Agent& agent, Duration interval);
// The same from a given draw r: interval * (80 + r mod 21) / 100.
Duration jitter_with(Duration interval, std::uint32_t r) noexcept;

}  // namespace brenvo::keepalive
