// tshark as an independent reader of what a call's media sends: RTP, RFC 4733
// events, SRTP and RTCP with its RFC 3611 VoIP-metrics block decode without malformed
// packets; a 100 ms digit carries durations 160, 320, 480, 640, then 800 three times.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "interop/command.h"
#include "interop/pcap.h"
#include "temp_path.h"
#include "udp_media.h"

namespace brenvo::call_media::interop {
namespace {

const std::string kTshark = BRENVO_TSHARK;
constexpr std::uint16_t kRtpPort = 5004;
constexpr std::uint16_t kRtcpPort = 5005;

struct Capture {
    std::vector<test::pcap::Datagram> datagrams;
    std::string path;

    std::string command(const std::string& tail) const {
        return kTshark + " -n -r " + path + " -d udp.port==" + std::to_string(kRtpPort) + ",rtp -d udp.port==" +
               std::to_string(kRtcpPort) + ",rtcp -d rtp.pt==101,rtpevent " + tail + " 2>/dev/null";
    }
    void write() {
        path = test::temp_path("media_capture.pcap");
        const auto bytes = test::pcap::file(datagrams);
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
};

// A PCMU call to a far end that answers each RTP packet with nothing: 2 s of tone,
// a 100 ms digit, and RTCP reports with VoIP metrics, as the far end would capture it.
Capture pcmu_call(bool keyed) {
    endpoint::IdentifierGenerator g{};
    auto make = [&](bool sender) {
        MediaBuild c;
        c.codec = media::CodecKind::Pcmu;
        c.payload_type = 0;
        c.event_payload_type = 101;
        c.remote = *SocketAddress::parse(sender ? "192.0.2.2:5004" : "192.0.2.1:5004");
        c.rtcp = RtcpDestination::Separate;
        c.rtcp_address = *SocketAddress::parse(sender ? "192.0.2.2:5005" : "192.0.2.1:5005");
        c.voip_metrics = true;
        c.ssrc = sender ? 0x12345678 : 0x9ABCDEF0;
        c.now = Instant::from_millis(1'000'000);
        if (keyed) {
            SdesSetup k;
            k.outbound = srtp::new_master_key(Bytes(16, 1), Bytes(14, 2));
            k.inbound = srtp::new_master_key(Bytes(16, 3), Bytes(14, 4));
            c.sdes = std::move(k);
        }
        return *build(std::move(c), g);
    };
    SharedCallMedia a = make(true), b = make(false);
    Capture capture;
    Instant now = Instant::from_millis(1'000'000);
    for (int f = 0; f < 400; ++f) {
        if (f == 50) a->event_queue.push_back(event_entry(0, 7, 800));
        auto sent = call_media::capture(*a, tone(8000, 1004, -12, 160, 160u * f), now);
        if (sent && *sent) {
            Bytes copy((*sent)->payload.begin(), (*sent)->payload.end());
            capture.datagrams.push_back({kRtpPort, copy});
            (void)receive(*b, copy, *SocketAddress::parse("192.0.2.1:5004"), now);
        }
        // The far end sends too, and its reports reach A: A's reports then carry a
        // reception block, the round trip and the VoIP metrics about B's stream.
        if (auto back = call_media::capture(*b, tone(8000, 600, -20, 160, 160u * f), now); back && *back) {
            Bytes copy((*back)->payload.begin(), (*back)->payload.end());
            (void)receive(*a, copy, *SocketAddress::parse("192.0.2.2:5004"), now);
        }
        Samples heard(160);
        playout_frame(*a, heard);
        if (auto r = poll_rtcp(*b, now)) {
            Bytes copy(r->payload.begin(), r->payload.end());
            (void)receive(*a, copy, *SocketAddress::parse("192.0.2.2:5005"), now);
        }
        if (auto r = poll_rtcp(*a, now)) capture.datagrams.push_back({kRtcpPort, Bytes(r->payload.begin(), r->payload.end())});
        Samples out(160);
        playout_frame(*b, out);
        now = now.saturating_add(Duration::from_millis(20));
    }
    if (auto bye = send_goodbye(*a, now)) capture.datagrams.push_back({kRtcpPort, Bytes(bye->payload.begin(), bye->payload.end())});
    capture.write();
    return capture;
}

// SRTCP cannot be read without the keys, so a keyed capture is judged on its RTP.
void expect_clean(const Capture& c, bool rtp_only) {
    const std::string filter = std::string("(_ws.malformed || _ws.expert.severity >= error)") +
                               (rtp_only ? " && udp.port==5004" : "");
    const std::string bad = test::run_output(c.command("-Y '" + filter + "' -T fields -e frame.number"));
    EXPECT_EQ(bad, "") << bad;
}

TEST(TsharkMedia, PlainCallDecodesWithEventsAndVoipMetrics) {
    if (kTshark.empty()) GTEST_SKIP() << "tshark is not installed";
    const Capture c = pcmu_call(false);
    expect_clean(c, false);
    const std::string durations = test::run_output(c.command("-Y rtpevent -T fields -e rtpevent.duration"));
    EXPECT_EQ(durations, "160\n320\n480\n640\n800\n800\n800\n");
    const std::string markers = test::run_output(c.command("-Y rtpevent -T fields -e rtp.marker"));
    EXPECT_EQ(markers, "1\n0\n0\n0\n0\n0\n0\n");
    const std::string xr = test::run_output(c.command("-Y rtcp.xr.bt==7 -T fields -e rtcp.xr.voipmetrics.rfactor"));
    ASSERT_FALSE(xr.empty());
    EXPECT_NE(xr.substr(0, xr.find('\n')), "127") << xr;  // PCMU has an R factor
    const std::string bye = test::run_output(c.command("-Y rtcp.pt==203 -T fields -e frame.number"));
    EXPECT_FALSE(bye.empty());
}

TEST(TsharkMedia, KeyedCallDecodesAsRtpWithoutMalformedPackets) {
    if (kTshark.empty()) GTEST_SKIP() << "tshark is not installed";
    const Capture c = pcmu_call(true);
    expect_clean(c, true);
    const std::string rtp = test::run_output(c.command("-Y rtp -T fields -e rtp.ssrc"));
    EXPECT_GE(std::count(rtp.begin(), rtp.end(), '\n'), 390);
    EXPECT_NE(rtp.find("0x12345678"), std::string::npos);
}

}  // namespace
}  // namespace brenvo::call_media::interop
