#pragma once
// Placing a call: the checks on the request, where the INVITE goes and who it
// comes from, the call record in `Calling`, and the INVITE itself with every
// header field the stack writes. What happens to the INVITE afterwards is the
// outcome code's (ua/call/outcome.h, fork.h, redirect.h, requests.h).

#include <string_view>

#include "base/result.h"
#include "base/time.h"
#include "ua/call/record.h"
#include "ua/text.h"

namespace brenvo::call {

// RFC 3323 section 4.1.1.3: the From of a call placed with privacy.
inline constexpr std::string_view kAnonymousFrom = "\"Anonymous\" <sip:anonymous@anonymous.invalid>";
// What the INVITE lists in Supported before any option the account adds.
inline constexpr std::string_view kInviteSupported = "timer, replaces";

// Checks the request, builds the record and sends the first INVITE; gives the
// new call's handle. On any failure nothing is left behind.
Result<CallHandle, agent::UaError> place(Agent& agent, agent::AccountId account, const agent::PlaceRequest& request,
                                         Instant now);

// Builds and sends an INVITE of an existing call (the first one, or a new one
// after a redirection or a 422) and binds the call to its transaction.
Result<void, agent::UaError> send_invite(Agent& agent, agent::AccountId account, const agent::PlaceRequest& request,
                                         CallHandle call, Instant now);

}  // namespace brenvo::call
