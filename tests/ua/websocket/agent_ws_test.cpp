// SIP over WebSocket through the agent: the bind's handshake with the
// account's Host and resource, the Contact and Via moved onto the ".invalid"
// host, SIP sent before the answer framed right after it, SIP received in
// frames, and nothing raw once the WebSocket has ended.

#include <gtest/gtest.h>

#include "../agent_pair.h"
#include "ua/websocket.h"
#include "ws_peer.h"

namespace {

using namespace brenvo;
using namespace brenvo::agent;
using namespace brenvo::agent::test;
using namespace brenvo::wstest;

const SocketAddress kAwsServer = ua_addr("198.51.100.7:8080");
const SocketAddress kAwsLocal = ua_addr("192.0.2.1:40000");

struct AgentWs {
    SoloAgent s;
    AccountId account = 0;

    AgentWs() {
        account = s.add_account("sip:alice@example.com");
        AccountRecord& a = s.agent.accounts.at(account);
        a.stream_protocol = Protocol::Ws;
        a.server_address = kAwsServer;
        a.websocket_host = "edge.example.com";
        a.websocket_resource = "/sip";
        s.agent.accounts.set_flow_transport(account, std::nullopt);
        s.agent.accounts.set_contact_uri(account, "sip:alice@192.0.2.1:40000;ob");
    }
    std::string bind() {
        EXPECT_TRUE(drive(s.agent, ua::input::Bound{6, Protocol::Ws, kAwsLocal, kAwsServer}, s.now()));
        auto first = poll_transmit(s.agent);
        if (!first) return {};
        return std::string(first->text());
    }
    void send_options() {
        auto spec = builder::request_new(*message::parse_method("OPTIONS"), *uri::parse_owned("sip:bob@example.com"), 6,
                                         kAwsServer);
        spec = builder::request_with_to(std::move(spec), "<sip:bob@example.com>");
        spec = builder::request_with_from(std::move(spec), "<sip:alice@example.com>");
        ASSERT_TRUE(s.agent.endpoint.send_request(spec, s.now()));
    }
};

TEST(AgentWebSocket, HandshakeContactViaAndFramesBothWays) {
    AgentWs w;
    const std::string request = w.bind();
    EXPECT_TRUE(request.starts_with("GET /sip HTTP/1.1\r\nHost: edge.example.com\r\n")) << request;
    const std::string host = websocket::find_layer(w.s.agent)->connection(6)->host_name;
    EXPECT_EQ(w.s.agent.accounts.at(w.account).contact_uri(), "sip:alice@" + host + ";transport=ws;ob");

    // Sent before the answer: held back, then framed ahead of anything later.
    w.send_options();
    EXPECT_FALSE(poll_transmit(w.s.agent));
    ASSERT_TRUE(drive(w.s.agent, ua::input::Stream{6, as_bytes(ws_good_answer(request))}, w.s.now()));
    auto framed = poll_transmit(w.s.agent);
    ASSERT_TRUE(framed);
    EXPECT_EQ(framed->transport, 6u);
    const auto frame = ws_decode_client(ws_bytes_of(*framed));
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->first, 0x81);
    const std::string options(frame->payload.begin(), frame->payload.end());
    ASSERT_TRUE(options.starts_with("OPTIONS sip:bob@example.com SIP/2.0\r\n")) << options;
    const RawMessage sent = ua_wire(options);
    EXPECT_TRUE(ua_header(sent, message::HeaderName::Tag::Via).starts_with("SIP/2.0/WS " + host)) << options;

    // The server's answer in a frame reaches the endpoint as one message; the
    // OPTIONS transaction ends with it, unclaimed by any owner.
    const std::string answer = w.s.answer(sent, 200);
    const Bytes wire = ws_server_frame(0x81, ws_text(ua_crlf(answer)));
    ASSERT_TRUE(drive(w.s.agent, ua::input::Stream{6, ByteView(wire)}, w.s.now()));
    const auto unclaimed = of_kind<ev::Unclaimed>(w.s.events());
    ASSERT_FALSE(unclaimed.empty());
    EXPECT_TRUE(std::holds_alternative<endpoint::event::Response>(unclaimed.front().event));
}

TEST(AgentWebSocket, NothingRawLeavesAfterAFailedHandshake) {
    // Regression: after a failed handshake the endpoint's messages and keep-alives
    // for the transport left unframed on the application's socket.
    AgentWs w;
    w.bind();
    w.send_options();
    ASSERT_TRUE(drive(w.s.agent, ua::input::Stream{6, as_bytes(std::string_view("HTTP/1.1 400 Bad\r\n\r\n"))},
                      w.s.now()));
    EXPECT_EQ(of_kind<ev::FlowFailed>(w.s.events()).size(), 1u);
    ASSERT_NE(websocket::last_end(w.s.agent, 6), nullptr);
    EXPECT_EQ(websocket::last_end(w.s.agent, 6)->text,
              "the WebSocket handshake failed: the server answered \"HTTP/1.1 400 Bad\", not 101");
    // The held OPTIONS, its retransmissions and a keep-alive for the transport go nowhere.
    w.s.advance_to(600);
    w.s.agent.keepalive_writes.push_back(endpoint::QueuedTransmit{
        kAwsServer, std::nullopt, std::make_shared<const Bytes>(Bytes{'\r', '\n', '\r', '\n'}), 6, Protocol::Ws});
    while (auto t = poll_transmit(w.s.agent)) {
        EXPECT_NE(t->transport, 6u) << t->text();
    }
    EXPECT_GE(websocket::find_layer(w.s.agent)->dropped_after_end(), 1u);
}

}  // namespace
