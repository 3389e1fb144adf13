// A publication's answer from a presence server: arbitrary bytes after
// "SIP/2.0 " are read as the final response to a PUBLISH of the kind the first
// byte picks (with or without an entity tag held, with or without a pending
// change). Checks: nothing crashes; a kept entity tag is 1 to 128 token
// characters; nothing is refreshed without one; a request out is never lost
// track of; the outcome queue stays bounded; the timers that follow keep these.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/message/header_name.h"
#include "core/message/parser.h"
#include "ua/publish.h"

namespace {

using namespace brenvo;
using namespace brenvo::agent;

void check(bool ok) {
    if (!ok) std::abort();
}

void check_record(const PublicationRecord& r) {
    if (r.entity_tag) {
        check(!r.entity_tag->empty() && r.entity_tag->size() <= publish::kMaxEntityTag);
        check(message::header::is_token(*r.entity_tag));
    }
    if (r.refresh_at) check(r.entity_tag.has_value());
    check(r.events.size() <= publish::kMaxOutcomes);
    // Every request made is the one in flight.
    check(r.queue.size() <= 1);
    if (!r.queue.empty()) check(r.in_flight.has_value() && r.in_flight->kind == r.queue.front().kind);
    for (const PublishRequest& q : r.queue) {
        if (q.kind != PublishKind::Initial) check(q.if_match.has_value());
        if (q.kind == PublishKind::Remove) check(q.expires == Duration::zero() && !q.body);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t pick = data[0];
    std::string text = "SIP/2.0 ";
    text.append(reinterpret_cast<const char*>(data + 1), size - 1);
    std::vector<message::HeaderSpan> spans;
    auto parsed = message::parse(as_bytes(text), spans);
    if (!parsed || parsed->is_request()) return 0;

    PublicationRecord r;
    r.event = "presence";
    const Document doc{"application/pidf+xml", SharedBytes(as_bytes("<presence/>"))};
    const auto kind = static_cast<PublishKind>(pick & 3);
    std::optional<std::string> tag;
    if (kind != PublishKind::Initial) tag = "held";
    r.entity_tag = tag;
    if (kind == PublishKind::Initial || kind == PublishKind::Modify) r.document = doc;
    const std::optional<Document> body =
        kind == PublishKind::Initial || kind == PublishKind::Modify ? std::optional<Document>(doc) : std::nullopt;
    publish::start_request(r, kind, tag, body);
    r.queue.clear();  // handed to the endpoint
    if (pick & 4) r.pending = PublicationRecord::PendingUpdate{(pick & 8) ? std::optional<Document>(doc) : std::nullopt};

    const Instant now = Instant::from_millis(1000);
    const bool final_response = parsed->response()->code.value >= 200;
    publish::on_response(r, *parsed, now);
    check_record(r);
    if (final_response) {
        // Answered: nothing waits any more unless a new request was started for it.
        check(r.in_flight.has_value() == !r.queue.empty());
    }
    r.queue.clear();
    r.in_flight.reset();
    for (std::uint64_t s : {1ULL, 3600ULL, 1ULL << 33}) {
        publish::on_timer(r, now.saturating_add(Duration::from_secs(static_cast<std::int64_t>(s))));
        check_record(r);
        r.queue.clear();
        r.in_flight.reset();
    }
    return 0;
}
