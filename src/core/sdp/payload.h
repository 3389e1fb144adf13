#pragma once
// The static RTP payload types of RFC 3551 (Tables 4 and 5). Numbers without a
// static assignment, dynamic ones included, have no entry.

#include <cstdint>
#include <optional>

#include "core/sdp/model.h"

namespace brenvo::sdp {

// The assignment as an Rtpmap with that payload type; only 10 (L16 stereo)
// carries params ("2").
std::optional<Rtpmap> static_payload(std::uint8_t payload_type);

// What a payload number stands for in an offer/answer exchange: its rtpmap in
// `first`, else in `second`, else its static assignment.
std::optional<Rtpmap> rtpmap_or_static(const MediaDescription& first, const MediaDescription& second,
                                       std::uint8_t payload_type);

}  // namespace brenvo::sdp
