#pragma once
// In-memory form of a session description. Most lines are kept as the text
// that followed "x="; only o=, c=, t= and m= are split, because their numbers
// are used. A description is a plain value owned by whoever holds it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip.h"

namespace brenvo::sdp {

struct Origin {
    std::string username;
    std::uint64_t session_id = 0;
    std::uint64_t session_version = 0;
    std::string nettype;
    std::string addrtype;
    std::string address;
    friend bool operator==(const Origin&, const Origin&) = default;
};

// The address is kept whole, multicast suffixes (/ttl/count) included.
struct Connection {
    std::string nettype;
    std::string addrtype;
    std::string address;
    friend bool operator==(const Connection&, const Connection&) = default;
};

// One t= line with the r= lines that follow it.
struct Timing {
    std::uint64_t start = 0;
    std::uint64_t stop = 0;
    std::vector<std::string> repeats;
    friend bool operator==(const Timing&, const Timing&) = default;
};

// a=name or a=name:value; an empty value is not the same as no value.
struct Attribute {
    std::string name;
    std::optional<std::string> value;
    friend bool operator==(const Attribute&, const Attribute&) = default;
};

struct MediaDescription {
    std::string media;
    std::uint16_t port = 0;
    std::optional<std::uint16_t> port_count;
    std::string proto;
    std::vector<std::string> formats;
    std::optional<std::string> information;
    std::optional<Connection> connection;
    std::vector<std::string> bandwidths;  // "AS:64", not split
    std::optional<std::string> key;
    std::vector<Attribute> attributes;
    friend bool operator==(const MediaDescription&, const MediaDescription&) = default;
};

// The version is always 0 and so is not stored.
struct SessionDescription {
    Origin origin;
    std::string session_name;
    std::optional<std::string> information;
    std::optional<std::string> uri;
    std::vector<std::string> emails;
    std::vector<std::string> phones;
    std::optional<Connection> connection;
    std::vector<std::string> bandwidths;
    std::vector<Timing> timings;
    std::optional<std::string> time_zones;
    std::optional<std::string> key;
    std::vector<Attribute> attributes;
    std::vector<MediaDescription> media;  // index = stream number
    friend bool operator==(const SessionDescription&, const SessionDescription&) = default;
};

enum class Direction : std::uint8_t { SendRecv = 0, SendOnly = 1, RecvOnly = 2, Inactive = 3 };

struct Rtpmap {
    std::uint8_t payload_type = 0;
    std::string encoding;
    std::uint32_t clock_rate = 0;
    std::optional<std::string> params;  // after the second '/', normally channels
    friend bool operator==(const Rtpmap&, const Rtpmap&) = default;
};

// Constructors for the descriptions the library writes itself.
SessionDescription new_session(Origin origin, Connection connection);
Origin origin_for(std::uint64_t session_id, std::uint64_t session_version, const IpAddress& address);
Connection connection_for(const IpAddress& address);
MediaDescription new_media(std::string media, std::uint16_t port, std::string proto,
                           std::vector<std::string> formats);
Attribute attribute(std::string name, std::string value);
Attribute flag_attribute(std::string name);

// Lookups; names compare as exact bytes unless said otherwise.
bool name_eq(std::string_view text, std::string_view other) noexcept;
const Attribute* media_attribute(const MediaDescription& media, std::string_view name) noexcept;
bool media_has_attribute(const MediaDescription& media, std::string_view name) noexcept;
const Attribute* session_attribute(const SessionDescription& description, std::string_view name) noexcept;
Direction media_direction(const SessionDescription& description, const MediaDescription& media) noexcept;
std::optional<Direction> attribute_direction(const Attribute& attribute) noexcept;
std::optional<Rtpmap> rtpmap_for(const MediaDescription& media, std::uint8_t payload_type);
std::optional<Rtpmap> parse_rtpmap(std::string_view value);
std::optional<std::string> fmtp_for(const MediaDescription& media, std::uint8_t payload_type);
// The same two lookups over any attribute list.
std::optional<Rtpmap> rtpmap_in(const std::vector<Attribute>& attributes, std::uint8_t payload_type);
std::optional<std::string> fmtp_in(const std::vector<Attribute>& attributes, std::uint8_t payload_type);
bool has_rtcp_mux(const MediaDescription& media) noexcept;
bool reports_voip_metrics(const SessionDescription& description, const MediaDescription& media) noexcept;
bool is_secure_profile(const MediaDescription& media) noexcept;
std::optional<IpAddress> connection_ip(const Connection& connection) noexcept;
bool connection_is_null(const Connection& connection) noexcept;
// Before a re-offer: an offerer with a fingerprint must say setup:actpass.
void offer_setup(MediaDescription& media);

// The number rule of every SDP field: decimal digits after at most one '+',
// no '-', no blanks, fitting the width.
std::optional<std::uint64_t> read_number(std::string_view text, std::uint64_t max) noexcept;
// A payload type number under that rule: 0 to 255.
std::optional<std::uint8_t> read_payload_type(std::string_view text) noexcept;

}  // namespace brenvo::sdp
