/*
 * Finds the host and port inside a SIP URI's text and swaps them for others. locate turns the
 * parsed parts into offsets, and replace_host_port cuts the text at them, so a HostPort is valid
 * only for the text it came from.
 */
#include "ua/contact_uri.h"

#include "base/ascii.h"
#include "core/message/uri.h"

namespace brenvo::contact_uri {

std::optional<HostPort> locate(std::string_view text) {
    auto view = uri::parse_view(text);
    if (!view) return std::nullopt;
    const uri::SipUriView* sip = view->sip();
    if (sip == nullptr) return std::nullopt;

    HostPort out;
    out.secure = sip->secure;
    // Works because the parsed parts are views into text itself. In "sip:ab@h:5070;lr" the user
    // starts at 4, so start is 4 + 2 + 1 = 7 and end is 13.
    const auto offset_of = [&](std::string_view part) {
        return static_cast<std::size_t>(part.data() - text.data());
    };
    if (sip->password) {
        out.start = offset_of(*sip->password) + sip->password->size() + 1;
    } else if (sip->user) {
        out.start = offset_of(*sip->user) + sip->user->size() + 1;
    } else {
        out.start = text.find(':') + 1;
    }
    // Searching from start passes over any such character in the user part.
    out.end = text.find_first_of(";?", out.start);
    if (out.end == std::string_view::npos) out.end = text.size();
    out.port = sip->port;
    out.ip = uri::host_ip(sip->host);
    std::string_view params = sip->params;
    while (auto p = uri::next_param(params)) {
        if (ascii::iequals(p->name, "transport")) out.has_transport_param = true;
    }
    return out;
}

std::uint16_t effective_port(const HostPort& hp) noexcept {
    if (hp.port) return *hp.port;
    return hp.secure ? 5061 : 5060;
}

bool names_address(const HostPort& hp, const SocketAddress& address) noexcept {
    return hp.ip && *hp.ip == address.ip() && effective_port(hp) == address.port();
}

std::optional<std::string> replace_host_port(std::string_view text, const HostPort& hp, std::string_view replacement,
                                             std::string_view insert_after) {
    std::string out;
    out.reserve(text.size() + replacement.size() + insert_after.size());
    out.append(text.substr(0, hp.start));
    out.append(replacement);
    out.append(insert_after);
    out.append(text.substr(hp.end));
    // Parsed again because the inserted pieces are arbitrary text.
    if (!uri::parse_view(out)) return std::nullopt;
    return out;
}

}  // namespace brenvo::contact_uri
