#pragma once
// The timer pass every poll runs first, and the earliest time the agent wants
// to be polled again. Each phase collects the numbers of the due records
// before it acts on any, because every action may add, change or remove
// records of any map.

#include <optional>

#include "ua/agent.h"

namespace brenvo::agent {

void handle_timeout(Agent& agent, Instant now);
// None when nothing is pending anywhere. Changes nothing.
std::optional<Instant> next_deadline(const Agent& agent);

inline constexpr StatusCode kReferralLapsed = 408;

}  // namespace brenvo::agent
