/*
 * Drives publications from a requested change to the reported outcome. An update picks the kind of
 * request, or waits in pending while another is out; start_request keeps one copy in in_flight and
 * queues another. Sending ties the transaction key to the handle, and the answer is later judged
 * against the in_flight copy, after which the pending change runs. The record functions only fill
 * queue and events, so a caller must follow them with send_publish or nothing leaves the record.
 * The presence functions at the end wrap this for one document per account.
 */
#include "ua/publish.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/fifo.h"
#include "core/message/builder.h"
#include "core/message/header_grammar.h"
#include "core/message/header_name.h"
#include "core/message/typed.h"
#include "ua/accounts.h"
#include "ua/give_up.h"
#include "ua/pump.h"

namespace brenvo::publish {
namespace {

constexpr std::uint64_t kLargestExpiry = 4294967295;

using Kind = agent::PublishKind;

// Used to report a removal once per batch, and to decide whether the record goes when the batch is
// delivered.
bool holds_removed(const Fifo<std::shared_ptr<const agent::PublicationOutcome>>& outcomes) {
    return std::any_of(outcomes.begin(), outcomes.end(),
                       [](const auto& o) { return std::holds_alternative<Removed>(o->event); });
}

void add_event(PublicationRecord& r, PublicationEvent event) {
    // The oldest outcome gives way: the application sees the newest state.
    if (r.events.size() >= kMaxOutcomes) r.events.pop_front();
    r.events.push_back(std::make_shared<const agent::PublicationOutcome>(agent::PublicationOutcome{std::move(event)}));
}

// The tag and both instants go together, so no timer fires for a publication the server no longer
// holds. The document stays, which lets a 412 be answered with a new Initial.
void forget_server_state(PublicationRecord& r) {
    r.entity_tag.reset();
    r.refresh_at.reset();
    r.expires_at.reset();
}

// A negative duration counts as 0; the bare cast to unsigned would turn it into a huge lifetime.
std::uint64_t whole_seconds(Duration d) noexcept { return d.is_negative() ? 0 : static_cast<std::uint64_t>(d.secs()); }

bool is_trim(char c) noexcept { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// A missing header, a value that is not digits and a number that does not fit all give none, which
// the 423 branch treats as no usable minimum.
std::optional<std::uint64_t> min_expires(const RawMessage& response) {
    const auto value = message::header_value(response, builder::header_name_of("Min-Expires"));
    if (!value) return std::nullopt;
    const auto digits = message::header::parse_digits(*value);
    if (!digits || !digits->fits) return std::nullopt;
    return digits->value;
}

std::string_view failure_name(PublishFailure f) noexcept {
    switch (f) {
        case PublishFailure::BadEvent: return "BadEvent";
        case PublishFailure::IntervalTooBrief: return "IntervalTooBrief";
        case PublishFailure::NoEntityTag: return "NoEntityTag";
        case PublishFailure::Refused: return "Refused";
        case PublishFailure::Unreachable: return "Unreachable";
    }
    return "";
}

// The 200-299 row of the response table, for a request other than Remove.
void on_success(PublicationRecord& r, const PublishRequest& sent, const RawMessage& response, Instant now) {
    // The lifetime asked for stands unless the response has an Expires that fits. A grant of 0
    // means the publication has already lapsed, so it is reported as Expired before the entity tag
    // is even looked at.
    std::uint64_t granted = whole_seconds(sent.expires);
    if (const auto e = message::expires(response); e && e->fits) granted = e->value;
    if (granted == 0) {
        forget_server_state(r);
        add_event(r, Expired{});
        return;
    }
    auto tag = read_entity_tag(response);
    if (!tag) {
        forget_server_state(r);
        add_event(r, Failed{std::nullopt, PublishFailure::NoEntityTag});
        return;
    }
    const std::uint64_t refresh = refresh_interval(granted);
    const Duration lifetime = Duration::from_secs(static_cast<std::int64_t>(granted));
    // The tag is copied here and moved into the event below; swapping the two would leave the
    // record with a moved-from tag.
    r.entity_tag = *tag;
    r.refresh_at = now.saturating_add(Duration::from_secs(static_cast<std::int64_t>(refresh)));
    r.expires_at = now.saturating_add(lifetime);
    add_event(r, Published{std::move(*tag), lifetime, refresh});
}

// Unlike a lapse, a removal drops the document too, so nothing is left to publish again.
void removed(PublicationRecord& r) {
    forget_server_state(r);
    r.document.reset();
    add_event(r, Removed{});
}

// 412 to a request that carried SIP-If-Match: the server holds no such publication.
// Returns whether a fresh Initial was started (the pending update is then spent).
bool on_precondition_failed(PublicationRecord& r, const PublishRequest& sent) {
    // A removal that finds nothing on the server has reached its goal, so it is reported as
    // Removed and not as a failure.
    if (sent.kind == Kind::Remove) {
        removed(r);
        return false;
    }
    forget_server_state(r);
    // The pending removal is left in place: the caller goes on to run_pending, which finds no tag
    // and reports Removed without sending anything.
    if (r.pending && !r.pending->document) return false;  // a removal waits: it finds nothing to remove
    // A newer document replaces the one the server rejected, so the fresh Initial carries the
    // latest state and pending is used up.
    if (r.pending) {
        r.document = std::move(r.pending->document);
        r.pending.reset();
    }
    if (!r.document) {
        add_event(r, Expired{});
        return false;
    }
    start_request(r, Kind::Initial, std::nullopt, r.document);
    return true;
}

}  // namespace

std::string debug(const PublicationEvent& event) {
    return std::visit(
        [](const auto& e) -> std::string {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, Published>) {
                return fmt::format("Published {{ etag: \"{}\", expires: {} s, refresh_in: {} }}", e.etag,
                                   whole_seconds(e.expires), e.refresh_in);
            } else if constexpr (std::is_same_v<T, Removed>) {
                return "Removed";
            } else if constexpr (std::is_same_v<T, Expired>) {
                return "Expired";
            } else {
                return fmt::format("Failed {{ status: {}, reason: {} }}",
                                   e.status ? fmt::format("Some({})", *e.status) : std::string("None"),
                                   failure_name(e.reason));
            }
        },
        event);
}

Result<PublicationHandle, UaError> create(Agent& agent, AccountId account, std::string event,
                                          std::optional<uri::Uri> target, std::uint64_t expiry_request,
                                          bool presence) {
    const agent::AccountRecord* a = accounts::find(agent, account);
    if (a == nullptr) return fail(UaError{UaError::NoSuchAccount{}});
    PublicationRecord r;
    r.account = account;
    r.target = target ? std::move(*target) : a->address_of_record();
    r.event = std::move(event);
    // The cap is the largest 32-bit value, so an oversized request is lowered to 4294967295
    // seconds and not refused.
    const std::uint64_t seconds = expiry_request == 0 ? kDefaultExpiry : std::min(expiry_request, kLargestExpiry);
    r.expires = Duration::from_secs(static_cast<std::int64_t>(seconds));
    r.presence = presence;
    const PublicationHandle handle = agent::take(agent.next.publications);
    agent.publications.insert_or_assign(handle, std::move(r));
    return handle;
}

void update(PublicationRecord& r, std::optional<Document> document) {
    if (r.in_flight) {
        // Only the latest change is kept: document A, then document B, then a removal, all asked
        // while a request is out, leave just the removal.
        r.pending = PublicationRecord::PendingUpdate{std::move(document)};
        return;
    }
    if (!document) {
        // Without a tag there is nothing to name in a removal, so this returns silently.
        // run_pending and unpublish_presence handle that case themselves and report Removed.
        if (!r.entity_tag) return;
        r.refresh_at.reset();
        start_request(r, Kind::Remove, r.entity_tag, std::nullopt);
        return;
    }
    r.document = std::move(document);
    // A tag means the server holds a publication to modify; without one, the document has to start
    // a new one.
    if (r.entity_tag) {
        start_request(r, Kind::Modify, r.entity_tag, r.document);
    } else {
        start_request(r, Kind::Initial, std::nullopt, r.document);
    }
}

void start_request(PublicationRecord& r, PublishKind kind, std::optional<std::string> entity_tag,
                   std::optional<Document> document) {
    // No refresh may fall due while this request is out. expires_at is left alone, so the old
    // publication can still lapse before the answer comes.
    r.refresh_at.reset();
    PublishRequest request;
    request.kind = kind;
    request.event = r.event;
    // A lifetime of zero is what makes a PUBLISH a removal.
    request.expires = kind == Kind::Remove ? Duration::zero() : r.expires;
    request.if_match = std::move(entity_tag);
    request.body = std::move(document);
    // The copy in in_flight outlives the queued one, because the answer is judged by its kind,
    // tag, lifetime and body. It must be made before the move below.
    r.in_flight = request;
    r.queue.push_back(std::move(request));
}

void on_timer(PublicationRecord& r, Instant now) {
    // The lapse is checked first and applies even with a request out. in_flight is not cleared, so
    // a late answer is still accepted and may set a new tag.
    if (r.expires_at && *r.expires_at <= now) {
        forget_server_state(r);
        add_event(r, Expired{});
        return;
    }
    if (r.in_flight) return;
    if (r.refresh_at && *r.refresh_at <= now && r.entity_tag) {
        // A refresh names the publication by its tag and carries no body; the server keeps the
        // document it has.
        start_request(r, Kind::Refresh, r.entity_tag, std::nullopt);
    }
}

void on_response(PublicationRecord& r, const RawMessage& response, Instant now) {
    const auto* start = response.response();
    if (start == nullptr || start->code.value < 200 || !r.in_flight) return;
    const PublishRequest sent = std::move(*r.in_flight);
    // Cleared before the answer is handled, since run_pending goes through update, which would
    // fold the change straight back into pending if a request still seemed to be out.
    r.in_flight.reset();
    const StatusCode status = start->code.value;
    if (status <= 299) {
        if (sent.kind == Kind::Remove) {
            removed(r);
        } else {
            on_success(r, sent, response, now);
        }
        run_pending(r);
        return;
    }
    switch (status) {
        case 412:
            // Without SIP-If-Match there was no tag to be out of date, so a 412 here is an
            // ordinary refusal.
            if (!sent.if_match) {
                add_event(r, Failed{status, PublishFailure::Refused});
                break;
            }
            // True means a new Initial is already in flight with the pending document in it, so
            // run_pending must not follow.
            if (on_precondition_failed(r, sent)) return;
            break;
        case 423: {
            const auto minimum = min_expires(response);
            // Asking again helps only if the server's minimum is above what was sent. With 3600
            // sent and a minimum of 7200, the same request goes out with 7200, which later
            // requests keep too; a minimum of 1800 is reported as a failure. A pending change
            // waits for the second answer.
            if (sent.kind != Kind::Remove && minimum && *minimum > whole_seconds(sent.expires)) {
                r.expires = Duration::from_secs(static_cast<std::int64_t>(std::min(*minimum, kLargestExpiry)));
                start_request(r, sent.kind, sent.if_match, sent.body);
                return;
            }
            add_event(r, Failed{status, PublishFailure::IntervalTooBrief});
            break;
        }
        // The server does not know the event package, so a waiting change would fare no better and
        // is dropped.
        case 489:
            forget_server_state(r);
            r.pending.reset();
            add_event(r, Failed{status, PublishFailure::BadEvent});
            return;
        // The tag and lapse instant survive other refusals, so a later update can still modify the
        // publication. refresh_at was cleared when the request started, so the timer next acts at
        // the lapse.
        default: add_event(r, Failed{status, PublishFailure::Refused}); break;
    }
    run_pending(r);
}

void on_unreachable(PublicationRecord& r, std::optional<StatusCode> status) {
    if (!r.in_flight) return;
    r.in_flight.reset();
    add_event(r, Failed{status, PublishFailure::Unreachable});
    run_pending(r);
}

void on_declined(PublicationRecord& r, StatusCode status) {
    if (!r.in_flight) return;
    r.in_flight.reset();
    add_event(r, Failed{status, PublishFailure::Refused});
    run_pending(r);
}

void run_pending(PublicationRecord& r) {
    if (!r.pending) return;
    std::optional<Document> document = std::move(r.pending->document);
    r.pending.reset();
    // No server publication exists to remove, so the removal is settled here without a request.
    if (!document && !r.entity_tag) {
        r.document.reset();
        // A removal asked again while the first was out: the publication goes once.
        if (!holds_removed(r.events)) add_event(r, Removed{});
        return;
    }
    update(r, std::move(document));
}

void send_publish(Agent& agent, PublicationHandle publication, Instant now) {
    auto found = agent.publications.find(publication);
    if (found == agent.publications.end()) return;
    PublicationRecord& r = found->second;
    while (!r.queue.empty()) {
        // Taken out of the queue before sending, because a failure below can append the pending
        // change to that same queue.
        PublishRequest next = std::move(r.queue.front());
        r.queue.erase(r.queue.begin());
        const agent::AccountRecord* a = r.account ? accounts::find(agent, *r.account) : nullptr;
        bool sent_ok = false;
        // An account that is gone or not yet located is treated like a failed send, so the
        // application still gets an outcome.
        if (a != nullptr && a->located && a->server_address && a->flow_transport()) {
            auto spec = builder::request_new(message::Method{message::Method::Tag::Publish}, r.target,
                                             *a->flow_transport(), *a->server_address);
            spec = builder::request_with_to(std::move(spec), "<" + std::string(r.target.text()) + ">");
            spec = builder::request_with_from(std::move(spec), accounts::name_addr(*a));
            spec = set_request_headers(std::move(spec), next);
            auto sent = a->credentials ? agent.endpoint.send_request_with_credentials(spec, *a->credentials, now)
                                       : agent.endpoint.send_request(spec, now);
            if (sent) {
                // This entry is how a later answer, which carries only its transaction, is led
                // back to the publication.
                agent.publications_by_request.insert_or_assign(
                    RequestKey{endpoint::TransactionId::Kind::NonInviteClient, *sent}, publication);
                sent_ok = true;
            }
        }
        // This may queue the pending change, which the loop then tries at once. It ends there,
        // because pending has been emptied and a second failure adds nothing to the queue.
        if (!sent_ok) on_unreachable(r, std::nullopt);
    }
    if (r.events.empty()) return;
    // Outcomes and account are taken out of the record first, since remove below may destroy it.
    Fifo<std::shared_ptr<const agent::PublicationOutcome>> outcomes = std::move(r.events);
    r.events.clear();
    const AccountId account = r.account.value_or(0);
    const bool gone = holds_removed(outcomes);
    // A document published after the removal may already be on its way as a
    // new Initial: the record then lives on to follow it, or its answer and
    // refreshes would be lost and the server left holding an orphan.
    if (gone && !r.in_flight && !r.pending) remove(agent, publication);  // r is gone from here on
    for (auto& o : outcomes) agent.events.push(agent::ev::Publication{publication, account, std::move(o)});
}

void remove(Agent& agent, PublicationHandle publication) {
    agent.publications.erase(publication);
    agent.publications_by_request.erase_owner(publication);
}

void rebind_request(Agent& agent, PublicationHandle publication, const RequestKey& old_key,
                    const RequestKey& new_key) {
    agent.publications_by_request.erase(old_key);
    agent.publications_by_request.insert_or_assign(new_key, publication);
    // in_flight stays as it is: it is the same request under a new transaction. Clearing the
    // challenge fields takes it off the list of requests waiting for credentials.
    if (auto found = agent.publications.find(publication); found != agent.publications.end()) {
        found->second.challenge_marker.reset();
        found->second.pending_key.reset();
    }
}

std::optional<PublicationHandle> presence_publication(const Agent& agent, AccountId account) {
    for (const auto& [h, r] : agent.publications) {
        if (r.presence && r.account == account) return h;
    }
    return std::nullopt;
}

std::vector<std::pair<PublicationHandle, RequestKey>> in_flight_list(const Agent& agent) {
    std::vector<std::pair<PublicationHandle, RequestKey>> out;
    for (const auto& [h, r] : agent.publications) {
        if (r.pending_key) out.emplace_back(h, *r.pending_key);
    }
    return out;
}

std::optional<Instant> next_instant(const PublicationRecord& r) { return agent::publication_earliest(r); }


void run_due(Agent& agent, Instant now) {
    // The due handles are gathered before any is handled, because the loop changes deadlines and
    // can erase records. Sorting makes the order follow the handles.
    std::vector<PublicationHandle> due = agent.publications.due(now);
    std::sort(due.begin(), due.end());
    for (PublicationHandle h : due) {
        auto found = agent.publications.find(h);
        if (found == agent.publications.end()) continue;
        on_timer(found->second, now);
        send_publish(agent, h, now);
    }
}

// For 3600 s the candidates are 1800, 3570 and 3060, giving 3060. For 60 s, 30 s ahead of the
// lapse gives 30, and for 40 s the half, 20, wins over 10. Lifetimes of 0 and 1 give 1, so a
// refresh is never due at once.
std::uint64_t refresh_interval(std::uint64_t g) noexcept {
    const std::uint64_t less_30 = g < 30 ? 0 : g - 30;
    // 85 % rounded down, without overflow for the largest lifetimes.
    const std::uint64_t share = g / 100 * 85 + g % 100 * 85 / 100;
    return std::max<std::uint64_t>({g / 2, std::min(less_30, share), 1});
}

std::optional<std::string> read_entity_tag(const RawMessage& response) {
    const auto value = message::header_value(response, builder::header_name_of("SIP-ETag"));
    if (!value) return std::nullopt;
    std::string_view v = *value;
    while (!v.empty() && is_trim(v.front())) v.remove_prefix(1);
    while (!v.empty() && is_trim(v.back())) v.remove_suffix(1);
    // A tag that is too long or has a blank inside is rejected whole, not cut, since a changed tag
    // would no longer match the server's.
    if (v.empty() || v.size() > kMaxEntityTag || !message::header::is_token(v)) return std::nullopt;
    return std::string(v);
}

}  // namespace brenvo::publish

namespace brenvo::agent {
namespace {

DocumentError::Kind document_kind(PresenceError::Kind k) noexcept {
    switch (k) {
        case PresenceError::Kind::Malformed: return DocumentError::Kind::Malformed;
        case PresenceError::Kind::Refused: return DocumentError::Kind::Refused;
        case PresenceError::Kind::TooLarge: return DocumentError::Kind::TooLarge;
        case PresenceError::Kind::NotUtf8: return DocumentError::Kind::NotUtf8;
        case PresenceError::Kind::NotPresence: return DocumentError::Kind::NotTheDocument;
        case PresenceError::Kind::Unwritable: return DocumentError::Kind::Unwritable;
    }
    // Reached only by a value outside the enumerators.
    return DocumentError::Kind::Unwritable;
}

}  // namespace

Result<PublicationHandle, UaError> publish_presence(Agent& agent, AccountId account, const brenvo::Presence& presence,
                                                    Instant now) {
    // The account and the document are both checked before any record is touched, so a failure
    // here leaves an existing publication as it was.
    if (accounts::find(agent, account) == nullptr) return fail(UaError{UaError::NoSuchAccount{}});
    auto written = presence::write(presence);
    if (!written) {
        const PresenceError& e = written.error();
        PresenceDocumentError unwritable{DocumentError{document_kind(e.kind), std::string(e.text)}};
        return fail(UaError{UaError::Publish{PublishError{std::move(unwritable)}}});
    }
    std::optional<PublicationHandle> handle = publish::presence_publication(agent, account);
    if (!handle) {
        auto made = publish::create(agent, account, "presence", std::nullopt, publish::kDefaultExpiry, true);
        if (!made) return made;
        handle = *made;
    }
    publish::update(agent.publications.at(*handle),
                    Document{"application/pidf+xml", SharedBytes(as_bytes(*written))});
    publish::send_publish(agent, *handle, now);
    pump_endpoint(agent, now);
    // The handle is returned even when the request could not be sent; that failure arrives as a
    // Publication event.
    return *handle;
}

Result<void, UaError> unpublish_presence(Agent& agent, PublicationHandle publication, Instant now) {
    auto found = agent.publications.find(publication);
    if (found == agent.publications.end()) return fail(UaError{UaError::NoSuchPublication{}});
    PublicationRecord& r = found->second;
    // With a request out but no tag yet, the removal waits as pending, since the answer may still
    // create a publication on the server.
    if (r.entity_tag || r.in_flight) {
        publish::update(r, std::nullopt);
        publish::send_publish(agent, publication, now);
    } else {
        // Copied before remove, which destroys the record that r refers to.
        const AccountId account = r.account.value_or(0);
        publish::remove(agent, publication);
        agent.events.push(ev::Publication{
            publication, account,
            std::make_shared<const PublicationOutcome>(PublicationOutcome{publish::Removed{}})});
    }
    pump_endpoint(agent, now);
    return {};
}

}  // namespace brenvo::agent
