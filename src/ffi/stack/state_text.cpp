/*
 * Builds a plain-text report of a stack in two stages, so that gathering and formatting can happen
 * at different times. The first stage copies counters, transports, recent errors and an engine
 * snapshot out of the stack and needs its locks; the second turns those parts into pseudonymised
 * text and reads nothing from the stack but the key. A caller can run both stages at once or keep
 * the first stage's parts in a cache whose closure runs the second.
 */
#include "ffi/stack/state_text.h"

#include <iterator>

#include <fmt/format.h>

#include "diag/engine_state.h"
#include "diag/pseudonym.h"
#include "engine/engine.h"
#include "ffi/stack/stack.h"
#include "ffi/status.h"

namespace brenvo::stack {
namespace {

// Zero and numbers above 5 both read "off", so a stack without a log sink, passed in as 0, prints
// the same as one whose log is turned off.
std::string_view level_name(std::uint32_t level) {
    switch (level) {
        case 1: return "error";
        case 2: return "warn";
        case 3: return "info";
        case 4: return "debug";
        case 5: return "trace";
        default: return "off";
    }
}

std::string body_lines(const Stack& s, const ffi::LastErrorRing::State& ring) {
    std::string out;
    out.reserve(512);
    auto it = std::back_inserter(out);
    fmt::format_to(it, "transports: {}\n", s.transports.size());
    for (const auto& [number, protocol] : s.transports) {
        fmt::format_to(it, "  transport {}: {}\n", number, transport::protocol_name(protocol));
    }
    // The two dropped figures come from counters, while the waiting one is the farewell queue's
    // length at this moment.
    fmt::format_to(it, "queues: events dropped {}, farewells dropped {}, farewells waiting {}\n", s.events_dropped,
                   s.farewells_dropped, s.farewells.size());
    const endpoint::Counters& c = s.agent.endpoint.counters();
    fmt::format_to(it,
                   "signalling: requests retransmitted {}, responses retransmitted {}, transactions timed out {}, "
                   "refused at a limit {}\n",
                   c.requests_retransmitted, c.responses_retransmitted, c.transactions_timed_out,
                   c.requests_refused_at_limit);
    if (const auto& range = s.ports.range()) {
        fmt::format_to(it, "rtp ports: {}..{}, {} pairs, {} reserved\n", range->min, range->max, s.ports.pairs(),
                       s.ports.reserved());
    } else {
        out += "rtp ports: any, chosen by the application\n";
    }
    const std::uint32_t level = s.log ? s.log->level() : 0;
    fmt::format_to(it, "log: {}, {} lines suppressed\n", level_name(level), s.log ? s.log->dropped_total() : 0);
    fmt::format_to(it, "last errors: {}\n", ring.count);
    for (std::size_t i = 0; i < ring.count; ++i) {
        const ffi::LastErrorEntry& e = ring.at(i);
        // A status code without a row gives a null name, and fmt throws on a null C string, so an
        // empty string stands in.
        const char* name = status::text(e.status);
        fmt::format_to(it, "  at {} ms, {}: {}\n", e.time_ms, name != nullptr ? name : "", e.message);
    }
    return out;
}

}  // namespace

StateTextParts take_state_text_parts(Stack& s, const ffi::LastErrorRing::State& ring) {
    StateTextParts parts;
    parts.header = fmt::format("stack {}, taken at {} ms with the stack held\n", s.self, s.last_now_ms);
    engine::agent::UserAgentView view(s.agent);
    // The snapshot is stamped with the same last_now_ms that the header prints, so the two agree
    // on when the state was taken.
    parts.engine = engine::state_dump_inputs(engine::state_snapshot(s.engine, view, time_stamp(s, s.last_now_ms)));
    parts.stack_section = body_lines(s, ring);
    return parts;
}

std::string render_state_text(const StateTextParts& parts, const SecretBytes& pseudonym_key) {
    // The header counts against the budget: one of 60 bytes leaves 16383 - 60 = 16323 for the
    // dump. A header past the budget leaves 0, as the unsigned subtraction would otherwise wrap to
    // a huge number.
    const std::size_t budget =
        parts.header.size() >= kStateTextBudget + 1 ? 0 : kStateTextBudget - parts.header.size();
    auto redactor = diag::redact::new_redactor(pseudonym_key.clone());
    return parts.header + diag::engine_state_dump(parts.engine, parts.stack_section, redactor, budget);
}

std::string build_state_text(Stack& s, const ffi::LastErrorRing::State& ring) {
    return render_state_text(take_state_text_parts(s, ring), s.settings.pseudonym_key);
}

ffi::StateTextCache state_text_snapshot(Stack& s, const ffi::LastErrorRing::State& ring) {
    // The key lives as long as the stack, and the cache lives in the stack.
    const SecretBytes* key = &s.settings.pseudonym_key;
    // The parts are captured by value, so changes to the stack after this call don't alter the
    // text rendered from them.
    return ffi::StateTextCache(
        [parts = take_state_text_parts(s, ring), key]() { return render_state_text(parts, *key); }, s.last_now_ms);
}

}  // namespace brenvo::stack
