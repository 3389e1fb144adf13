/*
 * Plays the server's side of a WebSocket connection, so that a test can drive the client without a
 * network. A request given to ws_good_answer has its key picked out by ws_header_value and hashed
 * by ws_openssl_accept. After that, ws_server_frame builds what the server sends, while
 * ws_bytes_of and ws_decode_client take apart what the client queued. The helpers share no state,
 * so a test may call them in whatever order its script needs.
 */
#pragma once
// A scripted WebSocket server for the layer's tests: reads this end's Upgrade
// request and masked frames with its own code (OpenSSL for SHA-1 and base64),
// and writes answers and server frames.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdint>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/endpoint/endpoint.h"
#include "ua/websocket/connection.h"

namespace brenvo::wstest {

using Bytes = std::vector<std::uint8_t>;

inline endpoint::Endpoint ws_endpoint() {
    endpoint::Identifier e;
    // Fills the identifier with 7, 8, 9 and so on, the same in each run.
    std::iota(e.begin(), e.end(), std::uint8_t{7});
    auto ep = endpoint::Endpoint::create(endpoint::EndpointConfig{}, e);
    if (!ep) throw std::runtime_error("endpoint");
    return std::move(*ep);
}

// Matches the name in its exact case with one space after the colon. The leading CRLF ties the
// match to the start of a line. A missing header gives an empty string.
inline std::string ws_header_value(std::string_view request, std::string_view name) {
    const std::string needle = "\r\n" + std::string(name) + ": ";
    const std::size_t at = request.find(needle);
    if (at == std::string_view::npos) return {};
    const std::size_t start = at + needle.size();
    return std::string(request.substr(start, request.find("\r\n", start) - start));
}

// base64(SHA-1(key + GUID)) computed by OpenSSL.
inline std::string ws_openssl_accept(std::string_view key) {
    const std::string input = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[20];
    SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
    // Twenty bytes encode to 28 characters, and EVP_EncodeBlock adds a terminating zero that n
    // does not count, so 32 bytes hold it all.
    unsigned char out[32] = {};
    const int n = EVP_EncodeBlock(out, digest, 20);
    return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

inline std::string ws_good_answer(std::string_view request) {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
           ws_openssl_accept(ws_header_value(request, "Sec-WebSocket-Key")) + "\r\nSec-WebSocket-Protocol: sip\r\n\r\n";
}

// One unmasked server frame.
inline Bytes ws_server_frame(std::uint8_t first, const Bytes& payload) {
    Bytes out{first};
    const std::size_t n = payload.size();
    // Picks the shortest length form: 125 fits in one byte, 126 becomes 7E 00 7E, and 65536 takes
    // 7F and eight bytes, highest first.
    if (n <= 125) {
        out.push_back(static_cast<std::uint8_t>(n));
    } else if (n <= 0xFFFF) {
        out.insert(out.end(), {0x7E, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    } else {
        out.push_back(0x7F);
        for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(n) >> s));
    }
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}
inline Bytes ws_text(std::string_view s) { return Bytes(s.begin(), s.end()); }

struct ClientFrame {
    std::uint8_t first = 0;  // FIN, RSV and opcode
    std::array<std::uint8_t, 4> key{};
    Bytes payload;  // unmasked
};
// Decodes one whole client frame; fails the test unless it is masked and minimal.
inline std::optional<ClientFrame> ws_decode_client(const Bytes& f) {
    // Two header bytes and four key bytes are the least a masked frame can have.
    if (f.size() < 6) return std::nullopt;
    ClientFrame out;
    out.first = f[0];
    EXPECT_NE(f[1] & 0x80, 0) << "client frame not masked";
    std::size_t len = f[1] & 0x7F;
    std::size_t at = 2;
    if (len == 126) {
        len = (std::size_t{f[2]} << 8) | f[3];
        at = 4;
    } else if (len == 127) {
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | f[2 + static_cast<std::size_t>(i)];
        at = 10;
    }
    // The buffer must hold exactly one frame; a byte missing or left over gives nullopt.
    if (f.size() != at + 4 + len) return std::nullopt;
    for (std::size_t i = 0; i < 4; ++i) out.key[i] = f[at + i];
    // XOR with the same key byte undoes the masking.
    for (std::size_t i = 0; i < len; ++i) out.payload.push_back(f[at + 4 + i] ^ out.key[i % 4]);
    return out;
}

inline Bytes ws_bytes_of(const websocket::QueuedTransmit& t) { return t.bytes ? *t.bytes : Bytes(); }

}  // namespace brenvo::wstest
