/*
 * Runs the subscription an accepted REFER opens: it sends the NOTIFYs, answers refreshes and ends
 * it. Progress of the placed call arrives in `report_progress`, which follows the call's
 * `transfer_origin` back to the record; final statuses, expiry and an unsubscribe meet in
 * `end_subscription`. A record lives in a call or in a referral, and `subscription` hides which.
 * Its expiry is mirrored in `agent.transfer_expiries`, which `run_due` scans. Pointers to records
 * lead into the agent's maps, so they are fetched again after a send.
 */
#include "ua/transfer/notify.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "core/message/builder.h"
#include "core/message/errors.h"
#include "core/message/grammar_text.h"
#include "core/message/header_text.h"
#include "ua/call/hangup.h"
#include "ua/contact.h"
#include "ua/refer.h"

namespace brenvo::transfer {
namespace {

using message::HeaderName;
using Kind = endpoint::TransactionId::Kind;

std::optional<CallHandle> owner_of_dialog(const Agent& agent, DialogId dialog) {
    // The index may still name a call that is gone, so the call itself is checked too. Referrals
    // have no index by dialog and are searched one by one; a referral without a dialog matches
    // nothing.
    if (const auto bound = agent.calls_by_dialog.find(dialog); bound != agent.calls_by_dialog.end()) {
        if (agent.calls.count(bound->second) != 0) return bound->second;
    }
    for (const auto& [number, r] : agent.referrals) {
        if (r.dialog == dialog) return number;
    }
    return std::nullopt;
}

// Whole seconds left until the record's expiry (an hour from now when it has none), at least 1.
std::uint64_t seconds_left(const TransferRecord& record, Instant now) {
    const Instant until = record.expires_at.value_or(now.saturating_add(Duration::from_secs(kSubscriptionSeconds)));
    // The floor of 1 keeps a subscription that is still active from being announced as
    // "expires=0", for instance when only half a second is left.
    return std::max<std::int64_t>(until.duration_since(now).secs(), 1);
}

std::string active_state(const TransferRecord& record, Instant now) {
    return fmt::format("active;expires={}", seconds_left(record, now));
}

// The granted seconds of a refresh: its Expires capped at an hour, an hour when absent; none when unreadable.
std::optional<std::uint32_t> granted_seconds(const message::RawMessage& request) {
    const auto value = message::header_value(request, HeaderName::Tag::Expires);
    if (!value) return kSubscriptionSeconds;
    const auto digits = message::grammar::read_digits(message::header::trim_lws(*value));
    if (!digits) return std::nullopt;
    // Digits too large for the integer still mean a long time, so they get the cap, not an error.
    // With the hour's cap, 600 gives 600, 7200 gives 3600, and 0 stays 0, which ends the
    // subscription.
    if (!digits->fits) return kSubscriptionSeconds;
    return std::min(digits->value, kSubscriptionSeconds);
}

}  // namespace

// Builds the NOTIFY body, for example "SIP/2.0 180 Ringing" with its line end. A status without a
// default phrase gets "Unknown".
std::string status_line(StatusCode status) {
    const auto phrase = message::default_reason_phrase(message::StatusCode{status});
    return fmt::format("SIP/2.0 {} {}\r\n", status, phrase.value_or("Unknown"));
}

// Null when the handle is unknown or its call has no transfer. The pointer is good only until the
// call's transfer is reset or the entry is erased.
TransferRecord* subscription(Agent& agent, CallHandle handle) {
    if (const auto call = agent.calls.find(handle); call != agent.calls.end()) {
        return call->second.transfer ? &*call->second.transfer : nullptr;
    }
    if (const auto referral = agent.referrals.find(handle); referral != agent.referrals.end()) {
        return &referral->second.transfer;
    }
    return nullptr;
}

const TransferRecord* state_of(const Agent& agent, CallHandle handle) {
    // The cast only reuses the lookup above, which changes nothing, and the result is const again.
    return subscription(const_cast<Agent&>(agent), handle);
}

// The route is the dialog, the Contact and whether a referral owns it, which decides how
// `send_notify` sends. No dialog means no route, and the NOTIFY is then skipped.
std::optional<NotifyRoute> new_notify(const Agent& agent, CallHandle handle, Instant now) {
    if (const auto call = agent.calls.find(handle); call != agent.calls.end()) {
        if (!call->second.dialog) return std::nullopt;
        return NotifyRoute{*call->second.dialog, call::contact_header(agent, handle, now), false};
    }
    if (const auto referral = agent.referrals.find(handle); referral != agent.referrals.end()) {
        if (!referral->second.dialog) return std::nullopt;
        return NotifyRoute{*referral->second.dialog, referral->second.contact, true};
    }
    return std::nullopt;
}

// Writes the record and the index together, so that they do not drift apart; no instant means the
// subscription no longer expires.
void set_expiry(Agent& agent, CallHandle handle, TransferRecord& record, std::optional<Instant> at) {
    record.expires_at = at;
    if (at) {
        agent.transfer_expiries.insert_or_assign(handle, *at);
    } else {
        agent.transfer_expiries.erase(handle);
    }
}

void send_notify(Agent& agent, CallHandle handle, std::string_view body, std::string_view state, Instant now) {
    const auto route = new_notify(agent, handle, now);
    if (!route) return;
    const TransferRecord* record = state_of(agent, handle);
    // A record with an id names it in the Event, so the far end can tell which REFER of the dialog
    // the NOTIFY belongs to.
    const std::string event = record && record->id ? fmt::format("refer;id={}", *record->id) : std::string("refer");
    auto spec = builder::dialog_request_new(message::Method{message::Method::Tag::Notify, {}});
    spec = builder::dialog_request_with_contact(std::move(spec), route->contact);
    spec = builder::dialog_request_add_header(std::move(spec), HeaderName::Tag::Event, event);
    spec = builder::dialog_request_add_header(std::move(spec), HeaderName::Tag::SubscriptionState, state);
    spec = builder::dialog_request_with_body(std::move(spec), kSipfrag, SharedBytes(as_bytes(body)));
    if (!route->referral) {
        call::send_in_dialog(agent, handle, route->dialog, event, std::move(spec), now);
        return;
    }
    // A referral has no call to wait for a transport on its behalf: a NOTIFY that cannot go is lost.
    auto sent = agent.endpoint.send_in_dialog(route->dialog, spec, now);
    // Remembers whose NOTIFY this transaction is. While the entry stands, `forget_referral` keeps
    // the referral and its dialog.
    if (sent) agent.referral_notifies.insert_or_assign(agent::RequestKey{Kind::NonInviteClient, *sent}, handle);
}

void report_progress(Agent& agent, CallHandle linked_call, StatusCode status, Instant now) {
    const CallRecord* c = call::find(agent, linked_call);
    if (c == nullptr || !c->transfer_origin) return;
    const CallHandle origin = *c->transfer_origin;
    TransferRecord* record = subscription(agent, origin);
    if (record == nullptr || record->ended) return;
    // A final status, whether 200 or 486, is the last thing to report and ends the subscription. A
    // provisional one such as 180 is stored, so a later refresh can repeat it, and sent with the
    // time left.
    if (status >= 200) {
        end_subscription(agent, origin, status, kEndedNoResource, now);
        return;
    }
    record->last_status = status;
    send_notify(agent, origin, status_line(status), active_state(*record, now), now);
}

void end_subscription(Agent& agent, CallHandle handle, StatusCode status, std::string_view state, Instant now) {
    TransferRecord* record = subscription(agent, handle);
    if (record == nullptr) return;
    // The last NOTIFY goes out while the dialog still exists, since the clean-up below may drop
    // it. A record that had ended before sends nothing but still passes through the clean-up.
    if (!record->ended) {
        send_notify(agent, handle, status_line(status), state, now);
        record = subscription(agent, handle);
        if (record == nullptr) return;
    }
    record->ended = true;
    record->last_status = status;
    set_expiry(agent, handle, *record, std::nullopt);
    if (record->state == 1 && record->linked_call) {
        if (CallRecord* linked = call::find(agent, *record->linked_call);
            linked != nullptr && linked->transfer_origin == handle) {
            linked->transfer_origin.reset();
        }
    }
    forget_referral(agent, handle);
}

void forget_referral(Agent& agent, CallHandle handle) {
    const auto found = agent.referrals.find(handle);
    if (found == agent.referrals.end()) return;
    const agent::Referral& r = found->second;
    // Both must hold before the referral can go: the REFER has been answered and the subscription
    // is over. Otherwise this does nothing, so callers may call it at any time.
    if (r.answer_awaited || !r.transfer.ended) return;
    for (const auto& [key, owner] : agent.referral_notifies) {
        if (owner == handle) return;  // its answer still finds the referral
    }
    if (r.dialog) agent.endpoint.drop_dialog(*r.dialog);
    agent.transfer_expiries.erase(handle);
    agent.referrals.erase(found);
}

// A SUBSCRIBE in the dialog refreshes or ends the subscription. The 200 goes first and the NOTIFY
// with the current status after it; no live subscription gives 403, an unreadable Expires 400.
void on_subscribe(Agent& agent, DialogId dialog, agent::SlotHandle transaction, const message::RawMessage& request,
                  Instant now) {
    const auto handle = owner_of_dialog(agent, dialog);
    const TransferRecord* record = handle ? state_of(agent, *handle) : nullptr;
    bool live = record != nullptr && !record->ended && record->expires_at.has_value();
    // Only an id that is present and different refuses the refresh; a SUBSCRIBE without an id is
    // taken as meant for this record.
    if (live && record->id) {
        if (const auto id = refer::event_id(request); id && *id != *record->id) live = false;
    }
    // The dialog found the owner, so a NOTIFY has its route; refusing keeps the SUBSCRIBE from going unanswered.
    const auto route = live ? new_notify(agent, *handle, now) : std::nullopt;
    if (!route) {
        agent::respond_status(agent, transaction, 403, now);
        return;
    }
    const auto grant = granted_seconds(request);
    if (!grant) {
        agent::respond_status(agent, transaction, 400, now);
        return;
    }
    auto spec = builder::response_with_contact(builder::ResponseSpec(message::StatusCode{200}), route->contact);
    spec = builder::response_add_header(std::move(spec), HeaderName::Tag::Expires, std::to_string(*grant));
    if (!agent.endpoint.respond(transaction, spec, now)) return;
    TransferRecord* kept = subscription(agent, *handle);
    if (kept == nullptr) return;
    // Expires 0 is an unsubscribe: the last known status goes out once more in a closing NOTIFY.
    if (*grant == 0) {
        end_subscription(agent, *handle, kept->last_status, kEndedTimeout, now);
        return;
    }
    set_expiry(agent, *handle, *kept, now.saturating_add(Duration::from_secs(*grant)));
    send_notify(agent, *handle, status_line(kept->last_status), active_state(*kept, now), now);
}

void on_call_end(Agent& agent, CallHandle call, std::optional<StatusCode> status, Instant now) {
    // A call that ends without a status is reported as 408, so the transfer still gets a final
    // result. Calls no transfer placed or linked are ignored by `report_progress`.
    report_progress(agent, call, status.value_or(408), now);
    // The call's own subscription, if it held one, has lost its dialog with it.
    agent.transfer_expiries.erase(call);
}

void run_due(Agent& agent, Instant now) {
    // Handles are collected first because ending a subscription erases from the map being walked.
    std::vector<CallHandle> due;
    for (const auto& [handle, at] : agent.transfer_expiries) {
        if (at <= now) due.push_back(handle);
    }
    for (CallHandle handle : due) {
        TransferRecord* record = subscription(agent, handle);
        // The index entry has outlived its subscription, so only the entry is removed.
        if (record == nullptr || record->ended || !record->expires_at) {
            agent.transfer_expiries.erase(handle);
            continue;
        }
        // The record decides, not the index: if it holds a later expiry, the entry is corrected
        // and the subscription goes on.
        if (*record->expires_at > now) {
            agent.transfer_expiries.insert_or_assign(handle, *record->expires_at);
            continue;
        }
        end_subscription(agent, handle, record->last_status, kEndedTimeout, now);
    }
}

}  // namespace brenvo::transfer
