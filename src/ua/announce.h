#pragma once
// Announced calls: the application says a call from a caller is about to reach
// an account (a push notification woke it), the account's registration is
// refreshed at once, and the call is paired with the announcement when it
// comes. A call may come first, so incoming calls are remembered for the
// announcement window and a late announcement claims the earliest that fits.
// The pump pairs arriving calls with waiting announcements by the same rule,
// and the timer pass reports the announcements no call met.

#include <cstdint>
#include <optional>
#include <utility>

#include "base/result.h"
#include "base/time.h"
#include "core/message/raw_message.h"
#include "core/message/uri.h"
#include "ua/agent.h"
#include "ua/text.h"

namespace brenvo::announce {

// (paired at once, the call's handle) or (false, the new announcement's id).
using Expected = std::pair<bool, std::uint32_t>;

// Announces a call from `caller` on the account; NoSuchAccount changes nothing.
Result<Expected, agent::UaError> expect_call(agent::Agent& agent, agent::AccountId account, uri::Uri caller,
                                             Instant now);
// Removes every waiting announcement with the id; true when one went.
bool forget(agent::Agent& agent, std::uint32_t id);

// An incoming call reported to the application, kept for the window.
void remember_call(agent::Agent& agent, agent::CallHandle call, std::optional<agent::AccountId> account,
                   const message::RawMessage& invite, Instant arrived);
// Whether an announcement has claimed the call; claiming marks it so.
bool claimed(const agent::Agent& agent, agent::CallHandle call) noexcept;
void claim(agent::Agent& agent, agent::CallHandle call) noexcept;
// Forgets the calls that arrived more than the window before `now`.
void drop_old(agent::Agent& agent, Instant now);

}  // namespace brenvo::announce
