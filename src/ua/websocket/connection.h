#pragma once
// The WebSocket connections of one agent: one per transport of protocol WS or
// WSS bound with a far end. A bind starts the Upgrade; the answer is checked;
// frames are read and SIP messages handed on one per WebSocket message; pings
// are answered and sent; every end is recorded with its kind and text. The
// layer writes its own frames on a queue the agent drains before anything
// else, and frames the SIP messages the agent sends on these transports.
// Nothing here opens or closes a socket: the application does, when told.

#include <cstddef>
#include <cstdint>
#include "base/fifo.h"
#include <map>
#include <set>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/ip.h"
#include "base/time.h"
#include "core/endpoint/endpoint.h"
#include "ua/transport_input.h"
#include "ua/websocket/frame.h"

namespace brenvo::websocket {

using endpoint::QueuedTransmit;
using endpoint::SharedBuffer;
using ua::TransportFailureKind;
using ua::TransportId;
using transport::Protocol;

inline constexpr Duration kHandshakeWait = Duration::from_secs(10);
inline constexpr Duration kPingInterval = Duration::from_secs(25);
inline constexpr Duration kPongWait = Duration::from_secs(10);
// Server addresses whose host name is remembered; the oldest goes first.
inline constexpr std::size_t kMaxHostNames = 256;

enum class ConnectionState : std::uint8_t { HandshakePending, Open };

struct Connection {
    std::string host_name;
    SocketAddress remote;
    SocketAddress local;
    Protocol protocol = Protocol::Ws;
    std::vector<std::uint8_t> answer_buffer;
    FrameReader reader;
    ConnectionState state = ConnectionState::HandshakePending;
    std::string expected_accept;  // while HandshakePending
    std::vector<SharedBuffer> pending_writes;
    Instant handshake_deadline;
    Instant next_ping;
    std::optional<Instant> pong_deadline;
    MaskGenerator masks;

    // When the timer pass must look at it next.
    Instant due() const noexcept;
    std::string debug() const;
};

// The last end of a WebSocket connection on a transport.
struct End {
    TransportFailureKind kind = TransportFailureKind::Other;
    std::string text;
    friend bool operator==(const End&, const End&) = default;
};

// What the layer hands on, in the order it found it.
namespace delivered {
// One SIP message: the payload of one WebSocket message, as a datagram.
struct Message {
    TransportId transport = 0;
    SocketAddress source;
    SocketAddress local;
    std::vector<std::uint8_t> bytes;
};
// A connection ended here: the transport input sees a Closed (kind Closed) or
// a Failed input, and the application a FlowFailed.
struct Ended {
    TransportId transport = 0;
    TransportFailureKind kind = TransportFailureKind::Other;
};
}  // namespace delivered
using Delivery = std::variant<delivered::Message, delivered::Ended>;

// What the handshake needs of an account: whether it belongs to the connection
// and which Host and resource it asks for.
struct AccountTarget {
    std::uint32_t account = 0;
    std::optional<TransportId> flow_transport;
    std::optional<Protocol> stream_protocol;
    std::optional<SocketAddress> server;
    std::optional<std::string> websocket_host;
    std::optional<std::string> websocket_resource;
};

// An account that belongs to a new connection, and how.
struct Member {
    std::uint32_t account = 0;
    bool by_server = false;  // same stream protocol and server address (not only the flow transport)
};

// The account's contact URI moved onto the connection: its host and port
// become the connection's host name, with ";transport=ws" (or wss) behind them
// when the URI names no transport. Only a contact that names the connection's
// local address, or any IP literal for an account matched by its server, is
// moved; none when the contact stays as it is.
std::optional<std::string> contact_on_connection(std::string_view contact_uri, const Connection& connection,
                                                 bool by_server);

enum class InputOutcome : std::uint8_t { Pass, Handled };

class Layer {
public:
    // The first look at every input. Bound: starts a connection for WS or WSS
    // with a far end (drawing the mask seed from the endpoint), Closed and
    // Failed: drops the connection silently; both pass. Stream bytes of a
    // connection are handled here; everything else passes.
    InputOutcome on_input(const ua::TransportInput& input, Instant now, endpoint::Endpoint& endpoint,
                          std::span<const AccountTarget> accounts);
    // Handshake time-outs, pings and pong time-outs of the connections due.
    void on_timer(Instant now);
    std::optional<Instant> next_deadline() const;

    // An item of the endpoint's or the keep-alive queue: framed when its
    // transport has an open connection, kept back while the handshake is
    // pending, dropped when the transport's connection ended and it was not
    // bound again (raw SIP must not reach a WebSocket peer), else unchanged.
    // `clock` is the agent's latest time, which pushes the next ping.
    std::optional<QueuedTransmit> outgoing(QueuedTransmit item, std::optional<Instant> clock);

    void connection_down(TransportId transport, std::string text, TransportFailureKind kind);

    std::optional<QueuedTransmit> pop_frame();
    bool has_frames() const noexcept { return !frames_.empty(); }
    std::optional<Delivery> pop_delivery();

    const End* last_end(TransportId transport) const;
    const Connection* connection(TransportId transport) const;
    const std::map<TransportId, Connection>& connections() const noexcept { return connections_; }
    const std::string* host_name_for(const SocketAddress& server) const;
    // The accounts that belong to the connection started by the latest bind.
    const std::vector<Member>& last_members() const noexcept { return members_; }
    // SIP messages dropped because their WebSocket had ended.
    std::uint64_t dropped_after_end() const noexcept { return dropped_after_end_; }

private:
    void start(const ua::input::Bound& bound, Instant now, endpoint::Endpoint& endpoint,
               std::span<const AccountTarget> accounts);
    void on_stream(TransportId transport, Connection& c, ByteView bytes, Instant now);
    void read_frames(TransportId transport, Connection& c, Instant now);
    void queue_frame(TransportId transport, Connection& c, Opcode opcode, ByteView payload, Instant now);
    const std::string& host_name(const SocketAddress& remote, MaskGenerator& masks);

    std::map<TransportId, Connection> connections_;
    std::map<SocketAddress, std::string> host_names_;
    Fifo<SocketAddress> host_name_order_;
    std::map<TransportId, End> ends_;
    std::set<TransportId> ended_;  // a connection ended on it and it was not bound since
    Fifo<QueuedTransmit> frames_;
    Fifo<Delivery> deliveries_;
    std::vector<Member> members_;
    std::uint64_t dropped_after_end_ = 0;
};

}  // namespace brenvo::websocket
