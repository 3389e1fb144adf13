/*
 * Parses and formats the small text values behind the ICE attributes of a session description,
 * without knowing the description model itself. The templates in sdp.h fetch attribute text and b=
 * lines, pass them here and act on the answers, for example to decide whether the default RTP and
 * RTCP destinations appear among the candidates. The functions share no state, and the two parsers
 * answer with an empty optional when the text is unusable.
 */
#include "nat/ice/sdp.h"

#include <algorithm>

#include "base/ascii.h"

namespace brenvo::rtcp {

BandwidthAnswer bandwidth_is_zero(std::string_view line, std::string_view modifier) noexcept {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || line.substr(0, colon) != modifier) return BandwidthAnswer::OtherModifier;
    std::string_view value = line.substr(colon + 1);
    const auto blank = [](char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); };
    while (!value.empty() && blank(value.front())) value.remove_prefix(1);
    while (!value.empty() && blank(value.back())) value.remove_suffix(1);
    // The value is compared as text, so "RS: 0" is Zero while "RS:00" is NotZero.
    return value == "0" ? BandwidthAnswer::Zero : BandwidthAnswer::NotZero;
}

}  // namespace brenvo::rtcp

namespace brenvo::ice {

std::string pacing_value(Duration pacing) {
    return std::to_string(std::max<std::int64_t>(pacing.millis(), 0));
}

std::optional<Duration> parse_pacing(std::string_view value) noexcept {
    // Ten digits reach at most 9999999999, which the 64-bit sum holds, so the loop needs no
    // overflow check.
    if (value.empty() || value.size() > 10 || !std::ranges::all_of(value, ascii::is_digit)) return std::nullopt;
    std::int64_t ms = 0;
    for (char c : value) ms = ms * 10 + (c - '0');
    return Duration::from_millis(ms);
}

bool options_have_ice2(std::string_view value) {
    return std::ranges::any_of(split_white_space(value), [](std::string_view t) { return t == "ice2"; });
}

std::optional<RtcpAttribute> parse_rtcp_attribute(std::string_view value) {
    std::vector<std::string_view> tokens;
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
    std::size_t i = 0;
    while (i < value.size()) {
        while (i < value.size() && blank(value[i])) ++i;
        const std::size_t start = i;
        while (i < value.size() && !blank(value[i])) ++i;
        if (i > start) tokens.push_back(value.substr(start, i - start));
    }
    if (tokens.empty()) return std::nullopt;
    const auto port = read_decimal(tokens[0], 0xFFFF);
    if (!port) return std::nullopt;
    RtcpAttribute out;
    out.port = static_cast<std::uint16_t>(*port);
    // Two or three tokens leave the connection empty and still yield the port. The stored views
    // point into value, so the result must not outlive that text.
    if (tokens.size() >= 4) out.connection = std::array<std::string_view, 3>{tokens[1], tokens[2], tokens[3]};
    return out;
}

bool destination_listed(std::span<const IceCandidate> candidates, std::uint16_t component, const IpAddress& ip,
                        std::uint16_t port) noexcept {
    if (ip.is_unspecified() && port == 9) return true;
    const SocketAddress want(ip, port);
    return std::ranges::any_of(candidates, [&](const IceCandidate& c) {
        return c.component == component && c.address == want;
    });
}

}  // namespace brenvo::ice
