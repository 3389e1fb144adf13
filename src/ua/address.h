#pragma once
// Checks on the addresses written in SIP URIs and session descriptions:
// whether a URI points at a socket address, the host-and-port text of a URI,
// and the reachability check that refuses to advertise a loopback or
// unspecified address to a peer that could never reach it. Two URI text
// helpers go with them.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ip.h"
#include "base/result.h"
#include "core/message/uri.h"
#include "core/sdp/model.h"
#include "ua/text.h"

namespace brenvo::address {

// True when the URI's host is an IP literal equal to the address's IP and its
// port (5061 for sips, 5060 otherwise, when none is written) is the address's port.
bool uri_targets(std::string_view uri_text, const SocketAddress& address);

// Byte range [first, second) of a sip or sips URI's host and port (brackets of
// an IPv6 reference kept); none for another scheme or an empty host.
std::optional<std::pair<std::size_t, std::size_t>> parse_authority(std::string_view uri_text);

// Fails with UnreachableAddress when the advertised URI names an unspecified
// address, or a loopback address while the peer is not a loopback address.
// A URI with a host name, or one that does not parse, passes.
Result<void, agent::UaError> check_advertised(const uri::Uri& advertised, const SocketAddress& peer);
Result<void, agent::UaError> check_advertised(std::string_view advertised, const SocketAddress& peer);

// Fails at the first loopback connection address (session level first, then
// each section) when the peer is not a loopback address. c=0.0.0.0 passes.
Result<void, agent::UaError> check_session_addresses(const sdp::SessionDescription& description,
                                                     const SocketAddress& peer);

// 127.0.0.0/8, ::1 and ::ffff:127.x.y.z.
bool is_loopback(const IpAddress& ip) noexcept;
// 0.0.0.0, :: and ::ffff:0.0.0.0.
bool is_unspecified(const IpAddress& ip) noexcept;

}  // namespace brenvo::address

namespace brenvo::uri {

// The ";"-separated pieces of a URI text already cut before its "?": the first
// always, each later one unless it begins with "method=" (any case).
std::vector<std::string_view> params_without_method(std::string_view text);

// Appends the value with every byte outside the URI parameter characters
// (letters, digits, ! $ & ' ( ) * + - . / : [ ] _ ~) written as %XX.
void escape_param_value(std::string& out, std::string_view value);

}  // namespace brenvo::uri
