#pragma once
// Builders shared by the stream, RTCP and telephone-event tests: a configured stream,
// packets from the far end, and addresses.

#include <cstdint>
#include <vector>

#include "base/ip.h"
#include "rtp/stream.h"
#include "rtp/wire.h"

namespace brenvo::rtp::test {

inline constexpr std::uint32_t kOurSsrc = 0x11223344;
inline constexpr std::uint32_t kFarSsrc = 0xCAFEF00D;
inline constexpr std::uint8_t kPcmu = 0;

inline SocketAddress addr(std::uint8_t last, std::uint16_t port) { return SocketAddress(IpAddress::v4(192, 0, 2, last), port); }

inline RtpStreamConfig config(double bandwidth = 64000) {
    RtpStreamConfig c;
    c.remote = addr(10, 4000);
    c.accepted.add(kPcmu);
    c.accepted.add(101);
    c.cname = "brenvo@test";
    c.rtcp_bandwidth = bandwidth;
    c.ssrc = kOurSsrc;
    c.clock_rate = 8000;
    c.first_timestamp = 16000;
    c.first_sequence = 0xFFFF;
    c.payload_type = kPcmu;
    return c;
}

// A plain RTP packet from the far end with room left for nothing else.
inline std::vector<std::uint8_t> far_packet(std::uint16_t seq, std::uint32_t ts, std::uint32_t ssrc = kFarSsrc,
                                            std::uint8_t pt = kPcmu, std::size_t payload = 160, bool marker = false) {
    std::vector<std::uint8_t> data(payload, 0xD5);
    RtpHeader h;
    h.payload = data;
    h.timestamp = ts;
    h.ssrc = ssrc;
    h.sequence = seq;
    h.payload_type = pt;
    h.marker = marker;
    std::vector<std::uint8_t> out(header_length(h));
    (void)write_header(h, out);
    return out;
}

inline Instant at_ms(std::uint64_t ms) { return Instant::from_millis(ms); }

}  // namespace brenvo::rtp::test
