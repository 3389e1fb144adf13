#include "ua/call/far_end.h"

#include "core/message/header_grammar.h"
#include "core/message/typed.h"
#include "core/sdp/parse.h"
#include "ua/agent.h"
#include "ua/body.h"
#include "ua/call/answer.h"
#include "ua/call/hangup.h"
#include "ua/call/in_dialog_answer.h"
#include "ua/call/record.h"
#include "ua/renegotiate/incoming.h"

namespace brenvo::call {
namespace {

namespace event = endpoint::event;
using agent::CallEndCause;
using agent::CallState;

std::optional<CallHandle> call_of_dialog(const Agent& agent, agent::DialogId dialog) {
    const auto found = agent.calls_by_dialog.find(dialog);
    if (found == agent.calls_by_dialog.end() || agent.calls.count(found->second) == 0) return std::nullopt;
    return found->second;
}

// A body the message itself holds: a non-empty range inside its bytes.
bool has_body(const agent::RawMessage& m) { return !m.body().empty(); }

std::optional<sdp::SessionDescription> read_description(const Agent& agent, const agent::RawMessage& m) {
    auto parsed = sdp::parse(as_bytes(m.body()), agent.description_limits);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

builder::ResponseSpec status_only(agent::StatusCode status) { return builder::ResponseSpec(message::StatusCode{status}); }

}  // namespace

void on_bye(Agent& agent, event::IncomingBye e, Instant now) {
    const auto call = call_of_dialog(agent, e.dialog);
    if (!call) {
        // Nothing here knows the dialog: say so rather than let the far end's BYE time out.
        (void)agent.endpoint.respond(e.transaction, status_only(481), now);
        return;
    }
    keep_end_request(agent, *call, e.request);
    (void)agent.endpoint.respond(e.transaction, status_only(200), now);
    end(agent, *call, CallEndCause::RemoteHangup, std::nullopt, std::nullopt, now);
}

void on_cancel(Agent& agent, event::IncomingCancel e, Instant now) {
    const auto found = agent.calls_by_invite_server.find(e.invite);
    if (found == agent.calls_by_invite_server.end()) return;
    const CallHandle call = found->second;
    // The 200 to the CANCEL and the 487 to the INVITE are the endpoint's.
    keep_end_request(agent, call, e.request);
    end(agent, call, CallEndCause::Cancelled, std::nullopt, std::nullopt, now);
}

void on_ack(Agent& agent, event::IncomingAck e, Instant now) {
    const auto call = call_of_dialog(agent, e.dialog);
    if (!call) return;
    CallRecord* c = find(agent, *call);
    const bool first = !c->established;
    c->state = c->consultation_of ? CallState::Consulting : CallState::Confirmed;
    c->established = true;
    set_ack_pending(agent, *call, std::nullopt);
    // A hang-up asked for before the ACK sends its BYE now; the application has left the call.
    if (settle_owed_hangup(agent, *call, now)) return;
    if (first) agent.events.push(agent::ev::CallConfirmed{*call, std::nullopt, false});
    c = find(agent, *call);
    if (c == nullptr || !c->offer_awaits_ack) return;
    c->offer_awaits_ack = false;
    if (!has_body(e.request)) return;
    auto answer = read_description(agent, e.request);
    if (!answer) return;  // no response exists for an ACK
    set_remote_description(agent, *call, std::move(*answer));
    queue_session_event(agent, *call);
}

}  // namespace brenvo::call

namespace brenvo::agent {

Passed take_prack(Agent& agent, EndpointEvent e, Instant now) {
    auto* prack = std::get_if<endpoint::event::IncomingPrack>(&e);
    if (prack == nullptr) return e;
    // The provisional went in the early dialog of the call that holds its answer back.
    std::optional<CallHandle> call;
    if (const auto bound = agent.calls_by_dialog.find(prack->provisional.dialog); bound != agent.calls_by_dialog.end()) {
        const CallRecord* c = call::find(agent, bound->second);
        if (c != nullptr && c->deferred_answer && c->deferred_answer->provisional == prack->provisional) call = bound->second;
    }
    if (!call) return e;
    const auto answer = [&](const builder::ResponseSpec& spec) {
        (void)agent.endpoint.answer_prack(prack->transaction, prack->provisional, spec, now);
    };
    if (auto refusal = body::refusal(prack->request)) {
        answer(*refusal);
        return std::nullopt;
    }
    const RawMessage& request = prack->request;
    const auto type = message::content_type(request);
    const bool sdp_body = !request.body().empty() && type && message::header::media_type_eq(*type, "application", "sdp");
    if (sdp_body) {
        auto description = sdp::parse(as_bytes(request.body()), agent.description_limits);
        if (!description) {
            answer(builder::response_add_header(builder::ResponseSpec(message::StatusCode{488}),
                                                message::HeaderName::Tag::Warning, call::kUnreadableDescription));
            return std::nullopt;
        }
        const CallRecord* c = call::find(agent, *call);
        if (!c->local_description || c->remote_description) {
            // An offer in a PRACK: the renegotiation layer answers it.
            renegotiate::answer_offer(agent, *call, prack->transaction, prack->provisional, std::move(*description),
                                      request, now);
            return std::nullopt;
        }
        // The reliable provisional carried this end's offer; this is the answer.
        call::set_remote_description(agent, *call, std::move(*description));
        call::queue_session_event(agent, *call);
    }
    answer(builder::response_add_header(builder::ResponseSpec(message::StatusCode{200}), message::HeaderName::Tag::Allow,
                                        kAllow));
    call::answer_pending(agent, *call, now);
    return std::nullopt;
}

}  // namespace brenvo::agent
