/*
 * Builds the audio media section of an offer from an AudioMediaSpec and manages the lifetime of
 * the key text it carries. write_audio_media first asks telephone_event_types for the event
 * payload types, because the format list and the attributes below it must name the same numbers,
 * then takes the protocol from audio_proto and the security lines from the same keying variant.
 * SdesLines overwrites its crypto lines when it is assigned or destroyed, so replacing the keying
 * through with_keying wipes the old text.
 */
#include "core/sdp/audio.h"

#include <fmt/format.h>

#include <type_traits>

#include "base/secret.h"
#include "core/sdp/negotiate.h"

namespace brenvo::sdp {

namespace {

// The bytes are overwritten while size() still covers them; clearing first would leave a zero
// length and nothing to wipe.
void wipe(std::string& text) noexcept {
    secure_wipe(text.data(), text.size());
    text.clear();
}

void wipe(std::vector<CryptoAttribute>& lines) noexcept {
    for (auto& line : lines) wipe(line.key_params);
    lines.clear();
}

std::string_view direction_name(Direction d) noexcept {
    switch (d) {
        case Direction::SendRecv: return "sendrecv";
        case Direction::SendOnly: return "sendonly";
        case Direction::RecvOnly: return "recvonly";
        case Direction::Inactive: return "inactive";
    }
    return "sendrecv";
}

}  // namespace

SdesLines& SdesLines::operator=(const SdesLines& other) {
    // Without the self-assignment check, wipe would destroy the very lines about to be copied.
    if (this != &other) {
        wipe(crypto);
        crypto = other.crypto;
    }
    return *this;
}

SdesLines& SdesLines::operator=(SdesLines&& other) noexcept {
    if (this != &other) {
        // The old lines are wiped before the move because vector assignment would release their
        // strings without overwriting them.
        wipe(crypto);
        crypto = std::move(other.crypto);
    }
    return *this;
}

SdesLines::~SdesLines() { wipe(crypto); }

// Rates keep the order in which the codecs first use them. With codecs 96 at 48000 and 0 at 8000,
// number 96 is taken, so 48000 gets 97 and 8000 gets 98.
std::vector<TelephoneEventType> telephone_event_types(const AudioMediaSpec& spec) {
    std::vector<TelephoneEventType> events;
    if (!spec.telephone_events) return events;
    std::vector<std::uint32_t> rates;
    for (const auto& c : spec.codecs) {
        bool seen = false;
        for (const auto r : rates) seen = seen || r == c.rtpmap.clock_rate;
        if (!seen) rates.push_back(c.rtpmap.clock_rate);
    }
    if (spec.codecs.empty()) rates.push_back(8000);
    unsigned next = 96;
    for (const auto rate : rates) {
        while (next <= 127) {
            bool taken = false;
            for (const auto& c : spec.codecs) taken = taken || c.rtpmap.payload_type == next;
            if (!taken) break;
            ++next;
        }
        // Once the range up to 127 is used up, the remaining clock rates get no event type; this
        // is not reported as an error.
        if (next > 127) break;
        events.push_back({static_cast<std::uint8_t>(next), rate});
        ++next;
    }
    return events;
}

std::string_view audio_proto(const AudioKeying& keying) noexcept {
    return std::visit(
        [](const auto& k) -> std::string_view {
            using K = std::decay_t<decltype(k)>;
            // Plain audio and SdesOnAvpAudio both fall through to RTP/AVP; the latter differs only
            // in the crypto lines that write_audio_media adds.
            if constexpr (std::is_same_v<K, SdesAudio>) return "RTP/SAVP";
            if constexpr (std::is_same_v<K, DtlsAudio>) return "UDP/TLS/RTP/SAVP";
            return "RTP/AVP";
        },
        keying);
}

MediaDescription write_audio_media(const AudioMediaSpec& spec, std::string media, std::uint16_t port,
                                   Direction direction) {
    const auto events = telephone_event_types(spec);
    std::vector<std::string> formats;
    // Codec numbers come before event numbers, so the order of preference in the spec is also the
    // order on the m= line.
    for (const auto& c : spec.codecs) formats.push_back(fmt::format("{}", c.rtpmap.payload_type));
    for (const auto& e : events) formats.push_back(fmt::format("{}", e.payload_type));
    MediaDescription m = new_media(std::move(media), port, std::string(audio_proto(spec.keying)), std::move(formats));

    for (const auto& c : spec.codecs) {
        m.attributes.push_back(attribute("rtpmap", rtpmap_text(c.rtpmap)));
        if (c.fmtp) m.attributes.push_back(attribute("fmtp", fmt::format("{} {}", c.rtpmap.payload_type, *c.fmtp)));
    }
    for (const auto& e : events) {
        m.attributes.push_back(attribute("rtpmap", fmt::format("{} telephone-event/{}", e.payload_type, e.clock_rate)));
        m.attributes.push_back(attribute("fmtp", fmt::format("{} 0-15", e.payload_type)));
    }
    if (spec.rtcp_mux) m.attributes.push_back(flag_attribute("rtcp-mux"));
    if (spec.voip_metrics) m.attributes.push_back(attribute("rtcp-xr", "voip-metrics"));
    std::visit(
        [&m](const auto& k) {
            using K = std::decay_t<decltype(k)>;
            // This covers both SDES alternatives, so crypto lines appear whichever of the two
            // profiles audio_proto chose. PlainAudio matches no branch and writes nothing.
            if constexpr (std::is_same_v<K, SdesAudio> || std::is_same_v<K, SdesOnAvpAudio>) {
                for (const auto& line : k.crypto) m.attributes.push_back(crypto_attribute(line));
            } else if constexpr (std::is_same_v<K, DtlsAudio>) {
                m.attributes.push_back(attribute("fingerprint", k.fingerprint));
                m.attributes.push_back(attribute("setup", k.setup));
            }
        },
        spec.keying);
    m.attributes.push_back(flag_attribute(std::string(direction_name(direction))));
    return m;
}

AudioMediaSpec with_keying(AudioMediaSpec spec, AudioKeying keying) {
    // If both variants hold the same alternative, its assignment operator runs instead of the
    // destructor, and SdesLines wipes there too.
    spec.keying = std::move(keying);  // the old alternative's destructor wipes its lines
    return spec;
}

AudioFormat with_fmtp(AudioFormat format, std::string fmtp) {
    format.fmtp = std::move(fmtp);
    return format;
}

SdesKeySalt join_key_and_salt(ByteView master_key, ByteView master_salt) {
    SecretBytes joined(master_key.size() + master_salt.size());
    const MutableByteView out = joined.mutable_view();
    for (std::size_t i = 0; i < master_key.size(); ++i) out[i] = master_key[i];
    // The salt starts right after the key: with a 16-byte key and a 14-byte salt, it fills
    // positions 16 to 29 of 30. key_length records that boundary.
    for (std::size_t i = 0; i < master_salt.size(); ++i) out[master_key.size() + i] = master_salt[i];
    SdesKeySalt key;
    key.key_and_salt = std::move(joined);
    key.key_length = master_key.size();
    return key;
}

}  // namespace brenvo::sdp
