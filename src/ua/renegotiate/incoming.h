#pragma once
// The far end's offers inside a call's dialog (RFC 3261 section 14.2, RFC
// 3311, RFC 3262): a re-INVITE or UPDATE, or a PRACK body, answered here at
// once when nothing the media layer decides has changed, otherwise kept as the
// call's waiting offer for the engine; crossing offers refused with 491 or 500.
// Also the pump's session-change stage, which routes those requests and the
// outcomes of this end's own changes.

#include "base/time.h"
#include "core/endpoint/types.h"
#include "core/message/raw_message.h"
#include "core/sdp/model.h"
#include "ua/agent.h"
#include "ua/pump.h"

namespace brenvo::renegotiate {

using agent::Agent;
using agent::CallHandle;

// The fixed Warning of a refused description: 399, agent brenvo, the quoted text.
inline constexpr std::string_view kUnreadableWarning = "399 brenvo \"the session description could not be read\"";

// An incoming re-INVITE (`transaction.invite`) or UPDATE on the call's dialog.
void handle_offer(Agent& agent, CallHandle call, agent::ServerTransaction transaction,
                  const agent::RawMessage& request, Instant now);

// An offer that came in a PRACK, already read.
void answer_offer(Agent& agent, CallHandle call, endpoint::SlotHandle prack, endpoint::ProvisionalId provisional,
                  sdp::SessionDescription offer, const agent::RawMessage& request, Instant now);

// Keeps the offer as the call's waiting offer (replacing one kept before) and queues Reoffer.
void hand_to_application(Agent& agent, CallHandle call, agent::ServerTransaction transaction,
                         sdp::SessionDescription offer, std::uint32_t answer_route,
                         std::optional<endpoint::ProvisionalId> provisional, const agent::RawMessage& request);

// 200 with Allow and the answer on a PRACK's transaction, then the INVITE's
// 2xx parked behind that PRACK.
void respond_with_sdp(Agent& agent, CallHandle call, endpoint::SlotHandle prack, const std::string& answer,
                      Instant now);

// The pump's session-change and renegotiation stages: re-INVITEs and UPDATEs
// of a call's dialog, the outcomes of the calls' own re-INVITEs and UPDATEs.
agent::Passed on_endpoint_event(Agent& agent, agent::EndpointEvent event, Instant now);

// Sweep step: waiting offers held on a non-INVITE server transaction that can
// no longer answer are dropped (a PRACK's releases the parked 2xx); then the
// waiting holds run.
void settle_waiting_offers(Agent& agent, Instant now);

}  // namespace brenvo::renegotiate
