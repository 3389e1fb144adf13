#pragma once
// The agreed pair of descriptions turned into running media: the audio stream
// negotiated, the call's SRTP mode enforced, RTCP feedback and real-time text
// worked out, then the call's media built, switched to another codec, or
// updated in place. Failures become Failed media events for the call.

#include <cstdint>
#include <optional>
#include <vector>

#include "base/time.h"
#include "core/sdp/negotiate.h"
#include "engine/call_media/call_media.h"
#include "engine/call_media/codecs.h"
#include "engine/error.h"
#include "engine/session/sdes.h"
#include "rtp/feedback.h"

namespace brenvo::engine {
struct Engine;
}

namespace brenvo::engine::session {

struct FeedbackParams {
    Duration trr_interval;
    bool feedback = false;
    bool reduced_size = false;
    friend bool operator==(const FeedbackParams&, const FeedbackParams&) = default;
};

struct TextStreamParams {
    SocketAddress far_end;
    std::optional<std::uint32_t> cps;
    std::uint8_t local_t140 = 0;
    std::uint8_t remote_t140 = 0;
    std::optional<std::uint8_t> local_red;
    std::optional<std::uint8_t> remote_red;
    sdp::Direction direction = sdp::Direction::SendRecv;
    friend bool operator==(const TextStreamParams&, const TextStreamParams&) = default;
};

struct BuildOptions {
    bool annex_b = false;
    std::optional<FeedbackParams> feedback;
    std::optional<TextStreamParams> text;
};

// The negotiated text terms as the call's media runs them: sent with the far
// end's payload numbers to its address, received with this end's; redundancy
// only where both ends listed it. None when no text stream was agreed.
std::optional<call_media::TextDescription> text_description(const std::optional<TextStreamParams>& params);

// The index of the section both descriptions negotiate audio on: the first
// live audio section of the local description, else of the far end's.
std::optional<std::size_t> audio_section(const sdp::SessionDescription& local, const sdp::SessionDescription& far_end);

void apply_negotiation(Engine& engine, std::uint32_t call_id, Instant now);
void build_media(Engine& engine, std::uint32_t call_id, sdp::NegotiatedStream stream, media::CodecKind codec,
                 const BuildOptions& options, std::vector<CodecCandidate> candidates, Instant now);

// Where a negotiated stream's RTCP goes: to a port or address of its own, with
// the RTP, or nowhere (the null address of a hold, or no RTCP agreed).
struct RtcpTarget {
    call_media::RtcpDestination destination = call_media::RtcpDestination::None;
    std::optional<SocketAddress> address;  // set for Separate
};
RtcpTarget rtcp_target(const sdp::NegotiatedStream& stream);

// New SRTP keys per direction, each when it changed.
struct KeyChanges {
    std::optional<SrtpKeys> sending;
    std::optional<SrtpKeys> receiving;
};
Result<KeyChanges, CallMediaError> compare_keying(const sdp::StreamKeying& stored, const sdp::StreamKeying& next);
// Running media whose codec stays: keys, Annex B, far-end address, direction.
// (The stream the media runs is kept in the call's record, so it comes in beside the new one.)
Result<void, CallMediaError> update_media(call_media::CallMedia& media, const sdp::NegotiatedStream& stored,
                                          const sdp::NegotiatedStream& stream, bool annex_b, bool silence_suppression,
                                          Instant now);
void report_failure(Engine& engine, std::uint32_t call_id, CallMediaError error);

// The direction byte media events carry (0 sendrecv, 1 sendonly, 2 recvonly, 3 inactive).
std::uint8_t direction_byte(sdp::Direction d) noexcept;

}  // namespace brenvo::engine::session
