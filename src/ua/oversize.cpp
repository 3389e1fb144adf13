/*
 * Ends the wait of requests that are over the datagram limit and found no stream transport. An
 * INVITE may get one more try with a shorter offer; the others are given up with kTooLarge,
 * reported through the owner of each. dispatch_request goes through the parked requests one kind
 * of owner at a time, and retry_after_failure adds the queued sends and then pumps the endpoint,
 * so that entries which were only marked get settled too. The shared state is the Agent's: its
 * owner maps, their parked flags and the challenges its endpoint holds.
 */
#include "ua/oversize.h"

#include <fmt/format.h>

#include <vector>

#include "core/message/request.h"
#include "core/message/typed.h"
#include "ua/call/hangup.h"
#include "ua/call/record.h"
#include "ua/call/requests.h"
#include "ua/challenges.h"
#include "ua/give_up.h"
#include "ua/owners.h"
#include "ua/pump.h"

namespace brenvo::oversize {

namespace {

using agent::Agent;
using agent::RequestKey;

// What the end of a wait reports, kept for traces.
OversizeState& state_of(Agent& agent) {
    // Created at first use, so code that reads the state elsewhere has to expect it to be absent.
    if (!agent.oversize) agent.oversize = agent::hold(std::make_unique<OversizeState>());
    return *agent.oversize;
}

void forget(Agent& agent, const std::optional<RequestKey>& key) {
    // An owner with no key has nothing to release, and the result is ignored because the request
    // is given up either way.
    if (key) (void)agent.endpoint.forget_credentials(*key);
}

}  // namespace

std::string failure_text(const std::optional<agent::OversizeRequest>& last) {
    if (!last) return "request is over the datagram limit of RFC 3261 section 18.1.1, and no stream transport carried it";
    return fmt::format(
        "request of {} bytes is over the {}-byte datagram limit of RFC 3261 section 18.1.1, and no stream transport "
        "carried it",
        last->request_bytes, last->limit_bytes);
}

// Splits the body into views that keep their line endings, marks the surplus crypto lines and
// joins the rest, so kept lines stay byte for byte the same. nullopt means nothing could be
// dropped, which spares the caller a resend of the same size.
std::optional<std::string> shorten_offer(std::string_view body) {
    std::vector<std::string_view> lines;
    for (std::size_t at = 0; at < body.size();) {
        const std::size_t lf = body.find('\n', at);
        // The end lies after the line feed, or at the end of the body for a last line without one.
        const std::size_t end = lf == std::string_view::npos ? body.size() : lf + 1;
        lines.push_back(body.substr(at, end - at));
        at = end;
    }
    std::vector<bool> dropped(lines.size(), false);
    bool any = false;
    const auto is_crypto = [](std::string_view l) { return l.size() >= 9 && l.substr(0, 9) == "a=crypto:"; };
    // Lines before the first "m=" form a section of their own, and each "m=" opens the next. The
    // search for the end starts at start + 1, which steps over the section's own "m=" line and
    // keeps the loop moving.
    for (std::size_t start = 0; start < lines.size();) {
        std::size_t end = start + 1;
        while (end < lines.size() && !lines[end].starts_with("m=")) ++end;
        std::vector<std::size_t> crypto;
        for (std::size_t i = start; i < end; ++i) {
            if (is_crypto(lines[i])) crypto.push_back(i);
        }
        if (crypto.size() >= 2) {
            // The first crypto line stays unless one names AES_CM_128_HMAC_SHA1_80 as a whole
            // field, with a space on each side. If the second of three lines names it, the second
            // is kept and the first and third are dropped.
            std::size_t keep = crypto.front();
            for (std::size_t i : crypto) {
                if (lines[i].find(" AES_CM_128_HMAC_SHA1_80 ") != std::string_view::npos) {
                    keep = i;
                    break;
                }
            }
            for (std::size_t i : crypto) {
                if (i == keep) continue;
                dropped[i] = true;
                any = true;
            }
        }
        start = end;
    }
    if (!any) return std::nullopt;
    std::string out;
    out.reserve(body.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!dropped[i]) out.append(lines[i]);
    }
    return out;
}

// Replaces the held INVITE with a copy whose offer is shorter, under the same key. The challenge
// is taken out of the endpoint for this and has to be put back on every path, or the key could no
// longer be answered.
bool shorten_held_invite(endpoint::Endpoint& endpoint, const RequestKey& key) {
    auto held = endpoint.take_pending_challenge(key);
    if (!held) return false;
    const auto via = message::header_value(held->request, message::HeaderName::Tag::Via);
    const auto cseq = message::cseq(held->request);
    std::optional<std::string> shorter;
    // The rebuilt request reuses the Via and CSeq number of the old one, so without both there is
    // no attempt to shorten.
    if (via && cseq) shorter = shorten_offer(held->request.body());
    if (shorter) {
        auto rebuilt = builder::request_from_message(held->request, *via, cseq->number, {}, as_bytes(*shorter));
        if (rebuilt) {
            held->request = std::move(*rebuilt);
            endpoint.put_back_pending_challenge(key, std::move(*held));
            return true;
        }
    }
    // Nothing was replaced: the rebuild makes a new message, so the held request goes back as it
    // came.
    endpoint.put_back_pending_challenge(key, std::move(*held));
    return false;
}

bool has_parked(const Agent& agent) {
    // In the order the owners are visited: registrations, the calls' INVITEs,
    // their other requests, subscriptions, out-of-dialog MESSAGEs, publications.
    // The accounts' records through their marked sets (ua/accounts_deadlines.h), not a walk.
    if (agent.registrations.any_marked([](const auto& r) { return r.held_for_retry; })) return true;
    for (const auto& [key, p] : agent.parked_invite_challenges) {
        if (p.resend_waiting) return true;
    }
    for (const auto& [key, p] : agent.parked_request_challenges) {
        if (p.resend_waiting) return true;
    }
    if (agent.subscriptions.any_marked([](const auto& s) { return s.parked; })) return true;
    for (const auto& [h, m] : agent.messages) {
        if (m.parked) return true;
    }
    // A pending key is enough for a publication to count as waiting, even when its parked flag is
    // not set.
    if (agent.publications.any_marked([](const auto& p) { return p.parked || p.pending_key; })) return true;
    return false;
}

bool has_waiting(const Agent& agent) { return has_parked(agent) || !agent.transport_waits.empty(); }

// Works in a fixed order: the resend over UDP comes first, so requests that can leave that way are
// no longer parked when the loops below collect what remains. What is still waiting is then given
// up and counted in given_up.
void dispatch_request(Agent& agent, Instant now) {
    agent.stream_wait_deadline.reset();
    // With the fallback on, the stream-wanted destinations become no-stream
    // ones and the parked requests small enough go over UDP when the
    // credentials layer resends them.
    if (agent.endpoint.release_awaiting_stream()) credentials::retry_challenged(agent, now);
    OversizeState& st = state_of(agent);
    const std::string text = failure_text(agent.last_oversize);

    // A call's INVITE gets one more try with its offer cut to one crypto line
    // per media section; else the call ends Unreachable at the next pump pass.
    std::vector<RequestKey> invites;
    for (const auto& [key, p] : agent.parked_invite_challenges) {
        if (p.resend_waiting) invites.push_back(key);
    }
    for (const RequestKey& key : invites) {
        const auto bound = agent.calls_by_invite.find(key);
        // Without a bound call there is no account to take credentials from, so the challenge goes
        // straight to being given up.
        const std::optional<agent::CallHandle> call =
            bound == agent.calls_by_invite.end() ? std::nullopt : std::optional<agent::CallHandle>(bound->second);
        if (call) {
            auto credentials = credentials::answer_challenge(agent, call::account_of(agent, *call), key);
            // The held request is changed in place, so the resend below, under the same key, sends
            // the shorter offer.
            if (credentials && shorten_held_invite(agent.endpoint, key)) {
                auto resent = agent.endpoint.resend_with_credentials(key, *credentials, now);
                if (resent && resent->kind == RequestKey::Kind::InviteClient) {
                    call::bind_resent_invite(agent, *call, key, *resent);
                    continue;
                }
            }
        }
        forget(agent, key);
        auto p = agent.parked_invite_challenges.find(key);
        if (p == agent.parked_invite_challenges.end()) continue;
        // The entry stays in the map with its result written in, for the pump to act on. Clearing
        // resend_waiting stops has_parked from counting it, and the old challenge response is
        // dropped so that it does not stand beside the new status.
        p->second.status = kTooLarge;
        p->second.cause = agent::CallEndCause::Unreachable;
        p->second.resend_waiting = false;
        p->second.response.reset();
        if (call) {
            // The call itself ends later, so the reason text is left on its record now.
            if (agent::CallRecord* c = call::find(agent, *call)) c->end_reasons = {reason::sip(kTooLarge, text)};
        }
        ++st.given_up;
    }

    // Each kind's keys are collected before any of them is changed.
    std::vector<agent::AccountId> registrations;
    for (const auto& [id, r] : std::as_const(agent.registrations)) {
        if (r.held_for_retry) registrations.push_back(id);
    }
    for (agent::AccountId id : registrations) {
        // Looked up afresh for each id, so a record that went away while an earlier one was given
        // up is skipped.
        auto r = agent.registrations.find(id);
        if (r == agent.registrations.end()) continue;
        forget(agent, r->second.in_flight);
        // The record stops counting as waiting before give_up runs.
        r->second.held_for_retry = false;
        r->second.settlement.reset();
        registration::give_up(agent, id, agent::RegistrationFailure::Unreachable, kTooLarge, std::nullopt);
        ++st.given_up;
    }

    // A call's other requests fail with 513 when the pump settles them.
    std::vector<RequestKey> requests;
    for (const auto& [key, p] : agent.parked_request_challenges) {
        if (p.resend_waiting) requests.push_back(key);
    }
    for (const RequestKey& key : requests) {
        forget(agent, key);
        auto p = agent.parked_request_challenges.find(key);
        if (p == agent.parked_request_challenges.end()) continue;
        p->second.status = kTooLarge;
        p->second.resend_waiting = false;
        ++st.given_up;
    }

    std::vector<agent::SubscriptionHandle> subscriptions;
    for (const auto& [h, s] : std::as_const(agent.subscriptions)) {
        if (s.parked) subscriptions.push_back(h);
    }
    for (agent::SubscriptionHandle h : subscriptions) {
        auto s = agent.subscriptions.find(h);
        if (s == agent.subscriptions.end()) continue;
        // The record is cleaned up before end_with_reason and the iterator is not used after it,
        // so that call is free to remove the record.
        forget(agent, s->second.pending_key);
        s->second.parked = false;
        s->second.challenge.reset();
        subscription::end_with_reason(agent, h, agent::SubscriptionEnd::Refused, kTooLarge, std::nullopt);
        ++st.given_up;
    }

    std::vector<agent::MessageHandle> messages;
    for (const auto& [h, m] : agent.messages) {
        if (m.parked) messages.push_back(h);
    }
    for (agent::MessageHandle h : messages) {
        auto m = agent.messages.find(h);
        if (m == agent.messages.end()) continue;
        forget(agent, m->second.pending_key);
        m->second.parked = false;
        // No response is passed, although a challenge had arrived: the size is what ended the
        // MESSAGE, not the server's answer.
        instant_message::complete(agent, h, kTooLarge, std::nullopt);
        ++st.given_up;
    }

    // A publication's challenged PUBLISH still waiting: forgotten, and the
    // publication learns it as 513 Unreachable (its pending change goes next).
    std::vector<agent::PublicationHandle> publications;
    for (const auto& [h, key] : publish::in_flight_list(agent)) publications.push_back(h);
    for (agent::PublicationHandle h : publications) {
        auto p = agent.publications.find(h);
        if (p == agent.publications.end()) continue;
        forget(agent, p->second.pending_key);
        // The old request leaves the map before send_publish, which comes last so that it finds a
        // record with nothing parked or pending.
        agent.publications_by_request.erase_owner(h);
        p->second.parked = false;
        p->second.pending_key.reset();
        p->second.challenge_marker.reset();
        publish::on_unreachable(p->second, kTooLarge);
        publish::send_publish(agent, h, now);
        ++st.given_up;
    }
}

// Gives up the parked requests, then the sends queued for a transport, and pumps at the end.
void retry_after_failure(Agent& agent, Instant now) {
    dispatch_request(agent, now);
    for (transport_wait::Entry& w : transport_wait::take_all(agent)) {
        if (const auto* change = std::get_if<transport_wait::SessionChange>(&w)) {
            // The offer was not sent, so it no longer stands as pending. The failure event goes
            // out even if the call's record is gone.
            if (agent::CallRecord* c = call::find(agent, change->call)) c->pending_local_offer.reset();
            agent.events.push(
                agent::ev::SessionChangeFailed{change->call, kTooLarge, std::nullopt, std::nullopt});
        } else if (const auto* hang_up = std::get_if<transport_wait::HangUp>(&w)) {
            // The BYE never left: the call ends here, the datagram limit its cause.
            if (agent::CallRecord* c = call::find(agent, hang_up->call)) {
                // Set before call::end, so the reasons are in place when the call is ended.
                c->end_reasons = {reason::sip(kTooLarge, failure_text(agent.last_oversize))};
                call::end(agent, hang_up->call, agent::CallEndCause::LocalHangup, kTooLarge, std::nullopt, now);
            }
        }
        // Every other waiting send is dropped.
    }
    // Runs last, so the statuses written on parked INVITEs and in-call requests above are in place
    // when the pump looks at them.
    agent::pump_endpoint(agent, now);
}

}  // namespace brenvo::oversize
