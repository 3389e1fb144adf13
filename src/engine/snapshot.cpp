// What the stack's state text and the engine state dump print about accounts,
// calls, media and counters. Each call's media is locked in turn, one at a
// time, only to read its statistics.

#include <array>
#include <mutex>

#include "engine/engine.h"

namespace brenvo::engine {

namespace {

// A far address the stream has no value for reads as 0.0.0.0:0.
bool is_known(const SocketAddress& address) noexcept { return address.port() != 0 || !address.ip().is_unspecified(); }

// BrenvoRegistrationState 1..10 in the order of the dump's state words.
std::optional<std::uint8_t> registration_word(std::uint8_t state) noexcept {
    // Indexed by state minus one. States 1 to 4 give 0 to 3, but state 8 gives 4, which pushes
    // states 5, 6 and 7 to 5, 6 and 7; states 9 and 10 give 8 and 9.
    constexpr std::array<std::uint8_t, 10> kWordOf = {0, 1, 2, 3, 5, 6, 7, 4, 8, 9};
    // The lower bound matters as much as the upper: state 0 would make the unsigned index wrap far
    // past the table.
    if (state < 1 || state > kWordOf.size()) {
        return std::nullopt;
    }
    return kWordOf[state - 1U];
}

// BrenvoCallState 1..8 in the order of the dump's state words.
std::optional<std::uint8_t> call_word(std::uint8_t state) noexcept {
    if (state < 1 || state > 8) {
        return std::nullopt;
    }
    // These states already stand in the dump's order, so only the base shifts: 1 becomes 0 and 8
    // becomes 7.
    return static_cast<std::uint8_t>(state - 1U);
}

}  // namespace

// Gathers raw state numbers and figures by value; account texts are held through shared pointers.
// Turning states into dump words is left to state_dump_inputs, which then needs neither the engine
// nor a media lock.
EngineStateSnapshot state_snapshot(const Engine& engine, const agent::AgentView& agent, Instant now) {
    EngineStateSnapshot out;
    for (const std::uint32_t account : agent.account_handles()) {
        std::shared_ptr<const std::string> text = agent.account_text(account);
        // An account without a text gets an empty one, so every account entry made here carries a
        // non-null pointer.
        if (!text) {
            text = std::make_shared<const std::string>();
        }
        out.accounts.push_back(SnapshotAccount{std::move(text), account, agent.registration_state(account)});
    }
    for (const std::uint32_t call : agent.call_handles()) {
        SnapshotCall entry{std::nullopt, call, agent.call_state(call)};
        // The address stays empty when the call has no set-up record, or when its record names no
        // local media yet.
        if (const auto record = engine.setup_records.find(call); record != engine.setup_records.end()) {
            entry.media_address = record->second.local_media;
        }
        out.calls.push_back(entry);
    }
    // Walks the engine's media map, not the agent's call handles, so a call without media is
    // listed among the calls but has no media entry.
    for (const auto& [call_id, shared] : engine.calls) {
        if (!shared) {
            continue;
        }
        call_media::CallMedia& media = *shared;
        SnapshotMedia entry;
        entry.call = call_id;
        {
            // One hold of the lock covers the statistics and the addresses, so they describe the
            // same moment. It is released before the entry is appended.
            std::lock_guard<std::mutex> guard(media.mutex);
            const call_media::StreamStatistics stats = call_media::statistics(media, now);
            // A recorded RTP source wins over the stream's configured remote address. With neither
            // known, the entry's remote stays empty.
            if (media.stream.rtp_source) {
                entry.remote = *media.stream.rtp_source;
            } else if (is_known(media.stream.remote)) {
                entry.remote = media.stream.remote;
            }
            entry.packets_sent = stats.packets_sent;
            entry.packets_received = stats.quality.received;
            entry.packets_lost = stats.quality.lost;
            entry.codec = stats.codec;
        }
        out.media.push_back(entry);
    }
    out.counters = engine.counters;
    return out;
}

diag::EngineStateInputs state_dump_inputs(const EngineStateSnapshot& snapshot) {
    diag::EngineStateInputs in;
    for (const SnapshotAccount& a : snapshot.accounts) {
        // A state outside 1 to 10 yields no word, yet the account is still listed.
        in.accounts.push_back(diag::AccountState{a.account, registration_word(a.registration), a.text ? *a.text : ""});
    }
    for (const SnapshotCall& c : snapshot.calls) {
        in.calls.push_back(diag::CallState{c.call, call_word(c.state), c.media_address});
    }
    for (const SnapshotMedia& m : snapshot.media) {
        diag::MediaFigures figures;
        figures.codec = codec_log_name(m.codec);
        // The figures need an address, so an unknown peer becomes a default-constructed one.
        figures.peer = m.remote.value_or(SocketAddress());
        figures.sent = m.packets_sent;
        figures.received = m.packets_received;
        figures.lost = m.packets_lost;
        in.media.push_back(diag::MediaState{m.call, figures});
    }
    const EngineCounters& c = snapshot.counters;
    // A reference into the result, so each assignment below fills the returned value. The copy
    // goes field by field: a counter added to the engine reaches the dump only with its own line
    // here.
    diag::HealthCounters& h = in.counters;
    h.registrations_attempted = c.registrations_attempted;
    h.registrations_succeeded = c.registrations_succeeded;
    h.registrations_failed_rejected = c.registrations_failed_rejected;
    h.registrations_failed_bad_credentials = c.registrations_failed_bad_credentials;
    h.registrations_failed_unreachable = c.registrations_failed_unreachable;
    h.registrations_failed_redirected = c.registrations_failed_redirected;
    h.calls_ended_local_hangup = c.calls_ended_local_hangup;
    h.calls_ended_remote_hangup = c.calls_ended_remote_hangup;
    h.calls_ended_refused = c.calls_ended_refused;
    h.calls_ended_cancelled = c.calls_ended_cancelled;
    h.calls_ended_unreachable = c.calls_ended_unreachable;
    h.calls_ended_fork_lost = c.calls_ended_fork_lost;
    h.calls_ended_abandoned = c.calls_ended_abandoned;
    h.calls_ended_expired = c.calls_ended_expired;
    h.media_gaps = c.media_gaps;
    h.jitter_buffer_events = c.jitter_buffer_events;
    h.stream_transport_wanted = c.stream_transport_wanted;
    // Taken from the engine's counter, not from the number of calls listed above.
    h.active_calls = c.active_calls;
    return in;
}

}  // namespace brenvo::engine
