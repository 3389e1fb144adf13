/*
 * Answers incoming requests that reach the agent as endpoint events. Each public function takes an
 * event and either handles it, returning nothing, or gives it back for the next one to try.
 * answer_options, take_refer, take_notify and take_message pick out their own methods, while
 * answer_leftover_request consumes every request event it recognises and so has to run after them.
 * Handling means answering at once, handing the transaction to the subscription or message layer,
 * or storing it in a transfer or referral and queuing an event for the application.
 */
#include "ua/incoming.h"

#include "core/message/typed.h"
#include "ua/owners.h"
#include "ua/refer.h"
#include "ua/text.h"

namespace brenvo::agent {
namespace {

namespace event = endpoint::event;
using Tag = message::Method::Tag;

builder::ResponseSpec bare(StatusCode status) { return builder::ResponseSpec(message::StatusCode{status}); }
// SIP requires an Allow header in a 405, so the refusals with that status are built here, as is
// the 200 to OPTIONS.
builder::ResponseSpec with_allow(StatusCode status) {
    return builder::response_add_header(bare(status), message::HeaderName::Tag::Allow, kAllow);
}

// The endpoint's result is dropped: callers count the request as handled even if the answer could
// not be sent.
void respond(Agent& agent, SlotHandle transaction, const builder::ResponseSpec& spec, Instant now) {
    (void)agent.endpoint.respond(transaction, spec, now);
}

// An unreadable method gives no value, which compares unequal to every tag. Such a request
// therefore passes the method tests and ends in the 501 of the leftover answers, or in 481 if it
// came outside a dialog with a To tag.
std::optional<Tag> method_of(const RawMessage& request) {
    const auto m = request.method();
    if (!m) return std::nullopt;
    return m->tag;
}

// A To that cannot be read counts as carrying no tag.
bool to_has_tag(const RawMessage& request) {
    // There are two levels here: the outer value tells whether To could be read, the inner one
    // whether it has a tag.
    const auto tag = message::to_tag(request);
    return tag && tag->has_value();
}

std::optional<message::header::Event> event_of(const RawMessage& request) {
    auto e = message::event(request);
    if (!e) return std::nullopt;
    return *e;
}

// A missing or unreadable Event counts as not being the refer package.
bool is_refer_package(const RawMessage& request) {
    const auto e = event_of(request);
    return e && message::header::iequals(e->type, "refer");
}

std::optional<std::uint32_t> cseq_number(const RawMessage& request) {
    auto c = message::cseq(request);
    if (!c) return std::nullopt;
    return c->number;
}

std::optional<CallHandle> call_of_dialog(const Agent& agent, DialogId dialog) {
    // The call must exist as well as the index entry, so callers may use agent.calls.at on the
    // result without it throwing.
    const auto found = agent.calls_by_dialog.find(dialog);
    if (found == agent.calls_by_dialog.end() || agent.calls.count(found->second) == 0) return std::nullopt;
    return found->second;
}

TransferRecord new_transfer(const RawMessage& request, SlotHandle transaction, refer::ReferRequest refer_to) {
    TransferRecord t;
    // RFC 3515 identifies the subscription a REFER creates by the REFER's CSeq number: a REFER
    // with CSeq 7 is reported under the event id 7.
    t.id = cseq_number(request);
    t.refer_transaction = transaction;
    t.target = std::move(refer_to.target);
    // A Replaces in the Refer-To is what makes the transfer attended.
    t.attended = refer_to.replaces.has_value();
    return t;
}

// On success no response is sent here: the transaction is kept in the transfer record and the
// application gets TransferRequested. The handle must come from call_of_dialog.
Passed refer_in_call(Agent& agent, const event::IncomingInDialog& in, CallHandle handle, Instant now) {
    auto refer_to = refer::read_request(in.request);
    if (!refer_to) {
        respond(agent, in.transaction, bare(400), now);
        return std::nullopt;
    }
    CallRecord& call = agent.calls.at(handle);
    // One transfer at a time: a second REFER gets 491 until the first has ended, after which the
    // old record is replaced.
    if (call.transfer && !call.transfer->ended) {
        respond(agent, in.transaction, bare(491), now);
        return std::nullopt;
    }
    // The copy has to come before the next line, which moves the target out of refer_to.
    call.refer_request = *refer_to;
    call.transfer = new_transfer(in.request, in.transaction, std::move(*refer_to));
    agent.events.push(
        ev::TransferRequested{handle, call.transfer->target, call.transfer->attended, message::to_shared(in.request)});
    return std::nullopt;
}

// The tests run in a fixed order, each with its own status, and no handle is taken and nothing
// stored until all have passed. As in a call, an accepted REFER is left unanswered here and its
// transaction kept in the referral.
Passed refer_outside_dialog(Agent& agent, const event::IncomingOutOfDialog& in, Instant now) {
    // The source is that of the latest transport input, which flow::transport_input put in
    // agent.input. The stream transport is set only for stream input.
    const admission::Source source{agent.input.source, agent.input.stream_transport};
    if (auto refused = admission::check_invite(agent.admission, source, in.request, now)) {
        respond(agent, in.transaction, bare(*refused), now);
        return std::nullopt;
    }
    auto refer_to = refer::read_request(in.request);
    // RFC 3515 requires exactly one Contact in a REFER, so both none and two are refused.
    if (!refer_to || message::count_headers(in.request, message::HeaderName::Tag::Contact) != 1) {
        respond(agent, in.transaction, bare(400), now);
        return std::nullopt;
    }
    if (uri::scheme(refer_to->target).kind == uri::UriScheme::Kind::Other) {
        respond(agent, in.transaction, bare(403), now);
        return std::nullopt;
    }
    const auto account = account_for_request(agent, in.request);
    if (!account) {
        respond(agent, in.transaction, bare(404), now);
        return std::nullopt;
    }
    if (agent.referrals.size() >= kMaxReferrals) {
        respond(agent, in.transaction, bare(486), now);
        return std::nullopt;
    }
    // Referrals draw from the same counter as calls, so a referral's number is never also given to
    // a call from that counter.
    const CallHandle number = take(agent.next.calls);
    Referral referral;
    referral.request = *refer_to;
    referral.transfer = new_transfer(in.request, in.transaction, std::move(*refer_to));
    referral.transaction = in.transaction;
    // The deadline is one transaction timeout from now, because the REFER's transaction is open
    // and waiting for an answer.
    referral.answer_deadline = now.saturating_add(agent.transaction_timeout);
    referral.account = *account;
    std::optional<std::string> referred_by;
    if (auto by = message::header_value(in.request, message::HeaderName::Tag::ReferredBy)) referred_by = std::string(*by);
    // The event is queued before the insert because the insert moves the referral, and its target
    // with it.
    agent.events.push(ev::ReferralRequested{number, *account, referral.transfer.target, referral.transfer.attended,
                                            std::move(referred_by), message::to_shared(in.request)});
    agent.referrals.insert_or_assign(number, std::move(referral));
    return std::nullopt;
}

// A NOTIFY outside any dialog, which may come before the SUBSCRIBE's 2xx or from a second fork (RFC 6665).
void notify_outside_dialog(Agent& agent, const event::IncomingOutOfDialog& in, Instant now) {
    const auto call_id = message::call_id(in.request);
    // The tags are read in one pass over their header; a To that cannot be read has no tag.
    const auto to_read = message::to_tag(in.request);
    const std::optional<message::BorrowedOrOwned> to_tag = to_read ? *to_read : std::nullopt;
    // The To tag of a NOTIFY is the tag our SUBSCRIBE carried in From. Without it or the Call-ID
    // no subscription can be looked up.
    if (!call_id || !to_tag) {
        respond_status(agent, in.transaction, 481, now);
        return;
    }
    // Found through the subscriptions' Call-ID and tag index (agent.h), in handle order;
    // for a group of ordinary size nothing is allocated.
    agent::KeyList<SubscriptionHandle, kMaxForkSiblings + 1> same_dialog;
    agent.subscriptions.in_group(agent::SubscriptionGroupKey(*call_id, to_tag->view()).view(), same_dialog);
    if (same_dialog.empty()) {
        respond_status(agent, in.transaction, 481, now);
        return;
    }
    // A NOTIFY of a dialog we subscribed in, but with no readable Event: the
    // package is what is wrong, not the dialog.
    const auto notify_event = event_of(in.request);
    if (!notify_event) {
        respond_status(agent, in.transaction, 489, now);
        return;
    }
    const auto notify_id = message::header::event_id(*notify_event);
    const auto from_read = message::from_tag(in.request);
    const std::optional<message::BorrowedOrOwned> from_tag = from_read ? *from_read : std::nullopt;
    agent::KeyList<SubscriptionHandle, kMaxForkSiblings + 1> same_event;
    for (SubscriptionHandle id : same_dialog) {
        const SubscriptionRecord& s = agent.subscriptions.at(id);
        // The ids must agree in presence and in value: a subscription with id 5 does not match a
        // NOTIFY without an id, while two absent ids do match.
        const bool ids_equal = s.event_id.has_value() == notify_id.has_value() &&
                               (!notify_id || *s.event_id == notify_id->view());
        if (message::header::iequals(s.event, notify_event->type) && ids_equal) same_event.push_back(id);
    }
    // The dialog is known but none of its subscriptions has this package and id, hence 489 and not
    // 481.
    if (same_event.empty()) {
        respond_status(agent, in.transaction, 489, now);
        return;
    }
    std::optional<SubscriptionHandle> taker;
    // An exact match of the remote tag goes first, so that a NOTIFY for a known fork is not given
    // to a sibling that has no remote yet.
    for (SubscriptionHandle id : same_event) {
        const SubscriptionRecord& s = agent.subscriptions.at(id);
        if (s.remote_tag && from_tag && *s.remote_tag == from_tag->view()) {
            taker = id;
            break;
        }
    }
    if (!taker) {
        for (SubscriptionHandle id : same_event) {
            const SubscriptionRecord& s = agent.subscriptions.at(id);
            // Next comes a subscription with neither remote tag nor dialog, which is the case of a
            // NOTIFY overtaking the 2xx.
            if (!s.remote_tag && !s.dialog) {
                taker = id;
                break;
            }
        }
    }
    // Every new From tag in the fork window would add a sibling: at most
    // kMaxForkSiblings of one SUBSCRIBE, then 481.
    if (!taker && same_event.size() <= kMaxForkSiblings) {
        for (SubscriptionHandle id : same_event) {
            const SubscriptionRecord& s = agent.subscriptions.at(id);
            // The window is closed at its very end: with an end of 50 s, a NOTIFY handled at 50 s
            // makes no fork. Only the first subscription with an open window is tried, and if
            // fork_subscription gives nothing the NOTIFY gets 481.
            if (s.fork_window_end && *s.fork_window_end > now) {
                taker = fork_subscription(agent, id);
                // Queued before on_notify runs, so the application learns the new handle ahead of
                // any event that call adds.
                if (taker) agent.events.push(ev::SubscriptionForked{id, *taker});
                break;
            }
        }
    }
    if (!taker) {
        respond_status(agent, in.transaction, 481, now);
        return;
    }
    subscription::on_notify(agent, taker, in.transaction, in.request, now);
}

// Looks for handling=optional among the parameters. For "render; handling=optional" the part
// before the first semicolon is skipped, the name is trimmed to "handling" and the value compared
// without regard to case, giving true. With no header or no such parameter the body counts as
// required.
bool optional_disposition(const RawMessage& request) {
    const auto value = message::first_header_named(request, "Content-Disposition");
    if (!value) return false;
    std::string_view params = *value;
    const auto semi = params.find(';');
    if (semi == std::string_view::npos) return false;
    params.remove_prefix(semi + 1);
    while (!params.empty()) {
        const auto next = params.find(';');
        std::string_view p = params.substr(0, next);
        const auto eq = p.find('=');
        auto trim = [](std::string_view t) {
            while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
            while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
            return t;
        };
        if (eq != std::string_view::npos && message::header::iequals(trim(p.substr(0, eq)), "handling")) {
            std::string_view v = trim(p.substr(eq + 1));
            // The size test keeps a value that is a single quote mark from being taken as a quoted
            // pair, where size minus 2 would wrap around.
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
            if (message::header::iequals(v, "optional")) return true;
        }
        // Needed to end the loop: npos + 1 is 0, so remove_prefix would remove nothing and the
        // last parameter would be read forever.
        if (next == std::string_view::npos) break;
        params.remove_prefix(next + 1);
    }
    return false;
}

// Tests the order of the offsets as well as the end, since a start behind the end would make a
// negative length.
bool body_in_range(const RawMessage& m) {
    return m.body_start() <= m.body_end() && m.body_end() <= m.bytes().size();
}

// Chooses the refusal for a request no other layer took. The dialog may belong to a call or to
// something else, such as a subscription, and only INFO is answered differently for the two.
builder::ResponseSpec answer_in_dialog(const Agent& agent, const event::IncomingInDialog& in) {
    const bool call = call_of_dialog(agent, in.dialog).has_value();
    const auto method = method_of(in.request);
    if (!method) return bare(501);
    switch (*method) {
        case Tag::Bye:
        case Tag::Prack:
        case Tag::Update: return bare(481);
        case Tag::Refer: return bare(403);
        case Tag::Info:
            if (!call) return bare(481);
            if (message::first_header_named(in.request, "Info-Package")) {
                // An empty Recv-Info says that no INFO package is accepted, as RFC 6086 has it for
                // a 469.
                return builder::response_add_header(bare(469), message::HeaderName::extension_named("Recv-Info"), "");
            }
            // An INFO with nothing that must be understood succeeds: no body, one whose offsets do
            // not fit the message, or one marked optional. Any other body gets 415 with the types
            // that are accepted.
            if (in.request.body_length() == 0 || !body_in_range(in.request) || optional_disposition(in.request)) {
                return bare(200);
            }
            return builder::response_add_header(bare(415), message::HeaderName::Tag::Accept,
                                                "application/dtmf-relay, application/dtmf");
        case Tag::Extension: return bare(501);
        case Tag::Invite:
        case Tag::Ack:
        case Tag::Cancel:
        case Tag::Options:
        case Tag::Register:
        case Tag::Subscribe:
        case Tag::Notify:
        case Tag::Message:
        case Tag::Publish: return with_allow(405);
    }
    // Reached only if the tag holds a value that no case lists.
    return bare(501);
}

builder::ResponseSpec answer_out_of_dialog(const event::IncomingOutOfDialog& in) {
    // Tested before the method, so a request naming a dialog that does not exist gets 481 whatever
    // it asks for, even with an unreadable method.
    if (to_has_tag(in.request)) return bare(481);
    const auto method = method_of(in.request);
    if (!method) return bare(501);
    switch (*method) {
        case Tag::Bye:
        case Tag::Prack:
        case Tag::Info:
        case Tag::Update: return bare(481);
        case Tag::Refer: return bare(403);
        case Tag::Extension: return bare(501);
        case Tag::Invite:
        case Tag::Ack:
        case Tag::Cancel:
        case Tag::Options:
        case Tag::Register:
        case Tag::Subscribe:
        case Tag::Notify:
        case Tag::Message:
        case Tag::Publish: return with_allow(405);
    }
    return bare(501);
}

}  // namespace

// Gives the same answer inside and outside a dialog. It has to see the event before
// answer_leftover_request, which would refuse OPTIONS with 405.
Passed answer_options(Agent& agent, EndpointEvent e, Instant now) {
    const RawMessage* request = nullptr;
    SlotHandle transaction;
    if (const auto* o = std::get_if<event::IncomingOutOfDialog>(&e)) {
        request = &o->request;
        transaction = o->transaction;
    } else if (const auto* d = std::get_if<event::IncomingInDialog>(&e)) {
        request = &d->request;
        transaction = d->transaction;
    }
    // request stays null for events of other kinds, which go back unchanged. It points into e, so
    // e must not be moved from before the answer is built.
    if (request == nullptr || method_of(*request) != Tag::Options) return e;
    auto spec = with_allow(200);
    spec = builder::response_add_header(std::move(spec), message::HeaderName::Tag::Accept, "application/sdp");
    spec = builder::response_add_header(std::move(spec), message::HeaderName::Tag::Supported,
                                        "100rel, timer, replaces, norefersub, answermode");
    respond(agent, transaction, spec, now);
    return std::nullopt;
}

Passed take_refer(Agent& agent, EndpointEvent e, Instant now) {
    if (const auto* in = std::get_if<event::IncomingInDialog>(&e)) {
        const auto method = method_of(in->request);
        const auto call = call_of_dialog(agent, in->dialog);
        // A REFER in a dialog without a call is passed on, and the leftover answer for it is 403.
        if (method == Tag::Refer && call) return refer_in_call(agent, *in, *call, now);
        if (method == Tag::Subscribe && is_refer_package(in->request)) {
            // RFC 3515 lets only a REFER create a refer subscription, so a SUBSCRIBE for that
            // package is accepted only where the call has a transfer to refresh.
            if (!call || !agent.calls.at(*call).transfer) {
                respond(agent, in->transaction, bare(403), now);
                return std::nullopt;
            }
            // The transfer subscription's refresh and end belong to the transfer layer.
        }
        return e;
    }
    if (const auto* in = std::get_if<event::IncomingOutOfDialog>(&e)) {
        const auto method = method_of(in->request);
        // With referrals disabled the REFER falls through to the leftover 403; with a To tag it
        // falls through to 481.
        if (method == Tag::Refer && agent.referrals_enabled && !to_has_tag(in->request)) {
            return refer_outside_dialog(agent, *in, now);
        }
        if (method == Tag::Subscribe && is_refer_package(in->request) && !to_has_tag(in->request)) {
            respond(agent, in->transaction, bare(403), now);
            return std::nullopt;
        }
    }
    return e;
}

Passed take_notify(Agent& agent, EndpointEvent e, Instant now) {
    if (const auto* in = std::get_if<event::IncomingInDialog>(&e)) {
        if (method_of(in->request) != Tag::Notify) return e;
        std::optional<SubscriptionHandle> s;
        if (auto found = agent.subscriptions_by_dialog.find(in->dialog); found != agent.subscriptions_by_dialog.end()) {
            s = found->second;
        }
        // A dialog without a subscription still goes to on_notify, with an empty handle, so the
        // NOTIFY is not passed on to the leftover answers.
        subscription::on_notify(agent, s, in->transaction, in->request, now);
        return std::nullopt;
    }
    if (const auto* in = std::get_if<event::IncomingOutOfDialog>(&e)) {
        if (method_of(in->request) != Tag::Notify) return e;
        notify_outside_dialog(agent, *in, now);
        return std::nullopt;
    }
    return e;
}

Passed take_message(Agent& agent, EndpointEvent e, Instant now) {
    if (const auto* in = std::get_if<event::IncomingOutOfDialog>(&e)) {
        if (method_of(in->request) != Tag::Message) return e;
        instant_message::receive(agent, std::nullopt, in->transaction, in->request, now);
        return std::nullopt;
    }
    if (const auto* in = std::get_if<event::IncomingInDialog>(&e)) {
        if (method_of(in->request) != Tag::Message) return e;
        // The call is given when the dialog belongs to one; a MESSAGE in another dialog is
        // received like one outside any dialog.
        instant_message::receive(agent, call_of_dialog(agent, in->dialog), in->transaction, in->request, now);
        return std::nullopt;
    }
    return e;
}

Passed answer_leftover_request(Agent& agent, EndpointEvent e, Instant now) {
    // A re-INVITE is answered through respond_invite, not through the helper used for other
    // requests. 481 tells the peer that no call takes it.
    if (const auto* r = std::get_if<event::IncomingReinvite>(&e)) {
        (void)agent.endpoint.respond_invite(r->transaction, bare(481), now);
        return std::nullopt;
    }
    // This event names the provisional response being acknowledged, so it gets 200. A PRACK that
    // arrives as an ordinary request gets 481 from the tables above.
    if (const auto* p = std::get_if<event::IncomingPrack>(&e)) {
        (void)agent.endpoint.answer_prack(p->transaction, p->provisional, with_allow(200), now);
        return std::nullopt;
    }
    if (const auto* in = std::get_if<event::IncomingInDialog>(&e)) {
        respond(agent, in->transaction, answer_in_dialog(agent, *in), now);
        return std::nullopt;
    }
    if (const auto* out = std::get_if<event::IncomingOutOfDialog>(&e)) {
        respond(agent, out->transaction, answer_out_of_dialog(*out), now);
        return std::nullopt;
    }
    // Events that are not requests leave here untouched for the caller.
    return e;
}

}  // namespace brenvo::agent
