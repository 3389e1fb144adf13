#pragma once
// IP addresses and socket addresses as values, with strict text forms. No name
// resolution and no OS calls: the same parser runs on every platform.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>  // formatter<string_view>::format is defined here

#include "base/bytes.h"

namespace brenvo {

// Strict dotted quad into four bytes at `out`: four decimal octets 0..255, no
// leading zeros, nothing else. `out` may be partly written on failure.
bool parse_dotted_quad(std::string_view text, std::uint8_t* out) noexcept;

// The dotted quad of the four bytes at `octets`, appended to `out`: decimal
// octets without leading zeros.
void append_dotted_quad(std::string& out, const std::uint8_t* octets);

class IpAddress {
public:
    enum class Family : std::uint8_t { V4, V6 };

    // 0.0.0.0
    IpAddress() = default;

    static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) noexcept;
    static IpAddress v4(const std::array<std::uint8_t, 4>& octets) noexcept;
    static IpAddress v6(const std::array<std::uint8_t, 16>& octets) noexcept;
    // 4 bytes give IPv4, 16 bytes IPv6, anything else none.
    static std::optional<IpAddress> from_bytes(ByteView bytes) noexcept;

    // Literal text only: dotted quad (no leading zeros, octets 0..255) or an
    // RFC 4291 IPv6 text form (with "::" and a trailing dotted quad allowed).
    // No zone, no brackets, no surrounding blanks.
    static std::optional<IpAddress> parse(std::string_view text) noexcept;

    // Dotted quad, or the RFC 5952 canonical IPv6 text.
    std::string to_string() const;
    // The same text, appended to `out`.
    void append_text(std::string& out) const;

    Family family() const noexcept { return family_; }
    bool is_v4() const noexcept { return family_ == Family::V4; }
    bool is_v6() const noexcept { return family_ == Family::V6; }
    // 4 or 16 bytes, network order; valid while this object lives.
    ByteView bytes() const noexcept { return ByteView(bytes_.data(), is_v4() ? 4 : 16); }

    // 127.0.0.0/8 or ::1 (a v4-mapped 127.x address is not loopback as IPv6).
    bool is_loopback() const noexcept;
    // 0.0.0.0 or ::
    bool is_unspecified() const noexcept;
    // ::ffff:a.b.c.d
    bool is_v4_mapped() const noexcept;
    // The IPv4 address inside a v4-mapped address; otherwise this address.
    IpAddress unmapped() const noexcept;

    // IPv4 sorts before IPv6, then by bytes.
    friend auto operator<=>(const IpAddress&, const IpAddress&) = default;

private:
    Family family_ = Family::V4;
    std::array<std::uint8_t, 16> bytes_{};  // IPv4 in the first four, rest zero
};

class SocketAddress {
public:
    SocketAddress() = default;
    // The scope is kept for IPv6 only.
    SocketAddress(IpAddress ip, std::uint16_t port, std::uint32_t scope_id = 0) noexcept;

    // "a.b.c.d:port" or "[v6]:port", optionally "[v6%zone]:port" with a decimal
    // zone 1..4294967295. The port is 1 to 5 decimal digits, at most 65535.
    static std::optional<SocketAddress> parse(std::string_view text) noexcept;

    // host:port, IPv6 in brackets, the zone as %n when non-zero.
    std::string to_string() const;

    const IpAddress& ip() const noexcept { return ip_; }
    std::uint16_t port() const noexcept { return port_; }
    std::uint32_t scope_id() const noexcept { return scope_id_; }
    bool is_v4() const noexcept { return ip_.is_v4(); }
    bool is_v6() const noexcept { return ip_.is_v6(); }

    friend auto operator<=>(const SocketAddress&, const SocketAddress&) = default;

private:
    IpAddress ip_;
    std::uint16_t port_ = 0;
    std::uint32_t scope_id_ = 0;
};

// SocketAddress's own order (family, address bytes, port, scope), worked out
// on whole words: the maps and sets keyed by a socket are searched on every
// relayed packet, and the defaulted comparison calls memcmp for the address
// bytes at each step. The order is the same, so anything walked in key order
// comes out as before.
struct SocketOrder {
    bool operator()(const SocketAddress& a, const SocketAddress& b) const noexcept {
        if (a.is_v4() != b.is_v4()) return a.is_v4();
        const std::uint8_t* x = a.ip().bytes().data();
        const std::uint8_t* y = b.ip().bytes().data();
        if (a.is_v4()) {
            const std::uint32_t p = big_endian<4>(x);
            const std::uint32_t q = big_endian<4>(y);
            if (p != q) return p < q;
        } else {
            const std::uint64_t p = big_endian<8>(x);
            const std::uint64_t q = big_endian<8>(y);
            if (p != q) return p < q;
            const std::uint64_t r = big_endian<8>(x + 8);
            const std::uint64_t s = big_endian<8>(y + 8);
            if (r != s) return r < s;
        }
        if (a.port() != b.port()) return a.port() < b.port();
        return a.scope_id() < b.scope_id();
    }

private:
    // N bytes read big-endian, so the words compare as the bytes do; a fixed
    // count the compiler turns into one load and a byte swap.
    template <std::size_t N>
    static std::conditional_t<N == 4, std::uint32_t, std::uint64_t> big_endian(const std::uint8_t* p) noexcept {
        std::conditional_t<N == 4, std::uint32_t, std::uint64_t> v = 0;
        for (std::size_t i = 0; i < N; ++i) v = static_cast<decltype(v)>((v << 8) | p[i]);
        return v;
    }
};

}  // namespace brenvo

template <>
struct fmt::formatter<brenvo::IpAddress> : fmt::formatter<fmt::string_view> {
    template <typename Ctx>
    auto format(const brenvo::IpAddress& ip, Ctx& ctx) const {
        return fmt::formatter<fmt::string_view>::format(fmt::string_view(ip.to_string()), ctx);
    }
};

template <>
struct fmt::formatter<brenvo::SocketAddress> : fmt::formatter<fmt::string_view> {
    template <typename Ctx>
    auto format(const brenvo::SocketAddress& sa, Ctx& ctx) const {
        return fmt::formatter<fmt::string_view>::format(fmt::string_view(sa.to_string()), ctx);
    }
};
