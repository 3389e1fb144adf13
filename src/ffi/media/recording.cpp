// brenvo_media_record_start, _start_with, _state and _stop: a call's local
// recording into a file the application names.

#include "engine/call_media/call_media.h"
#include "engine/record/recorder.h"
#include "ffi/media/frame.h"
#include "ffi/media/recording_options.h"
#include "ffi/status.h"

using brenvo::Result;
using brenvo::ffi::ApiError;
namespace media = brenvo::media;
namespace record = brenvo::record;

namespace {

// The start body: a running recording is refused before anything is created,
// so a second start naming the running recording's own file leaves it whole.
BrenvoStatus start_body(BrenvoHandle handle, std::string_view path, const record::RecordOptions& options) {
    // No third step is passed, unlike in the state export: a start has nothing to write back but
    // its status.
    return media::run_media_export(
        handle, media::MediaFrameOptions{}, []() -> Result<void, ApiError> { return {}; },
        [&](media::MediaCall& call) -> Result<void, ApiError> {
            if (call.media.recorder) {
                return brenvo::fail(brenvo::status::from_media_error(
                    brenvo::engine::CallMediaError{brenvo::engine::CallMediaError::AlreadyRecording{}}));
            }
            // The writer is owned here until the next call takes it over, so `file` must not be
            // used after the move.
            auto file = media::create_recording_file(path);
            if (!file) return brenvo::fail(std::move(file.error()));
            auto started = record::start_for_call(call.media, std::move(*file), options);
            if (!started) return brenvo::fail(brenvo::status::from_media_error(started.error()));
            return {};
        });
}

}  // namespace

// Starts with a default RecordOptions; otherwise it takes the same way as
// brenvo_media_record_start_with.
BrenvoStatus brenvo_media_record_start(BrenvoHandle media, const char* path, size_t path_len) {
    std::string_view text;
    // The path is read before the media frame is entered, so a bad path is reported before the
    // handle is looked at. `text` is a view that owns nothing: the characters behind it must stay
    // in place until start_body has created the file.
    const BrenvoStatus checked = brenvo::ffi::run_query([&]() -> Result<void, ApiError> {
        auto read = media::read_recording_path(path, path_len);
        if (!read) return brenvo::fail(std::move(read.error()));
        text = *read;
        return {};
    });
    if (checked != BRENVO_STATUS_OK) return checked;
    return start_body(media, text, record::RecordOptions{});
}

BrenvoStatus brenvo_media_record_start_with(BrenvoHandle media, const char* path, size_t path_len,
                                            const brenvo_recording_options_t* options) {
    std::string_view text;
    record::RecordOptions settings;
    const BrenvoStatus checked = brenvo::ffi::run_query([&]() -> Result<void, ApiError> {
        auto read = media::read_recording_path(path, path_len);
        if (!read) return brenvo::fail(std::move(read.error()));
        text = *read;
        // Path first, options second: when both are wrong, the caller hears about the path. Both
        // are settled before start_body, so a refused option does not create or empty a file.
        auto o = media::read_recording_options(options);
        if (!o) return brenvo::fail(std::move(o.error()));
        settings = *o;
        return {};
    });
    if (checked != BRENVO_STATUS_OK) return checked;
    return start_body(media, text, settings);
}

// Answers whether the call is recording and for how long. No recording is not an error: the status
// is still OK and both values stay at the zeros they start with. A recording 2.5 seconds long
// gives 1 and 2500.
BrenvoStatus brenvo_media_record_state(BrenvoHandle media, uint32_t* out_recording, uint64_t* out_recorded_ms) {
    std::uint32_t recording = 0;
    std::uint64_t recorded_ms = 0;
    return media::run_media_export(
        media, media::MediaFrameOptions{}, []() -> Result<void, ApiError> { return {}; },
        [&](media::MediaCall& call) -> Result<void, ApiError> {
            if (auto elapsed = record::recording_elapsed(call.media)) {
                recording = 1;
                recorded_ms = static_cast<std::uint64_t>(elapsed->millis());
            }
            return {};
        },
        [&]() -> Result<void, ApiError> {
            // Each output is optional, so a caller may pass null for the one it does not need.
            if (out_recording != nullptr) *out_recording = recording;
            if (out_recorded_ms != nullptr) *out_recorded_ms = recorded_ms;
            return {};
        });
}

BrenvoStatus brenvo_media_record_stop(BrenvoHandle media) {
    return media::run_media_export(
        media, media::MediaFrameOptions{}, []() -> Result<void, ApiError> { return {}; },
        [&](media::MediaCall& call) -> Result<void, ApiError> {
            // Whether a recording is running is not tested here; stop_for_call decides, and its
            // error becomes the status.
            auto stopped = record::stop_for_call(call.media);
            if (!stopped) return brenvo::fail(brenvo::status::from_media_error(stopped.error()));
            return {};
        });
}
