// tshark as an independent reader of what the RTP, RTCP (with RTP/AVPF feedback and
// VoIP-metrics XR), telephone-event and real-time-text (T.140 in RFC 2198 RED) writers
// produce: the packets go into a pcap (Ethernet, IPv4, UDP) that tshark dissects; it
// must report no malformed packet and no expert warning or error, and show the field
// values we wrote.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include "../command.h"
#include "../pcap.h"
#include "base/ip.h"
#include "rtp/feedback.h"
#include "rtp/stream.h"
#include "rtp/telephone_event.h"
#include "rtp/text.h"
#include "rtp/wire.h"

namespace brenvo {
namespace {

// These numbers go both into the datagrams and into the decode-as options of base_command, so one
// edit here keeps the packets and tshark's reading of them in step. kT140Pt has no decode-as
// entry, so the text test compares its payload as hex bytes.
constexpr std::uint16_t kRtpPort = 5004;
constexpr std::uint16_t kRtcpPort = 5005;
constexpr std::uint8_t kEventPt = 101;
constexpr std::uint8_t kRedPt = 100;
constexpr std::uint8_t kT140Pt = 98;

// An empty result covers both an empty setting and a path that does not exist; SetUp turns it into
// a skip.
std::string tshark_path() {
    std::string configured = BRENVO_TSHARK;
    if (!configured.empty() && std::filesystem::exists(configured)) return configured;
    return {};
}

using test::pcap::Datagram;

std::vector<std::uint8_t> pcap_file(const std::vector<Datagram>& datagrams) { return test::pcap::file(datagrams); }

std::string run(const std::string& command) { return test::run_output(command); }

// A test collects datagrams, hands them to write_capture, calls expect_clean with their number and
// then reads single frames through fields. write_capture has to come first because the other two
// read pcap_. tshark numbers frames from 1, so datagrams[i] is frame i + 1.
class TsharkReadsOurPackets : public testing::Test {
protected:
    // GTEST_SKIP returns from SetUp, which leaves dir_ empty and nothing on disk. Otherwise the
    // hashed test name and the process id keep tests that run in parallel processes from sharing a
    // capture.
    void SetUp() override {
        tshark_ = tshark_path();
        if (tshark_.empty()) GTEST_SKIP() << "tshark is not installed";
        dir_ = std::filesystem::temp_directory_path() /
               ("brenvo-rtp-interop-" + std::to_string(std::hash<std::string>{}(
                                            testing::UnitTest::GetInstance()->current_test_info()->name())) +
                "-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        // TearDown runs after a skip as well, when dir_ is still empty and there is nothing to
        // remove.
        if (!dir_.empty()) {
            std::error_code ec;
            // Setting BRENVO_KEEP_CAPTURE to any value, even an empty one, leaves the capture on
            // disk so a failed frame can be looked at. The error_code overload keeps a failed
            // removal from throwing.
            if (!std::getenv("BRENVO_KEEP_CAPTURE")) std::filesystem::remove_all(dir_, ec);
        }
    }

    void write_capture(const std::vector<Datagram>& datagrams) {
        pcap_ = dir_ / "capture.pcap";
        const auto bytes = pcap_file(datagrams);
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the capture before a tshark command opens it.
        std::ofstream(pcap_, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                     static_cast<std::streamsize>(bytes.size()));
    }

    // -n keeps addresses and ports numeric. The -d options name the dissector for each port and
    // payload type: dynamic types such as 101 have no fixed meaning, so tshark could not tell a
    // telephone event from the packet alone.
    std::string base_command() const {
        return "'" + tshark_ + "' -n -r '" + pcap_.string() + "' -d udp.port==" + std::to_string(kRtpPort) +
               ",rtp -d udp.port==" + std::to_string(kRtcpPort) + ",rtcp -d rtp.pt==" + std::to_string(kEventPt) +
               ",rtpevent -d rtp.pt==" + std::to_string(kRedPt) + ",rtp_rfc2198";
    }

    // The listed fields of one frame, each field's occurrences joined by commas,
    // fields joined by '/'.
    std::string fields(int frame, const std::vector<std::string>& names) const {
        // The separator is '|', quoted so the shell does not start a pipeline. A field the frame
        // lacks leaves an empty place: "0||0" in frame 2 of the first test is a CSRC count of 0,
        // no CSRC items and a clear extension bit.
        std::string cmd = base_command() + " -Y frame.number==" + std::to_string(frame) +
                          " -T fields -E 'separator=|' -E occurrence=a -E aggregator=,";
        for (const auto& n : names) cmd += " -e " + n;
        // Error output is dropped so that tshark's notices cannot mix into the compared string; a
        // command that fails outright shows up as a mismatch with an empty string.
        std::string out = run(cmd + " 2>/dev/null");
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        return out;
    }

    // No frame malformed, no expert item of warning or error severity.
    void expect_clean(std::size_t frames) const {
        // tshark prints one line per frame, so the newline count shows that it read the whole
        // capture. Without this check a tshark that failed to start would print nothing and pass
        // the test for empty output below.
        const std::string count = run(base_command() + " -T fields -e frame.number 2>/dev/null");
        EXPECT_EQ(static_cast<std::size_t>(std::count(count.begin(), count.end(), '\n')), frames) << count;
        const std::string bad =
            run(base_command() + " -Y '_ws.malformed || _ws.expert.severity >= warning' -T fields -e frame.number "
                                 "-e _ws.expert.message 2>/dev/null");
        EXPECT_EQ(bad, "") << bad;
        // The expert summary is a second route to the same answer, searched for its section
        // headings. Error output is merged in here, so it appears in the failure message.
        const std::string expert = run(base_command() + " -q -z expert 2>&1");
        EXPECT_EQ(expert.find("Errors ("), std::string::npos) << expert;
        EXPECT_EQ(expert.find("Warns ("), std::string::npos) << expert;
        EXPECT_EQ(expert.find("Malformed"), std::string::npos) << expert;
    }

    std::string tshark_;
    std::filesystem::path dir_;
    std::filesystem::path pcap_;
};

// The whole buffer becomes the datagram, and the result of write_header is only checked for
// success. header_length therefore has to agree with what write_header really fills, or stray zero
// bytes end up in the capture.
std::vector<std::uint8_t> write_rtp(const rtp::RtpHeader& h) {
    std::vector<std::uint8_t> out(rtp::header_length(h));
    auto n = rtp::write_header(h, out);
    EXPECT_TRUE(n.has_value());
    return out;
}

std::vector<std::uint8_t> write_rtcp(const rtcp::RtcpCompound& c) {
    std::vector<std::uint8_t> out(rtcp::compound_length(c).total);
    auto n = rtcp::write_compound(c, out);
    EXPECT_TRUE(n.has_value()) << n.error().describe();
    // The library's own validator reads the bytes back first, so a compound that it rejects fails
    // here, before tshark is asked.
    EXPECT_TRUE(rtcp::validate_compound(out).has_value());
    return out;
}

TEST_F(TsharkReadsOurPackets, RtpAndTelephoneEvents) {
    const std::array<std::uint32_t, 2> csrcs = {0x11111111, 0x22222222};
    // The low nibble of 0x10 is the data length minus one, so 0xAA is the only data byte and two
    // zero bytes pad the element to a 32-bit word. That one word is the 1 expected for rtp.ext.len
    // in frame 1.
    const std::array<std::uint8_t, 4> ext = {0x10, 0xAA, 0x00, 0x00};  // one RFC 8285 element, id 1
    const std::vector<std::uint8_t> voice(160, 0xD5);
    rtp::RtpHeader h;
    h.csrcs = rtp::CsrcList::from_values(csrcs);
    h.extension = rtp::RtpExtension{ext, 0xBEDE};
    h.payload = voice;
    h.timestamp = 160000;
    h.ssrc = 0x1234ABCD;
    h.sequence = 1000;
    h.payload_type = 0;
    h.marker = true;

    // CSRCs, extension and marker stay at their defaults, so frame 2 shows the bare header. Its
    // timestamp is 160 later than the first, one tick per voice byte.
    rtp::RtpHeader plain;
    plain.payload = voice;
    plain.timestamp = 160160;
    plain.ssrc = 0x1234ABCD;
    plain.sequence = 1001;
    plain.payload_type = 8;

    std::vector<Datagram> datagrams = {{kRtpPort, write_rtp(h)}, {kRtpPort, write_rtp(plain)}};
    rtp::RtpStreamConfig config;
    config.remote = SocketAddress(IpAddress::v4(192, 0, 2, 2), kRtpPort);
    config.cname = "tshark@192.0.2.1";
    config.ssrc = 0x1234ABCD;
    // The event stream carries on from the two packets above: 1002 follows 1001, and 160320 is
    // 160160 + 160, all under one SSRC.
    config.first_sequence = 1002;
    config.first_timestamp = 160320;
    rtp::RtpStream stream = rtp::new_stream(config, 0.5);
    // The values are timestamp, duration, event, volume, end flag and marker. Both packets of
    // event 9 keep timestamp 160320 while the duration grows from 400 to 800; event 11 takes a new
    // timestamp and sets the marker again. 63 is the largest volume the six-bit field can hold.
    for (const auto& e : {rtp::TelephoneEvent{160320, 400, 9, 10, false, true},
                          rtp::TelephoneEvent{160320, 800, 9, 10, true, false},
                          rtp::TelephoneEvent{161280, 160, 11, 63, true, true}}) {
        // A 12-byte RTP header and the 4-byte event fill the buffer exactly. The stream moves its
        // sequence number on with each call, giving 1002, 1003 and 1004.
        std::vector<std::uint8_t> buffer(16);
        auto n = rtp::send_telephone_event(stream, e, kEventPt, buffer);
        ASSERT_TRUE(n.has_value()) << n.error().describe();
        datagrams.push_back({kRtpPort, buffer});
    }
    write_capture(datagrams);
    expect_clean(datagrams.size());

    const std::vector<std::string> rtp_fields = {"rtp.version", "rtp.p_type", "rtp.marker", "rtp.seq",
                                                 "rtp.timestamp", "rtp.ssrc", "rtp.cc", "rtp.csrc.item",
                                                 "rtp.ext", "rtp.ext.profile", "rtp.ext.len", "rtp.padding"};
    EXPECT_EQ(fields(1, rtp_fields), "2|0|1|1000|160000|0x1234abcd|2|0x11111111,0x22222222|1|0xbede|1|0");
    EXPECT_EQ(fields(2, rtp_fields), "2|8|0|1001|160160|0x1234abcd|0||0|||0");

    const std::vector<std::string> event_fields = {"rtp.p_type", "rtp.marker", "rtp.seq", "rtp.timestamp",
                                                   "rtpevent.event_id", "rtpevent.end_of_event",
                                                   "rtpevent.reserved", "rtpevent.volume", "rtpevent.duration"};
    EXPECT_EQ(fields(3, event_fields), "101|1|1002|160320|9|0|0|10|400");
    EXPECT_EQ(fields(4, event_fields), "101|0|1003|160320|9|1|0|10|800");
    EXPECT_EQ(fields(5, event_fields), "101|1|1004|161280|11|1|0|63|160");
}

TEST_F(TsharkReadsOurPackets, RtcpCompoundsXrAndNack) {
    // 0x0002FFF0 is two sequence cycles plus 65520, and 2 * 65536 + 65520 = 196592 is what tshark
    // shows as ext_high. The last value, 0x00018000, is 98304 units of 1/65536 second, or 1.5
    // seconds.
    const std::array<rtcp::ReportBlock, 1> sr_blocks = {
        rtcp::ReportBlock{0x5566AABB, 25, 1234, 0x0002FFF0, 77, 0x3E800000, 0x00018000}};
    // These blocks sit at the limits of their fields. Cumulative loss is a signed 24-bit number,
    // so -5 checks the sign and 8388607 is its maximum; 255 and 4294967295 fill the fraction and
    // the jitter.
    const std::array<rtcp::ReportBlock, 2> rr_blocks = {
        rtcp::ReportBlock{0x01010101, 0, -5, 65540, 0, 0, 0},
        rtcp::ReportBlock{0x02020202, 255, 8388607, 100, 4294967295u, 1, 2}};
    const std::array<rtcp::SdesItem, 2> items = {rtcp::SdesItem{rtcp::kSdesCname, as_bytes("alice@192.0.2.1")},
                                                 rtcp::SdesItem{6, as_bytes("brenvo")}};
    const std::array<rtcp::SdesChunk, 1> chunks = {rtcp::SdesChunk{0xA1A2A3A4, items}};
    const std::array<std::uint32_t, 1> leaving = {0xA1A2A3A4};
    const std::array<std::uint32_t, 2> leaving2 = {0xB1B2B3B4, 0xC1C2C3C4};
    // tshark reuses the report-block field for the loss rate, so 12 appears after 25 under
    // rtcp.ssrc.fraction. The MOS values are stored times ten: 41 is shown as 4.1 and 39 as 3.9.
    const rtcp::VoipMetricsBlock voip{0x5566AABB, 12, 3, 40, 5, 120, 3000, 150, 60, -20, -65, 30, 16,
                                      88, 127, 41, 39, rtcp::RxConfig{3, 2, 5}, 60, 120, 200};

    rtcp::RtcpCompound sr;
    sr.report = rtcp::SenderReport{sr_blocks, 0xE8F1A2B3C4D5E6F7, 0x00ABCDEF, 500, 80000, 0xA1A2A3A4};
    sr.sdes = chunks;
    sr.xr = rtcp::XrDescription{0xA1A2A3A4, voip};
    sr.bye = rtcp::ByeDescription{leaving, as_bytes("bye now")};

    rtcp::RtcpCompound rr;
    rr.report = rtcp::ReceiverReport{0xA1A2A3A4, rr_blocks};
    rr.sdes = chunks;
    // XrWithoutBlocks still writes an XR packet, so frame 2 lists type 207 with an empty
    // rtcp.xr.bt. NoXr, used in the next test, leaves the packet out.
    rr.xr = rtcp::XrDescription{0xA1A2A3A4, rtcp::XrWithoutBlocks{}};
    rr.bye = rtcp::ByeDescription{leaving2, std::nullopt};

    // An entry names one lost packet and has a 16-bit mask for the sixteen after it. From 100,
    // packets 101 and 103 set bits 0 and 2, giving 0x0005; 117 is 17 away and needs a second
    // entry, where 118 sets bit 0.
    std::vector<std::uint16_t> lost = {100, 101, 103, 117, 118};
    const auto entries = rtcp::build_nack_entries(lost);
    // The 12 bytes are the RTCP header and the two SSRCs; each entry adds four.
    std::vector<std::uint8_t> nack(12 + 4 * entries.size());
    ASSERT_TRUE(rtcp::write_generic_nack(0xA1A2A3A4, 0x5566AABB, entries, nack).has_value());

    const std::vector<Datagram> datagrams = {{kRtcpPort, write_rtcp(sr)}, {kRtcpPort, write_rtcp(rr)}, {kRtcpPort, nack}};
    write_capture(datagrams);
    expect_clean(datagrams.size());

    // RTCP lengths count 32-bit words minus one. The SDES packet has 8 bytes of header and SSRC,
    // items of 17 and 8 bytes, and a terminator padded to 3 bytes: 36 bytes, 9 words, shown as 8.
    EXPECT_EQ(fields(1, {"rtcp.version", "rtcp.pt", "rtcp.rc", "rtcp.length", "rtcp.senderssrc",
                         "rtcp.timestamp.ntp.msw", "rtcp.timestamp.ntp.lsw", "rtcp.timestamp.rtp",
                         "rtcp.sender.packetcount", "rtcp.sender.octetcount"}),
              "2,2,2,2|200,202,207,203|1|12,8,10,3|0xa1a2a3a4,0xa1a2a3a4|3908149939|3302352631|11259375|500|80000");
    EXPECT_EQ(fields(1, {"rtcp.ssrc.identifier", "rtcp.ssrc.fraction", "rtcp.ssrc.cum_nr", "rtcp.ssrc.ext_high",
                         "rtcp.ssrc.jitter", "rtcp.ssrc.lsr", "rtcp.ssrc.dlsr"}),
              "0x5566aabb,0xa1a2a3a4,0x5566aabb,0xa1a2a3a4|25,12|1234|196592|77|1048576000|98304");
    // tshark files the BYE reason under the SDES length and text fields, hence the third values 7
    // and "bye now". The 0 in the type list is the terminator of the chunk.
    EXPECT_EQ(fields(1, {"rtcp.sc", "rtcp.sdes.type", "rtcp.sdes.length", "rtcp.sdes.text"}),
              "1,1|1,6,0|15,6,7|alice@192.0.2.1,brenvo,bye now");
    EXPECT_EQ(fields(1, {"rtcp.xr.bt", "rtcp.xr.bl", "rtcp.ssrc.discarded", "rtcp.xr.voipmetrics.burstdensity",
                         "rtcp.xr.voipmetrics.gapdensity", "rtcp.xr.voipmetrics.burstduration",
                         "rtcp.xr.voipmetrics.gapduration", "rtcp.xr.voipmetrics.rtdelay",
                         "rtcp.xr.voipmetrics.esdelay", "rtcp.xr.voipmetrics.signallevel",
                         "rtcp.xr.voipmetrics.noiselevel", "rtcp.xr.voipmetrics.rerl", "rtcp.xr.voipmetrics.gmin",
                         "rtcp.xr.voipmetrics.rfactor", "rtcp.xr.voipmetrics.extrfactor",
                         "rtcp.xr.voipmetrics.moslq", "rtcp.xr.voipmetrics.moscq", "rtcp.xr.voipmetrics.plc",
                         "rtcp.xr.voipmetrics.jba", "rtcp.xr.voipmetrics.jbrate", "rtcp.xr.voipmetrics.jbnominal",
                         "rtcp.xr.voipmetrics.jbmax", "rtcp.xr.voipmetrics.jbabsmax"}),
              "7|8|3|40|5|120|3000|150|60|-20|-65|30|16|88|127|4.1|3.9|3|2|5|60|120|200");

    EXPECT_EQ(fields(2, {"rtcp.pt", "rtcp.rc", "rtcp.ssrc.identifier", "rtcp.ssrc.fraction", "rtcp.ssrc.cum_nr",
                         "rtcp.ssrc.ext_high", "rtcp.ssrc.jitter", "rtcp.ssrc.lsr", "rtcp.ssrc.dlsr", "rtcp.xr.bt"}),
              "201,202,207,203|2|0x01010101,0x02020202,0xa1a2a3a4,0xb1b2b3b4,0xc1c2c3c4|0,255|-5,8388607|"
              "65540,100|0,4294967295|0,1|0,2|");

    EXPECT_EQ(fields(3, {"rtcp.pt", "rtcp.rtpfb.fmt", "rtcp.senderssrc", "rtcp.mediassrc", "rtcp.rtpfb.nack_pid",
                         "rtcp.rtpfb.nack_blp"}),
              "205|1|0xa1a2a3a4|0x5566aabb|100,101,103,117,118|0x0005,0x0001");
}

// The feedback a receiver sends as its tracker finds gaps: an early compound with the
// first NACK, a regular compound with XR and the NACKs gathered meanwhile, then a
// reduced-size NACK alone once a full compound has gone out.
TEST_F(TsharkReadsOurPackets, FeedbackFromTheMissingPacketTracker) {
    constexpr std::uint32_t ours = 0xA1A2A3A4, far = 0x5566AABB;
    // fb carries the whole exchange: track_sequence enters arrivals, the deadline and plan calls
    // work from it, and count_sent_feedback records what went out. The three sends depend on each
    // other and must keep their order.
    rtcp::FeedbackState fb =
        rtcp::new_feedback_state(rtcp::Negotiated{true, std::nullopt, true}, Instant::from_millis(0),
                                 Duration::from_millis(1000));
    // The report block, the CNAME and the XR metrics are fixed sample data; only the NACK lists
    // are worked out from the tracked arrivals.
    const std::array<rtcp::ReportBlock, 1> block = {rtcp::ReportBlock{far, 20, 2, 1005, 12, 0, 0}};
    const std::array<rtcp::SdesItem, 1> cname = {rtcp::SdesItem{rtcp::kSdesCname, as_bytes("rtt@192.0.2.1")}};
    const std::array<rtcp::SdesChunk, 1> chunks = {rtcp::SdesChunk{ours, cname}};
    rtcp::VoipMetricsBlock voip{};
    voip.ssrc = far;
    voip.loss_rate = 20;
    voip.r_factor = 127;
    voip.ext_r_factor = 127;
    voip.mos_lq = 127;
    voip.mos_cq = 127;

    std::vector<Datagram> datagrams;
    // A failed assertion in here leaves only the lambda, so that datagram is missing while the
    // test runs on to the later checks.
    auto send = [&](Instant now, bool with_xr) {
        ASSERT_TRUE(rtcp::feedback_report_deadline(fb, now).due);
        const rtcp::FeedbackPlan plan = rtcp::plan_feedback_report(fb, Duration::from_millis(1000), 0.5);
        ASSERT_FALSE(plan.nacks.empty());
        std::vector<std::uint8_t> bytes;
        // With a reduced-size plan bytes stays empty and the NACK becomes the whole datagram.
        // Otherwise the receiver report has to lead the compound, so the NACK is appended behind
        // it.
        if (!plan.reduced_size) {
            rtcp::RtcpCompound c;
            c.report = rtcp::ReceiverReport{ours, block};
            c.sdes = chunks;
            c.xr = with_xr ? rtcp::XrDescription{ours, voip} : rtcp::XrDescription{ours, rtcp::NoXr{}};
            bytes = write_rtcp(c);
        }
        std::vector<std::uint8_t> nack(12 + 4 * plan.nacks.size());
        ASSERT_TRUE(rtcp::write_generic_nack(ours, far, plan.nacks, nack).has_value());
        bytes.insert(bytes.end(), nack.begin(), nack.end());
        ASSERT_TRUE(rtcp::validate_received(bytes, true).has_value());
        rtcp::count_sent_feedback(fb, plan.reduced_size, plan.nacks);
        datagrams.push_back({kRtcpPort, bytes});
    };
    // The jump from 1001 to 1004 leaves 1002 and 1003 missing: PID 1002 with mask bit 0 for 1003.
    for (std::uint16_t q : {1000, 1001, 1004}) rtcp::track_sequence(fb, q, Instant::from_millis(100));
    send(Instant::from_millis(100), false);                                                   // early: 1002-1003
    for (std::uint16_t q : {1005, 1020}) rtcp::track_sequence(fb, q, Instant::from_millis(300));  // waits
    // The jump from 1005 to 1020 opens a new gap, yet no report is due, because an early one has
    // just gone out and the next has to wait for its regular time.
    EXPECT_FALSE(rtcp::feedback_report_deadline(fb, Instant::from_millis(300)).due);
    // The gap holds fourteen packets: PID 1006 and thirteen followers, which fill the low thirteen
    // mask bits as 0x1fff.
    send(fb.scheduler.tn, true);  // regular with XR: 1006-1019
    // Tracking 1025 at the moment of the last regular report makes a new early packet due at once.
    // PID 1021 and three followers give the mask 0x0007.
    for (std::uint16_t q : {1025}) rtcp::track_sequence(fb, q, fb.scheduler.t_rr_last);
    send(fb.scheduler.t_rr_last, false);  // early, reduced size: 1021-1024

    write_capture(datagrams);
    expect_clean(datagrams.size());
    // tshark lists every packet a PID/BLP pair asks for: exactly the gaps of the arrivals.
    const std::vector<std::string> f = {"rtcp.pt", "rtcp.senderssrc", "rtcp.mediassrc", "rtcp.rtpfb.fmt",
                                        "rtcp.rtpfb.nack_pid", "rtcp.rtpfb.nack_blp"};
    EXPECT_EQ(fields(1, f), "201,202,205|0xa1a2a3a4,0xa1a2a3a4|0x5566aabb|1|1002,1003|0x0001");
    EXPECT_EQ(fields(2, f), "201,202,207,205|0xa1a2a3a4,0xa1a2a3a4,0xa1a2a3a4|0x5566aabb|1|"
              "1006,1007,1008,1009,1010,1011,1012,1013,1014,1015,1016,1017,1018,1019|0x1fff");
    EXPECT_EQ(fields(2, {"rtcp.xr.bt", "rtcp.ssrc.discarded"}), "7|0");
    EXPECT_EQ(fields(3, f), "205|0xa1a2a3a4|0x5566aabb|1|1021,1022,1023,1024|0x0007");
    // Each of the three plans fits in one PID/BLP pair, and their gaps add up to 2 + 14 + 4 = 20
    // packets. The first and third sends were early, and only the third went without a report.
    EXPECT_EQ(fb.counts.nacks_sent, 3u);
    EXPECT_EQ(fb.counts.packets_nacked, 20u);
    EXPECT_EQ(fb.counts.early_packets, 2u);
    EXPECT_EQ(fb.counts.reduced_size_packets, 1u);

    // The far end counting what we asked of it finds the same 20 packets.
    rtcp::FeedbackState far_end = rtcp::new_feedback_state({}, Instant(), Duration::from_millis(1000));
    // In the first two datagrams the NACK stands behind other RTCP packets, so the count is right
    // only if those are stepped over.
    for (const auto& d : datagrams) rtcp::count_received_nacks(far, far_end, d.bytes);
    EXPECT_EQ(far_end.counts.nacks_received, 3u);
    EXPECT_EQ(far_end.counts.packets_asked_for, 20u);
}

// Typed text paced into T.140 packets with two generations of RFC 2198 redundancy,
// and a plain T.140 stream.
TEST_F(TsharkReadsOurPackets, RealTimeTextInRedundantPayloads) {
    text::TextSettings st;
    st.t140_payload_type = kT140Pt;
    st.redundancy = text::Redundancy{kRedPt, 2};
    // The timestamp base 90000 belongs to time zero and the clock ticks once per millisecond, so
    // the poll at 1000 ms carries 91000.
    auto sender = text::new_sender(st, 0xCAFE0001, 4000, 90000);
    ASSERT_TRUE(sender.has_value());
    std::vector<Datagram> datagrams;
    auto poll = [&](std::uint64_t ms) {
        auto p = text::poll_send(*sender, Instant::from_millis(ms));
        ASSERT_TRUE(p);
        auto bytes = text::encode_packet(*p);
        ASSERT_TRUE(bytes.has_value());
        datagrams.push_back({kRtpPort, *bytes});
    };
    ASSERT_TRUE(text::send_chars(*sender, as_bytes("Hi")).has_value());
    poll(1000);
    // The line end goes out as U+2028, the bytes e2 80 a8. With the space, two accented letters of
    // two bytes each and the t, the block is 1 + 2 + 1 + 2 + 3 = 9 bytes.
    ASSERT_TRUE(text::send_chars(*sender, as_bytes(" \xC3\xA9t\xC3\xA9\r\n")).has_value());
    poll(1300);
    poll(1600);  // redundancy only
    poll(1900);
    // The text first sent at 1300 ms was repeated at 1600 and 1900, which uses up its two
    // generations, so the sender has nothing left to send.
    EXPECT_FALSE(text::poll_send(*sender, Instant::from_millis(2200)));

    text::TextSettings plain_settings;
    plain_settings.t140_payload_type = kT140Pt;
    // With neither a mark nor redundancy configured, the payload is just the two characters, 6f6b,
    // directly under payload type 98.
    plain_settings.byte_order_mark = false;
    auto plain = text::new_sender(plain_settings, 0xCAFE0002, 7, 0);
    ASSERT_TRUE(plain.has_value());
    ASSERT_TRUE(text::send_chars(*plain, as_bytes("ok")).has_value());
    auto p = text::poll_send(*plain, Instant::from_millis(500));
    ASSERT_TRUE(p);
    datagrams.push_back({kRtpPort, *text::encode_packet(*p)});

    write_capture(datagrams);
    expect_clean(datagrams.size());
    const std::vector<std::string> f = {"rtp.marker", "rtp.seq", "rtp.timestamp", "rtp.p_type", "rtp.follow",
                                        "rtp.timestamp-offset", "rtp.block-length", "rtp.payload"};
    // rtp.payload is the whole RED payload, then each block (<MISSING> for an empty one).
    // The first packet carries the byte-order mark and the marker.
    EXPECT_EQ(fields(1, f), "1|4000|91000|100,98|0|||62efbbbf4869,efbbbf4869");
    // The redundant header e204b005 is the follow bit with type 98, then 14 bits of offset and 10
    // of length: 0x04b005 = 300 * 1024 + 5. The final header is the single byte 62, type 98 with
    // no follow bit.
    EXPECT_EQ(fields(2, f),
              "0|4001|91300|100,98,98|1,0|300|5|e204b00562efbbbf486920c3a974c3a9e280a8,efbbbf4869,20c3a974c3a9e280a8");
    EXPECT_EQ(fields(3, f),
              "0|4002|91600|100,98,98,98|1,1,0|600,300|5,9|e2096005e204b00962efbbbf486920c3a974c3a9e280a8,efbbbf4869,"
              "20c3a974c3a9e280a8,<MISSING>");
    // The first text is now three packets old and has dropped out. The empty block of 1600 ms
    // still keeps its place as a generation, with offset 300 and length 0.
    EXPECT_EQ(fields(4, f),
              "0|4003|91900|100,98,98,98|1,1,0|600,300|9,0|e2096009e204b0006220c3a974c3a9e280a8,20c3a974c3a9e280a8,"
              "<MISSING>,<MISSING>");
    EXPECT_EQ(fields(5, {"rtp.marker", "rtp.seq", "rtp.timestamp", "rtp.p_type", "rtp.payload"}), "1|7|500|98|6f6b");
}

}  // namespace
}  // namespace brenvo
