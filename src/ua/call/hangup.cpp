/*
 * Ends calls in two stages. hangup_core picks the refusal, CANCEL or BYE from the call's state,
 * and where it sends a CANCEL or BYE the record stays behind as Terminating. `end` later reports
 * the call, frees its partners, passes its INVITE on and erases it from the agent's tables, in
 * that order. A hang-up that must wait for an ACK is parked in agent.owed_hangups until
 * settle_owed_hangup sends it, and one that lacks a stream transport goes to the transport-wait
 * list. Pointers from `find` are fetched anew after steps that may remove the record.
 */
#include "ua/call/hangup.h"

#include <algorithm>

#include "core/message/typed.h"
#include "ua/agent.h"
#include "ua/call/answer.h"
#include "ua/call/record.h"
#include "ua/call/requests.h"
#include "ua/pump.h"
#include "ua/transfer/notify.h"
#include "ua/transport_wait.h"

namespace brenvo::call {
namespace {

using agent::DialogId;
using agent::RequestKey;
using Kind = endpoint::TransactionId::Kind;
using message::Method;

UaError wrong_state(CallState s) { return UaError{UaError::WrongState{s}}; }

// The one send failure that waiting can cure; the callers here queue on it and treat the others as
// final.
bool needs_stream(const endpoint::SendError& e) { return e.kind == endpoint::SendError::Kind::NeedsStreamTransport; }

std::vector<reason::Reason> q850_only(std::span<const reason::Reason> reasons) {
    std::vector<reason::Reason> kept;
    for (const reason::Reason& r : reasons) {
        if (r.protocol.kind == reason::ReasonProtocol::Kind::Q850) kept.push_back(r);
    }
    return kept;
}

// Each field under its classified name; a name that does not classify is left out.
builder::DialogRequestSpec with_headers(builder::DialogRequestSpec spec, const std::vector<HeaderField>& headers) {
    for (const auto& [name, value] : headers) {
        const auto classified = message::header::classify_name(name);
        if (!classified) continue;
        spec = builder::dialog_request_add_header(std::move(spec), *classified, value);
    }
    return spec;
}

// The BYE of an established call: tracked, the call Terminating, the pump run.
Result<void, UaError> send_call_bye(Agent& agent, CallHandle call, DialogId dialog,
                                    const std::vector<HeaderField>& headers, Instant now) {
    builder::DialogRequestSpec bye = with_headers(builder::dialog_request_new(Method{Method::Tag::Bye, {}}), headers);
    auto sent = agent.endpoint.send_bye(dialog, bye, now);
    // Fails before anything is tracked or changed, so the call keeps its state and the hang-up can
    // be tried again or queued.
    if (!sent) return fail(UaError{UaError::Send{sent.error()}});
    // Tracking and the new state both come before the pump, so that whatever the pump handles for
    // this BYE already finds its call, and finds it Terminating.
    track_request(agent, call, RequestKey{Kind::NonInviteClient, *sent}, Method{Method::Tag::Bye, {}});
    if (CallRecord* c = find(agent, call)) c->state = CallState::Terminating;
    agent::pump_endpoint(agent, now);
    return {};
}


// Step 10 of an end: a fork sibling takes the INVITE over, or a 2xx still to
// come finds the INVITE in the confirmed-INVITE table and is acknowledged and released.
void hand_over_invite(Agent& agent, CallHandle call, const CallRecord& ending) {
    if (!ending.invite_transaction) return;
    const RequestKey invite = *ending.invite_transaction;
    std::optional<CallHandle> sibling;
    // Takes the first call on the INVITE other than the one ending, whose own entry is still
    // listed until forget_call runs.
    for (const CallHandle h : calls_of_invite(agent, invite)) {
        if (h != call) {
            sibling = h;
            break;
        }
    }
    if (sibling) {
        // Rebinds only when the INVITE points at the ending call. If it points at another fork,
        // that binding is still good and must stay.
        if (auto bound = agent.calls_by_invite.find(invite); bound != agent.calls_by_invite.end() && bound->second == call) {
            agent.calls_by_invite.insert_or_assign(invite, *sibling);
        }
        return;
    }
    // No fork is left, but the transaction can still bring a 2xx. The entry names no dialog, so
    // for_invite_response matches none, and it keeps offer_sent because other_fork_answer needs it
    // to choose the body of the ACK. An entry already there names the dialog that won and is left
    // as it is.
    if (agent.endpoint.transaction_exists(invite) && agent.confirmed_invites.count(invite) == 0) {
        agent.confirmed_invites.emplace(invite, agent::ConfirmedInvite{std::nullopt, ending.offer_sent});
    }
}

// Step 11: no table names the call afterwards.
void forget_call(Agent& agent, CallHandle call, const CallRecord& ending) {
    // Must run after hand_over_invite. If a sibling now holds the binding, neither it nor the
    // parked challenge may go, for the sibling still needs both.
    if (ending.invite_transaction) {
        if (auto bound = agent.calls_by_invite.find(*ending.invite_transaction);
            bound != agent.calls_by_invite.end() && bound->second == call) {
            agent.calls_by_invite.erase(bound);
            // Siblings have taken the INVITE over by now; without one its parked challenge ends with it.
            agent.parked_invite_challenges.erase(*ending.invite_transaction);
        }
    }
    if (ending.invite_transaction) agent.calls_of_invite.erase({*ending.invite_transaction, call});
    agent.calls_by_invite.erase_call(call);
    agent.calls_by_invite_server.erase_call(call);
    agent.calls_by_dialog.erase_call(call);
    agent.calls_by_session_change.erase_call(call);
    agent.calls_by_ack.erase_call(call);
    // calls_naming is the reverse index of the links, keyed by the call named and the call naming
    // it, so each link the record still holds gives one key to remove.
    for (const CallLink link : kCallLinks) {
        if (const auto& target = link_of(ending, link)) agent.calls_naming.erase({*target, call});
    }
    agent.waiting_holds.erase(call);
    // The entry is keyed by time and call together, so it is found only with the exact time the
    // record holds. The session deadline below works the same way.
    if (ending.retry_at) agent.change_retries.erase({*ending.retry_at, call});
    // One request key may stand in three tables, so they are cleared together for each request of
    // the call.
    for (const RequestKey& key : agent.calls_by_request.keys_of(call)) {
        agent.calls_by_request.erase(key);
        agent.accounts_by_request.erase(key);
        agent.dtmf_digits.erase(key);
    }
    agent.parked_request_challenges.erase_call(call);
    agent.dtmf_queues.erase(call);
    if (ending.session_timer && ending.session_timer->deadline) {
        agent.session_deadlines.erase({*ending.session_timer->deadline, call});
    }
    agent.owed_hangups.erase(call);
    agent.pending_verifications.erase(call);
    agent.calls.erase(call);
}

// `identity` is the one the record holds, else the call's as call::identity works it out while the record lives
// (a placed call stores none of its own).
void keep_identity(Agent& agent, CallHandle call, const CallRecord& ending,
                   std::shared_ptr<const agent::CallIdentity> identity) {
    // An identity is kept only when the call's account still exists and has an address for quality
    // reports; for other calls it would take up room for nothing.
    if (!ending.account) return;
    const auto account = agent.accounts.find(*ending.account);
    if (account == agent.accounts.end() || !account->second.quality_report_uri) return;
    if (!identity) return;
    // Makes room before adding. With a limit of 32, a table of 32 exceeds 31, so the oldest entry
    // goes and the new one brings it back to 32. The order list and the table must change
    // together, or the front of the list would name an entry that is gone.
    if (agent.ended_identities.size() > kEndedIdentities - 1 && !agent.ended_identity_order.empty()) {
        agent.ended_identities.erase(agent.ended_identity_order.front());
        agent.ended_identity_order.pop_front();
    }
    // A handle met again after a wrap replaces its old entry and moves to the back.
    brenvo::erase(agent.ended_identity_order, call);
    agent.ended_identity_order.push_back(call);
    agent.ended_identities.insert_or_assign(call, EndedIdentity{std::move(identity), *ending.account, ending.incoming});
}

// The links are kept in pairs (a consultation's `consultation_of` and the
// consulted call's `consulted_by`), so the ending call's own name its partners.
void release_partners(Agent& agent, CallHandle call, const CallRecord& ending) {
    // A link to the call itself is skipped, since its record is already emptied by the time this
    // runs. A partner's link is cleared only while it still names this call, so a partner that has
    // since been linked elsewhere keeps its newer link.
    if (ending.consultation_of && *ending.consultation_of != call) {
        if (CallRecord* c = find(agent, *ending.consultation_of); c != nullptr && c->consulted_by == call) {
            set_link(agent, *ending.consultation_of, CallLink::ConsultedBy, std::nullopt);
        }
    }
    if (ending.consulted_by && *ending.consulted_by != call) {
        if (CallRecord* c = find(agent, *ending.consulted_by); c != nullptr && c->consultation_of == call) {
            set_link(agent, *ending.consulted_by, CallLink::ConsultationOf, std::nullopt);
            // With the call it consulted for gone, the consultation goes on as an ordinary
            // established call.
            if (c->state == CallState::Consulting) c->state = CallState::Confirmed;
        }
    }
}

}  // namespace

Result<void, UaError> hangup(Agent& agent, CallHandle call, Instant now) {
    return hangup_core(agent, call, copy_headers(agent, call), {}, now);
}

Result<void, UaError> hangup_for(Agent& agent, CallHandle call, std::span<const reason::Reason> reasons, Instant now) {
    return hangup_core(agent, call, copy_headers(agent, call), reasons, now);
}

Result<void, UaError> hangup_core(Agent& agent, CallHandle call, std::vector<HeaderField> headers,
                                  std::span<const reason::Reason> reasons, Instant now) {
    CallRecord* c = find(agent, call);
    if (c == nullptr) return fail(UaError{UaError::NoSuchCall{}});
    switch (c->state) {
        case CallState::Incoming:
        case CallState::Ringing:
        case CallState::EarlyMedia:
            // Ringing and EarlyMedia occur in both directions. An incoming call is refused or owes
            // a BYE, while a placed one falls through to the CANCEL.
            if (c->incoming) {
                if (c->ack_pending) {
                    // Answered and waiting for the ACK: the 486 can no longer go, and the BYE may not go
                    // before the ACK or the ACK's time-out (RFC 3261 section 15).
                    agent.owed_hangups.insert_or_assign(
                        call, OwedHangUp{ua_text::replace_reason(std::move(headers), reasons),
                                         std::vector<reason::Reason>(reasons.begin(), reasons.end())});
                    // Terminating from now on, so a second hang-up returns success below and does
                    // not replace the parked one.
                    c->state = CallState::Terminating;
                    return {};
                }
                return refuse(agent, call, 486, ua_text::replace_reason(std::move(headers), q850_only(reasons)), now);
            }
            [[fallthrough]];
        case CallState::Calling: {
            // Without an INVITE transaction there is nothing to cancel, and the call is left
            // unchanged.
            if (!c->invite_transaction) return fail(wrong_state(c->state));
            const agent::SlotHandle invite = c->invite_transaction->slot;
            // The outcome of the CANCEL is the endpoint's to report (CancelSent, Cancelled or a race).
            if (auto value = reason::join(reasons)) {
                (void)agent.endpoint.cancel_with_text(invite, *value, now);
            } else {
                (void)agent.endpoint.cancel(invite, now);
            }
            // The record is looked up again after the call into the endpoint. It is only marked
            // here: the call ends once the outcome of the INVITE is known, as a 2xx may still
            // cross the CANCEL.
            if (CallRecord* again = find(agent, call)) {
                again->cancel_sent = true;
                again->state = CallState::Terminating;
            }
            agent::pump_endpoint(agent, now);
            return {};
        }
        case CallState::Confirmed:
        case CallState::Consulting: {
            // A BYE needs a dialog, so an established call without one is an error to the caller
            // and not a silent success.
            if (!c->dialog) return fail(wrong_state(c->state));
            return send_call_bye(agent, call, *c->dialog, ua_text::replace_reason(std::move(headers), reasons), now);
        }
        // Hanging up twice is harmless: the second request succeeds and sends nothing.
        case CallState::Terminating:
        case CallState::Terminated: return {};
    }
    return {};
}

void hangup_internal(Agent& agent, CallHandle call, Instant now) {
    auto done = hangup(agent, call, now);
    if (done) return;
    // Only a BYE short of a stream transport is kept for later; any other failure is dropped, as
    // there is no caller to tell.
    const auto* send = done.error().get<UaError::Send>();
    if (send == nullptr || !needs_stream(send->error)) return;
    const CallRecord* c = find(agent, call);
    if (c == nullptr || !c->dialog) return;
    // The state is untouched while the BYE waits, because send_call_bye marks the call Terminating
    // only once the BYE has left.
    transport_wait::enqueue(agent, transport_wait::HangUp{*c->dialog, call});
}

bool settle_owed_hangup(Agent& agent, CallHandle call, Instant now) {
    // Taken out of the table before anything is sent, so a repeated ACK finds nothing owed and no
    // second BYE goes out.
    auto owed = agent.owed_hangups.extract(call);
    if (owed.empty()) return false;
    CallRecord* c = find(agent, call);
    if (c == nullptr || !c->dialog) return false;
    // Back from Terminating to Confirmed, the state of a call whose BYE has not left.
    // send_call_bye sets Terminating again when it succeeds.
    c->state = CallState::Confirmed;
    // The Reason values were merged into these headers when the hang-up was parked, so they are
    // not added again.
    auto sent = send_call_bye(agent, call, *c->dialog, owed.mapped().headers, now);
    if (!sent) {
        const auto* send = sent.error().get<UaError::Send>();
        if (send != nullptr && needs_stream(send->error)) {
            transport_wait::enqueue(agent, transport_wait::HangUp{*c->dialog, call});
        }
    }
    // True means that a hang-up was owed and dealt with, even when its BYE is still waiting or
    // could not be sent.
    return true;
}

void end(Agent& agent, CallHandle call, agent::CallEndCause cause, std::optional<StatusCode> status,
         std::optional<RawMessage> response, Instant now) {
    CallRecord* c = find(agent, call);
    // Also stops re-entry: the state turns Terminated before the transfer code is told, so a
    // nested `end` for the same call returns here and CallEnded is queued once.
    if (c == nullptr || c->state == CallState::Terminated) return;
    // An offer from the far end that still awaits its answer is closed with a 487, or its server
    // transaction would outlive the call unanswered. It is cleared from the record before the
    // response is sent.
    if (c->pending_remote_offer) {
        const agent::ServerTransaction waiting = c->pending_remote_offer->transaction;
        c->pending_remote_offer.reset();
        const builder::ResponseSpec terminated(message::StatusCode{487});
        if (waiting.invite) {
            (void)agent.endpoint.respond_invite(waiting.slot, terminated, now);
        } else {
            (void)agent.endpoint.respond(waiting.slot, terminated, now);
        }
        c = find(agent, call);
        if (c == nullptr) return;
    }
    c->state = CallState::Terminated;
    std::optional<RawMessage> request = std::move(c->end_message);
    // A moved-from optional still counts as holding a value, so it is reset explicitly.
    c->end_message.reset();
    std::vector<reason::Reason> causes = std::move(c->end_reasons);
    c->end_reasons.clear();
    // Has to read the response before the next statement moves it into the event.
    if (causes.empty() && response) causes = reason::from_message(*response);
    agent.events.push(agent::ev::CallEnded{call, cause, status, std::move(response), std::move(request), std::move(causes)});
    // Told after CallEnded is queued, so events it adds come later, and while the record still
    // exists, so it can look the call up.
    transfer::on_call_end(agent, call, status, now);
    c = find(agent, call);
    if (c == nullptr) return;
    // Worked out before the move below, which leaves only a hollow record in the table.
    std::shared_ptr<const agent::CallIdentity> kept = c->identity ? c->identity : identity(agent, call);
    // From here the steps read `ending`, whose values stay valid while the tables are cleared and
    // the record itself is erased.
    const CallRecord ending = std::move(*c);
    keep_identity(agent, call, ending, std::move(kept));
    release_partners(agent, call, ending);
    // Before forget_call, which drops whatever is still bound to this call. If calls 1 and 2 share
    // an INVITE bound to 1 and call 1 ends, the binding moves to 2 here and survives the clean-up.
    hand_over_invite(agent, call, ending);
    forget_call(agent, call, ending);
}

void send_in_dialog(Agent& agent, CallHandle call, DialogId dialog, std::string event,
                    builder::DialogRequestSpec request, Instant now) {
    auto sent = agent.endpoint.send_in_dialog(dialog, request, now);
    if (sent) {
        // Tracked as a NOTIFY whatever method the request holds, so callers should pass nothing
        // else.
        track_request(agent, call, RequestKey{Kind::NonInviteClient, *sent}, Method{Method::Tag::Notify, {}});
        return;
    }
    if (needs_stream(sent.error())) {
        // `event` is used only here, to travel with the waiting request; a request sent at once
        // does not need it.
        transport_wait::enqueue(agent, transport_wait::InDialog{std::move(event), std::move(request), dialog, call});
    }
}

}  // namespace brenvo::call

namespace brenvo::dialog {

void send_bye(agent::Agent& agent, agent::DialogId dialog, std::optional<reason::Reason> reason, Instant now) {
    using message::Method;
    builder::DialogRequestSpec bye = builder::dialog_request_new(Method{Method::Tag::Bye, {}});
    if (reason) {
        bye = builder::dialog_request_add_header(std::move(bye), message::HeaderName::extension_named("Reason"),
                                                 reason::write(*reason));
    }
    // The transaction is not tracked, since the dialog may have no call, as with a late fork's 2xx
    // in other_fork_answer.
    auto sent = agent.endpoint.send_bye(dialog, bye, now);
    if (!sent && sent.error().kind == endpoint::SendError::Kind::NeedsStreamTransport) {
        transport_wait::enqueue(agent, transport_wait::Bye{dialog});
    }
}

}  // namespace brenvo::dialog
