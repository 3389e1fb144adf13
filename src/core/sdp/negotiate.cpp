/*
 * Turns a local and a remote session description into the settings one media stream runs with, and
 * builds the answer to an offer. negotiate_stream drives the first job: it resolves both
 * addresses, pairs the payload types, picks codec and telephone-event from those pairs, works out
 * direction and RTCP, and settles the keying last. Streams match by their index in the media
 * lists, so the order of media sections must agree on both sides. build_answer does the second job
 * from one decision per offered stream, which answer_formats and with_attribute help to prepare.
 * Nothing is kept between calls.
 */
#include "core/sdp/negotiate.h"

#include <fmt/format.h>

#include <utility>

#include "core/sdp/payload.h"
#include "core/sdp/tokens.h"

namespace brenvo::sdp {

namespace {

// A media-level connection replaces the session's for that stream. The pointer refers into d or m
// and is null when neither has one.
const Connection* effective_connection(const SessionDescription& d, const MediaDescription& m) noexcept {
    if (m.connection) return &*m.connection;
    if (d.connection) return &*d.connection;
    return nullptr;
}

bool contains(const std::vector<std::uint8_t>& list, std::uint8_t value) noexcept {
    for (const auto v : list) {
        if (v == value) return true;
    }
    return false;
}

// Channel counts compare with an absent count meaning one channel.
bool same_format(const Rtpmap& a, const Rtpmap& b) {
    // "PCMU/8000" and "pcmu/8000/1" are the same format, but "opus/48000/2" and "opus/48000" are
    // not, because the missing count stands for 1.
    return name_eq(a.encoding, b.encoding) && a.clock_rate == b.clock_rate &&
           a.params.value_or("1") == b.params.value_or("1");
}

// Comfort noise and telephone events travel beside a codec and cannot carry the audio themselves,
// so choose_codec must pass over them.
bool is_codec(const Rtpmap& r) { return !name_eq(r.encoding, "CN") && !name_eq(r.encoding, "telephone-event"); }

// RS or RR of a side: the first b= line with a number, media level first.
std::optional<std::uint64_t> rtcp_bandwidth(const SessionDescription& d, const MediaDescription& m,
                                            std::string_view modifier) {
    for (const auto& b : m.bandwidths) {
        if (auto v = bandwidth_value(b, modifier)) return v;
    }
    for (const auto& b : d.bandwidths) {
        if (auto v = bandwidth_value(b, modifier)) return v;
    }
    return std::nullopt;
}

// RFC 3556: both RS and RR at 0 switch RTCP off.
bool rtcp_switched_off(const SessionDescription& d, const MediaDescription& m) {
    const auto rs = rtcp_bandwidth(d, m, "RS");
    const auto rr = rtcp_bandwidth(d, m, "RR");
    // Both values must be present and zero. A side that states only one of them keeps RTCP on.
    return rs && rr && *rs == 0 && *rr == 0;
}

Direction without_sending(Direction d) noexcept {
    switch (d) {
        case Direction::SendRecv: return Direction::RecvOnly;
        case Direction::SendOnly: return Direction::Inactive;
        case Direction::RecvOnly: return Direction::RecvOnly;
        case Direction::Inactive: return Direction::Inactive;
    }
    return d;
}

Direction without_receiving(Direction d) noexcept {
    switch (d) {
        case Direction::SendRecv: return Direction::SendOnly;
        case Direction::SendOnly: return Direction::SendOnly;
        case Direction::RecvOnly: return Direction::Inactive;
        case Direction::Inactive: return Direction::Inactive;
    }
    return d;
}

// Both directions are seen from their own end, so the remote's are mirrored: a remote that only
// sends cannot hear us, and the local side loses sending. Local sendrecv against remote sendonly
// gives recvonly; local sendonly against it gives inactive.
Direction narrowed_by_remote(Direction local, Direction remote) noexcept {
    switch (remote) {
        case Direction::SendRecv: return local;
        case Direction::SendOnly: return without_sending(local);
        case Direction::RecvOnly: return without_receiving(local);
        case Direction::Inactive: return Direction::Inactive;
    }
    return local;
}

// RFC 3264 section 6.1: the answer's direction from the offer's and the wish.
std::string_view answer_direction(Direction offered, Direction wished) noexcept {
    switch (offered) {
        case Direction::SendRecv:
            switch (wished) {
                case Direction::SendRecv: return "sendrecv";
                case Direction::SendOnly: return "sendonly";
                case Direction::RecvOnly: return "recvonly";
                case Direction::Inactive: return "inactive";
            }
            break;
        case Direction::SendOnly:
            // An offerer that only sends leaves the answerer nothing but receiving, and only if
            // the answerer wishes to receive. The recvonly case below is the mirror image.
            return wished == Direction::SendRecv || wished == Direction::RecvOnly ? "recvonly" : "inactive";
        case Direction::RecvOnly:
            return wished == Direction::SendRecv || wished == Direction::SendOnly ? "sendonly" : "inactive";
        case Direction::Inactive: return "inactive";
    }
    return "inactive";
}

bool has_value_attribute(const std::vector<Attribute>& attributes, std::string_view name) {
    for (const auto& a : attributes) {
        if (a.name == name && a.value) return true;
    }
    return false;
}

// Lines of that name without a value are passed over, so a later one with a value is still found.
std::optional<std::string> first_value(const std::vector<Attribute>& attributes, std::string_view name) {
    for (const auto& a : attributes) {
        if (a.name == name && a.value) return a.value;
    }
    return std::nullopt;
}

bool reuses_a_key(const SdesCrypto& remote, const SdesCrypto& local) noexcept {
    // Every pair is compared, so the time does not tell which key matched.
    bool reused = false;
    for (const auto& r : remote.keys) {
        // The |= operator evaluates its right side even when reused is already true, which ||
        // would skip.
        for (const auto& l : local.keys) reused |= crypto_key_eq(r, l);
    }
    return reused;
}

}  // namespace

// Copies field by field because SDES keying is duplicated through its own clone. A field added to
// NegotiatedStream must be added here too, or the copy will hold its default.
NegotiatedStream NegotiatedStream::clone() const {
    NegotiatedStream copy;
    copy.codec = codec;
    copy.codec_fmtp = codec_fmtp;
    copy.local_payload_type = local_payload_type;
    copy.keying = std::visit(
        [](const auto& k) -> StreamKeying {
            if constexpr (std::is_same_v<std::decay_t<decltype(k)>, SdesKeying>) {
                return k.clone();
            } else {
                return k;
            }
        },
        keying);
    copy.local_address = local_address;
    copy.remote_address = remote_address;
    copy.rtcp = rtcp;
    copy.remote_telephone_event = remote_telephone_event;
    copy.local_telephone_event = local_telephone_event;
    copy.voip_metrics = voip_metrics;
    copy.direction = direction;
    return copy;
}

// The port comes from the m= line, the address from the connection in force. A missing connection
// or an address that is not an IP literal gives nullopt, which negotiate_stream reports as
// no_address.
std::optional<SocketAddress> stream_address(const SessionDescription& description, const MediaDescription& media) {
    const Connection* c = effective_connection(description, media);
    if (!c) return std::nullopt;
    const auto ip = connection_ip(*c);
    if (!ip) return std::nullopt;
    return SocketAddress(*ip, media.port);
}

// Returns pairs of local number and remote number in the remote's order of preference. With local
// 96 for opus and 101 for events against remote 111 for opus and 101 for events, the result is
// {96, 111} and {101, 101}.
std::vector<PayloadPair> common_formats(const MediaDescription& local, const MediaDescription& remote) {
    std::vector<std::uint8_t> local_numbers;
    for (const auto& f : local.formats) {
        // Formats that are not payload type numbers are left out, so they cannot match.
        if (const auto n = read_payload_type(f)) local_numbers.push_back(*n);
    }
    std::vector<PayloadPair> pairs;
    std::vector<std::uint8_t> used;
    for (const auto& f : remote.formats) {
        const auto number = read_payload_type(f);
        if (!number) continue;
        // Each local number is handed out once. If remote 111 has already taken local 96, a later
        // remote 96 falls through to the rtpmap search below and can only get another local
        // number.
        if (contains(local_numbers, *number) && !contains(used, *number)) {
            pairs.push_back({*number, *number});
            used.push_back(*number);
            continue;
        }
        // Only the dynamic range 96 to 127 is matched by rtpmap, since numbers there mean whatever
        // each side assigns. Numbers outside it pair by equality alone.
        if (*number < 96 || *number > 127) continue;
        const auto remote_map = rtpmap_for(remote, *number);
        if (!remote_map) continue;
        for (const auto candidate : local_numbers) {
            if (contains(used, candidate)) continue;
            const auto local_map = rtpmap_for(local, candidate);
            if (local_map && same_format(*local_map, *remote_map)) {
                pairs.push_back({candidate, *number});
                used.push_back(candidate);
                break;
            }
        }
    }
    return pairs;
}

// The first pair that maps to a real codec wins, and as pairs follow the remote's order, so does
// the choice. A pair with no mapping is skipped rather than treated as an error.
std::optional<ChosenCodec> choose_codec(const MediaDescription& local, const MediaDescription& remote,
                                        const std::vector<PayloadPair>& pairs) {
    for (const auto& pair : pairs) {
        auto map = rtpmap_or_static(remote, local, pair.second);
        if (!map || !is_codec(*map)) continue;
        ChosenCodec chosen{std::move(*map), pair.first, fmtp_for(remote, pair.second)};
        // The remote's parameters are looked up under its own number, the local ones under the
        // local number, because the two can differ for one codec. The local parameters are used
        // only when the remote gave none.
        if (!chosen.fmtp) chosen.fmtp = fmtp_for(local, pair.first);
        return chosen;
    }
    return std::nullopt;
}

// Prefers the event format running at the codec's clock rate. With a 48000 codec and events
// offered at 8000 and then 48000, the second is returned; without a rate match the first found is
// used, and with no events the result is empty.
std::optional<TelephoneEventMatch> choose_telephone_event(const MediaDescription& local,
                                                          const MediaDescription& remote,
                                                          const std::vector<PayloadPair>& pairs,
                                                          std::uint32_t codec_clock_rate) {
    std::optional<TelephoneEventMatch> first;
    TelephoneEventCursor events(pairs, local, remote);
    while (const auto match = next_telephone_event(events)) {
        if (match->clock_rate == codec_clock_rate) return match;
        if (!first) first = match;
    }
    return first;
}

std::optional<SocketAddress> rtcp_address(const MediaDescription& media, const SocketAddress& rtp) {
    const auto value = first_value(media.attributes, "rtcp");
    if (!value) {
        // RTCP defaults to the port after RTP. Port 65535 has no successor, and the 16-bit cast
        // would wrap it to 0.
        if (rtp.port() == 65535) return std::nullopt;
        return SocketAddress(rtp.ip(), static_cast<std::uint16_t>(rtp.port() + 1));
    }
    const auto tokens = split_tokens(*value);
    if (tokens.empty()) return std::nullopt;
    const auto port = read_number(tokens[0], 65535);
    if (!port) return std::nullopt;
    const auto p = static_cast<std::uint16_t>(*port);
    // A port alone keeps the RTP address. With a full address the fourth token is read, so two or
    // three tokens are incomplete and refused.
    if (tokens.size() == 1) return SocketAddress(rtp.ip(), p);
    // port nettype addrtype connection-address (RFC 3605 section 2.1)
    if (tokens.size() < 4) return std::nullopt;
    const std::string_view address = tokens[3];
    const auto ip = IpAddress::parse(address.substr(0, address.find('/')));
    if (!ip) return std::nullopt;
    return SocketAddress(*ip, p);
}

// The order of the checks matters: zero bandwidth on either side turns RTCP off even when both
// sides support rtcp-mux. Muxing needs the flag on both sides; otherwise each side needs an
// address of its own.
RtcpPlan rtcp_plan(const SessionDescription& local, const MediaDescription& local_media,
                   const SessionDescription& remote, const MediaDescription& remote_media,
                   const SocketAddress& local_rtp, const SocketAddress& remote_rtp) {
    if (rtcp_switched_off(local, local_media) || rtcp_switched_off(remote, remote_media)) return RtcpOff{};
    if (has_rtcp_mux(local_media) && has_rtcp_mux(remote_media)) return RtcpMuxed{};
    const auto l = rtcp_address(local_media, local_rtp);
    const auto r = rtcp_address(remote_media, remote_rtp);
    // Separate RTCP needs both ends, so one address that cannot be worked out turns it off instead
    // of failing the stream.
    if (!l || !r) return RtcpOff{};
    return RtcpSeparate{*l, *r};
}

// Tries SDES first, then DTLS-SRTP, then plain RTP. Plain is reached only when neither side's
// profile demands security.
Result<StreamKeying, SdpError> stream_keying(const SessionDescription& local, const MediaDescription& local_media,
                                             const SessionDescription& remote, const MediaDescription& remote_media,
                                             std::size_t stream) {
    auto local_crypto = crypto_attributes(local_media.attributes);
    auto remote_crypto = crypto_attributes(remote_media.attributes);
    // The remote's crypto lines are tried in order, each against the first local line with its
    // tag. A tag match with another suite moves on to the next remote line.
    for (auto& r : remote_crypto) {
        SdesCrypto* same_tag = nullptr;
        for (auto& l : local_crypto) {
            if (l.tag == r.tag) {
                same_tag = &l;
                break;
            }
        }
        if (!same_tag || same_tag->suite != r.suite) continue;
        if (reuses_a_key(r, *same_tag)) return fail(SdpError::crypto_key_reused(stream));
        // Moving out of both lists is fine here because the function returns at once and the lists
        // are local copies.
        return StreamKeying{SdesKeying{std::move(*same_tag), std::move(r)}};
    }
    // Crypto lines on both sides without a match are an error, so the stream does not drop to
    // plain RTP. When only one side has them, DTLS and the profile check still get their turn.
    if (!remote_crypto.empty() && !local_crypto.empty()) return fail(SdpError::crypto_not_offered(stream));

    // DTLS-SRTP only when this end described a certificate of its own: a far
    // end's fingerprint alone is no handshake this end can run.
    const bool local_fingerprint = has_value_attribute(local_media.attributes, "fingerprint") ||
                                   has_value_attribute(local.attributes, "fingerprint");
    auto fingerprints = attribute_values(remote_media.attributes, "fingerprint");
    // Session-level fingerprints count only if the media section has none; the two levels are not
    // merged. The setup value below follows the same rule.
    if (fingerprints.empty()) fingerprints = attribute_values(remote.attributes, "fingerprint");
    if (local_fingerprint && !fingerprints.empty()) {
        auto setup = first_value(remote_media.attributes, "setup");
        if (!setup) setup = first_value(remote.attributes, "setup");
        return StreamKeying{DtlsKeying{std::move(fingerprints), std::move(setup)}};
    }
    // Reached with no usable keys. A secure profile on either side then makes the stream fail.
    if (is_secure_profile(local_media) || is_secure_profile(remote_media)) {
        return fail(SdpError::crypto_missing(stream));
    }
    return StreamKeying{PlainKeying{}};
}

// Has three outcomes: an error, an empty optional for a stream that is switched off, and a
// negotiated stream.
Result<std::optional<NegotiatedStream>, SdpError> negotiate_stream(const SessionDescription& local,
                                                                   const SessionDescription& remote,
                                                                   std::size_t stream) {
    if (stream >= local.media.size() || stream >= remote.media.size()) {
        return fail(SdpError::no_such_stream(stream));
    }
    const MediaDescription& ml = local.media[stream];
    const MediaDescription& mr = remote.media[stream];
    // Port 0 marks a refused or disabled stream. Testing it before the addresses and codecs means
    // such a stream needs neither.
    if (ml.port == 0 || mr.port == 0) return std::optional<NegotiatedStream>{};

    const auto local_address = stream_address(local, ml);
    if (!local_address) return fail(SdpError::no_address(stream));
    const auto remote_address = stream_address(remote, mr);
    if (!remote_address) return fail(SdpError::no_address(stream));

    const auto pairs = common_formats(ml, mr);
    auto chosen = choose_codec(ml, mr, pairs);
    if (!chosen) return fail(SdpError::no_codec(stream));
    NegotiatedStream out;
    out.codec = std::move(chosen->codec);
    out.local_payload_type = chosen->local_payload_type;
    out.codec_fmtp = std::move(chosen->fmtp);
    // The rate of the chosen codec steers the event choice, so the codec must be settled first.
    // Finding no event format is not an error, and both event fields keep their defaults.
    if (const auto event = choose_telephone_event(ml, mr, pairs, out.codec.clock_rate)) {
        out.local_telephone_event = event->first;
        out.remote_telephone_event = event->second;
    }

    // RFC 3264 section 8.4: a null address means the far end receives nothing.
    const Connection* remote_connection = effective_connection(remote, mr);
    const bool remote_hold = remote_connection && connection_is_null(*remote_connection);

    Direction remote_direction = media_direction(remote, mr);
    // The hold must be applied before the local side is narrowed. A remote sendrecv with a null
    // address becomes sendonly, which turns local sendrecv into recvonly.
    if (remote_hold) remote_direction = without_receiving(remote_direction);
    out.direction = narrowed_by_remote(media_direction(local, ml), remote_direction);

    out.local_address = *local_address;
    out.remote_address = *remote_address;
    // On hold the plan is off whatever the rtcp or rtcp-mux attributes say.
    out.rtcp = remote_hold ? RtcpPlan{RtcpOff{}} : rtcp_plan(local, ml, remote, mr, *local_address, *remote_address);

    auto keying = stream_keying(local, ml, remote, mr, stream);
    // Keying is checked for held streams too, so a hold can still fail on bad or missing keys.
    if (!keying) return fail(std::move(keying).error());
    out.keying = std::move(*keying);
    out.voip_metrics = reports_voip_metrics(remote, mr);
    return std::optional<NegotiatedStream>{std::move(out)};
}

Result<SessionDescription, SdpError> build_answer(const SessionDescription& offer, Origin origin,
                                                  Connection connection,
                                                  const std::vector<std::optional<StreamAnswer>>& decisions) {
    // Decisions belong to offered streams by position, so a missing or extra one would shift the
    // answers.
    if (decisions.size() != offer.media.size()) {
        return fail(SdpError::stream_count(offer.media.size(), decisions.size()));
    }
    SessionDescription answer = new_session(std::move(origin), std::move(connection));
    // Replaces the default entry from new_session, as an answer must carry the same t= lines as
    // its offer.
    answer.timings = offer.timings;
    for (std::size_t i = 0; i < decisions.size(); ++i) {
        const MediaDescription& o = offer.media[i];
        const auto& decision = decisions[i];
        if (!decision) {
            std::vector<std::string> first;
            if (!o.formats.empty()) first.push_back(o.formats.front());
            // A refused stream stays in the answer with port 0 so that later streams keep their
            // index. One offered format is repeated because an m= line needs at least one.
            answer.media.push_back(new_media(o.media, 0, o.proto, std::move(first)));
            continue;
        }
        bool common = false;
        for (const auto& f : decision->formats) {
            for (const auto& offered : o.formats) common = common || f == offered;
        }
        // One format shared with the offer is enough, compared as exact text. The whole decision
        // list then goes on the m= line.
        if (!common) return fail(SdpError::no_common_format(i));

        MediaDescription m = new_media(o.media, decision->port, o.proto, decision->formats);
        m.connection = decision->connection;
        for (const auto& f : decision->formats) {
            const auto pt = read_payload_type(f);
            if (!pt) continue;
            // A mapping supplied by the decision takes precedence; otherwise the offer's is
            // copied, keeping the offered meaning of the number. The fmtp lines below work the
            // same way.
            if (!rtpmap_in(decision->attributes, *pt)) {
                if (const auto r = rtpmap_for(o, *pt)) m.attributes.push_back(attribute("rtpmap", rtpmap_text(*r)));
            }
            if (!fmtp_in(decision->attributes, *pt)) {
                if (const auto p = fmtp_for(o, *pt)) {
                    m.attributes.push_back(attribute("fmtp", fmt::format("{} {}", *pt, *p)));
                }
            }
        }
        m.attributes.push_back(
            flag_attribute(std::string(answer_direction(media_direction(offer, o), decision->direction))));
        for (const auto& a : decision->attributes) {
            // Bare direction flags in the decision are dropped, since the line pushed above
            // already states the direction and a second could contradict it.
            if (!attribute_direction(a)) m.attributes.push_back(a);
        }
        answer.media.push_back(std::move(m));
    }
    return answer;
}

// Keeps the offer's order; wanted acts only as a filter. Offered 0, 8, 101 with wanted 8, 0 gives
// 0, 8. If nothing matches, the formats stay empty and build_answer refuses the answer with
// no_common_format.
StreamAnswer answer_formats(const MediaDescription& offered, const std::vector<std::string>& wanted,
                            std::uint16_t port) {
    StreamAnswer answer;
    answer.port = port;
    for (const auto& f : offered.formats) {
        for (const auto& w : wanted) {
            if (f == w) {
                answer.formats.push_back(f);
                break;
            }
        }
    }
    return answer;
}

// Takes the answer by value and hands it back, so calls can be chained on the result of
// answer_formats.
StreamAnswer with_attribute(StreamAnswer answer, Attribute attribute) {
    answer.attributes.push_back(std::move(attribute));
    return answer;
}

// Writes the form parse_rtpmap reads, such as "96 opus/48000/2". Without params the last slash is
// left out too, so reading it back gives no params again.
std::string rtpmap_text(const Rtpmap& r) {
    if (r.params) return fmt::format("{} {}/{}/{}", r.payload_type, r.encoding, r.clock_rate, *r.params);
    return fmt::format("{} {}/{}", r.payload_type, r.encoding, r.clock_rate);
}

// Collects the values in list order, duplicates included, and leaves out attributes that have no
// value.
std::vector<std::string> attribute_values(const std::vector<Attribute>& attributes, std::string_view name) {
    std::vector<std::string> values;
    for (const auto& a : attributes) {
        if (a.name == name && a.value) values.push_back(*a.value);
    }
    return values;
}

}  // namespace brenvo::sdp
