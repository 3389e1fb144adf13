#pragma once
// The engine's part of a stack's state text: accounts, calls, media sessions
// and the health counters, joined with the stack's own section, pseudonymised
// as free text and cut to a byte budget.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/ip.h"
#include "diag/pseudonym.h"

namespace brenvo::diag {

struct AccountState {
    std::uint32_t account = 0;
    std::optional<std::uint8_t> registration;  // index of the registration state word
    std::string aor;
};

struct CallState {
    std::uint32_t call = 0;
    std::optional<std::uint8_t> state;  // index of the call state word
    std::optional<SocketAddress> media_address;
};

struct MediaFigures {
    std::string_view codec;  // the codec's name as the C interface gives it
    SocketAddress peer;
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    std::uint64_t lost = 0;
};

// The call's media object was held by another thread and was not waited for.
struct MediaBusy {};

struct MediaState {
    std::uint32_t call = 0;
    std::variant<MediaBusy, MediaFigures> media;
};

// The stack's health counters, as the counters line prints them.
struct HealthCounters {
    std::uint64_t registrations_attempted = 0;
    std::uint64_t registrations_succeeded = 0;
    std::uint64_t registrations_failed_rejected = 0;
    std::uint64_t registrations_failed_bad_credentials = 0;
    std::uint64_t registrations_failed_unreachable = 0;
    std::uint64_t registrations_failed_redirected = 0;
    std::uint64_t calls_ended_local_hangup = 0;
    std::uint64_t calls_ended_remote_hangup = 0;
    std::uint64_t calls_ended_refused = 0;
    std::uint64_t calls_ended_cancelled = 0;
    std::uint64_t calls_ended_unreachable = 0;
    std::uint64_t calls_ended_fork_lost = 0;
    std::uint64_t calls_ended_abandoned = 0;
    std::uint64_t calls_ended_expired = 0;
    std::uint64_t media_gaps = 0;
    std::uint64_t jitter_buffer_events = 0;
    std::uint64_t stream_transport_wanted = 0;
    std::uint64_t active_calls = 0;
};

// Collected by the engine under the stack's lock, each list in ascending number.
struct EngineStateInputs {
    std::vector<AccountState> accounts;
    std::vector<CallState> calls;
    std::vector<MediaState> media;
    HealthCounters counters;
};

inline constexpr std::size_t kStateListLines = 32;
inline constexpr std::string_view kTruncatedMark = "\n[truncated]\n";

// "idle" … "not registering" and "calling" … "terminated"; "unknown" for an
// index outside the list.
std::string_view registration_state_word(std::optional<std::uint8_t> index) noexcept;
std::string_view call_state_word(std::optional<std::uint8_t> index) noexcept;

// The engine lines and `stack_section`, pseudonymised with `redactor` (always,
// whatever the trace setting) and cut to `budget` bytes on a character boundary.
std::string engine_state_dump(const EngineStateInputs& inputs, std::string_view stack_section, redact::Redactor& redactor,
                              std::size_t budget);

// `text` cut to `budget` bytes: unchanged when it fits; else the longest prefix of
// at most budget − 13 bytes ending on a character boundary plus kTruncatedMark;
// with a budget below the mark's length, nothing.
std::string cut_to_budget(std::string text, std::size_t budget);

}  // namespace brenvo::diag
