/*
 * Keeps this end's event subscriptions going: it sends SUBSCRIBE requests, takes in the NOTIFYs
 * that answer them and runs the timers that refresh, retry or expire each one. A record in
 * agent.subscriptions holds one action with its due time; sending sets AwaitNotify, an accepted
 * NOTIFY sets Refresh, a failure sets Retry, and run_due carries out what is due. The record is
 * also reachable through a request index and a dialog index, which must change along with it. Many
 * calls here can end a subscription and erase its record, so a record pointer has to be looked up
 * again after them.
 */
#include "ua/subscription.h"

#include <algorithm>

#include "core/message/header_text.h"
#include "core/message/typed.h"
#include "ua/accounts.h"
#include "ua/incoming.h"
#include "ua/pump.h"
#include "ua/registration.h"
#include "ua/transport_wait.h"

namespace brenvo::subscription {
namespace {

using agent::SubscriptionAction;
using agent::SubscriptionEnd;
using agent::SubscriptionRecord;
using agent::SubscriptionState;
using agent::UaError;
using Kind = endpoint::TransactionId::Kind;

// Holds at UINT32_MAX instead of wrapping to 0, which would make a long run of failures count as
// none and shorten the retry wait again.
std::uint32_t saturating_inc(std::uint32_t v) noexcept { return v == UINT32_MAX ? v : v + 1; }

// Null for an unknown handle. The pointer is dead once end_with_reason has erased the record, so
// callers find it again after a step that may end the subscription.
SubscriptionRecord* find(Agent& agent, SubscriptionHandle s) {
    const auto found = agent.subscriptions.find(s);
    return found == agent.subscriptions.end() ? nullptr : &found->second;
}

// The details of record `r` (that of `s`, found already); a fork sibling takes a copy of its origin's.
Details* details_of(Agent& agent, SubscriptionHandle s, SubscriptionRecord* r) {
    // Null comes back only when there is no record; in every other case details exist on return,
    // made here if need be.
    if (r == nullptr) return nullptr;
    if (r->details) return r->details.get();
    // Its fork siblings share the SUBSCRIBE's Call-ID and tag: looked up, not walked for.
    agent::KeyList<SubscriptionHandle, agent::kMaxForkSiblings + 1> siblings;
    if (const auto group = agent::subscription_group(*r)) agent.subscriptions.in_group(*group, siblings);
    for (SubscriptionHandle id : siblings) {
        const SubscriptionRecord& other = std::as_const(agent.subscriptions).at(id);
        if (id == s || !other.details || other.call_id != r->call_id || other.local_tag != r->local_tag) continue;
        auto copy = std::make_shared<Details>();
        // Only the request is copied. The documents and the ending flag start fresh, since they
        // belong to the sibling's own dialog and not to the origin's.
        copy->request = other.details->request;
        r->details = std::move(copy);
        return r->details.get();
    }
    // A record made without a request still keeps its documents.
    r->details = std::make_shared<Details>();
    return r->details.get();
}

Details* details_of(Agent& agent, SubscriptionHandle s) { return details_of(agent, s, find(agent, s)); }

void forget_keys(Agent& agent, SubscriptionHandle s) { agent.subscriptions_by_request.erase_owner(s); }

// Drops a dialog from the endpoint when no remaining subscription holds it.
// Every record holding a dialog has the dialog's Call-ID and local tag, so
// the other holders are found among the records of `group`: the Call-ID and
// tag `s` had while it held the dialog.
void release_dialog(Agent& agent, SubscriptionHandle s, std::optional<agent::DialogId> dialog,
                    const std::optional<std::string>& group) {
    // Both callers that erase the record or change its Call-ID and tag read the dialog and the
    // group beforehand, because afterwards the record no longer gives them.
    if (!dialog) return;
    agent.subscriptions_by_dialog.erase_owner(s);
    if (group) {
        agent::KeyList<SubscriptionHandle, agent::kMaxForkSiblings + 1> holders;
        agent.subscriptions.in_group(*group, holders);
        for (SubscriptionHandle id : holders) {
            if (id != s && std::as_const(agent.subscriptions).at(id).dialog == dialog) {
                // Another fork sibling still uses the dialog, so the index entry passes to it and
                // the endpoint keeps the dialog. Without this, ending one subscription would cut
                // off the other.
                agent.subscriptions_by_dialog.insert_or_assign(*dialog, id);
                return;
            }
        }
    }
    agent.endpoint.drop_dialog(*dialog);
}

// Forgets what earlier NOTIFYs reported, so that a new subscription does not merge its first
// document into state from the old one. The request and the ending flag are not touched.
void clear_documents(Details& d) {
    d.dialogs.clear();
    d.conference = {};
    d.summary.reset();
    d.presence.reset();
}

// A negative duration is written as 0, as the Expires field holds an unsigned number of seconds.
std::string expires_text(Duration d) { return std::to_string(d.is_negative() ? 0 : d.secs()); }

// The token characters of SIP's grammar (RFC 3261). Used to filter the names of the application's
// extra headers: an empty name, or one with a space, colon or line break, would break the header
// line, so such a header is left out.
bool is_token(std::string_view t) {
    return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') ||
               std::string_view("-.!%*_+`'~").find(c) != std::string_view::npos;
    });
}

// Whether the application's own Privacy headers ask for "id" or "user"; the answer goes to the
// building of the Contact. Each value is split at semicolons and commas and stripped of spaces, so
// "header; id" gives "header" and "id" and returns true, while "none" returns false.
bool asks_privacy(const SubscribeRequest& r) {
    for (const auto& [name, value] : r.headers) {
        if (!message::header::iequals(name, "Privacy")) continue;
        std::string_view rest = value;
        while (!rest.empty()) {
            const auto semi = rest.find_first_of(";,");
            std::string_view token = rest.substr(0, semi);
            while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
            while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
            if (message::header::iequals(token, "id") || message::header::iequals(token, "user")) return true;
            if (semi == std::string_view::npos) break;
            rest.remove_prefix(semi + 1);
        }
    }
    return false;
}

// The cap is applied while the value is still unsigned, so the cast cannot turn a huge count
// negative: 4294967295 becomes 2147483647 seconds.
Duration seconds(std::uint64_t s) { return Duration::from_secs(static_cast<std::int64_t>(std::min<std::uint64_t>(s, INT32_MAX))); }

}  // namespace

// Exponential wait with jitter: 30 seconds doubled per failure, capped at 1800, then a point
// picked by draw between half of that and the whole. One failure gives 60, so 30 to 60 seconds;
// six give 1920, cut to 1800, so 900 to 1800. A longer retry_after replaces the result, a shorter
// one is ignored.
std::uint64_t retry_wait_seconds(std::uint32_t failures, std::uint32_t draw, std::optional<std::uint32_t> retry_after) {
    // The shift is limited to 16 because the failure count can grow up to UINT32_MAX, and shifting
    // a 64-bit value by 64 or more is undefined.
    const std::uint64_t shifted = std::uint64_t{30} << std::min<std::uint32_t>(failures, 16);
    const std::uint64_t wait = std::min<std::uint64_t>(shifted, 1800);
    const std::uint64_t low = wait / 2;
    std::uint64_t s = low + draw % (wait - low + 1);
    if (retry_after && *retry_after > s) s = *retry_after;
    return s;
}

// When to refresh a grant of g seconds: the earlier of 30 seconds before its end and 85 percent of
// it, but not before half. 3600 gives 3060, 100 gives 70, and 40 gives 20 because 10 would be
// under half. A grant of 1 would round to 0 and is raised to 1, so 0 is returned only for a grant
// of 0.
std::uint64_t refresh_seconds(std::uint64_t g) noexcept {
    if (g == 0) return 0;
    const std::uint64_t minus = g < 30 ? 0 : g - 30;
    const std::uint64_t r = std::max(g / 2, std::min(minus, g * 85 / 100));
    return r == 0 ? 1 : r;
}

SubscribeRequest request_new(uri::Uri target, std::string_view package) {
    SubscribeRequest r;
    r.target = std::move(target);
    r.package = std::string(package);
    return r;
}

SubscribeRequest request_with_accept(SubscribeRequest request, std::string_view accept) {
    request.accept = std::string(accept);
    return request;
}

// Makes the record but sends nothing; send_subscribe has to follow. The account is checked first,
// so a failure uses up no handle and leaves no record.
Result<SubscriptionHandle, UaError> create(Agent& agent, AccountId account, SubscribeRequest request) {
    if (accounts::find(agent, account) == nullptr) return fail(UaError{UaError::NoSuchAccount{}});
    const SubscriptionHandle s = agent::take(agent.next.subscriptions);
    SubscriptionRecord r;
    r.account = account;
    // Call-ID and local tag are chosen here and kept in the record, because fork siblings are
    // later recognised by sharing both.
    r.call_id = std::make_shared<const std::string>(agent.endpoint.new_identifier());
    r.local_tag = agent.endpoint.new_identifier();
    r.requested = request.expires;
    // The package may carry an id: "dialog;id=7" is stored as event "dialog" and event_id "7", the
    // two values on_notify compares with the Event of an incoming NOTIFY. This and the reading of
    // expires must come before the request is moved into the details.
    const auto semi = request.package.find(';');
    r.event = request.package.substr(0, semi);
    if (semi != std::string::npos) {
        const auto id = message::header::param_value(std::string_view(request.package).substr(semi + 1), "id");
        if (id.kind == message::header::ParamLookup::Kind::Value) r.event_id = std::string(id.value.view());
    }
    r.details = std::make_shared<Details>();
    r.details->request = std::move(request);
    agent.subscriptions.insert_or_assign(s, std::move(r));
    return s;
}

// An error is returned only when the account is unknown. If the SUBSCRIBE could not be sent, the
// handle is still returned, but its record is already gone and a SubscriptionEnded event tells the
// application.
Result<SubscriptionHandle, UaError> subscribe(Agent& agent, AccountId account, SubscribeRequest request, Instant now) {
    auto s = create(agent, account, std::move(request));
    if (!s) return s;
    send_subscribe(agent, *s, now);
    agent::pump_endpoint(agent, now);
    return s;
}

// Sends a SUBSCRIBE outside any dialog, for a first start, for a retry, and for a refresh when the
// record has no dialog. Each failure ends the subscription as Unreachable instead of returning an
// error, so the handle may be dead afterwards.
void send_subscribe(Agent& agent, SubscriptionHandle s, Instant now) {
    SubscriptionRecord* r = find(agent, s);
    Details* d = details_of(agent, s);
    if (r == nullptr || d == nullptr) return;
    const agent::AccountRecord* a = r->account ? accounts::find(agent, *r->account) : nullptr;
    if (a == nullptr) {
        end_with_reason(agent, s, SubscriptionEnd::Unreachable, std::nullopt, std::nullopt);
        return;
    }
    std::optional<registration::Destination> destination;
    // A destination set in the request wins. Otherwise the account's own server and flow are used,
    // which needs the account to be located with an address and a transport.
    if (d->request.destination) destination = registration::Destination{d->request.destination->first, d->request.destination->second};
    const auto binding = registration::live_binding_for(agent, *r->account, destination, now);
    if (!destination) {
        if (!a->located || !a->server_address || !a->flow_transport()) {
            end_with_reason(agent, s, SubscriptionEnd::Unreachable, std::nullopt, std::nullopt);
            return;
        }
        destination = registration::Destination{*a->flow_transport(), *a->server_address};
    }
    auto spec = builder::request_new(message::Method{message::Method::Tag::Subscribe}, d->request.target,
                                     destination->transport, destination->address);
    spec = builder::request_with_to(std::move(spec), "<" + std::string(d->request.target.text()) + ">");
    spec = builder::request_with_from(std::move(spec), accounts::name_addr(*a) + ";tag=" + r->local_tag);
    spec = builder::request_with_call_id(std::move(spec), r->call_id);
    // The number is one above the last one used, so a record whose sequence schedule_retry set to
    // 0 sends CSeq 1. The record itself is raised only after the send has succeeded.
    spec.cseq = saturating_inc(r->sequence);
    spec = builder::request_with_contact(std::move(spec),
                                         registration::contact_header(*a, binding ? &*binding : nullptr, asks_privacy(d->request)));
    using Tag = message::HeaderName::Tag;
    spec = builder::request_add_header(std::move(spec), Tag::Event, d->request.package);
    spec = builder::request_add_header(std::move(spec), Tag::Expires, expires_text(d->request.expires));
    if (a->instance_id) spec = builder::request_add_header(std::move(spec), Tag::Supported, "gruu");
    // With a live registration the request follows the service route learned from it, in the order
    // given; without one no Route is added here.
    if (binding) {
        for (const auto& route : binding->service_route) spec = builder::request_add_route(std::move(spec), route);
    }
    if (d->request.accept) spec = builder::request_add_header(std::move(spec), Tag::Accept, *d->request.accept);
    for (const auto& [name, value] : d->request.headers) {
        if (!is_token(name)) continue;
        spec = builder::request_add_header(std::move(spec), builder::header_name_of(name), value);
    }
    auto sent = agent.endpoint.send_request(spec, now);
    if (!sent) {
        end_with_reason(agent, s, SubscriptionEnd::Unreachable, std::nullopt, std::nullopt);
        return;
    }
    r = find(agent, s);
    d = r->details.get();
    r->sequence = saturating_inc(r->sequence);
    r->state = SubscriptionState::Requesting;
    // From here on the record starts over: dialog, remote tag, expiry and documents of an earlier
    // round are cleared, and the next NOTIFY fills them again.
    const auto old_dialog = r->dialog;
    r->dialog.reset();
    r->remote_tag.reset();
    r->challenge.reset();
    r->expires_at.reset();
    clear_documents(*d);
    // A NOTIFY must arrive within the transaction timeout. If this timer comes due first, run_due
    // hands the record to schedule_retry with the reason NoNotify.
    r->action = SubscriptionAction::AwaitNotify;
    r->action_at = now.saturating_add(agent.transaction_timeout);
    r->fork_window_end = now.saturating_add(agent.transaction_timeout);
    release_dialog(agent, s, old_dialog, agent::subscription_group(*r));
    // The old keys go before the new one is added, so the request index holds just the latest
    // SUBSCRIBE for this subscription.
    forget_keys(agent, s);
    agent.subscriptions_by_request.insert_or_assign(agent::RequestKey{Kind::NonInviteClient, *sent}, s);
    agent.events.push(agent::ev::Subscribing{s, *r->account});
}

// Sends a SUBSCRIBE within the dialog, either to refresh or, with 0 seconds, to unsubscribe. On an
// error the record's timer, challenge and request keys stay as they were and the caller decides:
// refresh may wait for a transport, end gives up at once.
Result<void, UaError> send_in_dialog(Agent& agent, SubscriptionHandle s, agent::DialogId dialog,
                                     std::uint32_t expires_seconds, Instant now) {
    SubscriptionRecord* r = find(agent, s);
    Details* d = details_of(agent, s);
    if (r == nullptr || d == nullptr) return fail(UaError{UaError::NoSuchSubscription{}});
    const agent::AccountRecord* a = r->account ? accounts::find(agent, *r->account) : nullptr;
    if (a == nullptr) return fail(UaError{UaError::NoSuchAccount{}});
    // The destination only helps to choose the registration binding for the Contact; the request
    // itself is sent along the dialog, so no server address is needed here.
    std::optional<registration::Destination> destination;
    if (d->request.destination) destination = registration::Destination{d->request.destination->first, d->request.destination->second};
    const auto binding = registration::live_binding_for(agent, *r->account, destination, now);
    using Tag = message::HeaderName::Tag;
    auto spec = builder::dialog_request_new(message::Method{message::Method::Tag::Subscribe});
    spec = builder::dialog_request_with_contact(
        std::move(spec), registration::contact_header(*a, binding ? &*binding : nullptr, asks_privacy(d->request)));
    spec = builder::dialog_request_add_header(std::move(spec), Tag::Event, d->request.package);
    spec = builder::dialog_request_add_header(std::move(spec), Tag::Expires, std::to_string(expires_seconds));
    if (a->instance_id) spec = builder::dialog_request_add_header(std::move(spec), Tag::Supported, "gruu");
    if (d->request.accept) spec = builder::dialog_request_add_header(std::move(spec), Tag::Accept, *d->request.accept);
    for (const auto& [name, value] : d->request.headers) {
        if (!is_token(name)) continue;
        spec = builder::dialog_request_add_header(std::move(spec), builder::header_name_of(name), value);
    }
    auto sent = agent.endpoint.send_in_dialog(dialog, spec, now);
    if (!sent) return fail(UaError{UaError::Send{sent.error()}});
    r = find(agent, s);
    // This replaces the refresh timer. After an unsubscribe it also bounds the wait for the final
    // NOTIFY: when it comes due, schedule_retry sees the ending flag and ends the record as
    // Unsubscribed.
    r->action = SubscriptionAction::AwaitNotify;
    r->action_at = now.saturating_add(agent.transaction_timeout);
    r->challenge.reset();
    forget_keys(agent, s);
    agent.subscriptions_by_request.insert_or_assign(agent::RequestKey{Kind::NonInviteClient, *sent}, s);
    return {};
}

void refresh(Agent& agent, SubscriptionHandle s, Instant now) {
    SubscriptionRecord* r = find(agent, s);
    if (r == nullptr) return;
    // A NOTIFY that crossed this end's Expires 0 sets a refresh timer; the
    // refresh would subscribe again what the application ended.
    if (r->details && r->details->ending) {
        end_with_reason(agent, s, SubscriptionEnd::Unsubscribed, std::nullopt, std::nullopt);
        return;
    }
    if (!r->dialog) {
        send_subscribe(agent, s, now);
        return;
    }
    const agent::DialogId dialog = *r->dialog;
    // The requested duration is signed 64-bit, so it is brought into the range of the Expires
    // field first: negative becomes 0, anything larger than UINT32_MAX becomes that.
    const auto secs = static_cast<std::uint32_t>(std::clamp<std::int64_t>(r->requested.secs(), 0, UINT32_MAX));
    auto sent = send_in_dialog(agent, s, dialog, secs, now);
    if (sent) return;
    const auto* send = sent.error().get<UaError::Send>();
    // A missing transport may come back, so the refresh is parked with transport_wait and the
    // record stays. Other errors, including an account that is gone, for which send is null, end
    // the subscription below.
    if (send != nullptr && send->error.kind == endpoint::SendError::Kind::UnknownTransport) {
        transport_wait::enqueue(agent, transport_wait::SubscriptionRefresh{s});
        return;
    }
    end_with_reason(agent, s, SubscriptionEnd::Unreachable, std::nullopt, std::nullopt);
}

// With a dialog, this sends Expires 0 and keeps the record until the terminating NOTIFY or the
// timeout. Without one, or when the send fails, the record ends at once and nobody waits for a
// NOTIFY.
Result<void, UaError> end(Agent& agent, SubscriptionHandle s, Instant now) {
    SubscriptionRecord* r = find(agent, s);
    if (r == nullptr) return fail(UaError{UaError::NoSuchSubscription{}});
    if (r->dialog) {
        Details* d = details_of(agent, s);
        // Set before the send, so whatever happens next, be it a crossing NOTIFY, a timer or a
        // retry, finishes the subscription instead of renewing it.
        if (d != nullptr) d->ending = true;
        if (!send_in_dialog(agent, s, *r->dialog, 0, now)) {
            end_with_reason(agent, s, SubscriptionEnd::Unsubscribed, std::nullopt, std::nullopt);
        }
    } else {
        end_with_reason(agent, s, SubscriptionEnd::Unsubscribed, std::nullopt, std::nullopt);
    }
    agent::pump_endpoint(agent, now);
    return {};
}

std::optional<agent::SubscriptionState> state(const Agent& agent, SubscriptionHandle s) {
    const auto found = agent.subscriptions.find(s);
    if (found == agent.subscriptions.end()) return std::nullopt;
    return found->second.state;
}

// Gets a full state by refreshing ahead of time, as a SUBSCRIBE is answered by a NOTIFY with the
// current state. It may end the subscription, so callers must look the record up again.
void resync(Agent& agent, SubscriptionHandle s, Instant now) {
    const SubscriptionRecord* r = find(agent, s);
    if (r == nullptr) return;
    // A SUBSCRIBE is already out and its NOTIFY will bring the state. on_notify switches the
    // action to Refresh before calling here, so a gap found in a NOTIFY does get past this check,
    // while a second call for the same NOTIFY does not.
    if (r->action_at && r->action == SubscriptionAction::AwaitNotify) return;
    refresh(agent, s, now);
}

// Null outside Pending and Active, so the cleared list of a requesting or retrying subscription is
// not mistaken for "no dialogs". The pointer leads into the record's details: use it at once and
// do not keep it.
const WatchedDialogs* watched_dialogs_of(const Agent& agent, SubscriptionHandle s) {
    const auto found = agent.subscriptions.find(s);
    if (found == agent.subscriptions.end() || !found->second.details) return nullptr;
    const auto st = found->second.state;
    if (st != SubscriptionState::Pending && st != SubscriptionState::Active) return nullptr;
    return &found->second.details->dialogs;
}

const conference::ConferenceInfo* conference_of(const Agent& agent, SubscriptionHandle s) {
    const auto found = agent.subscriptions.find(s);
    if (found == agent.subscriptions.end() || !found->second.details) return nullptr;
    const auto st = found->second.state;
    if (st != SubscriptionState::Pending && st != SubscriptionState::Active) return nullptr;
    // No conference document has set the entity yet, so there is nothing to show even though the
    // subscription is running.
    if (!found->second.details->conference.entity) return nullptr;
    return &found->second.details->conference;
}

// The final end: the record is erased and will not be retried, which the event shows by carrying
// no delay. An unknown handle does nothing, so a second call adds no second event.
void end_with_reason(Agent& agent, SubscriptionHandle s, SubscriptionEnd reason, std::optional<StatusCode> status,
                     std::optional<RawMessage> response) {
    auto found = agent.subscriptions.find(s);
    if (found == agent.subscriptions.end()) return;
    // Dialog and group are copied out first, because the erase makes the iterator and the record
    // unusable while release_dialog still needs both.
    const auto dialog = found->second.dialog;
    const auto group = agent::subscription_group(found->second);
    agent.subscriptions.erase(found);
    forget_keys(agent, s);
    release_dialog(agent, s, dialog, group);
    agent.events.push(agent::ev::SubscriptionEnded{s, reason, status, std::nullopt, std::move(response)});
}

// An ending subscription (this end sent Expires 0) is never started over: a
// retry or refresh now would undo what the application asked for, so each of
// these ends it as unsubscribed, keeping the status and response.
void schedule_retry(Agent& agent, SubscriptionHandle s, SubscriptionEnd reason, std::optional<StatusCode> status,
                    std::optional<RawMessage> response, std::optional<std::uint32_t> retry_after, Instant now) {
    SubscriptionRecord* r = find(agent, s);
    if (r == nullptr) return;
    if (r->details && r->details->ending) {
        end_with_reason(agent, s, SubscriptionEnd::Unsubscribed, status, std::move(response));
        return;
    }
    // The draw for the jitter comes from a fresh identifier of the endpoint, so subscriptions that
    // fail together do not all come back in the same second.
    const std::uint32_t draw = jitter::hex_value(agent.endpoint.new_identifier());
    auto call_id = std::make_shared<const std::string>(agent.endpoint.new_identifier());
    std::string tag = agent.endpoint.new_identifier();
    r->failures = saturating_inc(r->failures);
    std::uint64_t delay = 0;
    // The first failure after a good NOTIFY is retried without delay when the notifier said
    // deactivated or timeout, both of which invite a new subscription. Further failures in a row,
    // and other reasons, wait as retry_wait_seconds says.
    const bool at_once = r->failures == 1 && (reason == SubscriptionEnd::Deactivated || reason == SubscriptionEnd::Timeout);
    if (!at_once) delay = retry_wait_seconds(r->failures, draw, std::nullopt);
    // Applied here and not inside retry_wait_seconds, so that the notifier's retry-after also
    // holds back a retry that would otherwise go out at once.
    if (retry_after && *retry_after > delay) delay = *retry_after;
    // Taken before the Call-ID and tag below are replaced: the other holders of the dialog are
    // found under the old group.
    const auto dialog = r->dialog;
    const auto group = agent::subscription_group(*r);
    r->dialog.reset();
    r->state = SubscriptionState::Retrying;
    r->challenge.reset();
    r->remote_tag.reset();
    r->expires_at.reset();
    r->fork_window_end.reset();
    r->action = SubscriptionAction::Retry;
    r->action_at = now.saturating_add(seconds(delay));
    // The retry is a new subscription, not a continuation: new Call-ID, new tag and numbering from
    // the start, so late messages of the old one do not match it.
    r->sequence = 0;
    r->call_id = std::move(call_id);
    r->local_tag = std::move(tag);
    if (r->details) {
        r->details->ending = false;
        clear_documents(*r->details);
    }
    forget_keys(agent, s);
    release_dialog(agent, s, dialog, group);
    // The delay in the event tells the application that this end is not final and that the same
    // handle will subscribe again after it.
    agent.events.push(agent::ev::SubscriptionEnded{s, reason, status, seconds(delay), std::move(response)});
}

// Puts off a failed refresh while the dialog, state and documents stay in use. expires_at is not
// moved, so if the grant runs out before the retry, run_due ends the subscription as Expired.
void retry_refresh(Agent& agent, SubscriptionHandle s, std::optional<std::uint32_t> retry_after, Instant now) {
    SubscriptionRecord* r = find(agent, s);
    if (r == nullptr) return;
    if (r->details && r->details->ending) {
        end_with_reason(agent, s, SubscriptionEnd::Unsubscribed, std::nullopt, std::nullopt);
        return;
    }
    r->failures = saturating_inc(r->failures);
    const std::uint64_t delay = retry_wait_seconds(r->failures, jitter::hex_value(agent.endpoint.new_identifier()), retry_after);
    r->action = SubscriptionAction::Refresh;
    r->action_at = now.saturating_add(seconds(delay));
    r->refresh_retry = true;
}

// Moves the subscription from one request transaction to the one that takes its place, so that the
// new transaction leads to the record and the old one no longer does.
void rebind_request(Agent& agent, SubscriptionHandle s, const agent::RequestKey& old_key, const agent::RequestKey& new_key) {
    agent.subscriptions_by_request.erase(old_key);
    agent.subscriptions_by_request.insert_or_assign(new_key, s);
}

void on_notify(Agent& agent, std::optional<SubscriptionHandle> handle, endpoint::SlotHandle transaction,
               const RawMessage& request, Instant now) {
    using agent::respond_status;
    // The answers follow a fixed order: 481 without a subscription, 489 when the event does not
    // fit, 400 when Subscription-State cannot be read, and otherwise 200. Nothing in the
    // subscription's state changes before these checks have passed.
    if (!handle) {
        respond_status(agent, transaction, 481, now);
        return;
    }
    const SubscriptionHandle s = *handle;
    SubscriptionRecord* r = find(agent, s);
    Details* d = details_of(agent, s, r);
    const auto event = message::event(request);
    // The type is compared without regard to case, the id exactly, and both sides must have an id
    // or both lack one: a subscription to "dialog;id=7" does not accept a NOTIFY for plain
    // "dialog".
    const auto same_package = [&] {
        if (r == nullptr || !event) return false;
        if (!message::header::iequals(r->event, event->type)) return false;
        const auto id = message::header::event_id(*event);
        return r->event_id.has_value() == id.has_value() && (!id || *r->event_id == id->view());
    };
    if (r == nullptr || d == nullptr || !same_package()) {
        respond_status(agent, transaction, 489, now);
        return;
    }
    const auto sub_state = message::subscription_state(request);
    if (!sub_state) {
        respond_status(agent, transaction, 400, now);
        return;
    }
    using State = message::header::SubscriptionState::State;
    // The part after the first semicolon: "active;expires=600" leaves "expires=600", and a bare
    // "active" leaves an empty view.
    const std::string_view params = [&] {
        const auto semi = sub_state->value.find(';');
        return semi == std::string_view::npos ? std::string_view() : sub_state->value.substr(semi + 1);
    }();
    // Reads a decimal parameter and treats a malformed one as absent. The limit of ten digits
    // keeps stoull from throwing on overflow; a ten-digit value such as 4294967296 is then refused
    // by the comparison with UINT32_MAX.
    const auto number_param = [&](std::string_view name) -> std::optional<std::uint32_t> {
        const auto p = message::header::param_value(params, name);
        if (p.kind != message::header::ParamLookup::Kind::Value) return std::nullopt;
        std::string_view v = p.value.view();
        if (v.empty() || v.size() > 10 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return std::nullopt;
        }
        const std::uint64_t n = std::stoull(std::string(v));
        return n > UINT32_MAX ? std::nullopt : std::optional<std::uint32_t>(static_cast<std::uint32_t>(n));
    };
    bool tried_dialog = false;
    bool made_dialog = false;
    // The first NOTIFY that does not terminate creates the dialog, since it may arrive even before
    // the response to the SUBSCRIBE. This is done before the 200 below answers the transaction.
    if (sub_state->state != State::Terminated && !r->dialog) {
        tried_dialog = true;
        if (auto dialog = agent.endpoint.dialog_from_tagged_request(transaction, r->sequence != 0, r->sequence)) {
            made_dialog = true;
            r->dialog = *dialog;
            agent.subscriptions_by_dialog.insert_or_assign(*dialog, s);
            r->remote_tag.reset();
            if (auto from = message::from(request)) {
                if (auto tag = message::header::tag_param(*from)) r->remote_tag = std::string(tag->view());
            }
        }
    }
    respond_status(agent, transaction, 200, now);
    // The NOTIFY was well formed and has its 200, but without a dialog no refresh could ever be
    // sent in it, so the subscription ends here.
    if (tried_dialog && !made_dialog) {
        end_with_reason(agent, s, SubscriptionEnd::Unreachable, std::nullopt, std::nullopt);
        return;
    }
    if (sub_state->state == State::Terminated) {
        const auto retry_after = number_param("retry-after");
        // The application asked for this end, so the notifier's reason and retry-after no longer
        // matter.
        if (d->ending) {
            end_with_reason(agent, s, SubscriptionEnd::Unsubscribed, std::nullopt, std::nullopt);
            return;
        }
        const auto reason_param = message::header::param_value(params, "reason");
        const std::string_view reason =
            reason_param.kind == message::header::ParamLookup::Kind::Value ? reason_param.value.view() : "";
        static constexpr std::pair<std::string_view, SubscriptionEnd> kReasons[] = {
            {"deactivated", SubscriptionEnd::Deactivated}, {"probation", SubscriptionEnd::Probation},
            {"rejected", SubscriptionEnd::Rejected},       {"timeout", SubscriptionEnd::Timeout},
            {"giveup", SubscriptionEnd::GaveUp},           {"noresource", SubscriptionEnd::NoResource},
            {"invariant", SubscriptionEnd::Invariant},
        };
        // A missing or unknown reason stays Unstated and is retried like the temporary ones below.
        SubscriptionEnd mapped = SubscriptionEnd::Unstated;
        for (const auto& [text, value] : kReasons) {
            if (message::header::iequals(reason, text)) mapped = value;
        }
        // These three reasons mean that asking again would not help, so they are final. The rest
        // are retried: "terminated;reason=probation;retry-after=120" as a first failure draws 30
        // to 60 seconds and is then raised to 120.
        if (mapped == SubscriptionEnd::Rejected || mapped == SubscriptionEnd::NoResource ||
            mapped == SubscriptionEnd::Invariant) {
            end_with_reason(agent, s, mapped, std::nullopt, std::nullopt);
        } else {
            schedule_retry(agent, s, mapped, std::nullopt, std::nullopt, retry_after, now);
        }
        return;
    }
    // The remaining lifetime comes from this NOTIFY, else from the last grant, else from what was
    // requested. A 0 from either of the first two also falls back to the requested time, as the
    // state here is not terminated.
    std::uint64_t g = 0;
    if (const auto e = number_param("expires")) {
        g = *e;
    } else if (r->granted) {
        g = static_cast<std::uint64_t>(std::max<std::int64_t>(0, r->granted->secs()));
    }
    if (g == 0) g = static_cast<std::uint64_t>(std::max<std::int64_t>(0, r->requested.secs()));
    const SubscriptionState before = r->state;
    r->granted = seconds(g);
    // A good NOTIFY ends a run of failures, so the next one starts again with the shortest wait.
    r->failures = 0;
    r->state = sub_state->state == State::Pending ? SubscriptionState::Pending : SubscriptionState::Active;
    // With 600 seconds granted, the refresh is due after 510 and expires_at lies at 600, which
    // leaves 90 seconds for the refresh to succeed.
    const std::uint64_t refresh_in = refresh_seconds(g);
    r->expires_at = now.saturating_add(seconds(g));
    r->action = SubscriptionAction::Refresh;
    r->action_at = now.saturating_add(seconds(refresh_in));
    // Reported only when the state changes, so the NOTIFY that follows each refresh of an active
    // subscription does not repeat the event.
    if (r->state != before) agent.events.push(agent::ev::Subscribed{s, r->state, seconds(g), seconds(refresh_in)});

    std::shared_ptr<const agent::NotifyInfo> info;
    bool needs_full_state = false;
    const bool has_body = request.body_length() != 0;
    // A NOTIFY without a body is turned into a missing-type error, so the document branches below
    // are all skipped while the state change above still counts.
    const auto type = has_body ? message::content_type(request) : Result<message::header::MediaType, message::FieldError>(fail(message::FieldError::missing()));
    if (type && message::header::media_type_eq(*type, "application", "dialog-info+xml")) {
        if (auto document = dialog_info::parse(request.body())) {
            // The document is merged before it is moved into info. A document the merge does not
            // accept leaves info null, but the NOTIFY is still reported through Notified.
            const DialogMerge merged = dialog_info::merge(d->dialogs, *document);
            needs_full_state = merged.needs_full_state;
            if (merged.accepted) {
                info = std::make_shared<const agent::NotifyInfo>(agent::NotifyInfo{std::move(*document)});
            }
        }
    } else if (type && message::header::media_type_eq(*type, "application", "simple-message-summary")) {
        if (auto summary = message_summary::parse(request.body())) {
            const MessageClass* voice = message_summary::voice_message(*summary);
            // The counts are those of the voice class alone and stay 0 when the summary has none;
            // the waiting flag is taken from the summary as a whole.
            agent::ev::MessagesWaiting waiting{s, summary->waiting, r->account, 0, 0, 0, 0};
            if (voice != nullptr) {
                waiting.new_messages = voice->new_count;
                waiting.old_messages = voice->old_count;
                if (voice->urgent) {
                    waiting.urgent_new = voice->urgent->first;
                    waiting.urgent_old = voice->urgent->second;
                }
            }
            // voice points into the summary, so its numbers have to be copied into the event
            // before this move.
            d->summary = std::make_shared<const MessageSummary>(std::move(*summary));
            agent.events.push(waiting);
        }
    }
    // Pushed even when the body is absent, unknown or unreadable, with the raw message included,
    // so the application can read packages this code does not.
    agent.events.push(agent::ev::Notified{s, message::to_shared(request), info});
    // A partial document after a gap in the versions: the dialogs of the
    // missed ones are known only from a full state (RFC 4235 section 4.1).
    if (needs_full_state) {
        resync(agent, s, now);
        // The resync may have failed to send and ended the subscription, which leaves r and d
        // dangling.
        r = find(agent, s);
        if (r == nullptr) return;
        d = r->details.get();
    }
    if (message::header::iequals(r->event, "conference")) {
        auto outcome = conference::apply_notify(d->conference, request);
        if (outcome && *outcome) {
            switch (**outcome) {
                case agent::ConferenceUpdate::Applied:
                    agent.events.push(agent::ev::ConferenceChanged{s, agent::ConferenceUpdate::Applied});
                    break;
                case agent::ConferenceUpdate::Resubscribe: resync(agent, s, now); break;
                // The conference is over, so the change is reported first and then this end
                // unsubscribes. end may erase the record, hence the return.
                case agent::ConferenceUpdate::Ended:
                    agent.events.push(agent::ev::ConferenceChanged{s, agent::ConferenceUpdate::Ended});
                    (void)end(agent, s, now);
                    return;
                default: break;
            }
        }
    }
    // The Resubscribe case above may have ended the subscription, so the record is looked up once
    // more before it is used.
    r = find(agent, s);
    if (r != nullptr && message::header::iequals(r->event, "presence") && type &&
        message::header::media_type_eq(*type, "application", "pidf+xml")) {
        if (auto presence = presence::read(request.body())) {
            // One immutable object is shared by the record and the event. A later NOTIFY replaces
            // the record's pointer, and the event keeps the presence it was made with.
            auto shared = std::make_shared<const agent::Presence>(agent::Presence{std::move(*presence)});
            r->details->presence = shared;
            agent.events.push(agent::ev::PresenceChanged{s, std::move(shared)});
        }
    }
}

void run_due(Agent& agent, Instant now) {
    // The records due, in handle order, read through the deadline index.
    auto due_now = [&] {
        // Sorted because the result then does not depend on the order in which the index returns
        // the records.
        std::vector<SubscriptionHandle> ids = agent.subscriptions.due(now);
        std::sort(ids.begin(), ids.end());
        return ids;
    };
    const auto& records = std::as_const(agent.subscriptions);
    // Expired grants go first: a record whose grant has run out is ended, even if its refresh is
    // due in the same run. The due list is then read again, without the erased records.
    std::vector<SubscriptionHandle> expired;
    for (SubscriptionHandle id : due_now()) {
        const auto& r = records.at(id);
        if (r.expires_at && *r.expires_at <= now) expired.push_back(id);
    }
    for (SubscriptionHandle id : expired) end_with_reason(agent, id, SubscriptionEnd::Expired, std::nullopt, std::nullopt);
    // Handles and actions are copied out before anything runs, since each action changes timers
    // and may erase records in the container being read.
    std::vector<std::pair<SubscriptionHandle, SubscriptionAction>> due;
    for (SubscriptionHandle id : due_now()) {
        const auto& r = records.at(id);
        if (r.action_at && *r.action_at <= now) due.emplace_back(id, r.action);
    }
    for (const auto& [id, action] : due) {
        SubscriptionRecord* r = find(agent, id);
        // An action run earlier in this loop may have ended this subscription.
        if (r == nullptr) continue;
        // Cleared before the action, because not every path sets a new time: a refresh parked for
        // a transport sets none and would otherwise come due again in each run.
        r->action_at.reset();
        r->fork_window_end.reset();
        switch (action) {
            case SubscriptionAction::AwaitNotify:
                // NoNotify is not among the reasons retried at once, so even the first silence
                // waits 30 to 60 seconds.
                schedule_retry(agent, id, SubscriptionEnd::NoNotify, std::nullopt, std::nullopt, std::nullopt, now);
                break;
            case SubscriptionAction::Refresh: refresh(agent, id, now); break;
            case SubscriptionAction::Retry: send_subscribe(agent, id, now); break;
        }
    }
}


}  // namespace brenvo::subscription

namespace brenvo::conference {

// The Accept value asks for the conference document, and the package name "conference" is what
// later makes on_notify apply the body to the conference state.
subscription::SubscribeRequest subscribe_spec(uri::Uri focus) {
    return subscription::request_with_accept(subscription::request_new(std::move(focus), "conference"),
                                             "application/conference-info+xml");
}

// Takes the same steps as subscription::subscribe, and the same caution holds: a returned handle
// may already have ended if the SUBSCRIBE could not be sent.
Result<agent::SubscriptionHandle, agent::UaError> subscribe_focus(agent::Agent& agent, agent::AccountId account,
                                                                  uri::Uri focus, Instant now) {
    auto s = subscription::create(agent, account, subscribe_spec(std::move(focus)));
    if (!s) return s;
    subscription::send_subscribe(agent, *s, now);
    agent::pump_endpoint(agent, now);
    return s;
}

}  // namespace brenvo::conference
