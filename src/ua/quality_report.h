#pragma once
// The end-of-call voice-quality report (RFC 6035 "VQSessionReport: CallTerm",
// application/vq-rtcpxr) and the PUBLISH that carries it to an account's
// quality-report URI. The media engine gathers the figures; this module writes
// the text and sends it once, keeping no state.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/ip.h"
#include "base/result.h"
#include "base/time.h"
#include "ua/agent.h"
#include "ua/text.h"

namespace brenvo::quality_report {

// One end's figures in the units of RFC 3611 section 4.7. An optional figure
// is absent where RFC 3611 writes 127 ("unavailable").
struct VoipMetrics {
    std::optional<std::int8_t> signal_level;   // dBm, SL
    std::optional<std::int8_t> noise_level;    // dBm, NL
    std::optional<std::uint8_t> residual_echo_return_loss;  // dB, RERL
    std::optional<std::uint8_t> r_factor;                   // RCQ
    std::optional<std::uint8_t> external_r_factor;          // EXTRI
    std::optional<std::uint8_t> mos_lq;                     // tenths
    std::optional<std::uint8_t> mos_cq;                     // tenths
    std::uint8_t jitter_buffer_adaptive = 0;                // JBA
    std::uint8_t jitter_buffer_rate = 0;                    // JBR
    std::uint16_t jitter_buffer_nominal = 0;                // ms, JBN
    std::uint16_t jitter_buffer_maximum = 0;                // ms, JBM
    std::uint16_t jitter_buffer_absolute_maximum = 0;       // ms, JBX
    std::uint16_t burst_duration = 0;                       // ms, BD
    std::uint16_t gap_duration = 0;                         // ms, GD
    std::uint16_t round_trip_delay = 0;                     // ms, RTD
    std::uint16_t end_system_delay = 0;                     // ms, ESD
    std::uint8_t loss_rate = 0;                             // 1/256, NLR
    std::uint8_t discard_rate = 0;                          // 1/256, JDR
    std::uint8_t burst_density = 0;                         // 1/256, BLD
    std::uint8_t gap_density = 0;                           // 1/256, GLD
    std::uint8_t gmin = 0;                                  // GMIN
};

struct QualitySummary {
    SocketAddress local_address;   // where this end's RTP left from
    SocketAddress remote_address;  // the far end's RTP address
    std::string payload_name;      // "PCMU", "PCMA", "G722", "G729", "opus", "L16"
    std::uint64_t start = 0;       // file times: 100 ns units since 1601-01-01 UTC
    std::uint64_t stop = 0;
    std::optional<VoipMetrics> remote_metrics;  // the far end's last VoIP Metrics block, if any came
    std::uint32_t local_ssrc = 0;
    std::uint32_t remote_ssrc = 0;
    std::uint32_t sample_rate = 0;  // Hz
    VoipMetrics local_metrics;
    std::uint8_t payload_type = 0;
};

// Which URI of the call's identity names this end: From for a call this end
// placed, To for one it answered.
enum class LocalEnd : std::uint8_t { From, To };

enum class Outcome : std::uint8_t { NothingSent, Sent };

// Sends the report of the call (live, or kept after its end) to its account's
// quality-report URI. Nothing is sent without an identity, an account, a
// quality-report URI or a located server; a send failure is `Send`.
Result<Outcome, agent::UaError> publish(agent::Agent& agent, agent::CallHandle call, const QualitySummary& summary,
                                        Instant now);

// The report text, every line ending in CR LF.
std::string write_body(const agent::CallIdentity& identity, LocalEnd local, const QualitySummary& summary);
// "Name: value" and CR LF.
std::string write_field(std::string_view name, std::string_view value);
// One metrics block; the Timestamps and SessionDesc lines come from the summary.
std::string write_metrics(const VoipMetrics& metrics, const QualitySummary& summary);
// "2024-02-01T09:05:07Z"; a time before 1970 is written as 1970-01-01T00:00:00Z.
std::string format_timestamp(std::uint64_t file_time);

inline constexpr std::string_view kContentType = "application/vq-rtcpxr";
inline constexpr std::string_view kEvent = "vq-rtcpxr";

}  // namespace brenvo::quality_report
