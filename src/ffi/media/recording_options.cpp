/*
 * Turns what the caller passes for a recording, a path and an options record, into the engine's
 * own values, and creates the file. The reading functions touch no file, so a caller should run
 * them first and create_recording_file last.
 */
#include "ffi/media/recording_options.h"

#include <fmt/format.h>

#include "ffi/abi.h"
#include "ffi/status.h"

namespace brenvo::media {
namespace {

constexpr abi::RecordLayout kOptionsLayout{"brenvo_recording_options", 32, sizeof(brenvo_recording_options_t)};

}  // namespace

Result<std::string_view, ffi::ApiError> read_recording_path(const char* path, std::size_t path_len) {
    auto text = abi::read_text(path, path_len, "path");
    if (!text) return fail(std::move(text.error()));
    // Two layers: the result fails for text that cannot be read, while an empty optional inside it
    // means no path was given.
    if (!*text) {
        return fail(ffi::ApiError::literal(BRENVO_STATUS_INVALID_ARGUMENT, "path is required and was not given"));
    }
    return **text;
}

Result<record::RecordOptions, ffi::ApiError> read_recording_options(const brenvo_recording_options_t* options) {
    auto read = abi::read_record(options, kOptionsLayout);
    if (!read) return fail(std::move(read.error()));
    const brenvo_recording_options_t& r = *read;
    // Tested at full width, before the cast to eight bits: a format of 256 would otherwise turn
    // into 0 and pass as WAV.
    if (r.format > 1) {
        return fail(ffi::ApiError(BRENVO_STATUS_INVALID_ARGUMENT,
                                  fmt::format("format is {}; it is 0 for WAV or 1 for Ogg Opus", r.format)));
    }
    if (r.layout > 1) {
        return fail(ffi::ApiError(BRENVO_STATUS_INVALID_ARGUMENT,
                                  fmt::format("layout is {}; it is 0 for mixed or 1 for stereo", r.layout)));
    }
    // Zero in the next three fields means not set, and the default that RecordOptions starts with
    // stays.
    record::RecordOptions o;
    o.format = static_cast<std::uint8_t>(r.format);
    o.layout = static_cast<std::uint8_t>(r.layout);
    if (r.sample_rate != 0) o.sample_rate = r.sample_rate;
    if (r.bitrate != 0) o.bitrate = r.bitrate;
    if (r.checkpoint_ms != 0) o.checkpoint = Duration::from_millis(r.checkpoint_ms);
    if (auto checked = record::check_options(o, 8000); !checked) {
        return fail(status::from_media_error(checked.error()));
    }
    return o;
}

Result<std::unique_ptr<record::FileWriter>, ffi::ApiError> create_recording_file(std::string_view path) {
    auto file = record::create_file(path);
    if (!file) {
        return fail(ffi::ApiError(BRENVO_STATUS_INVALID_ARGUMENT, fmt::format("path is {}, which cannot be written: {}",
                                                                              abi::quote_text(path), file.error())));
    }
    return std::move(*file);
}

}  // namespace brenvo::media
