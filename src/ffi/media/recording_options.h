#pragma once
// The path and the options record of a local recording, read as the call's and
// the conference's start exports both read them.

#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "brenvo.h"
#include "engine/record/recorder.h"
#include "engine/record/writer.h"
#include "ffi/error.h"

namespace brenvo::media {

// A path is required: an empty one is "path is required and was not given".
Result<std::string_view, ffi::ApiError> read_recording_path(const char* path, std::size_t path_len);
// The record read by the versioned-record rules and its values checked with
// 8000 Hz standing in for the input rate, so that nothing that can never be
// written leaves a file behind.
Result<record::RecordOptions, ffi::ApiError> read_recording_options(const brenvo_recording_options_t* options);
// The file created (or emptied) at `path`; status 1 with the platform's reason.
Result<std::unique_ptr<record::FileWriter>, ffi::ApiError> create_recording_file(std::string_view path);

}  // namespace brenvo::media
