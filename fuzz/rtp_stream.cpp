// Arbitrary datagram sequences into one RTP/AVPF stream: each datagram is RTP or RTCP
// from one of two sources, with frames pulled and reports polled between them. Nothing
// may abort, and every report the stream writes must pass the arrival checks it applies
// itself.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "rtp/rtcp.h"
#include "rtp/stream.h"

namespace {

using namespace brenvo;

void check(bool ok) {
    if (!ok) std::abort();
}

rtp::RtpStream make_stream() {
    rtp::RtpStreamConfig c;
    c.remote = SocketAddress(IpAddress::v4(192, 0, 2, 10), 4000);
    for (std::uint8_t pt : {0, 8, 101}) c.accepted.add(pt);
    c.cname = "fuzz@example";
    c.rtcp_bandwidth = 200;
    c.ssrc = 0x11223344;
    c.voip_metrics = true;
    rtp::RtpStream s = rtp::new_stream(c, 0.5);
    rtcp::enable_feedback(s, rtcp::Negotiated{true, std::nullopt, true}, Instant(), 0.5);
    return s;
}

}  // namespace

// Input: records of [flags][length][bytes]; flags bit 0 RTCP, bit 1 second source,
// bits 2-7 the milliseconds that pass before it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    rtp::RtpStream s = make_stream();
    const SocketAddress sources[2] = {SocketAddress(IpAddress::v4(192, 0, 2, 10), 4000),
                                      SocketAddress(IpAddress::v4(192, 0, 2, 10), 4001)};
    std::vector<std::uint8_t> datagram, report(1500);
    std::uint64_t now_ms = 1;
    std::size_t pos = 0;
    while (pos + 2 <= size) {
        const std::uint8_t flags = data[pos];
        const std::size_t length = std::min<std::size_t>(data[pos + 1], size - pos - 2);
        datagram.assign(data + pos + 2, data + pos + 2 + length);
        pos += 2 + length;
        now_ms += flags >> 2;
        const Instant now = Instant::from_millis(now_ms);
        const SocketAddress& from = sources[(flags >> 1) & 1];
        if (flags & 1) {
            (void)rtcp::receive(s, datagram, from, now, now_ms << 32);
        } else {
            (void)rtp::receive(s, datagram, from, now);
        }
        (void)rtp::pull_frame(s, (flags & 0x10) != 0);
        (void)rtp::peek_next_payload(s);
        if (std::holds_alternative<rtcp::ReportDue>(rtcp::report_deadline(s, now, 0.5))) {
            const auto r = rtcp::poll_report(s, report, now, now_ms << 32, 0.5, rtcp::CodecImpairment{true, 0, 25.1});
            if (const auto* w = r.get<rtcp::PollResult::Written>()) {
                check(w->length <= report.size());
                check(rtcp::validate_received(ByteView(report.data(), w->length), true).has_value());
            }
        }
    }
    (void)rtp::local_voip_metrics(s, rtcp::CodecImpairment{true, 0, 25.1});
    (void)rtp::receive_statistics(s);
    return 0;
}
