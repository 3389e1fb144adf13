/*
 * Defines the record that write turns into a document and read fills from one. Its lists are flat:
 * items refer to each other by id strings and not by ownership, with sessions naming a group,
 * streams naming a session, and association items linking participants to sessions and streams.
 * Whether those ids exist is a separate question, answered by check_references.
 * RecordingMetadataError is shared by writing, reading and the splitting of a recording body.
 */
#pragma once
// Recording metadata (application/rs-metadata+xml, RFC 7865): the record a
// recording client fills, its writer in a fixed layout, and a streaming reader
// for when this end serves as a recording server. Identifiers and times are kept
// as written; times are not parsed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/message/multipart.h"

namespace brenvo {

struct RecordingGroup {
    std::string id;
    std::optional<std::string> associate_time;
    std::optional<std::string> disassociate_time;
    friend bool operator==(const RecordingGroup&, const RecordingGroup&) = default;
};

struct RecordingSession {
    std::string id;
    std::vector<std::string> sip_session_ids;
    std::optional<std::string> group_ref;
    std::optional<std::string> start_time;
    // Filled by read from stop-time and also from end-time; write uses stop-time.
    std::optional<std::string> stop_time;
    friend bool operator==(const RecordingSession&, const RecordingSession&) = default;
};

struct ParticipantName {
    std::optional<std::string> lang;
    std::string text;
    friend bool operator==(const ParticipantName&, const ParticipantName&) = default;
};

struct ParticipantNameId {
    std::string aor;
    std::vector<ParticipantName> names;
    friend bool operator==(const ParticipantNameId&, const ParticipantNameId&) = default;
};

struct RecordingParticipant {
    std::string id;
    std::vector<ParticipantNameId> name_ids;
    friend bool operator==(const RecordingParticipant&, const RecordingParticipant&) = default;
};

struct RecordingStream {
    std::string id;
    std::string session_id;
    std::optional<std::string> label;
    friend bool operator==(const RecordingStream&, const RecordingStream&) = default;
};

struct SessionRecordingAssoc {
    std::string session_id;
    std::optional<std::string> associate_time;
    std::optional<std::string> disassociate_time;
    friend bool operator==(const SessionRecordingAssoc&, const SessionRecordingAssoc&) = default;
};

struct ParticipantSessionAssoc {
    std::string participant_id;
    std::string session_id;
    std::optional<std::string> associate_time;
    std::optional<std::string> disassociate_time;
    friend bool operator==(const ParticipantSessionAssoc&, const ParticipantSessionAssoc&) = default;
};

struct ParticipantStreamAssoc {
    std::string participant_id;
    // Stream ids, like those in recv. When a record that is not partial is written, each has to
    // name a stream in it.
    std::vector<std::string> send;
    std::vector<std::string> recv;
    friend bool operator==(const ParticipantStreamAssoc&, const ParticipantStreamAssoc&) = default;
};

// A default-made record is an empty, complete document. Equality compares the lists in order, so
// the same items in another order make a different record.
struct RecordingMetadata {
    std::vector<RecordingGroup> groups;
    std::vector<RecordingSession> sessions;
    std::vector<RecordingParticipant> participants;
    std::vector<RecordingStream> streams;
    std::vector<SessionRecordingAssoc> session_recordings;
    std::vector<ParticipantSessionAssoc> participant_sessions;
    std::vector<ParticipantStreamAssoc> participant_streams;
    bool partial = false;  // the document describes changes only
    friend bool operator==(const RecordingMetadata&, const RecordingMetadata&) = default;
};

struct RecordingMetadataError {
    // The values index the name table in debug, so the two have to change together.
    enum class Kind : std::uint8_t {
        Malformed,
        Refused,
        TooLarge,
        NotUtf8,
        NotRecording,
        MissingAttribute,
        UnknownReference,
        IllegalValue,
        UnknownLabel,
        Multipart,
        MissingPart,
    };
    Kind kind = Kind::Malformed;
    // Has to point at storage that outlives the error, such as a literal, since only the view is
    // kept.
    std::string_view text = {};  // fixed text of the variant
    std::optional<message::MultipartError> multipart;  // Multipart only

    // Leaves multipart empty; for the Multipart kind the caller sets it afterwards, as split_body
    // does.
    static RecordingMetadataError of(Kind kind, std::string_view text = {}) { return {kind, text, std::nullopt}; }

    // "malformed recording metadata: datamode", "missing attribute participant_id",
    // "stream session_id refers to nothing", "illegal value: an empty attribute",
    // "multipart body: ...", "no application/sdp part".
    std::string message() const;
    std::string debug() const;
    friend bool operator==(const RecordingMetadataError&, const RecordingMetadataError&) = default;
};

namespace recording_metadata {

// These limits are applied by read and not by write. The body and text limits are in bytes, and an
// amount equal to its limit still passes.
inline constexpr std::size_t kMaxBody = 65536;
inline constexpr std::size_t kMaxTokens = 4096;
inline constexpr std::size_t kMaxDepth = 16;
inline constexpr std::size_t kMaxItems = 512;
inline constexpr std::size_t kMaxText = 1024;
inline constexpr std::size_t kMaxStreamReferences = 512;

inline constexpr std::string_view kNamespace = "urn:ietf:params:xml:ns:recording:1";
inline constexpr std::string_view kMediaType = "application/rs-metadata+xml";

Result<std::string, RecordingMetadataError> write(const RecordingMetadata& metadata);
Result<void, RecordingMetadataError> check_references(const RecordingMetadata& metadata);
// The record owns its strings, so the bytes of the document are no longer needed by it once this
// returns.
Result<RecordingMetadata, RecordingMetadataError> read(std::string_view document);

}  // namespace recording_metadata
}  // namespace brenvo
