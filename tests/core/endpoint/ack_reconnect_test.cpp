// Regression: the ACK of a 2xx still queued on a TCP connection when that
// connection closed was handed out under the closed transport and lost, so
// the far end's 2xx went unacknowledged and its call ended 64*T1 later.
#include <gtest/gtest.h>

#include "peer.h"

namespace brenvo::endpoint {
namespace {

using namespace test;

const SocketAddress kLocal = addr("192.0.2.1:5060");
const SocketAddress kFar = addr("198.51.100.1:5060");
constexpr TransportId kCall = 1;

struct Acked {
    Endpoint ep = make_endpoint();
    explicit Acked(bool second_connection) {
        EXPECT_TRUE(ep.receive(input::Bound{kLocal, std::nullopt, 0, Protocol::Udp}, at_ms(0)));
        EXPECT_TRUE(ep.receive(input::Bound{addr("192.0.2.1:40001"), kFar, kCall, Protocol::Tcp}, at_ms(0)));
        if (second_connection) {
            EXPECT_TRUE(ep.receive(input::Bound{addr("192.0.2.1:40002"), kFar, 2, Protocol::Tcp}, at_ms(0)));
        }
        auto spec = builder::request_new(*message::parse_method("INVITE"), *uri::parse_owned("sip:bob@198.51.100.1"),
                                         kCall, kFar);
        spec = builder::request_with_to(std::move(spec), "<sip:bob@198.51.100.1>");
        spec = builder::request_with_from(std::move(spec), "<sip:alice@192.0.2.1>");
        spec = builder::request_with_contact(std::move(spec), "<sip:alice@192.0.2.1;transport=tcp>");
        EXPECT_TRUE(ep.send_invite(spec, at_ms(0)));
        const auto sent = drain(ep);
        EXPECT_EQ(sent.size(), 1u);
        const std::string ok =
            crlf_of(answer_to(wire(sent.at(0).text()), 200, "b1", "Contact: <sip:bob@198.51.100.1;transport=tcp>\n"));
        EXPECT_TRUE(ep.receive(input::Stream{as_bytes(ok), kCall}, at_ms(10)));
        const auto established = only<event::Established>(events(ep));
        EXPECT_EQ(established.size(), 1u);
        const std::string options = crlf_of(peer_request("OPTIONS", "z9hG4bKo1", 1, "", "", "o-1", "TCP"));
        EXPECT_TRUE(ep.receive(input::Stream{as_bytes(options), kCall}, at_ms(11)));
        const auto offered = only<event::IncomingOutOfDialog>(events(ep));
        EXPECT_EQ(offered.size(), 1u);
        EXPECT_TRUE(ep.send_ack(established.at(0).dialog, std::nullopt, at_ms(20)));
        EXPECT_TRUE(ep.respond(offered.at(0).transaction, builder::ResponseSpec(message::StatusCode{200}), at_ms(21)));
        // Both still queued when the connection ends.
        EXPECT_EQ(ep.queued_transmits(), 2u);
    }
};

struct Out {
    std::string first_line;
    TransportId transport;
    SocketAddress address;
    friend bool operator==(const Out&, const Out&) = default;
};
std::ostream& operator<<(std::ostream& os, const Out& o) {
    return os << o.first_line << " on " << o.transport << " to " << o.address.to_string();
}

std::vector<Out> sent(Endpoint& ep) {
    std::vector<Out> out;
    for (auto& q : drain(ep)) {
        const std::string_view text = q.text();
        out.push_back({std::string(text.substr(0, text.find('\r'))), q.transport, q.address});
    }
    return out;
}

// The ACK waits for a new connection to the same place and goes out on it,
// whichever number the application binds it under; the response stays with
// the connection it was for.
TEST(AckReconnect, AQueuedAckGoesOutOnTheNextConnectionToItsDestination) {
    struct Case {
        const char* what;
        bool second_connection;                // another connection to the far end is already open
        std::optional<TransportId> rebound;    // the connection bound after the close, to the far end
        std::uint64_t rebound_ms;
        std::optional<TransportId> ack_on;     // where the ACK goes; none: it is not sent
    };
    const Case cases[] = {
        {"the same number bound again", false, kCall, 100, kCall},
        {"a new number", false, 7, 100, 7},
        {"another connection already open", true, std::nullopt, 0, 2},
        {"bound after 64*T1", false, 7, 32'100, std::nullopt},
    };
    const std::string ack = "ACK sip:bob@198.51.100.1;transport=tcp SIP/2.0";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Acked a(c.second_connection);
        ASSERT_TRUE(a.ep.receive(input::Closed{kCall}, at_ms(30)));
        // The response is handed out as before, under the connection it was for; the ACK is not. With
        // another connection to the far end open it moves there at once, in its place in the queue.
        std::vector<Out> expected;
        if (c.second_connection) expected.push_back({ack, 2, kFar});
        expected.push_back({"SIP/2.0 200 OK", kCall, kFar});
        EXPECT_EQ(sent(a.ep), expected);
        // Otherwise a new connection is asked for, as for any request that finds none open.
        const auto wanted = only<event::TransportWanted>(events(a.ep));
        if (c.second_connection) {
            EXPECT_TRUE(wanted.empty());
            continue;
        }
        ASSERT_EQ(wanted.size(), 1u);
        EXPECT_EQ(wanted[0].protocol, Protocol::Tcp);
        EXPECT_EQ(wanted[0].destination, kFar);
        // A connection elsewhere takes nothing.
        ASSERT_TRUE(a.ep.receive(input::Bound{addr("192.0.2.1:40003"), addr("198.51.100.9:5060"), 9, Protocol::Tcp},
                                 at_ms(c.rebound_ms)));
        EXPECT_TRUE(sent(a.ep).empty());
        ASSERT_TRUE(
            a.ep.receive(input::Bound{addr("192.0.2.1:40004"), kFar, *c.rebound, Protocol::Tcp}, at_ms(c.rebound_ms)));
        expected.clear();
        if (c.ack_on) expected.push_back({ack, *c.ack_on, kFar});
        EXPECT_EQ(sent(a.ep), expected);
        // Once sent it is gone: the next connection there gets nothing.
        ASSERT_TRUE(a.ep.receive(input::Bound{addr("192.0.2.1:40005"), kFar, 11, Protocol::Tcp}, at_ms(c.rebound_ms)));
        EXPECT_TRUE(sent(a.ep).empty());
    }
}

}  // namespace
}  // namespace brenvo::endpoint
