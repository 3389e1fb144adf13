#pragma once
// The transport protocol of a SIP transport entry. Inside the stack it is one
// byte, 0 to 4; the C interface's BrenvoTransport is this value plus one.

#include <cstdint>
#include <optional>
#include <string_view>

namespace brenvo::transport {

enum class Protocol : std::uint8_t { Udp = 0, Tcp = 1, Tls = 2, Ws = 3, Wss = 4 };

// "UDP", "TCP", "TLS", "WS", "WSS": the Via token and the written form.
std::string_view protocol_name(Protocol protocol) noexcept;
// The protocol a Via token names, letter case ignored; none for anything else.
std::optional<Protocol> protocol_from_token(std::string_view token) noexcept;
// From the inside byte; none above 4.
std::optional<Protocol> protocol_from_index(std::uint8_t index) noexcept;

}  // namespace brenvo::transport
