// The WebSocket layer as a client of real servers on loopback: python3-websockets
// (the subprotocol, fragments, pings, a SIP message each way, the close) and a
// hand-written socket server sending the frames no server may send, each
// answered with its close code. The servers unmask and check this end's frames
// with their own code.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "../nat/loopback.h"
#include "core/endpoint/endpoint.h"
#include "ua/websocket/connection.h"
#include "temp_path.h"

namespace {

using namespace brenvo;
namespace lb = brenvo::test::loopback;
using websocket::Layer;

std::string uaws_python() {
    const std::string path = BRENVO_PYTHON;
    if (path.empty() || ::access(path.c_str(), X_OK) != 0) return {};
    return path;
}

// The exit status of a bare import tells whether the module is there, and its error output is
// discarded. `python` must not be empty, which the caller checks first in the same condition.
bool uaws_has_websockets(const std::string& python) {
    return std::system((python + " -c 'import websockets' 2>/dev/null").c_str()) == 0;
}

std::string uaws_read(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>{});
}

// Rereads the whole log every 20 ms, so 5000 means up to 250 reads. Text written before the call
// counts too. Nothing here moves the client's bytes, so whatever the server waits for must already
// have been sent.
bool uaws_wait_for(const std::string& log, const std::string& text, int ms) {
    for (int waited = 0; waited < ms; waited += 20) {
        if (uaws_read(log).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// This end's side of one connection, on the wall clock.
struct UaWsClient {
    // Here only to be passed to the layer's on_input, which takes an endpoint on each call.
    endpoint::Endpoint ep = [] {
        endpoint::Identifier e{};
        e[0] = 42;
        return std::move(*endpoint::Endpoint::create(endpoint::EndpointConfig{}, e));
    }();
    // The layer does not touch the socket. Bytes received go in through on_input, frames to send
    // come out of pop_frame or outgoing, and messages and the end come out of pop_delivery.
    Layer layer;
    lb::Socket sock;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    // Kept across calls of `run` in order of arrival, so a test's second message is at index 1
    // even if an earlier run received the first.
    std::vector<std::string> messages;
    // Empty while the connection lives. Once it is set, `run` returns without doing anything.
    std::optional<websocket::delivered::Ended> ended;

    Instant now() const {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        return Instant::from_millis(1000 + static_cast<std::uint64_t>(ms.count()));
    }
    // Must come before `run` and send_sip. It retries for about 2 s (100 tries, 20 ms apart) and
    // returns false if no try succeeds. True means only that TCP is connected and the opening
    // bytes were written; the server's handshake answer is read later, in `run`.
    bool connect(std::uint16_t port) {
        const SocketAddress server(IpAddress::v4(127, 0, 0, 1), port);
        for (int i = 0; i < 100 && !sock.ok(); ++i) {
            sock = lb::tcp_connect(server);
            if (!sock.ok()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!sock.ok()) return false;
        sockaddr_in local{};
        socklen_t len = sizeof local;
        ::getsockname(sock.fd(), reinterpret_cast<sockaddr*>(&local), &len);
        layer.on_input(ua::input::Bound{1, transport::Protocol::Ws, lb::from_sockaddr(local), server}, now(), ep, {});
        flush();
        return true;
    }
    void flush() {
        while (auto f = layer.pop_frame()) lb::send_all(sock, ByteView(*f->bytes));
    }
    // The layer hands the framed message straight back instead of queueing it for pop_frame, so it
    // is written here. If the layer returns nothing, nothing is sent and no error is raised; the
    // test then notices by the missing echo. Transport 1 selects the connection made in `connect`.
    void send_sip(std::string_view text) {
        auto item = layer.outgoing(endpoint::QueuedTransmit{SocketAddress(), std::nullopt,
                                                            std::make_shared<const std::vector<std::uint8_t>>(
                                                                text.begin(), text.end()),
                                                            1, transport::Protocol::Ws},
                                   now());
        if (item) lb::send_all(sock, ByteView(*item->bytes));
    }
    // Moves bytes and timers until the connection ends or `ms` pass.
    void run(int ms) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        // The end is checked only between passes, so a message delivered in the same pass as the
        // end is still kept. Flushing before the deliveries are read puts this end's close frame
        // on the wire even in the last pass. If nothing ends the connection, the call takes the
        // full `ms`, whatever messages arrive.
        while (!ended && std::chrono::steady_clock::now() < until) {
            const lb::Bytes chunk = lb::receive_chunk(sock, 20);
            if (!chunk.empty()) layer.on_input(ua::input::Stream{1, ByteView(chunk)}, now(), ep, {});
            layer.on_timer(now());
            flush();
            while (auto d = layer.pop_delivery()) {
                if (auto* m = std::get_if<websocket::delivered::Message>(&*d)) {
                    messages.emplace_back(m->bytes.begin(), m->bytes.end());
                } else {
                    ended = std::get<websocket::delivered::Ended>(*d);
                }
            }
        }
    }
};

TEST(WebSocketInterop, PythonWebsocketsServerCarriesSipBothWays) {
    const std::string python = uaws_python();
    if (python.empty() || !uaws_has_websockets(python)) GTEST_SKIP() << "python3-websockets is not installed";
    const std::uint16_t port = lb::free_port();
    const std::string log = brenvo::test::temp_path("uaws_websockets.log");
    lb::Child server({python, std::string(BRENVO_UA_WS_DIR) + "/websockets_server.py", std::to_string(port)}, log);
    ASSERT_TRUE(uaws_wait_for(log, "READY", 5000)) << uaws_read(log);

    UaWsClient client;
    ASSERT_TRUE(client.connect(port));
    // The SIP message the server sends in fragments arrives whole, one message.
    client.run(3000);
    // last_end is dereferenced only if the assertion fails, which is when an end has been
    // delivered.
    ASSERT_FALSE(client.ended) << client.layer.last_end(1)->text << "\n" << uaws_read(log);
    ASSERT_EQ(client.messages.size(), 1u) << uaws_read(log);
    EXPECT_EQ(client.messages[0],
              "OPTIONS sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/WS x.invalid;branch=z9hG4bK1\r\nContent-Length: 0\r\n\r\n");
    // The client is not running during this wait, so the pong must have gone out in the run above.
    ASSERT_TRUE(uaws_wait_for(log, "PONG", 3000)) << uaws_read(log);

    client.send_sip("SIP/2.0 200 OK\r\nContent-Length: 0\r\n\r\n");
    // Returns early, as the server echoes the message and then closes.
    client.run(5000);
    ASSERT_TRUE(client.ended) << uaws_read(log);
    EXPECT_EQ(client.ended->kind, ua::TransportFailureKind::Closed);
    EXPECT_EQ(client.layer.last_end(1)->text, "the server closed the WebSocket (1000: done)");
    ASSERT_EQ(client.messages.size(), 2u);
    EXPECT_EQ(client.messages[1], "ECHO SIP/2.0 200 OK\r\nContent-Length: 0\r\n\r\n");
    // The server's own account of the connection: the subprotocol agreed on, the Host field with
    // its port, and the message as it unmasked it.
    const std::string out = uaws_read(log);
    EXPECT_NE(out.find("SUBPROTOCOL sip"), std::string::npos) << out;
    EXPECT_NE(out.find("HOST 127.0.0.1:" + std::to_string(port)), std::string::npos) << out;
    EXPECT_NE(out.find("GOT SIP/2.0 200 OK"), std::string::npos) << out;
}

TEST(WebSocketInterop, FramesNoServerMaySendAreClosedWithTheirCode) {
    const std::string python = uaws_python();
    if (python.empty()) GTEST_SKIP() << "Debian's python3 is not installed";
    // `name` picks the server's behaviour and also names the log, `code` is what the server must
    // read in the close frame, and `text` is what this end records.
    struct Case {
        const char* name;
        std::uint16_t code;
        const char* text;
    };
    // In RFC 6455, 1002 is a protocol error, 1007 is data that does not fit the message type and
    // 1009 is a message too big. The limit of 262144 bytes is 256 times 1024.
    const Case cases[] = {
        {"masked", 1002, "the server broke the WebSocket protocol: a masked frame from the server"},
        {"rsv", 1002, "the server broke the WebSocket protocol: a reserved bit set with no extension agreed"},
        {"non_minimal", 1002, "the server broke the WebSocket protocol: a payload length not written in its minimal form"},
        {"too_long", 1009, "the server broke the WebSocket protocol: a message over 262144 bytes"},
        {"not_utf8", 1007, "the server broke the WebSocket protocol: text that is not UTF-8"},
        {"close_one_byte", 1002, "the server broke the WebSocket protocol: a close frame with a body no close may carry"},
    };
    // Each case ends its connection, so each gets a new server, port and client.
    for (const Case& c : cases) {
        const std::uint16_t port = lb::free_port();
        const std::string log = brenvo::test::temp_path(std::string("uaws_raw_") + c.name + ".log");
        lb::Child server({python, std::string(BRENVO_UA_WS_DIR) + "/raw_server.py", std::to_string(port), c.name}, log);
        ASSERT_TRUE(uaws_wait_for(log, "READY", 5000)) << c.name << uaws_read(log);
        UaWsClient client;
        ASSERT_TRUE(client.connect(port)) << c.name;
        client.run(5000);
        ASSERT_TRUE(client.ended) << c.name;
        // The orderly close in the test above is reported as Closed, whereas a breach by the
        // server is Other.
        EXPECT_EQ(client.ended->kind, ua::TransportFailureKind::Other) << c.name;
        EXPECT_EQ(client.layer.last_end(1)->text, c.text);
        // `run` stops as soon as the end is delivered here, which can be before the server has
        // read the close frame and logged it.
        ASSERT_TRUE(uaws_wait_for(log, "CLOSE", 3000)) << c.name << uaws_read(log);
        const std::string out = uaws_read(log);
        // Opcode 8 is the close frame. For "too_long" the log must also hold "CLOSE 1009".
        EXPECT_NE(out.find("OPCODE 8"), std::string::npos) << c.name << out;
        EXPECT_NE(out.find("CLOSE " + std::to_string(c.code)), std::string::npos) << c.name << out;
    }
}

}  // namespace
