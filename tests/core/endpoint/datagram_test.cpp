// The datagram size rule: a request over the limit is compacted, moved to a
// TCP transport to the same place, or held back while the user agent opens one.
#include <gtest/gtest.h>

#include <stdexcept>

#include "fixture.h"

#include "core/message/typed.h"

namespace brenvo::endpoint {
namespace {

using namespace test;

constexpr TransportId kUdp = 0, kTcp = 1;
const SocketAddress kLocal = *SocketAddress::parse("192.0.2.1:5060");
const SocketAddress kServer = *SocketAddress::parse("192.0.2.2:5060");

builder::RequestSpec message_of(std::size_t body_bytes) {
    auto spec = builder::request_new(*message::parse_method("MESSAGE"), *uri::parse_owned("sip:bob@192.0.2.2"), kUdp,
                                     kServer);
    spec = builder::request_with_to(std::move(spec), "<sip:bob@192.0.2.2>");
    spec = builder::request_with_from(std::move(spec), "<sip:alice@192.0.2.1>");
    return builder::request_with_body(std::move(spec), "text/plain",
                                      SharedBytes::adopt(std::vector<std::uint8_t>(body_bytes, std::uint8_t{'x'})));
}

Endpoint bound(EndpointConfig config, bool tcp) {
    Endpoint ep = make_endpoint(config);
    EXPECT_TRUE(ep.receive(input::Bound{kLocal, std::nullopt, kUdp, Protocol::Udp}, at_ms(0)));
    if (tcp) {
        EXPECT_TRUE(
            ep.receive(input::Bound{*SocketAddress::parse("192.0.2.1:40000"), kServer, kTcp, Protocol::Tcp}, at_ms(0)));
    }
    return ep;
}

TEST(DatagramLimit, LimitFromThePathMtu) {
    struct Case {
        std::optional<std::uint32_t> mtu;
        std::uint32_t limit;
    };
    for (const Case& c : {Case{std::nullopt, 1300}, Case{0, 1300}, Case{1500, 1299}, Case{576, 375}, Case{150, 0}}) {
        EndpointConfig config;
        config.path_mtu = c.mtu;
        EXPECT_EQ(make_endpoint(config).datagram_limit(), c.limit);
    }
}

TEST(DatagramLimit, OversizeRequestsArePromotedOrHeldBack) {
    // The uncompacted size of an empty-bodied request, to place bodies around the limit.
    Endpoint probe = bound({}, false);
    const std::size_t at_900 = probe.build_request(message_of(900))->message.bytes().size();
    ASSERT_LT(at_900, 1290u);
    const std::size_t fits = 900 + (1290 - at_900), over = 900 + (1310 - at_900);

    struct Case {
        const char* name;
        std::size_t body;
        bool tcp;
        std::uint8_t compaction;
        Protocol sent_on;
        bool refused;
        bool compact = false;
    };
    const Case cases[] = {
        // Bodies that make the request 10 bytes under or over the limit as written.
        {"fits", fits, false, 1, Protocol::Udp, false},
        {"compacted into the limit", over, false, 1, Protocol::Udp, false, true},
        {"over, no stream", 1500, false, 1, Protocol::Udp, true},
        {"over, promoted to TCP", 1500, true, 1, Protocol::Tcp, false},
        {"compaction off, promoted", over, true, 0, Protocol::Tcp, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EndpointConfig config;
        config.compaction = c.compaction;
        Endpoint ep = bound(config, c.tcp);
        events(ep);
        auto sent = ep.send_request(message_of(c.body), at_ms(10));
        if (c.refused) {
            ASSERT_FALSE(sent);
            EXPECT_EQ(sent.error().kind, SendError::Kind::NeedsStreamTransport);
            EXPECT_TRUE(drain(ep).empty());
            const auto ev = events(ep);
            ASSERT_EQ(ev.size(), 1u);
            const auto& wanted = std::get<event::TransportWanted>(ev[0]);
            EXPECT_EQ(wanted.destination, kServer);
            EXPECT_EQ(wanted.limit_bytes, 1300u);
            EXPECT_GT(wanted.request_bytes, 1300u);
            EXPECT_EQ(ep.awaiting_stream().count(kServer), 1u);
            continue;
        }
        ASSERT_TRUE(sent) << sent.error().message();
        const auto out = drain(ep);
        ASSERT_EQ(out.size(), 1u);
        const std::string_view text = out[0].text();
        EXPECT_EQ(out[0].protocol, c.sent_on);
        if (c.sent_on == Protocol::Tcp) {
            EXPECT_EQ(out[0].transport, kTcp);
            EXPECT_NE(text.find("\r\nVia: SIP/2.0/TCP 192.0.2.1:40000;"), std::string_view::npos) << text;
        } else {
            EXPECT_LE(text.size(), 1300u);
            EXPECT_EQ(text.find("\r\nv:") != std::string_view::npos, c.compact) << text;
        }
        EXPECT_NE(text.find(std::string(c.body, 'x')), std::string_view::npos);
    }
}

}  // namespace
}  // namespace brenvo::endpoint
