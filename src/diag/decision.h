#pragma once
// Per-call diagnostic records written out as JSON. The records and the
// recorder are the endpoint's (core/endpoint/decision.h); this module writes them.

#include <string>

#include "core/endpoint/decision.h"

namespace brenvo::diag {

// {"records_dropped":N,"records":[general, then each record least recently used first]}
std::string diagnostics_json(const DiagnosticRecorder& recorder);
// One record's JSON object, appended to `out`.
void write_record_json(std::string& out, const DiagnosticRecord& record);
std::string record_json(const DiagnosticRecord& record);

}  // namespace brenvo::diag
