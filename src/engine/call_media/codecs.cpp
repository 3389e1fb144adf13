/*
 * Turns parsed session descriptions into the values a call acts on. Format numbers are read as
 * text, paired with the section's own rtpmap or the static table, and mapped to a codec kind; a
 * caller-held cursor lets a section be walked one codec at a time or gathered into a list, from
 * which the choice report is built. The functions keep no state of their own: the payload memory
 * and the cursor belong to the caller. The remaining helpers compare attributes, list the payload
 * numbers to receive and make recording metadata identifiers.
 */
#include "engine/call_media/codecs.h"

#include <algorithm>

#include "base/base64.h"
#include "core/sdp/payload.h"

namespace brenvo::engine::session {
namespace {

// Changes just A to Z and does not consult the locale, so other bytes, UTF-8 included, pass
// through as they are.
std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// An unsigned 8-bit decimal with an optional leading '+'.
std::optional<std::uint8_t> read_format(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    // Three digits at most keeps the sum at 999 or below, so it cannot overflow before the 255
    // test. A lone "+" is empty here and is refused, and so is "0008".
    if (text.empty() || text.size() > 3) return std::nullopt;
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 255) return std::nullopt;
    return static_cast<std::uint8_t>(value);
}

// Port 0 marks a rejected section in SDP. The pointer looks into `sections` and lasts no longer
// than that vector's elements.
const sdp::MediaDescription* first_active_audio(const std::vector<sdp::MediaDescription>& sections) {
    for (const auto& m : sections) {
        if (m.media == "audio" && m.port != 0) return &m;
    }
    return nullptr;
}

}  // namespace

PayloadEntry payload_entry(const sdp::Rtpmap& rtpmap) {
    PayloadEntry e{lower_ascii(rtpmap.encoding), rtpmap.clock_rate, rtpmap.params};
    // "L16/8000/1" and "L16/8000" mean the same, so both give equal entries.
    if (e.channels && *e.channels == "1") e.channels.reset();
    return e;
}

// The first mapping seen for a dynamic number (96 to 127) stays: if 96 was opus once, a later
// description that maps 96 elsewhere does not change it.
void remember_payload_types(PayloadTypes& map, const std::vector<sdp::MediaDescription>& sections) {
    const sdp::MediaDescription* audio = first_active_audio(sections);
    if (!audio) return;
    for (const std::string& format : audio->formats) {
        const auto number = read_format(format);
        // A number already known keeps its entry: its rtpmap need not be read.
        if (!number || *number < 96 || *number > 127 || map.contains(*number)) continue;
        const auto rtpmap = sdp::rtpmap_for(*audio, *number);
        if (!rtpmap) continue;
        map.emplace(*number, payload_entry(*rtpmap));
    }
}

// The clock rate and channels count for L16 alone; the other codecs are settled by name. L16 at
// 44100 gives nothing.
std::optional<media::CodecKind> codec_from_rtpmap(std::string_view encoding, std::uint32_t clock_rate,
                                                  const std::optional<std::string>& channels) {
    const std::string name = lower_ascii(encoding);
    if (name == "pcmu") return media::CodecKind::Pcmu;
    if (name == "pcma") return media::CodecKind::Pcma;
    if (name == "g722") return media::CodecKind::G722;
    if (name == "g729") return media::CodecKind::G729;
    if (name == "opus") return media::CodecKind::Opus;
    if (name == "l16" && (!channels || *channels == "1")) {
        if (clock_rate == 8000) return media::CodecKind::L16Narrowband;
        if (clock_rate == 16000) return media::CodecKind::L16Wideband;
    }
    return std::nullopt;
}

std::optional<media::CodecKind> next_section_codec(std::size_t& cursor, const sdp::MediaDescription& section) {
    while (cursor < section.formats.size()) {
        // The cursor moves before the checks, so a skipped format is not met again. With rtpmaps
        // naming PCMU, telephone-event and PCMA, the calls give Pcmu (cursor 1), Pcma (cursor 3),
        // then nothing.
        const auto number = read_format(section.formats[cursor++]);
        if (!number) continue;
        auto rtpmap = sdp::rtpmap_for(section, *number);
        // Static numbers may be listed without an rtpmap; the section's own rtpmap wins where
        // there is one.
        if (!rtpmap) rtpmap = sdp::static_payload(*number);
        if (!rtpmap) continue;
        if (auto kind = codec_from_rtpmap(rtpmap->encoding, rtpmap->clock_rate, rtpmap->params)) return kind;
    }
    return std::nullopt;
}

std::vector<media::CodecKind> codecs_of_description(const sdp::MediaDescription& section) {
    std::vector<media::CodecKind> out;
    std::size_t cursor = 0;
    while (auto kind = next_section_codec(cursor, section)) out.push_back(*kind);
    return out;
}

std::vector<CodecCandidate> codec_candidates(const std::vector<media::CodecKind>& order,
                                             const sdp::MediaDescription& far_audio, media::CodecKind chosen) {
    const auto offered = codecs_of_description(far_audio);
    std::vector<CodecCandidate> out;
    for (const media::CodecKind kind : order) {
        // The choice is tested first, so it reads Chosen whatever was offered. For order Opus,
        // Pcma, Pcmu, an offer of Pcma and Pcmu and choice Pcma, the report is Absent, Chosen,
        // Outranked by Pcma.
        if (kind == chosen) {
            out.push_back({kind, CodecCandidate::Outcome::Chosen, std::nullopt});
        } else if (std::ranges::find(offered, kind) != offered.end()) {
            out.push_back({kind, CodecCandidate::Outcome::Outranked, chosen});
        } else {
            out.push_back({kind, CodecCandidate::Outcome::Absent, std::nullopt});
        }
    }
    return out;
}

bool is_feedback_profile(std::string_view protocol) noexcept {
    const auto slash = protocol.rfind('/');
    // Just the part after the last slash counts: "UDP/TLS/RTP/SAVPF" is compared as "savpf".
    const std::string last = lower_ascii(slash == std::string_view::npos ? protocol : protocol.substr(slash + 1));
    return last == "avpf" || last == "savpf";
}

std::vector<std::string> fingerprint_values(const std::vector<sdp::Attribute>& attributes) {
    std::vector<std::string> out;
    for (const auto& a : attributes) {
        if (a.name == "fingerprint" && a.value) out.push_back(*a.value);
    }
    return out;
}

bool same_texts_ignoring_case(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Compared position by position, so the same texts in another order count as different.
        if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
    }
    return true;
}

bool is_not_ice_attribute(std::string_view name) noexcept {
    static constexpr std::string_view kIce[] = {"ice-pwd",      "ice-ufrag",         "candidate",        "ice-options",
                                                "ice-mismatch", "remote-candidates", "end-of-candidates"};
    return std::ranges::find(kIce, name) == std::end(kIce);
}

}  // namespace brenvo::engine::session

namespace brenvo::call_media {

rtp::PayloadTypeSet accepted_payload_types(std::uint8_t payload_type, media::CodecKind codec,
                                           std::optional<std::uint8_t> events) {
    rtp::PayloadTypeSet set;
    set.add(13);
    set.add(payload_type);
    // PCMU on number 0 with events on 101 gives 13, 0, 8 and 101.
    if (codec == media::CodecKind::Pcmu) set.add(8);
    if (codec == media::CodecKind::Pcma) set.add(0);
    if (events) set.add(*events);
    return set;
}

}  // namespace brenvo::call_media

namespace brenvo::siprec {

std::string new_metadata_id(endpoint::IdentifierGenerator& generator) {
    const std::string hex = endpoint::identifier_hex(generator);
    std::vector<std::uint8_t> bytes;
    int digits = 0;
    std::uint8_t pending = 0;
    for (const char c : hex) {
        int v = -1;
        if (c >= '0' && c <= '9') v = c - '0';
        if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        // Separators such as dashes are passed over and do not count towards the 32 digits, which
        // make 16 bytes.
        if (v < 0) continue;
        if (digits == 32) break;
        pending = static_cast<std::uint8_t>((pending << 4) | v);
        // Two digits fill a byte, high half first: "a3" becomes 0xA3. An odd digit left at the end
        // is dropped.
        if (++digits % 2 == 0) {
            bytes.push_back(pending);
            pending = 0;
        }
    }
    return base64_encode(bytes);
}

}  // namespace brenvo::siprec
