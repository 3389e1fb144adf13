#pragma once
// Test helper: a classic pcap file of UDP datagrams over IPv4 and Ethernet, for
// handing what the library writes to tshark.

#include <cstdint>
#include <cstdio>
#include <array>
#include <string>
#include <vector>

#include "base/bytes.h"

namespace brenvo::test::pcap {

struct Datagram {
    std::uint16_t port;  // used as both source and destination port
    std::vector<std::uint8_t> bytes;
};

inline void put16le(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void put32le(std::vector<std::uint8_t>& out, std::uint32_t v) {
    put16le(out, static_cast<std::uint16_t>(v));
    put16le(out, static_cast<std::uint16_t>(v >> 16));
}
inline void put16be(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

// Ethernet, IPv4 192.0.2.1 -> 192.0.2.2 with its header checksum, UDP without one.
inline std::vector<std::uint8_t> udp_frame(std::uint16_t port, ByteView payload) {
    std::vector<std::uint8_t> f = {0x02, 0, 0, 0, 0, 0x02, 0x02, 0, 0, 0, 0, 0x01, 0x08, 0x00};
    const std::size_t ip_start = f.size();
    f.insert(f.end(), {0x45, 0x00});
    put16be(f, static_cast<std::uint16_t>(20 + 8 + payload.size()));
    f.insert(f.end(), {0x00, 0x01, 0x40, 0x00, 64, 17, 0x00, 0x00, 192, 0, 2, 1, 192, 0, 2, 2});
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < 20; i += 2) sum += (f[ip_start + i] << 8) | f[ip_start + i + 1];
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    const auto checksum = static_cast<std::uint16_t>(~sum);
    f[ip_start + 10] = static_cast<std::uint8_t>(checksum >> 8);
    f[ip_start + 11] = static_cast<std::uint8_t>(checksum);
    put16be(f, port);
    put16be(f, port);
    put16be(f, static_cast<std::uint16_t>(8 + payload.size()));
    put16be(f, 0);  // no UDP checksum (allowed over IPv4)
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

// The whole file: global header, then one record per datagram, 20 ms apart.
inline std::vector<std::uint8_t> file(const std::vector<Datagram>& datagrams) {
    std::vector<std::uint8_t> out;
    put32le(out, 0xA1B2C3D4);
    put16le(out, 2);
    put16le(out, 4);
    put32le(out, 0);      // thiszone
    put32le(out, 0);      // sigfigs
    put32le(out, 65535);  // snaplen
    put32le(out, 1);      // Ethernet
    std::uint32_t usec = 0;
    for (const auto& d : datagrams) {
        const auto frame = udp_frame(d.port, d.bytes);
        put32le(out, 1700000000);
        put32le(out, usec += 20000);
        put32le(out, static_cast<std::uint32_t>(frame.size()));
        put32le(out, static_cast<std::uint32_t>(frame.size()));
        out.insert(out.end(), frame.begin(), frame.end());
    }
    return out;
}

}  // namespace brenvo::test::pcap
