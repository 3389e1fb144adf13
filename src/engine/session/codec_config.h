#pragma once
// The media configuration a call starts from: codec order, frame length, the
// optional lines its descriptions carry, the ICE and SRTP modes and the SRTP
// suite order. The stack keeps one as its default; accounts and calls work on
// copies.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"
#include "engine/error.h"
#include "media/codec.h"
#include "rtp/srtp/session.h"

namespace brenvo::engine::session {

enum class IceMode : std::uint8_t { Off = 0, Offered = 1, Required = 2, Lite = 3 };

// Stored order; the C interface numbers them 1, 2, 7, 3, 4, 5, 6.
enum class SrtpMode : std::uint8_t {
    NotOffered = 0,
    Offered = 1,
    BestEffort = 2,  // SDES offered on RTP/AVP
    Required = 3,
    Dtls = 4,
    DtlsRequired = 5,
    DtlsOrSdes = 6,
};

struct CodecConfig {
    std::vector<media::CodecKind> codecs;
    std::optional<std::vector<srtp::SrtpSuite>> srtp_suites;  // absent: the build's order
    std::uint32_t frame_ms = 20;
    bool offer_dtmf = true;
    bool offer_rtcp_mux = false;
    bool sdes_tls_only = false;
    bool g729_annex_b = true;
    bool feedback = false;
    bool offer_rtcp_xr = true;
    IceMode ice = IceMode::Off;
    SrtpMode srtp = SrtpMode::NotOffered;
    friend bool operator==(const CodecConfig&, const CodecConfig&) = default;
};

// opus, G722, PCMU, PCMA; 20 ms; named events and XR offered; the rest off.
CodecConfig default_codec_config();

// The record with `suites` as its suite order; an empty list or one naming a
// suite twice is refused with NoSrtpSuite.
Result<CodecConfig, CallMediaError> set_srtp_suite_order(CodecConfig config, std::span<const srtp::SrtpSuite> suites);

}  // namespace brenvo::engine::session
