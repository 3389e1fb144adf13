#pragma once
// The audio m= section of the library's own offers: codecs with their payload
// types, RFC 4733 event types chosen per clock rate, RTCP options and keying,
// written as one MediaDescription with its lines in a fixed order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "core/sdp/crypto.h"
#include "core/sdp/model.h"

namespace brenvo::sdp {

struct AudioFormat {
    Rtpmap rtpmap;
    std::optional<std::string> fmtp;  // the parameters after the payload type
    friend bool operator==(const AudioFormat&, const AudioFormat&) = default;
};

// The crypto lines of SDES keying hold key text, which is wiped when the
// keying is dropped.
struct SdesLines {
    std::vector<CryptoAttribute> crypto;

    SdesLines() = default;
    explicit SdesLines(std::vector<CryptoAttribute> lines) : crypto(std::move(lines)) {}
    SdesLines(const SdesLines&) = default;
    SdesLines(SdesLines&&) noexcept = default;
    SdesLines& operator=(const SdesLines& other);
    SdesLines& operator=(SdesLines&& other) noexcept;
    ~SdesLines();
    friend bool operator==(const SdesLines&, const SdesLines&) = default;
};

struct PlainAudio {
    friend bool operator==(const PlainAudio&, const PlainAudio&) = default;
};
// RTP/SAVP with crypto lines.
struct SdesAudio : SdesLines {
    using SdesLines::SdesLines;
};
// RTP/AVP with crypto lines: keys offered on the plain profile.
struct SdesOnAvpAudio : SdesLines {
    using SdesLines::SdesLines;
};
// UDP/TLS/RTP/SAVP with a=fingerprint and a=setup.
struct DtlsAudio {
    std::string fingerprint;
    std::string setup;
    friend bool operator==(const DtlsAudio&, const DtlsAudio&) = default;
};
using AudioKeying = std::variant<PlainAudio, SdesAudio, SdesOnAvpAudio, DtlsAudio>;

struct AudioMediaSpec {
    std::vector<AudioFormat> codecs;  // in order of preference
    AudioKeying keying;
    bool telephone_events = false;
    bool rtcp_mux = false;
    bool voip_metrics = false;
    friend bool operator==(const AudioMediaSpec&, const AudioMediaSpec&) = default;
};

struct TelephoneEventType {
    std::uint8_t payload_type = 0;
    std::uint32_t clock_rate = 0;
    friend bool operator==(const TelephoneEventType&, const TelephoneEventType&) = default;
};

// One event type per distinct codec clock rate (8000 alone without codecs),
// numbered upwards from 96 past the codecs' numbers, none beyond 127.
std::vector<TelephoneEventType> telephone_event_types(const AudioMediaSpec& spec);

MediaDescription write_audio_media(const AudioMediaSpec& spec, std::string media, std::uint16_t port,
                                   Direction direction);

// The media description record with its keying replaced; the old keying is wiped as it goes.
AudioMediaSpec with_keying(AudioMediaSpec spec, AudioKeying keying);
AudioFormat with_fmtp(AudioFormat format, std::string fmtp);
// Master key then master salt, as SdesKeySalt holds them.
SdesKeySalt join_key_and_salt(ByteView master_key, ByteView master_salt);

// The m= protocol each keying writes.
std::string_view audio_proto(const AudioKeying& keying) noexcept;

}  // namespace brenvo::sdp
