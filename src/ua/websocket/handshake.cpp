/*
 * Turns digests into a client's WebSocket handshake values and judges the server's reply. One
 * digest becomes a key through key_from. That key goes into upgrade_request, and through
 * accept_for_key it gives the value check_answer expects. Received bytes go to find_answer_head
 * until it yields a length, and check_answer takes a head of that length. Nothing is kept between
 * calls. A failed reply comes back as reason text, a bad account setting as a
 * WebSocketTargetError.
 */
#include "ua/websocket/handshake.h"

#include <map>
#include <vector>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/utf8.h"

namespace brenvo::websocket {

namespace {

constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::string_view kHostAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";

std::string_view trim(std::string_view s) noexcept {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Whether some value, split at commas, holds the token (ASCII case ignored).
bool any_token(const std::vector<std::string_view>* values, std::string_view token) noexcept {
    // A null list means the header was absent, which counts as no match.
    if (values == nullptr) return false;
    for (std::string_view v : *values) {
        while (true) {
            const std::size_t comma = v.find(',');
            // With no comma left, substr(0, npos) takes the whole remainder, so the last item is
            // compared before the loop ends: "keep-alive, Upgrade" is tried as "keep-alive", then
            // as "Upgrade".
            if (ascii::iequals(trim(v.substr(0, comma)), token)) return true;
            if (comma == std::string_view::npos) break;
            v.remove_prefix(comma + 1);
        }
    }
    return false;
}

// Space, CR, LF and DEL fall outside the range, and so does a byte above 0x7F whether char is
// signed or not. A value that passes therefore cannot end a request line or header early.
bool printable(char c) noexcept { return c >= 0x21 && c <= 0x7E; }

}  // namespace

std::string host_name_from(const sha1::Digest& draw) {
    std::string out;
    out.reserve(20);
    // Each byte is reduced modulo 36, so 255 gives 3 and the letter "d". Twelve characters and the
    // 8 of the suffix fill the 20 reserved.
    for (std::size_t j = 0; j < 12; ++j) out.push_back(kHostAlphabet[draw[j] % kHostAlphabet.size()]);
    out += ".invalid";
    return out;
}

std::string key_from(const sha1::Digest& draw) { return base64_encode(ByteView(draw.data(), 16)); }

// The key is hashed as its base64 text, not decoded first.
std::string accept_for_key(std::string_view key) {
    sha1::Sha1 h;
    h.update(as_bytes(key));
    h.update(as_bytes(kGuid));
    const sha1::Digest d = sha1::finish(h);
    return base64_encode(ByteView(d));
}

// The arguments go in unescaped, so they must hold no line break. A host and resource passed by
// check_target meet this.
std::string upgrade_request(std::string_view resource, std::string_view host, std::string_view key) {
    return fmt::format(
        "GET {} HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {}\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: sip\r\n\r\n",
        resource, host, key);
}

Result<std::optional<std::size_t>, std::string> find_answer_head(ByteView buffer) {
    const std::string_view text = as_text(buffer);
    if (text.size() < 4) return std::optional<std::size_t>();
    const std::size_t end = text.find("\r\n\r\n");
    if (end == std::string_view::npos) {
        // The limit applies only while no blank line is found: 8192 bytes still wait for more,
        // 8193 fail.
        if (text.size() > kMaxAnswerHead) return fail(std::string("a handshake answer longer than 8192 bytes"));
        return std::optional<std::size_t>();
    }
    return std::optional<std::size_t>(end + 4);
}

Result<void, std::string> check_answer(ByteView head_bytes, std::string_view expected_accept) {
    // Later reason texts quote lines of the answer, so this check comes first to keep those texts
    // valid UTF-8.
    if (!utf8::is_valid(head_bytes)) return fail(std::string("an answer that is not text"));
    std::string_view rest = as_text(head_bytes);
    std::vector<std::string_view> lines;
    while (!rest.empty()) {
        const std::size_t at = rest.find("\r\n");
        const std::string_view line = rest.substr(0, at);
        // Skipping empty lines drops the blank one that ends the head, which would otherwise fail
        // below as a header with no colon.
        if (!line.empty()) lines.push_back(line);
        if (at == std::string_view::npos) break;
        rest.remove_prefix(at + 2);
    }
    if (lines.empty()) return fail(std::string("the server answered \"\", not 101"));

    // The status line: "HTTP/1.x 101 ...", split at spaces.
    {
        const std::string_view status = lines.front();
        std::vector<std::string_view> tokens;
        std::string_view s = status;
        while (!s.empty()) {
            const std::size_t sp = s.find(' ');
            // A space at position 0 comes from a run of spaces and adds no empty token, so
            // "HTTP/1.1  101 OK" still has "101" second.
            if (sp != 0) tokens.push_back(s.substr(0, sp));
            if (sp == std::string_view::npos) break;
            s.remove_prefix(sp + 1);
        }
        if (tokens.size() < 2 || !tokens[0].starts_with("HTTP/1.") || tokens[1] != "101") {
            return fail(fmt::format("the server answered \"{}\", not 101", status));
        }
    }

    std::map<std::string, std::vector<std::string_view>> headers;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return fail(fmt::format("a header line with no colon: \"{}\"", line));
        // Names are lowered for lookup and repeated headers gather under one name. Upgrade and
        // Connection may match in any of their values, while the accept and protocol checks demand
        // exactly one.
        headers[ascii::to_lower(trim(line.substr(0, colon)))].push_back(trim(line.substr(colon + 1)));
    }
    const auto values = [&](const char* name) -> const std::vector<std::string_view>* {
        const auto it = headers.find(name);
        return it == headers.end() ? nullptr : &it->second;
    };

    if (!any_token(values("upgrade"), "websocket")) return fail(std::string("the answer's Upgrade is not websocket"));
    if (!any_token(values("connection"), "upgrade")) return fail(std::string("the answer's Connection is not Upgrade"));
    const auto* accept = values("sec-websocket-accept");
    if (accept == nullptr) return fail(std::string("the answer has no Sec-WebSocket-Accept"));
    // The comparison is exact because case matters in base64.
    if (accept->size() != 1 || accept->front() != expected_accept) {
        return fail(std::string("the answer's Sec-WebSocket-Accept is not the key's"));
    }
    const auto* protocol = values("sec-websocket-protocol");
    // The value is not split at commas, so "sip, other" fails.
    if (protocol == nullptr || protocol->size() != 1 || !ascii::iequals(protocol->front(), "sip")) {
        return fail(std::string("the server did not agree to the sip subprotocol"));
    }
    // The request offers no extensions, so the header's mere presence fails, even with an empty
    // value.
    if (values("sec-websocket-extensions") != nullptr) {
        return fail(std::string("the server turned on an extension nobody offered"));
    }
    return {};
}

std::string_view WebSocketTargetError::message() const noexcept {
    switch (kind) {
        case Kind::BadHost: return "not a host a Host header can carry";
        case Kind::BadResource: return "not a resource name: a path from /, with no space or fragment";
    }
    return {};
}

std::string WebSocketTargetError::debug() const {
    return kind == Kind::BadHost ? "WebSocketTargetError::BadHost" : "WebSocketTargetError::BadResource";
}

Result<WebSocketTarget, WebSocketTargetError> check_target(std::optional<std::string_view> host,
                                                           std::optional<std::string_view> resource) {
    WebSocketTarget out;
    if (host) {
        // A host that is given but empty fails; only an absent one skips the check.
        bool ok = !host->empty();
        for (char c : *host) ok = ok && printable(c) && c != '/';
        if (!ok) return fail(WebSocketTargetError{WebSocketTargetError::Kind::BadHost});
        out.host = std::string(*host);
    }
    if (resource) {
        // "/ws?x=1" passes, while "ws", "/a b" and "/a#b" fail.
        bool ok = !resource->empty() && resource->front() == '/';
        for (char c : *resource) ok = ok && printable(c) && c != '#';
        if (!ok) return fail(WebSocketTargetError{WebSocketTargetError::Kind::BadResource});
        out.resource = std::string(*resource);
    }
    return out;
}

}  // namespace brenvo::websocket
