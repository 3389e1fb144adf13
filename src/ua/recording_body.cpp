/*
 * Packs a session description and a metadata text into one multipart/mixed body, and splits a
 * received one back into parsed metadata and the byte range of its session description. The same
 * recording_metadata code serves both directions: set_recording_metadata keeps the text that write
 * made for a later call, and split_body hands the metadata part it finds to read.
 */
#include "ua/recording_body.h"

#include "base/ascii.h"
#include "core/message/typed.h"

namespace brenvo {
namespace recording_metadata {

Result<message::WrittenMultipart, message::MultipartError> multipart_body(std::string_view sdp, std::string_view metadata) {
    const std::vector<message::MultipartPartSpec> parts = {
        {"application/sdp", sdp, std::nullopt, std::nullopt},
        {kMediaType, metadata, "recording-session", std::nullopt},
    };
    return message::multipart::write("mixed", parts);
}

Result<SplitRecordingBody, RecordingMetadataError> split_body(const message::RawMessage& request) {
    using Kind = RecordingMetadataError::Kind;
    auto type = message::content_type(request);
    if (!type) return fail(RecordingMetadataError::of(Kind::MissingPart, "multipart"));
    const std::string_view body = request.body();
    auto parts = message::multipart::parse_body(*type, body);
    if (!parts) {
        RecordingMetadataError e = RecordingMetadataError::of(Kind::Multipart);
        e.multipart = parts.error();
        return fail(std::move(e));
    }
    const message::MultipartPart* sdp = message::multipart::find_in_body(*parts, "application", "sdp");
    if (sdp == nullptr) return fail(RecordingMetadataError::of(Kind::MissingPart, "application/sdp"));
    // The disposition decides first, whatever media type that part has, and the first part
    // carrying it wins. The two media types are tried in turn only when no part has the
    // disposition.
    const message::MultipartPart* meta = nullptr;
    for (const message::MultipartPart& p : parts->parts) {
        if (p.disposition && ascii::iequals(p.disposition->type, "recording-session")) {
            meta = &p;
            break;
        }
    }
    if (meta == nullptr) meta = message::multipart::find_in_body(*parts, "application", "rs-metadata+xml");
    if (meta == nullptr) meta = message::multipart::find_in_body(*parts, "application", "rs-metadata");
    if (meta == nullptr) return fail(RecordingMetadataError::of(Kind::MissingPart, "application/rs-metadata+xml"));
    auto doc = read(meta->body);
    if (!doc) return fail(doc.error());
    SplitRecordingBody out;
    out.metadata = std::move(*doc);
    // Part bodies are views into the message body, itself a view into the message.
    out.sdp_start = request.body_start() + static_cast<std::uint32_t>(sdp->body.data() - body.data());
    // The end is exclusive: 200 bytes starting at offset 900 give 900 and 1100.
    out.sdp_end = out.sdp_start + static_cast<std::uint32_t>(sdp->body.size());
    return out;
}

}  // namespace recording_metadata

namespace call_options {

Result<CallOptions, RecordingMetadataError> set_recording_metadata(CallOptions options, const RecordingMetadata& metadata) {
    auto text = recording_metadata::write(metadata);
    if (!text) return fail(text.error());
    // Held as a shared constant string, so copies of the options point at one text instead of each
    // carrying the document.
    options.recording_metadata = std::make_shared<const std::string>(std::move(*text));
    return options;
}

}  // namespace call_options
}  // namespace brenvo
