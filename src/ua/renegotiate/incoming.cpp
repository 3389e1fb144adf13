/*
 * Takes the far end's re-INVITEs and UPDATEs, and the outcomes of this end's own, from the
 * endpoint's event stream. An incoming offer is refused when it crosses another exchange, answered
 * at once when the media layer has nothing to decide, or else parked on the call for the
 * application. Outcomes are matched to a call through the transaction key of its change; an event
 * that matches none is passed on to the next stage. Descriptions change on both sides together,
 * and an own offer still waiting for its retry is then marked stale. The periodic
 * settle_waiting_offers clears offers whose transaction has ended, then starts waiting holds.
 */
#include "ua/renegotiate/incoming.h"

#include <vector>

#include "core/message/builder.h"
#include "core/message/header_grammar.h"
#include "core/message/typed.h"
#include "core/sdp/parse.h"
#include "core/sdp/write.h"
#include "ua/body.h"
#include "ua/call/answer.h"
#include "ua/call/in_dialog_answer.h"
#include "ua/call/record.h"
#include "ua/contact.h"
#include "ua/owners.h"
#include "ua/renegotiate/descriptions.h"
#include "ua/renegotiate/hold.h"
#include "ua/renegotiate/outcome.h"
#include "ua/timers.h"
#include "ua/transport_wait.h"

namespace brenvo::renegotiate {
namespace {

namespace event = endpoint::event;
using agent::CallRecord;
using agent::RawMessage;
using agent::RequestKey;
using agent::ServerTransaction;
using HeaderTag = message::HeaderName::Tag;
using Kind = endpoint::TransactionId::Kind;

builder::ResponseSpec status(std::uint16_t code) { return builder::ResponseSpec(message::StatusCode{code}); }

RequestKey key_of(const ServerTransaction& t) {
    return RequestKey{t.invite ? Kind::InviteServer : Kind::NonInviteServer, t.slot};
}

// 200 with Contact, Allow, Session-Expires when the call has a timer, and the body when there is one.
builder::ResponseSpec success(const Agent& agent, CallHandle call, const std::optional<std::string>& body,
                              Instant now) {
    auto spec = builder::response_with_contact(status(200), call::contact_header(agent, call, now));
    spec = builder::response_add_header(std::move(spec), HeaderTag::Allow, agent::kAllow);
    // The timer state is read here, so a caller that counts the request as a refresh must do so
    // before building this response.
    if (auto expires = timers::refresher_of(agent, call)) {
        spec = timers::add_session_expires(std::move(spec), *expires);
    }
    if (body) spec = builder::response_with_body(std::move(spec), "application/sdp", SharedBytes(as_bytes(*body)));
    return spec;
}

builder::ResponseSpec unreadable() {
    return builder::response_add_header(status(488), HeaderTag::Warning, kUnreadableWarning);
}

// The body is an offer when it is non-empty, inside the message and says application/sdp.
bool carries_description(const RawMessage& request) {
    // A body that claims to end beyond the received bytes is cut short, so it is treated as no
    // description rather than parsed in part.
    if (request.body().empty() || request.body_end() > request.bytes().size()) return false;
    const auto type = message::content_type(request);
    return type && message::header::media_type_eq(*type, "application", "sdp");
}

// The refusal of a crossing offer, or none when the call can take one now.
std::optional<builder::ResponseSpec> crossing(Agent& agent, const CallRecord& c) {
    // 491 tells the far end that two offers crossed (RFC 3261 section 14.2). A local offer without
    // a transaction is only waiting for its retry and does not block: the far end's offer is taken
    // and the local one marked stale.
    if (c.offer_awaits_ack || (c.pending_local_offer && c.pending_local_offer->transaction)) return status(491);
    if (c.pending_remote_offer) return busy_response(agent);
    return std::nullopt;
}

void mark_stale(CallRecord& c) {
    if (c.pending_local_offer) c.pending_local_offer->stale = true;
}

std::optional<CallHandle> call_of_dialog(const Agent& agent, agent::DialogId dialog) {
    const auto found = agent.calls_by_dialog.find(dialog);
    // The dialog index alone is not enough: the call must still be in the table, or later steps
    // would work on a handle with no record.
    if (found == agent.calls_by_dialog.end() || agent.calls.count(found->second) == 0) return std::nullopt;
    return found->second;
}

std::optional<CallHandle> call_of_change(const Agent& agent, const RequestKey& key) {
    const auto found = agent.calls_by_session_change.find(key);
    if (found == agent.calls_by_session_change.end()) return std::nullopt;
    return found->second;
}

bool is_update(const RawMessage& request) {
    const auto method = request.method();
    return method && method->tag == message::Method::Tag::Update;
}

// The build detail is looked at only after the kind says the ACK failed while being built.
bool needs_stream(const endpoint::AckError& e) {
    return e.kind == endpoint::AckError::Kind::Build && e.build.kind == endpoint::SendError::Kind::NeedsStreamTransport;
}

// A challenge of a call's change: the resend with credentials takes its place, or the change fails.
void answer_challenge(Agent& agent, CallHandle call, const RequestKey& key, Instant now) {
    // The status is copied out before credentials are tried, because the failure report at the end
    // needs it after calls that can change the agent's state.
    std::optional<agent::StatusCode> status;
    if (auto parked = agent.parked_request_challenges.find(key); parked != agent.parked_request_challenges.end()) {
        status = parked->second.status;
    }
    std::optional<agent::AccountId> account;
    if (const CallRecord* c = call::find(agent, call)) account = c->account;
    if (auto credentials = credentials::answer_challenge(agent, account, key)) {
        auto resent = agent.endpoint.resend_with_credentials(key, *credentials, now);
        if (resent) {
            // Later events carry the new transaction's key, so the call has to be bound to it or
            // call_of_change would not find the change again.
            call::rebind_dialog(agent, key, call, *resent);
            return;
        }
        // Too large for a datagram: the change waits parked for a stream, which the sweep resends on.
        const auto* send = std::get_if<endpoint::SendError>(&resent.error().error);
        // Looked up afresh, since the calls above were given the agent. If the parked challenge is
        // gone there is nothing to resend later, and the change fails below.
        auto parked = agent.parked_request_challenges.find(key);
        if (send != nullptr && send->kind == endpoint::SendError::Kind::NeedsStreamTransport &&
            parked != agent.parked_request_challenges.end()) {
            parked->second.resend_waiting = true;
            return;
        }
    }
    // Reached when there are no credentials, when the resend fails for another reason, or when no
    // parked challenge is left to wait on.
    change_failed(agent, call, key, status, std::nullopt);
}

// The 2xx, 491 or other final response to one of the call's UPDATEs.
void on_update_response(Agent& agent, CallHandle call, const RequestKey& key, std::uint16_t code,
                        const RawMessage& response, Instant now) {
    // A provisional response settles nothing, so the change stays pending.
    if (code < 200) return;
    if (code < 300) {
        apply_answer(agent, call, key, response, now);
        return;
    }
    if (code == 491) {
        // The UPDATE path draws its own wait here, while a re-INVITE's glare event already brings
        // one in retry_in.
        handle_refusal(agent, call, key, glare_delay(agent, call), response, now);
        return;
    }
    call::dialog_failed(agent, call, key, code, message::to_shared(response));
}

// None means the event was claimed; returning the event hands it to the next stage. Each branch
// checks ownership before acting, so other users of the endpoint still get their events.
agent::Passed on_outcome(Agent& agent, agent::EndpointEvent e, Instant now) {
    if (const auto* a = std::get_if<event::ReinviteAnswered>(&e)) {
        // Two separate matches: the dialog says whether the 2xx belongs to a call at all, the
        // transaction key whether its change is still open. With the dialog alone, the 2xx is
        // acknowledged and its answer ignored.
        const bool ours = call_of_dialog(agent, a->dialog).has_value();
        const auto call = call_of_change(agent, RequestKey{Kind::InviteClient, a->invite});
        if (!ours && !call) return e;
        // Every 2xx to a re-INVITE of a call is acknowledged, the one of a change already given up too.
        auto acked = agent.endpoint.ack_response(a->invite, std::nullopt, now);
        if (!acked && needs_stream(acked.error())) {
            // The ACK waits for a stream transport, but the answer below is applied without
            // waiting for it.
            transport_wait::enqueue(agent, transport_wait::AckInvite{a->invite, a->dialog});
        }
        if (call) apply_answer(agent, *call, RequestKey{Kind::InviteClient, a->invite}, a->response, now);
        return std::nullopt;
    }
    if (const auto* f = std::get_if<event::ReinviteFailed>(&e)) {
        const RequestKey key{Kind::InviteClient, f->invite};
        const auto call = call_of_change(agent, key);
        if (!call) return e;
        std::optional<RawMessage> response;
        if (f->response) response = message::to_shared(*f->response);
        call::dialog_failed(agent, *call, key, f->status, std::move(response));
        return std::nullopt;
    }
    if (const auto* g = std::get_if<event::ReinviteGlare>(&e)) {
        const RequestKey key{Kind::InviteClient, g->invite};
        const auto call = call_of_change(agent, key);
        if (!call) return e;
        handle_refusal(agent, *call, key, g->retry_in, g->response, now);
        return std::nullopt;
    }
    if (const auto* p = std::get_if<event::ReinviteProgress>(&e)) {
        // Progress changes nothing, but it is claimed so that no later stage handles it.
        if (!call_of_change(agent, RequestKey{Kind::InviteClient, p->invite})) return e;
        return std::nullopt;
    }
    if (const auto* r = std::get_if<event::Response>(&e)) {
        const RequestKey key{Kind::NonInviteClient, r->transaction};
        const auto call = call_of_change(agent, key);
        if (!call) return e;
        on_update_response(agent, *call, key, r->status, r->response, now);
        return std::nullopt;
    }
    if (const auto* f = std::get_if<event::RequestFailed>(&e)) {
        const RequestKey key{Kind::NonInviteClient, f->transaction};
        const auto call = call_of_change(agent, key);
        if (!call) return e;
        // The request ended without a response, so there is neither status nor message to report.
        change_failed(agent, *call, key, std::nullopt, std::nullopt);
        return std::nullopt;
    }
    if (const auto* c = std::get_if<event::Challenged>(&e)) {
        const auto call = call_of_change(agent, c->transaction);
        if (!call) return e;
        answer_challenge(agent, *call, c->transaction, now);
        return std::nullopt;
    }
    if (const auto* t = std::get_if<event::TokenChallenged>(&e)) {
        const auto call = call_of_change(agent, t->transaction);
        if (!call) return e;
        answer_challenge(agent, *call, t->transaction, now);
        return std::nullopt;
    }
    return e;
}

}  // namespace

void hand_to_application(Agent& agent, CallHandle call, ServerTransaction transaction, sdp::SessionDescription offer,
                         std::uint32_t answer_route, std::optional<endpoint::ProvisionalId> provisional,
                         const RawMessage& request) {
    CallRecord* c = call::find(agent, call);
    if (c == nullptr) return;
    c->pending_remote_offer = agent::WaitingOffer{transaction, std::move(offer), answer_route, provisional, std::nullopt};
    // Route 0 is answered by responding to the request itself, so a copy of the request is kept
    // for that; route 1 goes through the PRACK and its provisional instead.
    if (answer_route == 0) c->pending_remote_offer->request = message::to_shared(request);
    // Registers the offer for settle_waiting_offers. A PRACK's offer comes here with invite false
    // as well, so it is watched in the same way.
    if (!transaction.invite) agent.calls_with_waiting_updates.insert(call);
    agent.events.push(agent::ev::Reoffer{call, message::to_shared(request)});
}

void handle_offer(Agent& agent, CallHandle call, ServerTransaction transaction, const RawMessage& request,
                  Instant now) {
    const RequestKey key = key_of(transaction);
    const auto respond = [&](const builder::ResponseSpec& spec) {
        return call::respond_in_dialog(agent, call, key, spec, now);
    };
    // Checked before anything is recorded from the request, so a body this end cannot take leaves
    // the call untouched.
    if (auto refusal = body::refusal(request)) {
        (void)respond(*refusal);
        return;
    }
    call::note_peer_capabilities(agent, call, request);
    // Only the 2xx makes the request a refresh (RFC 4028 section 10): a refusal leaves the timer as it was.
    const auto refreshed = [&] { timers::on_incoming_refresh(agent, call, request, now); };

    // Unreadable is kept apart from None: a damaged offer must get a 488, while a request without
    // one is a refresh for UPDATE or a request for this end's offer for re-INVITE.
    enum class Read : std::uint8_t { Offer, Unreadable, None };
    Read read = Read::None;
    std::optional<sdp::SessionDescription> offer;
    if (carries_description(request)) {
        if (auto parsed = sdp::parse(as_bytes(request.body()), agent.description_limits)) {
            offer = std::move(*parsed);
            read = Read::Offer;
        } else {
            read = Read::Unreadable;
        }
    }
    CallRecord* c = call::find(agent, call);
    if (c == nullptr) return;
    if (read == Read::None && !transaction.invite) {
        // A session refresh by UPDATE: no offer, so nothing can cross.
        refreshed();
        (void)respond(success(agent, call, std::nullopt, now));
        return;
    }
    // Comes before the unreadable check, so a crossing offer gets the crossing refusal even if it
    // cannot be parsed. A re-INVITE without an offer is checked too, because its 2xx would start
    // an offer of this end.
    if (auto refusal = crossing(agent, *c)) {
        (void)respond(*refusal);
        return;
    }
    if (read == Read::Unreadable) {
        (void)respond(unreadable());
        return;
    }
    if (read == Read::Offer) {
        std::optional<sdp::SessionDescription> answer;
        // Both steps may decline: answerable_here when something changed, answer_here when no
        // answer can be built. Either way the application gets the offer.
        if (answerable_here(*c, *offer)) answer = answer_here(*c, *offer, c->held_here);
        if (!answer) {
            // Nothing is stored and the session timer is not refreshed here, as no 2xx has gone
            // out yet.
            hand_to_application(agent, call, transaction, std::move(*offer), 0, std::nullopt, request);
            return;
        }
        // Must run before success, which takes Session-Expires from the timer state this sets.
        refreshed();
        // The descriptions are stored only once the response went out. If sending fails, the call
        // keeps the pair both ends last agreed on, though its session version has already risen.
        if (!respond(success(agent, call, sdp::to_text(*answer), now))) return;
        c = call::find(agent, call);
        if (c == nullptr) return;
        // The accepted offer becomes the one answerable_here compares with next time, so repeating
        // it is again answered here.
        call::set_remote_description(*c, std::move(*offer));
        agent::remember_description(*c, std::move(*answer));
        mark_stale(*c);
        call::queue_session_event(agent, call);
        return;
    }
    // A re-INVITE without an offer: this end offers in the 2xx and the answer comes in the ACK.
    std::optional<sdp::SessionDescription> own = offer_from_current(*c, c->held_here);
    std::optional<std::string> text;
    // With no local description the 2xx goes out without a body, and the function ends after it
    // because no answer will be due.
    if (own) text = sdp::to_text(*own);
    refreshed();
    if (!respond(success(agent, call, text, now))) return;
    c = call::find(agent, call);
    if (c == nullptr || !own) return;
    agent::remember_description(*c, std::move(*own));
    // From here idle is false and crossing gives 491 until the answer in the ACK has been dealt
    // with.
    c->offer_awaits_ack = true;
    mark_stale(*c);
}

void respond_with_sdp(Agent& agent, CallHandle call, endpoint::SlotHandle prack, const std::string& answer,
                      Instant now) {
    auto spec = builder::response_add_header(status(200), HeaderTag::Allow, agent::kAllow);
    spec = builder::response_with_body(std::move(spec), "application/sdp", SharedBytes(as_bytes(answer)));
    (void)agent.endpoint.respond(prack, spec, now);
    // Runs even if the response could not be sent, so the call's own pending answer does not hang
    // on this PRACK.
    call::answer_pending(agent, call, now);
}

void answer_offer(Agent& agent, CallHandle call, endpoint::SlotHandle prack, endpoint::ProvisionalId provisional,
                  sdp::SessionDescription offer, const RawMessage& request, Instant now) {
    CallRecord* c = call::find(agent, call);
    if (c == nullptr) return;
    if (auto refusal = crossing(agent, *c)) {
        (void)agent.endpoint.answer_prack(prack, provisional, *refusal, now);
        return;
    }
    std::optional<sdp::SessionDescription> answer;
    if (answerable_here(*c, offer)) answer = answer_here(*c, offer, c->held_here);
    if (!answer) {
        // Route 1 records that the answer belongs in the PRACK's response, and that
        // call::answer_pending must follow if the offer lapses.
        hand_to_application(agent, call, ServerTransaction{false, prack}, std::move(offer), 1, provisional, request);
        return;
    }
    // Written out before the answer is moved into the record. Unlike in handle_offer, the
    // descriptions are stored before sending, because respond_with_sdp goes straight on to
    // answer_pending, which should find the new session on the call.
    const std::string text = sdp::to_text(*answer);
    call::set_remote_description(*c, std::move(offer));
    agent::remember_description(*c, std::move(*answer));
    mark_stale(*c);
    call::queue_session_event(agent, call);
    respond_with_sdp(agent, call, prack, text, now);
}

agent::Passed on_endpoint_event(Agent& agent, agent::EndpointEvent e, Instant now) {
    if (const auto* r = std::get_if<event::IncomingReinvite>(&e)) {
        const auto call = call_of_dialog(agent, r->dialog);
        if (!call) return e;
        handle_offer(agent, *call, ServerTransaction{true, r->transaction}, r->request, now);
        return std::nullopt;
    }
    if (const auto* d = std::get_if<event::IncomingInDialog>(&e)) {
        // Of the requests inside a dialog only UPDATE can carry an offer handled here; the others
        // go on untouched.
        if (!is_update(d->request)) return e;
        const auto call = call_of_dialog(agent, d->dialog);
        if (!call) return e;
        handle_offer(agent, *call, ServerTransaction{false, d->transaction}, d->request, now);
        return std::nullopt;
    }
    // What is not a request from the far end may be the outcome of a change this end sent.
    return on_outcome(agent, std::move(e), now);
}

void settle_waiting_offers(Agent& agent, Instant now) {
    std::vector<std::pair<CallHandle, std::uint32_t>> lapsed;
    // Only the calls given such an offer are looked at, so an idle sweep walks no call.
    for (auto it = agent.calls_with_waiting_updates.begin(); it != agent.calls_with_waiting_updates.end();) {
        const CallHandle handle = *it;
        const CallRecord* c = call::find(agent, handle);
        // Drops entries whose call is gone, whose offer was answered, or whose waiting offer now
        // comes from a re-INVITE. An entry is not removed when its offer is settled elsewhere, so
        // this is where the set shrinks.
        if (c == nullptr || !c->pending_remote_offer || c->pending_remote_offer->transaction.invite) {
            it = agent.calls_with_waiting_updates.erase(it);
            continue;
        }
        ++it;
        const auto state = agent.endpoint.server_transaction_state(
            RequestKey{Kind::NonInviteServer, c->pending_remote_offer->transaction.slot});
        // States 0 and 1 leave the offer waiting; with any other state the transaction can no
        // longer carry an answer, and the offer counts as lapsed.
        if (state != 0 && state != 1) lapsed.emplace_back(handle, c->pending_remote_offer->answer_route);
    }
    // Done after the walk because answer_pending is given the agent and could change the set being
    // walked. The lapsed call's own entry goes at the next sweep, when it has no waiting offer.
    for (const auto& [call, route] : lapsed) {
        if (CallRecord* c = call::find(agent, call)) c->pending_remote_offer.reset();
        // An offer that came in a PRACK held back the answer to the call itself, so that answer is
        // taken up again now.
        if (route == 1) call::answer_pending(agent, call, now);
    }
    // Last on purpose: clearing a lapsed offer can make its call idle, and a hold waiting on it
    // then starts in this same sweep.
    run_waiting_hold(agent, now);
}

}  // namespace brenvo::renegotiate
