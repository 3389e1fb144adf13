#pragma once
// The address to advertise for a socket bound to one address when talking to
// a given peer, and the route lookup behind it: a UDP socket connected to the
// peer (which sends nothing) tells which local address the system routes from.

#include <functional>
#include <string>
#include <variant>

#include "base/ip.h"
#include "base/result.h"

namespace brenvo::engine {

struct RouteError {
    std::string kind;  // the platform's description of its error kind, lower case
};

struct AdvertiseErrorKinds {
    struct Loopback {
        IpAddress advertised;
        IpAddress peer;
    };
    struct NoRoute {
        std::string kind;
    };
};
using AdvertiseError = std::variant<AdvertiseErrorKinds::Loopback, AdvertiseErrorKinds::NoRoute>;

std::string advertise_error_text(const AdvertiseError& error);

// Which local address routes to `peer`; asks the operating system.
Result<IpAddress, RouteError> route_source_address(const SocketAddress& peer);

using RouteLookup = std::function<Result<IpAddress, RouteError>(const SocketAddress&)>;

// The bound address, its unspecified IP replaced by the route's source
// address; a loopback candidate only toward a loopback peer. `lookup` stands
// in for the operating system in tests.
Result<SocketAddress, AdvertiseError> advertised_address(const SocketAddress& bound, const SocketAddress& peer,
                                                         const RouteLookup& lookup = route_source_address);

}  // namespace brenvo::engine
