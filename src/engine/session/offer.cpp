/*
 * Builds the description this end offers and holds the steps other description writers reuse.
 * write_offer_media turns the codec configuration into a spec, has the SDP writer make the audio
 * section from it, and then inserts the lines the spec does not cover: feedback, and DTLS beside
 * SDES. ICE is not written there; add_ice_attributes puts it on a finished description, and
 * strip_ice_attributes takes it off one that is to be sent again. check_sdes_exposure reads a
 * finished description, so it must run after the keying lines are in.
 */
#include "engine/session/offer.h"

#include <algorithm>

#include "base/ascii.h"
#include "core/sdp/audio.h"
#include "engine/call_media/codecs.h"
#include "nat/ice/sdp.h"

namespace brenvo::engine::session {
namespace {

// A direction is a bare flag, so an attribute of the same name with a value does not count.
bool is_direction(const sdp::Attribute& a) {
    return !a.value && (a.name == "sendrecv" || a.name == "sendonly" || a.name == "recvonly" || a.name == "inactive");
}

std::vector<sdp::CryptoAttribute> crypto_lines(const std::vector<SdesKey>& keys) {
    return offer_crypto_attributes(keys);
}

}  // namespace

sdp::SessionDescription write_offer_media(const CodecConfig& config, const SocketAddress& media_address,
                                          std::uint64_t session_id, std::uint64_t version,
                                          std::optional<std::vector<SdesKey>> sdes_keys,
                                          const std::optional<DtlsTexts>& dtls,
                                          const std::optional<SocketAddress>& text_address) {
    sdp::SessionDescription d = sdp::new_session(sdp::origin_for(session_id, version, media_address.ip()),
                                                 sdp::connection_for(media_address.ip()));
    const PayloadFormatSet formats = payload_formats(config);
    sdp::AudioMediaSpec spec;
    for (const PayloadFormat& f : formats.formats) spec.codecs.push_back(sdp::AudioFormat{f.rtpmap, f.fmtp});
    spec.telephone_events = formats.telephone_event;
    spec.rtcp_mux = formats.rtcp_mux;
    spec.voip_metrics = formats.rtcp_xr;

    // The mode decides which keying goes in. Under DtlsOrSdes the spec takes the SDES keys and the
    // DTLS lines are added further down. In the other modes DTLS texts win over keys: BestEffort
    // with both gives DTLS, and the keys are dropped. NotOffered uses neither.
    const bool have_keys = sdes_keys.has_value();
    if (config.srtp == SrtpMode::DtlsOrSdes) {
        if (have_keys) {
            spec.keying = sdp::SdesAudio(crypto_lines(*sdes_keys));
            spec.rtcp_mux = true;
        }
    } else if (dtls) {
        if (config.srtp != SrtpMode::NotOffered) {
            spec.keying = sdp::DtlsAudio{dtls->fingerprint, dtls->setup};
            spec.rtcp_mux = true;
        }
    } else if (have_keys) {
        if (config.srtp == SrtpMode::BestEffort) {
            spec.keying = sdp::SdesOnAvpAudio(crypto_lines(*sdes_keys));
        } else if (config.srtp != SrtpMode::NotOffered) {
            spec.keying = sdp::SdesAudio(crypto_lines(*sdes_keys));
        }
    }
    sdes_keys.reset();

    sdp::MediaDescription audio = sdp::write_audio_media(spec, "audio", media_address.port(), sdp::Direction::SendRecv);
    if (config.feedback) {
        // RTP/AVP becomes RTP/AVPF here; a profile that already has feedback keeps its name.
        if (!is_feedback_profile(audio.proto)) audio.proto += "F";
        // The two feedback lines go just before the direction line, or at the end without one. The
        // second insert starts from the iterator the first returned, because `at` is invalid by
        // then.
        const auto at = std::ranges::find_if(audio.attributes, is_direction);
        const auto inserted = audio.attributes.insert(at, sdp::attribute("rtcp-fb", "* nack"));
        audio.attributes.insert(inserted + 1, sdp::flag_attribute("rtcp-rsize"));
    }
    if (config.srtp == SrtpMode::DtlsOrSdes && dtls) {
        // Fingerprint and setup go ahead of the first crypto line, or at the end when no keys were
        // given.
        const auto at = std::ranges::find_if(audio.attributes, [](const sdp::Attribute& a) { return a.name == "crypto"; });
        const auto inserted = audio.attributes.insert(at, sdp::attribute("fingerprint", dtls->fingerprint));
        audio.attributes.insert(inserted + 1, sdp::attribute("setup", dtls->setup));
    }
    d.media.push_back(std::move(audio));

    // Text is offered only for plain RTP without ICE: the keying above covers the audio section
    // alone, and add_ice_attributes serves one section.
    if (text_address && config.srtp == SrtpMode::NotOffered && config.ice == IceMode::Off) {
        // Formats stand in order of preference, so red (100) comes before plain t140 (98). The
        // fmtp 98/98/98 means the current text plus two earlier generations, and RS:0 with RR:0
        // turns RTCP off for the section.
        sdp::MediaDescription text = sdp::new_media("text", text_address->port(), "RTP/AVP", {"100", "98"});
        text.bandwidths = {"RS:0", "RR:0"};
        text.attributes = {sdp::attribute("rtpmap", "98 t140/1000"), sdp::attribute("rtpmap", "100 red/1000"),
                           sdp::attribute("fmtp", "100 98/98/98"), sdp::flag_attribute("sendrecv")};
        d.media.push_back(std::move(text));
    }
    return d;
}

void add_ice_attributes(sdp::SessionDescription& description, const std::optional<LocalIceParameters>& ice,
                        const sdp::SessionDescription* far_end) {
    if (!ice) return;
    if (far_end) {
        const bool any = std::ranges::any_of(far_end->media, [&](const sdp::MediaDescription& m) {
            return ice::read_sdp_attributes(*far_end, m).has_value();
        });
        if (!any) return;
    }
    // Port 0 marks a refused section. When no section is live, the session-level ICE lines are
    // left out too.
    const auto live = std::ranges::find_if(description.media, [](const sdp::MediaDescription& m) { return m.port != 0; });
    if (live == description.media.end()) return;
    ice::write_sdp_attributes(*live, ice->credentials, ice->candidates);
    if (ice->lite) {
        ice::write_lite_attribute(description);
    } else {
        // Pacing concerns the sending of connectivity checks, which a lite agent does not do.
        ice::write_pacing_attribute(description, Duration::from_millis(50));
    }
}

void strip_ice_attributes(sdp::SessionDescription& description) {
    std::erase_if(description.attributes, [](const sdp::Attribute& a) {
        return a.name == "ice-ufrag" || a.name == "ice-pwd" || a.name == "ice-lite" || a.name == "ice-pacing" ||
               a.name == "ice-options";
    });
    for (sdp::MediaDescription& m : description.media) {
        // The helper names what to keep, hence the double negation.
        std::erase_if(m.attributes, [](const sdp::Attribute& a) { return !is_not_ice_attribute(a.name); });
    }
}

Result<bool, CallMediaError> check_sdes_exposure(const sdp::SessionDescription& description, bool sdes_tls_only,
                                                 bool signalling_secure) {
    const bool keys = std::ranges::any_of(description.media, [](const sdp::MediaDescription& m) {
        return m.port != 0 && std::ranges::any_of(m.attributes, [](const sdp::Attribute& a) {
                   return ascii::iequals(a.name, "crypto");
               });
    });
    // Secure signalling passes before the policy is looked at, so sdes_tls_only refuses only when
    // a live section has keys and the signalling is not secure. A crypto line on a section with
    // port 0 does not count.
    if (!keys || signalling_secure) return false;
    if (sdes_tls_only) return fail(CallMediaError{CallMediaError::KeysWouldTravelInClear{}});
    return true;
}

}  // namespace brenvo::engine::session
