/*
 * Pulls events off the endpoint's queue one at a time and lets an ordered chain of stages act on
 * them, then tidies up the agent's records. An INVITE first has to get past admission control; a
 * refused one is answered at once and meets no stage. Each stage either consumes the event by
 * returning nothing or hands it on, and what is left at the end becomes an agent event for the
 * application. Once the queue is empty, the sweep settles work that was parked or marked in the
 * agent's maps, pairs queued calls with waiting announcements and updates deadlines. The shared
 * state is all in Agent, and handlers run only after their input has been copied or moved out of
 * its maps.
 */
#include "ua/pump.h"

#include <algorithm>
#include <utility>

#include "core/message/typed.h"
#include "ua/announce.h"
#include "ua/call/endpoint_events.h"
#include "ua/call/far_end.h"
#include "ua/call/requests.h"
#include "ua/dtmf.h"
#include "ua/flow.h"
#include "ua/give_up.h"
#include "ua/incoming.h"
#include "ua/keepalive.h"
#include "ua/outcomes.h"
#include "ua/oversize.h"
#include "ua/owners.h"
#include "ua/registration.h"
#include "ua/renegotiate/incoming.h"
#include "ua/text.h"
#include "ua/transfer/progress.h"

namespace brenvo::agent {
namespace {

namespace event = endpoint::event;

// The pointer leads into the event itself, so it is good only until that event is moved or
// destroyed. Events that carry no request give null, which check_request takes as its cue to pass
// them on.
const RawMessage* request_of(const EndpointEvent& e) {
    return std::visit(
        [](const auto& v) -> const RawMessage* {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, event::IncomingOutOfDialog> || std::is_same_v<T, event::IncomingInDialog> ||
                          std::is_same_v<T, event::IncomingInvite> || std::is_same_v<T, event::IncomingReinvite> ||
                          std::is_same_v<T, event::IncomingPrack>) {
                return &v.request;
            } else {
                return nullptr;
            }
        },
        e);
}

// An initial INVITE or an out-of-dialog request gives none, and check_request then has to find the
// account from the request itself.
std::optional<DialogId> dialog_of(const EndpointEvent& e) {
    if (const auto* d = std::get_if<event::IncomingInDialog>(&e)) return d->dialog;
    if (const auto* r = std::get_if<event::IncomingReinvite>(&e)) return r->dialog;
    if (const auto* p = std::get_if<event::IncomingPrack>(&e)) return p->provisional.dialog;
    return std::nullopt;
}

// A response on the request's own server transaction; one that cannot go is the endpoint's to report.
void respond_on(Agent& agent, const EndpointEvent& e, const builder::ResponseSpec& spec, Instant now) {
    // Each kind of request is answered through its own endpoint call: both INVITE kinds share
    // respond_invite, and a PRACK also needs the provisional response it acknowledges. An event
    // without a request matches no branch and nothing is sent.
    if (const auto* i = std::get_if<event::IncomingInvite>(&e)) {
        (void)agent.endpoint.respond_invite(i->transaction, spec, now);
    } else if (const auto* r = std::get_if<event::IncomingReinvite>(&e)) {
        (void)agent.endpoint.respond_invite(r->transaction, spec, now);
    } else if (const auto* p = std::get_if<event::IncomingPrack>(&e)) {
        (void)agent.endpoint.answer_prack(p->transaction, p->provisional, spec, now);
    } else if (const auto* o = std::get_if<event::IncomingOutOfDialog>(&e)) {
        (void)agent.endpoint.respond(o->transaction, spec, now);
    } else if (const auto* d = std::get_if<event::IncomingInDialog>(&e)) {
        (void)agent.endpoint.respond(d->transaction, spec, now);
    }
}

builder::ResponseSpec bare(StatusCode status) { return builder::ResponseSpec(message::StatusCode{status}); }

// A Request-URI that cannot be split counts as supported, with `readable` set to false, so 416
// goes out only for a scheme that was read and found to be Other.
bool scheme_supported(const RawMessage& request, bool& readable) {
    const auto split = uri::split_scheme(request.request_uri_text());
    readable = split.has_value();
    if (!readable) return true;
    return split->scheme.kind != uri::UriScheme::Kind::Other;
}

// No account, an account that is no longer in the map and one without an instance all give false.
bool account_has_instance(const Agent& agent, std::optional<AccountId> account) {
    if (!account) return false;
    const auto found = agent.accounts.find(*account);
    return found != agent.accounts.end() && found->second.has_instance;
}

// The stages in their order; stages of layers that land later hand every event on.
Passed run_stages(Agent& agent, EndpointEvent e, Instant now) {
    using Stage = Passed (*)(Agent&, EndpointEvent, Instant);
    // The order is part of the behaviour, since a stage sees only what those before it handed on.
    // Registration looks at events before check_request can refuse them, and
    // answer_leftover_request comes last so that it meets only what no other stage has taken.
    static constexpr Stage kStages[] = {
        registration::on_endpoint_event, check_request,  answer_options, fail_over,           settle_probe,
        transfer::on_endpoint_event,
        call::on_endpoint_event,         renegotiate::on_endpoint_event, take_prack,     take_refer,     settle_subscription, settle_message,
        settle_publication,              dtmf::take_info, answer_leftover_request,
    };
    // `passed` holds an event at the top of every round: it starts full, and the loop returns as
    // soon as a stage empties it. That is what allows the dereference without a check.
    Passed passed = std::move(e);
    for (Stage stage : kStages) {
        passed = stage(agent, std::move(*passed), now);
        if (!passed) return std::nullopt;
    }
    return passed;
}

}  // namespace

void pump_endpoint(Agent& agent, Instant now) {
    // The queue is asked again after each event, so anything the stages make the endpoint queue is
    // handled in this same pass, before the sweep.
    while (auto e = agent.endpoint.pop_event()) {
        // Noted before the stages run, because the event is moved into them and one of them may
        // consume it. The sizes are thus recorded whether or not the application ever sees the
        // event.
        if (const auto* wanted = std::get_if<event::TransportWanted>(&*e)) {
            agent.last_oversize = OversizeRequest{wanted->request_bytes, wanted->limit_bytes};
        }
        if (const auto* invite = std::get_if<event::IncomingInvite>(&*e)) {
            const admission::Source source{agent.input.source, agent.input.stream_transport};
            if (auto refused = admission::check_invite(agent.admission, source, invite->request, now)) {
                (void)agent.endpoint.respond_invite(invite->transaction, bare(*refused), now);
                // The refusal is the whole answer: neither check_request nor the call layer sees
                // this INVITE, so no call record comes of it here.
                continue;
            }
        }
        if (Passed left = run_stages(agent, std::move(*e), now)) report_event(agent, std::move(*left));
    }
    // Runs once per call, even if no event was waiting. The queue is not drained again here
    // afterwards.
    sweep(agent, now);
}

// Consumes a request by answering it 405, 416 or 420, in that order of checks, and otherwise
// returns the event unchanged. `request` points into `e`, so `e` must not be moved while the
// checks are still reading it.
Passed check_request(Agent& agent, EndpointEvent e, Instant now) {
    const RawMessage* request = request_of(e);
    if (request == nullptr) return e;
    const bool out_of_dialog = std::holds_alternative<event::IncomingOutOfDialog>(e);
    const auto method = request->method();
    // Only a REGISTER outside a dialog is refused here. A method that cannot be read is not taken
    // for one and goes on to the later checks.
    if (out_of_dialog && method && method->tag == message::Method::Tag::Register) {
        respond_on(agent, e, builder::response_add_header(bare(405), message::HeaderName::Tag::Allow, kAllow), now);
        return std::nullopt;
    }
    const bool invite = std::holds_alternative<event::IncomingInvite>(e);
    // Requests inside a dialog skip the scheme check and go straight to their option tags.
    if (out_of_dialog || invite) {
        bool readable = false;
        if (!scheme_supported(*request, readable)) {
            respond_on(agent, e, bare(416), now);
            return std::nullopt;
        }
        // An initial INVITE's option tags are the call layer's to judge.
        if (invite) return e;
    }
    // The account matters here only for whether it has an instance, which option_tags takes into
    // account. The dialog's owner is preferred, and the request's own contents are consulted only
    // when that yields no account.
    std::optional<AccountId> account;
    bool by_call = false;
    if (const auto dialog = dialog_of(e)) {
        if (const auto call = agent.calls_by_dialog.find(*dialog); call != agent.calls_by_dialog.end()) {
            if (const auto record = agent.calls.find(call->second); record != agent.calls.end()) {
                account = record->second.account;
                // A call without an account leaves this false, so the lookup falls back to
                // account_for_request instead of settling for no account.
                by_call = account.has_value();
            }
        } else if (const auto s = agent.subscriptions_by_dialog.find(*dialog); s != agent.subscriptions_by_dialog.end()) {
            // A subscription's dialog (its NOTIFYs) belongs to the subscription's account, as a call's does.
            const auto& subscriptions = std::as_const(agent.subscriptions);
            // The lookup goes through a const view, so it can only read the subscription and not
            // alter it.
            if (const auto record = subscriptions.find(s->second); record != subscriptions.end()) {
                account = record->second.account;
                by_call = account.has_value();
            }
        }
    }
    if (!by_call) account = account_for_request(agent, *request);
    const auto unsupported = ua_text::option_tags(*request, account_has_instance(agent, account));
    // The refusal names every tag that option_tags returned, joined into one Unsupported header,
    // so the sender can repeat the request without them.
    if (!unsupported.empty()) {
        respond_on(agent, e,
                   builder::response_add_header(bare(420), message::HeaderName::Tag::Unsupported,
                                                ua_text::join_tokens(unsupported)),
                   now);
        return std::nullopt;
    }
    return e;
}

// Takes the event by value so that the host name, or the whole event in the Unclaimed case, can be
// moved out and not copied. The four named kinds arrive here only if no stage consumed them.
void report_event(Agent& agent, EndpointEvent e) {
    if (auto* r = std::get_if<event::ResolveNeeded>(&e)) {
        agent.events.push(ev::ResolveNeeded{r->dialog, std::move(r->host), r->port, r->protocol});
    } else if (const auto* f = std::get_if<event::FlowFailed>(&e)) {
        agent.events.push(ev::FlowFailed{f->transport});
    } else if (const auto* o = std::get_if<event::Overloaded>(&e)) {
        agent.events.push(ev::Overloaded{o->refused});
    } else if (const auto* w = std::get_if<event::TransportWanted>(&e)) {
        agent.events.push(ev::TransportWanted{w->protocol, w->destination, w->request_bytes, w->limit_bytes});
    } else {
        agent.events.push(ev::Unclaimed{std::move(e)});
    }
}

namespace {

// Registrations whose parked REGISTER was given up with a response kept.
void settle_registrations(Agent& agent) {
    // Works in three steps: collect the ids while only reading, move each response out and clear
    // its mark, then give up. By the time give_up runs, no reference into the map is held, so it
    // may change or remove records freely.
    std::vector<std::pair<AccountId, RawMessage>> taken;
    // Read first, so that a sweep with nothing to settle leaves the map's revision alone.
    std::vector<AccountId> settled;
    agent.registrations.for_marked([&](AccountId id, const RegistrationRecord& r) {
        // A record still held for a retry is passed over even if it has a settlement; a later
        // sweep can take it up once the hold is gone.
        if (!r.held_for_retry && r.settlement) settled.push_back(id);
    });
    for (AccountId id : settled) {
        RegistrationRecord& r = agent.registrations.at(id);
        taken.emplace_back(id, std::move(*r.settlement));
        // Moving from an optional leaves it engaged, so without this reset the next sweep would
        // find the same settlement again.
        r.settlement.reset();
    }
    for (auto& [id, response] : taken) {
        const auto* start = response.response();
        // The status is copied out before `response` is moved into give_up, since `start` points
        // into it. A message with no response start line gives no status.
        const std::optional<StatusCode> status =
            start != nullptr ? std::optional<StatusCode>(start->code.value) : std::nullopt;
        registration::give_up(agent, id, RegistrationFailure::BadCredentials, status, std::move(response));
    }
}

// Settles subscriptions, then messages, then publications whose requests are no longer parked. For
// each kind the marks are cleared before the first handler is called, so a handler that changes
// the map disturbs no iteration and no record is settled twice.
void settle_owners(Agent& agent, Instant now) {
    std::vector<std::pair<SubscriptionHandle, std::optional<StatusCode>>> subscriptions;
    // Only the records marked for a look (agent.h), changed one by one afterwards.
    agent.subscriptions.for_marked([&](SubscriptionHandle id, const SubscriptionRecord& s) {
        if (!s.parked && s.settlement) subscriptions.emplace_back(id, s.settlement);
    });
    for (const auto& [id, status] : subscriptions) agent.subscriptions.at(id).settlement.reset();
    for (const auto& [id, status] : subscriptions) {
        subscription::end_with_reason(agent, id, SubscriptionEnd::Refused, status, std::nullopt);
    }
    std::vector<std::pair<MessageHandle, StatusCode>> messages;
    // Settlement is an optional inside an optional: the outer one says the message is settled, the
    // inner one holds the status if there was one. Settled without a status, the message completes
    // as 401.
    for (auto& [id, m] : agent.messages) {
        if (m.parked || !m.settlement) continue;
        messages.emplace_back(id, m.settlement->value_or(401));
        m.settlement.reset();
    }
    for (const auto& [id, status] : messages) instant_message::complete(agent, id, status, std::nullopt);
    std::vector<PublicationHandle> publications;
    agent.publications.for_marked([&](PublicationHandle id, const PublicationRecord& p) {
        if (!p.parked && p.settlement) publications.push_back(id);
    });
    for (PublicationHandle id : publications) agent.publications.at(id).settlement = false;
    // A publication is not ended but sent again: its entries in the request index go first, then
    // the record is told that the attempt failed, and only then does the new PUBLISH leave.
    for (PublicationHandle id : publications) {
        agent.publications_by_request.erase_owner(id);
        if (auto p = agent.publications.find(id); p != agent.publications.end()) {
            publish::on_unreachable(p->second, std::nullopt);
        }
        publish::send_publish(agent, id, now);
    }
}

// The last instant still counts: with `at` 100 s and a wait of 5 s this is true at 105 s and false
// just after. The addition saturates, so a very long wait cannot wrap round into the past.
bool before_wait_ends(const Agent& agent, Instant at, Instant now) {
    return at.saturating_add(agent.announcement_wait) >= now;
}

// Queued IncomingCall events meet the announcements that foretold them.
void match_announcements(Agent& agent, Instant now) {
    // A match lasts as long as its announcement would have, counted from the announcement's
    // arrival and not from the match, and goes early if its call is gone.
    std::erase_if(agent.announcements_matched, [&](const auto& entry) {
        return !before_wait_ends(agent, entry.second.at, now) || agent.calls.count(entry.first) == 0;
    });
    if (agent.announcements_waiting.empty()) return;  // nothing for a queued call to meet
    // `from` is an owned copy, not a view into the queued event, because inserting into the event
    // queue below may move the events about.
    struct Waiting {
        std::size_t position;
        CallHandle call;
        AccountId account;
        uri::Uri from;
    };
    std::vector<Waiting> collected;
    for (std::size_t i = 0; i < agent.events.size(); ++i) {
        const auto* call = std::get_if<ev::IncomingCall>(&agent.events.at(i));
        // Calls without an account, already matched or already claimed are passed over, so a call
        // that stays queued over several sweeps is announced once.
        if (call == nullptr || !call->account || agent.announcements_matched.count(call->call) != 0 ||
            announce::claimed(agent, call->call)) {
            continue;
        }
        const auto from = message::from(call->request);
        // A From that cannot be read leaves the call in the queue as it is, simply without an
        // announcement.
        if (!from) continue;
        auto owned = uri::parse_owned(from->addr_spec);
        if (!owned) continue;
        collected.push_back({i, call->call, *call->account, std::move(*owned)});
    }
    // Goes from the back so the stored positions stay right, as an insertion shifts only what
    // follows it. With calls at 1 and 4, inserting at 4 leaves 1 alone; inserting at 1 first would
    // push the other call to 5.
    for (auto it = collected.rbegin(); it != collected.rend(); ++it) {
        auto best = agent.announcements_waiting.end();
        for (auto a = agent.announcements_waiting.begin(); a != agent.announcements_waiting.end(); ++a) {
            if (a->account != it->account || !before_wait_ends(agent, a->at, now)) continue;
            if (!ua_text::same_uri_target(a->caller, it->from)) continue;
            // Among announcements for the same account and caller the oldest wins; on equal times
            // the one met first stays.
            if (best == agent.announcements_waiting.end() || a->at < best->at) best = a;
        }
        if (best == agent.announcements_waiting.end()) continue;
        // Moved out before the erase destroys it. The matched record then takes a copy, and only
        // the last use, the event, may move from `chosen`.
        Announcement chosen = std::move(*best);
        agent.announcements_waiting.erase(best);
        agent.announcements_matched.insert_or_assign(it->call, MatchedAnnouncement{chosen, chosen.at});
        announce::claim(agent, it->call);
        agent.events.insert(it->position, ev::CallAnnounced{it->call, std::move(chosen)});
    }
}

}  // namespace

// The order matters: settle_challenges goes ahead of settle_registrations, so a settlement it
// leaves is handled in the same sweep, and calls that end over parked challenges are gone before
// match_announcements discards the matches of missing calls.
void sweep(Agent& agent, Instant now) {
    registration::settle_challenges(agent);
    settle_registrations(agent);
    // Parked INVITEs whose resend is not waiting end their calls; parked in-call requests fail.
    call::settle_parked_challenges(agent, now);
    settle_owners(agent, now);
    match_announcements(agent, now);
    // Waiting offers whose transaction can no longer answer go; then the waiting holds start.
    renegotiate::settle_waiting_offers(agent, now);
    // Server location is settled by the account layer.
    flow::pump_step(agent, now);
    keepalive::reschedule_if_changed(agent, now);
    if (oversize::has_parked(agent)) {
        // Set only when there is none yet, so later sweeps do not push it back: first seen parked
        // at 100 s, the deadline stays 110 s even if a sweep runs at 105 s. Requests parked
        // meanwhile share it.
        if (!agent.stream_wait_deadline) agent.stream_wait_deadline = now.saturating_add(Duration::from_secs(10));
    } else {
        // Cleared once nothing is parked, so the next request to be parked gets the full ten
        // seconds.
        agent.stream_wait_deadline.reset();
    }
}

}  // namespace brenvo::agent
