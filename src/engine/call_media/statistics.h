#pragma once
// A snapshot of a call's stream statistics, its one-number quality score, and how
// each of its streams is protected.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "media/codec.h"
#include "rtp/feedback.h"
#include "rtp/playout.h"
#include "rtp/srtp/session.h"
#include "rtp/wire.h"

namespace brenvo::call_media {

struct FeedbackAgreed {
    bool generic_nack = false;
    bool reduced_size = false;
    std::optional<std::uint64_t> trr_interval_ms;
    friend bool operator==(const FeedbackAgreed&, const FeedbackAgreed&) = default;
};

struct StreamStatistics {
    media::CodecKind codec = media::CodecKind::Pcmu;
    rtp::Quality quality;
    std::optional<Duration> round_trip;
    std::uint64_t packets_sent = 0;
    std::uint64_t octets_sent = 0;
    std::uint64_t fec_recovered = 0;
    Duration silent_for;
    std::optional<rtcp::VoipMetricsBlock> voip_metrics;
    std::optional<FeedbackAgreed> feedback;
    rtcp::FeedbackCounts feedback_counts;
};

enum class KeyExchange : std::uint8_t { None = 0, Sdes = 1, DtlsSrtp = 2 };

struct StreamEncryption {
    std::string_view media = "audio";
    std::optional<srtp::SrtpSuite> suite;
    KeyExchange key_exchange = KeyExchange::None;
    bool encrypted = false;
    bool awaiting_keys = false;
    bool authenticated = false;
    friend bool operator==(const StreamEncryption&, const StreamEncryption&) = default;
};

// 0 to 100: the worst of loss (all gone at 20 % concealed), round trip (800 ms) and
// playout delay (500 ms) decides.
float quality_score(const StreamStatistics& statistics) noexcept;

}  // namespace brenvo::call_media
