/*
 * Tries again to send requests that were challenged for credentials and held back for want of a
 * stream transport, then replays the other sends waiting for one. Each pass first copies the keys
 * of what is parked and only then acts, since a resend works on the same agent whose maps are
 * being read. The outcome of an attempt decides whether a request stays parked, is tied to its new
 * key or is given up. Records are looked up by key again after an attempt rather than held across
 * it.
 */
#include "ua/challenges.h"

#include <vector>

#include "ua/agent.h"
#include "ua/call/hangup.h"
#include "ua/call/requests.h"
#include "ua/owners.h"
#include "ua/registration.h"
#include "ua/renegotiate/hold.h"
#include "ua/renegotiate/outcome.h"
#include "ua/subscription.h"
#include "ua/transport_wait.h"

namespace brenvo::credentials {
namespace {

using agent::Agent;
using agent::RequestKey;
using Kind = endpoint::TransactionId::Kind;

// One parked request as the sweep collects it before acting.
template <typename Owner>
struct Parked {
    Owner owner;
    // The key at the time of collecting; after a resend it serves as the old key from which the
    // owner is moved to the new one.
    RequestKey key;
};

// StillWaiting makes a pass leave the record as it is, so that the next sweep finds it again. Only
// Resent comes with a new key.
enum class Outcome : std::uint8_t { Resent, StillWaiting, Failed };

// The failure holds a variant. When it holds something other than a SendError the answer is false,
// and attempt reports Failed.
bool needs_stream(const endpoint::ResendFailure& f) {
    const auto* send = std::get_if<endpoint::SendError>(&f.error);
    return send != nullptr && send->kind == endpoint::SendError::Kind::NeedsStreamTransport;
}

// The sends of the replay report a SendError directly, so this overload needs no variant lookup.
bool needs_stream(const endpoint::SendError& e) { return e.kind == endpoint::SendError::Kind::NeedsStreamTransport; }

// Asks for the credentials and resends; the new key on success.
Outcome attempt(Agent& agent, const Answerer& answer, std::optional<agent::AccountId> account, const RequestKey& key,
                Instant now, RequestKey& fresh) {
    auto credentials = answer(agent, account, key);
    // Having no credentials is final, not a reason to wait: the passes take the request off the
    // parked ones instead of asking again next time.
    if (!credentials) return Outcome::Failed;
    auto resent = agent.endpoint.resend_with_credentials(key, *credentials, now);
    if (resent) {
        // Written on this path only, so callers must check for Resent before they read the fresh
        // key.
        fresh = *resent;
        return Outcome::Resent;
    }
    // The missing stream transport is the one failure worth waiting out, as a later sweep may find
    // the transport up.
    return needs_stream(resent.error()) ? Outcome::StillWaiting : Outcome::Failed;
}

// The REGISTER a held registration keeps for its transport: the challenged
// one whose answer waits, else the one in flight.
std::optional<RequestKey> parked_register(const agent::RegistrationRecord& r) {
    // The flag is the gate: once it is cleared, a key still in in_flight no longer counts as
    // parked.
    if (!r.held_for_retry) return std::nullopt;
    return r.challenge_waiting ? r.challenge_waiting : r.in_flight;
}

// Resends the parked REGISTERs. Ids and keys are copied into a vector first, because attempt and
// follow_resend get the whole agent and could change the map while it is being walked.
void registrations(Agent& agent, const Answerer& answer, Instant now) {
    std::vector<Parked<agent::AccountId>> parked;
    for (const auto& [id, r] : std::as_const(agent.registrations)) {
        if (auto key = parked_register(r)) parked.push_back({id, *key});
    }
    for (const auto& [id, key] : parked) {
        RequestKey fresh;
        const Outcome outcome = attempt(agent, answer, id, key, now, fresh);
        // A registration that went away during the attempt has nothing left to update. One that
        // still waits keeps its flag and key for the next sweep.
        if (agent.registrations.find(id) == agent.registrations.end() || outcome == Outcome::StillWaiting) continue;
        // Its responses and CSeq follow the resend, as for an answer sent at once.
        if (outcome == Outcome::Resent) registration::follow_resend(agent, id, key, fresh);
        // Found anew because follow_resend ran in between, and an iterator from before it might no
        // longer hold.
        auto r = agent.registrations.find(id);
        if (r == agent.registrations.end()) continue;
        // Cleared only when a resend opened a new non-INVITE client transaction; after a failure
        // the settlement stays as it was.
        if (outcome == Outcome::Resent && fresh.kind == Kind::NonInviteClient) r->second.settlement.reset();
        // Resent or not, nothing waits any more; a response kept for settling is the pump's to settle.
        r->second.held_for_retry = false;
        // Cleared along with the flag: parked_register prefers this key to in_flight, so a
        // leftover would be picked the next time the registration is held.
        r->second.challenge_waiting.reset();
    }
}

// Resends the parked INVITEs. One is tried only while calls_by_invite ties its key to a call,
// since the call gives the account and is the one bound to the new key.
void invites(Agent& agent, const Answerer& answer, Instant now) {
    std::vector<RequestKey> parked;
    for (const auto& [key, p] : agent.parked_invite_challenges) {
        if (p.resend_waiting) parked.push_back(key);
    }
    for (const RequestKey& key : parked) {
        const auto bound = agent.calls_by_invite.find(key);
        // Without a call the flag is cleared, not just passed over; otherwise
        // has_parked_or_waiting would go on reporting a request that this pass cannot resend.
        if (bound == agent.calls_by_invite.end()) {
            if (auto p = agent.parked_invite_challenges.find(key); p != agent.parked_invite_challenges.end()) {
                p->second.resend_waiting = false;
            }
            continue;
        }
        // Copied out, since the iterator is not to be relied on after the attempt.
        const agent::CallHandle call = bound->second;
        RequestKey fresh;
        const Outcome outcome = attempt(agent, answer, call::account_of(agent, call), key, now, fresh);
        if (outcome == Outcome::StillWaiting) continue;
        // bind_resent_invite gets both keys and takes over from here, so this pass does not touch
        // the old entry's flag.
        if (outcome == Outcome::Resent && fresh.kind == Kind::InviteClient) {
            call::bind_resent_invite(agent, call, key, fresh);
            continue;
        }
        // Reached on a failure, or on a resend whose key is not an INVITE client's. The entry
        // stays in the map; only its wait for a resend ends.
        if (auto p = agent.parked_invite_challenges.find(key); p != agent.parked_invite_challenges.end()) {
            p->second.resend_waiting = false;
        }
    }
}

void call_requests(Agent& agent, const Answerer& answer, Instant now) {
    std::vector<RequestKey> parked;
    for (const auto& [key, p] : agent.parked_request_challenges) {
        // A session change's request is rebound as the dialog's, by dialog_requests.
        if (p.resend_waiting && agent.calls_by_session_change.count(key) == 0) parked.push_back(key);
    }
    for (const RequestKey& key : parked) {
        // An earlier resend of this loop may have removed the entry, so a collected key is checked
        // before use.
        const auto p = agent.parked_request_challenges.find(key);
        if (p == agent.parked_request_challenges.end()) continue;
        // Call and method are copied before the attempt because rekey_request needs them
        // afterwards, when p may no longer be valid.
        const agent::CallHandle call = p->second.call;
        const message::Method method{p->second.method, {}};
        // Stays empty when no account is recorded for the key; the answerer is then asked without
        // one.
        std::optional<agent::AccountId> account;
        if (auto a = agent.accounts_by_request.find(key); a != agent.accounts_by_request.end()) account = a->second;
        RequestKey fresh;
        const Outcome outcome = attempt(agent, answer, account, key, now, fresh);
        if (outcome == Outcome::StillWaiting) continue;
        if (outcome == Outcome::Resent) {
            call::rekey_request(agent, call, method, key, fresh, account);
            continue;
        }
        if (auto again = agent.parked_request_challenges.find(key); again != agent.parked_request_challenges.end()) {
            again->second.resend_waiting = false;
        }
    }
}

// Re-INVITEs and UPDATEs of a call's session change parked by call::dialog_failed.
void dialog_requests(Agent& agent, const Answerer& answer, Instant now) {
    std::vector<RequestKey> parked;
    for (const auto& [key, p] : agent.parked_request_challenges) {
        // The opposite of the test in call_requests, so membership in calls_by_session_change
        // decides which of the two passes takes a key.
        if (p.resend_waiting && agent.calls_by_session_change.count(key) != 0) parked.push_back(key);
    }
    for (const RequestKey& key : parked) {
        const auto p = agent.parked_request_challenges.find(key);
        if (p == agent.parked_request_challenges.end()) continue;
        const agent::CallHandle call = p->second.call;
        RequestKey fresh;
        // The account is that of the call here, not one looked up by request key as in
        // call_requests.
        const Outcome outcome = attempt(agent, answer, call::account_of(agent, call), key, now, fresh);
        if (outcome == Outcome::StillWaiting) continue;
        if (outcome == Outcome::Resent) {
            call::rebind_dialog(agent, key, call, fresh);
            continue;
        }
        // The pump's settling fails the change.
        if (auto again = agent.parked_request_challenges.find(key); again != agent.parked_request_challenges.end()) {
            again->second.resend_waiting = false;
        }
    }
}

// Subscriptions, MESSAGEs and publications: parked while their pending key is set.
template <typename Map, typename Rebind>
void owners(Agent& agent, Map& map, const Answerer& answer, Instant now, Rebind rebind) {
    using Handle = typename Map::key_type;
    // Handles and keys are copied out before the first attempt, as the resend and rebind may alter
    // the map.
    std::vector<Parked<Handle>> parked;
    for (const auto& [h, record] : std::as_const(map)) {
        if (record.pending_key) parked.push_back({h, *record.pending_key});
    }
    for (const auto& [h, key] : parked) {
        auto found = map.find(h);
        if (found == map.end()) continue;
        RequestKey fresh;
        const Outcome outcome = attempt(agent, answer, found->second.account, key, now, fresh);
        if (outcome == Outcome::StillWaiting) continue;
        // Runs before pending_key is cleared below, so anything rebind leaves in that field is
        // cleared too.
        if (outcome == Outcome::Resent) rebind(h, key, fresh);
        // The resend went out or cannot: either way nothing is parked any more.
        if (auto again = map.find(h); again != map.end()) again->second.pending_key.reset();
    }
}

}  // namespace

// Gives each entry one try. For ACK, PRACK and BYE the error is examined here: the want of a
// stream transport puts the entry back, and other errors drop it. The remaining kinds go to
// functions whose outcome is not examined here.
void replay_transport_waits(Agent& agent, Instant now) {
    if (agent.transport_waits.empty()) return;
    // Entries that go back on the list wait for the next sweep, not for a later entry of this one.
    for (transport_wait::Entry& entry : transport_wait::take_all(agent)) {
        if (const auto* a = std::get_if<transport_wait::AckDialog>(&entry)) {
            auto sent = agent.endpoint.send_ack(a->dialog, std::nullopt, now);
            // The kind is tested first so that the build error is read only when the failure is of
            // that kind.
            if (!sent && sent.error().kind == endpoint::AckError::Kind::Build && needs_stream(sent.error().build)) {
                transport_wait::enqueue(agent, *a);
            }
        } else if (const auto* i = std::get_if<transport_wait::AckInvite>(&entry)) {
            auto sent = agent.endpoint.ack_response(i->invite, std::nullopt, now);
            if (!sent && sent.error().kind == endpoint::AckError::Kind::Build && needs_stream(sent.error().build)) {
                transport_wait::enqueue(agent, *i);
            }
        } else if (const auto* p = std::get_if<transport_wait::Prack>(&entry)) {
            auto sent = agent.endpoint.send_prack(p->provisional, std::nullopt, now);
            if (sent) {
                // A PRACK is answered by a response of its own, so its transaction is recorded
                // under the call. An ACK gets no response, which is why the branches above track
                // nothing.
                call::track_request(agent, p->call, RequestKey{Kind::NonInviteClient, *sent},
                                    message::Method{message::Method::Tag::Prack, {}});
            } else if (sent.error().kind == endpoint::PrackError::Kind::Send && needs_stream(sent.error().send)) {
                transport_wait::enqueue(agent, *p);
            }
        } else if (auto* d = std::get_if<transport_wait::InDialog>(&entry)) {
            // Event and request are moved out, so the entry is spent after this call; that is why
            // this branch takes a non-const pointer.
            call::send_in_dialog(agent, d->call, d->dialog, std::move(d->event), std::move(d->request), now);
        } else if (const auto* b = std::get_if<transport_wait::Bye>(&entry)) {
            auto sent = agent.endpoint.send_bye(
                b->dialog, builder::dialog_request_new(message::Method{message::Method::Tag::Bye, {}}), now);
            if (!sent && needs_stream(sent.error())) transport_wait::enqueue(agent, *b);
        } else if (const auto* h = std::get_if<transport_wait::HangUp>(&entry)) {
            call::hangup_internal(agent, h->call, now);
        } else if (const auto* s = std::get_if<transport_wait::SessionChange>(&entry)) {
            renegotiate::retry_change(agent, s->call, now);
        } else if (const auto* r = std::get_if<transport_wait::SubscriptionRefresh>(&entry)) {
            subscription::refresh(agent, r->subscription, now);
        }
    }
}

// The wait list comes last, so a send that one of the passes puts on it is still replayed in this
// sweep.
void retry_challenged_with(Agent& agent, Instant now, const Answerer& answer) {
    registrations(agent, answer, now);
    invites(agent, answer, now);
    call_requests(agent, answer, now);
    dialog_requests(agent, answer, now);
    // The three calls differ only in the map and in the function that moves an owner from the old
    // key to the new one.
    owners(agent, agent.subscriptions, answer, now, [&](agent::SubscriptionHandle h, const RequestKey& old_key,
                                                        const RequestKey& new_key) {
        subscription::rebind_request(agent, h, old_key, new_key);
    });
    owners(agent, agent.messages, answer, now, [&](agent::MessageHandle h, const RequestKey& old_key,
                                                   const RequestKey& new_key) {
        instant_message::rebind_request(agent, h, old_key, new_key);
    });
    owners(agent, agent.publications, answer, now, [&](agent::PublicationHandle h, const RequestKey& old_key,
                                                       const RequestKey& new_key) {
        publish::rebind_request(agent, h, old_key, new_key);
    });
    replay_transport_waits(agent, now);
}

// Mirrors the conditions by which the passes collect their work and must change with them; a
// condition missing here could leave a parked request unnoticed by a caller that asks first.
bool has_parked_or_waiting(const Agent& agent) {
    if (!agent.transport_waits.empty()) return true;
    for (const auto& [key, p] : agent.parked_invite_challenges) {
        if (p.resend_waiting) return true;
    }
    // One loop covers both call_requests and dialog_requests, which share this map and this flag.
    for (const auto& [key, p] : agent.parked_request_challenges) {
        if (p.resend_waiting) return true;
    }
    const auto keyed = [](const auto& map) {
        for (const auto& [h, record] : map) {
            if (record.pending_key) return true;
        }
        return false;
    };
    // The accounts' records through their marked sets (ua/accounts_deadlines.h), not a walk.
    const auto has_key = [](const auto& record) { return record.pending_key.has_value(); };
    // Uses the same parked_register as the sweep, so both agree on which registrations are parked.
    if (agent.registrations.any_marked([](const auto& r) { return parked_register(r).has_value(); })) return true;
    return agent.subscriptions.any_marked(has_key) || keyed(agent.messages) || agent.publications.any_marked(has_key);
}

// The function pointer becomes a temporary Answerer that lives until the sweep returns, long
// enough for the passes, which hold it by reference.
void retry_challenged(Agent& agent, Instant now) { retry_challenged_with(agent, now, &answer_challenge); }

}  // namespace brenvo::credentials
