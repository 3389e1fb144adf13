/*
 * Converts between IceCandidate values and the text of the SDP candidate attribute. Writing puts
 * the core fields in a fixed order and adds the related address when there is one. Reading splits
 * the text into views on white space, checks the tokens by position and gives up with nullopt on
 * the first bad core field, while a bad related address is only left out. The kind names used for
 * writing are also the ones the reader matches against, so both directions agree.
 */
#include "nat/ice/candidate.h"

#include <fmt/format.h>

#include "base/ascii.h"

namespace brenvo::ice {
namespace {

// Length in bytes of a white-space code point starting at text[i], else 0.
std::size_t white_space_at(std::string_view text, std::size_t i) noexcept {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b == ' ' || (b >= 0x09 && b <= 0x0D)) return 1;
    // Reads past the end yield 0, which matches none of the bytes tested below, so a sequence cut
    // off by the end of the text counts as ordinary characters.
    const auto at = [&](std::size_t k) {
        return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u;
    };
    if (b == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;  // NEL, NBSP
    if (b == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;     // U+1680
    if (b == 0xE2 && at(1) == 0x80) {
        const unsigned c = at(2);
        if ((c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF) return 3;  // U+2000..200A, 2028, 2029, 202F
    }
    if (b == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
    if (b == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
    return 0;
}

bool foundation_ok(std::string_view f) noexcept {
    if (f.empty() || f.size() > 32) return false;
    for (char c : f) {
        if (!ascii::is_alnum(c) && c != '+' && c != '/') return false;
    }
    return true;
}

}  // namespace

// start is npos between tokens, so runs of white space and blanks at either end give no empty
// tokens. The views point into text, which must outlive the result.
std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    std::size_t start = std::string_view::npos;
    while (i < text.size()) {
        const std::size_t ws = white_space_at(text, i);
        if (ws != 0) {
            if (start != std::string_view::npos) out.push_back(text.substr(start, i - start));
            start = std::string_view::npos;
            i += ws;
        } else {
            if (start == std::string_view::npos) start = i;
            // Stepping by one byte inside a multi-byte character cannot split it, since no
            // continuation byte (0x80 to 0xBF) begins a match in white_space_at.
            ++i;
        }
    }
    if (start != std::string_view::npos) out.push_back(text.substr(start));
    return out;
}

std::optional<std::uint64_t> read_decimal(std::string_view text, std::uint64_t max) noexcept {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : text) {
        if (!ascii::is_digit(c)) return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so n * 10 + d can neither pass max nor wrap. With max 65535
        // and n = 6553, d = 5 passes because (65535 - 5) / 10 is 6553, while d = 6 gives 6552 and
        // fails. max must be at least 9, or max - d could wrap.
        if (n > (max - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

std::string_view candidate_kind_name(CandidateKind kind) noexcept {
    switch (kind) {
        case CandidateKind::Host: return "host";
        case CandidateKind::Srflx: return "srflx";
        case CandidateKind::Prflx: return "prflx";
        case CandidateKind::Relay: return "relay";
    }
    return "host";
}

// Matches the exact lower-case names, unlike the transport token, which parse_candidate compares
// without regard to case.
std::optional<CandidateKind> parse_candidate_kind(std::string_view token) noexcept {
    for (auto k : {CandidateKind::Host, CandidateKind::Srflx, CandidateKind::Prflx, CandidateKind::Relay}) {
        if (token == candidate_kind_name(k)) return k;
    }
    return std::nullopt;
}

std::string candidate_value(const IceCandidate& c) {
    std::string out = fmt::format("{} {} UDP {} {} {} typ {}", c.foundation, c.component, c.priority,
                                  c.address.ip().to_string(), c.address.port(), candidate_kind_name(c.kind));
    if (c.related_address) {
        out += fmt::format(" raddr {} rport {}", c.related_address->ip().to_string(), c.related_address->port());
    }
    return out;
}

IceAttribute candidate_attribute(const IceCandidate& candidate) {
    return {std::string(kCandidateAttribute), candidate_value(candidate)};
}

std::optional<IceCandidate> parse_candidate(std::string_view value) {
    const auto t = split_white_space(value);
    if (t.size() < 8 || !foundation_ok(t[0])) return std::nullopt;
    const auto component = read_decimal(t[1], 0xFFFF);
    if (!component || *component < 1 || *component > 256) return std::nullopt;
    if (!ascii::iequals(t[2], "udp")) return std::nullopt;
    const auto priority = read_decimal(t[3], 0xFFFFFFFF);
    if (!priority || *priority == 0) return std::nullopt;
    const auto ip = IpAddress::parse(t[4]);
    const auto port = read_decimal(t[5], 0xFFFF);
    if (!ip || !port || t[6] != "typ") return std::nullopt;
    const auto kind = parse_candidate_kind(t[7]);
    if (!kind) return std::nullopt;

    IceCandidate c;
    c.foundation = std::string(t[0]);
    c.address = SocketAddress(*ip, static_cast<std::uint16_t>(*port));
    c.priority = static_cast<std::uint32_t>(*priority);
    c.component = static_cast<std::uint16_t>(*component);
    c.kind = *kind;
    // Eight core tokens plus four make the 12 needed here. The pair of fields counts only directly
    // after the kind; other extensions, and tokens after these, are ignored.
    if (t.size() >= 12 && t[8] == "raddr" && t[10] == "rport") {
        const auto rip = IpAddress::parse(t[9]);
        const auto rport = read_decimal(t[11], 0xFFFF);
        if (rip && rport) c.related_address = SocketAddress(*rip, static_cast<std::uint16_t>(*rport));
    }
    return c;
}

}  // namespace brenvo::ice
