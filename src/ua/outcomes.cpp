/*
 * Settles what became of requests the agent sent. Each stage takes one endpoint event by value and
 * hands it back when it belongs elsewhere, or returns nullopt once it has consumed it, so stages
 * can be chained. Owners are found through the request's key in maps held by the Agent; a request
 * sent again gets a new key, and its owner is rebound so that the later answer still finds it. A
 * challenge is handled in two steps: the 401 or 407 response leaves a note behind, and the
 * challenge event that follows relies on it.
 */
#include "ua/outcomes.h"

#include "core/message/typed.h"
#include "ua/call/requests.h"
#include "ua/incoming.h"
#include "ua/owners.h"
#include "ua/text.h"

namespace brenvo::agent {
namespace {

namespace event = endpoint::event;
using Kind = endpoint::TransactionId::Kind;

// Response and RequestFailed events carry a bare slot, so the kind has to be added before the slot
// can be compared with the keys in the owner maps.
RequestKey non_invite(SlotHandle h) { return RequestKey{Kind::NonInviteClient, h}; }

// The key an outcome event names, for the owner maps.
std::optional<RequestKey> key_of(const EndpointEvent& e) {
    if (const auto* r = std::get_if<event::Response>(&e)) return non_invite(r->transaction);
    if (const auto* f = std::get_if<event::RequestFailed>(&e)) return non_invite(f->transaction);
    // Challenge and termination events already carry a full key with its own kind, so it is passed
    // on unchanged.
    if (const auto* c = std::get_if<event::Challenged>(&e)) return c->transaction;
    if (const auto* t = std::get_if<event::TokenChallenged>(&e)) return t->transaction;
    if (const auto* x = std::get_if<event::TransactionTerminated>(&e)) return x->transaction;
    // The Failed event of an INVITE has no key here; fail_over builds that one itself from the
    // event's invite slot.
    return std::nullopt;
}

bool is_challenge(const EndpointEvent& e) {
    return std::holds_alternative<event::Challenged>(e) || std::holds_alternative<event::TokenChallenged>(e);
}

bool same_target(const SocketAddress& a, const SocketAddress& b) {
    // Family, address and port; for IPv6 the scope too (flow information is not kept).
    return a.ip() == b.ip() && a.port() == b.port() && a.scope_id() == b.scope_id();
}

// The account whose located target list the failed request went out on, with a usable next target.
std::optional<AccountId> failover_account(const Agent& agent, const locate::FailoverInfo& info) {
    // The first account that passes every check below is taken; the order of the checks also
    // guarantees that the caller can index the target after the current one.
    for (const auto& [id, account] : agent.accounts) {
        if (!account.server_uri || !account.target_in_use || !same_target(*account.target_in_use, info.target)) continue;
        if (account.flow_transport() != info.transport) continue;
        const auto state = agent.locate.find(id);
        if (state == agent.locate.end()) continue;
        const LocateState& l = state->second;
        // The index must still name the server that failed. If the list or the index has moved on
        // since the request was sent, index + 1 would not be that server's successor.
        if (l.index >= l.targets.size() || l.targets[l.index].unusable ||
            !same_target(l.targets[l.index].address, info.target)) {
            continue;
        }
        // Just the very next entry is looked at; an unusable one is not skipped. With three
        // targets and index 1, entry 2 must be usable; with index 2, 3 >= 3 and there is no
        // failover.
        if (l.index + 1 >= l.targets.size() || l.targets[l.index + 1].unusable) continue;
        return id;
    }
    return std::nullopt;
}

// Moves the request's owner from the old key to the new one.
void rebind_owner(Agent& agent, const RequestKey& old_key, const RequestKey& new_key, bool invite) {
    if (invite) {
        // The INVITE's call follows the resent transaction, back in Calling.
        if (const auto call = agent.calls_by_invite.find(old_key); call != agent.calls_by_invite.end()) {
            call::bind_invite_transaction(agent, call->second, old_key, new_key);
        }
        return;
    }
    // The maps are tried in turn and the first one holding the old key decides. A request found in
    // none of them is left without a rebind.
    if (auto m = agent.messages_by_request.find(old_key); m != agent.messages_by_request.end()) {
        instant_message::rebind_request(agent, m->second, old_key, new_key);
    } else if (auto s = agent.subscriptions_by_request.find(old_key); s != agent.subscriptions_by_request.end()) {
        subscription::rebind_request(agent, s->second, old_key, new_key);
    } else if (auto p = agent.publications_by_request.find(old_key); p != agent.publications_by_request.end()) {
        publish::rebind_request(agent, p->second, old_key, new_key);
    }
}

// Answers an owner's challenge; the owner's pending key is set when the answer waits for a stream.
template <typename Rebind>
void answer_owner_challenge(Agent& agent, std::optional<AccountId> account, const RequestKey& key,
                            std::optional<RequestKey>* pending, Instant now, Rebind rebind) {
    auto credentials = credentials::answer_challenge(agent, account, key);
    // Without credentials nothing is sent, and this function leaves the pending key as it was;
    // callers read an unset pending key as a challenge that stays unanswered.
    if (!credentials) return;
    auto resent = agent.endpoint.resend_with_credentials(key, *credentials, now);
    if (resent) {
        // Rebinding takes the old key out of the owner's map, which is how callers tell a resent
        // request from one that went nowhere: they look the old key up again afterwards.
        rebind(*resent);
        return;
    }
    // Needing a stream is the one error that keeps the request waiting under its old key. After
    // any other error the pending key is not set and the caller ends the request.
    const auto* send = std::get_if<endpoint::SendError>(&resent.error().error);
    if (send != nullptr && send->kind == endpoint::SendError::Kind::NeedsStreamTransport && pending != nullptr) {
        *pending = key;
    }
}

std::optional<RawMessage> shared(const RawMessage& m) { return message::to_shared(m); }

// Statuses that take a running subscription out of the plain refresh retry. A 481 to a refresh
// does so, while a 403 or a 500 leaves the subscription in place and its refresh is tried again.
bool ends_active_subscription_as_refused(StatusCode s) {
    return s == 404 || s == 405 || s == 410 || s == 416 || (s >= 480 && s <= 485) || s == 501 || s == 604;
}

}  // namespace

// Gives a failed request another try before its owner hears of the failure: at the next located
// target, or, without one, over a new connection to the same place. A nullopt result means the
// request is under way again under a new key; the event comes back when the failure stands.
Passed fail_over(Agent& agent, EndpointEvent e, Instant now) {
    std::optional<RequestKey> key;
    bool invite = false;
    if (const auto* f = std::get_if<event::Failed>(&e)) {
        // With a status, 503 alone is worth another server, so a 486 goes straight to the call.
        // Without one, every reason but Refused is, a time-out for instance.
        const bool tries = f->status ? *f->status == 503 : f->reason != endpoint::FailureReason::Refused;
        if (tries) key = RequestKey{Kind::InviteClient, f->invite};
        invite = true;
    } else if (const auto* r = std::get_if<event::Response>(&e)) {
        if (r->status == 503) key = non_invite(r->transaction);
    } else if (const auto* q = std::get_if<event::RequestFailed>(&e)) {
        if (q->reason != endpoint::FailureReason::Refused) key = non_invite(q->transaction);
    }
    if (!key) return e;
    const auto info = agent.endpoint.failover_info(*key);
    if (!info) return e;
    // A probe measures the server it was sent to: its 503 or time-out is the probe's outcome,
    // and moving the account's server for it would hide that outcome.
    if (info->is_register || agent.probes.count(*key) != 0) {
        agent.endpoint.drop_failover(*key);
        return e;
    }
    const auto account = failover_account(agent, *info);
    if (!account) {
        // No other target: a request whose connection ended before any answer goes to the same place again.
        if (auto again = agent.endpoint.retry_on_new_connection(*key, now)) {
            // The retried request must itself be an INVITE for the call to be rebound; with any
            // other kind the non-INVITE owner maps are searched instead.
            rebind_owner(agent, *key, *again, invite && again->kind == Kind::InviteClient);
            return std::nullopt;
        }
        // The failure is final at this point, so what the endpoint keeps for a retry is released
        // before the event goes on.
        agent.endpoint.drop_failover(*key);
        return e;
    }
    // The lookup and the index + 1 below hold because failover_account has just checked both for
    // this account.
    LocateState& located = agent.locate.at(*account);
    const SocketAddress next = located.targets[located.index + 1].address;
    auto resent = agent.endpoint.retry_failover(*key, next, now);
    if (!resent) return e;
    // The account moves just when the retry was accepted. Index, target in use and the reported
    // list change together, because the next failover compares the first two with the failed
    // target. With targets A and B and index 0, a 503 from A leaves index 1 and B in use.
    located.index += 1;
    agent.accounts.at(*account).target_in_use = next;
    agent.events.push(ev::Located{*account, located.targets});
    rebind_owner(agent, *key, *resent, invite && resent->kind == Kind::InviteClient);
    return std::nullopt;
}

// Reports a probe's result once and removes its record. Any final status counts as an answer, a
// 401 or 407 included, and the challenge that follows such an answer is discarded instead of being
// met with credentials.
Passed settle_probe(Agent& agent, EndpointEvent e, Instant now) {
    if (is_challenge(e)) {
        // The dereference holds because key_of yields a key for both challenge events.
        const RequestKey key = *key_of(e);
        // The key was put here by the 401 or 407 branch below. Erasing it uses the mark up, and a
        // key without a mark belongs to another stage.
        if (agent.ignored_challenges.erase(key) == 0) return e;
        agent.endpoint.forget_credentials(key);
        return std::nullopt;
    }
    if (const auto* r = std::get_if<event::Response>(&e)) {
        const auto probe = agent.probes.find(non_invite(r->transaction));
        if (probe == agent.probes.end()) return e;
        // A provisional answer is swallowed but the probe stays, so the round trip runs to the
        // final response.
        if (r->status < 200) return std::nullopt;
        // The mark has to be set now: the probe is erased below, so the coming challenge event
        // could not be recognised by it.
        if (r->status == 401 || r->status == 407) agent.ignored_challenges.insert(probe->first);
        // When no difference can be formed between the two instants, the round trip is reported as
        // zero.
        const Duration round_trip = now.checked_duration_since(probe->second.sent).value_or(Duration::zero());
        agent.events.push(ev::ServerProbed{probe->second.probe, probe->second.account,
                                           probe_outcome::Answered{r->status, round_trip}});
        agent.probes.erase(probe);
        return std::nullopt;
    }
    if (const auto* f = std::get_if<event::RequestFailed>(&e)) {
        const auto probe = agent.probes.find(non_invite(f->transaction));
        if (probe == agent.probes.end()) return e;
        // Every reason but TransportFailed is reported as a time-out, Refused among them.
        ProbeOutcome outcome = probe_outcome::TimedOut{};
        if (f->reason == endpoint::FailureReason::TransportFailed) outcome = probe_outcome::TransportFailed{};
        agent.events.push(ev::ServerProbed{probe->second.probe, probe->second.account, outcome});
        agent.probes.erase(probe);
        return std::nullopt;
    }
    return e;
}

Passed settle_subscription(Agent& agent, EndpointEvent e, Instant now) {
    if (const auto* flow = std::get_if<event::FlowFailed>(&e)) {
        // The handles are gathered first and the retries run after the walk, so whatever a retry
        // does to the map cannot disturb the iteration.
        std::vector<SubscriptionHandle> lost;
        for (const auto& [id, s] : std::as_const(agent.subscriptions)) {
            if (s.state != SubscriptionState::Pending && s.state != SubscriptionState::Active) continue;
            if (!s.account) continue;
            const auto account = agent.accounts.find(*s.account);
            if (account != agent.accounts.end() && account->second.flow_transport() == flow->transport) lost.push_back(id);
        }
        for (SubscriptionHandle id : lost) {
            subscription::schedule_retry(agent, id, SubscriptionEnd::Unreachable, std::nullopt, std::nullopt,
                                         std::nullopt, now);
        }
        // The event is handed back although it was acted on, because a lost flow may matter to
        // others besides subscriptions.
        return e;
    }
    if (auto passed = take_notify(agent, std::move(e), now); !passed) {
        return std::nullopt;
    } else {
        // The event was moved into take_notify, so it must be moved back before anything below
        // looks at it.
        e = std::move(*passed);
    }
    const auto key = key_of(e);
    if (!key || std::holds_alternative<event::TransactionTerminated>(e)) return e;
    const auto entry = agent.subscriptions_by_request.find(*key);
    if (entry == agent.subscriptions_by_request.end()) return e;
    const SubscriptionHandle handle = entry->second;
    // The request map can name a subscription whose record is gone. Then s is null, and the event
    // is still consumed, since it was this owner's request.
    auto record = agent.subscriptions.find(handle);
    SubscriptionRecord* s = record == agent.subscriptions.end() ? nullptr : &record->second;
    if (is_challenge(e)) {
        answer_owner_challenge(agent, s ? s->account : std::nullopt, *key, s ? &s->pending_key : nullptr, now,
                               [&](const RequestKey& fresh) { subscription::rebind_request(agent, handle, *key, fresh); });
        // Neither resent nor waiting for a stream: the challenge it keeps is never answered.
        if (s && !s->pending_key && s->challenge && agent.subscriptions_by_request.count(*key) != 0) {
            // The challenge leaves the record first, then supplies both the status and the
            // response reported as the end. If it has no response start line, the end carries no
            // status.
            std::optional<RawMessage> challenge = std::move(s->challenge);
            s->challenge.reset();
            const auto* start = challenge->response();
            const std::optional<StatusCode> status =
                start != nullptr ? std::optional<StatusCode>(start->code.value) : std::nullopt;
            subscription::end_with_reason(agent, handle, SubscriptionEnd::Refused, status, std::move(challenge));
        }
        return std::nullopt;
    }
    // A subscription with a dialog (or active) was refreshing; any other sent its initial SUBSCRIBE.
    const bool active = s != nullptr && (s->dialog.has_value() || s->state == SubscriptionState::Active);
    if (const auto* r = std::get_if<event::Response>(&e)) {
        const StatusCode status = r->status;
        if (status < 200) return std::nullopt;
        if (status <= 299) {
            if (s) {
                s->failures = 0;
                // The server's Expires wins over the requested time when it is present and fits.
                // With 3600 seconds requested and Expires 600, expiry is set to now plus 600
                // seconds; a grant of 0 leaves no expiry time.
                Duration granted = s->requested;
                if (auto expires = message::expires(r->response); expires && expires->fits) {
                    granted = Duration::from_secs(expires->value);
                }
                s->granted = granted;
                s->expires_at = granted.is_zero() ? std::nullopt : std::optional<Instant>(now.saturating_add(granted));
            }
            return std::nullopt;
        }
        if (status == 401 || status == 407) {
            // A challenge the endpoint keeps nothing of (credentials already
            // refused, the chain answered as often as it may) is never answered.
            if (!agent.endpoint.pending_summary(*key)) {
                subscription::end_with_reason(agent, handle, SubscriptionEnd::Refused, status, shared(r->response));
                return std::nullopt;
            }
            // Kept until the challenge event arrives, where it becomes the final answer if no
            // credentials go out and no stream is awaited.
            if (s) s->challenge = shared(r->response);
            return std::nullopt;
        }
        const auto retry_after = ua_text::retry_after_seconds(r->response);
        if (status == 489) {
            subscription::end_with_reason(agent, handle, SubscriptionEnd::BadEvent, status, shared(r->response));
            return std::nullopt;
        }
        // For a running subscription 302, 403 and 503 all lead to another refresh. The same
        // answers to an initial SUBSCRIBE fall through to the branches below: redirected, refused
        // and scheduled for a retry.
        if (active && !ends_active_subscription_as_refused(status)) {
            subscription::retry_refresh(agent, handle, retry_after, now);
            return std::nullopt;
        }
        if (!active && status >= 300 && status <= 399) {
            subscription::end_with_reason(agent, handle, SubscriptionEnd::Redirected, status, shared(r->response));
            return std::nullopt;
        }
        if (status >= 500 && status <= 599) {
            subscription::schedule_retry(agent, handle, SubscriptionEnd::Unreachable, status, shared(r->response),
                                         retry_after, now);
        } else {
            subscription::end_with_reason(agent, handle, SubscriptionEnd::Refused, status, shared(r->response));
        }
        return std::nullopt;
    }
    // RequestFailed is the one event left here, so there is neither a status nor a Retry-After to
    // pass on.
    if (active) {
        subscription::retry_refresh(agent, handle, std::nullopt, now);
    } else {
        subscription::schedule_retry(agent, handle, SubscriptionEnd::Unreachable, std::nullopt, std::nullopt,
                                     std::nullopt, now);
    }
    return std::nullopt;
}

// Brings an out-of-dialog MESSAGE to its result through instant_message::complete, with the final
// response, an unanswered challenge, or a status chosen for a failure that had none.
Passed settle_message(Agent& agent, EndpointEvent e, Instant now) {
    if (auto passed = take_message(agent, std::move(e), now); !passed) {
        return std::nullopt;
    } else {
        e = std::move(*passed);
    }
    const auto key = key_of(e);
    if (!key || std::holds_alternative<event::TransactionTerminated>(e)) return e;
    const auto entry = agent.messages_by_request.find(*key);
    if (entry == agent.messages_by_request.end()) return e;
    const MessageHandle handle = entry->second;
    auto record = agent.messages.find(handle);
    PendingMessage* m = record == agent.messages.end() ? nullptr : &record->second;
    if (is_challenge(e)) {
        answer_owner_challenge(agent, m ? m->account : std::nullopt, *key, m ? &m->pending_key : nullptr, now,
                               [&](const RequestKey& fresh) { instant_message::rebind_request(agent, handle, *key, fresh); });
        // Neither resent nor waiting for a stream: the challenge it keeps is the MESSAGE's answer.
        if (m && !m->pending_key && m->challenge && agent.messages_by_request.count(*key) != 0) {
            std::optional<RawMessage> challenge = std::move(m->challenge);
            m->challenge.reset();
            const auto* start = challenge->response();
            // The 401 is used when the kept challenge has no response start line to read a status
            // from.
            instant_message::complete(agent, handle, start != nullptr ? start->code.value : 401, std::move(challenge));
        }
        return std::nullopt;
    }
    if (const auto* r = std::get_if<event::Response>(&e)) {
        if (r->status < 200) return std::nullopt;
        if (r->status == 401 || r->status == 407) {
            // A challenge the endpoint keeps nothing of (credentials already
            // refused, the chain answered as often as it may) is never answered.
            if (!agent.endpoint.pending_summary(*key)) {
                instant_message::complete(agent, handle, r->status, shared(r->response));
                return std::nullopt;
            }
            if (m) m->challenge = shared(r->response);
            return std::nullopt;
        }
        instant_message::complete(agent, handle, r->status, shared(r->response));
        return std::nullopt;
    }
    // The get cannot throw: responses, challenges and terminations have returned above, and key_of
    // gives a key for no other event than RequestFailed.
    const auto& failed = std::get<event::RequestFailed>(e);
    // The owner gets a status even without a response: 503 for a transport failure and 408 for the
    // rest, the mapping RFC 3261 uses.
    instant_message::complete(agent, handle, failed.reason == endpoint::FailureReason::TransportFailed ? 503 : 408,
                              std::nullopt);
    return std::nullopt;
}

// Each final outcome follows one order: take the request out of the map, tell the record, then
// call send_publish so that a change held back meanwhile can go out.
Passed settle_publication(Agent& agent, EndpointEvent e, Instant now) {
    const auto key = key_of(e);
    if (!key) return e;
    const auto entry = agent.publications_by_request.find(*key);
    if (entry == agent.publications_by_request.end()) return e;
    const PublicationHandle handle = entry->second;
    auto record = agent.publications.find(handle);
    PublicationRecord* p = record == agent.publications.end() ? nullptr : &record->second;
    // The end of a publication's transaction is consumed here, while the subscription and message
    // stages hand it back.
    if (std::holds_alternative<event::TransactionTerminated>(e)) return std::nullopt;
    if (is_challenge(e)) {
        answer_owner_challenge(agent, p ? p->account : std::nullopt, *key, p ? &p->pending_key : nullptr, now,
                               [&](const RequestKey& fresh) { publish::rebind_request(agent, handle, *key, fresh); });
        // Neither resent nor waiting for a stream: nothing will ever answer this
        // PUBLISH, so it ends here rather than holding every later change back.
        if (p && !p->pending_key && agent.publications_by_request.count(*key) != 0) {
            agent.publications_by_request.erase(*key);
            // The marker holds the 401 or 407 seen in the response; 401 is used if none was
            // recorded.
            const StatusCode status = p->challenge_marker.value_or(401);
            p->challenge_marker.reset();
            publish::on_declined(*p, status);
            publish::send_publish(agent, handle, now);
        }
        return std::nullopt;
    }
    if (const auto* r = std::get_if<event::Response>(&e)) {
        if (r->status < 200) return std::nullopt;
        const bool answerable = agent.endpoint.pending_summary(*key).has_value();
        if ((r->status == 401 || r->status == 407) && answerable) {
            // The status is all that is kept, not the response, because on_declined takes nothing
            // more.
            if (p) p->challenge_marker = r->status;
            return std::nullopt;
        }
        // Any other final answer, a challenge that will never be answered among them.
        agent.publications_by_request.erase(*key);
        if (p) {
            p->challenge_marker.reset();
            publish::on_response(*p, r->response, now);
        }
        publish::send_publish(agent, handle, now);
        return std::nullopt;
    }
    // The transaction ended without a final response.
    agent.publications_by_request.erase(*key);
    if (p) {
        p->challenge_marker.reset();
        publish::on_unreachable(*p, std::nullopt);
    }
    publish::send_publish(agent, handle, now);
    return std::nullopt;
}

}  // namespace brenvo::agent
