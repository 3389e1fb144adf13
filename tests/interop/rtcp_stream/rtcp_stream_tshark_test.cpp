// tshark as an independent reader of the RTCP a stream writes after real traffic: a
// sender report with the report block about the far end, the SDES CNAME and the RFC 3611
// VoIP-metrics block; an early generic NACK behind a compound and then alone in a
// reduced-size packet; the goodbye. It must see no malformed packet and no expert
// warning or error, and read the values the stream computed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "../command.h"
#include "../pcap.h"
#include "rtp/rtcp.h"
#include "rtp/stream.h"

namespace brenvo {
namespace {

// Drives a stream with 300 scripted packet slots, collects the reports it writes when they fall
// due, and has tshark read them back from a pcap file. Beside the bytes of a report the test keeps
// the counters and metrics the stream held at that moment, so that tshark's values can be compared
// with the stream's own. The goodbye must be the last entry, because the loop over the reports
// stops one short of it. tshark counts frames from 1, so sent[i] is frame i + 1.
constexpr std::uint16_t kRtcpPort = 5005;
// The expected strings below repeat both SSRCs in the lower-case hex tshark prints, so they must
// change together.
constexpr std::uint32_t kOurs = 0x11223344;
constexpr std::uint32_t kFar = 0xCAFEF00D;

// A configured path that does not exist counts as no tshark, so the test is skipped instead of
// failing on empty output.
std::string tshark_path() {
    std::string configured = BRENVO_TSHARK;
    if (!configured.empty() && std::filesystem::exists(configured)) return configured;
    return {};
}

std::vector<std::uint8_t> far_packet(std::uint16_t seq) {
    std::vector<std::uint8_t> payload(160, 0xD5);
    rtp::RtpHeader h;
    h.payload = payload;
    // 160 samples are 20 ms at 8 kHz, the pace of the test's loop: sequence 3 gets timestamp 480.
    h.timestamp = 160U * seq;
    h.ssrc = kFar;
    h.sequence = seq;
    std::vector<std::uint8_t> out(rtp::header_length(h));
    (void)rtp::write_header(h, out);
    return out;
}

class TsharkReadsStreamRtcp : public testing::Test {
protected:
    void SetUp() override {
        tshark_ = tshark_path();
        if (tshark_.empty()) GTEST_SKIP() << "tshark is not installed";
        dir_ = std::filesystem::temp_directory_path() / ("brenvo-rtcp-stream-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        pcap_ = dir_ / "capture.pcap";
    }
    void TearDown() override {
        std::error_code ec;
        // TearDown also runs after SetUp skips, when dir_ is still empty. The error code keeps a
        // failed removal from throwing.
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }

    void write_capture(const std::vector<std::vector<std::uint8_t>>& packets) {
        std::vector<test::pcap::Datagram> datagrams;
        for (const auto& p : packets) datagrams.push_back({kRtcpPort, p});
        const auto bytes = test::pcap::file(datagrams);
        // The stream is a temporary, so the file is closed when this statement ends, before tshark
        // reads it.
        std::ofstream(pcap_, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    std::string base() const {
        return "'" + tshark_ + "' -n -r '" + pcap_.string() + "' -d udp.port==" + std::to_string(kRtcpPort) + ",rtcp";
    }
    // Each field's occurrences joined by commas (or only the first), fields by '|'.
    std::string fields(std::size_t frame, const std::vector<std::string>& names, bool first_only = false) const {
        std::string cmd = base() + " -Y frame.number==" + std::to_string(frame) + " -T fields -E 'separator=|' -E " +
                          (first_only ? "occurrence=f" : "occurrence=a") + " -E aggregator=,";
        for (const auto& n : names) cmd += " -e " + n;
        std::string out = test::run_output(cmd + " 2>/dev/null");
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        return out;
    }
    void expect_clean(std::size_t frames) const {
        // The frames are counted first because a capture tshark could not read would also produce
        // no warnings and pass the second check.
        const std::string count = test::run_output(base() + " -T fields -e frame.number 2>/dev/null");
        EXPECT_EQ(static_cast<std::size_t>(std::count(count.begin(), count.end(), '\n')), frames) << count;
        const std::string bad = test::run_output(
            base() + " -Y '_ws.malformed || _ws.expert.severity >= warning' -T fields -e frame.number "
                     "-e _ws.expert.message 2>/dev/null");
        EXPECT_EQ(bad, "") << bad;
    }

    std::string tshark_;
    std::filesystem::path dir_, pcap_;
};

TEST_F(TsharkReadsStreamRtcp, ReportsNacksAndGoodbye) {
    rtp::RtpStreamConfig c;
    c.remote = SocketAddress(IpAddress::v4(192, 0, 2, 10), 4000);
    c.accepted.add(0);
    c.cname = "alice@brenvo.test";
    c.rtcp_bandwidth = 50;
    c.ssrc = kOurs;
    c.voip_metrics = true;
    rtp::RtpStream s = rtp::new_stream(c, 0.5);
    rtcp::enable_feedback(s, rtcp::Negotiated{true, std::nullopt, true}, Instant(), 0.5);
    // Goes to both local_voip_metrics and poll_report; with different values the expected metrics
    // would not match the written ones.
    const rtcp::CodecImpairment g711{true, 0, 25.1};

    struct Sent {
        std::vector<std::uint8_t> bytes;
        std::optional<rtcp::VoipMetricsBlock> metrics;  // what the stream computed as it wrote it
        std::uint32_t packets = 0, octets = 0;
    };
    std::vector<Sent> sent;
    auto poll_if_due = [&](Instant now) {
        if (!std::holds_alternative<rtcp::ReportDue>(rtcp::report_deadline(s, now, 0.5))) return;
        // Metrics and counters are taken before poll_report runs, so they show the state the
        // report is written from. The 1500-byte buffer is cut to the written length afterwards.
        Sent out{std::vector<std::uint8_t>(1500), rtp::local_voip_metrics(s, g711), s.packets_sent, s.octets_sent};
        auto r = rtcp::poll_report(s, out.bytes, now, (std::uint64_t{3'900'000'000} << 32) + now.nanos(), 0.5, g711);
        if (const auto* w = r.get<rtcp::PollResult::Written>()) {
            out.bytes.resize(w->length);
            sent.push_back(std::move(out));
        }
    };

    // 300 packets 20 ms apart with two single losses; a frame is pulled for each and we
    // send as much as we receive. Reports go out whenever due.
    const std::vector<std::uint8_t> voice(160, 0xFF);
    // Room for the 12-byte fixed RTP header and 160 bytes of voice, 172 in all.
    std::vector<std::uint8_t> rtp_out(200);
    for (std::uint16_t q = 1; q <= 300; ++q) {
        const Instant now = Instant::from_millis(20ULL * q);
        // A lost packet keeps its time slot: 160 is missing at 3200 ms and the gap shows when 161
        // arrives at 3220 ms.
        if (q != 160 && q != 240) {
            auto p = far_packet(q);
            (void)rtp::receive(s, p, c.remote, now);
        }
        (void)rtp::pull_frame(s, false);
        ASSERT_TRUE(rtp::send_payload(s, voice, 160, rtp_out).has_value());
        // Comes after the send, so a report due now counts this round's packet too.
        poll_if_due(now);
    }
    std::vector<std::uint8_t> bye(200);
    auto n = rtcp::send_bye(s, bye, Instant::from_millis(6100), {}, 0.5);
    ASSERT_TRUE(n.has_value());
    bye.resize(*n);
    sent.push_back({bye, std::nullopt, 0, 0});

    std::vector<std::vector<std::uint8_t>> packets;
    for (const auto& p : sent) packets.push_back(p.bytes);
    write_capture(packets);
    expect_clean(packets.size());

    std::vector<std::string> nacked;
    std::size_t regular = 0;
    for (std::size_t i = 0; i + 1 < sent.size(); ++i) {
        const std::size_t frame = i + 1;
        SCOPED_TRACE(testing::Message() << "frame " << frame);
        const std::string types = fields(frame, {"rtcp.pt"});
        // Only a NACK that stands alone takes this branch. Its zero bitmask says that no packet
        // after the named one is reported lost. Other packets must be exactly sender report, SDES
        // and extended report, or the assertion below ends the test.
        if (types == "205") {
            // An early NACK, alone in a reduced-size packet once a compound has gone out.
            EXPECT_EQ(fields(frame, {"rtcp.rtpfb.fmt", "rtcp.senderssrc", "rtcp.mediassrc", "rtcp.rtpfb.nack_blp"}),
                      "1|0x11223344|0xcafef00d|0x0000");
            nacked.push_back(fields(frame, {"rtcp.rtpfb.nack_pid"}));
            continue;
        }
        ASSERT_EQ(types, "200,202,207");
        ++regular;
        const Sent& p = sent[i];
        // First occurrences only, since parts of a compound can repeat a field such as the SSRC.
        // The closing 7 is the VoIP metrics block type.
        EXPECT_EQ(fields(frame, {"rtcp.senderssrc", "rtcp.sender.packetcount", "rtcp.sender.octetcount",
                                 "rtcp.ssrc.identifier", "rtcp.sdes.text", "rtcp.xr.bt"},
                         true),
                  "0x11223344|" + std::to_string(p.packets) + "|" + std::to_string(p.octets) +
                      "|0xcafef00d|alice@brenvo.test|7");
        ASSERT_TRUE(p.metrics.has_value());
        const auto& m = *p.metrics;
        // The 16, 3 and 500 are fixed expectations; the other values come from the metrics kept
        // when the report was written.
        EXPECT_EQ(fields(frame, {"rtcp.xr.voipmetrics.burstdensity", "rtcp.xr.voipmetrics.gapdensity",
                                 "rtcp.xr.voipmetrics.burstduration", "rtcp.xr.voipmetrics.gapduration",
                                 "rtcp.xr.voipmetrics.esdelay", "rtcp.xr.voipmetrics.gmin",
                                 "rtcp.xr.voipmetrics.rfactor", "rtcp.xr.voipmetrics.jba",
                                 "rtcp.xr.voipmetrics.jbabsmax"}),
                  std::to_string(m.burst_density) + "|" + std::to_string(m.gap_density) + "|" +
                      std::to_string(m.burst_duration_ms) + "|" + std::to_string(m.gap_duration_ms) + "|" +
                      std::to_string(m.end_system_delay_ms) + "|16|" + std::to_string(m.r_factor) + "|3|500");
    }
    // Keeps the loop from passing without having compared any full report.
    EXPECT_GE(regular, 2u);
    // Comparing the whole list also rejects a repeated NACK or one out of order.
    EXPECT_EQ(nacked, (std::vector<std::string>{"160", "240"}));
    // The goodbye: an RR without blocks, the CNAME and a BYE for our SSRC.
    EXPECT_EQ(fields(sent.size(), {"rtcp.pt", "rtcp.rc"}, true), "201|0");
    // Asks for all occurrences, so the goodbye may hold nothing beyond these three packets in this
    // order.
    EXPECT_EQ(fields(sent.size(), {"rtcp.pt"}), "201,202,203");
}

}  // namespace
}  // namespace brenvo
