// brenvo_media_poll_recording: the copies a recorded call's media keeps for
// the recording server, handed out one at a time with the stream each belongs
// to and where the server receives it. A copy that does not fit the caller's
// buffers goes back to the head of the queue (status 5 with the needed length
// in `len`) and is offered first by the next poll.

#include <cstdint>

#include "engine/call_media/call_media.h"
#include "ffi/media/frame.h"
#include "ffi/media/packet.h"

using brenvo::Result;
using brenvo::ffi::ApiError;
namespace media = brenvo::media;
namespace call_media = brenvo::call_media;

BrenvoStatus brenvo_media_poll_recording(BrenvoHandle handle, brenvo_media_packet_t* packet, uint32_t* out_far_end) {
    brenvo_media_packet_t work{};
    std::size_t needed = 0;
    std::uint32_t far_end = 0;
    const BrenvoStatus status = media::run_media_export(
        handle, media::MediaFrameOptions{},
        [&]() -> Result<void, ApiError> {
            if (out_far_end == nullptr) return brenvo::fail(brenvo::ffi::null_argument("out_far_end"));
            return media::take_packet_record(packet, work, needed);
        },
        [&](media::MediaCall& call) -> Result<void, ApiError> {
            std::optional<call_media::ForkCopy> copy = call_media::pop_recording_packet(call.media);
            if (!copy) return {};
            // The second address is where the server receives the stream.
            auto copied = media::copy_packet(work, brenvo::ByteView(copy->packet.data(), copy->packet.size()),
                                             copy->addressing[1], 0, needed);
            if (!copied) {
                call_media::return_recording_packet(call.media, std::move(*copy));
                return copied;
            }
            far_end = copy->stream == 1 ? 1 : 0;
            return {};
        },
        [&]() -> Result<void, ApiError> {
            auto written = brenvo::abi::write_media_packet(packet, work);
            if (!written) return written;
            *out_far_end = far_end;
            return {};
        });
    return media::finish_packet_export(status, packet, work, needed);
}
