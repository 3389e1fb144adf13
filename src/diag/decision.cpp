#include "diag/decision.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

#include "base/saturating.h"
#include "diag/json.h"

namespace brenvo::diag {

namespace {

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

bool same_call_id(const DiagnosticRecord& record, ByteView call_id) noexcept {
    if (!record.call_id) {
        return false;
    }
    const std::string& id = **record.call_id;
    return id.size() == call_id.size() && (id.empty() || std::memcmp(id.data(), call_id.data(), id.size()) == 0);
}

void write_entry_json(std::string& out, const DiagnosticEntry& e) {
    // Whole microseconds; a Duration never exceeds int64 nanoseconds, so this cannot overflow.
    const std::int64_t ns = e.elapsed.nanos() < 0 ? 0 : e.elapsed.nanos();
    fmt::format_to(std::back_inserter(out), "{{\"at_us\":{},\"reason\":", ns / 1000);
    write_json_string(out, decision_kind_name(e.kind));
    if (e.message) {
        out += ",\"direction\":";
        out += e.message->outgoing ? "\"out\"" : "\"in\"";
        if (const auto* status = std::get_if<std::uint16_t>(&e.message->subject)) {
            fmt::format_to(std::back_inserter(out), ",\"status\":{}", *status);
        } else {
            out += ",\"method\":";
            write_json_string(out, std::get<std::string>(e.message->subject));
        }
        fmt::format_to(std::back_inserter(out), ",\"bytes\":{}", e.message->bytes);
    }
    if (e.address) {
        out += ",\"address\":";
        write_json_string(out, e.address->to_string());
    }
    if (e.protocol) {
        out += ",\"protocol\":";
        write_json_string(out, transport::protocol_name(*e.protocol));
    }
    if (e.size_limit) {
        fmt::format_to(std::back_inserter(out), ",\"size\":{},\"limit\":{}", e.size_limit->size, e.size_limit->limit);
    }
    out.push_back('}');
}

}  // namespace

std::string_view decision_kind_name(DecisionKind kind) noexcept { return kKindNames[static_cast<std::uint8_t>(kind)]; }

DiagnosticRecorder::DiagnosticRecorder(std::uint32_t decisions, std::uint32_t records)
    : entry_limit(effective(decisions, kDefaultEntries)), record_limit(effective(records, kDefaultRecords)) {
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
    entry.elapsed = now > *record.first_time ? now.duration_since(*record.first_time) : Duration();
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
        std::rotate(found, found + 1, list.end());
    } else {
        while (list.size() >= recorder.record_limit) {
            list.erase(list.begin());
            sat_inc(recorder.records_dropped);
        }
        DiagnosticRecord fresh;
        fresh.call_id = std::make_shared<const std::string>(as_text(*call_id));
        fresh.limit = recorder.entry_limit;
        list.push_back(std::move(fresh));
    }
    push_entry(list.back(), now, std::move(entry));
}

const DiagnosticRecord* find_record(const DiagnosticRecorder& recorder, ByteView call_id) noexcept {
    for (const DiagnosticRecord& r : recorder.records) {
        if (same_call_id(r, call_id)) {
            return &r;
        }
    }
    return nullptr;
}

void write_record_json(std::string& out, const DiagnosticRecord& record) {
    out += "{\"call_id\":";
    if (record.call_id) {
        write_json_string(out, as_bytes(std::string_view(**record.call_id)));
    } else {
        out += "null";
    }
    fmt::format_to(std::back_inserter(out), ",\"dropped\":{},\"decisions\":[", record.dropped);
    bool first = true;
    for (const DiagnosticEntry& e : record.entries) {
        if (!first) {
            out.push_back(',');
        }
        first = false;
        write_entry_json(out, e);
    }
    out += "]}";
}

std::string record_json(const DiagnosticRecord& record) {
    std::string out;
    write_record_json(out, record);
    return out;
}

std::string diagnostics_json(const DiagnosticRecorder& recorder) {
    std::string out = fmt::format("{{\"records_dropped\":{},\"records\":[", recorder.records_dropped);
    write_record_json(out, recorder.general);
    for (const DiagnosticRecord& r : recorder.records) {
        out.push_back(',');
        write_record_json(out, r);
    }
    out += "]}";
    return out;
}

}  // namespace brenvo::diag
