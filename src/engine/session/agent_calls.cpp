/*
 * Carries call operations to the SIP agent and brings the agent's events back to the media
 * sessions. Methods of AgentCalls forward to free functions over one shared agent, and failures
 * leave as AgentError. In the other direction the hook set by wire_media_sessions narrows an agent
 * event to a CallEvent, then hands it to the session handling and after that to siprec. The hook
 * builds a new AgentCalls for each event, so place_request and the identifier generator do not
 * carry over from one event to the next.
 */
#include "engine/session/agent_calls.h"

#include <array>
#include <utility>

#include "core/message/raw_message.h"
#include "engine/engine.h"
#include "engine/session/siprec.h"
#include "ua/accounts.h"
#include "ua/agent.h"
#include "ua/call/answer.h"
#include "ua/call/caller_info.h"
#include "ua/call/hangup.h"
#include "ua/call/place.h"
#include "ua/reason.h"
#include "ua/transfer/accept.h"
#include "ua/renegotiate/hold.h"
#include "ua/renegotiate/session.h"

namespace brenvo::engine::session {
namespace {

namespace ua = ::brenvo::agent;

// Passes a success through and converts only the error. The void case needs its own branch because
// such a result holds no value to move out.
template <typename T>
Result<T, AgentError> mapped(Result<T, ua::UaError> r) {
    if (!r) return fail(agent_error_of(r.error()));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*r);
    }
}

// For errors raised in this adapter itself, so that they get the same code and text as those the
// agent returns.
AgentError refusal(ua::UaError error) { return agent_error_of(error); }

SharedBytes shared(const std::string& text) { return SharedBytes(as_bytes(text)); }

// The body of a message with its Content-Type; none when it has no body.
std::optional<SipBody> body_of(const message::RawMessage& m) {
    if (m.body_length() == 0) return std::nullopt;
    SipBody body;
    // Without the header the body is still returned, with content_type left at its default.
    if (auto type = message::header_value(m, message::HeaderName::Tag::ContentType)) body.content_type = *type;
    const std::string_view bytes = m.body();
    // The bytes are copied, so they stay valid after the message is gone.
    body.bytes.assign(bytes.begin(), bytes.end());
    return body;
}

// A missing message and a message without a body both come out as nullopt; a caller that must tell
// them apart has to check the message itself.
std::optional<SipBody> body_of(const std::optional<message::RawMessage>& m) {
    if (!m) return std::nullopt;
    return body_of(*m);
}

}  // namespace

// The code is the position of the alternative in UaError's variant, so reordering or inserting
// alternatives there changes the numbers the application sees.
AgentError agent_error_of(const ::brenvo::agent::UaError& error) {
    return AgentError{static_cast<std::uint8_t>(error.value.index()), error.message()};
}

Result<std::uint32_t, AgentError> AgentCalls::place(std::uint32_t account, CallOptions options, Instant now) {
    // Placing needs place_request to be set beforehand; without it the call is refused before the
    // agent is touched.
    if (!place_request) return fail(refusal(ua::UaError{ua::UaError::NoSuchCall{}}));
    // A copy is filled in, so the additions below do not leak into a later call placed from the
    // same place_request. Extra headers go after the ones it already has.
    ua::PlaceRequest request = *place_request;
    for (auto& field : options.extra_headers) request.headers.push_back(std::move(field));
    // An empty body leaves the offer already in the request standing; absent recording metadata is
    // treated the same way below.
    if (!options.body.view().empty()) request.offer = std::move(options.body);
    if (options.recording_metadata) request.recording_metadata = std::move(options.recording_metadata);
    return mapped(call::place(agent_, account, request, now));
}

// Unlike place, this works without a place_request and then starts from default options.
Result<std::uint32_t, AgentError> AgentCalls::accept_transfer(std::uint32_t referral, CallOptions options,
                                                          Instant now) {
    // The target is the REFER's; the rest of the new INVITE is the application's.
    transfer::TransferOptions request = place_request.value_or(transfer::TransferOptions{});
    for (auto& field : options.extra_headers) request.headers.push_back(std::move(field));
    std::optional<SharedBytes> offer;
    // The offer travels as a separate argument here, and an empty body means none is passed.
    if (!options.body.view().empty()) offer = std::move(options.body);
    return mapped(transfer::accept(agent_, referral, std::move(offer), request, now));
}

// A REFER inside a call's dialog transfers that call; one outside any dialog
// (a referral) came on no call and belongs to the account it arrived for.
std::optional<std::uint32_t> AgentCalls::referral_call(std::uint32_t referral) const {
    if (agent_.calls.count(referral) != 0) return referral;
    return std::nullopt;
}

std::optional<std::uint32_t> AgentCalls::referral_account(std::uint32_t referral) const {
    // Calls are looked up before referrals, so a number present in both resolves to the call's
    // account.
    if (agent_.calls.count(referral) != 0) return call::account_of(agent_, referral);
    const auto found = agent_.referrals.find(referral);
    // A number known neither as a call nor as a referral has no account.
    if (found == agent_.referrals.end()) return std::nullopt;
    return found->second.account;
}

Result<void, AgentError> AgentCalls::answer(std::uint32_t call_id, std::optional<std::string> body, Instant now) {
    // No body is passed on as an empty SharedBytes, not as a missing argument.
    return mapped(call::answer(agent_, call_id, body ? shared(*body) : SharedBytes(), now));
}

Result<void, AgentError> AgentCalls::ring(std::uint32_t call_id, std::string body, Instant now) {
    return mapped(call::ring(agent_, call_id, shared(body), now));
}

Result<void, AgentError> AgentCalls::reject(std::uint32_t call_id, std::uint16_t status, Instant now) {
    return mapped(call::reject(agent_, call_id, status, now));
}

bool AgentCalls::has_offer(std::uint32_t call_id) const { return call::has_offer(agent_, call_id); }

// Builds the error to return and changes nothing in the call.
AgentError AgentCalls::wrong_state(std::uint32_t call_id) const {
    const std::uint8_t state = call::state(agent_, call_id);
    // The state arrives as a raw byte. One above Terminated is not cast but reported as
    // EarlyMedia.
    const auto read = state > static_cast<std::uint8_t>(ua::CallState::Terminated) ? ua::CallState::EarlyMedia
                                                                                   : static_cast<ua::CallState>(state);
    return refusal(ua::UaError{ua::UaError::WrongState{read}});
}

bool AgentCalls::peer_supports_100rel(std::uint32_t call_id) const {
    return call::peer_supports_100rel(agent_, call_id);
}

bool AgentCalls::call_signalling_secure(std::uint32_t call_id) const {
    // Only the value 1 counts as yes; whatever else the agent answers reads as false.
    return call::signalling_secure(agent_, call_id) == 1;
}

bool AgentCalls::account_signalling_secure(std::uint32_t account) const {
    const ua::AccountRecord* a = accounts::find(agent_, account);
    // An unknown account and one with no stream protocol recorded both give false.
    if (!a || !a->stream_protocol) return false;
    return *a->stream_protocol == transport::Protocol::Tls || *a->stream_protocol == transport::Protocol::Wss;
}

Result<void, AgentError> AgentCalls::accept_session(std::uint32_t call_id, std::string body, Instant now) {
    return mapped(call::accept_session(agent_, call_id, body, now));
}

Result<void, AgentError> AgentCalls::reject_session(std::uint32_t call_id, std::uint16_t status, Instant now) {
    return mapped(call::reject_session(agent_, call_id, status, now));
}

Result<void, AgentError> AgentCalls::reoffer(std::uint32_t call_id, std::string body, Instant now) {
    return mapped(renegotiate::reoffer(agent_, call_id, body, now));
}

Result<void, AgentError> AgentCalls::reoffer_for_recording(std::uint32_t leg, std::string body, Instant now) {
    return mapped(renegotiate::reoffer_for_recording(agent_, leg, body, now));
}

Result<void, AgentError> AgentCalls::send_recording_metadata(std::uint32_t leg, const RecordingMetadata& metadata,
                                                             Instant now) {
    return mapped(renegotiate::update_recording_metadata(agent_, leg, metadata, now));
}

Result<void, AgentError> AgentCalls::hangup_for(std::uint32_t call_id, SipReason reason, Instant now) {
    // The agent takes a list of reasons, so the single one is wrapped in an array that lives until
    // the call returns. The parameter has the same name as the namespace, which works because
    // lookup before :: ignores variables.
    const std::array<reason::Reason, 1> reasons{reason::sip(reason.cause, reason.text)};
    return mapped(call::hangup_for(agent_, call_id, reasons, now));
}

Result<void, AgentError> AgentCalls::hangup(std::uint32_t call_id, Instant now) {
    return mapped(call::hangup(agent_, call_id, now));
}

std::optional<CallIdentity> AgentCalls::identity(std::uint32_t call_id) const {
    const auto found = call::identity(agent_, call_id);
    if (!found) return std::nullopt;
    return CallIdentity{found->from_uri, found->from_display, found->to_uri};
}

std::uint8_t AgentCalls::direction(std::uint32_t call_id) const { return call::direction(agent_, call_id); }

// The value changes type on the way, so mapped does not fit. True means the report was sent; false
// is still a success, with some other outcome than Sent.
Result<bool, AgentError> AgentCalls::publish_quality_report(std::uint32_t call_id,
                                                            const quality_report::QualitySummary& summary,
                                                            Instant now) {
    auto published = quality_report::publish(agent_, call_id, summary, now);
    if (!published) return fail(agent_error_of(published.error()));
    return *published == quality_report::Outcome::Sent;
}

std::optional<std::uint32_t> AgentCalls::account_of(std::uint32_t call_id) const {
    return call::account_of(agent_, call_id);
}

endpoint::IdentifierGenerator& AgentCalls::identifiers() {
    // Created on first use from one identifier drawn from the agent's endpoint; later calls return
    // the same generator, and the reference is good only while this object lives.
    if (!identifiers_) identifiers_ = endpoint::identifier_generator_from(agent_.endpoint.next_identifier());
    return *identifiers_;
}

// Gives nullopt for an event the media sessions have no use for, and on_agent_event then stops
// there. A new kind of call event needs its own branch below, otherwise it is dropped without an
// error.
std::optional<CallEvent> call_event_of(const agent::AgentEvent& event) {
    if (!event.source) {
        // A digit the engine was handed without the agent's record still counts.
        if (const auto* digit = event.get<agent::events::DtmfReceived>()) {
            return call_events::DtmfReceived{digit->call.value, static_cast<char>(digit->digit), digit->held_ms};
        }
        return std::nullopt;
    }
    return std::visit(
        [](const auto& e) -> std::optional<CallEvent> {
            using E = std::decay_t<decltype(e)>;
            // The choice is made at compile time because each branch reads fields that only its
            // own event type has; a plain if would not compile.
            if constexpr (std::is_same_v<E, ua::ev::IncomingCall>) {
                return call_events::IncomingCall{e.call, e.account, body_of(e.request)};
            } else if constexpr (std::is_same_v<E, ua::ev::CallProgress>) {
                return call_events::CallProgress{e.call, body_of(e.response)};
            } else if constexpr (std::is_same_v<E, ua::ev::CallForked>) {
                return call_events::CallForked{e.call, e.sibling};
            } else if constexpr (std::is_same_v<E, ua::ev::CallConfirmed>) {
                // The second field says whether a response came at all, since body_of gives
                // nullopt both for no response and for one without a body.
                return call_events::CallConfirmed{e.call, e.response.has_value(), body_of(e.response)};
            } else if constexpr (std::is_same_v<E, ua::ev::SessionChanged>) {
                // Bit 0 is a hold by this end and bit 1 a hold by the far end: 0 is none, 2 is
                // remote only, 3 is both.
                const std::uint8_t hold = static_cast<std::uint8_t>((e.hold.local ? 1 : 0) | (e.hold.remote ? 2 : 0));
                return call_events::SessionChanged{e.call, hold, e.local, e.remote};
            } else if constexpr (std::is_same_v<E, ua::ev::Reoffer>) {
                return call_events::Reoffer{e.call, body_of(e.request)};
            } else if constexpr (std::is_same_v<E, ua::ev::SessionChangeFailed>) {
                return call_events::SessionChangeFailed{e.call, e.retry_in};
            } else if constexpr (std::is_same_v<E, ua::ev::CallEnded>) {
                return call_events::CallEnded{e.call};
            } else if constexpr (std::is_same_v<E, ua::ev::DtmfReceived>) {
                return call_events::DtmfReceived{e.call, e.digit, e.held_ms};
            } else if constexpr (std::is_same_v<E, ua::ev::CallReplaced>) {
                return call_events::CallReplaced{e.call, e.replaced};
            } else {
                // Reached by the agent's remaining event types.
                return std::nullopt;
            }
        },
        *event.source);
}

// Both consumers get the same converted event and the same time. The order matters to siprec,
// which runs after the session handling and so sees whatever state that left in the engine.
void on_agent_event(Engine& engine, const agent::AgentEvent& event, CallOperations& calls, Instant now) {
    const std::optional<CallEvent> call_event = call_event_of(event);
    if (!call_event) return;
    handle_agent_event(engine, *call_event, calls, now);
    siprec::follow_event(engine, *call_event, calls, now);
}

// The hook keeps a reference to the agent, so the agent must outlive the hook's last use. Setting
// it replaces a session_hook installed earlier.
void wire_media_sessions(Engine& engine, ::brenvo::agent::Agent& agent) {
    engine.session_hook = [&agent](Engine& e, const agent::AgentEvent& event, agent::AgentView&, Instant now) {
        // This adapter lives on the stack for one event; the handlers must not keep a reference to
        // it past their return.
        AgentCalls calls(agent);
        on_agent_event(e, event, calls, now);
    };
}

}  // namespace brenvo::engine::session
