#pragma once
// The media configuration a call starts from: codec order, frame length, the
// optional lines its descriptions carry, the ICE and SRTP modes and the SRTP
// suite order. The stack keeps one as its default; accounts and calls work on
// copies. Also the mapping between codecs and the payload formats an offer
// lists for them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/sdp/model.h"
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

// Required, DtlsRequired and DtlsOrSdes.
bool demands_srtp(SrtpMode mode) noexcept;
// Dtls, DtlsRequired and DtlsOrSdes.
bool prepares_dtls(SrtpMode mode) noexcept;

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

// The codecs this build has, by the names configurations give them, in the
// catalogue's own order.
struct CatalogueEntry {
    std::string_view name;
    media::CodecKind kind;
};
std::span<const CatalogueEntry> codec_catalogue() noexcept;
// The codec a configuration names (without regard to ASCII case, lengths exact).
std::optional<media::CodecKind> codec_named(std::string_view name) noexcept;

// The default record with the named codecs as its order.
Result<CodecConfig, CallMediaError> codec_config_from_names(std::span<const std::string> names);
// The codec order replaced by the named codecs (names compared without regard
// to ASCII case, lengths exact), then the frame length checked against it.
Result<CodecConfig, CallMediaError> set_codec_order(CodecConfig config, std::span<const std::string> names);
// The record with `millis` as its frame length, when every codec can cut it.
Result<CodecConfig, CallMediaError> check_frame_length(CodecConfig config, std::uint32_t millis);

// The record with `suites` as its suite order; an empty list or one naming a
// suite twice is refused with NoSrtpSuite.
Result<CodecConfig, CallMediaError> set_srtp_suite_order(CodecConfig config, std::span<const srtp::SrtpSuite> suites);
// The suites calls use: the configured order, else AEAD_AES_256_GCM then
// AES_CM_128_HMAC_SHA1_80.
std::vector<srtp::SrtpSuite> srtp_suite_order(const CodecConfig& config);

struct PayloadFormat {
    sdp::Rtpmap rtpmap;
    std::optional<std::string> fmtp;
    friend bool operator==(const PayloadFormat&, const PayloadFormat&) = default;
};

// What an offer's audio section is written from.
struct PayloadFormatSet {
    std::vector<PayloadFormat> formats;  // in codec order; telephone events not among them
    bool telephone_event = false;
    bool rtcp_mux = false;  // asked for, or ICE on
    bool rtcp_xr = false;
    friend bool operator==(const PayloadFormatSet&, const PayloadFormatSet&) = default;
};

PayloadFormatSet payload_formats(const CodecConfig& config);
// The catalogue's rtpmap for the codec under that payload number.
sdp::Rtpmap rtpmap_for_codec(media::CodecKind codec, std::uint8_t payload_type);
// The codec an rtpmap names, or none: opus, G722, PCMU, PCMA and G729 at any
// clock rate; L16 at 8000 or 16000 with one channel (the parameter trimmed).
std::optional<media::CodecKind> codec_from_rtpmap(const sdp::Rtpmap& rtpmap);

}  // namespace brenvo::engine::session
