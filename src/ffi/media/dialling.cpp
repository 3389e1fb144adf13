// brenvo_media_dialling and brenvo_media_stop_dialling.

#include "engine/call_media/call_media.h"
#include "ffi/media/frame.h"

using brenvo::Result;
using brenvo::ffi::ApiError;
namespace media = brenvo::media;
namespace call_media = brenvo::call_media;

// Reports and stops the dialling of a call's media, each under the media's lock. The query copies
// the state while locked and writes the caller's values once the frame is undone. Neither export
// takes now_ms, so the instant in MediaCall is just the entry's clock origin and goes unused.
BrenvoStatus brenvo_media_dialling(BrenvoHandle handle, std::uint32_t* out_dialling, std::size_t* out_waiting) {
    call_media::DiallingState state;
    return media::run_media_export(
        handle, media::MediaFrameOptions{}, []() -> Result<void, ApiError> { return {}; },
        [&](media::MediaCall& call) -> Result<void, ApiError> {
            state = call_media::dialling(call.media);
            return {};
        },
        [&]() -> Result<void, ApiError> {
            // Either pointer may be null when one value is enough; on failure neither is written.
            if (out_dialling != nullptr) *out_dialling = state.dialling ? 1 : 0;
            if (out_waiting != nullptr) *out_waiting = state.waiting;
            return {};
        });
}

BrenvoStatus brenvo_media_stop_dialling(BrenvoHandle handle) {
    return media::run_media_export(
        handle, media::MediaFrameOptions{}, []() -> Result<void, ApiError> { return {}; },
        [&](media::MediaCall& call) -> Result<void, ApiError> {
            call_media::stop_dialling(call.media);
            return {};
        });
}
