/*
 * Routes the endpoint's events for a call's client transactions to their effects, using tables
 * keyed by transaction. track_request enters a request, on_request_event acts on keys it finds
 * there and hands other events back, and request_terminated removes the entries. A challenged
 * request is either resent, which moves its state to the new key, or left parked until
 * settle_parked_challenges fails it after the pump's pass. Failure paths call on_refer_failed
 * before clear_pending_request and before the table entry is erased, because it reads both the
 * entry and the call's pending_request.
 */
#include "ua/call/requests.h"

#include <limits>
#include <vector>

#include "ua/agent.h"
#include "ua/call/endpoint_events.h"
#include "ua/dtmf.h"
#include "ua/owners.h"
#include "ua/renegotiate/outcome.h"

namespace brenvo::call {
namespace {

namespace event = endpoint::event;
using Kind = endpoint::TransactionId::Kind;
using agent::CallRequest;
using MethodTag = message::Method::Tag;

RequestKey non_invite(endpoint::SlotHandle slot) { return RequestKey{Kind::NonInviteClient, slot}; }

// Every reason other than TransportFailed is reported as 408.
StatusCode status_of(endpoint::FailureReason reason) {
    return reason == endpoint::FailureReason::TransportFailed ? 503 : 408;
}

// Answers a challenge of a call's in-dialog request.
void answer_request_challenge(Agent& agent, RequestKey key, const CallRequest& entry, Instant now) {
    std::optional<agent::AccountId> account;
    if (const auto a = agent.accounts_by_request.find(key); a != agent.accounts_by_request.end()) account = a->second;
    auto credentials = credentials::answer_challenge(agent, account, key);
    if (!credentials) {
        clear_pending_request(agent, key, false);
        return;
    }
    auto resent = agent.endpoint.resend_with_credentials(key, *credentials, now);
    if (resent) {
        // The method is built from the caller's copy of the entry, since rekey_request erases the
        // table's own entry before it reads the extension text.
        const message::Method method{entry.method, entry.extension};
        rekey_request(agent, entry.call, method, key, *resent, account);
        return;
    }
    const auto* send = std::get_if<endpoint::SendError>(&resent.error().error);
    if (send != nullptr && send->kind == endpoint::SendError::Kind::NeedsStreamTransport) {
        // The resend cannot go out yet. Marking the parked challenge makes
        // settle_parked_challenges pass over it, and the call's outstanding request stays in place
        // meanwhile.
        if (auto parked = agent.parked_request_challenges.find(key); parked != agent.parked_request_challenges.end()) {
            parked->second.resend_waiting = true;
        }
        return;
    }
    clear_pending_request(agent, key, false);
}

// Answers a challenge of a call's INVITE; without credentials the parked
// failure decides after the pump's pass.
void answer_invite_challenge(Agent& agent, RequestKey key, CallHandle call, Instant now) {
    std::optional<agent::AccountId> account;
    if (const CallRecord* c = find(agent, call)) account = c->account;
    auto credentials = credentials::answer_challenge(agent, account, key);
    // Returning leaves the parked entry with resend_waiting false, which is what lets
    // settle_parked_challenges end the call with it.
    if (!credentials) return;
    auto resent = agent.endpoint.resend_with_credentials(key, *credentials, now);
    if (resent) {
        if (resent->kind == Kind::InviteClient) bind_resent_invite(agent, call, key, *resent);
        return;
    }
    const auto* send = std::get_if<endpoint::SendError>(&resent.error().error);
    if (send != nullptr && send->kind == endpoint::SendError::Kind::NeedsStreamTransport) {
        if (auto parked = agent.parked_invite_challenges.find(key); parked != agent.parked_invite_challenges.end()) {
            parked->second.resend_waiting = true;
        }
    }
}

// Returns the event itself when no call owns the key, and nullopt once it has been dealt with
// here, even if no resend went out.
agent::Passed on_challenge(Agent& agent, agent::EndpointEvent event, const endpoint::TransactionId& key, Instant now) {
    if (key.kind == Kind::NonInviteClient) {
        const auto entry = agent.calls_by_request.find(key);
        if (entry == agent.calls_by_request.end()) return event;
        const CallRequest copy = entry->second;
        answer_request_challenge(agent, key, copy, now);
        return std::nullopt;
    }
    if (key.kind == Kind::InviteClient) {
        const auto bound = agent.calls_by_invite.find(key);
        if (bound == agent.calls_by_invite.end()) return event;
        answer_invite_challenge(agent, key, bound->second, now);
        return std::nullopt;
    }
    return event;
}

}  // namespace

// The extension name is stored as an owned string, and only for Extension methods; for the others
// the tag alone identifies the method and the string stays empty.
void track_request(Agent& agent, CallHandle call, RequestKey key, message::Method method) {
    CallRequest entry{call, method.tag, method.tag == MethodTag::Extension ? std::string(method.extension) : ""};
    agent.calls_by_request.insert_or_assign(key, std::move(entry));
    if (const CallRecord* c = find(agent, call); c && c->account) {
        agent.accounts_by_request.insert_or_assign(key, *c->account);
    }
}

// A success changes nothing, so the outstanding request and its event id remain for the NOTIFYs of
// the transfer. On failure the entry must still be in calls_by_request, because the call is found
// through it.
void clear_pending_request(Agent& agent, RequestKey key, bool success) {
    if (success) return;
    const auto entry = agent.calls_by_request.find(key);
    if (entry == agent.calls_by_request.end()) return;
    CallRecord* c = find(agent, entry->second.call);
    // The key must match: a failed INFO on the same call must not clear a REFER that is still
    // outstanding.
    if (c && c->pending_request && c->pending_request->key == key) {
        c->pending_request.reset();
        c->transferor.reset();
    }
}

void rekey_request(Agent& agent, CallHandle call, message::Method method, RequestKey old_key, RequestKey new_key,
                   std::optional<agent::AccountId> account) {
    // Without this erase, settle_parked_challenges would still fail the old key although its
    // request has been resent.
    agent.parked_request_challenges.erase(old_key);
    agent.calls_by_request.erase(old_key);
    agent.accounts_by_request.erase(old_key);
    // Extracting the map node lets the digit change its key without being copied or rebuilt.
    if (auto digit = agent.dtmf_digits.extract(old_key)) {
        digit.key() = new_key;
        agent.dtmf_digits.insert(std::move(digit));
    }
    CallRequest entry{call, method.tag, method.tag == MethodTag::Extension ? std::string(method.extension) : ""};
    agent.calls_by_request.insert_or_assign(new_key, std::move(entry));
    if (account) agent.accounts_by_request.insert_or_assign(new_key, *account);
    CallRecord* c = find(agent, call);
    if (c && c->pending_request && c->pending_request->key == old_key) {
        c->pending_request->key = new_key;
        // Cleared first, so if the dialog's identity cannot be read the request has no event id
        // rather than the old one. For example, a REFER numbered 5 and resent as 6 ends up with
        // event id 6.
        c->pending_request->event_id.reset();
        if (c->dialog) {
            // The resend advanced the dialog's CSeq; the transfer's NOTIFYs name that one.
            if (auto identity = agent.endpoint.dialog_identity(*c->dialog)) c->pending_request->event_id = identity->local_seq;
        }
        // The transferor holds its own copy of the event id, which has to stay equal to the
        // pending request's, including when that is empty.
        if (c->transferor) c->transferor->event_id = c->pending_request->event_id;
    }
}

// The old key is erased before the new one is inserted, so the call ends up bound even if both are
// the same. Erasing the parked challenge keeps the old failure from ending a call that has moved
// on.
void bind_invite_transaction(Agent& agent, CallHandle call, std::optional<RequestKey> old_key, RequestKey new_key) {
    if (old_key && old_key->kind == Kind::InviteClient) {
        agent.calls_by_invite.erase(*old_key);
        agent.parked_invite_challenges.erase(*old_key);
    }
    agent.calls_by_invite.insert_or_assign(new_key, call);
    set_invite(agent, call, new_key);
    if (CallRecord* c = find(agent, call)) c->state = agent::CallState::Calling;
}

void bind_resent_invite(Agent& agent, CallHandle call, RequestKey old_key, RequestKey new_key) {
    bind_invite_transaction(agent, call, old_key, new_key);
    // If the challenged INVITE was number 1, the resend went out as 2 and local_cseq becomes 2, so
    // a later redirect takes 3. At the largest value the counter stays put.
    if (CallRecord* c = find(agent, call); c && c->local_cseq != std::numeric_limits<std::uint32_t>::max()) {
        ++c->local_cseq;
    }
}

void park_invite_challenge(Agent& agent, RequestKey invite, StatusCode status, std::optional<RawMessage> response) {
    agent::ParkedInviteChallenge parked;
    parked.cause = agent::CallEndCause::Refused;
    parked.status = status;
    if (response) parked.response = message::to_shared(*response);
    // The entry starts as not waiting, so it ends the call after this pass unless a resend erases
    // it or sets this flag first. Parking the same INVITE again replaces the earlier entry.
    parked.resend_waiting = false;
    agent.parked_invite_challenges.insert_or_assign(invite, std::move(parked));
}

agent::Passed on_request_event(Agent& agent, agent::EndpointEvent event, Instant now) {
    if (const auto* c = std::get_if<event::Challenged>(&event)) {
        // The key is copied out first because c points into the event that is moved on the next
        // line.
        const auto key = c->transaction;
        return on_challenge(agent, std::move(event), key, now);
    }
    if (const auto* t = std::get_if<event::TokenChallenged>(&event)) {
        const auto key = t->transaction;
        return on_challenge(agent, std::move(event), key, now);
    }
    if (const auto* r = std::get_if<event::Response>(&event)) {
        const RequestKey key = non_invite(r->transaction);
        const auto entry = agent.calls_by_request.find(key);
        if (entry == agent.calls_by_request.end()) return event;
        const CallRequest tracked = entry->second;
        const StatusCode status = r->status;
        // A provisional answer is consumed without any effect; the request stays tracked until its
        // final outcome.
        if (status < 200) return std::nullopt;
        if (status == 401 || status == 407) {
            // Only parked, with no failure reported yet, because a resend with credentials may
            // still succeed. The call and method are stored along with the status so the failure
            // can be completed later.
            agent.parked_request_challenges.insert_or_assign(
                key, agent::ParkedRequestChallenge{tracked.call, tracked.method, status, false});
            return std::nullopt;
        }
        if (status < 300) {
            clear_pending_request(agent, key, true);
        } else {
            // This order matters: on_refer_failed finds the REFER through pending_request, which
            // the next call resets.
            transfer::on_refer_failed(agent, key, status);
            clear_pending_request(agent, key, false);
        }
        if (tracked.method == MethodTag::Info) dtmf::on_info_response(agent, key, tracked.call, status, now);
        return std::nullopt;
    }
    if (const auto* f = std::get_if<event::RequestFailed>(&event)) {
        const RequestKey key = non_invite(f->transaction);
        const auto entry = agent.calls_by_request.find(key);
        if (entry == agent.calls_by_request.end()) return event;
        // Copied before the handlers below run, so it does not depend on the table entry surviving
        // them.
        const CallHandle call = entry->second.call;
        // A REFER that never got its answer still has an outcome for the application.
        transfer::on_refer_failed(agent, key, status_of(f->reason));
        clear_pending_request(agent, key, false);
        if (f->reason != endpoint::FailureReason::Refused) {
            dtmf::on_info_response(agent, key, call, status_of(f->reason), now);
        }
        return std::nullopt;
    }
    return event;
}

void request_terminated(Agent& agent, const endpoint::event::TransactionTerminated& ended, Instant now) {
    const RequestKey key = ended.transaction;
    // Stays empty for a normal completion, which therefore fails nothing. A timeout gives 408 and
    // any other end 503.
    std::optional<StatusCode> status;
    if (ended.reason != endpoint::TransactionEndReason::Completed) {
        status = ended.reason == endpoint::TransactionEndReason::TimedOut ? 408 : 503;
        // Runs while the table entry still exists. If the failure was already handled and the mark
        // cleared, the lookup finds no pending request and nothing is reported twice.
        transfer::on_refer_failed(agent, key, *status);
        clear_pending_request(agent, key, false);
    }
    if (key.kind == Kind::NonInviteServer) {
        // The ended server transaction may be the REFER that a call's transfer refers to. The
        // calls have no index by that slot, so all are searched; comparing slots is enough because
        // the kind was checked above.
        for (auto& [handle, record] : agent.calls) {
            if (record.transfer && record.transfer->refer_transaction == key.slot) record.transfer.reset();
        }
    }
    std::optional<CallHandle> removed;
    if (auto entry = agent.calls_by_request.find(key); entry != agent.calls_by_request.end()) {
        removed = entry->second.call;
        agent.calls_by_request.erase(entry);
    }
    agent.accounts_by_request.erase(key);
    if (removed && status) {
        dtmf::on_info_response(agent, key, *removed, *status, now);
        return;
    }
    // A parked challenge keeps the digit, since rekey_request may still move it to the resend or
    // settle_parked_challenges may report its failure. Otherwise the digit goes with its
    // transaction.
    if (agent.parked_request_challenges.count(key) == 0) agent.dtmf_digits.erase(key);
}

void settle_parked_challenges(Agent& agent, Instant now) {
    // Entries are moved out of the table first and acted on afterwards, so that ending a call can
    // change the table without disturbing this loop. Entries waiting for a resend stay for a later
    // pass.
    std::vector<std::pair<RequestKey, agent::ParkedInviteChallenge>> ends;
    for (auto it = agent.parked_invite_challenges.begin(); it != agent.parked_invite_challenges.end();) {
        if (it->second.resend_waiting) {
            ++it;
            continue;
        }
        ends.emplace_back(it->first, std::move(it->second));
        it = agent.parked_invite_challenges.erase(it);
    }
    for (auto& [invite, parked] : ends) {
        end_matching(agent, invite, parked.cause, parked.status, parked.response, now);
    }

    std::vector<std::pair<RequestKey, agent::ParkedRequestChallenge>> failed;
    for (auto it = agent.parked_request_challenges.begin(); it != agent.parked_request_challenges.end();) {
        if (it->second.resend_waiting) {
            ++it;
            continue;
        }
        failed.emplace_back(it->first, it->second);
        it = agent.parked_request_challenges.erase(it);
    }
    // An unanswered challenge is the request's failure with that status.
    for (const auto& [key, parked] : failed) {
        // A key of a session change is failed through renegotiate alone; the REFER and INFO steps
        // below are skipped for it.
        if (agent.calls_by_session_change.count(key) != 0) {
            renegotiate::change_failed(agent, parked.call, key, parked.status, std::nullopt);
            continue;
        }
        transfer::on_refer_failed(agent, key, parked.status);
        clear_pending_request(agent, key, false);
        // Call and method come from the parked entry, so this works even when request_terminated
        // has already erased the request from calls_by_request.
        if (parked.method == MethodTag::Info) dtmf::on_info_response(agent, key, parked.call, parked.status, now);
    }
}

}  // namespace brenvo::call

namespace brenvo::transfer {

// Reports only a tracked REFER whose key is still the call's pending request. It leaves that mark
// in place, so callers clear it afterwards; a second call before that would push a second
// TransferDone.
void on_refer_failed(agent::Agent& agent, agent::RequestKey key, agent::StatusCode status) {
    const auto entry = agent.calls_by_request.find(key);
    if (entry == agent.calls_by_request.end() || entry->second.method != message::Method::Tag::Refer) return;
    const agent::CallRecord* c = call::find(agent, entry->second.call);
    if (!c || !c->pending_request || c->pending_request->key != key) return;
    agent.events.push(agent::ev::TransferDone{entry->second.call, status});
}

}  // namespace brenvo::transfer

