// The Upgrade request, the accept value of RFC 6455 section 1.3 and the checks
// of the server's answer, each refusal with its text.

#include <gtest/gtest.h>

#include <string>

#include "ua/websocket/handshake.h"

namespace {

using brenvo::as_bytes;
using namespace brenvo::websocket;

// This key and accept value are the worked example of RFC 6455, so accept_for_key is held to a
// result from outside the project. The answer tests below reuse the same value through kWsAccept.
TEST(WebSocketHandshake, AcceptOfTheRfcSampleKey) {
    EXPECT_EQ(accept_for_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocketHandshake, RequestAndNamesFromOneDraw) {
    brenvo::sha1::Digest draw{};
    // Since 37 % 36 is 1, neighbouring bytes step one place through the 36-character alphabet
    // until the cast wraps: i = 5 gives 220, but i = 6 gives 257, which is stored as 1.
    for (std::size_t i = 0; i < draw.size(); ++i) draw[i] = static_cast<std::uint8_t>(i * 37 + 35);
    // 35 % 36 = 35 ('9'), 72 % 36 = 0 ('a'), 109 % 36 = 1 ('b'), ...
    const std::string host = host_name_from(draw);
    // Twelve drawn characters and the eight of ".invalid".
    EXPECT_EQ(host.size(), 20u);
    EXPECT_EQ(host.substr(0, 3), "9ab");
    EXPECT_TRUE(host.ends_with(".invalid"));
    const std::string key = key_from(draw);
    // Base64 turns 16 bytes into 24 characters, padding included. The whole 20-byte digest would
    // give 28.
    EXPECT_EQ(key.size(), 24u);
    // The request is compared byte for byte, so header order, spacing and the closing blank line
    // are all fixed here.
    EXPECT_EQ(upgrade_request("/sip", "198.51.100.7:8080", key),
              "GET /sip HTTP/1.1\r\nHost: 198.51.100.7:8080\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Key: " + key + "\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: sip\r\n\r\n");
}

// check_answer takes the expected accept value and not the key, which lets every answer below be
// fixed text.
constexpr const char* kWsAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// The last CRLF makes the blank line that ends the head, so extra_headers must end each of its own
// lines with CRLF. Without that, the head would have no blank line.
std::string wshs_answer(std::string status, std::string extra_headers) {
    return status + "\r\n" + extra_headers + "\r\n";
}
// A complete set of headers that ends in CRLF, so a case can append one more line to it and change
// nothing else.
const std::string kWsGoodHeaders = std::string("Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ") +
                                   kWsAccept + "\r\nSec-WebSocket-Protocol: sip\r\n";

// The reason phrase may be anything or absent, and HTTP/1.0 passes as well as 1.1. Header names,
// Upgrade and Connection tokens and the subprotocol match in any case, with or without spaces
// around the value.
TEST(WebSocketHandshake, AnswersThatPass) {
    const std::string passing[] = {
        wshs_answer("HTTP/1.1 101 Switching Protocols", kWsGoodHeaders),
        wshs_answer("HTTP/1.0 101 Whatever", kWsGoodHeaders),
        wshs_answer("HTTP/1.1 101", std::string("UPGRADE:   WebSocket  \r\nconnection: keep-alive, UPGRADE\r\n") +
                                        "sec-websocket-accept:" + kWsAccept + "\r\nSec-WebSocket-Protocol: SIP\r\n"),
        // Upgrade split over two lines with other tokens.
        wshs_answer("HTTP/1.1 101 OK", std::string("Upgrade: h2c\r\nUpgrade: foo, websocket\r\nConnection: Upgrade\r\n") +
                                           "Sec-WebSocket-Accept: " + kWsAccept + "\r\nSec-WebSocket-Protocol: sip\r\n"),
    };
    for (const std::string& a : passing) {
        const auto r = check_answer(as_bytes(a), kWsAccept);
        EXPECT_TRUE(r) << a << (r ? "" : r.error());
    }
}

TEST(WebSocketHandshake, AnswersThatFailWithTheirReason) {
    // After kWsGoodHeaders this makes a second, equally correct accept line, and the answer is
    // still refused. A repeated subprotocol line is refused in the same way.
    const std::string accept_line = std::string("Sec-WebSocket-Accept: ") + kWsAccept + "\r\n";
    struct Case {
        std::string answer;
        std::string reason;
    };
    // Some answers lack more than one thing, and the reason expected shows which check speaks
    // first: the one with "websockets" also has no subprotocol, yet Upgrade is reported. Status
    // 1010 shows that 101 must be the whole code and not a prefix. The accept value ending in xOO=
    // differs from the right one only in the case of one letter, so that comparison is exact.
    const Case cases[] = {
        {wshs_answer("HTTP/1.1 200 OK", kWsGoodHeaders), "the server answered \"HTTP/1.1 200 OK\", not 101"},
        {wshs_answer("HTTP/2 101 Switching", kWsGoodHeaders), "the server answered \"HTTP/2 101 Switching\", not 101"},
        {wshs_answer("HTTP/1.1 1010 x", kWsGoodHeaders), "the server answered \"HTTP/1.1 1010 x\", not 101"},
        {wshs_answer("HTTP/1.1 101 OK", "Upgrade websocket\r\n"), "a header line with no colon: \"Upgrade websocket\""},
        {wshs_answer("HTTP/1.1 101 OK", "Connection: Upgrade\r\n" + accept_line + "Sec-WebSocket-Protocol: sip\r\n"),
         "the answer's Upgrade is not websocket"},
        {wshs_answer("HTTP/1.1 101 OK", "Upgrade: websockets\r\nConnection: Upgrade\r\n" + accept_line),
         "the answer's Upgrade is not websocket"},
        {wshs_answer("HTTP/1.1 101 OK", "Upgrade: websocket\r\nConnection: close\r\n" + accept_line),
         "the answer's Connection is not Upgrade"},
        {wshs_answer("HTTP/1.1 101 OK", "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Protocol: sip\r\n"),
         "the answer has no Sec-WebSocket-Accept"},
        {wshs_answer("HTTP/1.1 101 OK", kWsGoodHeaders + accept_line), "the answer's Sec-WebSocket-Accept is not the key's"},
        {wshs_answer("HTTP/1.1 101 OK", "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                                        "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOO=\r\nSec-WebSocket-Protocol: sip\r\n"),
         "the answer's Sec-WebSocket-Accept is not the key's"},
        {wshs_answer("HTTP/1.1 101 OK", "Upgrade: websocket\r\nConnection: Upgrade\r\n" + accept_line),
         "the server did not agree to the sip subprotocol"},
        {wshs_answer("HTTP/1.1 101 OK", kWsGoodHeaders + "Sec-WebSocket-Protocol: sip\r\n"),
         "the server did not agree to the sip subprotocol"},
        {wshs_answer("HTTP/1.1 101 OK", kWsGoodHeaders + "Sec-WebSocket-Extensions: permessage-deflate\r\n"),
         "the server turned on an extension nobody offered"},
        {std::string("HTTP/1.1 101 OK\r\nX: \xFF\r\n\r\n"), "an answer that is not text"},
    };
    for (const Case& c : cases) {
        const auto r = check_answer(as_bytes(c.answer), kWsAccept);
        // ASSERT leaves the test here if an answer passes, because the next line reads the error.
        ASSERT_FALSE(r) << c.answer;
        EXPECT_EQ(r.error(), c.reason);
    }
}

// find_answer_head has three outcomes: an error, a success holding no value while the end has not
// arrived, and a success holding an offset.
TEST(WebSocketHandshake, HeadEndIsFoundWithinTheBound) {
    // Exactly 8192 bytes with no blank line is still a wait; the 8193rd byte turns it into an
    // error.
    std::string pending(8192, 'x');
    auto waiting = find_answer_head(as_bytes(pending));
    ASSERT_TRUE(waiting);
    EXPECT_FALSE(*waiting);
    pending.push_back('x');
    auto over = find_answer_head(as_bytes(pending));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "a handshake answer longer than 8192 bytes");
    std::string with_tail = "HTTP/1.1 101 OK\r\n\r\n";
    // The list of characters keeps the zero byte, where appending a string literal would stop at
    // it. The two bytes stand for a frame that arrived together with the answer.
    with_tail += {'\x81', '\x00'};
    auto found = find_answer_head(as_bytes(with_tail));
    ASSERT_TRUE(found && *found);
    // The offset is just past the blank line: 21 bytes less the 2 of the tail is 19, where the
    // frame data starts.
    EXPECT_EQ(**found, with_tail.size() - 2);
}

TEST(WebSocketHandshake, AccountTargets) {
    struct Case {
        std::optional<std::string_view> host;
        std::optional<std::string_view> resource;
        // Empty means the target is accepted.
        std::optional<WebSocketTargetError::Kind> refused;
    };
    // A missing host or resource is accepted, while one that is present but empty is refused.
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt},
        {"sip.example.com:443", "/ws?x=1", std::nullopt},
        {"", std::nullopt, WebSocketTargetError::Kind::BadHost},
        {"a b", std::nullopt, WebSocketTargetError::Kind::BadHost},
        {"host/path", std::nullopt, WebSocketTargetError::Kind::BadHost},
        {"h\x7f", std::nullopt, WebSocketTargetError::Kind::BadHost},
        {std::nullopt, "", WebSocketTargetError::Kind::BadResource},
        {std::nullopt, "ws", WebSocketTargetError::Kind::BadResource},
        {std::nullopt, "/a b", WebSocketTargetError::Kind::BadResource},
        {std::nullopt, "/a#frag", WebSocketTargetError::Kind::BadResource},
        // The host is checked first.
        {"bad host", "bad", WebSocketTargetError::Kind::BadHost},
    };
    for (const Case& c : cases) {
        const auto r = check_target(c.host, c.resource);
        if (!c.refused) {
            ASSERT_TRUE(r);
            // Only presence is compared here, not the text that was kept.
            EXPECT_EQ(r->host.has_value(), c.host.has_value());
            EXPECT_EQ(r->resource.has_value(), c.resource.has_value());
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, *c.refused);
    }
    EXPECT_EQ(check_target("", std::nullopt).error().message(), "not a host a Host header can carry");
    EXPECT_EQ(check_target(std::nullopt, "x").error().message(),
              "not a resource name: a path from /, with no space or fragment");
}

}  // namespace
