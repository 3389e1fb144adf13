#include "ua/owners.h"

#include <algorithm>
#include <tuple>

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

namespace brenvo::instant_message {

void complete(agent::Agent& agent, agent::MessageHandle m, agent::StatusCode status,
              std::optional<agent::RawMessage> response) {
    std::erase_if(agent.messages_by_request, [&](const auto& entry) { return entry.second == m; });
    if (agent.messages.erase(m) == 0) return;
    agent.events.push(agent::ev::MessageSent{m, status, std::move(response)});
}

void rebind_request(agent::Agent& agent, agent::MessageHandle m, const agent::RequestKey& old_key,
                    const agent::RequestKey& new_key) {
    agent.messages_by_request.erase(old_key);
    agent.messages_by_request.insert_or_assign(new_key, m);
}

void receive(agent::Agent& agent, std::optional<agent::CallHandle> call, endpoint::SlotHandle transaction,
             const agent::RawMessage& request, Instant now) {
    if (request.body_length() != 0) {
        const auto type = message::content_type(request);
        if (!type || !message::header::media_type_eq(*type, "text", "plain")) {
            auto spec = builder::ResponseSpec(message::StatusCode{415});
            spec = builder::response_add_header(std::move(spec), message::HeaderName::Tag::Accept, "text/plain");
            (void)agent.endpoint.respond(transaction, spec, now);
            return;
        }
    }
    agent::respond_status(agent, transaction, 200, now);
    std::optional<agent::AccountId> account;
    if (call) {
        if (auto c = agent.calls.find(*call); c != agent.calls.end()) account = c->second.account;
    } else {
        account = agent::account_for_request(agent, request);
    }
    agent.events.push(agent::ev::MessageReceived{account, call, message::to_shared(request)});
}

}  // namespace brenvo::instant_message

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

namespace brenvo::credentials {

std::optional<auth::AuthCredentials> answer_challenge(agent::Agent&, std::optional<agent::AccountId>,
                                                      const agent::RequestKey&) {
    return std::nullopt;
}

}  // namespace brenvo::credentials

namespace brenvo::agent {

namespace {

std::optional<uri::Uri> owned_uri(std::string_view text) {
    auto parsed = uri::from_bytes(as_bytes(text));
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

std::optional<std::string_view> user_of(const uri::Uri& u) {
    const auto sip = uri::sip_view(u);
    if (!sip) return std::nullopt;
    return sip->user;
}

// Among candidate accounts: one whose contact is the Request-URI first, then
// one bound to the transport the request came on, then one whose server sent
// it, then the lowest number.
struct Candidate {
    AccountId id = 0;
    bool contact_is_target = false;
    bool on_arrival_transport = false;
    bool from_its_server = false;
    auto rank() const { return std::tuple(!contact_is_target, !on_arrival_transport, !from_its_server, id); }
};

}  // namespace

std::optional<AccountId> account_for_request(const Agent& agent, const RawMessage& request) {
    std::optional<uri::Uri> target;
    if (request.is_request()) target = owned_uri(request.request_uri_text());
    std::optional<uri::Uri> to;
    if (auto t = message::to(request)) to = owned_uri(t->addr_spec);

    const auto candidate = [&](AccountId id, const AccountRecord& account, const std::optional<uri::Uri>& contact) {
        Candidate c;
        c.id = id;
        c.contact_is_target = contact && target && uri::equivalent(*contact, *target);
        c.on_arrival_transport = agent.input.transport && account.flow_transport == agent.input.transport;
        c.from_its_server = agent.input.source && account.server_address == agent.input.source;
        return c;
    };
    std::optional<Candidate> best;
    const auto consider = [&](const Candidate& c) {
        if (!best || c.rank() < best->rank()) best = c;
    };

    for (const auto& [id, account] : agent.accounts) {
        const auto contact = owned_uri(account.contact_uri);
        const bool by_contact = contact && target && uri::equivalent(*contact, *target);
        const bool by_aor = to && uri::equivalent(account.address_of_record, *to);
        if (by_contact || by_aor) consider(candidate(id, account, contact));
    }
    if (best) return best->id;

    // A proxy may have rewritten the Request-URI and left only the user part recognisable.
    const auto target_user = target ? user_of(*target) : std::nullopt;
    if (!target_user || !agent.input.transport) return std::nullopt;
    for (const auto& [id, account] : agent.accounts) {
        if (account.flow_transport != agent.input.transport) continue;
        const auto contact = owned_uri(account.contact_uri);
        if (!contact) continue;
        const auto user = user_of(*contact);
        if (user && *user == *target_user) consider(candidate(id, account, contact));
    }
    if (best) return best->id;
    return std::nullopt;
}

}  // namespace brenvo::agent
