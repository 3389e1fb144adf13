/*
 * Runs the session timers of calls (RFC 4028): it settles the interval and who refreshes, then
 * either refreshes the session or ends the call when the time is up. negotiate_on_answer and
 * on_confirm settle the timer for incoming and outgoing calls, and on_incoming_refresh renews it
 * when the far end refreshes. run_due takes the expired deadlines and calls on_expiry if this end
 * refreshes, or lapse if the far end should have. Each deadline lives twice, in the call's
 * SessionTimer and as a {time, call} entry in agent.session_deadlines, and the two must change
 * together, which index_at, unindex and clear take care of.
 */
#include "ua/timers.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/ascii.h"
#include "core/message/builder.h"
#include "core/message/header_text.h"
#include "core/sdp/write.h"
#include "ua/agent.h"
#include "ua/call/hangup.h"
#include "ua/contact.h"
#include "ua/option_tags.h"

namespace brenvo::timers {

// Writes a Session-Expires value. The header names roles in one transaction, not ends of the call,
// so uac says whether this end sent the request. 1800 with this end refreshing gives
// "1800;refresher=uac" in its own request but "1800;refresher=uas" in its response. An unstated
// refresher leaves just the number.
std::string refresher_token(std::uint64_t interval_seconds, std::uint8_t refresher, bool uac) {
    std::string out = fmt::format("{}", interval_seconds);
    if (refresher == kRefresherHere || refresher == kRefresherPeer) {
        out += (refresher == kRefresherHere) == uac ? ";refresher=uac" : ";refresher=uas";
    }
    return out;
}

// Only the digits before any parameters count. A missing field, an unreadable one and a number
// that does not fit all give none, so callers treat a broken Min-SE as if it were absent.
std::optional<std::uint64_t> read_min_se(const message::RawMessage& message) {
    const auto value = message::header_value(message, message::HeaderName::Tag::MinSe);
    if (!value) return std::nullopt;
    const auto digits = message::header::parse_digits(message::header::split_params(*value).head);
    if (!digits || !digits->fits) return std::nullopt;
    return digits->value;
}

// The reverse of refresher_token: uac says whether this end sent the request of the transaction
// the message belongs to. In a response to this end's request "refresher=uac" means this end; in a
// request from the far end it means the far end. A missing or unknown refresher stays unstated,
// and each caller decides what that means.
std::optional<std::pair<std::uint32_t, std::uint8_t>> read_session_expires(const message::RawMessage& message,
                                                                           bool uac) {
    const auto value = message::header_value(message, message::HeaderName::Tag::SessionExpires);
    if (!value) return std::nullopt;
    const auto split = message::header::split_params(*value);
    const auto digits = message::header::parse_digits(split.head);
    if (!digits || !digits->fits) return std::nullopt;
    std::uint8_t refresher = kRefresherUnstated;
    const auto param = message::header::param_value(split.params, "refresher");
    if (param.kind == message::header::ParamLookup::Kind::Value) {
        const std::string_view r = param.value.view();
        if (ascii::iequals(r, "uac")) refresher = uac ? kRefresherHere : kRefresherPeer;
        else if (ascii::iequals(r, "uas")) refresher = uac ? kRefresherPeer : kRefresherHere;
    }
    return std::pair{static_cast<std::uint32_t>(digits->value), refresher};
}

bool peer_lists_timer(const message::RawMessage& message, const message::HeaderName& header) {
    return option_tags::lists(message, header, "timer");
}

// The refreshing end acts at half the interval, which leaves time to try again. The other end
// waits until shortly before the end, by a third of the interval but at most 32 seconds. For 1800
// s that is 900 s against 1768 s; for 90 s it is 45 s against 60 s. A negative interval counts as
// zero and is due at once.
Instant session_deadline(Duration interval, bool not_refresher, Instant now) noexcept {
    if (interval.is_negative()) interval = Duration::from_nanos(0);
    if (!not_refresher) return now.saturating_add(Duration::from_nanos(interval.nanos() / 2));
    const Duration third = std::min(Duration::from_nanos(interval.nanos() / 3), Duration::from_secs(32));
    return now.saturating_add(interval.saturating_sub(third));
}

// Sets only the timer's own deadline and leaves agent.session_deadlines alone, so a timer that is
// already indexed must not be passed here directly.
Instant arm_session_deadline(agent::SessionTimer& timer, Instant now) noexcept {
    // The interval can come from the far end; the cap keeps its count of nanoseconds within 64
    // signed bits.
    const auto seconds = static_cast<std::int64_t>(std::min<std::uint64_t>(timer.interval, INT64_MAX / 1'000'000'000));
    const Instant deadline = session_deadline(Duration::from_secs(seconds), !timer.refresher_here, now);
    timer.deadline = deadline;
    return deadline;
}

}  // namespace brenvo::timers

namespace brenvo::timers {
namespace {

using agent::Agent;
using agent::CallHandle;
using agent::CallRecord;
using agent::HeaderField;
using message::HeaderName;

// A negative duration becomes 0, since the cast to unsigned would turn it into a huge interval.
std::uint64_t whole_seconds(Duration d) noexcept { return d.is_negative() ? 0 : static_cast<std::uint64_t>(d.secs()); }

// Finds the entry by the deadline stored in the timer, so it must run before that field is
// overwritten. The field itself keeps its value; callers replace it or drop the timer.
void unindex(Agent& agent, CallHandle call, const agent::SessionTimer& timer) {
    if (timer.deadline) agent.session_deadlines.erase({*timer.deadline, call});
}

// The one place that adds an entry to the index. The old entry goes first, while the timer still
// holds its key, so a call has at most one entry.
void index_at(Agent& agent, CallHandle call, agent::SessionTimer& timer, Instant deadline) {
    unindex(agent, call, timer);
    timer.deadline = deadline;
    agent.session_deadlines.emplace(deadline, call);
}

// A re-INVITE or UPDATE, or a send of either, is under way.
bool exchange_open(const CallRecord& c) noexcept {
    return c.pending_local_offer || c.pending_remote_offer || c.offer_awaits_ack;
}

}  // namespace

// Starts the full wait again from now with the interval and role already in the timer. Does
// nothing for a call that is gone or has no session timer.
void arm(Agent& agent, CallHandle call, Instant now) {
    CallRecord* c = call::find(agent, call);
    if (!c || !c->session_timer) return;
    // The deadline is worked out on a copy because arm_session_deadline overwrites the field, and
    // index_at still needs the old value to remove the old entry.
    agent::SessionTimer probe = *c->session_timer;
    index_at(agent, call, *c->session_timer, arm_session_deadline(probe, now));
}

// Tries again after a quarter of the interval, for a refresh that could not be sent now: 450 s
// when the interval is 1800 s. A refresh that came due at 900 s is thus tried again at 1350 s,
// still within the session.
void put_off(Agent& agent, CallHandle call, Instant now) {
    CallRecord* c = call::find(agent, call);
    if (!c || !c->session_timer) return;
    const auto seconds = static_cast<std::int64_t>(std::min<std::uint64_t>(c->session_timer->interval, INT64_MAX / 1'000'000'000));
    index_at(agent, call, *c->session_timer,
             now.saturating_add(Duration::from_nanos(Duration::from_secs(seconds).nanos() / 4)));
}

// Replaces any timer the call had and arms the new one. The minimum goes back to kMinimumInterval,
// so a higher one held by the old timer is not carried over.
void set(Agent& agent, CallHandle call, std::uint64_t interval_seconds, bool refresher_here, Instant now) {
    CallRecord* c = call::find(agent, call);
    if (!c) return;
    // The new timer starts without a deadline, so arm could no longer find the old entry; it has
    // to be removed here.
    if (c->session_timer) unindex(agent, call, *c->session_timer);
    agent::SessionTimer timer;
    timer.interval = interval_seconds;
    timer.minimum = kMinimumInterval;
    timer.refresher_here = refresher_here;
    c->session_timer = timer;
    arm(agent, call, now);
}

void clear(Agent& agent, CallHandle call) {
    CallRecord* c = call::find(agent, call);
    if (!c || !c->session_timer) return;
    unindex(agent, call, *c->session_timer);
    c->session_timer.reset();
}

// The value for a response to the far end's refresh, or none without a timer. With 1800 s and this
// end refreshing it reads "1800;refresher=uas".
std::optional<std::string> refresher_of(const Agent& agent, CallHandle call) {
    const CallRecord* c = call::find(agent, call);
    if (!c || !c->session_timer) return std::nullopt;
    // It answers a request of the far end's, whose UAC the far end is.
    return refresher_token(c->session_timer->interval, c->session_timer->refresher_here ? kRefresherHere : kRefresherPeer,
                           false);
}

// When the caller is to refresh, the response must also carry "Require: timer" (RFC 4028 section
// 9). The role is read from the end of the text, so the value must have the form refresher_token
// writes, with the refresher last.
builder::ResponseSpec add_session_expires(builder::ResponseSpec spec, const std::string& value) {
    const bool uac_refreshes = std::string_view(value).ends_with(";refresher=uac");
    spec = builder::response_add_header(std::move(spec), HeaderName::Tag::SessionExpires, value);
    if (uac_refreshes) spec = builder::response_add_header(std::move(spec), HeaderName::Tag::Require, "timer");
    return spec;
}

// The timer fields for a request this end sends. Supported is always there, and add_gruu_tag
// relies on finding it. Session-Expires appears only when an interval is given, and Min-SE only
// when the timer's minimum has been raised above kMinimumInterval.
std::vector<HeaderField> session_expires_value(const Agent& agent, CallHandle call,
                                               std::optional<std::uint64_t> interval_seconds) {
    std::vector<HeaderField> fields;
    fields.emplace_back("Supported", "timer, replaces");
    const CallRecord* c = call::find(agent, call);
    const agent::SessionTimer* timer = c && c->session_timer ? &*c->session_timer : nullptr;
    if (interval_seconds) {
        // The refresher is named only once a dialog has settled one.
        const std::uint8_t refresher = timer && c->dialog ? (timer->refresher_here ? kRefresherHere : kRefresherPeer)
                                                          : kRefresherUnstated;
        // This end sends the request, so it is the uac, whoever placed the call.
        fields.emplace_back("Session-Expires", refresher_token(*interval_seconds, refresher, true));
    }
    if (timer && timer->minimum > kMinimumInterval) fields.emplace_back("Min-SE", fmt::format("{}", timer->minimum));
    return fields;
}

// Extends the first Supported field in place, so "timer, replaces" becomes "timer, replaces,
// gruu". It must therefore run after session_expires_value; a list without Supported stays as it
// is.
void add_gruu_tag(const Agent& agent, CallHandle call, std::vector<HeaderField>& fields) {
    if (!call::account_has_instance(agent, call)) return;
    for (auto& [name, value] : fields) {
        if (ascii::iequals(name, "Supported")) {
            value += ", gruu";
            return;
        }
    }
}

// Settles the timer when this end answers an INVITE, arms it, and returns the Session-Expires
// value for the response. None means the call runs without a session timer, and any earlier one is
// cleared.
std::optional<std::string> negotiate_on_answer(Agent& agent, CallHandle call, const message::RawMessage& invite,
                                               Instant now) {
    CallRecord* c = call::find(agent, call);
    if (!c) return std::nullopt;
    // A caller that lists "timer" in neither field does not take part, so no timer is set even
    // when the account has an interval of its own.
    if (!peer_lists_timer(invite, HeaderName::Tag::Supported) && !peer_lists_timer(invite, HeaderName::Tag::Require)) {
        clear(agent, call);
        return std::nullopt;
    }
    const auto asked = read_session_expires(invite, false);
    std::optional<std::uint64_t> own;
    if (c->account) {
        if (const auto a = agent.accounts.find(*c->account); a != agent.accounts.end() && a->second.session_interval) {
            own = whole_seconds(*a->second.session_interval);
        }
    }
    std::uint64_t interval = 0;
    bool here = true;
    if (!asked && !own) {
        clear(agent, call);
        return std::nullopt;
    }
    if (!asked) {
        interval = *own;
    } else {
        // The shorter of the two wishes wins, but not below kMinimumInterval. If the caller asks
        // for 1800 and the account for 600, the result is 600, provided the minimum is no higher;
        // a Min-SE of 900 in the INVITE then lifts it to 900 below.
        interval = own ? std::max<std::uint64_t>(std::min<std::uint64_t>(asked->first, *own), kMinimumInterval)
                       : asked->first;
        // Only an explicit "refresher=uac" makes the caller refresh; "uas" or no refresher leaves
        // it to this end.
        here = asked->second != kRefresherPeer;
    }
    // Never below the INVITE's Min-SE, which the caller and its proxies hold to (RFC 4028 section 9).
    if (const auto floor = read_min_se(invite)) interval = std::max<std::uint64_t>(interval, *floor);
    set(agent, call, interval, here, now);
    return refresher_token(interval, here ? kRefresherHere : kRefresherPeer, false);
}

// Settles the timer of a call this end placed, from the answer to its INVITE.
void on_confirm(Agent& agent, CallHandle call, const message::RawMessage& ok, Instant now) {
    const CallRecord* c = call::find(agent, call);
    if (!c) return;
    // The answer's interval is taken, raised to kMinimumInterval if shorter, and an unnamed
    // refresher means this end. If the answer has no Session-Expires but this end asked for a
    // timer, it keeps its own interval and does the refreshing itself, which works without support
    // at the far end.
    if (const auto settled = read_session_expires(ok, true)) {
        set(agent, call, std::max<std::uint64_t>(settled->first, kMinimumInterval), settled->second != kRefresherPeer,
            now);
    } else if (c->timer_request && c->session_interval > 0) {
        set(agent, call, std::max<std::uint64_t>(c->session_interval, kMinimumInterval), true, now);
    } else {
        // Neither side wants a timer, so one left from before must not end the call.
        clear(agent, call);
    }
}

// Renews the timer when the far end sends a request within the session. Without a readable
// Session-Expires the interval and the roles stay as they were, but the wait still starts again.
void on_incoming_refresh(Agent& agent, CallHandle call, const message::RawMessage& request, Instant now) {
    CallRecord* c = call::find(agent, call);
    if (!c || !c->session_timer) return;
    // The far end sent the request: uac names the far end here, whoever placed the call (RFC 4028 section 7.4).
    if (const auto asked = read_session_expires(request, false)) {
        // The stored deadline is left untouched here; arm needs it to remove the old index entry.
        c->session_timer->interval = std::max<std::uint64_t>(asked->first, kMinimumInterval);
        if (asked->second != kRefresherUnstated) c->session_timer->refresher_here = asked->second == kRefresherHere;
    }
    arm(agent, call, now);
}

// Sends the refresh: an UPDATE without a body when early_update is set, otherwise a re-INVITE that
// repeats the current local description. If it cannot go out now, the timer is put off and the
// reason returned. retried is only passed on into the pending offer.
Result<void, agent::UaError> on_expiry(Agent& agent, CallHandle call, bool retried, Instant now) {
    using agent::UaError;
    CallRecord* c = call::find(agent, call);
    if (!c) return fail(UaError{UaError::NoSuchCall{}});
    if (!c->session_timer) return fail(UaError{UaError::NoSession{}});
    const bool up = c->state == agent::CallState::Confirmed || c->state == agent::CallState::Consulting;
    // run_due has already taken the deadline out of the index, so without put_off this timer would
    // not fire again and the session would go unrefreshed.
    if (!c->dialog || exchange_open(*c) || !up) {
        put_off(agent, call, now);
        if (c->dialog && exchange_open(*c)) return fail(UaError{UaError::ChangeInProgress{}});
        return fail(UaError{UaError::CannotRenegotiate{}});
    }
    const bool update = c->early_update;
    const agent::DialogId dialog = *c->dialog;
    std::vector<HeaderField> fields = session_expires_value(agent, call, c->session_timer->interval);
    if (!update) add_gruu_tag(agent, call, fields);

    auto spec = builder::dialog_request_new(message::Method{update ? message::Method::Tag::Update
                                                                   : message::Method::Tag::Invite,
                                                            {}});
    spec = builder::dialog_request_with_contact(std::move(spec), call::contact_header(agent, call, now));
    for (const auto& [name, value] : fields) {
        if (const auto classified = message::header::classify_name(name)) {
            spec = builder::dialog_request_add_header(std::move(spec), *classified, value);
        }
    }
    c = call::find(agent, call);
    std::optional<sdp::SessionDescription> sent_description;
    // Offering the description already in force leaves the media unchanged. Without a local
    // description the re-INVITE goes out with no body.
    if (!update && c->local_description) {
        sent_description = *c->local_description;
        const std::string text = sdp::to_text(*sent_description);
        spec = builder::dialog_request_with_body(std::move(spec), "application/sdp", SharedBytes(as_bytes(text)));
    }
    auto sent = update ? agent.endpoint.send_in_dialog(dialog, spec, now) : agent.endpoint.send_reinvite(dialog, spec, now);
    if (!sent) {
        put_off(agent, call, now);
        return fail(UaError{UaError::Send{sent.error()}});
    }
    // The key joins the kind of client transaction with its id, so the kind must match the method
    // sent. It is stored both in the pending offer and in calls_by_session_change, which leads
    // from the transaction back to the call.
    const agent::RequestKey key{update ? endpoint::TransactionId::Kind::NonInviteClient
                                       : endpoint::TransactionId::Kind::InviteClient,
                                *sent};
    c = call::find(agent, call);
    // The request is already on its way, so a call that has vanished meanwhile still counts as
    // success.
    if (!c) return {};
    agent::PendingOffer offer;
    offer.description = std::move(sent_description);
    offer.transaction = key;
    offer.hold = c->held_here;
    offer.retried = retried;
    offer.stale = false;
    offer.kind = 2;
    // Set for an UPDATE too, though its description is empty: while it stands, exchange_open holds
    // and a further expiry is put off instead of sending a second request.
    c->pending_local_offer = std::move(offer);
    agent.calls_by_session_change[key] = call;
    // The next refresh is booked on sending, not on the answer, so the timer stays alive even if
    // no answer comes.
    arm(agent, call, now);
    return {};
}

// Ends a call whose far end did not refresh in time. The timer goes first so that it cannot fire
// again, and the BYE comes before call::end because the dialog is read from the call's record. A
// call without a dialog ends without a BYE.
void lapse(Agent& agent, CallHandle call, Instant now) {
    clear(agent, call);
    if (const CallRecord* c = call::find(agent, call); c && c->dialog) dialog::send_bye(agent, *c->dialog, std::nullopt, now);
    call::end(agent, call, agent::CallEndCause::Expired, std::nullopt, std::nullopt, now);
}

// Takes all due entries out of the index before acting on any, because the handlers add and remove
// entries themselves. An interval of 0 that is due again at once therefore waits for the next pass
// instead of looping here.
void run_due(Agent& agent, Instant now) {
    std::vector<std::pair<Instant, CallHandle>> due;
    for (auto it = agent.session_deadlines.begin(); it != agent.session_deadlines.end() && it->first <= now;) {
        due.push_back(*it);
        it = agent.session_deadlines.erase(it);
    }
    for (const auto& [at, call] : due) {
        CallRecord* c = call::find(agent, call);
        if (!c) {
            call::end(agent, call, agent::CallEndCause::Expired, std::nullopt, std::nullopt, now);
            continue;
        }
        // An entry the call has since re-armed or dropped is stale.
        if (!c->session_timer || c->session_timer->deadline != at) continue;
        // The index entry is already gone, so the field must not go on naming it.
        c->session_timer->deadline.reset();
        // The result of on_expiry is dropped because it has already booked the next attempt
        // wherever it could not send. When the far end is the refresher, reaching this point means
        // its refresh did not come.
        if (c->session_timer->refresher_here) {
            (void)on_expiry(agent, call, false, now);
        } else {
            lapse(agent, call, now);
        }
    }
}

// The index is ordered by time, so its first entry is the earliest; no call records are searched.
std::optional<Instant> next_deadline(const Agent& agent) {
    if (agent.session_deadlines.empty()) return std::nullopt;
    return agent.session_deadlines.begin()->first;
}

}  // namespace brenvo::timers
