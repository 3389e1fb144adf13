#pragma once
// The opening handshake of SIP over WebSocket as a client (RFC 6455 section 4,
// RFC 7118 section 4): the Upgrade request, the Sec-WebSocket-Accept a key
// calls for, the checks of the server's answer, the ".invalid" host name this
// end uses for itself, and the check of an account's Host and resource.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "crypto/sha1.h"

namespace brenvo::websocket {

// An answer head may be this long; one byte more without its end fails.
inline constexpr std::size_t kMaxAnswerHead = 8192;

// 12 characters of [a-z0-9] from the draw's first bytes, then ".invalid".
std::string host_name_from(const sha1::Digest& draw);
// The first 16 bytes of a draw in base64: the 24-character Sec-WebSocket-Key.
std::string key_from(const sha1::Digest& draw);
// base64(SHA-1(key + the RFC 6455 GUID)).
std::string accept_for_key(std::string_view key);
std::string upgrade_request(std::string_view resource, std::string_view host, std::string_view key);

// Where the answer head ends: its length with the blank line, none while the
// buffer holds no "\r\n\r\n" yet. Fails with the reason text once more than
// kMaxAnswerHead bytes came without it.
Result<std::optional<std::size_t>, std::string> find_answer_head(ByteView buffer);
// The checks of a whole head, in order; the reason text of the first that fails.
Result<void, std::string> check_answer(ByteView head, std::string_view expected_accept);

struct WebSocketTargetError {
    enum class Kind : std::uint8_t { BadHost, BadResource };
    Kind kind = Kind::BadHost;
    std::string_view message() const noexcept;
    std::string debug() const;
    friend bool operator==(const WebSocketTargetError&, const WebSocketTargetError&) = default;
};

struct WebSocketTarget {
    std::optional<std::string> host;
    std::optional<std::string> resource;
};

// An account's websocket_host and websocket_resource: the host printable ASCII
// without "/", the resource a path from "/" in printable ASCII without "#".
// The host is checked first; an absent one stays absent.
Result<WebSocketTarget, WebSocketTargetError> check_target(std::optional<std::string_view> host,
                                                           std::optional<std::string_view> resource);

}  // namespace brenvo::websocket
