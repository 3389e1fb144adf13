/*
 * Gives a call whose INVITE failed another attempt by updating its record and then passing the
 * stored place request to send_invite again. Both public functions advance local_cseq before
 * resend and return false when no new INVITE replaced the failed one. The redirection record lasts
 * across failures: targets_of filters a response against its tried and pending lists, and follow
 * takes one target from the front of pending each time.
 */
#include "ua/call/redirect.h"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "core/message/address.h"
#include "core/message/header_grammar.h"
#include "core/message/header_text.h"
#include "core/message/typed.h"
#include "ua/address.h"
#include "ua/agent.h"
#include "ua/call/place.h"
#include "ua/timers.h"

namespace brenvo::redirect {
namespace {

using agent::CallRecord;
using agent::RequestKey;
using Kind = endpoint::TransactionId::Kind;

// Stops at the largest value instead of wrapping to 0.
void next_cseq(CallRecord& c) {
    if (c.local_cseq != std::numeric_limits<std::uint32_t>::max()) ++c.local_cseq;
}

// Sends the call's next INVITE; the old INVITE no longer names the call.
bool resend(agent::Agent& agent, agent::CallHandle call, RequestKey old_invite, Instant now) {
    CallRecord* c = call::find(agent, call);
    if (!c || !c->account || !c->place_request) return false;
    // Copied so that the request stays readable whatever send_invite does to the record. The old
    // key is erased only after a successful send.
    const agent::PlaceRequest request = *c->place_request;
    if (!call::send_invite(agent, *c->account, request, call, now)) return false;
    agent.calls_by_invite.erase(old_invite);
    return true;
}

struct Candidate {
    uri::Uri uri;
    std::uint16_t q = 1000;
};

bool listed(const std::vector<uri::Uri>& list, std::string_view text) {
    return std::any_of(list.begin(), list.end(), [&](const uri::Uri& u) { return u.text() == text; });
}

// The targets of a 3xx's Contact, best q first, equal q in their order.
std::vector<Candidate> targets_of(const agent::RawMessage& response, const agent::Redirection& known, bool secure) {
    std::vector<Candidate> out;
    auto contacts = message::contacts(response);
    if (!contacts) return out;
    auto* elements = std::get_if<message::HeaderElements>(&*contacts);
    if (!elements) return out;
    while (auto element = message::next_header_element(*elements)) {
        auto name_addr = message::header::parse_name_addr(*element);
        if (!name_addr) continue;
        const auto kind = name_addr->uri.scheme().kind;
        if (kind != uri::UriScheme::Kind::Sip && kind != uri::UriScheme::Kind::Sips) continue;
        // A call placed to a sips: target goes only to sips: targets (RFC 3261 section 8.1.3.4).
        if (secure && kind != uri::UriScheme::Kind::Sips) continue;
        std::string_view text = name_addr->addr_spec;
        // Drops the header part: sip:bob?Subject=x becomes sip:bob. Without a '?', find gives npos
        // and substr keeps the whole text.
        text = text.substr(0, text.find('?'));
        std::string joined;
        for (const auto piece : uri::params_without_method(text)) {
            if (!joined.empty()) joined += ';';
            joined += piece;
        }
        auto target = uri::parse_owned(joined);
        if (!target) continue;
        // Skipping targets already tried or queued stops two servers that redirect to each other
        // from causing a loop. The comparison is by exact text, so another spelling of the same
        // target counts as new.
        if (listed(known.tried, target->text()) || listed(known.pending, target->text())) continue;
        // Of duplicates within one response the first stays, even if a later one has a higher q.
        if (std::any_of(out.begin(), out.end(), [&](const Candidate& c) { return c.uri.text() == target->text(); })) {
            continue;
        }
        std::uint16_t q = 1000;
        if (auto read = message::header::contact_qvalue(*name_addr); read && *read) q = **read;
        out.push_back(Candidate{std::move(*target), q});
    }
    // A stable sort keeps the response's order among equals: q 500, 1000, 500 comes out as second,
    // first, third.
    std::stable_sort(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) { return a.q > b.q; });
    return out;
}

}  // namespace

bool retry_session_expires(agent::Agent& agent, const endpoint::event::Failed& failed, Instant now) {
    if (failed.status != 422 || !failed.response) return false;
    const RequestKey invite{Kind::InviteClient, failed.invite};
    const auto bound = agent.calls_by_invite.find(invite);
    if (bound == agent.calls_by_invite.end()) return false;
    // A copy of the handle, because resend erases this map entry.
    const agent::CallHandle call = bound->second;
    const auto min_se = timers::read_min_se(*failed.response);
    if (!min_se) return false;
    // A Min-SE of 60 is raised to 90, while 1800 stays 1800.
    const std::uint64_t interval = std::max<std::uint64_t>(*min_se, 90);
    CallRecord* c = call::find(agent, call);
    if (!c || !c->place_request) return false;
    // The flag is set below on the new timer, so a second 422 for this call stops here.
    if (c->session_timer && c->session_timer->retried_422) return false;

    c->session_interval = interval;
    next_cseq(*c);
    agent::SessionTimer timer;
    timer.interval = interval;
    timer.minimum = interval;
    // Half the interval, rounded up to the half second.
    timer.deadline = now.saturating_add(Duration::from_millis(interval * 500));
    timer.refresher_here = false;
    timer.retried_422 = true;
    c->session_timer = timer;
    return resend(agent, call, invite, now);
}

bool follow(agent::Agent& agent, agent::CallHandle call, const endpoint::event::Failed& failed, Instant now) {
    // A failure without a status counts as 0. Like a 4xx or 5xx, it adds no targets but still
    // moves on to the next pending one.
    const std::uint16_t status = failed.status.value_or(0);
    // 380 names services, not targets; 6xx is final everywhere; a 305 names a
    // proxy to go through (RFC 3261 section 21.3.5), which this end does not do.
    if (status == 380 || status == 305 || status >= 600) return false;
    const RequestKey invite{Kind::InviteClient, failed.invite};
    std::size_t bound = 0;
    // Exactly one call must hold the failed INVITE; with none or several the failure is not
    // followed.
    for (const auto& entry : agent.calls) bound += entry.second.invite_transaction == invite ? 1 : 0;
    if (bound != 1) return false;
    CallRecord* c = call::find(agent, call);
    if (!c || !c->place_request || !c->place_request->follow_redirects) return false;
    if (!c->redirection) c->redirection = agent::Redirection{};
    agent::Redirection& r = *c->redirection;
    if (status >= 300 && status <= 399 && failed.response) {
        if (r.tried.empty()) r.tried.push_back(c->place_request->target);
        const bool secure = uri::scheme(c->place_request->target).kind == uri::UriScheme::Kind::Sips;
        // New targets queue behind older ones whatever their q: pending B plus new C and D is
        // tried as B, C, D.
        for (auto& candidate : targets_of(*failed.response, r, secure)) r.pending.push_back(std::move(candidate.uri));
    }
    // The tried list includes the placed target, so at size 8 one more may go out, and at 9 (the
    // placed one plus 8) following stops.
    if (r.pending.empty() || r.tried.size() > kMostTried) return false;
    uri::Uri next = std::move(r.pending.front());
    r.pending.erase(r.pending.begin());
    r.tried.push_back(next);
    r.current = std::move(next);
    next_cseq(*c);
    c->state = agent::CallState::Calling;
    if (!c->account) return false;
    if (c->dialog) {
        // The index entry must go while the record still holds its key.
        agent.calls_by_dialog.erase(*c->dialog);
        c->dialog.reset();
    }
    const RequestKey old_invite = invite;
    agent.calls_by_invite.erase(old_invite);
    if (!resend(agent, call, old_invite, now)) {
        // Not followed: the call ends with the failure, bound to the INVITE that failed.
        if (call::find(agent, call)) agent.calls_by_invite.insert_or_assign(old_invite, call);
        return false;
    }
    return true;
}

}  // namespace brenvo::redirect
