/*
 * Serialises diagnostic records to compact JSON by appending to one string, without building a
 * document tree. diagnostics_json writes the recorder's general record and then the others through
 * write_record_json, which in turn writes each entry. Punctuation and keys are literals, while
 * text values go through write_json_string.
 */
#include "diag/decision.h"

#include <iterator>

#include <fmt/format.h>

#include "diag/json.h"

namespace brenvo::diag {

namespace {

// Optional parts that are absent leave out their keys altogether, so a reader must not expect
// every key in each entry.
void write_entry_json(std::string& out, const DiagnosticEntry& e) {
    // Whole microseconds; a Duration never exceeds int64 nanoseconds, so this cannot overflow.
    const std::int64_t ns = e.elapsed.nanos() < 0 ? 0 : e.elapsed.nanos();
    // Negative times have become 0, and the division drops the remainder: 1234567 ns is written as
    // 1234. The doubled brace is fmt's escape for a single one.
    fmt::format_to(std::back_inserter(out), "{{\"at_us\":{},\"reason\":", ns / 1000);
    write_json_string(out, decision_kind_name(e.kind));
    if (e.message) {
        out += ",\"direction\":";
        out += e.message->outgoing ? "\"out\"" : "\"in\"";
        // The subject holds either a numeric status or a method name, so an entry has one of these
        // two keys, never both.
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

void write_record_json(std::string& out, const DiagnosticRecord& record) {
    out += "{\"call_id\":";
    if (record.call_id) {
        write_json_string(out, as_bytes(std::string_view(**record.call_id)));
    } else {
        // Unlike the optional parts of an entry, call_id is always present, with null when the
        // record has none.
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
    // The general record is written unconditionally, so every record after it can simply be
    // preceded by a comma and an empty list still gives valid JSON.
    write_record_json(out, recorder.general);
    for (const DiagnosticRecord& r : recorder.records) {
        out.push_back(',');
        write_record_json(out, r);
    }
    out += "]}";
    return out;
}

}  // namespace brenvo::diag
