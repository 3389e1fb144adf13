#pragma once
// The media half of a stack: the queues the stack drains around its poll, the
// calls' media, the counters behind brenvo_stack_counters, the shared log sink
// every engine line goes through, the stack's media configuration with the
// accounts' overrides, and the maps the media sessions, the port pool, STUN
// routing and joins fill. Reached under the stack's lock, except the woken-call
// queue, which calls' media reach from their own threads.

#include <array>
#include <cstdint>
#include "base/fifo.h"
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/error_variant.h"
#include "base/ip.h"
#include "base/result.h"
#include "base/secret.h"
#include "base/time.h"
#include "core/endpoint/identifier.h"
#include "core/endpoint/decision.h"
#include "diag/engine_state.h"
#include "diag/log_sink.h"
#include "engine/agent_view.h"
#include "engine/call_media/call_media.h"
#include "engine/error.h"
#include "engine/media_event.h"
#include "engine/session/call_session.h"
#include "engine/session/codec_config.h"

namespace brenvo::engine {

// Eighteen saturating counters, in the engine's order (brenvo_stack_counters
// copies them in its own order).
struct EngineCounters {
    std::uint64_t calls_ended_local_hangup = 0;
    std::uint64_t calls_ended_remote_hangup = 0;
    std::uint64_t calls_ended_refused = 0;
    std::uint64_t calls_ended_cancelled = 0;
    std::uint64_t calls_ended_unreachable = 0;
    std::uint64_t calls_ended_fork_lost = 0;
    std::uint64_t calls_ended_abandoned = 0;
    std::uint64_t calls_ended_expired = 0;
    std::uint64_t registrations_failed_rejected = 0;
    std::uint64_t registrations_failed_bad_credentials = 0;
    std::uint64_t registrations_failed_unreachable = 0;
    std::uint64_t registrations_failed_redirected = 0;
    std::uint64_t registrations_attempted = 0;
    std::uint64_t registrations_succeeded = 0;
    std::uint64_t media_gaps = 0;
    std::uint64_t jitter_buffer_events = 0;
    std::uint64_t stream_transport_wanted = 0;
    std::uint64_t active_calls = 0;  // a gauge
    friend bool operator==(const EngineCounters&, const EngineCounters&) = default;
};

// The eighteen counters in the order BrenvoCounters lists them: registrations
// attempted and succeeded, the four registration failures, the eight call
// endings, media gaps, jitter-buffer events, stream transports wanted, active calls.
std::array<std::uint64_t, 18> counters_in_api_order(const EngineCounters& c) noexcept;

// The wall-clock anchor RTCP sender reports are dated from.
using MediaClockAnchor = call_media::NtpAnchor;
// (unix seconds + 2208988800) << 32, paired with the instant it held at.
MediaClockAnchor media_clock_anchor(std::uint64_t unix_seconds, Instant at) noexcept;

struct CallNotice {
    std::array<std::uint8_t, 32> head{};
    std::uint32_t call_id = 0;
    std::optional<std::string> text;
};
inline constexpr std::size_t kCallNoticeLimit = 256;

struct MediaNotice {
    std::uint32_t call_id = 0;
    std::string text;
    std::array<std::uint8_t, 32> value{};
    std::array<std::uint8_t, 32> head{};
    std::uint8_t kind = 1;  // never 0: those are call notices
};

// A relay a call hands back to the stack's relay table: left over from a
// set-up, or held by the call's ICE agent until the call ended. The call
// exports and the stack's poll pop these and engine::start_call_ice takes
// each relay there.
struct CallSetupRecord {
    std::optional<session::MediaRelay> relay;
};

// The media session's record of a call, as far as the engine reads it.
struct MediaSetupRecord {
    std::uint32_t call_id = 0;
    std::optional<SocketAddress> local_media;
    std::optional<std::string> ice_ufrag;
    std::optional<SecretBytes> ice_password;
};

// A recording-server leg; kept by the media sessions.
struct RecordingLeg;

// The reserved ports of the stack's RTP range; empty until the pool is built.
struct RtpPortPool {
    std::vector<std::uint16_t> reserved;
};

// The stack's media-level settings the engine stores for the Parts that read them.
struct EngineSettings {
    std::optional<Duration> stall_interval;  // none: no stall watchdog
    std::uint8_t held_audio = 0;             // a held party is sent: 0 or 1 silence, 2 the application's frames
};

// An account's overrides of the stack's media configuration.
struct AccountMedia {
    std::optional<std::vector<srtp::SrtpSuite>> srtp_suites;
    bool recording_in_clear = false;
    std::optional<session::SrtpMode> srtp;
};

struct Engine;
// How the media sessions see each agent event the poll hands out (they
// negotiate, update media, and for a digit by SIP INFO queue a media event).
using SessionHook = std::function<void(Engine&, const agent::AgentEvent&, agent::AgentView&, Instant)>;

// A Binding request that reached a call's media socket (the early_checks key)
// before the call's media existed, kept for the ICE state the media build makes.
struct EarlyStunCheck {
    std::vector<std::uint8_t> bytes;
    SocketAddress source;
    Instant arrived;
};

struct Engine {
    Engine(EngineSettings settings, session::CodecConfig default_media, MediaClockAnchor media_clock,
           const std::array<std::uint8_t, 32>& media_seed);
    // Ends every call's media in ascending call id, finishing any local
    // recording it still runs (a failure to finish is not reported).
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Drained first by each poll: events the engine raises itself.
    Fifo<std::pair<std::uint32_t, MediaEvent>> media_events;
    Fifo<CallNotice> call_notices;
    Fifo<CallSetupRecord> call_setups;
    Fifo<MediaNotice> media_notices;
    std::shared_ptr<WokenCalls> woken_calls;
    std::map<std::uint32_t, call_media::SharedCallMedia> calls;
    EngineCounters counters;
    std::shared_ptr<diag::LogSink> log_sink;
    // Decisions already written as "decision" lines, by record key (none: the endpoint's own).
    std::map<std::optional<std::string>, std::uint64_t> decisions_written;
    std::map<std::uint32_t, std::shared_ptr<RecordingLeg>> recording_legs;

    EngineSettings settings;
    session::CodecConfig default_media;
    std::map<std::uint32_t, AccountMedia> account_media;
    MediaClockAnchor media_clock;
    endpoint::IdentifierGenerator media_keys;  // ratchet mode

    // Filled by the media sessions, STUN routing, the port pool and joins.
    std::map<std::uint32_t, MediaSetupRecord> setup_records;
    std::map<std::uint32_t, call_media::CallIce> pending_ice;
    std::map<SocketAddress, std::vector<EarlyStunCheck>> early_checks;
    std::map<std::uint32_t, std::uint32_t> joined;
    RtpPortPool rtp_ports;
    // The media sessions' own maps and queues (offer/answer records, forks,
    // packets sent outside a call's media, the DTLS-SRTP identity cache).
    session::SessionState media_sessions;

    // Empty until the media sessions are wired in; then the poll's step that
    // shows them each agent event.
    SessionHook session_hook;
};

// ---- log sink wiring ----

std::shared_ptr<diag::LogSink> new_log_sink(SecretBytes key);
void set_log_sink(Engine& engine, std::shared_ptr<diag::LogSink> sink);
void set_diagnostic_trace(diag::LogSink& sink, bool on);
bool diagnostic_trace(const diag::LogSink& sink);
std::uint64_t log_lines_suppressed(const diag::LogSink& sink);
// 0 when the stored byte is above 5.
std::uint8_t log_level(const diag::LogSink& sink) noexcept;
// The salt and the label; a salt under 16 bytes is refused with the sentence
// the stack writes after "pseudonym_salt: ".
Result<SecretBytes, std::string> pseudonym_key_material(ByteView salt);
SecretBytes derive_pseudonym_key(ByteView media_seed);

// ---- media settings ----

session::CodecConfig account_media_settings(const Engine& engine, std::uint32_t account);
Result<std::monostate, CallMediaError> set_account_media(Engine& engine, std::uint32_t account, AccountMedia record);
void set_media_clock(Engine& engine, MediaClockAnchor anchor);

// ---- the poll ----

struct EngineEventKinds {
    struct Agent {
        agent::AgentEvent event;
    };
    struct Media {
        std::uint32_t call_id = 0;
        MediaEvent event;
    };
    struct Nothing {};
    using Variant = std::variant<Agent, Media, Nothing>;
};
struct EngineEvent : ErrorVariant<EngineEventKinds> {
    using ErrorVariant::ErrorVariant;
};

// One event, by precedence: the engine's own media events, woken calls' media
// events, the agent's events; Nothing (after writing new decision lines) when
// all are empty.
EngineEvent poll(Engine& engine, agent::AgentView& agent, Instant now);

std::optional<CallSetupRecord> pop_call_setup_record(Engine& engine);
std::optional<CallNotice> pop_call_notice(Engine& engine);
std::optional<MediaNotice> pop_media_notice(Engine& engine);

// Ports no call uses any longer go back to the pool; nothing is reserved yet.
void reclaim_rtp_ports(Engine& engine);

// The media counting rule (the poll applies it to each media event it hands out).
void count_media_event(EngineCounters& counters, const MediaEvent& event) noexcept;
// The agent counting rule.
void count_agent_event(EngineCounters& counters, const agent::AgentEvent& event) noexcept;

// ---- log lines ----

// The ASCII digits of `text`, in order.
std::string digits_only(std::string_view text);
void log_agent_event(diag::LogSink* sink, const agent::AgentEvent& event, Instant now);
void log_media_event(diag::LogSink* sink, std::uint32_t call_id, const MediaEvent& event, Instant now);

// ---- decision lines, SDES warnings, snapshot ----

std::string decision_line(const std::optional<std::string>& record_key, const diag::DiagnosticEntry& decision);
// The line as (kind and record key, the rest): redaction touches only the rest,
// so the kind and the Call-ID stay as they are.
std::pair<std::string, std::string> decision_line_parts(const std::optional<std::string>& record_key,
                                                        const diag::DiagnosticEntry& decision);
std::string sdes_warning_line(std::uint32_t call_id);
std::string recording_sdes_line(std::uint32_t recording_id, std::uint32_t call_id);
std::string forked_sdes_lines(const std::optional<CallMediaError>& error, std::uint32_t call_id);

struct SnapshotAccount {
    std::shared_ptr<const std::string> text;  // empty when the record is gone
    std::uint32_t account = 0;
    std::uint8_t registration = agent::kUnknownState;
};
struct SnapshotCall {
    std::optional<SocketAddress> media_address;
    std::uint32_t call = 0;
    std::uint8_t state = agent::kUnknownState;
};
struct SnapshotMedia {
    std::optional<SocketAddress> remote;
    std::uint64_t packets_sent = 0;
    std::uint64_t packets_received = 0;
    std::uint64_t packets_lost = 0;
    media::CodecKind codec = media::CodecKind::Pcmu;
    std::uint32_t call = 0;
};
struct EngineStateSnapshot {
    std::vector<SnapshotAccount> accounts;
    std::vector<SnapshotCall> calls;
    std::vector<SnapshotMedia> media;
    EngineCounters counters;
};

EngineStateSnapshot state_snapshot(const Engine& engine, const agent::AgentView& agent, Instant now);
// The snapshot as the engine state dump reads it.
diag::EngineStateInputs state_dump_inputs(const EngineStateSnapshot& snapshot);

// ---- SIP trace ----

void sip_trace_line(diag::LogSink* sink, bool sent, const std::optional<SocketAddress>& peer, ByteView message,
                    Instant now);
void trace_sip(Engine& engine, bool sent, const std::optional<SocketAddress>& peer, ByteView message, Instant now);
void trace_sip_stream(Engine& engine, bool sent, ByteView message, Instant now);

}  // namespace brenvo::engine
