#pragma once
// The application's answer to a REFER the far end sent (RFC 3515): accept it
// and let this end place the call it names, accept it with a call the
// application placed itself, or refuse it. A REFER inside a call's dialog
// transfers that call; one outside any dialog is a referral with a dialog of
// its own made by the 202.

#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/result.h"
#include "base/time.h"
#include "ua/agent.h"

namespace brenvo::transfer {

// What the application gives the call an accepted transfer places: its
// headers, destination, transport and keep_all_forks (the target is the REFER's).
using TransferOptions = agent::PlaceRequest;

// 202, the "SIP/2.0 100 Trying" NOTIFY, and the new call; its handle.
Result<agent::CallHandle, agent::UaError> accept(agent::Agent& agent, agent::CallHandle id,
                                                 std::optional<SharedBytes> offer, const TransferOptions& options,
                                                 Instant now);

// 202 for a call's REFER whose transfer the application's own call `placed` carries out.
Result<void, agent::UaError> accept_placed(agent::Agent& agent, agent::CallHandle id, agent::CallHandle placed,
                                           Instant now);

// The REFER answered with the application's final status; no subscription follows.
Result<void, agent::UaError> reject(agent::Agent& agent, agent::CallHandle id, agent::StatusCode status,
                                    Instant now);

// Right after a 202: the subscription opens with "SIP/2.0 100 Trying" for an
// hour, or is done at once with Refer-Sub: false (RFC 4488).
void notify_trying(agent::Agent& agent, agent::CallHandle id, bool no_refer_sub, Instant now);

// Places the call the REFER asks for and links it to the subscription; a
// placing that fails ends the subscription with 503.
Result<agent::CallHandle, agent::UaError> place_transferred(agent::Agent& agent, agent::CallHandle id,
                                                            agent::AccountId account,
                                                            const refer::ReferRequest& request,
                                                            std::optional<SharedBytes> offer,
                                                            const TransferOptions& options, Instant now);

// Whether `id` names a referral whose REFER still waits for the application's answer.
bool referral_of(const agent::Agent& agent, agent::CallHandle id);

// The Contact of a request of the account: its live binding's GRUU, else its
// own contact; empty for an account that is gone.
std::string account_contact(const agent::Agent& agent, agent::AccountId account, Instant now);

}  // namespace brenvo::transfer
