#pragma once
// Forked answers to a placed call's INVITE (RFC 3261 sections 12.1.2 and
// 13.2.2.4): which call a response of a given dialog belongs to, the sibling
// call made for each further dialog, and what becomes of a 2xx from another
// dialog once one fork has answered.

#include <optional>

#include "base/time.h"
#include "core/endpoint/types.h"
#include "ua/call/record.h"

namespace brenvo::call {

// The call of a provisional, reliable provisional or 2xx response of an INVITE
// (or a CANCEL race): the call itself, the sibling of that dialog, a new sibling
// for a new dialog (CallForked), or none once another fork has answered.
std::optional<CallHandle> for_invite_response(Agent& agent, agent::RequestKey invite,
                                              std::optional<agent::DialogId> dialog);

// A 2xx from a dialog other than the one that answered first: acknowledged
// and hung up with "Call completed elsewhere" (RFC 3326); no call is made.
void other_fork_answer(Agent& agent, const endpoint::event::Established& established, Instant now);

}  // namespace brenvo::call
