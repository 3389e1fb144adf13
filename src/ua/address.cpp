/*
 * Judges whether the IP literals in URIs and session descriptions suit a given peer, and does some
 * URI text work. parse_authority finds host and port as offsets, which uri_targets narrows to a
 * bare IP for comparison. The reachability checks share two predicates and one error builder, and
 * pass whatever yields no IP, since no name is resolved here. The last two functions split and
 * escape parameter text independently of the rest.
 */
#include "ua/address.h"

#include "base/ascii.h"
#include "core/message/header_text.h"

namespace brenvo::address {
namespace {

agent::UaError unreachable(const IpAddress& advertised, const SocketAddress& peer) {
    return agent::UaError::UnreachableAddress{advertised, peer.ip()};
}

}  // namespace

bool is_loopback(const IpAddress& ip) noexcept { return ip.unmapped().is_loopback(); }

bool is_unspecified(const IpAddress& ip) noexcept { return ip.unmapped().is_unspecified(); }

std::optional<std::pair<std::size_t, std::size_t>> parse_authority(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view scheme = text.substr(0, colon);
    if (!ascii::iequals(scheme, "sip") && !ascii::iequals(scheme, "sips")) return std::nullopt;
    std::size_t start = colon + 1;
    const std::size_t at = text.find('@', start);
    if (at != std::string_view::npos) start = at + 1;
    std::size_t end = text.find('?', start);
    if (end == std::string_view::npos) end = text.size();
    // Cutting at end keeps a ';' behind the '?' out of the search, while the offsets still count
    // from the start of text.
    const std::size_t semi = text.substr(0, end).find(';', start);
    if (semi != std::string_view::npos) end = semi;
    if (end <= start) return std::nullopt;
    return std::pair{start, end};
}

bool uri_targets(std::string_view text, const SocketAddress& address) {
    const auto parsed = uri::parse_view(text);
    if (!parsed) return false;
    const auto range = parse_authority(text);
    if (!range) return false;
    std::string_view host = text.substr(range->first, range->second - range->first);
    std::optional<std::string_view> port_text;
    // A host ending in ']' has no port, so its colons belong to the address. Otherwise the last
    // colon starts the port: [::1]:5070 becomes [::1] here and ::1 once the brackets go.
    if (!host.ends_with(']')) {
        const std::size_t last = host.rfind(':');
        if (last != std::string_view::npos) {
            port_text = host.substr(last + 1);
            host = host.substr(0, last);
        }
    }
    while (host.starts_with('[')) host.remove_prefix(1);
    while (host.ends_with(']')) host.remove_suffix(1);
    const auto ip = IpAddress::parse(host);
    if (!ip || *ip != address.ip()) return false;
    std::uint16_t port = 5060;
    if (const auto* sip = parsed->sip()) {
        if (sip->port) port = *sip->port;
        else if (sip->secure) port = 5061;
    }
    return port == address.port();
}

Result<void, agent::UaError> check_advertised(const uri::Uri& advertised, const SocketAddress& peer) {
    const auto sip = uri::sip_view(advertised);
    if (!sip) return {};
    const auto ip = uri::host_ip(sip->host);
    if (!ip) return {};
    // Tested before the peer is considered, so an unspecified address is refused even to a
    // loopback peer.
    if (is_unspecified(*ip)) return fail(unreachable(*ip, peer));
    if (is_loopback(*ip) && !is_loopback(peer.ip())) return fail(unreachable(*ip, peer));
    return {};
}

Result<void, agent::UaError> check_advertised(std::string_view advertised, const SocketAddress& peer) {
    const auto parsed = uri::parse_owned(advertised);
    if (!parsed) return {};
    return check_advertised(*parsed, peer);
}

Result<void, agent::UaError> check_session_addresses(const sdp::SessionDescription& description,
                                                     const SocketAddress& peer) {
    if (is_loopback(peer.ip())) return {};
    const auto check = [&](const std::optional<sdp::Connection>& c) -> Result<void, agent::UaError> {
        if (!c) return {};
        const auto ip = sdp::connection_ip(*c);
        if (ip && is_loopback(*ip)) return fail(unreachable(*ip, peer));
        return {};
    };
    // The session-level address is checked even when every media section has its own, and the
    // error carries the first loopback address met.
    if (auto r = check(description.connection); !r) return r;
    for (const auto& m : description.media) {
        if (auto r = check(m.connection); !r) return r;
    }
    return {};
}

}  // namespace brenvo::address

namespace brenvo::uri {

std::vector<std::string_view> params_without_method(std::string_view text) {
    std::vector<std::string_view> out;
    bool first = true;
    while (true) {
        const std::size_t semi = text.find(';');
        const std::string_view piece = text.substr(0, semi);
        // The first piece is the URI before its parameters, so it is exempt from the test. Empty
        // pieces stay, and the views point into the caller's text, which must outlive them.
        if (first || !(piece.size() >= 7 && ascii::iequals(piece.substr(0, 7), "method="))) out.push_back(piece);
        first = false;
        if (semi == std::string_view::npos) break;
        text.remove_prefix(semi + 1);
    }
    return out;
}

void escape_param_value(std::string& out, std::string_view value) {
    static constexpr std::string_view kKept = "!$&'()*+-./:[]_~";
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (const char c : value) {
        if (ascii::is_alnum(c) || kKept.find(c) != std::string_view::npos) {
            out += c;
        } else {
            // Where char is signed, a byte such as 0xC3 would be negative and give a bad index,
            // hence the cast. A '%' is escaped too, so the value must arrive unescaped: %41 would
            // become %2541.
            const auto b = static_cast<unsigned char>(c);
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 0x0F];
        }
    }
}

}  // namespace brenvo::uri
