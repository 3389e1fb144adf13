/*
 * Keeps bounded diagnostic histories, one per Call-ID plus a general one for decisions without a
 * Call-ID. record_decision() picks or creates the record and push_entry() stamps and stores the
 * entry. Both limits discard the oldest first and count what was lost. The recorder's clock has to
 * be set beforehand, as decisions made without it are ignored.
 */
#include "core/endpoint/decision.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/saturating.h"

namespace brenvo::diag {

namespace {

// Indexed by the enumerator's numeric value, so the order here must match DecisionKind. A kind
// added in the middle of the enum needs its name at the same place.
constexpr std::array<std::string_view, 30> kKindNames = {
    "transport.selected",
    "transport.promoted.size",
    "transport.refused.size",
    "transport.kept.datagram",
    "transport.compacted.size",
    "transport.lost",
    "transport.flow.dead",
    "request.sent",
    "request.retransmitted",
    "request.refused.overload",
    "request.refused.malformed",
    "request.refused.dialog",
    "request.refused.unreadable",
    "message.dropped.unreadable",
    "response.sent",
    "response.retransmitted",
    "transaction.unacknowledged",
    "request.answered.timeout",
    "dialog.fork.dropped",
    "auth.challenge.received",
    "auth.challenge.answered",
    "auth.challenge.declined",
    "dialog.created",
    "dialog.destroyed",
    "failure.refused",
    "failure.timeout",
    "failure.transport",
    "registration.service_route.ignored",
    "registration.gruu.ignored",
    "registration.associated_uri.ignored",
};

std::uint64_t effective(std::uint32_t configured, std::uint64_t fallback) noexcept {
    return configured == 0 ? fallback : configured;
}

// The general record has no Call-ID and so matches nothing. Sizes are compared first, and empty
// ids skip memcmp, which must not be given a null pointer even for zero bytes.
bool same_call_id(const DiagnosticRecord& record, ByteView call_id) noexcept {
    if (!record.call_id) {
        return false;
    }
    const std::string& id = **record.call_id;
    return id.size() == call_id.size() && (id.empty() || std::memcmp(id.data(), call_id.data(), id.size()) == 0);
}

}  // namespace

std::string_view decision_kind_name(DecisionKind kind) noexcept { return kKindNames[static_cast<std::uint8_t>(kind)]; }

DiagnosticRecorder::DiagnosticRecorder(std::uint32_t decisions, std::uint32_t records)
    : entry_limit(effective(decisions, kDefaultEntries)), record_limit(effective(records, kDefaultRecords)) {
    // Records for single calls get the same limit when record_decision creates them.
    general.limit = entry_limit;
}

void push_entry(DiagnosticRecord& record, Instant now, DiagnosticEntry entry) {
    if (record.limit == 0) {
        sat_inc(record.dropped);
        return;
    }
    if (!record.first_time) {
        record.first_time = now;
    }
    // Elapsed time counts from the first entry ever pushed, even after that entry has been
    // discarded. A clock reading before it gives zero instead of a negative span.
    entry.elapsed = now > *record.first_time ? now.duration_since(*record.first_time) : Duration();
    // Room is made before the push: with a limit of 3 and three entries held, the oldest goes,
    // dropped rises by one and the new entry is the third.
    while (record.entries.size() >= record.limit) {
        record.entries.pop_front();
        sat_inc(record.dropped);
    }
    record.entries.push_back(std::move(entry));
}

void record_decision(DiagnosticRecorder& recorder, std::optional<ByteView> call_id, DiagnosticEntry entry) {
    if (!recorder.now) {
        return;
    }
    const Instant now = *recorder.now;
    if (!call_id) {
        push_entry(recorder.general, now, std::move(entry));
        return;
    }
    if (recorder.record_limit == 0) {
        sat_inc(recorder.records_dropped);
        return;
    }
    auto& list = recorder.records;
    auto found = std::find_if(list.begin(), list.end(), [&](const DiagnosticRecord& r) { return same_call_id(r, *call_id); });
    if (found != list.end()) {
        // Most recently used goes last.
        list.splice(list.end(), list, found);
    } else {
        // The front is the record that has gone longest without a decision. With a limit of 2 and
        // calls A and B held, a decision for A reorders them to B, A, and a new call C then evicts
        // B.
        while (list.size() >= recorder.record_limit) {
            list.pop_front();
            sat_inc(recorder.records_dropped);
        }
        DiagnosticRecord fresh;
        fresh.call_id = std::make_shared<const std::string>(as_text(*call_id));
        fresh.limit = recorder.entry_limit;
        list.push_back(std::move(fresh));
    }
    // Both branches leave the wanted record at the back.
    push_entry(list.back(), now, std::move(entry));
}

// Reading does not count as use, so the eviction order stays as it was. The pointer holds until
// that record is evicted, because splicing a list does not move its elements in memory.
const DiagnosticRecord* find_record(const DiagnosticRecorder& recorder, ByteView call_id) noexcept {
    for (const DiagnosticRecord& r : recorder.records) {
        if (same_call_id(r, call_id)) {
            return &r;
        }
    }
    return nullptr;
}

}  // namespace brenvo::diag
