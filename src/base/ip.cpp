#include "base/ip.h"

#include <algorithm>
#include <charconv>

#include "base/ascii.h"

namespace brenvo {

// Strict dotted quad: four decimal octets 0..255, no leading zeros, since
// "010" reads as octal in some stacks and as decimal in others. One pass: every
// address in a message's Via and Contact headers comes through here.
bool parse_dotted_quad(std::string_view s, std::uint8_t* out) noexcept {
    const char* p = s.data();
    const char* const end = p + s.size();
    // The value of the digit at `p`, or 10 and more for any other byte or the end.
    const auto digit = [&p, end] { return p == end ? 10U : static_cast<unsigned>(static_cast<unsigned char>(*p) - '0'); };
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (p == end || *p != '.') return false;
            ++p;
        }
        unsigned v = digit();
        if (v > 9) return false;
        ++p;
        if (const unsigned d = digit(); d <= 9) {
            if (v == 0) return false;  // a leading zero
            v = v * 10 + d;
            ++p;
            if (const unsigned e = digit(); e <= 9) {
                v = v * 10 + e;
                ++p;
                if (v > 255 || digit() <= 9) return false;
            }
        }
        out[part] = static_cast<std::uint8_t>(v);
    }
    return p == end;
}

namespace {

// Decimal digits only, at most `max_digits`, value at most `max_value`.
std::optional<std::uint32_t> parse_decimal(std::string_view s, std::size_t max_digits,
                                           std::uint32_t max_value) noexcept {
    if (s.empty() || s.size() > max_digits) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (!ascii::is_digit(c)) return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (v > max_value) return std::nullopt;
    return static_cast<std::uint32_t>(v);
}

// RFC 4291 section 2.2 text forms.
bool parse_v6(std::string_view s, std::array<std::uint8_t, 16>& out) noexcept {
    std::array<std::uint16_t, 8> head{};
    std::array<std::uint16_t, 8> tail{};
    std::size_t nhead = 0;
    std::size_t ntail = 0;
    bool compressed = false;
    auto push = [&](std::uint16_t g) {
        if (nhead + ntail >= 8) return false;
        if (compressed) {
            tail[ntail++] = g;
        } else {
            head[nhead++] = g;
        }
        return true;
    };

    if (s.empty()) return false;
    std::size_t i = 0;
    if (s.starts_with("::")) {
        compressed = true;
        i = 2;
    } else if (s[0] == ':') {
        return false;
    }
    while (i < s.size()) {
        std::size_t j = s.find(':', i);
        if (j == std::string_view::npos) j = s.size();
        const std::string_view token = s.substr(i, j - i);
        if (token.empty()) return false;  // ":::" or a second "::"
        if (token.find('.') != std::string_view::npos) {
            // An embedded dotted quad fills the last 32 bits and ends the text.
            if (j != s.size()) return false;
            std::uint8_t q[4];
            if (!parse_dotted_quad(token, q)) return false;
            if (!push(static_cast<std::uint16_t>((q[0] << 8) | q[1]))) return false;
            if (!push(static_cast<std::uint16_t>((q[2] << 8) | q[3]))) return false;
            break;
        }
        if (token.size() > 4) return false;
        std::uint16_t g = 0;
        for (char c : token) {
            const int v = ascii::hex_value(c);
            if (v < 0) return false;
            g = static_cast<std::uint16_t>((g << 4) | v);
        }
        if (!push(g)) return false;
        if (j == s.size()) break;
        if (j + 1 < s.size() && s[j + 1] == ':') {
            if (compressed) return false;
            compressed = true;
            i = j + 2;
        } else {
            i = j + 1;
            if (i == s.size()) return false;  // trailing single ':'
        }
    }
    const std::size_t total = nhead + ntail;
    // "::" stands for at least one zero group.
    if (compressed ? total > 7 : total != 8) return false;

    std::array<std::uint16_t, 8> groups{};
    std::copy_n(head.begin(), nhead, groups.begin());
    std::copy_n(tail.begin(), ntail, groups.begin() + static_cast<std::ptrdiff_t>(8 - ntail));
    for (std::size_t k = 0; k < 8; ++k) {
        out[2 * k] = static_cast<std::uint8_t>(groups[k] >> 8);
        out[2 * k + 1] = static_cast<std::uint8_t>(groups[k] & 0xFF);
    }
    return true;
}

// The dotted quad of four bytes into `out`, which holds 15 characters; the
// end of the text. Written by hand: socket addresses and URI hosts are put in
// text for every message sent and every log line.
char* write_dotted_quad(char* out, const std::uint8_t* q) noexcept {
    for (int i = 0; i < 4; ++i) {
        if (i > 0) *out++ = '.';
        const unsigned v = q[i];
        if (v >= 100) {
            *out++ = static_cast<char>('0' + v / 100);
            *out++ = static_cast<char>('0' + v / 10 % 10);
        } else if (v >= 10) {
            *out++ = static_cast<char>('0' + v / 10);
        }
        *out++ = static_cast<char>('0' + v % 10);
    }
    return out;
}

template <typename T>
char* write_number(char* out, char* end, T value, int base = 10) noexcept {
    return std::to_chars(out, end, value, base).ptr;
}

}  // namespace

void append_dotted_quad(std::string& out, const std::uint8_t* octets) {
    char text[15];
    out.append(text, write_dotted_quad(text, octets));
}

IpAddress IpAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) noexcept {
    return v4(std::array<std::uint8_t, 4>{a, b, c, d});
}

IpAddress IpAddress::v4(const std::array<std::uint8_t, 4>& octets) noexcept {
    IpAddress ip;
    ip.family_ = Family::V4;
    std::copy(octets.begin(), octets.end(), ip.bytes_.begin());
    return ip;
}

IpAddress IpAddress::v6(const std::array<std::uint8_t, 16>& octets) noexcept {
    IpAddress ip;
    ip.family_ = Family::V6;
    ip.bytes_ = octets;
    return ip;
}

std::optional<IpAddress> IpAddress::from_bytes(ByteView bytes) noexcept {
    IpAddress ip;
    if (bytes.size() == 4) {
        ip.family_ = Family::V4;
    } else if (bytes.size() == 16) {
        ip.family_ = Family::V6;
    } else {
        return std::nullopt;
    }
    std::copy(bytes.begin(), bytes.end(), ip.bytes_.begin());
    return ip;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) noexcept {
    IpAddress ip;
    if (text.find(':') == std::string_view::npos) {
        if (!parse_dotted_quad(text, ip.bytes_.data())) return std::nullopt;
        ip.family_ = Family::V4;
        return ip;
    }
    if (!parse_v6(text, ip.bytes_)) return std::nullopt;
    ip.family_ = Family::V6;
    return ip;
}

bool IpAddress::is_loopback() const noexcept {
    if (is_v4()) return bytes_[0] == 127;
    for (std::size_t i = 0; i < 15; ++i) {
        if (bytes_[i] != 0) return false;
    }
    return bytes_[15] == 1;
}

bool IpAddress::is_unspecified() const noexcept {
    return std::all_of(bytes_.begin(), bytes_.end(), [](std::uint8_t b) { return b == 0; });
}

bool IpAddress::is_v4_mapped() const noexcept {
    if (!is_v6()) return false;
    for (std::size_t i = 0; i < 10; ++i) {
        if (bytes_[i] != 0) return false;
    }
    return bytes_[10] == 0xFF && bytes_[11] == 0xFF;
}

IpAddress IpAddress::unmapped() const noexcept {
    if (!is_v4_mapped()) return *this;
    return v4(bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
}

std::string IpAddress::to_string() const {
    std::string out;
    append_text(out);
    return out;
}

void IpAddress::append_text(std::string& out) const {
    if (is_v4()) {
        append_dotted_quad(out, bytes_.data());
        return;
    }
    // RFC 5952 section 5: the v4-mapped form keeps its dotted quad.
    if (is_v4_mapped()) {
        out += "::ffff:";
        append_dotted_quad(out, bytes_.data() + 12);
        return;
    }
    std::array<std::uint16_t, 8> g{};
    for (std::size_t k = 0; k < 8; ++k) {
        g[k] = static_cast<std::uint16_t>((bytes_[2 * k] << 8) | bytes_[2 * k + 1]);
    }
    // Longest run of two or more zero groups; the first one wins a tie.
    std::size_t best_start = 8;
    std::size_t best_len = 1;
    for (std::size_t k = 0; k < 8;) {
        if (g[k] != 0) {
            ++k;
            continue;
        }
        std::size_t e = k;
        while (e < 8 && g[e] == 0) ++e;
        if (e - k > best_len) {
            best_start = k;
            best_len = e - k;
        }
        k = e;
    }
    // The text so far, so that a group after another one gets its colon.
    const std::size_t start = out.size();
    for (std::size_t k = 0; k < 8; ++k) {
        if (k == best_start) {
            out += "::";
            k += best_len - 1;
            continue;
        }
        if (out.size() != start && out.back() != ':') out += ':';
        char hex[4];
        out.append(hex, write_number(hex, hex + sizeof hex, g[k], 16));
    }
}

SocketAddress::SocketAddress(IpAddress ip, std::uint16_t port, std::uint32_t scope_id) noexcept
    : ip_(ip), port_(port), scope_id_(ip.is_v6() ? scope_id : 0) {}

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) noexcept {
    std::string_view host;
    std::string_view rest;
    std::uint32_t scope = 0;
    IpAddress ip;
    if (text.starts_with('[')) {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = text.substr(1, close - 1);
        rest = text.substr(close + 1);
        const std::size_t pct = host.find('%');
        if (pct != std::string_view::npos) {
            const std::string_view zone = host.substr(pct + 1);
            // Numeric zones only, written canonically so they print back unchanged.
            if (zone.starts_with('0')) return std::nullopt;
            const auto z = parse_decimal(zone, 10, 0xFFFFFFFFu);
            if (!z) return std::nullopt;
            scope = *z;
            host = host.substr(0, pct);
        }
        // Brackets hold IPv6 only.
        if (host.find(':') == std::string_view::npos) return std::nullopt;
        const auto parsed = IpAddress::parse(host);
        if (!parsed) return std::nullopt;
        ip = *parsed;
    } else {
        const std::size_t colon = text.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = text.substr(0, colon);
        rest = text.substr(colon);
        // Unbracketed, the host is a dotted quad; an IPv6 literal fails here.
        const auto parsed = IpAddress::parse(host);
        if (!parsed || !parsed->is_v4()) return std::nullopt;
        ip = *parsed;
    }
    if (!rest.starts_with(':')) return std::nullopt;
    const auto port = parse_decimal(rest.substr(1), 5, 65535);
    if (!port) return std::nullopt;
    return SocketAddress(ip, static_cast<std::uint16_t>(*port), scope);
}

std::string SocketAddress::to_string() const {
    if (ip_.is_v4()) {
        // Built on the stack and copied once: most fit the string's own buffer.
        char text[21];
        char* end = write_dotted_quad(text, ip_.bytes().data());
        *end++ = ':';
        return std::string(text, write_number(end, text + sizeof text, port_));
    }
    std::string out = "[";
    ip_.append_text(out);
    char digits[11];
    if (scope_id_ != 0) {
        out += '%';
        out.append(digits, write_number(digits, digits + sizeof digits, scope_id_));
    }
    out += "]:";
    out.append(digits, write_number(digits, digits + sizeof digits, port_));
    return out;
}

}  // namespace brenvo
