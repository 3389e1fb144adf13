/*
 * Sends a publication's requests one at a time. Requests wait in a bounded queue; send_publish
 * moves the front one into in_flight and files its transaction key in publications_by_request,
 * which rebind_request moves to a new key. handle_response or requeue_in_flight empties the slot,
 * but neither sends what waits next: that takes another send_publish call.
 */
#include "ua/owners.h"

#include <algorithm>
#include <tuple>

#include "core/message/typed.h"
#include "ua/give_up.h"
#include "ua/text.h"

namespace brenvo::publish {

void rebind_request(agent::Agent& agent, agent::PublicationHandle p, const agent::RequestKey& old_key,
                    const agent::RequestKey& new_key) {
    // Erasing before inserting keeps the entry even if both keys are equal; the reverse order
    // would delete it.
    agent.publications_by_request.erase(old_key);
    agent.publications_by_request.insert_or_assign(new_key, p);
}

void handle_response(agent::Agent& agent, agent::PublicationHandle p, const agent::RawMessage& response, Instant now) {
    auto found = agent.publications.find(p);
    if (found == agent.publications.end()) return;
    agent::PublicationRecord& r = found->second;
    std::optional<agent::PublishRequest> sent = std::move(r.in_flight);
    // Moving out of an optional leaves it engaged, so without this reset send_publish would still
    // see a request in flight. It runs before the status is looked at, so a failure frees the slot
    // too.
    r.in_flight.reset();
    const auto* start = response.response();
    if (start == nullptr || start->code.value < 200 || start->code.value > 299 || !sent) return;
    Duration granted = sent->expires;
    // The Expires of the response wins over the duration asked for; one that is absent or does not
    // fit leaves the requested duration.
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
    // A full queue loses its newest entry here, whereas queue_request drops the oldest. The
    // request put back stays at the front either way.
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

