#pragma once
// This end transfers a call: the REFER it sends in the call's dialog (RFC
// 3515), blind to a URI the application names or attended to the far end of
// another call with an embedded Replaces (RFC 3891, RFC 5589), and the
// consultation leg an attended transfer usually replaces.

#include <string>
#include <string_view>

#include "base/result.h"
#include "base/time.h"
#include "core/message/uri.h"
#include "ua/agent.h"

namespace brenvo::transfer {

// Sends REFER with the Refer-To text on the call and marks it outstanding.
Result<void, agent::UaError> send_refer(agent::Agent& agent, agent::CallHandle call, std::string_view refer_to,
                                        Instant now);

// Refer-To "<target>", the application's text unchanged.
Result<void, agent::UaError> refer_blind(agent::Agent& agent, agent::CallHandle call, const uri::Uri& target,
                                         Instant now);

// The Replaces value naming a dialog seen from its far end, escaped for a URI
// header: every byte but letters, digits and "-._~" as %XX.
std::string escape_replaces(std::string_view call_id, std::string_view remote_tag, std::string_view local_tag);

// Refer-To the far end of `other` with its dialog to replace; the REFER goes on `call`.
Result<void, agent::UaError> refer_attended(agent::Agent& agent, agent::CallHandle call, agent::CallHandle other,
                                            Instant now);

// Places a consultation leg from the call's account and pairs it with the call.
Result<agent::CallHandle, agent::UaError> consult(agent::Agent& agent, agent::CallHandle call,
                                                  const agent::PlaceRequest& options, Instant now);

}  // namespace brenvo::transfer
