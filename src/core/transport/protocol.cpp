/*
 * Maps transport protocols to names and back through one table. Its order must match the
 * enumerator values, because the functions cast between table index and Protocol.
 */
#include "core/transport/protocol.h"

#include <array>

#include "base/ascii.h"

namespace brenvo::transport {

namespace {
constexpr std::array<std::string_view, 5> kNames = {"UDP", "TCP", "TLS", "WS", "WSS"};
}

// The index is not checked, so the argument must be one of the five enumerators.
std::string_view protocol_name(Protocol protocol) noexcept { return kNames[static_cast<std::uint8_t>(protocol)]; }

std::optional<Protocol> protocol_from_token(std::string_view token) noexcept {
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        if (ascii::iequals(token, kNames[i])) {
            return static_cast<Protocol>(i);
        }
    }
    return std::nullopt;
}

std::optional<Protocol> protocol_from_index(std::uint8_t index) noexcept {
    if (index >= kNames.size()) {
        return std::nullopt;
    }
    return static_cast<Protocol>(index);
}

}  // namespace brenvo::transport
