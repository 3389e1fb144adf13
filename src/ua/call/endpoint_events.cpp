/*
 * Turns what the endpoint reports about INVITEs, CANCELs, dialogs and transactions into call
 * state, agent events and follow-up requests. The dispatcher at the end tests the event's type,
 * finds the call through the agent's maps (by INVITE, by dialog, by server transaction) and runs
 * the matching handler, or hands the event back. A provisional updates the call, a 2xx is sorted
 * into a lost cancel race, another fork or a normal answer, and failures retry, park, redirect or
 * end the call. Handlers look a call up again after steps that may have removed it.
 */
#include "ua/call/endpoint_events.h"

#include "core/sdp/parse.h"
#include "core/sdp/write.h"
#include "ua/agent.h"
#include "ua/call/far_end.h"
#include "ua/call/fork.h"
#include "ua/call/hangup.h"
#include "ua/call/incoming.h"
#include "ua/call/outcome.h"
#include "ua/call/record.h"
#include "ua/call/redirect.h"
#include "ua/call/requests.h"
#include "ua/transfer/notify.h"
#include "ua/transport_wait.h"

namespace brenvo::call {
namespace {

namespace event = endpoint::event;
using agent::CallEndCause;
using agent::Passed;
using agent::RawMessage;
using agent::RequestKey;
using endpoint::DialogEndReason;
using endpoint::FailureReason;
using Kind = endpoint::TransactionId::Kind;

// Client INVITEs are keyed by kind and slot together, so the same key serves calls_by_invite and
// confirmed_invites.
RequestKey invite_key(endpoint::SlotHandle h) { return RequestKey{Kind::InviteClient, h}; }

// The one send failure that is worth waiting on: callers queue the request in transport_wait for
// it.
bool needs_stream(const endpoint::SendError& e) { return e.kind == endpoint::SendError::Kind::NeedsStreamTransport; }

void on_reliable(Agent& agent, event::ReliableProvisional& e, Instant now) {
    const auto call = for_invite_response(agent, invite_key(e.invite), e.dialog);
    if (!call) return;
    const CallRecord* c = find(agent, *call);
    // A body in the reliable provisional to an INVITE that offered nothing is the far end's offer: the PRACK
    // waits for the application's answer. An INVITE that sent an offer, even one nothing here could read,
    // gets its PRACK now.
    if (!e.response.body().empty() && !c->offer_sent) {
        on_provisional(agent, *call, e.status, e.response, true, now);
        // Stores which provisional is still to be acknowledged, on a freshly found record, since
        // the pointer taken above may not outlive the progress report.
        if (CallRecord* again = find(agent, *call)) again->prack_owed = e.provisional;
        return;
    }
    on_provisional(agent, *call, e.status, e.response, false, now);
    auto sent = agent.endpoint.send_prack(e.provisional, std::nullopt, now);
    if (sent) {
        track_request(agent, *call, RequestKey{Kind::NonInviteClient, *sent}, message::Method{message::Method::Tag::Prack, {}});
        return;
    }
    if (sent.error().kind == endpoint::PrackError::Kind::Send && needs_stream(sent.error().send)) {
        transport_wait::enqueue(agent, transport_wait::Prack{*call, e.provisional});
    }
}

// Tries the ways to keep the call alive in order: a new session interval after 422, credentials
// after 401 or 407, then a redirect. Each returns early when it takes the failure over, and only
// what is left ends the calls.
void on_failed(Agent& agent, event::Failed& e, Instant now) {
    const CallEndCause cause = e.reason == FailureReason::Refused ? CallEndCause::Refused : CallEndCause::Unreachable;
    const RequestKey invite = invite_key(e.invite);
    if (e.status == 422 && e.response && redirect::retry_session_expires(agent, e, now)) return;
    const auto bound = agent.calls_by_invite.find(invite);
    const std::optional<CallHandle> call =
        bound != agent.calls_by_invite.end() ? std::optional<CallHandle>(bound->second) : std::nullopt;
    if (call && (e.status == 401 || e.status == 407)) {
        // Parking returns without ending anything, so the call stays bound to its INVITE while the
        // challenge is dealt with.
        park_invite_challenge(agent, invite, *e.status, e.response);
        return;
    }
    if (call && redirect::follow(agent, *call, e, now)) return;
    // Goes by the INVITE, not by the one call found above, so every call bound to it ends with the
    // same cause.
    end_matching(agent, invite, cause, e.status, e.response, now);
}

void on_cancel_sent(Agent& agent, const event::CancelSent& e) {
    const auto bound = agent.calls_by_invite.find(invite_key(e.invite));
    if (bound == agent.calls_by_invite.end()) return;
    const CallHandle call = bound->second;
    // The CANCEL is a transaction of its own, tracked under the call. Terminating then holds
    // against late provisionals: a 180 that crosses the CANCEL does not bring the call back to
    // Ringing.
    track_request(agent, call, RequestKey{Kind::NonInviteClient, e.cancel}, message::Method{message::Method::Tag::Cancel, {}});
    if (CallRecord* c = find(agent, call)) c->state = CallState::Terminating;
}

// A 2xx to an INVITE this end was cancelling (the endpoint reports CancelLostRace right before it; only
// the 2xx carries the far end's offer, so the race is settled here): ACK, then BYE.
void on_cancel_lost(Agent& agent, const event::Established& e, Instant now) {
    const RequestKey invite = invite_key(e.invite);
    const auto call = for_invite_response(agent, invite, e.dialog);
    if (!call) return;
    // An ACK for this dialog is already queued, so a repeated 2xx must not start a second ACK and
    // hang-up.
    if (transport_wait::waits_ack_for(agent, e.dialog)) return;
    CallRecord* c = find(agent, *call);
    const bool offer_sent = c->offer_sent;
    // Records the dialog that won. While the entry exists, a repeat of this 2xx no longer counts
    // as a lost race, and a 2xx with another dialog is handled as another fork's answer.
    agent.confirmed_invites.try_emplace(invite, agent::ConfirmedInvite{e.dialog, offer_sent});
    // A 2xx to an INVITE without an offer carries the offer: the ACK must answer it, here refusing every
    // stream, before the BYE (RFC 3261 section 13.2.2.4).
    std::optional<SharedBytes> answer;
    if (!offer_sent && !e.response.body().empty()) {
        if (auto offer = sdp::parse(as_bytes(e.response.body()), agent.description_limits)) {
            answer = SharedBytes(as_bytes(refusing_answer(*offer)));
        }
    }
    auto acked = agent.endpoint.send_ack(e.dialog, answer, now);
    if (!acked && acked.error().kind == endpoint::AckError::Kind::Build && needs_stream(acked.error().build)) {
        transport_wait::enqueue(agent, transport_wait::AckDialog{e.dialog});
    }
    c = find(agent, *call);
    if (c == nullptr) return;
    c->established = true;
    // Leaves Terminating for Confirmed before hanging up, because the far end has answered and the
    // call now has to be closed with a BYE.
    c->state = CallState::Confirmed;
    hangup_internal(agent, *call, now);
}

void on_dialog_end(Agent& agent, const event::DialogTerminated& e, Instant now) {
    // Done before the call lookup, so that requests queued for the dialog are dropped even when no
    // call is bound to it.
    transport_wait::drop_dialog(agent, e.dialog);
    const auto bound = agent.calls_by_dialog.find(e.dialog);
    if (bound == agent.calls_by_dialog.end()) return;
    const CallHandle call = bound->second;
    CallEndCause cause = CallEndCause::Unreachable;
    switch (e.reason) {
        case DialogEndReason::LocalBye: cause = CallEndCause::LocalHangup; break;
        case DialogEndReason::RemoteBye: cause = CallEndCause::RemoteHangup; break;
        case DialogEndReason::Abandoned: cause = CallEndCause::Abandoned; break;
        case DialogEndReason::Failed:
        case DialogEndReason::Gone:
        case DialogEndReason::Closed: cause = CallEndCause::Unreachable; break;
        case DialogEndReason::Refused: {
            cause = CallEndCause::Refused;
            // An early dialog ended by a final response: another fork may still answer, or the
            // INVITE's own failure decides.
            CallRecord* c = find(agent, call);
            // Holds only while the call is neither confirmed nor consulting and its INVITE is
            // still bound. Otherwise nothing further can decide the outcome, and the call ends as
            // Refused.
            if (c != nullptr && c->state != CallState::Confirmed && c->state != CallState::Consulting &&
                c->invite_transaction && agent.calls_by_invite.count(*c->invite_transaction) != 0) {
                // Only the link between dialog and call goes; the binding by INVITE stays, so a
                // later answer or failure still finds the call.
                agent.calls_by_dialog.erase(bound);
                c->dialog.reset();
                return;
            }
            break;
        }
    }
    end(agent, call, cause, std::nullopt, std::nullopt, now);
}

void on_transaction_end(Agent& agent, const event::TransactionTerminated& e, Instant now) {
    request_terminated(agent, e, now);
    switch (e.transaction.kind) {
        case Kind::InviteClient: agent.confirmed_invites.erase(e.transaction); break;
        case Kind::InviteServer: {
            if (auto bound = agent.calls_by_invite_server.find(e.transaction.slot);
                bound != agent.calls_by_invite_server.end()) {
                const CallHandle call = bound->second;
                agent.calls_by_invite_server.erase(bound);
                // The record must still name this slot: a call that has moved on to another server
                // transaction is left alone.
                if (CallRecord* c = find(agent, call); c != nullptr && c->invite_server_transaction == e.transaction.slot) {
                    c->invite_server_transaction.reset();
                    // The connection the INVITE came on is gone before any final response: the call can no
                    // longer be answered or refused, so it ends now rather than wait for good.
                    if (e.reason == endpoint::TransactionEndReason::TransportFailed && c->incoming &&
                        !c->ack_pending && !c->established) {
                        end(agent, call, CallEndCause::Unreachable, std::nullopt, std::nullopt, now);
                    }
                }
            }
            // Looks the call up by its pending ACK, not by the binding erased above, so the order
            // of the two steps does not matter.
            if (e.reason == endpoint::TransactionEndReason::TimedOut) bye_after_ack_timeout(agent, e.transaction.slot, now);
            break;
        }
        case Kind::NonInviteClient:
        case Kind::NonInviteServer: break;
    }
}

}  // namespace

void take_remote_description(Agent& agent, CallHandle call, const RawMessage& response) {
    // Comes before the body checks, so a 180 without a body still updates what is known of the
    // peer.
    note_peer_capabilities(agent, call, response);
    if (response.body().empty()) return;
    auto parsed = sdp::parse(as_bytes(response.body()), agent.description_limits);
    if (!parsed) return;
    set_remote_description(agent, call, std::move(*parsed));
}

void on_provisional(Agent& agent, CallHandle call, agent::StatusCode status, const RawMessage& response,
                    bool answer_wanted, Instant now) {
    take_remote_description(agent, call, response);
    CallRecord* c = find(agent, call);
    if (c == nullptr) return;
    if (c->state != CallState::Terminating) {
        // The body is tested before the status: a 180 with a body gives EarlyMedia, a bare 180 or
        // 183 gives Ringing, and a bare 100 gives Calling. The latest provisional decides, so a
        // bare 180 after early media sets Ringing again.
        if (!response.body().empty()) {
            c->state = CallState::EarlyMedia;
        } else if (status >= 180) {
            c->state = CallState::Ringing;
        } else {
            c->state = CallState::Calling;
        }
    }
    // Pushed for a Terminating call too, with the state as it stands after the update above.
    agent.events.push(agent::ev::CallProgress{call, c->state, status, message::to_shared(response), answer_wanted});
    transfer::report_progress(agent, call, status, now);
}

void end_matching(Agent& agent, RequestKey invite, CallEndCause cause, std::optional<agent::StatusCode> status,
                  const std::optional<RawMessage>& response, Instant now) {
    for (CallHandle h : calls_of_invite(agent, invite)) {
        std::optional<RawMessage> copy;
        // Made anew for each call, because end() is given its copy by move and the next call needs
        // one as well.
        if (response) copy = message::to_shared(*response);
        end(agent, h, cause, status, std::move(copy), now);
    }
}

void bye_after_ack_timeout(Agent& agent, endpoint::SlotHandle server, Instant now) {
    const auto bound = agent.calls_by_ack.find(server);
    if (bound == agent.calls_by_ack.end()) return;
    const std::optional<CallHandle> call = bound->second;
    CallRecord* c = find(agent, *call);
    // A stale entry: the call is gone or waits for the ACK of another transaction. Only the map
    // entry is removed, and no BYE is sent.
    if (c == nullptr || c->ack_pending != server) {
        agent.calls_by_ack.erase(server);
        return;
    }
    // Both waits are cleared before the BYE: no ACK is expected any more, and a hang-up the
    // application asked for in the meantime is covered by the BYE sent here.
    set_ack_pending(agent, *call, std::nullopt);
    agent.owed_hangups.erase(*call);
    if (c->dialog) {
        auto sent = agent.endpoint.send_bye(*c->dialog, builder::dialog_request_new(message::Method{message::Method::Tag::Bye, {}}), now);
        if (!sent && needs_stream(sent.error())) {
            if (CallRecord* again = find(agent, *call); again != nullptr && again->dialog) {
                transport_wait::enqueue(agent, transport_wait::Bye{*again->dialog});
            }
        }
    }
    // Reached whether or not the BYE went out, and also when the call has no dialog.
    end(agent, *call, CallEndCause::Unreachable, std::nullopt, std::nullopt, now);
}

std::string refusing_answer(const sdp::SessionDescription& offer) {
    sdp::SessionDescription answer;
    answer.origin = offer.origin;
    answer.origin.username = "-";
    answer.session_name = "-";
    answer.connection = offer.connection;
    answer.timings.push_back(sdp::Timing{});
    // An answer needs one media line for each one offered, in the same order. An offer of audio on
    // 49170 and video on 51372 gives audio and video lines that both have port 0.
    for (const sdp::MediaDescription& m : offer.media) {
        sdp::MediaDescription refused;
        refused.media = m.media;
        refused.port = 0;
        refused.proto = m.proto;
        refused.formats = m.formats;
        // A media line must list at least one format, even when it is refused.
        if (refused.formats.empty()) refused.formats.push_back("0");
        refused.connection = m.connection;
        answer.media.push_back(std::move(refused));
    }
    return sdp::to_text(answer);
}

// An empty result means the event was consumed; a returned event goes on to whoever comes next.
// The event is moved from only in branches that return at once, so the later tests see it whole.
Passed on_endpoint_event(Agent& agent, agent::EndpointEvent e, Instant now) {
    if (auto* p = std::get_if<event::Provisional>(&e)) {
        if (auto call = for_invite_response(agent, invite_key(p->invite), p->dialog)) {
            on_provisional(agent, *call, p->status, p->response, false, now);
        }
        return std::nullopt;
    }
    if (auto* r = std::get_if<event::ReliableProvisional>(&e)) {
        on_reliable(agent, *r, now);
        return std::nullopt;
    }
    if (auto* s = std::get_if<event::Established>(&e)) {
        const auto confirmed = agent.confirmed_invites.find(invite_key(s->invite));
        // The order of these tests matters. A cancelled INVITE with no confirmed dialog is a lost
        // race; once one is recorded, a 2xx from a different dialog is another fork's answer. What
        // remains is the first answer or a repeat of it, and both go to confirm_outgoing.
        if (confirmed == agent.confirmed_invites.end() && agent.endpoint.is_cancelled(s->invite)) {
            on_cancel_lost(agent, *s, now);
            return std::nullopt;
        }
        if (confirmed != agent.confirmed_invites.end() && confirmed->second.dialog != s->dialog) {
            other_fork_answer(agent, *s, now);
            return std::nullopt;
        }
        if (auto call = for_invite_response(agent, invite_key(s->invite), s->dialog)) {
            confirm_outgoing(agent, *call, s->dialog, s->response, now);
        }
        return std::nullopt;
    }
    if (auto* f = std::get_if<event::Failed>(&e)) {
        on_failed(agent, *f, now);
        return std::nullopt;
    }
    if (const auto* c = std::get_if<event::CancelSent>(&e)) {
        on_cancel_sent(agent, *c);
        return std::nullopt;
    }
    if (const auto* c = std::get_if<event::Cancelled>(&e)) {
        // No status or response is passed on, since this event is handled without either.
        end_matching(agent, invite_key(c->invite), CallEndCause::Cancelled, std::nullopt, std::nullopt, now);
        return std::nullopt;
    }
    // Settled by the 2xx reported right behind it.
    if (std::holds_alternative<event::CancelLostRace>(e)) return std::nullopt;
    if (std::holds_alternative<event::IncomingInvite>(e)) return accept_invite(agent, std::move(e), now);
    if (auto* b = std::get_if<event::IncomingBye>(&e)) {
        on_bye(agent, std::move(*b), now);
        return std::nullopt;
    }
    if (auto* c = std::get_if<event::IncomingCancel>(&e)) {
        on_cancel(agent, std::move(*c), now);
        return std::nullopt;
    }
    if (auto* a = std::get_if<event::IncomingAck>(&e)) {
        on_ack(agent, std::move(*a), now);
        return std::nullopt;
    }
    if (std::holds_alternative<event::Challenged>(e) || std::holds_alternative<event::TokenChallenged>(e) ||
        std::holds_alternative<event::Response>(e) || std::holds_alternative<event::RequestFailed>(e)) {
        // The handler's own result is returned, so a request event it does not claim can still
        // travel on.
        return on_request_event(agent, std::move(e), now);
    }
    if (const auto* d = std::get_if<event::DialogTerminated>(&e)) {
        on_dialog_end(agent, *d, now);
        return std::nullopt;
    }
    if (const auto* t = std::get_if<event::TransactionTerminated>(&e)) {
        on_transaction_end(agent, *t, now);
        return std::nullopt;
    }
    return e;
}

}  // namespace brenvo::call
