// Transports at their edges: which protocols get keep-alive pings, the default
// port of the top Via check, and the protocol named by a transport token.
#include <gtest/gtest.h>

#include "peer.h"

#include "core/transport/protocol.h"

namespace brenvo::endpoint {
namespace {

using namespace test;

constexpr std::string_view kPing = "\r\n\r\n";

struct Pings {
    std::size_t overridden = 0;  // on the transport with its own 1 s interval
    std::size_t defaulted = 0;   // on the transport left at the endpoint's 25 s
    bool wrong_record = false;   // a ping not addressed to its transport's peer and protocol
};

// Two transports of one protocol, run through the timer pass for `until_ms`.
Pings pings_of(Protocol protocol, std::uint64_t until_ms) {
    Endpoint ep = make_endpoint();
    const bool datagram_socket = protocol == Protocol::Udp;
    const auto remote = [&](std::string_view a) {
        return datagram_socket ? std::nullopt : std::optional<SocketAddress>(addr(a));
    };
    EXPECT_TRUE(ep.receive(input::Bound{addr("192.0.2.1:5070"), remote("198.51.100.1:5061"), 1, protocol}, at_ms(0)));
    EXPECT_TRUE(ep.receive(input::Bound{addr("192.0.2.1:5071"), remote("198.51.100.2:5061"), 2, protocol}, at_ms(0)));
    EXPECT_TRUE(ep.set_keepalive_interval(1, Duration::from_secs(1), at_ms(0)));
    Pings out;
    for (;;) {
        for (const auto& q : drain(ep)) {
            if (q.text() != kPing) continue;
            (q.transport == 1 ? out.overridden : out.defaulted) += 1;
            const SocketAddress peer = addr(q.transport == 1 ? "198.51.100.1:5061" : "198.51.100.2:5061");
            out.wrong_record = out.wrong_record || q.protocol != protocol || q.address != peer;
        }
        const auto next = ep.next_deadline();
        if (!next || next->millis() > until_ms) break;
        ep.handle_timeout(*next);
    }
    return out;
}

TEST(TransportEdges, OnlyTcpAndTlsGetKeepAlives) {
    struct Case {
        Protocol protocol;
        bool pinged;
    };
    const Case cases[] = {
        {Protocol::Udp, false}, {Protocol::Tcp, true}, {Protocol::Tls, true},
        {Protocol::Ws, false},  {Protocol::Wss, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(transport::protocol_name(c.protocol));
        // 60 s: pings every 0.8-1 s on the overridden transport, every 20-25 s on the other.
        const Pings p = pings_of(c.protocol, 60000);
        EXPECT_FALSE(p.wrong_record);
        if (c.pinged) {
            EXPECT_GE(p.overridden, 60u);
            EXPECT_LE(p.overridden, 75u);
            EXPECT_GE(p.defaulted, 2u);
            EXPECT_LE(p.defaulted, 3u);
        } else {
            EXPECT_EQ(p.overridden, 0u);
            EXPECT_EQ(p.defaulted, 0u);
        }
    }
}

// A WSS connection holds no keep-alive timer, whatever is asked of it.
TEST(TransportEdges, WssHoldsNoKeepAliveTimer) {
    Endpoint ep = make_endpoint();
    ASSERT_TRUE(ep.receive(input::Bound{addr("192.0.2.1:443"), addr("198.51.100.1:443"), 3, Protocol::Wss}, at_ms(0)));
    ASSERT_TRUE(ep.set_keepalive_interval(3, Duration::from_millis(200), at_ms(0)));
    ep.arm_keepalives(at_ms(100));
    ASSERT_NE(ep.transport(3), nullptr);
    EXPECT_FALSE(ep.transport(3)->keepalive_timer);
    EXPECT_FALSE(ep.transport(3)->framer) << "WebSocket framing is the user agent's";
    EXPECT_TRUE(ep.timer_queue().empty());
    EXPECT_FALSE(ep.next_deadline());
}

// The top Via of a response names this end: without a port it means 5061 on
// TLS and 5060 on every other protocol.
TEST(TransportEdges, ViaCheckDefaultPortFollowsTheProtocol) {
    struct Case {
        Protocol protocol;
        std::uint16_t local_port;
        std::string_view sent_by;
        bool accepted;
    };
    const Case cases[] = {
        {Protocol::Tls, 5061, "192.0.2.1", true},       {Protocol::Tls, 5060, "192.0.2.1", false},
        {Protocol::Tls, 5061, "192.0.2.1:5061", true},  {Protocol::Tls, 5060, "192.0.2.1:5060", true},
        {Protocol::Tcp, 5061, "192.0.2.1", false},      {Protocol::Tcp, 5060, "192.0.2.1", true},
        {Protocol::Udp, 5061, "192.0.2.1", false},      {Protocol::Udp, 5060, "192.0.2.1", true},
        {Protocol::Wss, 5061, "192.0.2.1", false},      {Protocol::Wss, 5060, "192.0.2.1", true},
    };
    for (const Case& c : cases) {
        const std::string name(transport::protocol_name(c.protocol));
        SCOPED_TRACE(name + " bound to " + std::to_string(c.local_port) + ", Via " + std::string(c.sent_by));
        Endpoint ep = make_endpoint();
        const SocketAddress local = *SocketAddress::parse("192.0.2.1:" + std::to_string(c.local_port));
        const SocketAddress peer = addr("198.51.100.1:5061");
        const bool stream = c.protocol == Protocol::Tcp || c.protocol == Protocol::Tls;
        ASSERT_TRUE(ep.receive(
            input::Bound{local, c.protocol == Protocol::Udp ? std::nullopt : std::optional(peer), 0, c.protocol},
            at_ms(0)));
        // The request carries the sent-by this end inserts for the transport; the response, the row's.
        std::string options = request_text("OPTIONS", "z9hG4bKvia1");
        options.replace(options.find("UDP 192.0.2.1:5060"), 18, name + " " + local.to_string());
        const RawMessage request = sip(options);
        ep.set_now(at_ms(0));
        ASSERT_TRUE(ep.start_non_invite_client(request, Destination{peer, std::nullopt, 0, c.protocol}));
        std::string answer = response_text(request, 200);
        answer.replace(answer.find(name + " " + local.to_string()), name.size() + 1 + local.to_string().size(),
                       name + " " + std::string(c.sent_by));
        std::string wire;
        for (char ch : answer) {
            if (ch == '\n') wire += '\r';
            wire += ch;
        }
        if (stream) {
            ASSERT_TRUE(ep.receive(input::Stream{as_bytes(wire), 0}, at_ms(10)));
        } else {
            ASSERT_TRUE(ep.receive(input::Datagram{peer, local, as_bytes(wire), 0}, at_ms(10)));
        }
        EXPECT_EQ(only<event::Response>(events(ep)).size(), c.accepted ? 1u : 0u);
    }
}

TEST(TransportEdges, ProtocolFromToken) {
    struct Case {
        std::string_view token;
        std::optional<Protocol> protocol;
    };
    const Case cases[] = {
        {"WSS", Protocol::Wss},
        {"wss", Protocol::Wss},
        {"wSs", Protocol::Wss},
        {"WsS", Protocol::Wss},
        {"Ws", Protocol::Ws},
        {"wS", Protocol::Ws},
        {"udp", Protocol::Udp},
        {"Tcp", Protocol::Tcp},
        {"tLS", Protocol::Tls},
        {"WSS ", std::nullopt},
        {" WSS", std::nullopt},
        {"Ws\t", std::nullopt},
        {"sctp", std::nullopt},
        {"SCTP", std::nullopt},
        {"", std::nullopt},
        {"W", std::nullopt},
        {"WSSS", std::nullopt},
        {"TLS-SCTP", std::nullopt},
        {std::string_view("UDP\0", 4), std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(transport::protocol_from_token(c.token), c.protocol) << "\"" << c.token << "\"";
    }
}

}  // namespace
}  // namespace brenvo::endpoint
