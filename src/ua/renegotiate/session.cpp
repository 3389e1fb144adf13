#include "ua/renegotiate/session.h"

#include "core/message/builder.h"
#include "core/sdp/parse.h"
#include "core/sdp/write.h"
#include "ua/call/answer.h"
#include "ua/call/in_dialog_answer.h"
#include "ua/call/record.h"
#include "ua/contact.h"
#include "ua/pump.h"
#include "ua/renegotiate/descriptions.h"
#include "ua/renegotiate/hold.h"
#include "ua/renegotiate/incoming.h"
#include "ua/timers.h"

namespace brenvo::call {
namespace {

using agent::UaError;
using agent::WaitingOffer;
using HeaderTag = message::HeaderName::Tag;
using Kind = endpoint::TransactionId::Kind;

agent::RequestKey key_of(const WaitingOffer& offer) {
    return agent::RequestKey{offer.transaction.invite ? Kind::InviteServer : Kind::NonInviteServer,
                             offer.transaction.slot};
}

// Whether the offer's server transaction can still send its final response:
// an INVITE server transaction while Proceeding, a non-INVITE one while Trying or Proceeding.
bool can_still_answer(const agent::Agent& agent, const WaitingOffer& offer) {
    const std::uint8_t state = agent.endpoint.server_transaction_state(key_of(offer));
    return offer.transaction.invite ? state == 0 : (state == 0 || state == 1);
}

// A response that did not go: the offer waits again when it still can be answered, and the
// holds waiting behind it may start when it cannot.
Result<void, UaError> not_sent(agent::Agent& agent, CallHandle call, WaitingOffer offer, endpoint::RespondError error,
                               Instant now) {
    if (can_still_answer(agent, offer)) {
        if (CallRecord* c = find(agent, call); c != nullptr && !c->pending_remote_offer) {
            if (!offer.transaction.invite) agent.calls_with_waiting_updates.insert(call);
            c->pending_remote_offer = std::move(offer);
        }
    }
    renegotiate::run_waiting_hold(agent, now);
    return fail(UaError{UaError::Respond{std::move(error)}});
}

Result<void, UaError> refusal_status(agent::StatusCode status) {
    if (status >= 300 && status <= 699) return {};
    return fail(UaError{UaError::Respond{endpoint::RespondError{
        endpoint::RespondError::Kind::Build, message::BuildError::illegal_value("a refusal is 300 to 699")}}});
}

}  // namespace

Result<void, UaError> accept_session(agent::Agent& agent, CallHandle call, std::string_view text, Instant now) {
    auto parsed = sdp::parse(as_bytes(text), agent.description_limits);
    if (!parsed) return fail(UaError{UaError::Sdp{parsed.error()}});
    CallRecord* c = find(agent, call);
    if (c == nullptr) return fail(UaError{UaError::NoSuchCall{}});
    if (!c->pending_remote_offer) return fail(UaError{UaError::WrongState{c->state}});
    WaitingOffer offer = std::move(*c->pending_remote_offer);
    c->pending_remote_offer.reset();

    sdp::SessionDescription answer = std::move(*parsed);
    const std::string body = renegotiate::keep_hold_in_answer(*c, answer) ? sdp::to_text(answer) : std::string(text);

    auto spec = builder::response_add_header(builder::ResponseSpec(message::StatusCode{200}), HeaderTag::Allow,
                                             agent::kAllow);
    if (offer.answer_route == 0) {
        if (offer.request) timers::on_incoming_refresh(agent, call, *offer.request, now);
        spec = builder::response_with_contact(std::move(spec), contact_header(agent, call, now));
        if (auto expires = timers::refresher_of(agent, call)) {
            spec = timers::add_session_expires(std::move(spec), *expires);
        }
    }
    spec = builder::response_with_body(std::move(spec), "application/sdp", SharedBytes(as_bytes(body)));
    auto sent = respond_in_dialog(agent, call, key_of(offer), spec, now);
    if (!sent) {
        auto* respond = std::get_if<UaError::Respond>(&sent.error().value);
        if (respond == nullptr) return fail(sent.error());
        return not_sent(agent, call, std::move(offer), std::move(respond->error), now);
    }
    c = find(agent, call);
    if (c == nullptr) return {};
    set_remote_description(*c, std::move(offer.offer));
    agent::remember_description(*c, std::move(answer));
    if (c->pending_local_offer) c->pending_local_offer->stale = true;
    queue_session_event(agent, call);
    if (offer.answer_route == 1) answer_pending(agent, call, now);
    // The pump's sweep starts the holds that waited for this exchange.
    agent::pump_endpoint(agent, now);
    return {};
}

Result<void, UaError> reject_session(agent::Agent& agent, CallHandle call, agent::StatusCode status, Instant now) {
    CallRecord* c = find(agent, call);
    if (c == nullptr) return fail(UaError{UaError::NoSuchCall{}});
    if (!c->pending_remote_offer) return fail(UaError{UaError::WrongState{c->state}});
    // A 1xx or 2xx would leave the far end's offer without an answer.
    if (auto checked = refusal_status(status); !checked) return checked;
    WaitingOffer offer = std::move(*c->pending_remote_offer);
    c->pending_remote_offer.reset();

    auto spec = builder::ResponseSpec(message::StatusCode{status});
    if (status == 488) spec = builder::response_add_header(std::move(spec), HeaderTag::Warning, renegotiate::kUnreadableWarning);
    Result<void, endpoint::RespondError> sent{};
    if (offer.answer_route == 1 && !offer.transaction.invite && offer.provisional) {
        sent = agent.endpoint.answer_prack(offer.transaction.slot, *offer.provisional, spec, now);
    } else {
        auto responded = respond_in_dialog(agent, call, key_of(offer), spec, now);
        if (!responded) {
            auto* respond = std::get_if<UaError::Respond>(&responded.error().value);
            if (respond == nullptr) return fail(responded.error());
            sent = fail(std::move(respond->error));
        }
    }
    if (!sent) return not_sent(agent, call, std::move(offer), std::move(sent).error(), now);
    // The pump's sweep starts the holds that waited for this exchange.
    agent::pump_endpoint(agent, now);
    return {};
}

}  // namespace brenvo::call
