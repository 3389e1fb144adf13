#pragma once
// The description this end offers for a call: the session part, one audio
// section with the call's codecs, events, RTCP options and keying, and a T.140
// text section when the call has a text socket; and the small steps every
// description writer shares (ICE attributes in and out, the SDES exposure check).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/ip.h"
#include "base/result.h"
#include "core/sdp/model.h"
#include "engine/error.h"
#include "engine/session/call_session.h"
#include "engine/session/codec_config.h"
#include "engine/session/sdes.h"

namespace brenvo::engine::session {

struct DtlsTexts {
    std::string fingerprint;
    std::string setup;
    friend bool operator==(const DtlsTexts&, const DtlsTexts&) = default;
};

// Consumes the keys; those the chosen keying does not use are dropped (wiped).
sdp::SessionDescription write_offer_media(const CodecConfig& config, const SocketAddress& media_address,
                                          std::uint64_t session_id, std::uint64_t version,
                                          std::optional<std::vector<SdesKey>> sdes_keys,
                                          const std::optional<DtlsTexts>& dtls,
                                          const std::optional<SocketAddress>& text_address);

// This end's ICE attributes on the first live section, and ice-lite or
// ice-pacing at session level; nothing without parameters, or when answering a
// far end whose description carries no ICE.
void add_ice_attributes(sdp::SessionDescription& description, const std::optional<LocalIceParameters>& ice,
                        const sdp::SessionDescription* far_end);
void strip_ice_attributes(sdp::SessionDescription& description);

// Whether the caller must warn that SDES keys travel in clear, or the refusal
// KeysWouldTravelInClear.
Result<bool, CallMediaError> check_sdes_exposure(const sdp::SessionDescription& description, bool sdes_tls_only,
                                                 bool signalling_secure);

}  // namespace brenvo::engine::session
