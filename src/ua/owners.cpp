#include "ua/owners.h"

#include <algorithm>

#include "core/message/typed.h"
#include "ua/give_up.h"
#include "ua/text.h"

namespace brenvo::subscription {
namespace {

void forget_keys(Agent& agent, SubscriptionHandle s) {
    std::erase_if(agent.subscriptions_by_request, [&](const auto& entry) { return entry.second == s; });
    std::erase_if(agent.subscriptions_by_dialog, [&](const auto& entry) { return entry.second == s; });
}

std::uint32_t fresh_draw(Agent& agent) { return jitter::hex_value(agent.endpoint.new_identifier()); }

}  // namespace

std::uint64_t retry_wait_seconds(std::uint32_t failures, std::uint32_t draw, std::optional<std::uint32_t> retry_after) {
    const std::uint64_t shifted = std::uint64_t{30} << std::min<std::uint32_t>(failures, 16);
    const std::uint64_t wait = std::min<std::uint64_t>(shifted, 1800);
    const std::uint64_t low = wait / 2;
    std::uint64_t seconds = low + draw % (wait - low + 1);
    if (retry_after && *retry_after > seconds) seconds = *retry_after;
    return seconds;
}

void end_with_reason(Agent& agent, SubscriptionHandle s, agent::SubscriptionEnd reason,
                     std::optional<StatusCode> status, std::optional<RawMessage> response) {
    forget_keys(agent, s);
    if (agent.subscriptions.erase(s) == 0) return;
    agent.events.push(agent::ev::SubscriptionEnded{s, reason, status, std::nullopt, std::move(response)});
}

void schedule_retry(Agent& agent, SubscriptionHandle s, agent::SubscriptionEnd reason,
                    std::optional<StatusCode> status, std::optional<RawMessage> response,
                    std::optional<std::uint32_t> retry_after, Instant now) {
    auto found = agent.subscriptions.find(s);
    if (found == agent.subscriptions.end()) return;
    agent::SubscriptionRecord& r = found->second;
    if (r.failures != UINT32_MAX) ++r.failures;
    const std::uint64_t seconds = retry_wait_seconds(r.failures, fresh_draw(agent), retry_after);
    const Duration wait = Duration::from_secs(static_cast<std::int64_t>(seconds));
    r.state = agent::SubscriptionState::Retrying;
    r.action = agent::SubscriptionAction::Retry;
    r.action_at = now.saturating_add(wait);
    r.dialog.reset();
    forget_keys(agent, s);
    agent.events.push(agent::ev::SubscriptionEnded{s, reason, status, wait, std::move(response)});
}

void retry_refresh(Agent& agent, SubscriptionHandle s, std::optional<std::uint32_t> retry_after, Instant now) {
    auto found = agent.subscriptions.find(s);
    if (found == agent.subscriptions.end()) return;
    agent::SubscriptionRecord& r = found->second;
    if (r.failures != UINT32_MAX) ++r.failures;
    const std::uint64_t seconds = retry_wait_seconds(r.failures, fresh_draw(agent), retry_after);
    r.action = agent::SubscriptionAction::Refresh;
    r.action_at = now.saturating_add(Duration::from_secs(static_cast<std::int64_t>(seconds)));
    r.refresh_retry = true;
}

void rebind_request(Agent& agent, SubscriptionHandle s, const agent::RequestKey& old_key,
                    const agent::RequestKey& new_key) {
    agent.subscriptions_by_request.erase(old_key);
    agent.subscriptions_by_request.insert_or_assign(new_key, s);
}

void on_notify(Agent& agent, std::optional<SubscriptionHandle> s, endpoint::SlotHandle transaction,
               const RawMessage& request, Instant now) {
    auto found = s ? agent.subscriptions.find(*s) : agent.subscriptions.end();
    if (found == agent.subscriptions.end()) {
        agent::respond_status(agent, transaction, 481, now);
        return;
    }
    // The dialog the NOTIFY names becomes the subscription's; the event package
    // bodies and Subscription-State are the accounts layer's to read.
    if (!found->second.remote_tag) {
        if (auto from = message::from(request)) {
            if (auto tag = message::header::tag_param(*from)) found->second.remote_tag = std::string(tag->view());
        }
    }
    agent::respond_status(agent, transaction, 200, now);
    agent.events.push(agent::ev::Notified{*s, message::to_shared(request), nullptr});
}

}  // namespace brenvo::subscription

namespace brenvo::publish {

void rebind_request(agent::Agent& agent, agent::PublicationHandle p, const agent::RequestKey& old_key,
                    const agent::RequestKey& new_key) {
    agent.publications_by_request.erase(old_key);
    agent.publications_by_request.insert_or_assign(new_key, p);
}

void handle_response(agent::Agent& agent, agent::PublicationHandle p, const agent::RawMessage& response, Instant now) {
    auto found = agent.publications.find(p);
    if (found == agent.publications.end()) return;
    agent::PublicationRecord& r = found->second;
    std::optional<agent::PublishRequest> sent = std::move(r.in_flight);
    r.in_flight.reset();
    const auto* start = response.response();
    if (start == nullptr || start->code.value < 200 || start->code.value > 299 || !sent) return;
    Duration granted = sent->expires;
    if (auto e = message::expires(response); e && e->fits) granted = Duration::from_secs(e->value);
    r.expires_at = now.saturating_add(granted);
}

void queue_request(agent::PublicationRecord& publication, agent::PublishRequest request) {
    if (publication.queue.size() >= kQueuedPublishes) publication.queue.erase(publication.queue.begin());
    publication.queue.push_back(std::move(request));
}

void requeue_in_flight(agent::PublicationRecord& publication) {
    if (!publication.in_flight) return;
    publication.queue.insert(publication.queue.begin(), std::move(*publication.in_flight));
    publication.in_flight.reset();
    if (publication.queue.size() > kQueuedPublishes) publication.queue.pop_back();
}

void send_publish(agent::Agent& agent, agent::PublicationHandle p, Instant now) {
    auto found = agent.publications.find(p);
    if (found == agent.publications.end()) return;
    agent::PublicationRecord& r = found->second;
    if (r.in_flight || r.queue.empty() || !r.account) return;
    auto account = agent.accounts.find(*r.account);
    if (account == agent.accounts.end() || !account->second.server_address || !account->second.flow_transport) return;
    const agent::AccountRecord& a = account->second;
    agent::PublishRequest next = std::move(r.queue.front());
    r.queue.erase(r.queue.begin());
    auto spec = builder::request_new(message::Method{message::Method::Tag::Publish}, a.address_of_record,
                                     *a.flow_transport, *a.server_address);
    spec = builder::request_with_to(std::move(spec), "<" + std::string(a.address_of_record.text()) + ">");
    spec = builder::request_with_from(std::move(spec), a.from);
    spec = set_request_headers(std::move(spec), next);
    auto sent = agent.endpoint.send_request(spec, now);
    if (!sent) return;
    const agent::RequestKey key{endpoint::TransactionId::Kind::NonInviteClient, *sent};
    agent.publications_by_request.insert_or_assign(key, p);
    r.in_flight = std::move(next);
}

}  // namespace brenvo::publish

