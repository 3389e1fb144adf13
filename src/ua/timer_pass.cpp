/*
 * Carries out everything in the agent whose time has come, and tells the poll when to come back.
 * handle_timeout stores the time as the agent's clock, runs the phases one after another with that
 * same instant, and pumps the endpoint last. next_deadline changes nothing and returns the
 * earliest of the times the agent's parts are waiting for. A wait that must end on time needs a
 * place in both: a phase that acts on it and an entry in next_deadline, or the agent sleeps past
 * it until something else wakes it.
 */
#include "ua/timer_pass.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "ua/announce.h"
#include "ua/call/incoming.h"
#include "ua/keepalive.h"
#include "ua/lifecycle.h"
#include "ua/locate.h"
#include "ua/oversize.h"
#include "ua/owners.h"
#include "ua/publish.h"
#include "ua/pump.h"
#include "ua/registration.h"
#include "ua/renegotiate/hold.h"
#include "ua/subscription.h"
#include "ua/transfer/notify.h"
#include "ua/timers.h"
#include "ua/websocket.h"

namespace brenvo::agent {
namespace {

// A deadline equal to now counts as due, so a poll made exactly at the time next_deadline gave
// finds its work. An unset deadline is never due.
bool due(const std::optional<Instant>& at, Instant now) { return at && *at <= now; }

// The earliest of the times it is given, kept as a plain number: g++ copies
// an optional time whole through memory, and the poll that asks for its next
// deadline again and again stalled on reading back what it had just written.
class Earliest {
public:
    void operator()(const std::optional<Instant>& at) noexcept {
        if (at) (*this)(*at);
    }
    void operator()(Instant at) noexcept {
        // any_ decides whether ns_ means anything, so a genuine time of 0 nanoseconds is not
        // mistaken for "no time given".
        if (!any_ || at.nanos() < ns_) {
            ns_ = at.nanos();
            any_ = true;
        }
    }
    std::optional<Instant> get() const noexcept {
        return any_ ? std::optional<Instant>(Instant::from_nanos(ns_)) : std::nullopt;
    }

private:
    std::uint64_t ns_ = 0;
    bool any_ = false;
};

// Answers with 408 each referral still awaiting the application's answer at its deadline. The
// lapsed ones are copied out first because erasing from the map would disturb the loop over it,
// and the transaction is kept beside the number because the record is gone by the time the
// response is sent.
void lapse_referrals(Agent& agent, Instant now) {
    std::vector<std::pair<CallHandle, SlotHandle>> lapsed;
    for (const auto& [number, r] : agent.referrals) {
        if (r.answer_awaited && r.answer_deadline <= now) lapsed.emplace_back(number, r.transaction);
    }
    for (const auto& [number, transaction] : lapsed) {
        agent.referrals.erase(number);
        respond_status(agent, transaction, kReferralLapsed, now);
        agent.events.push(ev::ReferralLapsed{number, kReferralLapsed});
    }
}

// Reports each announced call that did not arrive within announcement_wait and keeps the rest in
// their order. With an announcement at 10 s and a wait of 5 s, the event goes out from 15 s on.
void miss_announcements(Agent& agent, Instant now) {
    std::vector<Announcement> kept;
    kept.reserve(agent.announcements_waiting.size());
    for (Announcement& a : agent.announcements_waiting) {
        if (now >= a.at.saturating_add(agent.announcement_wait)) {
            agent.events.push(ev::AnnouncedCallMissing{std::move(a), agent.announcement_wait});
        } else {
            kept.push_back(std::move(a));
        }
    }
    agent.announcements_waiting = std::move(kept);
    // Matched announcements are forgotten once their call is gone or the wait has fully passed.
    // next_deadline offers no time for them, so they leave with whichever pass comes next.
    std::erase_if(agent.announcements_matched, [&](const auto& entry) {
        return entry.second.at.saturating_add(agent.announcement_wait) < now || agent.calls.count(entry.first) == 0;
    });
}

// Queues a double CRLF for each account whose keepalive is due, then books the next one. An
// account without a server address or flow transport writes nothing but stays scheduled.
void send_registrar_keepalives(Agent& agent, Instant now) {
    static const endpoint::SharedBuffer kCrlfCrlf =
        std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{0x0D, 0x0A, 0x0D, 0x0A});
    std::vector<std::pair<AccountId, Duration>> due_now;
    // keepalive_times is ordered by time, so the loop stops at the first entry still ahead. Each
    // id in it must also be in keepalive_schedule, because at() throws on a missing one.
    for (auto it = agent.keepalive_times.begin(); it != agent.keepalive_times.end() && it->first <= now; ++it) {
        due_now.emplace_back(it->second, agent.keepalive_schedule.at(it->second).second);
    }
    // In account order, as the writes and their jitter draws have always gone.
    std::sort(due_now.begin(), due_now.end());
    for (const auto& [id, interval] : due_now) {
        const auto account = std::as_const(agent.accounts).find(id);
        // The account has been removed since it was scheduled; without unscheduling, its past
        // entry would be due in every pass.
        if (account == agent.accounts.end()) {
            keepalive::unschedule(agent, id);
            continue;
        }
        const AccountRecord& a = account->second;
        if (a.server_address && a.flow_transport()) {
            QueuedTransmit item;
            item.address = *a.server_address;
            item.bytes = kCrlfCrlf;
            item.transport = *a.flow_transport();
            item.protocol = Protocol::Udp;
            agent.keepalive_writes.push_back(std::move(item));
        }
        // The next time counts from now rather than from the missed deadline, so a late poll sends
        // one keepalive and not a burst to catch up.
        if (agent.keepalive_schedule.count(id) != 0) {
            keepalive::schedule(agent, id, now.saturating_add(keepalive::jitter(agent, interval)), interval);
        }
    }
}

}  // namespace

void handle_timeout(Agent& agent, Instant now) {
    if (agent.capture) capture::record_wake(*agent.capture, now);
    agent.clock = now;
    agent.endpoint.handle_timeout(now);
    // Session timers and change retries belong to the call layer.
    registration::run_due(agent, now);
    timers::run_due(agent, now);
    // Changes refused with 491 whose wait is over go again.
    renegotiate::run_due_retries(agent, now);
    locate::run_due(agent, now);
    subscription::run_due(agent, now);
    publish::run_due(agent, now);
    lapse_referrals(agent, now);
    transfer::run_due(agent, now);
    if (due(agent.lifecycle_deadline, now)) {
        // Cleared before the step, so that a new deadline set during the step is not wiped
        // afterwards.
        agent.lifecycle_deadline.reset();
        lifecycle::step(agent, now);
    }
    miss_announcements(agent, now);
    announce::drop_old(agent, now);
    send_registrar_keepalives(agent, now);
    if (due(agent.stream_wait_deadline, now)) oversize::dispatch_request(agent, now);
    websocket::on_timer(agent, now);
    // Caller verifications whose certificate never came: the verdict says so.
    if (const auto due_at = agent.verification.next_deadline(); due_at && *due_at <= now) {
        call::VerificationSide side(agent);
        stir::expire_waits(agent.verification, side, now);
    }
    // Comes after all phases, so that requests and responses they gave the endpoint are pumped in
    // this pass.
    pump_endpoint(agent, now);
}

std::optional<Instant> next_deadline(const Agent& agent) {
    Earliest earliest;
    earliest(agent.endpoint.next_deadline());
    earliest(registration::next_deadline(agent));
    earliest(timers::next_deadline(agent));
    earliest(renegotiate::next_retry(agent));
    earliest(locate::next_deadline(agent));
    earliest(subscription::next_deadline(agent));
    earliest(publish::next_deadline(agent));
    for (const auto& [number, r] : agent.referrals) {
        // A referral already answered keeps its old deadline; offering it would make the agent ask
        // for a poll at a time that has passed, again and again.
        if (r.answer_awaited) earliest(r.answer_deadline);
    }
    for (const Announcement& a : agent.announcements_waiting) {
        // Must stay the same sum that miss_announcements tests, or the poll would wake too early
        // or too late for it.
        earliest(a.at.saturating_add(agent.announcement_wait));
    }
    earliest(transfer::next_deadline(agent));
    earliest(agent.lifecycle_deadline);
    earliest(agent.stream_wait_deadline);
    earliest(keepalive::next_due(agent));
    earliest(websocket::next_deadline(agent));
    earliest(agent.verification.next_deadline());
    return earliest.get();
}

}  // namespace brenvo::agent
