#pragma once
// The body of a recording INVITE (RFC 7866): the session description and the
// recording metadata put together as one multipart/mixed body, and taken apart
// again when this end serves as a recording server.

#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "core/message/multipart.h"
#include "core/message/raw_message.h"
#include "ua/call_options.h"
#include "ua/recording_metadata.h"

namespace brenvo {

struct SplitRecordingBody {
    RecordingMetadata metadata;
    // The session description part's body, as offsets into the message's bytes.
    std::uint32_t sdp_start = 0;
    std::uint32_t sdp_end = 0;
};

namespace recording_metadata {

// Part 1 the session description, part 2 the metadata with Content-Disposition
// recording-session.
Result<message::WrittenMultipart, message::MultipartError> multipart_body(std::string_view sdp, std::string_view metadata);
Result<SplitRecordingBody, RecordingMetadataError> split_body(const message::RawMessage& request);

}  // namespace recording_metadata

namespace call_options {

// Writes the document and stores its text in the options, replacing an earlier
// one. A writing failure releases the options; the agent reports it as its
// Recording error.
Result<CallOptions, RecordingMetadataError> set_recording_metadata(CallOptions options, const RecordingMetadata& metadata);

}  // namespace call_options
}  // namespace brenvo
