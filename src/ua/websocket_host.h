#pragma once
// A random host name under the reserved top-level domain "invalid", which a SIP
// client reached over WebSocket stands in for the name it does not have
// (RFC 7118 section 5).

#include <string>
#include <string_view>

namespace brenvo::websocket {

// Twelve characters of a-z0-9 drawn from SHA-1(seed, then eight zero bytes),
// followed by ".invalid": always 20 bytes. The caller passes a fresh identifier
// of the endpoint's generator, so that every name differs.
std::string invalid_host_name(std::string_view seed);

}  // namespace brenvo::websocket
