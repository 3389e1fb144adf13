#pragma once
// Publications by PUBLISH (RFC 3903), an account's presence first among them.
// Each publication keeps the document it publishes, the entity tag the server
// gave it and its refresh and lapse instants, and has at most one request out:
// changes asked for meanwhile fold into one pending update.
//
// The state machine (`update`, `start_request`, `on_timer`, `on_response`)
// only fills the record's outbox and outcome queue; `send_publish` drains the
// outbox into the endpoint, then the outcomes into the agent's event queue.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "core/message/uri.h"
#include "ua/agent.h"
#include "ua/presence.h"
#include "ua/text.h"

namespace brenvo::publish {

using agent::AccountId;
using agent::Agent;
using agent::Document;
using agent::PublicationHandle;
using agent::PublicationRecord;
using agent::PublishKind;
using agent::PublishRequest;
using agent::RawMessage;
using agent::RequestKey;
using agent::StatusCode;
using agent::UaError;

enum class PublishFailure : std::uint8_t {
    BadEvent,          // 489
    IntervalTooBrief,  // a 423 that cannot be mended
    NoEntityTag,       // a 2xx without a usable SIP-ETag
    Refused,           // any other failure status
    Unreachable,       // not sent, or its transaction failed
};

struct Published {
    std::string etag;
    Duration expires;  // the lifetime granted
    std::uint64_t refresh_in = 0;  // whole seconds
    friend bool operator==(const Published&, const Published&) = default;
};
struct Removed {
    friend bool operator==(const Removed&, const Removed&) = default;
};
struct Expired {
    friend bool operator==(const Expired&, const Expired&) = default;
};
struct Failed {
    std::optional<StatusCode> status;
    PublishFailure reason = PublishFailure::Refused;
    friend bool operator==(const Failed&, const Failed&) = default;
};
using PublicationEvent = std::variant<Published, Removed, Expired, Failed>;

// "Failed { status: Some(423), reason: IntervalTooBrief }"
std::string debug(const PublicationEvent& event);

inline constexpr std::size_t kMaxOutcomes = 64;
inline constexpr std::uint64_t kDefaultExpiry = 3600;
inline constexpr std::size_t kMaxEntityTag = 128;

// A new record in the agent's map: the target given or the account's address
// of record; expires 3600 s for a request of 0, else the request.
Result<PublicationHandle, UaError> create(Agent& agent, AccountId account, std::string event,
                                          std::optional<uri::Uri> target, std::uint64_t expiry_request,
                                          bool presence);

// A new document, or a removal (none). Folds into the pending update while a request is out.
void update(PublicationRecord& record, std::optional<Document> document);
void start_request(PublicationRecord& record, PublishKind kind, std::optional<std::string> entity_tag,
                   std::optional<Document> document);
void on_timer(PublicationRecord& record, Instant now);
// A final response to the request in flight; provisional ones are ignored.
void on_response(PublicationRecord& record, const RawMessage& response, Instant now);
// The request in flight ended without a usable answer: it was not sent, its
// transaction failed, or its challenge was given up (513). Adds Failed with
// Unreachable and runs the pending update; nothing happens without a request in flight.
void on_unreachable(PublicationRecord& record, std::optional<StatusCode> status);
// A 401 or 407 that no credentials answer: Failed with the status and Refused,
// then the pending update.
void on_declined(PublicationRecord& record, StatusCode status);
// Takes the pending update and applies it.
void run_pending(PublicationRecord& record);

// Sends the outbox, then reports the outcomes (removing the record after a Removed).
void send_publish(Agent& agent, PublicationHandle publication, Instant now);
// Forgets the record and every request entry naming it.
void remove(Agent& agent, PublicationHandle publication);
// A challenged PUBLISH sent again with credentials.
void rebind_request(Agent& agent, PublicationHandle publication, const RequestKey& old_key,
                    const RequestKey& new_key);
std::optional<PublicationHandle> presence_publication(const Agent& agent, AccountId account);
// Every publication whose challenged request waits, with that request.
std::vector<std::pair<PublicationHandle, RequestKey>> in_flight_list(const Agent& agent);

// The earlier of the lapse instant and, with nothing in flight, the refresh instant.
std::optional<Instant> next_instant(const PublicationRecord& record);
// Inline, for the poll that asks for its next deadline again and again.
inline std::optional<Instant> next_deadline(const Agent& agent) { return agent.publications.earliest(); }
// The timer pass's phase: every publication whose next instant has come.
void run_due(Agent& agent, Instant now);

// Seconds after which a lifetime of `granted` seconds is refreshed:
// max(g/2, min(g - 30, 85 % of g)), at least 1.
std::uint64_t refresh_interval(std::uint64_t granted) noexcept;
// The response's first SIP-ETag, trimmed: 1 to 128 token characters, else none.
std::optional<std::string> read_entity_tag(const RawMessage& response);

}  // namespace brenvo::publish

namespace brenvo::agent {

// What a Publication event carries.
struct PublicationOutcome {
    publish::PublicationEvent event;
};

// Publishes the account's presence document; the same handle for the account
// while its presence publication lives.
Result<PublicationHandle, UaError> publish_presence(Agent& agent, AccountId account, const brenvo::Presence& presence,
                                                    Instant now);
// Removes it from the server (or at once, when nothing was ever published).
Result<void, UaError> unpublish_presence(Agent& agent, PublicationHandle publication, Instant now);

}  // namespace brenvo::agent
