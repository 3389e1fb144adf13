/*
 * Checks and applies changes to a call's codec order, frame length and SRTP suites, and turns the
 * codec order into the payload formats an offer lists. Each setter takes a whole CodecConfig and
 * hands back either the changed record or a CallMediaError. codec_config_from_names goes through
 * set_codec_order, which ends in check_frame_length, so a new order is held to the same frame
 * rules as a new length. payload_formats then reads the finished record, numbering the codecs in
 * their configured order.
 */
#include "engine/session/codec_config.h"

#include <algorithm>
#include <array>

#include "base/ascii.h"
#include "engine/call_media/codecs.h"

namespace brenvo::engine::session {
namespace {

// The build's catalogue in its own order, as configurations name the codecs.
constexpr std::array<CatalogueEntry, 7> kCatalogue = {{
    {"opus", media::CodecKind::Opus},
    {"G722", media::CodecKind::G722},
    {"PCMU", media::CodecKind::Pcmu},
    {"PCMA", media::CodecKind::Pcma},
    {"G729", media::CodecKind::G729},
    {"L16/16000", media::CodecKind::L16Wideband},
    {"L16/8000", media::CodecKind::L16Narrowband},
}};

bool same_name(std::string_view a, std::string_view b) noexcept { return ascii::iequals(a, b); }

std::string_view trim(std::string_view text) noexcept {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

}  // namespace

// The span points at a constant array that lasts as long as the program, so callers may keep it.
std::span<const CatalogueEntry> codec_catalogue() noexcept { return kCatalogue; }

std::optional<media::CodecKind> codec_named(std::string_view name) noexcept {
    const auto entry = std::ranges::find_if(kCatalogue, [&](const CatalogueEntry& e) { return same_name(e.name, name); });
    if (entry == kCatalogue.end()) return std::nullopt;
    return entry->kind;
}

// This set and the one in prepares_dtls overlap but differ: Required demands SRTP without
// preparing DTLS, while Dtls prepares it without demanding SRTP.
bool demands_srtp(SrtpMode mode) noexcept {
    return mode == SrtpMode::Required || mode == SrtpMode::DtlsRequired || mode == SrtpMode::DtlsOrSdes;
}

bool prepares_dtls(SrtpMode mode) noexcept {
    return mode == SrtpMode::Dtls || mode == SrtpMode::DtlsRequired || mode == SrtpMode::DtlsOrSdes;
}

CodecConfig default_codec_config() {
    CodecConfig config;
    config.codecs = {media::CodecKind::Opus, media::CodecKind::G722, media::CodecKind::Pcmu, media::CodecKind::Pcma};
    return config;
}

Result<CodecConfig, CallMediaError> codec_config_from_names(std::span<const std::string> names) {
    return set_codec_order(default_codec_config(), names);
}

Result<CodecConfig, CallMediaError> set_codec_order(CodecConfig config, std::span<const std::string> names) {
    if (names.empty()) return fail(CallMediaError{CallMediaError::NoCodecs{}});
    std::vector<media::CodecKind> order;
    for (const std::string& name : names) {
        const std::optional<media::CodecKind> kind = codec_named(name);
        // An unknown name and a repeated codec give the same error, carrying the name at fault.
        // Repeats are found by codec, not by spelling, so "PCMU" followed by "pcmu" is refused.
        if (!kind || std::ranges::find(order, *kind) != order.end()) {
            return fail(CallMediaError{CallMediaError::UnsupportedCodec{name}});
        }
        order.push_back(*kind);
    }
    config.codecs = std::move(order);
    // Copied out first so that no argument of the call reads `config` while another moves from it.
    // The length is checked again because the new codecs may not allow it: a record at 30 ms that
    // gains opus is refused.
    const std::uint32_t frame = config.frame_ms;
    return check_frame_length(std::move(config), frame);
}

Result<CodecConfig, CallMediaError> check_frame_length(CodecConfig config, std::uint32_t millis) {
    const bool opus = std::ranges::find(config.codecs, media::CodecKind::Opus) != config.codecs.end();
    // Opus cuts five lengths only; checked here in whole milliseconds so that no
    // multiplication of a huge length can wrap onto one of them.
    const bool opus_ok = millis == 5 || millis == 10 || millis == 20 || millis == 40 || millis == 60;
    // Zero is refused whatever the codecs. The opus test applies only when opus is in the list,
    // and frame_length_fits then judges the length against the full list.
    if (millis == 0 || (opus && !opus_ok) || !media::frame_length_fits(millis, config.codecs)) {
        return fail(CallMediaError{CallMediaError::BadFrameLength{millis}});
    }
    config.frame_ms = millis;
    return config;
}

Result<CodecConfig, CallMediaError> set_srtp_suite_order(CodecConfig config, std::span<const srtp::SrtpSuite> suites) {
    if (suites.empty()) {
        return fail(CallMediaError{CallMediaError::NoSrtpSuite{}});
    }
    for (auto it = suites.begin(); it != suites.end(); ++it) {
        // Searches only the suites before this one; std::find returns `it` itself when there is no
        // earlier match, so any other result means a repeat.
        if (std::find(suites.begin(), it, *it) != it) {
            return fail(CallMediaError{CallMediaError::NoSrtpSuite{}});
        }
    }
    config.srtp_suites = std::vector<srtp::SrtpSuite>(suites.begin(), suites.end());
    return config;
}

std::vector<srtp::SrtpSuite> srtp_suite_order(const CodecConfig& config) {
    // A list set through set_srtp_suite_order is never empty, so a caller gets at least one suite
    // either way.
    if (config.srtp_suites) return *config.srtp_suites;
    return {srtp::SrtpSuite::AeadAes256Gcm, srtp::SrtpSuite::AesCm80};
}

sdp::Rtpmap rtpmap_for_codec(media::CodecKind codec, std::uint8_t payload_type) {
    sdp::Rtpmap map;
    map.payload_type = payload_type;
    // Holds for each codec whose case does not change it. G722 keeps 8000 too: RTP gives it that
    // clock although it samples at 16000.
    map.clock_rate = 8000;
    // There is no default case, so a codec added to the enum needs one here, or its rtpmap leaves
    // with an empty encoding name.
    switch (codec) {
        case media::CodecKind::Pcmu: map.encoding = "PCMU"; break;
        case media::CodecKind::Pcma: map.encoding = "PCMA"; break;
        case media::CodecKind::G722: map.encoding = "G722"; break;
        case media::CodecKind::G729: map.encoding = "G729"; break;
        case media::CodecKind::Opus:
            map.encoding = "opus";
            map.clock_rate = 48000;
            // The channel count: opus is written as opus/48000/2 in SDP even when the audio is
            // mono.
            map.params = "2";
            break;
        case media::CodecKind::L16Narrowband: map.encoding = "L16"; break;
        case media::CodecKind::L16Wideband:
            map.encoding = "L16";
            map.clock_rate = 16000;
            break;
    }
    return map;
}

PayloadFormatSet payload_formats(const CodecConfig& config) {
    PayloadFormatSet set;
    // 96 is the first dynamic RTP payload number. It advances only for codecs without a fixed one,
    // so if opus and L16/16000 have none, they get 96 and 97 in that order, whatever stands
    // between them. An order from set_codec_order holds each of the seven codecs at most once,
    // which keeps the numbers at 102 or below, inside the dynamic range that ends at 127.
    std::uint8_t dynamic = 96;
    for (const media::CodecKind codec : config.codecs) {
        std::uint8_t number = 0;
        if (const auto fixed = media::static_payload_type(codec)) {
            number = *fixed;
        } else {
            number = dynamic++;
        }
        PayloadFormat format{rtpmap_for_codec(codec, number), std::nullopt};
        // Written for both settings, because a peer takes a missing annexb as yes.
        if (codec == media::CodecKind::G729) format.fmtp = config.g729_annex_b ? "annexb=yes" : "annexb=no";
        if (codec == media::CodecKind::Opus) format.fmtp = "useinbandfec=1";
        set.formats.push_back(std::move(format));
    }
    set.telephone_event = config.offer_dtmf;
    set.rtcp_mux = config.offer_rtcp_mux || config.ice != IceMode::Off;
    set.rtcp_xr = config.offer_rtcp_xr;
    return set;
}

std::optional<media::CodecKind> codec_from_rtpmap(const sdp::Rtpmap& rtpmap) {
    std::optional<std::string> channels;
    // An absent parameter stays absent and is not turned into an empty text. One written as " 1 "
    // reaches the three-argument overload, which does the matching, as "1".
    if (rtpmap.params) channels = std::string(trim(*rtpmap.params));
    return codec_from_rtpmap(rtpmap.encoding, rtpmap.clock_rate, channels);
}

}  // namespace brenvo::engine::session
