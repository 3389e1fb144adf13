#pragma once
// When this end's own session changes go out: hold and resume (RFC 3264
// section 8.4), remembered while another exchange runs and sent once it ends;
// the engine's re-offers; and the retry of a change refused with 491 once its
// random wait is over (RFC 3261 section 14.1), run by the agent's timer pass.

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "base/time.h"
#include "core/sdp/model.h"
#include "ua/agent.h"
#include "ua/recording_metadata.h"

namespace brenvo::renegotiate {

using agent::Agent;
using agent::CallHandle;
using agent::UaError;

// The call has no pending offer, no far-end offer waiting and no answer due in an ACK.
bool idle(const agent::CallRecord& call) noexcept;

// Puts the call on hold (true) or takes it off. Success means the wanted state
// holds already, is on its way, or goes out when the running exchange ends.
Result<void, UaError> set_hold(Agent& agent, CallHandle call, bool hold, Instant now);

// Starts the holds and resumes of calls whose exchange has ended; a failure
// is the call's SessionChangeFailed without a status.
void run_waiting_hold(Agent& agent, Instant now);

// Sends the call's refused change again: put off again while the far end's
// exchange runs, rebuilt when stale (a hold) or failed (a media change), a
// session refresh handed back to the session timer.
void retry_change(Agent& agent, CallHandle call, Instant now);

// The timer pass's share: every call whose retry deadline is at or before `now`.
void run_due_retries(Agent& agent, Instant now);
// Inline, for the poll that asks for its next deadline again and again.
inline std::optional<Instant> next_retry(const Agent& agent) noexcept {
    if (agent.change_retries.empty()) return std::nullopt;
    return agent.change_retries.begin()->first;
}

// The engine's own change of the session (ICE restart, codec change, readdressing).
Result<void, UaError> reoffer(Agent& agent, CallHandle call, std::string_view offer, Instant now);
// The same for a recording-server leg: the offer's directions are kept.
Result<void, UaError> reoffer_for_recording(Agent& agent, CallHandle call, std::string_view offer, Instant now);

// New recording metadata for a call to a recording server (RFC 7865), kept on
// the call and sent with a re-offer of the current session; during a running
// exchange it is kept for the next offer and the answer is ChangeInProgress.
Result<void, UaError> update_recording_metadata(Agent& agent, CallHandle call, const RecordingMetadata& metadata,
                                                Instant now);

// Stores the description as the call's pending offer, not in flight, with the
// marker's hold, retry and purpose bytes and stale clear (an older one is
// dropped); the call's dialog.
std::optional<agent::DialogId> set_pending_offer(agent::CallRecord& call, sdp::SessionDescription description,
                                                 std::uint32_t marker);

}  // namespace brenvo::renegotiate

namespace brenvo::call {

Result<void, agent::UaError> hold(agent::Agent& agent, CallHandle call, Instant now);
Result<void, agent::UaError> resume(agent::Agent& agent, CallHandle call, Instant now);

}  // namespace brenvo::call
