// Application mode: brenvo_media_capture, brenvo_media_playback and
// brenvo_media_set_app_rate.

#include <fmt/format.h>

#include "engine/call_media/call_media.h"
#include "ffi/media/frame.h"
#include "ffi/media/packet.h"
#include "ffi/status.h"

using brenvo::Result;
using brenvo::ffi::ApiError;
namespace media = brenvo::media;
namespace call_media = brenvo::call_media;

// Exchanges audio frames with an application that runs its own sound, one frame of the call's
// application rate at a time. Capture takes a frame of samples and may yield a packet, which is
// copied out under the media's lock or held for the next transmit poll. Playback fills the
// caller's buffer directly while the lock is held. Both ask the engine for the current frame
// length on each call, so after the rate is changed the caller has to follow the new length.
BrenvoStatus brenvo_media_capture(BrenvoHandle handle, std::uint64_t now_ms, const std::int16_t* samples,
                                  std::size_t sample_count, brenvo_media_packet_t* packet) {
    brenvo_media_packet_t work{};
    std::size_t needed = 0;
    const BrenvoStatus status = media::run_media_export(
        handle, media::media_now(now_ms),
        [&]() -> Result<void, ApiError> {
            // The packet record is taken before the samples are checked, so a bad record is the
            // error reported when both are wrong.
            if (auto taken = media::take_packet_record(packet, work, needed); !taken) return taken;
            if (samples == nullptr) return brenvo::fail(brenvo::ffi::null_argument("samples"));
            return {};
        },
        [&](media::MediaCall& call) -> Result<void, ApiError> {
            const std::uint64_t frame = call_media::frame_at_app_rate(call.media).first;
            // The length must match exactly: where a frame is 160 samples, 159 and 320 are both
            // refused, and nothing is captured.
            if (sample_count != frame) {
                return brenvo::fail(ApiError(BRENVO_STATUS_INVALID_ARGUMENT,
                                             fmt::format("a frame of this call is {} samples and {} were given", frame,
                                                         sample_count)));
            }
            auto sent = call_media::capture(call.media, std::span<const std::int16_t>(samples, sample_count), call.now);
            if (!sent) return brenvo::fail(brenvo::status::from_media_error(sent.error()));
            // Having no packet to send is a success, and the record is still written back to the
            // caller.
            if (!*sent) return {};
            // A packet that does not fit waits for the next brenvo_media_poll_transmit.
            return media::copy_or_hold(work, call.media.held_transmit, **sent, needed);
        },
        [&]() { return brenvo::abi::write_media_packet(packet, work); });
    return media::finish_packet_export(status, packet, work, needed);
}

BrenvoStatus brenvo_media_playback(BrenvoHandle handle, std::int16_t* samples, std::size_t room,
                                   std::uint64_t* out_frame_samples, std::uint32_t* out_source) {
    std::uint32_t source = 0;
    return media::run_media_export(
        handle, media::MediaFrameOptions{},
        [&]() -> Result<void, ApiError> {
            // Null is accepted with a room of 0, which is how a caller asks for the frame length
            // alone.
            if (samples == nullptr && room > 0) return brenvo::fail(brenvo::ffi::null_argument("samples"));
            return {};
        },
        [&](media::MediaCall& call) -> Result<void, ApiError> {
            const std::uint64_t frame = call_media::frame_at_app_rate(call.media).first;
            // Written before the room is compared, so a call with no room is a query.
            if (out_frame_samples != nullptr) *out_frame_samples = frame;
            // That query ends here with the buffer-too-small status and no audio taken. The length
            // had to be written earlier because the closing step runs on success only.
            if (room < frame) {
                return brenvo::fail(ApiError(BRENVO_STATUS_BUFFER_TOO_SMALL,
                                             fmt::format("a frame is {} samples and there is room for {}", frame,
                                                         room)));
            }
            // The span is cut to one frame: with a frame of 160 and room for 200, the last 40
            // samples are not passed to the engine.
            const call_media::PlayedKind played =
                call_media::playback(call.media, std::span<std::int16_t>(samples, static_cast<std::size_t>(frame)));
            // Shifted by one, so the enumerator with value 0 is reported as 1.
            source = static_cast<std::uint32_t>(played) + 1;
            return {};
        },
        [&]() -> Result<void, ApiError> {
            if (out_source != nullptr) *out_source = source;
            return {};
        });
}

BrenvoStatus brenvo_media_set_app_rate(BrenvoHandle handle, std::uint32_t rate_hz) {
    media::MediaFrameOptions options;
    options.refuse_device_mode = true;
    return media::run_media_export(
        handle, options, []() -> Result<void, ApiError> { return {}; },
        [&](media::MediaCall& call) -> Result<void, ApiError> {
            // A rate of 0 goes in as the pair 0 and 0, and 16000 as 1 and 16000. Setting 0 is how
            // a call gives up an application rate of its own, which mixing a pair requires.
            auto set = call_media::set_app_rate(call.media, rate_hz == 0 ? 0 : 1, rate_hz);
            if (!set) return brenvo::fail(brenvo::status::from_media_error(set.error()));
            return {};
        });
}
