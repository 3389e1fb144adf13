#include "ua/renegotiate/outcome.h"

#include <algorithm>

#include "core/message/typed.h"
#include "core/sdp/parse.h"
#include "ua/call/in_dialog_answer.h"
#include "ua/call/record.h"
#include "ua/renegotiate/descriptions.h"
#include "ua/text.h"
#include "ua/timers.h"

namespace brenvo::renegotiate {
namespace {

// The 2xx to this end's refresh names the interval and the refresher from now
// on (RFC 4028 section 7.2): the far end may have shortened the interval.
void settle_refresh(Agent& agent, CallHandle call, const agent::RawMessage& ok, Instant now) {
    agent::CallRecord* c = call::find(agent, call);
    if (c == nullptr || !c->session_timer) return;
    const auto settled = timers::read_session_expires(ok, true);
    if (!settled) return;
    c->session_timer->interval = std::max<std::uint64_t>(settled->first, timers::kMinimumInterval);
    if (settled->second != timers::kRefresherUnstated) {
        c->session_timer->refresher_here = settled->second == timers::kRefresherHere;
    }
    timers::arm(agent, call, now);
}

}  // namespace

Duration glare_delay(Agent& agent, CallHandle call) {
    const std::uint32_t d = jitter::hex_value(agent.endpoint.new_identifier());
    const agent::CallRecord* c = call::find(agent, call);
    const bool placed_here = c != nullptr && !c->incoming;
    const std::uint64_t ms = placed_here ? 2100 + 10 * std::uint64_t{d % 191} : 10 * std::uint64_t{d % 201};
    return Duration::from_millis(static_cast<std::int64_t>(ms));
}

void arm_retry(Agent& agent, CallHandle call, Instant at) {
    agent::CallRecord* c = call::find(agent, call);
    if (c == nullptr) return;
    if (c->retry_at) agent.change_retries.erase({*c->retry_at, call});
    c->retry_at = at;
    agent.change_retries.insert({at, call});
}

void clear_retry(Agent& agent, CallHandle call) {
    agent::CallRecord* c = call::find(agent, call);
    if (c == nullptr || !c->retry_at) return;
    agent.change_retries.erase({*c->retry_at, call});
    c->retry_at.reset();
}

void apply_answer(Agent& agent, CallHandle call, const RequestKey& key, const agent::RawMessage& response,
                  Instant now) {
    agent.calls_by_session_change.erase(key);
    agent::CallRecord* c = call::find(agent, call);
    if (c == nullptr || !c->pending_local_offer) return;
    agent::PendingOffer offer = std::move(*c->pending_local_offer);
    c->pending_local_offer.reset();
    clear_retry(agent, call);
    if (offer.kind == 2) {
        settle_refresh(agent, call, response, now);
        return;
    }
    if (offer.description) agent::remember_description(*c, std::move(*offer.description));
    // The far end took the offer, so its hold stands even when its description does not read.
    c->held_here = offer.hold;
    if (!response.body().empty()) {
        if (auto answer = sdp::parse(as_bytes(response.body()), agent.description_limits)) {
            call::set_remote_description(*c, std::move(*answer));
        }
    }
    call::queue_session_event(agent, call);
}

void change_failed(Agent& agent, CallHandle call, const RequestKey& key, std::optional<StatusCode> status,
                   std::optional<agent::RawMessage> response) {
    agent.calls_by_session_change.erase(key);
    agent.parked_request_challenges.erase(key);
    agent::CallRecord* c = call::find(agent, call);
    if (c == nullptr) return;
    c->pending_local_offer.reset();
    clear_retry(agent, call);
    agent::ev::SessionChangeFailed e;
    e.call = call;
    e.status = status;
    if (response) e.response = message::to_shared(*response);
    agent.events.push(std::move(e));
}

void handle_refusal(Agent& agent, CallHandle call, const RequestKey& key, Duration retry_in,
                    const agent::RawMessage& response, Instant now) {
    agent.calls_by_session_change.erase(key);
    agent::CallRecord* c = call::find(agent, call);
    if (c == nullptr) return;
    if (!c->pending_local_offer || c->pending_local_offer->retried) {
        change_failed(agent, call, key, StatusCode{491}, response);
        return;
    }
    c->pending_local_offer->transaction.reset();
    arm_retry(agent, call, now.saturating_add(retry_in));
    agent::ev::SessionChangeFailed e;
    e.call = call;
    e.status = StatusCode{491};
    e.retry_in = retry_in;
    e.response = message::to_shared(response);
    agent.events.push(std::move(e));
}

}  // namespace brenvo::renegotiate

namespace brenvo::call {

void dialog_failed(agent::Agent& agent, CallHandle call, const agent::RequestKey& key,
                   std::optional<agent::StatusCode> status, std::optional<agent::RawMessage> response) {
    const bool challenge = status && (*status == 401 || *status == 407) && response &&
                           (message::first_header_named(*response, "WWW-Authenticate") ||
                            message::first_header_named(*response, "Proxy-Authenticate"));
    if (challenge) {
        // The endpoint reports the challenge right behind this; its answer resends the change or ends it.
        const auto method = key.kind == agent::RequestKey::Kind::InviteClient ? message::Method::Tag::Invite
                                                                              : message::Method::Tag::Update;
        agent.parked_request_challenges.insert_or_assign(key, agent::ParkedRequestChallenge{call, method, *status, false});
        return;
    }
    renegotiate::change_failed(agent, call, key, status, std::move(response));
}

void rebind_dialog(agent::Agent& agent, const agent::RequestKey& old_key, CallHandle call,
                   const agent::RequestKey& new_key) {
    agent.calls_by_session_change.erase(old_key);
    agent.parked_request_challenges.erase(old_key);
    agent.calls_by_session_change.insert_or_assign(new_key, call);
    CallRecord* c = find(agent, call);
    if (c != nullptr && c->pending_local_offer && c->pending_local_offer->transaction == old_key) {
        c->pending_local_offer->transaction = new_key;
    }
}

}  // namespace brenvo::call
