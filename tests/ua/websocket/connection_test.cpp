// The WebSocket layer of an agent: binds, the handshake answer, frames in and
// out, pings and pongs on a virtual clock, ends with their kinds and texts.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ua/websocket/handshake.h"
#include "ws_peer.h"

namespace {

using namespace brenvo;
using namespace brenvo::websocket;
using namespace brenvo::wstest;

// Drives a websocket Layer by hand: a test feeds it transport inputs stamped with virtual times,
// then drains two queues, the bytes it wants written (pop_frame) and the reports it has for the
// agent (pop_delivery). A connection goes from a bind, through the queued Upgrade request and the
// server's answer, to open, and leaves its kind and text in last_end when it fails or the server
// closes it. A good answer can only be built from the request that bind returned, because it must
// match that request's key. The last test needs no layer: it checks contact_on_connection on a
// Connection filled in by hand.
const SocketAddress kWsServer = *SocketAddress::parse("198.51.100.7:8080");
const SocketAddress kWsOther = *SocketAddress::parse("198.51.100.8:8080");
const SocketAddress kWsLocal = *SocketAddress::parse("192.0.2.10:40000");

// Nothing here sleeps: a timeout is reached by passing a later instant, so both sides of a
// deadline can be checked to the millisecond.
Instant ws_at(std::uint64_t ms) { return Instant::from_millis(ms); }

// The account list starts empty, and then the request falls back on the server's address as Host
// and on /ws as the resource. The list is passed in anew with each input, so a test may change it
// between two binds of the same layer.
struct WsFixture {
    endpoint::Endpoint ep = ws_endpoint();
    Layer layer;
    std::vector<AccountTarget> accounts;

    // Binds `transport` and returns the Upgrade request it queued.
    std::string bind(TransportId transport, Instant now, SocketAddress remote = kWsServer,
                     Protocol protocol = Protocol::Ws) {
        // A bind is answered with Pass even when the layer queues a handshake for it, unlike the
        // stream bytes of a live connection, which are answered with Handled.
        const ua::TransportInput in = ua::input::Bound{transport, protocol, kWsLocal, remote};
        EXPECT_EQ(layer.on_input(in, now, ep, accounts), InputOutcome::Pass);
        auto f = layer.pop_frame();
        if (!f) return {};
        EXPECT_EQ(f->address, remote);
        EXPECT_EQ(f->transport, transport);
        EXPECT_EQ(f->protocol, protocol);
        return std::string(f->text());
    }
    InputOutcome stream(TransportId transport, const Bytes& bytes, Instant now) {
        return layer.on_input(ua::input::Stream{transport, ByteView(bytes)}, now, ep, accounts);
    }
    // The temporary Bytes lives only until this call returns, so the layer has to copy whatever it
    // still needs of a partial answer or frame.
    InputOutcome stream(TransportId transport, std::string_view text, Instant now) {
        return stream(transport, Bytes(text.begin(), text.end()), now);
    }
    // Binds and answers: an open connection.
    void open(TransportId transport, Instant now) {
        const std::string request = bind(transport, now);
        stream(transport, ws_good_answer(request), now);
        // A failed ASSERT returns from open() alone and the calling test runs on. The null check
        // comes first because the next line dereferences the connection.
        ASSERT_NE(layer.connection(transport), nullptr);
        ASSERT_EQ(layer.connection(transport)->state, ConnectionState::Open);
    }
    // Usable only once the Upgrade request has been popped, as bind() does, since that request is
    // HTTP and not a frame. A frame that does not decode is reported and left out, so the caller's
    // size check fails as well.
    std::vector<ClientFrame> frames() {
        std::vector<ClientFrame> out;
        while (auto f = layer.pop_frame()) {
            auto decoded = ws_decode_client(ws_bytes_of(*f));
            EXPECT_TRUE(decoded);
            if (decoded) out.push_back(*decoded);
        }
        return out;
    }
    std::vector<Delivery> deliveries() {
        std::vector<Delivery> out;
        while (auto d = layer.pop_delivery()) out.push_back(std::move(*d));
        return out;
    }
    // The item names the same server and Protocol::Ws whatever the transport number, so
    // differences in what outgoing() does with it come from the number and the state of its
    // connection.
    endpoint::QueuedTransmit sip_item(TransportId transport, std::string_view text) {
        return endpoint::QueuedTransmit{kWsServer, std::nullopt,
                                        std::make_shared<const Bytes>(text.begin(), text.end()), transport,
                                        Protocol::Ws};
    }
};

TEST(WebSocketLayer, BindWritesTheUpgradeWithTheFirstMatchingAccountsTarget) {
    WsFixture fx;
    const std::string plain = fx.bind(3, ws_at(0));
    EXPECT_TRUE(plain.starts_with("GET /ws HTTP/1.1\r\nHost: 198.51.100.7:8080\r\nUpgrade: websocket\r\n"));
    EXPECT_EQ(ws_header_value(plain, "Sec-WebSocket-Version"), "13");
    EXPECT_EQ(ws_header_value(plain, "Sec-WebSocket-Protocol"), "sip");
    EXPECT_EQ(plain.find("Origin"), std::string::npos);
    // The key is 16 bytes in base64: 16 bytes make six groups of up to three, each written as four
    // characters, which gives 24 with the padding.
    EXPECT_EQ(ws_header_value(plain, "Sec-WebSocket-Key").size(), 24u);

    // An account on another server is not asked; the one on this server decides.
    fx.accounts = {
        AccountTarget{1, std::nullopt, Protocol::Ws, kWsOther, std::string("other.example"), std::string("/no")},
        AccountTarget{2, std::nullopt, Protocol::Ws, kWsServer, std::string("edge.example.com"), std::string("/sip")},
        AccountTarget{3, std::uint32_t{4}, std::nullopt, std::nullopt, std::string("third"), std::nullopt},
    };
    // Account 1 names another server and is skipped. Account 2 matches by server address and
    // account 3 by the transport number 4, so both become members, but account 2 comes first in
    // the list and its host and resource go into the request.
    const std::string chosen = fx.bind(4, ws_at(0));
    EXPECT_TRUE(chosen.starts_with("GET /sip HTTP/1.1\r\nHost: edge.example.com\r\n")) << chosen;
    ASSERT_EQ(fx.layer.last_members().size(), 2u);
    EXPECT_EQ(fx.layer.last_members()[0].account, 2u);
    EXPECT_TRUE(fx.layer.last_members()[0].by_server);
    EXPECT_EQ(fx.layer.last_members()[1].account, 3u);
    EXPECT_FALSE(fx.layer.last_members()[1].by_server);

    // A UDP bind or a WS bind with no far end starts nothing.
    EXPECT_EQ(fx.layer.on_input(ua::input::Bound{5, Protocol::Udp, kWsLocal, kWsServer}, ws_at(0), fx.ep, {}),
              InputOutcome::Pass);
    EXPECT_EQ(fx.layer.on_input(ua::input::Bound{6, Protocol::Ws, kWsLocal, std::nullopt}, ws_at(0), fx.ep, {}),
              InputOutcome::Pass);
    EXPECT_FALSE(fx.layer.pop_frame());
    EXPECT_EQ(fx.layer.connection(5), nullptr);
    EXPECT_EQ(fx.layer.connection(6), nullptr);
}

TEST(WebSocketLayer, HostNamesAreKeptPerServerAddress) {
    WsFixture fx;
    fx.bind(1, ws_at(0));
    const std::string first = fx.layer.connection(1)->host_name;
    // Twelve letters or digits plus the eight characters of ".invalid" make 20.
    EXPECT_EQ(first.size(), 20u);
    EXPECT_TRUE(first.ends_with(".invalid"));
    for (char c : first.substr(0, 12)) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << first;
    // The same transport bound again to the same server, and another transport to it: the same name.
    fx.bind(1, ws_at(1));
    EXPECT_EQ(fx.layer.connection(1)->host_name, first);
    fx.bind(2, ws_at(2));
    EXPECT_EQ(fx.layer.connection(2)->host_name, first);
    fx.bind(3, ws_at(3), kWsOther);
    EXPECT_NE(fx.layer.connection(3)->host_name, first);
    ASSERT_NE(fx.layer.host_name_for(kWsServer), nullptr);
    EXPECT_EQ(*fx.layer.host_name_for(kWsServer), first);
}

TEST(WebSocketLayer, HostNameMapIsBoundedOldestFirst) {
    WsFixture fx;
    for (std::uint32_t i = 0; i <= kMaxHostNames; ++i) {
        fx.bind(i, ws_at(0), SocketAddress(IpAddress::v4(10, 0, static_cast<std::uint8_t>(i >> 8),
                                                         static_cast<std::uint8_t>(i)), 80));
    }
    EXPECT_EQ(fx.layer.host_name_for(SocketAddress(IpAddress::v4(10, 0, 0, 0), 80)), nullptr);
    EXPECT_NE(fx.layer.host_name_for(SocketAddress(IpAddress::v4(10, 0, 0, 1), 80)), nullptr);
    // This address belongs to i = 256 (256 >> 8 is 1, the low byte is 0), so it shows that a name
    // past the first 256 is kept too.
    EXPECT_NE(fx.layer.host_name_for(SocketAddress(IpAddress::v4(10, 0, 1, 0), 80)), nullptr);
}

TEST(WebSocketLayer, AnswerSplitOverInputsThenFramesInTheSameBytes) {
    WsFixture fx;
    const std::string request = fx.bind(1, ws_at(0));
    std::string answer = ws_good_answer(request);
    const Bytes sip = ws_server_frame(0x81, ws_text("OPTIONS sip:a@b SIP/2.0\r\n\r\n"));
    answer.append(sip.begin(), sip.end());
    // One byte per input puts a break at every point: inside the status line, between the blank
    // line and the first frame, and inside that frame's header. Each byte is Handled even when it
    // completes nothing, so the layer has to keep the partial answer, and later the partial frame,
    // between calls.
    for (char c : answer) {
        EXPECT_EQ(fx.stream(1, std::string_view(&c, 1), ws_at(5)), InputOutcome::Handled);
    }
    ASSERT_EQ(fx.layer.connection(1)->state, ConnectionState::Open);
    const auto got = fx.deliveries();
    ASSERT_EQ(got.size(), 1u);
    const auto& m = std::get<delivered::Message>(got[0]);
    EXPECT_EQ(m.transport, 1u);
    // A stream input carries only a transport number and bytes, so the addresses in the delivered
    // message have to come from the earlier bind.
    EXPECT_EQ(m.source, kWsServer);
    EXPECT_EQ(m.local, kWsLocal);
    EXPECT_EQ(std::string(m.bytes.begin(), m.bytes.end()), "OPTIONS sip:a@b SIP/2.0\r\n\r\n");
    // The next ping waits 25 s from the answer.
    EXPECT_EQ(fx.layer.connection(1)->next_ping, ws_at(25005));
}

TEST(WebSocketLayer, MessagesPolledBeforeTheAnswerLeaveFirstInOrder) {
    WsFixture fx;
    const std::string request = fx.bind(1, ws_at(0));
    // An empty result means the layer has taken the item over. Here it holds the item until the
    // answer comes; after an end the same result means it was dropped, and dropped_after_end()
    // tells the two apart.
    EXPECT_FALSE(fx.layer.outgoing(fx.sip_item(1, "first"), ws_at(1)));
    // Neither 0xFF nor 0xFE can occur in UTF-8. The opcode is chosen for each message from its
    // content, so one connection may carry text and binary frames in turn.
    const std::string binary("\xFF\xFE", 2);
    EXPECT_FALSE(fx.layer.outgoing(fx.sip_item(1, binary), ws_at(1)));
    fx.stream(1, ws_good_answer(request), ws_at(2));
    // This item comes back framed as the result, while the two held ones went to the frame queue
    // when the answer arrived. The order on the wire therefore holds only if the queue is drained
    // before the returned item is written.
    auto later = fx.layer.outgoing(fx.sip_item(1, "later"), ws_at(3));
    ASSERT_TRUE(later);
    const auto flushed = fx.frames();
    ASSERT_EQ(flushed.size(), 2u);
    EXPECT_EQ(flushed[0].first, 0x81);
    EXPECT_EQ(flushed[0].payload, ws_text("first"));
    EXPECT_EQ(flushed[1].first, 0x82);  // not UTF-8: binary
    EXPECT_EQ(flushed[1].payload, ws_text(binary));
    auto framed = ws_decode_client(ws_bytes_of(*later));
    ASSERT_TRUE(framed);
    EXPECT_EQ(framed->payload, ws_text("later"));
    // Each client frame needs a fresh mask key; reusing one would break the protocol's rule that
    // keys are unpredictable.
    EXPECT_NE(framed->key, flushed[1].key);
    // Sending pushes the next ping to the agent's time plus 25 s.
    EXPECT_EQ(fx.layer.connection(1)->next_ping, ws_at(25003));
    // Items of other transports pass unchanged.
    auto other = fx.layer.outgoing(fx.sip_item(9, "plain"), ws_at(3));
    ASSERT_TRUE(other);
    EXPECT_EQ(other->text(), "plain");
}

TEST(WebSocketLayer, PingsPongsAndClosesFromTheServer) {
    WsFixture fx;
    fx.open(1, ws_at(0));
    fx.frames();
    fx.stream(1, ws_server_frame(0x89, ws_text("abc")), ws_at(1000));
    auto pong = fx.frames();
    ASSERT_EQ(pong.size(), 1u);
    EXPECT_EQ(pong[0].first, 0x8A);
    EXPECT_EQ(pong[0].payload, ws_text("abc"));
    // The pong counts as a frame this end wrote, so the next ping moves from 25000, set at the
    // answer, to 1000 + 25000.
    EXPECT_EQ(fx.layer.connection(1)->next_ping, ws_at(26000));

    // A close with a code and reason: echoed with the code alone, then the end.
    Bytes close{0x03, 0xE8};
    const Bytes reason = ws_text("going away");
    close.insert(close.end(), reason.begin(), reason.end());
    // The text frame follows the close within the same input. It must not be delivered: the only
    // delivery expected below is the end itself, so reading has to stop at the close even when
    // more bytes are at hand.
    Bytes after = ws_server_frame(0x88, close);
    const Bytes ignored = ws_server_frame(0x81, ws_text("after the close"));
    after.insert(after.end(), ignored.begin(), ignored.end());
    fx.stream(1, after, ws_at(2000));
    auto echo = fx.frames();
    ASSERT_EQ(echo.size(), 1u);
    EXPECT_EQ(echo[0].first, 0x88);
    EXPECT_EQ(echo[0].payload, (Bytes{0x03, 0xE8}));
    const auto got = fx.deliveries();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(std::get<delivered::Ended>(got[0]).kind, ua::TransportFailureKind::Closed);
    ASSERT_NE(fx.layer.last_end(1), nullptr);
    EXPECT_EQ(fx.layer.last_end(1)->text, "the server closed the WebSocket (1000: going away)");
    EXPECT_EQ(fx.layer.connection(1), nullptr);

    // An empty close is echoed empty.
    fx.open(2, ws_at(3000));
    fx.frames();
    fx.stream(2, ws_server_frame(0x88, {}), ws_at(3001));
    auto empty = fx.frames();
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_TRUE(empty[0].payload.empty());
    EXPECT_EQ(fx.layer.last_end(2)->text, "the server closed the WebSocket (no code)");
}

TEST(WebSocketLayer, ProtocolErrorsCloseWithTheirCode) {
    struct Case {
        Bytes bytes;
        std::uint16_t code;
        const char* text;
    };
    // One byte over the limit of 262144, which is 256 * 1024.
    Bytes big = ws_server_frame(0x81, Bytes(262145, 'a'));
    // The text is a fixed lead-in plus the reader's own error message, and the code is the one
    // that error maps to. In the first case 0xC3 opens a two-byte character, but 0x28 is no
    // continuation byte.
    const Case cases[] = {
        {{0x81, 0x02, 0xC3, 0x28}, 1007, "the server broke the WebSocket protocol: text that is not UTF-8"},
        {big, 1009, "the server broke the WebSocket protocol: a message over 262144 bytes"},
        {{0x81, 0x81, 1, 2, 3, 4, 'x'}, 1002, "the server broke the WebSocket protocol: a masked frame from the server"},
        {{0x88, 0x01, 0x03}, 1002,
         "the server broke the WebSocket protocol: a close frame with a body no close may carry"},
    };
    for (const Case& c : cases) {
        WsFixture fx;
        fx.open(1, ws_at(0));
        fx.frames();
        // The input that breaks the protocol still counts as Handled, since the connection was
        // live when it arrived. The connection is then gone, and only the next input passes by.
        EXPECT_EQ(fx.stream(1, c.bytes, ws_at(10)), InputOutcome::Handled);
        const auto out = fx.frames();
        ASSERT_EQ(out.size(), 1u) << c.text;
        EXPECT_EQ(out[0].first, 0x88);
        // The close body is the code alone, high byte first: 1009 is 0x03F1 and goes out as 0x03,
        // 0xF1.
        EXPECT_EQ(out[0].payload, (Bytes{static_cast<std::uint8_t>(c.code >> 8), static_cast<std::uint8_t>(c.code)}));
        ASSERT_NE(fx.layer.last_end(1), nullptr);
        // Broken framing and refused handshakes end as Other. Closed is kept for a close frame
        // from the server and TimedOut for a missed deadline.
        EXPECT_EQ(fx.layer.last_end(1)->kind, ua::TransportFailureKind::Other);
        EXPECT_EQ(fx.layer.last_end(1)->text, c.text);
        // Later bytes on the transport are plain stream bytes again.
        EXPECT_EQ(fx.stream(1, "x", ws_at(11)), InputOutcome::Pass);
    }
}

TEST(WebSocketLayer, HandshakeFailuresEndTheConnection) {
    struct Case {
        std::string answer;
        const char* text;
    };
    // The second answer is right in every header except Sec-WebSocket-Accept, so nothing else can
    // be the cause. The third never ends a line and is one byte over 8192: it has to fail on
    // length, or the layer would go on buffering while it waits for the blank line.
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
         "the WebSocket handshake failed: the server answered \"HTTP/1.1 200 OK\", not 101"},
        {"HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: nope\r\n"
         "Sec-WebSocket-Protocol: sip\r\n\r\n",
         "the WebSocket handshake failed: the answer's Sec-WebSocket-Accept is not the key's"},
        {std::string(8193, 'x'), "the WebSocket handshake failed: a handshake answer longer than 8192 bytes"},
    };
    for (const Case& c : cases) {
        WsFixture fx;
        fx.bind(1, ws_at(0));
        fx.stream(1, c.answer, ws_at(1));
        EXPECT_EQ(fx.layer.connection(1), nullptr);
        ASSERT_NE(fx.layer.last_end(1), nullptr);
        EXPECT_EQ(fx.layer.last_end(1)->kind, ua::TransportFailureKind::Other);
        EXPECT_EQ(fx.layer.last_end(1)->text, c.text);
        const auto got = fx.deliveries();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(std::get<delivered::Ended>(got[0]).transport, 1u);
    }
}

TEST(WebSocketLayer, TimersPingIdleConnectionsAndFailSilentOnes) {
    WsFixture fx;
    fx.bind(1, ws_at(0));
    EXPECT_EQ(fx.layer.next_deadline(), ws_at(10000));
    // A deadline is inclusive: nothing happens one millisecond before it, and the connection ends
    // at exactly 0 + 10000.
    fx.layer.on_timer(ws_at(9999));
    EXPECT_NE(fx.layer.connection(1), nullptr);
    fx.layer.on_timer(ws_at(10000));
    EXPECT_EQ(fx.layer.connection(1), nullptr);
    EXPECT_EQ(fx.layer.last_end(1)->kind, ua::TransportFailureKind::TimedOut);
    EXPECT_EQ(fx.layer.last_end(1)->text, "the WebSocket handshake was not answered within 10 s");
    EXPECT_FALSE(fx.layer.next_deadline());

    fx.open(2, ws_at(20000));
    fx.frames();
    EXPECT_EQ(fx.layer.next_deadline(), ws_at(45000));
    fx.layer.on_timer(ws_at(45000));
    auto ping = fx.frames();
    ASSERT_EQ(ping.size(), 1u);
    EXPECT_EQ(ping[0].first, 0x89);
    EXPECT_TRUE(ping[0].payload.empty());
    // The ping at 45000 sets two times, the pong's deadline at 55000 and the next ping at 70000.
    // next_deadline() gives the earlier one.
    EXPECT_EQ(fx.layer.next_deadline(), ws_at(55000));
    // Answered: the next ping 25 s after the last.
    fx.stream(2, ws_server_frame(0x8A, {}), ws_at(46000));
    // The pong clears its deadline but does not move the next ping, which still counts from the
    // ping written at 45000 and not from the pong at 46000.
    EXPECT_EQ(fx.layer.next_deadline(), ws_at(70000));
    fx.layer.on_timer(ws_at(70000));
    ASSERT_EQ(fx.frames().size(), 1u);
    // Unanswered: 10 s after the ping the connection fails.
    fx.layer.on_timer(ws_at(79999));
    EXPECT_NE(fx.layer.connection(2), nullptr);
    fx.layer.on_timer(ws_at(80000));
    EXPECT_EQ(fx.layer.connection(2), nullptr);
    EXPECT_EQ(fx.layer.last_end(2)->kind, ua::TransportFailureKind::TimedOut);
    EXPECT_EQ(fx.layer.last_end(2)->text, "no pong within 10 s of a ping (RFC 6455 section 5.5.2)");
}

TEST(WebSocketLayer, OutstandingPingKeepsItsPongDeadline) {
    WsFixture fx;
    fx.open(1, ws_at(0));
    fx.frames();
    fx.layer.on_timer(ws_at(25000));  // ping, pong due at 35 s
    // A frame this end writes moves the next ping but not the pong deadline.
    ASSERT_TRUE(fx.layer.outgoing(fx.sip_item(1, "x"), ws_at(30000)));
    // The write at 30000 puts the next ping at 55000, yet the pong is still due at 25000 + 10000.
    // If writes moved that deadline too, a busy sender would never notice a server that has gone
    // silent.
    EXPECT_EQ(fx.layer.connection(1)->pong_deadline, ws_at(35000));
    EXPECT_EQ(fx.layer.next_deadline(), ws_at(35000));
}

TEST(WebSocketLayer, SipForAnEndedWebSocketIsDroppedUntilBoundAgain) {
    // Regression: after a failed handshake, SIP messages (and keep-alives) for the
    // transport went out as raw SIP on a socket whose peer speaks WebSocket.
    WsFixture fx;
    fx.bind(1, ws_at(0));
    fx.stream(1, "HTTP/1.1 404 Not Found\r\n\r\n", ws_at(1));
    ASSERT_EQ(fx.layer.connection(1), nullptr);
    EXPECT_FALSE(fx.layer.outgoing(fx.sip_item(1, "REGISTER sip:x SIP/2.0\r\n\r\n"), ws_at(2)));
    EXPECT_FALSE(fx.layer.outgoing(fx.sip_item(1, "\r\n\r\n"), ws_at(2)));
    EXPECT_EQ(fx.layer.dropped_after_end(), 2u);
    // The application closing it keeps it dropped; binding it again lifts that.
    fx.layer.on_input(ua::input::Closed{1}, ws_at(3), fx.ep, {});
    EXPECT_FALSE(fx.layer.outgoing(fx.sip_item(1, "x"), ws_at(3)));
    fx.layer.on_input(ua::input::Bound{1, Protocol::Tcp, kWsLocal, kWsServer}, ws_at(4), fx.ep, {});
    // The item still says Protocol::Ws but leaves unframed, because the layer goes by what the
    // number is bound to now, which is TCP.
    auto plain = fx.layer.outgoing(fx.sip_item(1, "x"), ws_at(4));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->text(), "x");
}

TEST(WebSocketLayer, ApplicationCloseDropsTheConnectionWithoutAReport) {
    WsFixture fx;
    fx.open(1, ws_at(0));
    fx.deliveries();
    // The application reported this failure itself, so no Ended is delivered back and no end text
    // is kept for it.
    EXPECT_EQ(fx.layer.on_input(ua::input::Failed{1, ua::TransportFailureKind::Reset}, ws_at(1), fx.ep, {}),
              InputOutcome::Pass);
    EXPECT_EQ(fx.layer.connection(1), nullptr);
    EXPECT_EQ(fx.layer.last_end(1), nullptr);
    EXPECT_TRUE(fx.deliveries().empty());
    // A new connection on the number removes the old end.
    fx.bind(2, ws_at(2));
    fx.stream(2, "HTTP/1.1 500 X\r\n\r\n", ws_at(3));
    ASSERT_NE(fx.layer.last_end(2), nullptr);
    fx.bind(2, ws_at(4));
    EXPECT_EQ(fx.layer.last_end(2), nullptr);
}

}  // namespace

namespace {

using namespace brenvo;
using namespace brenvo::websocket;

TEST(WebSocketLayer, ContactsMoveOntoTheConnectionsHostName) {
    Connection c;
    c.host_name = "abcdefghijkl.invalid";
    // The local port is 5060 so that a sip contact without a port matches it by default and a sips
    // contact without one does not.
    c.local = *SocketAddress::parse("192.0.2.10:5060");
    c.protocol = Protocol::Ws;
    struct Case {
        const char* contact;
        bool by_server;
        std::optional<std::string> moved;
    };
    // Without by_server a contact moves only if its address and port are both the connection's
    // local ones. With it the port and address may differ, as in the 5070 and IPv6 cases, but a
    // host given as a domain name is still left alone. No value means the contact stays unchanged.
    // The new transport parameter goes ahead of the existing parameters, and user, password and
    // headers are kept.
    const Case cases[] = {
        {"sip:alice@192.0.2.10:5060;ob", false, "sip:alice@abcdefghijkl.invalid;transport=ws;ob"},
        // An absent port counts as 5060.
        {"sip:alice@192.0.2.10", false, "sip:alice@abcdefghijkl.invalid;transport=ws"},
        {"sip:alice@192.0.2.10:5070", false, std::nullopt},
        {"sip:alice@192.0.2.10:5070", true, "sip:alice@abcdefghijkl.invalid;transport=ws"},
        {"sip:alice@host.example:5060", true, std::nullopt},
        // A transport parameter already there is kept, whatever its case.
        {"sip:alice@192.0.2.10;TRANSPORT=tcp?X=1", false, "sip:alice@abcdefghijkl.invalid;TRANSPORT=tcp?X=1"},
        {"sip:alice:pw@[2001:db8::1]:7000;lr", true, "sip:alice:pw@abcdefghijkl.invalid;transport=ws;lr"},
        {"tel:+15551234", true, std::nullopt},
        {"not a uri", true, std::nullopt},
    };
    for (const Case& k : cases) EXPECT_EQ(contact_on_connection(k.contact, c, k.by_server), k.moved) << k.contact;
    c.protocol = Protocol::Wss;
    EXPECT_EQ(contact_on_connection("sips:bob@192.0.2.10:5060", c, false),
              std::optional<std::string>("sips:bob@abcdefghijkl.invalid;transport=wss"));
    // For sips an absent port is 5061.
    EXPECT_EQ(contact_on_connection("sips:bob@192.0.2.10", c, false), std::nullopt);
}

}  // namespace
