/*
 * Builds the SDP answer to an offer by walking the offered sections in order and recording one
 * decision for each, empty where the section is not accepted. An audio section is taken once it
 * shares a configured codec and its keying can be settled as DTLS, SDES or plain. A text section
 * is taken while the text gate, computed before the walk, is still open. The decisions then go to
 * the SDP builder together with the offer, so their order and number must match its sections. The
 * fmtp and payload lookups are also used when a finished negotiation is applied.
 */
#include "engine/session/answer.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/ascii.h"
#include "core/sdp/negotiate.h"
#include "core/sdp/payload.h"
#include "rtp/feedback.h"
#include "rtp/text.h"

namespace brenvo::engine::session {
namespace {

std::string_view trim(std::string_view t) noexcept {
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    return t;
}

// Values are handed over as views of the attributes' own strings, so the source must outlive the
// result. A flag attribute keeps an absent value, which stays distinct from an empty one.
std::vector<rtcp::AttributeText> attribute_texts(const std::vector<sdp::Attribute>& attributes) {
    std::vector<rtcp::AttributeText> out;
    for (const sdp::Attribute& a : attributes) {
        out.push_back(rtcp::AttributeText{a.name, a.value ? std::optional<std::string_view>(*a.value) : std::nullopt});
    }
    return out;
}

// An rtpmap in the section wins over the static table, which covers numbers such as 0 that an
// offer may list without one.
std::optional<sdp::Rtpmap> rtpmap_or_static(const sdp::MediaDescription& m, std::uint8_t pt) {
    if (auto r = sdp::rtpmap_for(m, pt)) return r;
    return sdp::static_payload(pt);
}

// How the audio section will be keyed. dtls and crypto are not set together, and all three members
// left at their defaults mean plain RTP.
struct Keyed {
    bool refused = false;
    bool dtls = false;
    std::optional<sdp::Attribute> crypto;
};

Keyed settle_keying(const CodecConfig& config, const sdp::MediaDescription& offered,
                    const std::optional<SdesKey>& sdes_key, const std::optional<DtlsTexts>& dtls) {
    Keyed k;
    const bool secure = is_secure_profile(offered.proto);
    if (dtls && secure) {
        // With DTLS texts at hand a secure profile takes DTLS, except in DtlsOrSdes mode, where
        // the section itself must carry a fingerprint or SDES is tried instead.
        k.dtls = config.srtp != SrtpMode::DtlsOrSdes || sdp::media_has_attribute(offered, "fingerprint");
    }
    if (k.dtls) return k;
    const auto sdes = [&]() {
        const auto chosen = choose_offered_crypto(offered.attributes, config.srtp_suites);
        if (chosen && sdes_key) k.crypto = answer_crypto(*chosen, *sdes_key);
        // True means that a suite was matched and a local key exists. answer_crypto may still
        // yield nothing, which is why both callers test k.crypto as well.
        return chosen.has_value() && sdes_key.has_value();
    };
    if (secure) {
        k.refused = !sdes() || !k.crypto;
    } else if (config.srtp == SrtpMode::BestEffort) {
        if (sdes()) {
            k.refused = !k.crypto;
        } else {
            // In BestEffort mode a plain profile without crypto lines is accepted unencrypted. One
            // that has crypto lines of which none can be used is refused, so it does not silently
            // drop to plain RTP.
            k.refused = has_crypto_attribute(offered.attributes);
        }
    }
    return k;
}

}  // namespace

// Reads rtpmap lines alone, not the static table, so a static number listed without an rtpmap is
// not found. Formats that are not payload numbers are skipped.
std::optional<std::uint8_t> payload_type_for_encoding(const sdp::MediaDescription& section, std::string_view name) {
    for (const std::string& f : section.formats) {
        const auto pt = sdp::read_payload_type(f);
        if (!pt) continue;
        const auto r = sdp::rtpmap_for(section, *pt);
        if (r && ascii::iequals(r->encoding, name)) return pt;
    }
    return std::nullopt;
}

std::optional<RedFormat> red_payload_for_text(const sdp::MediaDescription& section, std::uint8_t t140) {
    const auto red = payload_type_for_encoding(section, "red");
    if (!red) return std::nullopt;
    const auto fmtp = sdp::fmtp_for(section, *red);
    if (!fmtp) return std::nullopt;
    const auto generations = text::parse_red_fmtp(*fmtp, t140);
    if (!generations) return std::nullopt;
    return RedFormat{*red, *generations};
}

// A missing fmtp or a missing annexb parameter counts as yes. For "x=1; AnnexB = no" the second
// part splits at its equals sign into "AnnexB" and "no" after trimming, so the result is false.
// The first annexb parameter decides.
bool annexb_from_fmtp(const std::optional<std::string>& fmtp) {
    if (!fmtp) return true;
    std::string_view rest = *fmtp;
    while (!rest.empty()) {
        const std::size_t semi = rest.find(';');
        const std::string_view part = trim(rest.substr(0, semi));
        const std::size_t eq = part.find('=');
        if (eq != std::string_view::npos && ascii::iequals(trim(part.substr(0, eq)), "annexb")) {
            return !ascii::iequals(trim(part.substr(eq + 1)), "no");
        }
        // Needed to end the loop: npos + 1 wraps to 0, so remove_prefix would take nothing off and
        // the same part would be read forever.
        if (semi == std::string_view::npos) break;
        rest.remove_prefix(semi + 1);
    }
    return true;
}

Result<sdp::SessionDescription, CallMediaError> negotiate_answer(const CodecConfig& config,
                                                                 const sdp::SessionDescription& offer,
                                                                 const SocketAddress& media_address,
                                                                 std::uint64_t session_id, std::uint64_t version,
                                                                 const std::optional<SdesKey>& sdes_key,
                                                                 const std::optional<DtlsTexts>& dtls,
                                                                 const std::optional<SocketAddress>& text_address) {
    const bool mux_wanted = payload_formats(config).rtcp_mux;
    const bool any_secure = std::ranges::any_of(
        offer.media, [](const sdp::MediaDescription& m) { return m.port != 0 && is_secure_profile(m.proto); });
    // Text is answered as plain RTP without ICE, so one live section with a secure profile, ICE in
    // use or an SRTP mode not listed here closes it for the whole answer. Sections with port 0 do
    // not count as secure.
    bool text_open = text_address && !any_secure &&
                     (config.srtp == SrtpMode::NotOffered || config.srtp == SrtpMode::Offered ||
                      config.srtp == SrtpMode::BestEffort || config.srtp == SrtpMode::Dtls) &&
                     config.ice == IceMode::Off;
    bool audio_done = false;
    std::vector<std::optional<sdp::StreamAnswer>> decisions;
    std::vector<std::size_t> text_sections;

    for (std::size_t index = 0; index < offer.media.size(); ++index) {
        const sdp::MediaDescription& m = offer.media[index];
        std::optional<sdp::StreamAnswer> decision;
        if (m.media == "text" && m.port != 0) {
            if (text_open) {
                const auto t140 = payload_type_for_encoding(m, "t140");
                if (!t140) {
                    // The first live text section settles the matter: without t140 it closes text,
                    // and a later section that has it is not considered.
                    text_open = false;
                } else {
                    const auto red = red_payload_for_text(m, *t140);
                    sdp::StreamAnswer a;
                    a.port = text_address->port();
                    for (const std::string& f : m.formats) {
                        const auto pt = sdp::read_payload_type(f);
                        // Keeps t140 and a red payload whose fmtp fits it; other formats of the
                        // section are dropped, and the offer's order stays.
                        if (pt && (*pt == *t140 || (red && *pt == red->payload_type))) a.formats.push_back(f);
                    }
                    decision = std::move(a);
                    text_open = false;
                    text_sections.push_back(index);
                }
            }
        } else if (m.media == "audio" && m.port != 0 && !audio_done) {
            std::vector<std::string> kept;
            std::vector<std::uint8_t> kept_numbers;
            std::vector<std::uint8_t> g729;
            bool common = false;
            for (const std::string& f : m.formats) {
                const auto pt = sdp::read_payload_type(f);
                if (!pt) continue;
                const auto map = rtpmap_or_static(m, *pt);
                if (!map) continue;
                bool keep = false;
                if (ascii::iequals(map->encoding, "telephone-event")) {
                    keep = config.offer_dtmf;
                } else if (ascii::iequals(map->encoding, "CN")) {
                    // Comfort noise and telephone events are kept without setting common. With
                    // PCMU configured, an offer mapping 0, 13 and 101 to PCMU, CN and
                    // telephone-event keeps 0 and 13, and 101 if offer_dtmf is set, while 13 and
                    // 101 alone leave the section refused.
                    keep = true;
                } else if (const auto codec = codec_from_rtpmap(*map);
                           codec && std::ranges::find(config.codecs, *codec) != config.codecs.end()) {
                    keep = true;
                    common = true;
                    if (*codec == media::CodecKind::G729) g729.push_back(*pt);
                }
                if (keep) {
                    kept.push_back(f);
                    // The numbers run parallel to the format strings, which are moved into the
                    // answer before the feedback attributes need the payload types.
                    kept_numbers.push_back(*pt);
                }
            }
            if (common) {
                const Keyed keyed = settle_keying(config, m, sdes_key, dtls);
                if (!keyed.refused) {
                    sdp::StreamAnswer a;
                    a.port = media_address.port();
                    a.formats = std::move(kept);
                    for (const std::uint8_t pt : g729) {
                        // Annex B needs both this end's setting and the offer's consent. The no is
                        // written out because a missing parameter reads as yes.
                        const bool yes = config.g729_annex_b && annexb_from_fmtp(sdp::fmtp_for(m, pt));
                        a.attributes.push_back(sdp::attribute("fmtp", fmt::format("{} annexb={}", pt, yes ? "yes" : "no")));
                    }
                    // rtcp-mux is answered only where it was offered. DTLS takes it even if the
                    // configuration does not want it, since applying a DTLS stream with separate
                    // RTCP is refused later.
                    if (sdp::media_has_attribute(m, "rtcp-mux") && (keyed.dtls || mux_wanted)) {
                        a.attributes.push_back(sdp::flag_attribute("rtcp-mux"));
                    }
                    if (config.offer_rtcp_xr) a.attributes.push_back(sdp::attribute("rtcp-xr", "voip-metrics"));
                    if (config.feedback) {
                        const auto texts = attribute_texts(m.attributes);
                        for (auto& fb : rtcp::answer_feedback_attributes(m.proto, texts, kept_numbers,
                                                                         sdp::media_has_attribute(m, "rtcp-rsize"))) {
                            a.attributes.push_back(sdp::Attribute{std::move(fb.name), std::move(fb.value)});
                        }
                    }
                    if (keyed.crypto) a.attributes.push_back(*keyed.crypto);
                    if (keyed.dtls) {
                        // keyed.dtls is set only when dtls holds a value, so the dereference
                        // relies on settle_keying.
                        a.attributes.push_back(sdp::attribute("fingerprint", dtls->fingerprint));
                        a.attributes.push_back(sdp::attribute("setup", dtls->setup));
                    }
                    decision = std::move(a);
                    // Set on acceptance alone, so an audio section without a common codec or with
                    // refused keying leaves the next one its chance.
                    audio_done = true;
                }
            }
        }
        decisions.push_back(std::move(decision));
    }

    auto answer = sdp::build_answer(offer, sdp::origin_for(session_id, version, media_address.ip()),
                                    sdp::connection_for(media_address.ip()), decisions);
    if (!answer) return fail(CallMediaError{CallMediaError::Description{std::move(answer.error())}});
    // Zero RS and RR bandwidth switches RTCP off for the text stream. The saved indexes come from
    // the offer and hold because the answer keeps its section order.
    for (const std::size_t i : text_sections) answer->media[i].bandwidths = {"RS:0", "RR:0"};
    return std::move(*answer);
}

}  // namespace brenvo::engine::session
