/*
 * Settles where a SIP URI leads by walking its parameters first and falling back to the host part.
 */
#include "core/locate/host.h"

#include "base/ascii.h"

namespace brenvo::locate {

std::optional<std::string_view> maddr(std::string_view params) noexcept {
    while (const auto param = uri::next_param(params)) {
        if (ascii::iequals(param->name, "maddr")) return param->value.value_or(std::string_view{});
    }
    return std::nullopt;
}

Host host_of(const uri::SipUriView& uri) {
    if (const auto value = maddr(uri.params)) {
        std::string_view inner = *value;
        while (!inner.empty() && (inner.front() == '[' || inner.front() == ']')) inner.remove_prefix(1);
        while (!inner.empty() && (inner.back() == '[' || inner.back() == ']')) inner.remove_suffix(1);
        // Brackets are trimmed only for this parse: "[2001:db8::1]" gives an address, while text
        // that is no address comes back as written, brackets included.
        if (const auto ip = IpAddress::parse(inner)) return *ip;
        return std::string(*value);
    }
    if (const auto ip = uri::host_ip(uri.host)) return *ip;
    return std::string(uri.host.text);
}

}  // namespace brenvo::locate
