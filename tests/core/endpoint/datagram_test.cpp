// The datagram size rule: a request over the limit is compacted, moved to a
// TCP transport to the same place, or held back while the user agent opens one.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "fixture.h"

#include "core/message/typed.h"

namespace brenvo::endpoint {
namespace {

using namespace test;

constexpr TransportId kUdp = 0, kTcp = 1;
const SocketAddress kLocal = *SocketAddress::parse("192.0.2.1:5060");
const SocketAddress kServer = *SocketAddress::parse("192.0.2.2:5060");

// The request always names the UDP transport, so when one leaves over TCP the endpoint itself made
// that choice. The body length is the means of steering the total size.
builder::RequestSpec message_of(std::size_t body_bytes) {
    auto spec = builder::request_new(*message::parse_method("MESSAGE"), *uri::parse_owned("sip:bob@192.0.2.2"), kUdp,
                                     kServer);
    spec = builder::request_with_to(std::move(spec), "<sip:bob@192.0.2.2>");
    spec = builder::request_with_from(std::move(spec), "<sip:alice@192.0.2.1>");
    return builder::request_with_body(std::move(spec), "text/plain",
                                      SharedBytes::adopt(std::vector<std::uint8_t>(body_bytes, std::uint8_t{'x'})));
}

// The UDP transport has no fixed peer, while the TCP one is connected to kServer, which makes it a
// candidate for oversize requests to that address. Tests that count events clear the queue after
// calling this.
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
    // An absent or zero MTU gives the default of 1300. The others lose 201 bytes: 1500 gives 1299,
    // 576 gives 375, and 150 would go below zero, so it stops at 0.
    for (const Case& c : {Case{std::nullopt, 1300}, Case{0, 1300}, Case{1500, 1299}, Case{576, 375}, Case{150, 0}}) {
        EndpointConfig config;
        config.path_mtu = c.mtu;
        EXPECT_EQ(make_endpoint(config).datagram_limit(), c.limit);
    }
}

TEST(DatagramLimit, OversizeRequestsArePromotedOrHeldBack) {
    // The uncompacted size of an empty-bodied request, to place bodies around the limit.
    Endpoint probe = bound({}, false);
    // Measures a request with a 900-byte body, which then serves to work out the other sizes. If
    // it came to 1200 bytes, fits would be 990 and over 1010, for requests of about 1290 and 1310
    // bytes.
    const std::size_t at_900 = probe.build_request(message_of(900))->message.bytes().size();
    // The sizes are unsigned, so a larger probe would make 1290 - at_900 wrap round to a huge body
    // length.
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
    // Compact names save enough for a request about 10 bytes over, but a 1500-byte body exceeds
    // 1300 by itself. The last row takes the size that compaction would rescue and turns
    // compaction off, so it needs TCP.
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
            // A refused request leaves no output behind. The user agent learns of it from the
            // error and from one TransportWanted event, and the server is noted as awaiting a
            // stream.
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
            // Moving to TCP also rewrites the Via with the new protocol and that transport's local
            // port, 40000; responses would otherwise be directed at the UDP address. The leading
            // line break ties the match to the start of a field.
            EXPECT_NE(text.find("\r\nVia: SIP/2.0/TCP 192.0.2.1:40000;"), std::string_view::npos) << text;
        } else {
            EXPECT_LE(text.size(), 1300u);
            // The short form v: of Via shows whether compaction took place; a request that already
            // fits keeps its long names.
            EXPECT_EQ(text.find("\r\nv:") != std::string_view::npos, c.compact) << text;
        }
        // Whichever way the request went, the body must arrive whole: only field names may be
        // shortened.
        EXPECT_NE(text.find(std::string(c.body, 'x')), std::string_view::npos);
    }
}

// When the user agent concludes no stream is coming, an oversize request may
// still go as a datagram up to the configured size, and only then.
TEST(DatagramLimit, DatagramWithoutStreamAllowance) {
    struct Case {
        const char* name;
        std::optional<std::uint32_t> allowance;
        std::size_t body;
        bool kept;
    };
    // The allowance covers the whole request, not just the body: 1500 bytes and the header fields
    // fit in 4000 but not in 1600.
    const Case cases[] = {
        {"no allowance: refused again", std::nullopt, 1500, false},
        {"within the allowance", 4000, 1500, true},
        {"above the allowance", 1600, 1500, false},
        {"zero allowance", 0, 1500, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EndpointConfig config;
        config.datagram_without_stream_bytes = c.allowance;
        Endpoint ep = bound(config, false);
        events(ep);
        auto first = ep.send_request(message_of(c.body), at_ms(10));
        // The first attempt is refused in every row, even with 4000 allowed, because the allowance
        // counts only once the user agent has given up on a stream.
        ASSERT_FALSE(first);
        EXPECT_EQ(first.error().kind, SendError::Kind::NeedsStreamTransport);
        events(ep);
        ep.release_awaiting_stream();
        EXPECT_TRUE(ep.awaiting_stream().empty());
        // This tests whether an allowance is set, not its value: zero still marks the server as
        // streamless, though the second attempt is then refused all the same.
        EXPECT_EQ(ep.streamless().count(kServer), c.allowance ? 1u : 0u);
        auto second = ep.send_request(message_of(c.body), at_ms(20));
        EXPECT_EQ(static_cast<bool>(second), c.kept);
        const auto out = drain(ep);
        if (!c.kept) {
            EXPECT_TRUE(out.empty());
            EXPECT_EQ(second.error().kind, SendError::Kind::NeedsStreamTransport);
            continue;
        }
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].protocol, Protocol::Udp);
        EXPECT_GT(out[0].text().size(), 1300u);
        // The spec sets no Call-ID, so the generated one is read back from the wire. It is copied
        // into a string because the parsed message is a temporary that ends with this statement.
        const std::string call_id(message::header_value(wire(out[0].text()), message::HeaderName::Tag::CallId).value_or(""));
        const auto* record = diag::find_record(ep.recorder(), as_bytes(call_id));
        ASSERT_NE(record, nullptr);
        // Only the row with 4000 gets this far, so the expected limit can be a constant.
        EXPECT_TRUE(std::any_of(record->entries.begin(), record->entries.end(), [](const diag::DiagnosticEntry& e) {
            return e.kind == diag::DecisionKind::TransportKeptDatagram && e.size_limit && e.size_limit->limit == 4000;
        }));
    }
    // A TCP transport to the place wins over the allowance.
    EndpointConfig config;
    config.datagram_without_stream_bytes = 4000;
    Endpoint ep = bound(config, false);
    ASSERT_FALSE(ep.send_request(message_of(1500), at_ms(10)));
    // From here the server counts as streamless, and the request would go as a datagram if the TCP
    // transport were not bound before the second attempt.
    ep.release_awaiting_stream();
    ASSERT_TRUE(
        ep.receive(input::Bound{*SocketAddress::parse("192.0.2.1:40000"), kServer, kTcp, Protocol::Tcp}, at_ms(15)));
    ASSERT_TRUE(ep.send_request(message_of(1500), at_ms(20)));
    EXPECT_EQ(drain(ep).at(0).protocol, Protocol::Tcp);
}

// Where a stored message (an ACK) goes when it must be sent again.
TEST(DatagramLimit, DestinationForResend) {
    struct Case {
        const char* name;
        bool stored_transport_open;
        std::size_t body;
        bool tcp;
        std::optional<TransportId> want;  // none: nothing can be sent
    };
    const Case cases[] = {
        {"stored transport open, oversize kept as is", true, 1500, false, TransportId{5}},
        {"stored transport gone, fits: fallback", false, 10, false, kUdp},
        {"stored transport gone, oversize: promoted", false, 1500, true, kTcp},
        {"stored transport gone, oversize, no stream", false, 1500, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Endpoint ep = bound({}, c.tcp);
        // The stored destination names transport 5, which exists only when this branch binds it;
        // in the other rows that id leads nowhere and the fallback comes into play.
        if (c.stored_transport_open) {
            ASSERT_TRUE(ep.receive(input::Bound{*SocketAddress::parse("192.0.2.1:5070"), std::nullopt, 5, Protocol::Udp},
                                   at_ms(0)));
        }
        events(ep);
        // Content-Length is written from the same number as the body, so the message parses whole
        // at either size.
        const RawMessage message = sip("ACK sip:bob@192.0.2.2 SIP/2.0\nVia: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bKa\n"
                                       "Max-Forwards: 70\nFrom: <sip:alice@192.0.2.1>;tag=a\nTo: <sip:bob@192.0.2.2>;tag=b\n"
                                       "Call-ID: resend-1\nCSeq: 1 ACK\nContent-Type: text/plain\nContent-Length: " +
                                       std::to_string(c.body) + "\n\n" + std::string(c.body, 'x'));
        const Destination stored{kServer, std::nullopt, 5, Protocol::Udp};
        const Destination fallback{kServer, std::nullopt, kUdp, Protocol::Udp};
        // An open stored transport is used whatever the size. Otherwise the size rule applies to
        // the fallback: 10 bytes of body stay on UDP, while 1500 move to TCP if it is bound, or
        // else yield no destination and a request for a stream.
        const auto got = ep.destination_for_resend(stored, fallback, message);
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (!got) {
            const auto ev = events(ep);
            ASSERT_EQ(ev.size(), 1u);
            EXPECT_TRUE(std::holds_alternative<event::TransportWanted>(ev[0]));
            continue;
        }
        EXPECT_EQ(got->transport, *c.want);
        EXPECT_EQ(got->address, kServer);
    }
}

}  // namespace
}  // namespace brenvo::endpoint
