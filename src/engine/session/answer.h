#pragma once
// The answer to a far end's offer: at most one audio and one T.140 text section
// accepted, the formats this end carries kept in the offer's order, the audio
// keying settled (SDES answer, DTLS-SRTP or none) and the RTCP options added.

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/ip.h"
#include "base/result.h"
#include "core/sdp/model.h"
#include "engine/error.h"
#include "engine/session/codec_config.h"
#include "engine/session/offer.h"
#include "engine/session/sdes.h"

namespace brenvo::engine::session {

Result<sdp::SessionDescription, CallMediaError> negotiate_answer(const CodecConfig& config,
                                                                 const sdp::SessionDescription& offer,
                                                                 const SocketAddress& media_address,
                                                                 std::uint64_t session_id, std::uint64_t version,
                                                                 const std::optional<SdesKey>& sdes_key,
                                                                 const std::optional<DtlsTexts>& dtls,
                                                                 const std::optional<SocketAddress>& text_address);

// The first payload number, in m= order, whose rtpmap names the encoding (ASCII case ignored).
std::optional<std::uint8_t> payload_type_for_encoding(const sdp::MediaDescription& section, std::string_view name);
struct RedFormat {
    std::uint8_t payload_type = 0;
    std::uint8_t generations = 0;
    friend bool operator==(const RedFormat&, const RedFormat&) = default;
};
// The section's "red" format whose fmtp names only the T.140 payload.
std::optional<RedFormat> red_payload_for_text(const sdp::MediaDescription& section, std::uint8_t t140);
// The G.729 Annex B reading of an fmtp value: false only for "annexb=no".
bool annexb_from_fmtp(const std::optional<std::string>& fmtp);

}  // namespace brenvo::engine::session
