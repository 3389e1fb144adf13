#pragma once
// The Contact every message of a call carries, and this end's own session
// offers inside a call's dialog (hold, resume, ICE restart, codec change,
// readdressing, recording re-offers): one pending offer per call at a time.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "core/message/raw_message.h"
#include "core/sdp/model.h"
#include "ua/call/record.h"
#include "ua/text.h"

namespace brenvo::call {

// The call has an account, the account exists and has an instance identifier.
bool account_has_instance(const Agent& agent, CallHandle call) noexcept;

// The Contact value for any message of the call; empty for no such call.
// With an account: the account's contact with its +sip.instance parameter;
// without one (or once it is gone), the call's own stored Contact. The call's
// Contact parameters follow in every case.
std::string contact_header(const Agent& agent, CallHandle call, Instant now);

// Marks or unmarks this end as a conference focus (RFC 4579) in the call's
// Contact parameters; nothing is sent.
Result<void, agent::UaError> set_focus(Agent& agent, CallHandle call, bool on);

}  // namespace brenvo::call

namespace brenvo::registration {

// An account's own contact value: the contact URI in angle brackets, then
// ";+sip.instance=" with the instance URN in a quoted "<...>" (RFC 5626) when
// the account has one.
std::string instance_param(const agent::AccountRecord& account);

}  // namespace brenvo::registration

namespace brenvo::renegotiate {

// Bits 0-7 the hold flag the offer asks for, bits 8-15 whether it is a retry,
// bits 16-23 its purpose (0 media change, 1 hold or resume, 2 session refresh).
using ChangeMarker = std::uint32_t;

struct OfferRoute {
    message::Method::Tag method = message::Method::Tag::Invite;  // Invite or Update
    agent::DialogId dialog;
};

// Whether the call may offer now, and how: a re-INVITE when it is up, an
// UPDATE in an early dialog whose far end allows it.
Result<OfferRoute, agent::UaError> check_can_offer(const agent::Agent& agent, agent::CallHandle call);

// Sends the offer in the call's dialog and keeps it as the call's pending
// offer until its answer. The description is dropped on any failure, which
// leaves the call as it was.
Result<void, agent::UaError> send_offer(agent::Agent& agent, agent::CallHandle call,
                                        sdp::SessionDescription description, ChangeMarker marker,
                                        const std::vector<agent::HeaderField>& headers, Instant now);

}  // namespace brenvo::renegotiate
