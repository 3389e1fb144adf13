#pragma once
// The host a SIP URI sends to: the first maddr parameter when there is one,
// otherwise the URI's own host, as an IP address when it reads as one.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/ip.h"
#include "core/message/uri.h"

namespace brenvo::locate {

// An address, or a name as written.
using Host = std::variant<IpAddress, std::string>;

// The value of the first parameter named maddr (ASCII case ignored); an empty
// value for a maddr without '='; none without one. Later maddr parameters are
// never looked at.
std::optional<std::string_view> maddr(std::string_view params) noexcept;

// The maddr value with its surrounding '[' and ']' removed when that reads as
// an address, the value as a name otherwise; without maddr the URI's host.
Host host_of(const uri::SipUriView& uri);

}  // namespace brenvo::locate
