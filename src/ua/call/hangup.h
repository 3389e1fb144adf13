#pragma once
// Ending calls. Hanging up sends what the call's state needs: a 486 to an
// incoming call never answered, a CANCEL for an INVITE of ours without a final
// answer, a BYE in an established dialog. `call::end` is the last step of every
// call, whatever ended it, and the only place that queues CallEnded. Sends of
// the agent's own that fail only for want of a stream transport wait on the
// transport-wait list instead of being lost.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "core/message/builder.h"
#include "ua/call/record.h"
#include "ua/reason.h"
#include "ua/text.h"

namespace brenvo::call {

using agent::HeaderField;
using agent::RawMessage;
using agent::StatusCode;
using agent::UaError;

// The application's hang-up: the call's own header fields, no Reason values.
Result<void, UaError> hangup(Agent& agent, CallHandle call, Instant now);
// The same with Reason values: a refusal carries only the Q.850 ones, a CANCEL
// or BYE all of them (at most one per protocol).
Result<void, UaError> hangup_for(Agent& agent, CallHandle call, std::span<const reason::Reason> reasons, Instant now);
Result<void, UaError> hangup_core(Agent& agent, CallHandle call, std::vector<HeaderField> headers,
                                  std::span<const reason::Reason> reasons, Instant now);
// The agent's own hang-up: no header fields, no Reason values, no caller to
// tell. A BYE that needs a stream transport waits for one.
void hangup_internal(Agent& agent, CallHandle call, Instant now);

// Marks the call Terminated, queues CallEnded with the kept end request and
// causes (or the response's Reason values when none are kept), releases the
// call's partners, hands its INVITE to a fork sibling or to the confirmed-INVITE
// table, and removes the call and every entry that names it. A call that is gone
// or already Terminated is left alone.
void end(Agent& agent, CallHandle call, agent::CallEndCause cause, std::optional<StatusCode> status,
         std::optional<RawMessage> response, Instant now);

// A request inside the call's dialog that reports to the far end (a transfer's
// NOTIFY): tracked for the call when it leaves, kept whole while no stream
// transport can carry it, dropped on any other failure.
void send_in_dialog(Agent& agent, CallHandle call, agent::DialogId dialog, std::string event,
                    builder::DialogRequestSpec request, Instant now);

// The hang-up an answered call owes until its 2xx is acknowledged (RFC 3261
// section 15): the BYE goes on the ACK, or when the ACK never comes.
struct OwedHangUp {
    std::vector<HeaderField> headers;
    std::vector<reason::Reason> reasons;
};
// Sends the owed BYE of a call whose ACK has just arrived; false when none is owed.
bool settle_owed_hangup(Agent& agent, CallHandle call, Instant now);

// What an ended call leaves for its end-of-call quality report.
struct EndedIdentity {
    std::shared_ptr<const agent::CallIdentity> identity;
    agent::AccountId account = 0;
    bool incoming = false;
};
// The most identities of ended calls kept for their quality reports.
inline constexpr std::size_t kEndedIdentities = 32;

}  // namespace brenvo::call

namespace brenvo::dialog {

// A BYE in the dialog with an optional Reason; waits for a stream transport
// when it needs one (without its Reason); tells no call and tracks nothing.
void send_bye(agent::Agent& agent, agent::DialogId dialog, std::optional<reason::Reason> reason, Instant now);

}  // namespace brenvo::dialog
