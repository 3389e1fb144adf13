/*
 * Works out which address a peer should be given for a socket bound on this machine.
 * advertised_address keeps the bound IP unless it is the wildcard; then it asks the lookup, by
 * default route_source_address, which repeats one_attempt a few times. An attempt connects a UDP
 * socket to the peer and reads back the local address the system chose. The port is the bound one
 * throughout. The two platform branches define the same small set of helpers, so the code after
 * them is written once.
 */
#include "ffi/account/advertise.h"

#include <cerrno>
#include <cstring>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <fmt/format.h>

namespace brenvo::engine {
namespace {

// unmapped() comes first so that an IPv4 address carried in IPv6 form is judged as the IPv4
// address it stands for.
bool counts_as_loopback(const IpAddress& ip) noexcept { return ip.unmapped().is_loopback(); }
bool counts_as_unspecified(const IpAddress& ip) noexcept { return ip.unmapped().is_unspecified(); }

#if defined(_WIN32)
using Native = SOCKET;
constexpr Native kNoSocket = INVALID_SOCKET;
int last_error() { return WSAGetLastError(); }
void close_native(Native s) { closesocket(s); }
std::string kind_of(int code) {
    switch (code) {
        case WSAENETUNREACH: return "network unreachable";
        case WSAEHOSTUNREACH: return "host unreachable";
        case WSAEADDRNOTAVAIL: return "address not available";
        case WSAEACCES: return "permission denied";
        case WSAEAFNOSUPPORT: return "address family not supported";
        default: return fmt::format("os error {}", code);
    }
}
bool start_sockets() {
    // A function-local static is initialised once, even with several threads calling, so
    // WSAStartup runs a single time. Its result is kept, and a failed start is reported to later
    // callers without another try.
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}
#else
using Native = int;
constexpr Native kNoSocket = -1;
int last_error() { return errno; }
void close_native(Native s) { ::close(s); }
std::string kind_of(int code) {
    switch (code) {
        case ENETUNREACH: return "network unreachable";
        case EHOSTUNREACH: return "host unreachable";
        case EADDRNOTAVAIL: return "address not available";
        case EACCES:
        case EPERM: return "permission denied";
        case EAFNOSUPPORT: return "address family not supported";
        default: return fmt::format("os error {}", code);
    }
}
// POSIX sockets need no start-up; this exists so that route_source_address can make the same call
// on both platforms.
bool start_sockets() { return true; }
#endif

// One attempt: the local address of a UDP socket connected to the peer.
Result<IpAddress, RouteError> one_attempt(const SocketAddress& peer) {
    // sockaddr_storage has room and alignment for either family. Zeroing it leaves the IPv6 flow
    // information and scope id at 0, as neither is filled in below.
    sockaddr_storage to{};
    socklen_t to_len = 0;
    const ByteView bytes = peer.ip().bytes();
    if (peer.is_v4()) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&to);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(peer.port());
        // The address bytes are copied without a swap because both sides hold them in network
        // order; the port is a host number and needs htons.
        std::memcpy(&v4->sin_addr, bytes.data(), 4);
        to_len = sizeof(sockaddr_in);
    } else {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&to);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(peer.port());
        std::memcpy(&v6->sin6_addr, bytes.data(), 16);
        to_len = sizeof(sockaddr_in6);
    }
    const Native s = ::socket(peer.is_v4() ? AF_INET : AF_INET6, SOCK_DGRAM, 0);
    if (s == kNoSocket) return fail(RouteError{kind_of(last_error())});
    // Connecting a datagram socket sends nothing: the system only picks the
    // route and the local address (the socket is bound to the wildcard then).
    if (::connect(s, reinterpret_cast<const sockaddr*>(&to), to_len) != 0) {
        // The error code is saved before the socket is closed, since closing may overwrite it. The
        // getsockname failure below does the same.
        const int code = last_error();
        close_native(s);
        return fail(RouteError{kind_of(code)});
    }
    sockaddr_storage local{};
    socklen_t local_len = sizeof local;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) {
        const int code = last_error();
        close_native(s);
        return fail(RouteError{kind_of(code)});
    }
    // The answer is already in local, so the socket can go before it is decoded, and both return
    // paths below are covered.
    close_native(s);
    if (local.ss_family == AF_INET) {
        std::array<std::uint8_t, 4> octets{};
        std::memcpy(octets.data(), &reinterpret_cast<const sockaddr_in*>(&local)->sin_addr, 4);
        return IpAddress::v4(octets);
    }
    std::array<std::uint8_t, 16> octets{};
    std::memcpy(octets.data(), &reinterpret_cast<const sockaddr_in6*>(&local)->sin6_addr, 16);
    return IpAddress::v6(octets);
}

}  // namespace

std::string advertise_error_text(const AdvertiseError& error) {
    if (const auto* loop = std::get_if<AdvertiseErrorKinds::Loopback>(&error)) {
        return fmt::format(
            "{} is a loopback address {} cannot reach this end at: bind to the address of the interface that routes "
            "to it",
            loop->advertised.to_string(), loop->peer.to_string());
    }
    // AdvertiseError has two alternatives, so once Loopback is ruled out the get for NoRoute finds
    // its value.
    return fmt::format("no route to the peer: {}", std::get<AdvertiseErrorKinds::NoRoute>(error).kind);
}

Result<IpAddress, RouteError> route_source_address(const SocketAddress& peer) {
    if (!start_sockets()) return fail(RouteError{"network subsystem unavailable"});
    // Only an unspecified address leads to another attempt. An error returns at once, and so does
    // a usable address; eight unspecified answers in a row become an error.
    for (int attempt = 0; attempt < 8; ++attempt) {
        auto found = one_attempt(peer);
        if (!found) return found;
        if (!found->is_unspecified()) return found;
    }
    return fail(RouteError{"address not available"});
}

Result<SocketAddress, AdvertiseError> advertised_address(const SocketAddress& bound, const SocketAddress& peer,
                                                         const RouteLookup& lookup) {
    IpAddress candidate = bound.ip();
    // A socket bound to the wildcard on port 5060 is reachable at no address of that name, so the
    // route's source address takes its place and 5060 is kept. A specific bound IP skips the
    // lookup.
    if (counts_as_unspecified(candidate)) {
        auto routed = lookup(peer);
        if (!routed) return fail(AdvertiseError(AdvertiseErrorKinds::NoRoute{routed.error().kind}));
        candidate = *routed;
    }
    // The test runs on the final candidate, so it covers a loopback address found by the lookup as
    // well as one that was bound.
    if (counts_as_loopback(candidate) && !counts_as_loopback(peer.ip())) {
        return fail(AdvertiseError(AdvertiseErrorKinds::Loopback{candidate, peer.ip()}));
    }
    // Flow information and scope id are not carried into what is advertised.
    return SocketAddress(candidate, bound.port());
}

}  // namespace brenvo::engine
