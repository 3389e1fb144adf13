/*
 * Renders a snapshot of accounts, calls, media sessions and counters as readable text, adds a
 * section supplied by the caller, then pseudonymises the whole and cuts it to a byte budget.
 * engine_state_dump drives this: write_list limits how many items each list shows, the word
 * functions turn state numbers into text, and cut_to_budget runs last on the finished result.
 */
#include "diag/engine_state.h"

#include <array>
#include <iterator>

#include <fmt/format.h>

#include "diag/redact.h"

namespace brenvo::diag {

namespace {

// The state number is the index here, so the words must stay in the order of those numbers; the
// same holds for the call words below.
constexpr std::array<std::string_view, 10> kRegistrationWords = {
    "idle",       "registering", "registered",   "refreshing", "unverified",
    "retrying",   "unregistered", "failed",      "restored",   "not registering"};
constexpr std::array<std::string_view, 8> kCallWords = {"calling",   "incoming",   "ringing",     "early media",
                                                        "confirmed", "consulting", "terminating", "terminated"};

// Accepts a missing or out-of-range number, so an unexpected state gives "unknown" instead of a
// read past the table. For registrations 9 is the last valid index and 10 already falls back.
template <std::size_t N>
std::string_view word(const std::array<std::string_view, N>& words, std::optional<std::uint8_t> index) noexcept {
    if (!index || *index >= N) {
        return "unknown";
    }
    return words[*index];
}

// The heading gives the full count even when fewer items are shown. The callback appends one
// item's text without indent or newline, as both are added here.
template <class T, class F>
void write_list(std::string& out, std::string_view heading, const std::vector<T>& items, F&& line) {
    fmt::format_to(std::back_inserter(out), "{}: {}\n", heading, items.size());
    const std::size_t shown = items.size() < kStateListLines ? items.size() : kStateListLines;
    for (std::size_t i = 0; i < shown; ++i) {
        out += "  ";
        line(items[i]);
        out.push_back('\n');
    }
    if (items.size() > kStateListLines) {
        fmt::format_to(std::back_inserter(out), "  ... and {} more\n", items.size() - kStateListLines);
    }
}

// UTF-8 continuation bytes have the form 10xxxxxx. In the pair C3 A9, A9 masked with C0 gives 80
// and matches, while C3 gives C0 and does not.
bool is_continuation(char c) noexcept { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string_view registration_state_word(std::optional<std::uint8_t> index) noexcept {
    return word(kRegistrationWords, index);
}

std::string_view call_state_word(std::optional<std::uint8_t> index) noexcept { return word(kCallWords, index); }

std::string cut_to_budget(std::string text, std::size_t budget) {
    if (text.size() <= budget) {
        return text;
    }
    // With no room even for the mark the result is empty, which also keeps the subtraction below
    // from wrapping around.
    if (budget < kTruncatedMark.size()) {
        return {};
    }
    // text[keep] is the first byte to be dropped, and it exists because the text is longer than
    // the budget. If a two-byte character occupies bytes 4 and 5 and keep is 5, byte 5 is a
    // continuation, so keep drops to 4 and the whole character goes.
    std::size_t keep = budget - kTruncatedMark.size();
    // Back off to a character boundary (the text is UTF-8: pseudonymised output is).
    while (keep > 0 && is_continuation(text[keep])) {
        --keep;
    }
    text.resize(keep);
    text += kTruncatedMark;
    return text;
}

std::string engine_state_dump(const EngineStateInputs& inputs, std::string_view stack_section, redact::Redactor& redactor,
                              std::size_t budget) {
    std::string out = "brenvo engine state\n";
    // The iterator refers to the string, not to a position in it, so writes through it can be
    // mixed freely with out += and both append at the end.
    auto it = std::back_inserter(out);
    write_list(out, "accounts", inputs.accounts, [&](const AccountState& a) {
        fmt::format_to(it, "account {}: {}, {}", a.account, registration_state_word(a.registration), a.aor);
    });
    write_list(out, "calls", inputs.calls, [&](const CallState& c) {
        fmt::format_to(it, "call {}: {}", c.call, call_state_word(c.state));
        if (c.media_address) {
            fmt::format_to(it, ", media at {}", *c.media_address);
        }
    });
    write_list(out, "media sessions", inputs.media, [&](const MediaState& m) {
        fmt::format_to(it, "call {}: ", m.call);
        // A session without figures still gets a line, so the number of entries agrees with the
        // heading.
        if (const auto* f = std::get_if<MediaFigures>(&m.media)) {
            fmt::format_to(it, "{} to {}, sent {}, received {}, lost {}", f->codec, f->peer, f->sent, f->received, f->lost);
        } else {
            out += "busy on another thread, not waited for";
        }
    });
    const HealthCounters& c = inputs.counters;
    // The totals are summed from the same counters that are printed in brackets after them, so a
    // new failure or ending reason has to be added both here and in the text below.
    const std::uint64_t reg_failed = c.registrations_failed_rejected + c.registrations_failed_bad_credentials +
                                     c.registrations_failed_unreachable + c.registrations_failed_redirected;
    const std::uint64_t calls_ended = c.calls_ended_local_hangup + c.calls_ended_remote_hangup + c.calls_ended_refused +
                                      c.calls_ended_cancelled + c.calls_ended_unreachable + c.calls_ended_fork_lost +
                                      c.calls_ended_abandoned + c.calls_ended_expired;
    fmt::format_to(it, "counters: registrations attempted {}, succeeded {}, failed {}", c.registrations_attempted,
                   c.registrations_succeeded, reg_failed);
    fmt::format_to(it, " (rejected {}, bad credentials {}, unreachable {}, redirected {})", c.registrations_failed_rejected,
                   c.registrations_failed_bad_credentials, c.registrations_failed_unreachable,
                   c.registrations_failed_redirected);
    fmt::format_to(it, "; calls ended {}", calls_ended);
    fmt::format_to(it,
                   " (local hangup {}, remote hangup {}, refused {}, cancelled {}, unreachable {}, fork lost {}, abandoned {}, "
                   "expired {})",
                   c.calls_ended_local_hangup, c.calls_ended_remote_hangup, c.calls_ended_refused, c.calls_ended_cancelled,
                   c.calls_ended_unreachable, c.calls_ended_fork_lost, c.calls_ended_abandoned, c.calls_ended_expired);
    fmt::format_to(it, "; media gaps {}; jitter buffer events {}; stream transport wanted {}; active calls {}\n",
                   c.media_gaps, c.jitter_buffer_events, c.stream_transport_wanted, c.active_calls);
    // Added before the last step so that the caller's section is pseudonymised and counted against
    // the budget like the rest. Coming last, it is also the first part to be lost when the text is
    // too long.
    out += stack_section;
    // The cut comes after pseudonymising because replacements can change the length, and the
    // budget applies to the text that is returned.
    return cut_to_budget(redact::pseudonymize_text(out, redactor), budget);
}

}  // namespace brenvo::diag
