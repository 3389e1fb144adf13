/*
 * Answers the far end's requests inside a dialog, reports a call's session to the application, and
 * adjusts the headers that go with such traffic. respond_in_dialog picks the endpoint call by the
 * kind of the request key and, after a 2xx to a re-INVITE, leaves the call waiting for its ACK.
 * The other functions stand alone: one queues an event from the call record, one edits a header
 * list in place, and one builds a refusal that its caller must send.
 */
#include "ua/call/in_dialog_answer.h"

#include "core/sdp/write.h"
#include "ua/call/record.h"
#include "ua/contact.h"

namespace brenvo::call {

using agent::UaError;
using Kind = agent::RequestKey::Kind;

Result<void, UaError> respond_in_dialog(agent::Agent& agent, agent::CallHandle call, const agent::RequestKey& request,
                                        const builder::ResponseSpec& spec, Instant now) {
    switch (request.kind) {
        case Kind::InviteClient:
        case Kind::NonInviteClient: return fail(UaError{UaError::CannotRenegotiate{}});
        case Kind::InviteServer: {
            // Only a 2xx gains the gruu option and starts a wait for the ACK: 200 and 299 count,
            // 300 does not.
            const bool success = spec.status.value >= 200 && spec.status.value <= 299;
            Result<std::optional<agent::DialogId>, endpoint::RespondError> sent =
                (success && account_has_instance(agent, call))
                    ? agent.endpoint.respond_invite(
                          request.slot,
                          builder::response_add_header(spec, message::HeaderName::Tag::Supported, "gruu"), now)
                    : agent.endpoint.respond_invite(request.slot, spec, now);
            if (!sent) return fail(UaError{UaError::Respond{std::move(sent).error()}});
            // This comes after the error return, so a response that could not be sent leaves no
            // call waiting for an ACK.
            if (success) {
                set_ack_pending(agent, call, request.slot);
            }
            return {};
        }
        case Kind::NonInviteServer: {
            auto sent = agent.endpoint.respond(request.slot, spec, now);
            if (!sent) return fail(UaError{UaError::Respond{std::move(sent).error()}});
            return {};
        }
    }
    return fail(UaError{UaError::CannotRenegotiate{}});
}

void queue_session_event(agent::Agent& agent, agent::CallHandle call) {
    const auto* record = find(agent, call);
    if (record == nullptr) return;
    agent::ev::SessionChanged e;
    e.call = call;
    e.hold = {record->held_here, record->held_there};
    if (record->local_description) e.local = sdp::to_text(*record->local_description);
    if (record->remote_description) e.remote = sdp::to_text(*record->remote_description);
    agent.events.push(std::move(e));
}

void add_gruu_option(const agent::Agent& agent, agent::CallHandle call, std::vector<agent::HeaderField>& headers) {
    if (headers.empty() || !account_has_instance(agent, call)) return;
    for (auto& [name, value] : headers) {
        const auto classified = message::header::classify_name(name);
        if (classified && message::header::name_eq(*classified, message::HeaderName::Tag::Supported)) {
            value += ", gruu";
            // Stopping at the first match keeps the option from being added to a second Supported
            // field as well.
            return;
        }
    }
}

}  // namespace brenvo::call

namespace brenvo::renegotiate {

builder::ResponseSpec busy_response(agent::Agent& agent) {
    const auto id = agent.endpoint.new_identifier();
    // The remainder lies between 0 and 10: a value of 25, for example, gives a Retry-After of 3.
    const std::uint32_t wait = jitter::hex_value(id) % 11;
    return builder::response_add_header(builder::ResponseSpec(message::StatusCode{500}),
                                        message::HeaderName::Tag::RetryAfter, std::to_string(wait));
}

}  // namespace brenvo::renegotiate
