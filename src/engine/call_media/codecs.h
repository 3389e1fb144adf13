#pragma once
// What sits between a call's negotiated description and its running media: the
// per-call memory of dynamic payload numbers, the codec choice report, the payload
// numbers the receive side takes, and small readers of description attributes.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/endpoint/identifier.h"
#include "core/sdp/model.h"
#include "media/codec.h"
#include "rtp/stream.h"

namespace brenvo::engine::session {

struct PayloadEntry {
    std::string encoding;  // lower case
    std::uint32_t clock_rate = 0;
    std::optional<std::string> channels;
    friend bool operator==(const PayloadEntry&, const PayloadEntry&) = default;
};
using PayloadTypes = std::map<std::uint8_t, PayloadEntry>;

PayloadEntry payload_entry(const sdp::Rtpmap& rtpmap);
void remember_payload_types(PayloadTypes& map, const std::vector<sdp::MediaDescription>& sections);

std::optional<media::CodecKind> codec_from_rtpmap(std::string_view encoding, std::uint32_t clock_rate,
                                                  const std::optional<std::string>& channels);
// The next codec the section's formats name, from position `cursor` on (moved past it).
std::optional<media::CodecKind> next_section_codec(std::size_t& cursor, const sdp::MediaDescription& section);
std::vector<media::CodecKind> codecs_of_description(const sdp::MediaDescription& section);

struct CodecCandidate {
    enum class Outcome : std::uint8_t { Chosen, Outranked, Absent };
    media::CodecKind codec = media::CodecKind::Pcmu;
    Outcome outcome = Outcome::Absent;
    std::optional<media::CodecKind> chosen_instead;
    friend bool operator==(const CodecCandidate&, const CodecCandidate&) = default;
};
std::vector<CodecCandidate> codec_candidates(const std::vector<media::CodecKind>& order,
                                             const sdp::MediaDescription& far_audio, media::CodecKind chosen);

bool is_feedback_profile(std::string_view protocol) noexcept;
std::vector<std::string> fingerprint_values(const std::vector<sdp::Attribute>& attributes);

// Description rules for a re-offer or re-answer of a running call.
bool same_texts_ignoring_case(const std::vector<std::string>& a, const std::vector<std::string>& b);
bool is_not_ice_attribute(std::string_view name) noexcept;

}  // namespace brenvo::engine::session

namespace brenvo::call_media {

// Comfort noise, the chosen number, the other G.711 law's static number, and the
// telephone events when agreed.
rtp::PayloadTypeSet accepted_payload_types(std::uint8_t payload_type, media::CodecKind codec,
                                           std::optional<std::uint8_t> events);

}  // namespace brenvo::call_media

namespace brenvo::siprec {

// 24 base64 characters from a fresh identifier.
std::string new_metadata_id(endpoint::IdentifierGenerator& generator);

}  // namespace brenvo::siprec
