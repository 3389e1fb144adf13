/*
 * Builds SDP descriptions field by field and answers questions about finished ones, such as a
 * stream's direction, payload mapping, security profile or address. Attributes stay as name and
 * text value, so each lookup scans the list in order and parses what it needs on the spot. Numbers
 * pass through read_number, which payload type and clock rate parsing share. The rtpmap and fmtp
 * lookups both split off the leading payload type first and only then look at the rest. No state
 * is kept here, and lookups returning a pointer point into the description passed in, so changing
 * its attribute list can invalidate them.
 */
#include "core/sdp/model.h"

#include <utility>

#include "base/ascii.h"
#include "core/sdp/tokens.h"

namespace brenvo::sdp {

namespace {

std::string_view addrtype_of(const IpAddress& address) { return address.is_v4() ? "IP4" : "IP6"; }

}  // namespace

// Gives nullopt for empty text, a lone '+', a second sign, a blank or any other non-digit, and for
// a value above max. Pass a max of at least 9, since max - digit is unsigned and must not wrap.
std::optional<std::uint64_t> read_number(std::string_view text, std::uint64_t max) noexcept {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so value cannot overflow even when max is the full 64-bit
        // range. With max 255 and value 25, digit 5 gives (255 - 5) / 10 = 25 and passes as 255,
        // while digit 6 gives 24 and is refused.
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<std::uint8_t> read_payload_type(std::string_view text) noexcept {
    const auto n = read_number(text, 255);
    if (!n) return std::nullopt;
    return static_cast<std::uint8_t>(*n);
}

SessionDescription new_session(Origin origin, Connection connection) {
    SessionDescription d;
    d.origin = std::move(origin);
    d.session_name = "-";
    d.connection = std::move(connection);
    // A default Timing is start 0 and stop 0, which in SDP means an unbounded session.
    // build_answer replaces this entry with the offer's timings.
    d.timings.push_back(Timing{});
    return d;
}

Origin origin_for(std::uint64_t session_id, std::uint64_t session_version, const IpAddress& address) {
    return Origin{"-", session_id, session_version, "IN", std::string(addrtype_of(address)),
                  address.to_string()};
}

Connection connection_for(const IpAddress& address) {
    return Connection{"IN", std::string(addrtype_of(address)), address.to_string()};
}

MediaDescription new_media(std::string media, std::uint16_t port, std::string proto,
                           std::vector<std::string> formats) {
    MediaDescription m;
    m.media = std::move(media);
    m.port = port;
    m.proto = std::move(proto);
    m.formats = std::move(formats);
    return m;
}

Attribute attribute(std::string name, std::string value) {
    return Attribute{std::move(name), std::move(value)};
}

Attribute flag_attribute(std::string name) { return Attribute{std::move(name), std::nullopt}; }

bool name_eq(std::string_view text, std::string_view other) noexcept {
    return ascii::iequals(text, other);
}

// The first attribute of that name wins, with or without a value. The pointer is null when there
// is none.
const Attribute* media_attribute(const MediaDescription& media, std::string_view name) noexcept {
    for (const auto& a : media.attributes) {
        if (a.name == name) return &a;
    }
    return nullptr;
}

bool media_has_attribute(const MediaDescription& media, std::string_view name) noexcept {
    return media_attribute(media, name) != nullptr;
}

const Attribute* session_attribute(const SessionDescription& description, std::string_view name) noexcept {
    for (const auto& a : description.attributes) {
        if (a.name == name) return &a;
    }
    return nullptr;
}

namespace {

std::optional<Direction> direction_name(std::string_view name) noexcept {
    if (name == "sendrecv") return Direction::SendRecv;
    if (name == "sendonly") return Direction::SendOnly;
    if (name == "recvonly") return Direction::RecvOnly;
    if (name == "inactive") return Direction::Inactive;
    return std::nullopt;
}

}  // namespace

// A direction is a bare flag, so "sendonly" with any value, even an empty one, is not taken as one
// here.
std::optional<Direction> attribute_direction(const Attribute& attribute) noexcept {
    if (attribute.value) return std::nullopt;
    return direction_name(attribute.name);
}

// The first direction in the media section wins, then the first at session level. With neither,
// the SDP default of sendrecv applies.
Direction media_direction(const SessionDescription& description, const MediaDescription& media) noexcept {
    // A media-level value after the name is tolerated; at session level only
    // the bare flag counts.
    for (const auto& a : media.attributes) {
        if (const auto d = direction_name(a.name)) return *d;
    }
    for (const auto& a : description.attributes) {
        if (const auto d = attribute_direction(a)) return *d;
    }
    return Direction::SendRecv;
}

namespace {

// The payload type an rtpmap or fmtp value starts with, before its first
// space, and what follows that space.
std::optional<std::uint8_t> leading_payload_type(std::string_view value, std::string_view& rest) noexcept {
    const auto space = value.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    // The view points into value's text and is set even if the number before the space turns out
    // to be invalid, so callers must check the result before using it.
    rest = value.substr(space + 1);
    return read_payload_type(value.substr(0, space));
}

// The rest of an rtpmap value after its payload type `pt` and the space:
// "encoding/rate" with an optional "/params".
std::optional<Rtpmap> rtpmap_after(std::uint8_t pt, std::string_view rest) {
    const auto slash = rest.find('/');
    // Both the slash and a non-empty encoding name before it are required.
    if (slash == std::string_view::npos || slash == 0) return std::nullopt;
    const auto after = rest.substr(slash + 1);
    const auto second = after.find('/');
    // With no second slash the length is npos and the whole remainder is the rate. For
    // "opus/48000/2", after is "48000/2" and second is 5, so "48000" is read here and "2" becomes
    // params. The bound makes the 32-bit cast below lossless.
    const auto rate = read_number(after.substr(0, second), 4294967295u);
    if (!rate) return std::nullopt;
    Rtpmap out;
    out.payload_type = pt;
    out.encoding = std::string(rest.substr(0, slash));
    out.clock_rate = static_cast<std::uint32_t>(*rate);
    // A trailing slash gives params an empty string, which is distinct from no params at all.
    if (second != std::string_view::npos) out.params = std::string(after.substr(second + 1));
    return out;
}

}  // namespace

std::optional<Rtpmap> parse_rtpmap(std::string_view value) {
    std::string_view rest;
    const auto pt = leading_payload_type(value, rest);
    if (!pt) return std::nullopt;
    return rtpmap_after(*pt, rest);
}

std::optional<Rtpmap> rtpmap_for(const MediaDescription& media, std::uint8_t payload_type) {
    return rtpmap_in(media.attributes, payload_type);
}

std::optional<Rtpmap> rtpmap_in(const std::vector<Attribute>& attributes, std::uint8_t payload_type) {
    for (const auto& a : attributes) {
        if (a.name != "rtpmap" || !a.value) continue;
        // Only the value naming this payload type is read past its number:
        // reading every other one would cost a copy of its encoding name for nothing.
        std::string_view rest;
        // An unreadable payload type yields nullopt, which compares unequal to every number, so
        // such lines are skipped as well.
        if (leading_payload_type(*a.value, rest) != payload_type) continue;
        // A malformed line for the right number does not end the search; a later well-formed one
        // can still be found.
        if (auto r = rtpmap_after(payload_type, rest)) return r;
    }
    return std::nullopt;
}

std::optional<std::string> fmtp_for(const MediaDescription& media, std::uint8_t payload_type) {
    return fmtp_in(media.attributes, payload_type);
}

std::optional<std::string> fmtp_in(const std::vector<Attribute>& attributes, std::uint8_t payload_type) {
    for (const auto& a : attributes) {
        if (a.name != "fmtp" || !a.value) continue;
        std::string_view rest;
        // The first fmtp line for the number wins and its parameters are returned unparsed. "101 "
        // gives an empty string, not nullopt.
        if (leading_payload_type(*a.value, rest) == payload_type) return std::string(rest);
    }
    return std::nullopt;
}

bool has_rtcp_mux(const MediaDescription& media) noexcept { return media_has_attribute(media, "rtcp-mux"); }

bool reports_voip_metrics(const SessionDescription& description, const MediaDescription& media) noexcept {
    // A media-level rtcp-xr line overrides the session level completely: if it lacks voip-metrics,
    // the answer is false whatever the session says. Only the first media-level line is looked at.
    if (const auto* a = media_attribute(media, "rtcp-xr")) {
        return a->value && has_token(*a->value, "voip-metrics");
    }
    for (const auto& a : description.attributes) {
        if (a.name == "rtcp-xr" && a.value && has_token(*a.value, "voip-metrics")) return true;
    }
    return false;
}

// Compares whole slash-separated parts, ignoring case. "UDP/TLS/RTP/SAVPF" is cut down part by
// part until SAVPF matches, while "RTP/AVP" runs out of slashes and gives false.
bool is_secure_profile(const MediaDescription& media) noexcept {
    std::string_view rest = media.proto;
    while (true) {
        const auto slash = rest.find('/');
        const auto part = rest.substr(0, slash);
        if (name_eq(part, "SAVP") || name_eq(part, "SAVPF")) return true;
        if (slash == std::string_view::npos) return false;
        rest.remove_prefix(slash + 1);
    }
}

std::optional<IpAddress> connection_ip(const Connection& connection) noexcept {
    const std::string_view address = connection.address;
    // Drops the multicast /ttl/count suffix before parsing. Without a slash, find gives npos and
    // the whole text is kept.
    return IpAddress::parse(address.substr(0, address.find('/')));
}

bool connection_is_null(const Connection& connection) noexcept {
    const auto ip = connection_ip(connection);
    // An address that does not parse, such as a host name, counts as not null.
    return ip && ip->is_unspecified();
}

void offer_setup(MediaDescription& media) {
    if (!media_has_attribute(media, "fingerprint")) return;
    // Setup values are overwritten in place, which keeps the order of the attributes. A stream
    // without its own fingerprint is left untouched.
    for (auto& a : media.attributes) {
        if (a.name == "setup") a.value = "actpass";
    }
}

}  // namespace brenvo::sdp
