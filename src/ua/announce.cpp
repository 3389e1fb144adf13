#include "ua/announce.h"

#include <algorithm>

#include "core/message/typed.h"
#include "ua/registration.h"

namespace brenvo::announce {
namespace {

using agent::Agent;
using agent::RecentCall;

bool within_window(const Agent& agent, Instant at, Instant now) { return at.saturating_add(agent.announcement_wait) >= now; }

RecentCall* recent(Agent& agent, agent::CallHandle call) noexcept {
    for (RecentCall& r : agent.recent_calls) {
        if (r.call == call) return &r;
    }
    return nullptr;
}

}  // namespace

Result<Expected, agent::UaError> expect_call(Agent& agent, agent::AccountId account, uri::Uri caller, Instant now) {
    if (agent.accounts.count(account) == 0) return fail(agent::UaError{agent::UaError::NoSuchAccount{}});
    RecentCall* best = nullptr;
    for (RecentCall& r : agent.recent_calls) {
        if (r.claimed || r.account != account || !within_window(agent, r.arrived, now) || !r.caller) continue;
        if (!ua_text::same_uri_target(*r.caller, caller)) continue;
        if (best == nullptr || r.arrived < best->arrived) best = &r;
    }
    const std::uint32_t id = agent::take(agent.next.announcements);
    agent::Announcement announcement{id, account, std::move(caller), now};
    Expected result{false, id};
    if (best != nullptr) {
        best->claimed = true;
        const agent::CallHandle call = best->call;
        for (std::size_t i = 0; i < agent.events.size(); ++i) {
            const auto* incoming = std::get_if<agent::ev::IncomingCall>(&agent.events.at(i));
            if (incoming == nullptr || incoming->call != call) continue;
            agent.events.insert(i, agent::ev::CallAnnounced{call, std::move(announcement)});
            break;
        }
        result = {true, call};
    } else {
        agent.announcements_waiting.push_back(std::move(announcement));
    }
    // A failed refresh (no registrar, a REGISTER in flight) leaves the announcement standing.
    (void)registration::refresh_now(agent, account, now);
    return result;
}

bool forget(Agent& agent, std::uint32_t id) {
    return std::erase_if(agent.announcements_waiting, [id](const agent::Announcement& a) { return a.id == id; }) > 0;
}

void remember_call(Agent& agent, agent::CallHandle call, std::optional<agent::AccountId> account,
                   const message::RawMessage& invite, Instant arrived) {
    RecentCall r;
    r.call = call;
    r.account = account;
    if (const auto from = message::from(invite)) {
        if (auto uri = uri::parse_owned(from->addr_spec)) r.caller = std::move(*uri);
    }
    r.arrived = arrived;
    // A handle met again after a wrap is a new call.
    std::erase_if(agent.recent_calls, [call](const RecentCall& old) { return old.call == call; });
    agent.recent_calls.push_back(std::move(r));
}

bool claimed(const Agent& agent, agent::CallHandle call) noexcept {
    return std::any_of(agent.recent_calls.begin(), agent.recent_calls.end(),
                       [call](const RecentCall& r) { return r.call == call && r.claimed; });
}

void claim(Agent& agent, agent::CallHandle call) noexcept {
    if (RecentCall* r = recent(agent, call)) r->claimed = true;
}

void drop_old(Agent& agent, Instant now) {
    std::erase_if(agent.recent_calls, [&](const RecentCall& r) { return !within_window(agent, r.arrived, now); });
}

}  // namespace brenvo::announce
