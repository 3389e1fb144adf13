#pragma once
// Where an account's requests go when it names its server as a URI (RFC 3263):
// the endpoint's location machine says what to look up, the application answers,
// and the account follows the ordered targets, fails over to the next one,
// locates again when the answers' time to live runs out, and backs off after a
// location that failed.

#include <optional>
#include <vector>

#include "core/locate/locator.h"
#include "ua/agent.h"
#include "ua/text.h"

namespace brenvo::agent {

// What a LookupWanted event asks the application to look up.
struct DnsQuery {
    std::string name;
    locate::DnsRecordType type = locate::DnsRecordType::A;
};

}  // namespace brenvo::agent

namespace brenvo::locate {

using agent::AccountId;
using agent::Agent;

void start(Agent& agent, AccountId account, Instant now);
void advance(Agent& agent, AccountId account, Instant now);
// Feeds the application's answer; NoSuchAccount for an account the agent does not have.
Result<void, agent::UaError> account_looked_up(Agent& agent, AccountId account, std::string_view name,
                                               DnsRecordType type, DnsAnswer answer, Instant now);
// Moves to the next target and sends the REGISTER there; whether it went.
bool fail_over(Agent& agent, AccountId account, Instant now);
// The targets with the one in use first.
std::vector<SocketAddress> targets(const Agent& agent, AccountId account);
std::optional<Protocol> transport_for(const Agent& agent, AccountId account);
// A REGISTER that found no target: it waits in the account's entry, and location starts.
void wait_for_target(Agent& agent, AccountId account, bool unregister, Instant now);

// The timer pass: entries whose deadline came locate again.
void run_due(Agent& agent, Instant now);
// Inline, for the poll that asks for its next deadline again and again.
inline std::optional<Instant> next_deadline(const Agent& agent) { return agent.locate.earliest(); }

inline constexpr Duration kShortestTtl = Duration::from_secs(60);
inline constexpr Duration kLongestTtl = Duration::from_secs(86400);

}  // namespace brenvo::locate
