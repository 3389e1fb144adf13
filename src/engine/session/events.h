#pragma once
// The media session's side of every call event: records made and copied, the
// far end's descriptions stored and applied, re-offers answered, pending
// changes committed or dropped, the SRTP-policy hang-up, the fork re-key, SIP
// INFO digits, and the call's media taken apart when it ends.
//
// The events arrive as CallEvent: the members the media sessions read of the
// agent's call events, which the agent's adapter fills when it hands them on.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/time.h"
#include "engine/session/call_ops.h"
#include "engine/session/call_session.h"

namespace brenvo::engine {
struct Engine;
}

namespace brenvo::engine::session {

// A message body with its Content-Type text.
struct SipBody {
    std::string content_type;
    std::vector<std::uint8_t> bytes;
};

namespace call_events {
struct IncomingCall {
    std::uint32_t call = 0;
    std::optional<std::uint32_t> account;
    std::optional<SipBody> body;  // the INVITE's
};
struct CallProgress {
    std::uint32_t call = 0;
    std::optional<SipBody> body;  // the provisional response's
};
struct CallForked {
    std::uint32_t call = 0;
    std::uint32_t sibling = 0;
};
struct CallConfirmed {
    std::uint32_t call = 0;
    bool with_response = false;   // the 2xx, present when this end sent the INVITE
    std::optional<SipBody> body;  // its body
};
struct SessionChanged {
    std::uint32_t call = 0;
    std::uint8_t hold = 0;  // bit 0 this end holds, bit 1 the far end
    std::optional<std::string> local;
    std::optional<std::string> remote;
};
struct Reoffer {
    std::uint32_t call = 0;
    std::optional<SipBody> body;
};
struct SessionChangeFailed {
    std::uint32_t call = 0;
    std::optional<Duration> retry_in;
};
struct CallEnded {
    std::uint32_t call = 0;
};
struct DtmfReceived {
    std::uint32_t call = 0;
    char digit = 0;
    std::optional<std::uint32_t> held_ms;
};
// `call` took the place of `replaced` (a transfer's new call, RFC 3891).
struct CallReplaced {
    std::uint32_t call = 0;
    std::uint32_t replaced = 0;
};
}  // namespace call_events

using CallEvent = std::variant<call_events::IncomingCall, call_events::CallProgress, call_events::CallForked,
                               call_events::CallConfirmed, call_events::SessionChanged, call_events::Reoffer,
                               call_events::SessionChangeFailed, call_events::CallEnded, call_events::DtmfReceived,
                               call_events::CallReplaced>;

void handle_agent_event(Engine& engine, const CallEvent& event, CallOperations& calls, Instant now);
void apply_response_answer(Engine& engine, std::uint32_t call_id, const std::optional<SipBody>& body, Instant now);

// The ICE terms an answer to a re-offer carries (new ones when the far end restarted).
Result<std::optional<LocalIceParameters>, CallMediaError> answer_ice_parameters(Engine& engine, std::uint32_t call_id,
                                                                                IceMode mode,
                                                                                const sdp::SessionDescription& offer,
                                                                                Instant now);
void store_ice_parameters(Engine& engine, std::uint32_t call_id, std::optional<LocalIceParameters> parameters);
// The old parameters with fresh credentials, and the given candidates when there are any.
Result<LocalIceParameters, CallMediaError> renew_ice_parameters(LocalIceParameters old,
                                                                endpoint::IdentifierGenerator& generator,
                                                                std::optional<std::vector<ice::IceCandidate>> candidates);
// Hands credentials to a media's ICE state (none clears a restart's new ones).
void apply_ice_credentials(call_media::CallIce& ice, const std::optional<LocalIceParameters>& parameters);

// The RFC 4733 event code of a digit carried by SIP INFO (0 for any other character).
std::uint8_t info_digit_event(char digit) noexcept;

}  // namespace brenvo::engine::session
