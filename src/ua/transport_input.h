#pragma once
// What the application hands the agent about its signalling transports: a
// datagram, stream bytes, a stream closed, a transport bound or failed. It is
// the input of the agent's work pass; the WebSocket layer looks at it first,
// then the flow bookkeeping, then the endpoint.

#include <cstdint>
#include <optional>
#include <variant>

#include "base/bytes.h"
#include "base/ip.h"
#include "core/endpoint/endpoint.h"
#include "core/transport/protocol.h"

namespace brenvo::ua {

using endpoint::TransportId;
using transport::Protocol;

// Why a transport failed, as one byte. The C interface's transport error
// numbers 1 to 5 are kinds 0 to 4 and its number 0 is kind 5.
enum class TransportFailureKind : std::uint8_t {
    Refused = 0,
    Reset = 1,
    Unreachable = 2,
    TimedOut = 3,
    Closed = 4,
    Other = 5,
};

// The C interface's transport error number of a kind.
constexpr std::uint32_t transport_error_number(TransportFailureKind kind) noexcept {
    const auto k = static_cast<std::uint32_t>(kind);
    return k == 5 ? 0 : k + 1;
}

namespace input {
struct Datagram {
    SocketAddress source;
    std::optional<SocketAddress> local;
    ByteView data;
    TransportId transport = 0;
};
struct Stream {
    TransportId transport = 0;
    ByteView data;
};
struct Closed {
    TransportId transport = 0;
};
struct Bound {
    TransportId transport = 0;
    Protocol protocol = Protocol::Udp;
    SocketAddress local;
    std::optional<SocketAddress> remote;
};
struct Failed {
    TransportId transport = 0;
    TransportFailureKind kind = TransportFailureKind::Other;
};
}  // namespace input

using TransportInput = std::variant<input::Datagram, input::Stream, input::Closed, input::Bound, input::Failed>;

// The transport number every kind carries.
inline TransportId transport_of(const TransportInput& in) noexcept {
    return std::visit([](const auto& v) { return v.transport; }, in);
}

// The endpoint's form of the input. A datagram without a local address takes
// `fallback_local` (the address recorded at the transport's bind, when any).
inline endpoint::TransportInput to_endpoint_input(const TransportInput& in,
                                                  const std::optional<SocketAddress>& fallback_local) {
    struct Convert {
        const std::optional<SocketAddress>& fallback;
        endpoint::TransportInput operator()(const input::Datagram& d) const {
            return endpoint::input::Datagram{d.source, d.local.value_or(fallback.value_or(SocketAddress())), d.data,
                                             d.transport};
        }
        endpoint::TransportInput operator()(const input::Stream& s) const {
            return endpoint::input::Stream{s.data, s.transport};
        }
        endpoint::TransportInput operator()(const input::Closed& c) const {
            return endpoint::input::Closed{c.transport};
        }
        endpoint::TransportInput operator()(const input::Bound& b) const {
            return endpoint::input::Bound{b.local, b.remote, b.transport, b.protocol};
        }
        endpoint::TransportInput operator()(const input::Failed& f) const {
            return endpoint::input::Failed{f.transport};
        }
    };
    return std::visit(Convert{fallback_local}, in);
}

}  // namespace brenvo::ua
