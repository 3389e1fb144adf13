/*
 * Answers a pending REFER and ties the resulting call to the subscription that reports on it.
 * `accept` splits into a path for a REFER inside a call and one for a referral, which meet again
 * in `notify_trying` and `place_transferred`; `accept_placed` links a call that exists already.
 * The order matters: the 202 goes first, then the opening NOTIFY, then the call is placed or
 * linked. The waiting request and its transaction sit in the call or referral record and are
 * cleared as the answer goes out, so a REFER is accepted once. Records are looked up again after a
 * send, not held across it.
 */
#include "ua/transfer/accept.h"

#include <fmt/format.h>

#include "core/message/builder.h"
#include "ua/call/custom_headers.h"
#include "ua/call/place.h"
#include "ua/pump.h"
#include "ua/registration.h"
#include "ua/transfer/notify.h"

namespace brenvo::transfer {
namespace {

using agent::CallState;
using agent::UaError;
using message::HeaderName;

UaError wrong_state(CallState s) { return UaError{UaError::WrongState{s}}; }

const HeaderName kReferSub = HeaderName::extension_named("Refer-Sub");

// Refer-Sub "false" goes into the 202 only when the REFER itself asked for no subscription; it
// confirms to the far end that no NOTIFY will follow.
builder::ResponseSpec accepted(bool no_refer_sub) {
    builder::ResponseSpec spec(message::StatusCode{202});
    if (no_refer_sub) spec = builder::response_add_header(std::move(spec), kReferSub, "false");
    return spec;
}

// The application's fields, each passing the general check; Replaces and
// Referred-By are written from the REFER and refused from the application.
Result<void, UaError> check_headers(const TransferOptions& options) {
    // The first field that fails refuses the whole list, before anything has been sent.
    for (const auto& [name, value] : options.headers) {
        auto checked = custom_headers::check(custom_headers::Context::Other, name, as_bytes(value));
        if (!checked) return fail(UaError{UaError::Header{std::move(checked.error())}});
        // Compares the name as the check returned it, not the application's spelling. A second
        // Replaces or Referred-By beside the one `place_transferred` copies from the REFER would
        // make the INVITE ambiguous.
        for (const HeaderName::Tag own : {HeaderName::Tag::Replaces, HeaderName::Tag::ReferredBy}) {
            if (message::header::name_eq(*checked, HeaderName(own))) {
                agent::HeaderRefusal refusal{
                    agent::HeaderRefusal::WrittenByTheStack{std::string(message::header::canonical_text(own))}};
                return fail(UaError{UaError::Header{std::move(refusal)}});
            }
        }
    }
    return {};
}

// Links the placed call to the subscription unless it is done; a call already up reports its 200 at once.
void link_placed(agent::Agent& agent, agent::CallHandle id, agent::CallHandle placed, bool report_if_up,
                 Instant now) {
    TransferRecord* record = subscription(agent, id);
    if (record == nullptr) return;
    // State 1 with a linked call is what `end_subscription` looks for when it undoes the link, so
    // both are set together, even for a subscription that is already over.
    record->state = 1;
    record->linked_call = placed;
    // With Refer-Sub false the record is already ended, so the placed call gets no
    // `transfer_origin` and its progress is reported to nobody.
    if (record->ended) return;
    agent::CallRecord* c = call::find(agent, placed);
    if (c == nullptr) return;
    // Must be set before the report below: `report_progress` finds the subscription through the
    // placed call's `transfer_origin` and does nothing without it.
    c->transfer_origin = id;
    if (report_if_up && (c->state == CallState::Confirmed || c->state == CallState::Consulting)) {
        report_progress(agent, placed, 200, now);
    }
}

// The REFER-in-a-call path. The caller has already found `id` among the calls. Every check comes
// before the 202, because after it the far end counts the transfer as accepted and a failure can
// only be told by NOTIFY.
Result<agent::CallHandle, UaError> accept_call(agent::Agent& agent, agent::CallHandle id,
                                               std::optional<SharedBytes> offer, const TransferOptions& options,
                                               Instant now) {
    agent::CallRecord* c = call::find(agent, id);
    // Taken out of the record first, so a second accept of the same REFER finds no request and
    // fails with the call's state.
    std::optional<refer::ReferRequest> request = std::move(c->refer_request);
    c->refer_request.reset();
    if (!request) return fail(wrong_state(c->state));
    if (!c->account) return fail(UaError{UaError::NoSuchAccount{}});
    if (!c->transfer) return fail(wrong_state(c->state));
    const std::optional<agent::SlotHandle> transaction = c->transfer->refer_transaction;
    if (!transaction) return fail(wrong_state(c->state));
    // Cleared before the send, so that nothing else answers the same transaction; put back below
    // if the response is refused.
    c->transfer->refer_transaction.reset();
    const agent::AccountId account = *c->account;
    if (auto sent = agent.endpoint.respond(*transaction, accepted(request->no_refer_sub), now); !sent) {
        if (agent::CallRecord* again = call::find(agent, id); again != nullptr && again->transfer) {
            again->transfer->refer_transaction = transaction;  // a refusal can still answer it
        }
        return fail(UaError{UaError::Respond{sent.error()}});
    }
    notify_trying(agent, id, request->no_refer_sub, now);
    return place_transferred(agent, id, account, *request, std::move(offer), options, now);
}

Result<agent::CallHandle, UaError> accept_referral(agent::Agent& agent, agent::CallHandle id,
                                                   std::optional<SharedBytes> offer, const TransferOptions& options,
                                                   Instant now) {
    // `accept` has checked that the entry exists, so `at` does not throw here.
    agent::Referral& r = agent.referrals.at(id);
    if (!r.answer_awaited || !r.request) return fail(UaError{UaError::NoSuchCall{}});
    // Copied, not referenced: the record's own request is reset after the 202, while
    // `place_transferred` still needs the target, Replaces and Referred-By.
    const refer::ReferRequest request = *r.request;
    const agent::AccountId account = r.account;
    // Nothing has changed yet at this point, so the referral stays pending and can still be
    // rejected.
    if (agent.accounts.count(account) == 0) return fail(UaError{UaError::NoSuchAccount{}});
    const agent::SlotHandle transaction = r.transaction;
    std::optional<agent::DialogId> dialog;
    if (!request.no_refer_sub) {
        // The 202 to a REFER outside any dialog makes the subscription's dialog.
        dialog = agent.endpoint.dialog_for_answered_request(transaction);
        // Without a dialog the promised NOTIFYs would have no route, so the REFER is answered 400
        // and the referral dropped instead of being accepted.
        if (!dialog) {
            agent.referrals.erase(id);
            agent::respond_status(agent, transaction, 400, now);
            return fail(UaError{UaError::NoSuchCall{}});
        }
    }
    // The same Contact goes into the 202 and is kept in the record, where `new_notify` takes it
    // for each later NOTIFY of this dialog.
    const std::string contact = account_contact(agent, account, now);
    const auto spec = builder::response_with_contact(accepted(request.no_refer_sub), contact);
    if (auto sent = agent.endpoint.respond(transaction, spec, now); !sent) {
        // The dialog was made ahead of the 202, so it has to be dropped by hand when that 202 does
        // not go; erasing the referral alone would leave it in the endpoint.
        if (dialog) agent.endpoint.drop_dialog(*dialog);
        agent.referrals.erase(id);
        return fail(UaError{UaError::Respond{sent.error()}});
    }
    // From here the referral counts as answered: `referral_of` turns false and `forget_referral`
    // may erase it once its subscription has ended. The dialog stays empty when the REFER wanted
    // no subscription.
    agent::Referral& kept = agent.referrals.at(id);
    kept.answer_awaited = false;
    kept.request.reset();
    kept.dialog = dialog;
    kept.contact = contact;
    notify_trying(agent, id, request.no_refer_sub, now);
    return place_transferred(agent, id, account, request, std::move(offer), options, now);
}

}  // namespace

// Headers are checked before either path touches a record, so a refused header leaves the REFER
// waiting and the application can try again. Calls are searched before referrals, and an `id`
// found in neither is NoSuchCall.
Result<agent::CallHandle, UaError> accept(agent::Agent& agent, agent::CallHandle id, std::optional<SharedBytes> offer,
                                          const TransferOptions& options, Instant now) {
    if (auto checked = check_headers(options); !checked) return fail(std::move(checked.error()));
    if (agent.calls.count(id) != 0) return accept_call(agent, id, std::move(offer), options, now);
    if (agent.referrals.count(id) != 0) return accept_referral(agent, id, std::move(offer), options, now);
    return fail(UaError{UaError::NoSuchCall{}});
}

void notify_trying(agent::Agent& agent, agent::CallHandle id, bool no_refer_sub, Instant now) {
    TransferRecord* record = subscription(agent, id);
    if (record == nullptr) return;
    record->refer_transaction.reset();
    // An ended record silences all later reports: `report_progress` and `end_subscription` send no
    // NOTIFY for it.
    record->ended = no_refer_sub;
    if (no_refer_sub) {
        set_expiry(agent, id, *record, std::nullopt);
        return;
    }
    // The expiry is stored before the NOTIFY goes, so the record and the expiry index already
    // agree with the lifetime the NOTIFY announces.
    set_expiry(agent, id, *record, now.saturating_add(Duration::from_secs(kSubscriptionSeconds)));
    send_notify(agent, id, status_line(100), fmt::format("active;expires={}", kSubscriptionSeconds), now);
}

// Target, Replaces and Referred-By come from the REFER; offer, further headers, destination and
// fork handling come from the application. Other options are not passed on, and a target set in
// the options is ignored.
Result<agent::CallHandle, UaError> place_transferred(agent::Agent& agent, agent::CallHandle id,
                                                     agent::AccountId account, const refer::ReferRequest& request,
                                                     std::optional<SharedBytes> offer, const TransferOptions& options,
                                                     Instant now) {
    agent::PlaceRequest placing;
    placing.target = request.target;
    placing.offer = std::move(offer);
    placing.headers = options.headers;
    if (request.replaces) placing.headers.emplace_back("Replaces", *request.replaces);
    // Referred-By is the far end's text, unverified: a control byte in it would start a field nobody wrote.
    if (request.referred_by &&
        custom_headers::check(custom_headers::Context::Other, "Referred-By", as_bytes(*request.referred_by))) {
        placing.headers.emplace_back("Referred-By", *request.referred_by);
    }
    placing.destination = options.destination;
    placing.keep_all_forks = options.keep_all_forks;
    auto placed = call::place(agent, account, placing, now);
    if (!placed) {
        // The 202 is already out, so the failure reaches the far end as a NOTIFY with 503. If the
        // REFER asked for no subscription, the record is already ended and this only cleans up.
        end_subscription(agent, id, 503, kEndedNoResource, now);
        agent::pump_endpoint(agent, now);
        return fail(std::move(placed.error()));
    }
    link_placed(agent, id, *placed, false, now);
    // Matters for a referral with Refer-Sub false: its subscription is over from the start, so
    // nothing else would remove it. One with a live subscription is kept.
    forget_referral(agent, id);
    agent::pump_endpoint(agent, now);
    return *placed;
}

// All checks on both calls run before the request is taken, so a wrong `placed` leaves the REFER
// pending. The 202, the NOTIFY and the link then follow in that order.
Result<void, UaError> accept_placed(agent::Agent& agent, agent::CallHandle id, agent::CallHandle placed,
                                    Instant now) {
    const agent::CallRecord* p = call::find(agent, placed);
    if (p == nullptr) return fail(UaError{UaError::NoSuchCall{}});
    // A call cannot carry out its own transfer, an ended call has nothing to report, and one that
    // already has a `transfer_origin` is reporting to another subscription.
    if (placed == id || p->state == CallState::Terminated || p->transfer_origin) return fail(wrong_state(p->state));
    agent::CallRecord* c = call::find(agent, id);
    if (c == nullptr) return fail(UaError{UaError::NoSuchCall{}});
    if (!c->transfer || !c->transfer->refer_transaction || !c->refer_request) return fail(wrong_state(c->state));
    const refer::ReferRequest request = std::move(*c->refer_request);
    c->refer_request.reset();
    const agent::SlotHandle transaction = *c->transfer->refer_transaction;
    c->transfer->refer_transaction.reset();
    if (auto sent = agent.endpoint.respond(transaction, accepted(request.no_refer_sub), now); !sent) {
        if (agent::CallRecord* again = call::find(agent, id); again != nullptr && again->transfer) {
            again->transfer->refer_transaction = transaction;
        }
        return fail(UaError{UaError::Respond{sent.error()}});
    }
    notify_trying(agent, id, request.no_refer_sub, now);
    // The placed call may have been answered long ago, with no further event to report. A
    // Confirmed or Consulting one therefore reports 200 here, which also ends the subscription
    // right after its 100 Trying.
    link_placed(agent, id, placed, true, now);
    agent::pump_endpoint(agent, now);
    return {};
}

// A call's REFER is tried first, then a referral. The status is sent as given, without a range
// check.
Result<void, UaError> reject(agent::Agent& agent, agent::CallHandle id, agent::StatusCode status, Instant now) {
    if (agent::CallRecord* c = call::find(agent, id)) {
        c->refer_request.reset();
        if (!c->transfer) return fail(wrong_state(c->state));
        const std::optional<agent::SlotHandle> transaction = c->transfer->refer_transaction;
        if (!transaction) return fail(wrong_state(c->state));
        c->transfer->refer_transaction.reset();
        if (auto sent = agent.endpoint.respond(*transaction, builder::ResponseSpec(message::StatusCode{status}), now);
            !sent) {
            return fail(UaError{UaError::Respond{sent.error()}});
        }
        // No subscription exists after a refusal, so the whole transfer record goes, not just its
        // transaction.
        if (agent::CallRecord* again = call::find(agent, id)) again->transfer.reset();
        agent::pump_endpoint(agent, now);
        return {};
    }
    const auto referral = agent.referrals.find(id);
    if (referral == agent.referrals.end() || !referral->second.answer_awaited) {
        return fail(UaError{UaError::NoSuchCall{}});
    }
    // Copied before the erase, which destroys the record the iterator points to.
    const agent::SlotHandle transaction = referral->second.transaction;
    agent.referrals.erase(referral);
    if (auto sent = agent.endpoint.respond(transaction, builder::ResponseSpec(message::StatusCode{status}), now);
        !sent) {
        return fail(UaError{UaError::Respond{sent.error()}});
    }
    agent::pump_endpoint(agent, now);
    return {};
}

// An accepted referral stays in the map while its subscription runs, so finding the entry is not
// enough; the flag tells the two apart.
bool referral_of(const agent::Agent& agent, agent::CallHandle id) {
    const auto found = agent.referrals.find(id);
    return found != agent.referrals.end() && found->second.answer_awaited;
}

std::string account_contact(const agent::Agent& agent, agent::AccountId account, Instant now) {
    const auto found = agent.accounts.find(account);
    if (found == agent.accounts.end()) return {};
    // Without a live binding a null pointer is passed, and the contact is built from the account
    // alone.
    const auto binding = registration::live_binding_for(agent, account, std::nullopt, now);
    return registration::contact_header(found->second, binding ? &*binding : nullptr, false);
}

}  // namespace brenvo::transfer
