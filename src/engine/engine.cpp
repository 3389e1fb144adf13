/*
 * Sets up and tears down the engine's media state, works out each account's codec settings and
 * empties the hand-over queues. Account overrides are tried against the default configuration when
 * stored and laid over a copy of it when read, so the default itself stays unchanged. The
 * destructor and the clock update reach into running calls, and both take one call's mutex at a
 * time. The log functions mostly forward to the sink they are given.
 */
#include "engine/engine.h"

#include <utility>

#include "base/fifo.h"
#include "diag/pseudonym.h"

namespace brenvo::engine {

Engine::Engine(EngineSettings settings_in, session::CodecConfig default_media_in, MediaClockAnchor media_clock_in,
               const std::array<std::uint8_t, 32>& media_seed)
    : woken_calls(std::make_shared<WokenCalls>()),
      settings(std::move(settings_in)),
      default_media(std::move(default_media_in)),
      media_clock(media_clock_in) {
    media_keys.seed = media_seed;
    media_keys.counter = 0;
    media_keys.ratchet = true;
}

Engine::~Engine() {
    // A call's media is shared and may outlive the engine, so it is marked ended and its recorder
    // finished here, under its lock, not left to the last owner. Entries can be null.
    for (auto& [id, media] : calls) {
        if (!media) {
            continue;
        }
        std::lock_guard<std::mutex> guard(media->mutex);
        media->ended = true;
        // Dropping a recorder finishes its file; the error of that is discarded.
        std::unique_ptr<call_media::FrameRecorder> recorder = std::move(media->recorder);
        recorder.reset();
    }
}

// The order differs from the struct's declaration and has to match the API's list. An entry left
// out would still compile, shifting those after it and leaving a zero at the end.
std::array<std::uint64_t, 18> counters_in_api_order(const EngineCounters& c) noexcept {
    return {c.registrations_attempted,        c.registrations_succeeded,
            c.registrations_failed_rejected,  c.registrations_failed_bad_credentials,
            c.registrations_failed_unreachable, c.registrations_failed_redirected,
            c.calls_ended_local_hangup,       c.calls_ended_remote_hangup,
            c.calls_ended_refused,            c.calls_ended_cancelled,
            c.calls_ended_unreachable,        c.calls_ended_fork_lost,
            c.calls_ended_abandoned,          c.calls_ended_expired,
            c.media_gaps,                     c.jitter_buffer_events,
            c.stream_transport_wanted,        c.active_calls};
}

// The constant is the number of seconds from 1900 to 1970. The shift puts seconds in the upper
// half with a zero fraction and drops higher bits, so a Unix time of 2085978496 wraps to 0, as
// NTP's 32-bit seconds do.
MediaClockAnchor media_clock_anchor(std::uint64_t unix_seconds, Instant at) noexcept {
    constexpr std::uint64_t kNtpToUnix = 2208988800ULL;
    return MediaClockAnchor{(unix_seconds + kNtpToUnix) << 32, at};
}

// ---- log sink wiring ----

std::shared_ptr<diag::LogSink> new_log_sink(SecretBytes key) { return std::make_shared<diag::LogSink>(std::move(key)); }

void set_log_sink(Engine& engine, std::shared_ptr<diag::LogSink> sink) { engine.log_sink = std::move(sink); }

void set_diagnostic_trace(diag::LogSink& sink, bool on) { sink.set_diagnostic_trace(on); }

bool diagnostic_trace(const diag::LogSink& sink) { return sink.diagnostic_trace(); }

std::uint64_t log_lines_suppressed(const diag::LogSink& sink) { return sink.dropped_total(); }

std::uint8_t log_level(const diag::LogSink& sink) noexcept {
    const std::uint32_t level = sink.level();
    return level > 5 ? 0 : static_cast<std::uint8_t>(level);
}

Result<SecretBytes, std::string> pseudonym_key_material(ByteView salt) { return diag::redact::key_from_salt(salt); }

SecretBytes derive_pseudonym_key(ByteView media_seed) { return diag::redact::key_from_seed(media_seed); }

// ---- media settings ----

session::CodecConfig account_media_settings(const Engine& engine, std::uint32_t account) {
    session::CodecConfig config = engine.default_media;
    const auto entry = engine.account_media.find(account);
    if (entry == engine.account_media.end()) {
        return config;
    }
    // The mode goes in before the suites, the same order set_account_media used for its trial. The
    // recording_in_clear override is not reflected in the returned configuration.
    if (entry->second.srtp) {
        config.srtp = *entry->second.srtp;
    }
    if (entry->second.srtp_suites) {
        // Checked when the entry was stored, so this cannot be refused.
        if (auto ordered = session::set_srtp_suite_order(config, *entry->second.srtp_suites)) {
            config = std::move(*ordered);
        }
    }
    return config;
}

// Replaces the account's whole record, so an override missing from the new one is lost, not kept.
// A refused suite list returns before the map is touched, leaving the earlier record in force.
Result<std::monostate, CallMediaError> set_account_media(Engine& engine, std::uint32_t account, AccountMedia record) {
    if (record.srtp_suites) {
        session::CodecConfig trial = engine.default_media;
        if (record.srtp) {
            trial.srtp = *record.srtp;
        }
        if (auto checked = session::set_srtp_suite_order(std::move(trial), *record.srtp_suites); !checked) {
            return fail(std::move(checked.error()));
        }
    }
    // A record that overrides nothing is removed, which puts the account back on the defaults.
    if (!record.srtp_suites && !record.recording_in_clear && !record.srtp) {
        engine.account_media.erase(account);
        return std::monostate{};
    }
    engine.account_media.insert_or_assign(account, std::move(record));
    return std::monostate{};
}

void set_media_clock(Engine& engine, MediaClockAnchor anchor) {
    engine.media_clock = anchor;
    // Running calls keep their own copy of the anchor, which poll_rtcp reads, so changing the
    // engine's alone would not reach their reports.
    for (auto& [id, media] : engine.calls) {
        if (!media) {
            continue;
        }
        std::lock_guard<std::mutex> guard(media->mutex);
        media->ntp_base = anchor;
    }
}

// ---- queues ----

namespace {
template <typename T>
std::optional<T> pop_front(Fifo<T>& queue) {
    if (queue.empty()) {
        return std::nullopt;
    }
    // Moved out first, because removing the entry ends its life. An empty queue gives none, so
    // callers can loop until then.
    T front = std::move(queue.front());
    queue.pop_front();
    return front;
}
}  // namespace

std::optional<CallSetupRecord> pop_call_setup_record(Engine& engine) { return pop_front(engine.call_setups); }
std::optional<CallNotice> pop_call_notice(Engine& engine) { return pop_front(engine.call_notices); }
std::optional<MediaNotice> pop_media_notice(Engine& engine) { return pop_front(engine.media_notices); }

void reclaim_rtp_ports(Engine& engine) {
    // The pool reserves nothing until it is built; with nothing reserved there
    // is nothing to give back.
    (void)engine;
}

}  // namespace brenvo::engine
