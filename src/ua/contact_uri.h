#pragma once
// Reading and rewriting the host and port of an account's contact URI: the
// WebSocket layer puts its ".invalid" host there, and a learnt public address
// replaces a private one. Only the host-port text changes; everything before
// and after it is kept byte for byte.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/ip.h"

namespace brenvo::contact_uri {

struct HostPort {
    std::size_t start = 0;  // offset of the host in the URI text
    std::size_t end = 0;    // offset just past the port (or the host, without one)
    std::optional<IpAddress> ip;  // the host, when it is an IP literal
    std::optional<std::uint16_t> port;
    bool secure = false;  // sips
    bool has_transport_param = false;
};

// None for a text that is not a sip or sips URI.
std::optional<HostPort> locate(std::string_view uri_text);

// The port the URI names: its own, or 5060 (5061 for sips) without one.
std::uint16_t effective_port(const HostPort& hp) noexcept;

// Whether the host is an IP literal equal to the address's and the port equal.
bool names_address(const HostPort& hp, const SocketAddress& address) noexcept;

// The text with [start, end) replaced by `replacement` and `insert_after` put
// right behind it; none when the result is not a URI.
std::optional<std::string> replace_host_port(std::string_view uri_text, const HostPort& hp,
                                             std::string_view replacement, std::string_view insert_after = {});

}  // namespace brenvo::contact_uri
