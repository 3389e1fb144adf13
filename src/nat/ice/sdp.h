#pragma once
// ICE attributes of a session description (RFC 8839) and the default-destination
// check with RFC 3605 "rtcp" and RFC 3556 RS/RR. The readers and writers are
// written over the shape of the description model (attribute lists of name and
// optional value, optional connection, m= port, b= lines kept as text) and find
// its lookups (media_attribute, session_attribute, media_has_attribute,
// connection_ip) by argument-dependent lookup, so this module needs no link to
// the description module: they are instantiated where the model is known.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/ip.h"
#include "base/time.h"
#include "nat/ice/candidate.h"
#include "nat/ice/types.h"

namespace brenvo::rtcp {

enum class BandwidthAnswer : std::uint8_t { OtherModifier, Zero, NotZero };

// One b= line ("RS:0"), asked about one modifier.
BandwidthAnswer bandwidth_is_zero(std::string_view line, std::string_view modifier) noexcept;

}  // namespace brenvo::rtcp

namespace brenvo::ice {

// "ice-pacing": whole milliseconds, the remainder dropped.
std::string pacing_value(Duration pacing);
// 1 to 10 ASCII digits; anything else is no pacing.
std::optional<Duration> parse_pacing(std::string_view value) noexcept;
bool options_have_ice2(std::string_view value);

// The value of an "rtcp" attribute: a port and, when three more tokens follow,
// network type, address type and address.
struct RtcpAttribute {
    std::uint16_t port = 0;
    std::optional<std::array<std::string_view, 3>> connection;
};
std::optional<RtcpAttribute> parse_rtcp_attribute(std::string_view value);

// Whether (ip, port) is the unspecified placeholder with port 9 or some candidate
// of the component has exactly that address (scope 0).
bool destination_listed(std::span<const IceCandidate> candidates, std::uint16_t component, const IpAddress& ip,
                        std::uint16_t port) noexcept;

namespace detail {

template <typename A>
std::optional<std::string_view> value_of(const A* attribute) noexcept {
    if (attribute == nullptr || !attribute->value) return std::nullopt;
    return std::string_view(*attribute->value);
}

template <typename Lines>
std::optional<rtcp::BandwidthAnswer> first_bandwidth(const Lines& media, const Lines& session,
                                                     std::string_view modifier) noexcept {
    for (const Lines* lines : {&media, &session}) {
        for (const auto& line : *lines) {
            const auto answer = rtcp::bandwidth_is_zero(line, modifier);
            if (answer != rtcp::BandwidthAnswer::OtherModifier) return answer;
        }
    }
    return std::nullopt;
}

}  // namespace detail

// Appends ice-ufrag, ice-pwd, ice-options "ice2" and one candidate line each.
template <typename Media>
void write_sdp_attributes(Media& media, const IceCredentials& local, std::span<const IceCandidate> candidates) {
    using Attribute = typename decltype(media.attributes)::value_type;
    const auto text = [](const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); };
    media.attributes.push_back(Attribute{"ice-ufrag", text(local.ufrag)});
    media.attributes.push_back(Attribute{"ice-pwd", text(local.password)});
    media.attributes.push_back(Attribute{"ice-options", std::string("ice2")});
    for (const IceCandidate& c : candidates) {
        IceAttribute a = candidate_attribute(c);
        media.attributes.push_back(Attribute{std::move(a.name), std::move(a.value)});
    }
}

template <typename Session>
void write_pacing_attribute(Session& session, Duration pacing) {
    using Attribute = typename decltype(session.attributes)::value_type;
    session.attributes.push_back(Attribute{"ice-pacing", pacing_value(pacing)});
}

template <typename Session>
void write_lite_attribute(Session& session) {
    using Attribute = typename decltype(session.attributes)::value_type;
    session.attributes.push_back(Attribute{"ice-lite", std::nullopt});
}

// None when ice-ufrag or ice-pwd is missing, or valueless where it was found.
template <typename Session, typename Media>
std::optional<IceDescription> read_sdp_attributes(const Session& session, const Media& media) {
    const auto credential = [&](std::string_view name) {
        const auto* a = media_attribute(media, name);
        if (a == nullptr) a = session_attribute(session, name);
        return detail::value_of(a);
    };
    const auto ufrag = credential("ice-ufrag");
    const auto password = credential("ice-pwd");
    if (!ufrag || !password) return std::nullopt;

    IceDescription d;
    d.ufrag = std::string(*ufrag);
    d.password = std::string(*password);
    d.lite = session_attribute(session, "ice-lite") != nullptr;
    const auto media_options = detail::value_of(media_attribute(media, "ice-options"));
    d.ice2 = media_options && options_have_ice2(*media_options);
    if (!d.ice2) {
        const auto session_options = detail::value_of(session_attribute(session, "ice-options"));
        d.ice2 = session_options && options_have_ice2(*session_options);
    }
    for (const auto& a : media.attributes) {
        if (a.name != kCandidateAttribute || !a.value) continue;
        if (auto c = parse_candidate(*a.value)) d.candidates.push_back(std::move(*c));
    }
    if (const auto pacing = detail::value_of(session_attribute(session, "ice-pacing"))) d.pacing = parse_pacing(*pacing);
    d.mismatch = media_has_attribute(media, "ice-mismatch");
    return d;
}

// True when the RTP (and, unless RTP only or RTCP is off, the RTCP) default
// destination of the section is not among the far end's candidates.
template <typename Session, typename Media>
bool default_destination_mismatch(const Session& session, const Media& media,
                                  std::span<const IceCandidate> remote, bool rtp_only) {
    const auto& connection = media.connection ? media.connection : session.connection;
    if (!connection) return false;
    const std::optional<IpAddress> ip = connection_ip(*connection);
    if (!ip) return false;
    if (!destination_listed(remote, 1, *ip, media.port)) return true;
    if (rtp_only) return false;

    using rtcp::BandwidthAnswer;
    if (detail::first_bandwidth(media.bandwidths, session.bandwidths, "RS") == BandwidthAnswer::Zero &&
        detail::first_bandwidth(media.bandwidths, session.bandwidths, "RR") == BandwidthAnswer::Zero) {
        return false;
    }

    std::optional<IpAddress> rtcp_ip = ip;
    std::uint16_t rtcp_port = 0;
    if (const auto value = detail::value_of(media_attribute(media, "rtcp"))) {
        const auto parsed = parse_rtcp_attribute(*value);
        if (!parsed) return false;
        rtcp_port = parsed->port;
        if (parsed->connection) {
            using Connection = std::remove_cvref_t<decltype(*connection)>;
            const auto& [nettype, addrtype, address] = *parsed->connection;
            rtcp_ip = connection_ip(Connection{std::string(nettype), std::string(addrtype), std::string(address)});
            if (!rtcp_ip) return false;
        }
    } else {
        if (media.port == 0xFFFF) return false;
        rtcp_port = static_cast<std::uint16_t>(media.port + 1);
    }
    return !destination_listed(remote, 2, *rtcp_ip, rtcp_port);
}

}  // namespace brenvo::ice
