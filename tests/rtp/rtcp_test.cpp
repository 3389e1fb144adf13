// RTCP of a stream: the report interval against RFC 3550 A.7's reference code, the
// report contents (fraction lost, cumulative loss, LSR/DLSR, SR timestamps from the media
// clock), what received reports change, BYE timing, and the VoIP metrics and E-model.
#include "rtp/rtcp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "srtp/srtp_fixture.h"
#include "stream_fixture.h"

namespace brenvo::rtcp {
namespace {

using rtp::RtpStream;
using namespace rtp::test;

constexpr double kE = 1.218281828459045;

double secs(Duration d) { return static_cast<double>(d.nanos()) / 1e9; }
double secs(Instant i) { return static_cast<double>(i.nanos()) / 1e9; }

// RFC 3550 appendix A.7 rtcp_interval(), with the random draw passed in.
double rfc_rtcp_interval(int members, int senders, double rtcp_bw, int we_sent, double avg_rtcp_size, int initial,
                         double draw) {
    double const RTCP_MIN_TIME = 5.;
    double const RTCP_SENDER_BW_FRACTION = 0.25;
    double const RTCP_RCVR_BW_FRACTION = (1 - RTCP_SENDER_BW_FRACTION);
    double const COMPENSATION = 2.71828 - 1.5;
    double t;
    double rtcp_min_time = RTCP_MIN_TIME;
    int n;
    if (initial) rtcp_min_time /= 2;
    n = members;
    if (senders <= members * RTCP_SENDER_BW_FRACTION) {
        if (we_sent) {
            rtcp_bw *= RTCP_SENDER_BW_FRACTION;
            n = senders;
        } else {
            rtcp_bw *= RTCP_RCVR_BW_FRACTION;
            n -= senders;
        }
    }
    t = avg_rtcp_size * n / rtcp_bw;
    if (t < rtcp_min_time) t = rtcp_min_time;
    t = t * (draw + 0.5);
    t = t / COMPENSATION;
    return t;
}

// The RFC's constant is e - 1.5 to five places.
void expect_close(double ours, double rfc) { EXPECT_NEAR(ours, rfc, rfc * 2e-6 + 1e-9); }

TEST(RtcpInterval, MatchesTheReferenceCodeOverATable) {
    struct Case {
        int members, senders;
        bool we_sent, initial;
        double bw, avg, x;
    };
    const std::vector<Case> cases = {
        {1, 0, false, true, 64000, 100, 0.5},   {2, 1, true, false, 64000, 100, 0.0},
        {2, 2, true, false, 1000, 120, 0.99},   {100, 10, true, false, 500, 200, 0.25},
        {100, 10, false, false, 500, 200, 0.25}, {100, 30, true, false, 500, 200, 0.7},
        {4, 1, false, true, 50, 90, 0.1},       {1000, 0, false, false, 1000, 150, 0.5},
        {3, 3, true, true, 200, 300, 0.999},    {40, 10, true, false, 100, 80, 0.33},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.members << " members, " << c.senders << " senders");
        RtpStream s = rtp::new_stream(config(c.bw), 0.5);
        s.rtcp.members = static_cast<std::uint32_t>(c.members);
        s.rtcp.senders = static_cast<std::uint32_t>(c.senders);
        s.rtcp.we_sent = c.we_sent;
        s.rtcp.initial = c.initial;
        s.rtcp.average_size = c.avg;
        expect_close(secs(report_interval(s, c.x)),
                     rfc_rtcp_interval(c.members, c.senders, c.bw, c.we_sent, c.avg, c.initial, c.x));
    }
}

TEST(RtcpInterval, EdgesOfTheInputs) {
    RtpStream s = rtp::new_stream(config(64000), 0.5);
    // 100 members, 10 senders of which we are one: n = 10 and C = bandwidth / 4.
    s.rtcp.members = 100;
    s.rtcp.senders = 10;
    s.rtcp.we_sent = true;
    s.rtcp.initial = false;
    s.rtcp.bandwidth = 100;
    s.rtcp.average_size = 100;
    EXPECT_NEAR(secs(report_interval(s, 0.5)), 100.0 * 10 / 25 / kE, 1e-6);
    // Out-of-range draws are clamped; a non-finite one leaves the interval unrandomised.
    EXPECT_EQ(report_interval(s, 7.0), report_interval(s, 1.0));
    EXPECT_EQ(report_interval(s, -1.0), report_interval(s, 0.0));
    EXPECT_NEAR(secs(report_interval(s, std::nan(""))), 40.0 / kE, 1e-6);
    // No bandwidth: the minimum alone; AVPF lowers the minimum to 0 (1 s at first).
    s.rtcp.bandwidth = 0;
    EXPECT_NEAR(secs(report_interval(s, 0.5)), 5.0 / kE, 1e-6);
    s.rtcp.avpf = true;
    EXPECT_EQ(report_interval(s, 0.5), Duration::zero());
    s.rtcp.initial = true;
    EXPECT_NEAR(secs(report_interval(s, 0.5)), 1.0 / kE, 1e-6);
}

TEST(RtcpInterval, FirstReportTimeOfAFreshStream) {
    for (double x : {0.0, 0.3, 0.999}) {
        RtpStream s = rtp::new_stream(config(64000), x);
        EXPECT_NEAR(secs(rtp::next_rtcp_deadline(s)), 2.5 * (x + 0.5) / kE, 1e-6) << x;
        EXPECT_EQ(s.rtcp.tp, Instant());
        EXPECT_EQ(s.rtcp.members, 1u);
        EXPECT_TRUE(s.rtcp.initial);
    }
    // A negative bandwidth counts as none; the average size is the RR and CNAME chunk:
    // 8 + 4 + (4 + 2 + 11 + 1 rounded to 20) = 32.
    RtpStream s = rtp::new_stream(config(-5), 0.5);
    EXPECT_EQ(s.rtcp.bandwidth, 0.0);
    EXPECT_EQ(s.rtcp.average_size, 32.0);
}

// RFC 3550 A.7 OnExpire for regular reports, as an independent model driven beside a
// stream. One deliberate difference: the interval drawn after sending is computed with
// initial already cleared (the first-report halving applies to the first report only).
struct RfcScheduler {
    double tp = 0, tn = 0, avg = 0, bw = 0;
    int members = 1, pmembers = 1, senders = 0;
    bool we_sent = false, initial = true;

    // Returns the packet size sent, 0 when the report was rescheduled instead.
    bool on_expire(double tc, double draw, double size) {
        double t = rfc_rtcp_interval(members, senders, bw, we_sent, avg, initial, draw);
        tn = tp + t;
        bool sent = false;
        if (tn <= tc) {
            avg = (1. / 16.) * size + (15. / 16.) * avg;
            tp = tc;
            initial = false;
            t = rfc_rtcp_interval(members, senders, bw, we_sent, avg, initial, draw);
            tn = t + tc;
            sent = true;
        }
        pmembers = members;
        return sent;
    }
};

TEST(RtcpSchedule, ReconsiderationFollowsTheReferenceOverArrivalPatterns) {
    struct Step {
        double at;        // seconds
        int new_members;  // members learned before this expiry (RTCP from new sources)
        bool we_send;     // we sent RTP before this expiry
        double draw;
    };
    const std::vector<std::vector<Step>> patterns = {
        {{1.0, 0, false, 0.5}, {2.0, 0, false, 0.2}, {3.5, 0, true, 0.9}, {9.0, 0, false, 0.1}, {20, 0, true, 0.6}},
        {{0.5, 3, false, 0.5}, {2.1, 10, false, 0.5}, {4.0, 40, true, 0.0}, {30.0, 0, false, 1.0}, {90, 0, false, 0.4}},
        {{2.5, 1, true, 0.7}, {5.0, 0, true, 0.7}, {7.5, 0, true, 0.7}, {10.0, 0, true, 0.7}, {12.5, 0, true, 0.7}},
    };
    for (std::size_t p = 0; p < patterns.size(); ++p) {
        SCOPED_TRACE(testing::Message() << "pattern " << p);
        RtpStream s = rtp::new_stream(config(400), 0.5);
        RfcScheduler rfc;
        rfc.bw = 400;
        rfc.avg = s.rtcp.average_size;
        rfc.tn = secs(s.rtcp.tn);
        for (const Step& step : patterns[p]) {
            SCOPED_TRACE(testing::Message() << "at " << step.at);
            s.rtcp.members += static_cast<std::uint32_t>(step.new_members);
            rfc.members += step.new_members;
            if (step.we_send && !s.rtcp.we_sent) {
                std::vector<std::uint8_t> packet(12 + 160 + 4);
                ASSERT_TRUE(rtp::send_payload(s, std::vector<std::uint8_t>(160, 0), 160, packet).has_value());
                rfc.we_sent = true;
                rfc.senders += 1;
            }
            const Instant now = Instant::from_nanos(static_cast<std::uint64_t>(step.at * 1e9));
            std::size_t size = 0;
            if (std::holds_alternative<ReportDue>(report_deadline(s, now, step.draw))) {
                std::vector<std::uint8_t> buffer(1500);
                auto r = poll_report(s, buffer, now, 0, step.draw, CodecImpairment{});
                ASSERT_NE(r.get<PollResult::Written>(), nullptr);
                size = r.get<PollResult::Written>()->length;
            }
            const bool rfc_sent = rfc.on_expire(step.at, step.draw, static_cast<double>(size));
            EXPECT_EQ(rfc_sent, size > 0);
            EXPECT_NEAR(secs(s.rtcp.tn), rfc.tn, rfc.tn * 2e-6 + 1e-6);
            EXPECT_NEAR(secs(s.rtcp.tp), rfc.tp, 1e-9);
            EXPECT_NEAR(s.rtcp.average_size, rfc.avg, 1e-9);
            EXPECT_EQ(s.rtcp.previous_members, static_cast<std::uint32_t>(rfc.pmembers));
        }
    }
}

// --- reports ---

// Feeds far-end packets (2 for probation, then `seqs`) so the stream knows the far end.
void feed(RtpStream& s, const std::vector<std::uint16_t>& seqs, std::uint64_t start_ms = 1000) {
    std::uint64_t t = start_ms;
    for (std::uint16_t seq : seqs) {
        auto p = far_packet(seq, 1000U + 160U * seq);
        (void)rtp::receive(s, p, s.remote, at_ms(t));
        t += 20;
    }
}

struct ReadReport {
    std::optional<SenderReportView> sr;
    std::optional<ReceiverReportView> rr;
    std::optional<XrView> xr;
    bool cname = false;
    std::vector<std::uint8_t> bytes;
};

ReadReport read_report(const std::vector<std::uint8_t>& buffer, std::size_t length) {
    ReadReport out;
    out.bytes.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length));
    EXPECT_TRUE(validate_compound(out.bytes).has_value());
    const ByteView bytes(out.bytes);
    for (std::size_t pos = 0; pos < bytes.size();) {
        auto packet = parse_packet(bytes.subspan(pos));
        if (!packet) break;
        pos += packet->length;
        if (auto* sr = std::get_if<SenderReportView>(&packet->body)) out.sr = *sr;
        if (auto* rr = std::get_if<ReceiverReportView>(&packet->body)) out.rr = *rr;
        if (auto* xr = std::get_if<XrView>(&packet->body)) out.xr = *xr;
        if (auto* sdes = std::get_if<SdesView>(&packet->body)) {
            auto chunk = sdes->chunk_cursor().next();
            const auto cname = chunk ? chunk->find(kSdesCname) : std::nullopt;
            out.cname = cname && std::string(cname->begin(), cname->end()) == "brenvo@test";
        }
    }
    return out;
}

ReadReport poll(RtpStream& s, Instant now, std::uint64_t ntp = 0, CodecImpairment codec = {}) {
    std::vector<std::uint8_t> buffer(1500);
    auto r = poll_report(s, buffer, now, ntp, 0.5, codec);
    EXPECT_NE(r.get<PollResult::Written>(), nullptr);
    if (!r.get<PollResult::Written>()) return {};
    return read_report(buffer, r.get<PollResult::Written>()->length);
}

TEST(RtcpReport, FractionAndCumulativeLossPerInterval) {
    RtpStream s = rtp::new_stream(config(), 0.5);
    // Probation (2), then 1..100 with 5 missing: expected 100, received 95 in the interval.
    std::vector<std::uint16_t> seqs = {65534, 65535};
    for (std::uint16_t q = 0; q < 99; ++q) {
        if (q % 20 != 7) seqs.push_back(q);
    }
    feed(s, seqs);
    ReadReport first = poll(s, at_ms(5000));
    ASSERT_TRUE(first.rr.has_value());
    ASSERT_EQ(first.rr->blocks.size(), 1u);
    ReportBlock b = first.rr->blocks[0];
    EXPECT_EQ(b.ssrc, kFarSsrc);
    EXPECT_EQ(b.extended_highest_sequence, 65536u + 98);
    EXPECT_EQ(b.fraction_lost, 12);  // 5 x 256 / 100 = 12.8
    EXPECT_EQ(b.cumulative_lost, 5);
    EXPECT_TRUE(first.cname);

    // Duplicates push received above expected: the next interval loses nothing and the
    // cumulative count goes negative, written as a 24-bit signed value.
    for (int i = 0; i < 8; ++i) {
        auto p = far_packet(98, 1000U + 160U * 98);
        (void)rtp::receive(s, p, s.remote, at_ms(9000));
    }
    ReadReport second = poll(s, at_ms(10000));
    b = second.rr->blocks[0];
    EXPECT_EQ(b.fraction_lost, 0);
    EXPECT_EQ(b.cumulative_lost, -3);
    EXPECT_EQ(second.bytes[8 + 5], 0xFF);
    EXPECT_EQ(second.bytes[8 + 7], 0xFD);
}

// A source still on probation (RFC 3550 A.1) has had nothing of it counted yet: a report
// made then must not claim its packets lost, and once it is valid the counts start from
// the packet that ended the probation.
TEST(RtcpReport, NoLossClaimedForASourceOnProbation) {
    struct Case {
        const char* name;
        std::vector<std::uint16_t> seqs;  // none of them two in a row
        std::uint16_t last;               // the highest sequence number seen
    };
    const std::vector<Case> cases = {
        {"one packet", {500}, 500},
        {"packets never in sequence", {500, 502, 510, 530}, 530},
        {"across the wrap", {65530, 2}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RtpStream s = rtp::new_stream(config(), 0.5);
        feed(s, c.seqs);
        const ReadReport during = poll(s, at_ms(5000));
        ASSERT_TRUE(during.rr.has_value());
        ASSERT_EQ(during.rr->blocks.size(), 1u);
        EXPECT_EQ(during.rr->blocks[0].fraction_lost, 0);
        EXPECT_EQ(during.rr->blocks[0].cumulative_lost, 0);
        EXPECT_EQ(during.rr->blocks[0].extended_highest_sequence, c.last);

        // The next in sequence ends the probation; ten more with none missing.
        std::vector<std::uint16_t> after;
        for (std::uint16_t k = 1; k <= 11; ++k) after.push_back(static_cast<std::uint16_t>(c.last + k));
        feed(s, after, 6000);
        const ReadReport valid = poll(s, at_ms(10000));
        ASSERT_TRUE(valid.rr.has_value());
        ASSERT_EQ(valid.rr->blocks.size(), 1u);
        EXPECT_EQ(valid.rr->blocks[0].fraction_lost, 0);
        EXPECT_EQ(valid.rr->blocks[0].cumulative_lost, 0);
    }

    // A new SSRC adopted on its third packet starts a probation of its own.
    RtpStream s = rtp::new_stream(config(), 0.5);
    feed(s, {100, 101, 102});
    for (std::uint16_t q = 7000; q < 7003; ++q) {
        auto p = far_packet(q, 5000U + 160U * q, 0xB0B0B0B0);
        (void)rtp::receive(s, p, s.remote, at_ms(2000 + q));
    }
    ASSERT_EQ(s.far_ssrc, 0xB0B0B0B0u);
    const ReadReport adopted = poll(s, at_ms(12000));
    ASSERT_TRUE(adopted.rr.has_value());
    ASSERT_EQ(adopted.rr->blocks.size(), 1u);
    EXPECT_EQ(adopted.rr->blocks[0].ssrc, 0xB0B0B0B0u);
    EXPECT_EQ(adopted.rr->blocks[0].fraction_lost, 0);
    EXPECT_EQ(adopted.rr->blocks[0].cumulative_lost, 0);
}

TEST(RtcpReport, AFailedPollLeavesThePriorsWhereTheyWere) {
    RtpStream failing = rtp::new_stream(config(), 0.5);
    RtpStream clean = rtp::new_stream(config(), 0.5);
    std::vector<std::uint16_t> seqs = {65534, 65535};
    for (std::uint16_t q = 0; q < 40; ++q) seqs.push_back(q);
    feed(failing, seqs);
    feed(clean, seqs);
    (void)poll(failing, at_ms(4000));
    (void)poll(clean, at_ms(4000));

    // 20 more expected, 10 of them received.
    std::vector<std::uint16_t> more;
    for (std::uint16_t q = 40; q < 60; q += 2) more.push_back(q);
    more.push_back(60);
    feed(failing, more, 5000);
    feed(clean, more, 5000);

    std::vector<std::uint8_t> small(20);
    const Instant tn = failing.rtcp.tn;
    auto refused = poll_report(failing, small, at_ms(6000), 0, 0.5, CodecImpairment{});
    ASSERT_NE(refused.get<ReportError>(), nullptr);
    EXPECT_NE(refused.get<ReportError>()->get<ReportError::BufferTooSmall>(), nullptr);
    EXPECT_EQ(failing.rtcp.tn, tn);

    const ReadReport after_failure = poll(failing, at_ms(7000));
    const ReadReport reference = poll(clean, at_ms(7000));
    ASSERT_TRUE(after_failure.rr && reference.rr);
    EXPECT_EQ(after_failure.rr->blocks[0].fraction_lost, reference.rr->blocks[0].fraction_lost);
    EXPECT_EQ(after_failure.rr->blocks[0].fraction_lost, 121);  // 10 of 21 lost
    EXPECT_EQ(after_failure.bytes, reference.bytes);
}

TEST(RtcpReport, SenderReportTimestampFromTheMediaClock) {
    struct Case {
        const char* name;
        std::uint32_t clock_rate;
        std::uint64_t anchor_ns;
        std::uint32_t anchor_ts;
        std::uint64_t now_ns;
        std::uint32_t expected;
    };
    constexpr std::uint64_t kDay = 86'400'000'000'000ULL;
    const std::vector<Case> cases = {
        {"20 ms later", 8000, 1'000'000'000, 5000, 1'020'000'000, 5160},
        {"before the anchor", 8000, 1'000'000'000, 5000, 980'000'000, 4840},
        // 5 days x 48000 in nanoseconds does not fit 64 bits.
        {"5 days after the anchor at 48 kHz", 48000, 0, 7, 5 * kDay,
         static_cast<std::uint32_t>(7 + 5ULL * 86400 * 48000)},
        {"wrapping the 32-bit timestamp", 8000, 0, 0xFFFFFF00, 1'000'000'000, 0x1F40 - 0x100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rtp::RtpStreamConfig cfg = config();
        cfg.clock_rate = c.clock_rate;
        RtpStream s = rtp::new_stream(cfg, 0.5);
        std::vector<std::uint8_t> packet(200);
        ASSERT_TRUE(rtp::send_payload(s, std::vector<std::uint8_t>(160, 1), 160, packet).has_value());
        s.anchor = rtp::MediaClockAnchor{Instant::from_nanos(c.anchor_ns), c.anchor_ts};
        const ReadReport r = poll(s, Instant::from_nanos(c.now_ns), 0xAABBCCDD11223344ULL);
        ASSERT_TRUE(r.sr.has_value());
        EXPECT_EQ(r.sr->rtp_timestamp, c.expected);
        EXPECT_EQ(r.sr->ntp_timestamp, 0xAABBCCDD11223344ULL);
        EXPECT_EQ(r.sr->packet_count, 1u);
        EXPECT_EQ(r.sr->octet_count, 160u);
        EXPECT_EQ(r.sr->ssrc, kOurSsrc);
        EXPECT_TRUE(r.sr->blocks.size() == 0);
        // Nothing sent since: the next report is a receiver report.
        EXPECT_TRUE(poll(s, Instant::from_nanos(c.now_ns + 5'000'000'000)).rr.has_value());
    }
    // Without an anchor the SR carries the next RTP timestamp.
    RtpStream s = rtp::new_stream(config(), 0.5);
    std::vector<std::uint8_t> packet(200);
    ASSERT_TRUE(rtp::send_payload(s, std::vector<std::uint8_t>(160, 1), 160, packet).has_value());
    EXPECT_EQ(poll(s, at_ms(3000)).sr->rtp_timestamp, 16160u);
}

// An NTP value whose middle 32 bits are `mid`.
std::uint64_t ntp_mid(std::uint32_t mid) { return std::uint64_t{mid} << 16; }

std::vector<std::uint8_t> far_compound(const std::vector<ReportBlock>& blocks, std::optional<std::uint64_t> sr_ntp,
                                       std::optional<ByteView> bye_reason = std::nullopt, bool bye = false,
                                       std::optional<VoipMetricsBlock> metrics = std::nullopt,
                                       std::uint32_t sender = kFarSsrc) {
    const std::array<SdesItem, 1> items{SdesItem{kSdesCname, ByteView(reinterpret_cast<const std::uint8_t*>("far"), 3)}};
    const std::array<SdesChunk, 1> chunks{SdesChunk{sender, items}};
    const std::array<std::uint32_t, 1> sources{sender};
    RtcpCompound c;
    if (sr_ntp) {
        c.report = SenderReport{blocks, *sr_ntp, 0, 10, 1600, sender};
    } else {
        c.report = ReceiverReport{sender, blocks};
    }
    c.sdes = chunks;
    c.xr.ssrc = sender;
    if (metrics) c.xr.content = *metrics;
    if (bye) c.bye = ByeDescription{sources, bye_reason};
    std::vector<std::uint8_t> out(compound_length(c).total + 64);
    auto n = write_compound(c, out);
    EXPECT_TRUE(n.has_value());
    out.resize(n.value_or(0));
    return out;
}

TEST(RtcpReceive, RoundTripFromLsrAndDlsr) {
    struct Case {
        const char* name;
        std::uint32_t lsr;
        std::uint32_t dlsr;
        std::uint32_t now_mid;
        std::optional<Duration> round_trip;
    };
    const std::vector<Case> cases = {
        {"LSR 0 gives none", 0, 65536, 0x00050000, std::nullopt},
        {"1 s round trip", 0x00030000, 65536, 0x00050000, Duration::from_secs(1)},
        {"half a second", 0x00030000, 0x18000, 0x00050000, Duration::from_millis(500)},
        {"across the 32-bit wrap", 0xFFFF0000, 0x8000, 0x00008000, Duration::from_secs(1)},
        {"a delay rounded past now is no round trip of 18 hours", 0x00030000, 0x20001, 0x00050000,
         Duration::from_nanos(0)},
        {"nor is one a second past now", 0x00030000, 0x30000, 0x00050000, Duration::from_nanos(0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RtpStream s = rtp::new_stream(config(), 0.5);
        ReportBlock about_us{kOurSsrc, 26, 3, 100, 5, c.lsr, c.dlsr};
        auto compound = far_compound({about_us}, std::nullopt);
        EXPECT_TRUE(receive(s, compound, addr(10, 4001), at_ms(1000), ntp_mid(c.now_mid)).is<ReceiveOutcome::Processed>());
        EXPECT_EQ(s.round_trip, c.round_trip);
        EXPECT_EQ(s.far_fraction_lost, 26);
        EXPECT_EQ(s.far_reports, 1u);
        EXPECT_EQ(s.far_rtcp_ssrc, kFarSsrc);
        EXPECT_EQ(s.rtcp.members, 2u);
    }
}

// Regression: behind a far end that reflects what it gets (an echo service), our own sender report came back
// with our own block about ourselves, whose LSR is an earlier report of ours that also went there and back:
// LSR and DLSR gave twice the round trip. The report's own send time gives it once.
TEST(RtcpReceive, OwnReportComingBackGivesTheRoundTripSinceItWasSent) {
    struct Case {
        const char* name;
        bool sender_report;
        std::optional<Duration> round_trip;
    };
    const std::vector<Case> cases = {
        {"our sender report, sent 0.25 s ago", true, Duration::from_millis(250)},
        {"our receiver report carries no time of ours", false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RtpStream s = rtp::new_stream(config(), 0.5);
        // Its LSR is our report 0x20000 units before it, received back 0x8000 units before this one was sent.
        const ReportBlock about_us{kOurSsrc, 0, 0, 100, 0, 0x00020000, 0x8000};
        const std::optional<std::uint64_t> sent = c.sender_report ? std::optional(ntp_mid(0x00030000)) : std::nullopt;
        auto compound = far_compound({about_us}, sent, std::nullopt, false, std::nullopt, kOurSsrc);
        EXPECT_TRUE(receive(s, compound, addr(10, 4001), at_ms(1000), ntp_mid(0x00034000)).is<ReceiveOutcome::Processed>());
        EXPECT_EQ(s.round_trip, c.round_trip);
        EXPECT_EQ(s.far_reports, c.sender_report ? 1U : 0U);
    }
}

// The count of the far end's reports about us moves with every report, whether it
// carries a round trip or not: the call media tells new reports by it.
TEST(RtcpReceive, EveryReportAboutUsIsCounted) {
    struct Case {
        const char* name;
        std::vector<std::uint32_t> lsrs;  // 0: the far end has no sender report of ours
    };
    const std::vector<Case> cases = {
        {"none carries a round trip", {0, 0, 0, 0}},
        {"the first has none, the rest do", {0, 0x00030000, 0x00030000, 0x00030000}},
        {"the round trip goes away", {0x00030000, 0, 0, 0x00030000, 0}},
        {"all carry one", {0x00030000, 0x00030000, 0x00030000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RtpStream s = rtp::new_stream(config(), 0.5);
        std::uint64_t seen = 0;
        for (std::size_t i = 0; i < c.lsrs.size(); ++i) {
            ReportBlock about_us{kOurSsrc, 0, 0, 100, 0, c.lsrs[i], c.lsrs[i] == 0 ? 0u : 65536u};
            auto compound = far_compound({about_us}, std::nullopt);
            ASSERT_TRUE(receive(s, compound, addr(10, 4001), at_ms(1000 + 5000 * static_cast<std::int64_t>(i)),
                                ntp_mid(0x00050000))
                            .is<ReceiveOutcome::Processed>());
            EXPECT_EQ(s.far_reports, i + 1) << "report " << i;
            EXPECT_NE(s.far_reports, seen) << "report " << i << " looks like the one before";
            seen = s.far_reports;
            EXPECT_EQ(s.round_trip.has_value(), c.lsrs[i] != 0);
        }
    }
    // A report about someone else is no report about us.
    RtpStream s = rtp::new_stream(config(), 0.5);
    ReportBlock about_other{kOurSsrc + 1, 0, 0, 100, 0, 0x00030000, 65536};
    auto other = far_compound({about_other}, std::nullopt);
    EXPECT_TRUE(receive(s, other, addr(10, 4001), at_ms(1000), ntp_mid(0x00050000)).is<ReceiveOutcome::Processed>());
    EXPECT_EQ(s.far_reports, 0u);
}

TEST(RtcpReceive, HeldSenderReportGivesLsrAndDlsr) {
    RtpStream s = rtp::new_stream(config(), 0.5);
    feed(s, {10, 11, 12});
    const std::uint64_t sr_ntp = 0x0000123456789ABCULL;
    auto compound = far_compound({}, sr_ntp);
    const std::uint64_t arrival = ntp_mid(0x00100000);
    ASSERT_TRUE(receive(s, compound, addr(10, 4001), at_ms(2000), arrival).is<ReceiveOutcome::Processed>());
    const ReadReport r = poll(s, at_ms(4000), arrival + ntp_mid(0x00028000));  // 2.5 s later
    ASSERT_TRUE(r.rr.has_value());
    EXPECT_EQ(r.rr->blocks[0].last_sr, 0x12345678u);
    EXPECT_EQ(r.rr->blocks[0].delay_since_last_sr, 0x00028000u);
}

TEST(RtcpReceive, RefusalsChangeNothing) {
    RtpStream s = rtp::new_stream(config(), 0.5);
    auto good = far_compound({}, std::nullopt);
    // Starts with an SDES: not a valid compound.
    std::vector<std::uint8_t> sdes_first(good.begin() + 8, good.end());
    auto invalid = receive(s, sdes_first, addr(10, 4001), at_ms(1), 0);
    ASSERT_TRUE(invalid.is<ReceiveOutcome::InvalidCompound>());
    EXPECT_EQ(invalid.get<ReceiveOutcome::InvalidCompound>()->error, RtcpValidateError(RtcpValidateError::FirstNotReport{202}));
    // Another IP address.
    EXPECT_TRUE(receive(s, good, addr(11, 4001), at_ms(1), 0).is<ReceiveOutcome::WrongSource>());
    EXPECT_EQ(s.rtcp.members, 1u);
    EXPECT_FALSE(s.rtcp_source.has_value());
    EXPECT_FALSE(s.far_rtcp_ssrc.has_value());
    // The peer's address on another port is latched; a third port is then refused.
    EXPECT_TRUE(receive(s, good, addr(10, 5000), at_ms(1), 0).is<ReceiveOutcome::Processed>());
    EXPECT_EQ(s.rtcp_source, addr(10, 5000));
    EXPECT_TRUE(receive(s, good, addr(10, 5002), at_ms(1), 0).is<ReceiveOutcome::WrongSource>());
    EXPECT_EQ(s.rtcp.members, 2u);
}

TEST(RtcpReceive, ByeShrinksTheSessionOnce) {
    RtpStream s = rtp::new_stream(config(), 0.5);
    feed(s, {1, 2, 3});
    EXPECT_EQ(s.rtcp.members, 2u);
    EXPECT_EQ(s.rtcp.senders, 1u);
    s.rtcp.previous_members = 2;
    s.rtcp.tp = at_ms(1000);
    s.rtcp.tn = at_ms(9000);
    const std::string reason = "done";
    auto bye = far_compound({}, std::nullopt, ByteView(reinterpret_cast<const std::uint8_t*>(reason.data()), 4), true);
    auto first = receive(s, bye, addr(10, 4001), at_ms(5000), 0);
    ASSERT_TRUE(first.is<ReceiveOutcome::ByeReceived>());
    EXPECT_EQ(first.get<ReceiveOutcome::ByeReceived>()->reason, "done");
    // Reverse reconsideration: the time to tn halves, tp moves as far towards now.
    EXPECT_EQ(s.rtcp.members, 1u);
    EXPECT_EQ(s.rtcp.previous_members, 1u);
    EXPECT_EQ(s.rtcp.tn, at_ms(7000));
    EXPECT_EQ(s.rtcp.tp, at_ms(3000));
    EXPECT_EQ(s.rtcp.senders, 0u);
    // A second BYE is reported again and changes no count.
    auto again = receive(s, bye, addr(10, 4001), at_ms(5500), 0);
    EXPECT_TRUE(again.is<ReceiveOutcome::ByeReceived>());
    EXPECT_EQ(s.rtcp.members, 1u);
    EXPECT_EQ(s.rtcp.tn, at_ms(7000));
    // Forgetting the far end after its BYE: the counts stay, and a new far end is
    // counted once it sends.
    rtp::reset_receive(s);
    EXPECT_FALSE(s.bye_received);
    EXPECT_EQ(s.rtcp.members, 1u);
    feed(s, {500, 501});
    EXPECT_EQ(s.rtcp.members, 2u);
}

TEST(RtcpReceive, FarEndVoipMetricsAboutUsAreKept) {
    RtpStream s = rtp::new_stream(config(), 0.5);
    VoipMetricsBlock about_us;
    about_us.ssrc = kOurSsrc;
    about_us.end_system_delay_ms = 80;
    about_us.loss_rate = 3;
    VoipMetricsBlock about_other = about_us;
    about_other.ssrc = 0x99;
    auto other = far_compound({}, std::nullopt, std::nullopt, false, about_other);
    EXPECT_TRUE(receive(s, other, addr(10, 4001), at_ms(1), 0).is<ReceiveOutcome::Processed>());
    EXPECT_FALSE(s.far_metrics.has_value());
    auto ours = far_compound({}, std::nullopt, std::nullopt, false, about_us);
    EXPECT_TRUE(receive(s, ours, addr(10, 4001), at_ms(1), 0).is<ReceiveOutcome::Processed>());
    EXPECT_EQ(s.far_metrics, about_us);
}

// RFC 3611 section 4.7: an XR carries one VoIP-metrics block per source reported on, so
// the block about us need not be the first of its kind.
TEST(RtcpReceive, FarEndVoipMetricsAboutUsAreFoundAmongOtherBlocks) {
    VoipMetricsBlock about_us;
    about_us.ssrc = kOurSsrc;
    about_us.end_system_delay_ms = 80;
    VoipMetricsBlock about_other = about_us;
    about_other.ssrc = 0x99;
    about_other.end_system_delay_ms = 300;
    struct Case {
        const char* name;
        std::vector<VoipMetricsBlock> blocks;
        std::optional<VoipMetricsBlock> kept;
    };
    const std::vector<Case> cases = {
        {"ours second", {about_other, about_us}, about_us},
        {"ours first", {about_us, about_other}, about_us},
        {"none about us", {about_other, about_other}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The far end's compound with an XR of the first block, then the others added to it.
        auto compound = far_compound({}, std::nullopt, std::nullopt, false, c.blocks[0]);
        const std::size_t xr_at = compound.size() - 44;
        for (std::size_t i = 1; i < c.blocks.size(); ++i) {
            std::array<std::uint8_t, 44> one{};
            ASSERT_EQ(write_xr(XrDescription{kFarSsrc, c.blocks[i]}, one), 44u);
            compound.insert(compound.end(), one.begin() + 8, one.end());
        }
        const std::size_t words = (compound.size() - xr_at) / 4 - 1;
        compound[xr_at + 2] = static_cast<std::uint8_t>(words >> 8);
        compound[xr_at + 3] = static_cast<std::uint8_t>(words);

        RtpStream s = rtp::new_stream(config(), 0.5);
        EXPECT_TRUE(receive(s, compound, addr(10, 4001), at_ms(1), 0).is<ReceiveOutcome::Processed>());
        EXPECT_EQ(s.far_metrics, c.kept);
    }
}

TEST(RtcpSrtcp, ReportsTravelProtectedBetweenTwoStreams) {
    for (const auto suite : {srtp::SrtpSuite::AesCm80, srtp::SrtpSuite::AesCm32, srtp::SrtpSuite::AeadAes128Gcm}) {
        SCOPED_TRACE(static_cast<int>(suite));
        const auto params = srtp::test::params_for(suite);
        RtpStream ours = rtp::new_stream_with_session(config(), 0.5, srtp::test::loopback(params));
        rtp::RtpStreamConfig far_cfg = config();
        far_cfg.ssrc = kFarSsrc;
        far_cfg.remote = addr(20, 6000);
        RtpStream theirs = rtp::new_stream_with_session(far_cfg, 0.5, srtp::test::loopback(params));

        std::vector<std::uint8_t> buffer(1500);
        // A buffer without room for the SRTCP trailer is refused up front.
        const std::size_t plain = 8 + 24;  // RR without blocks + CNAME chunk
        std::vector<std::uint8_t> short_buffer(plain + srtp::rtcp_trailer_length(params) - 1);
        auto refused = poll_report(ours, short_buffer, at_ms(3000), 0, 0.5, CodecImpairment{});
        ASSERT_NE(refused.get<ReportError>(), nullptr);
        EXPECT_EQ(*refused.get<ReportError>(),
                  ReportError(ReportError::BufferTooSmall{plain + srtp::rtcp_trailer_length(params)}));

        auto r = poll_report(ours, buffer, at_ms(3000), 0, 0.5, CodecImpairment{});
        ASSERT_NE(r.get<PollResult::Written>(), nullptr);
        buffer.resize(r.get<PollResult::Written>()->length);
        EXPECT_EQ(buffer.size(), plain + srtp::rtcp_trailer_length(params));
        std::vector<std::uint8_t> copy = buffer;
        EXPECT_TRUE(receive(theirs, buffer, addr(20, 6001), at_ms(3001), 0).is<ReceiveOutcome::Processed>());
        EXPECT_EQ(theirs.far_rtcp_ssrc, kOurSsrc);
        // Replayed: refused by SRTCP.
        EXPECT_TRUE(receive(theirs, copy, addr(20, 6001), at_ms(3002), 0).is<ReceiveOutcome::SrtcpRefused>());
        // From another IP, refused before anything is unprotected.
        EXPECT_TRUE(receive(theirs, copy, addr(21, 6001), at_ms(3002), 0).is<ReceiveOutcome::WrongSource>());
    }
    RtpStream waiting = rtp::new_stream_awaiting_keys(config(), 0.5, 3);
    std::vector<std::uint8_t> buffer(1500);
    auto r = poll_report(waiting, buffer, at_ms(3000), 0, 0.5, CodecImpairment{});
    ASSERT_NE(r.get<ReportError>(), nullptr);
    EXPECT_EQ(*r.get<ReportError>(), ReportError(ReportError::NotKeyed{}));
    auto compound = far_compound({}, std::nullopt);
    EXPECT_TRUE(receive(waiting, compound, addr(10, 4001), at_ms(1), 0).is<ReceiveOutcome::NotKeyed>());
}

TEST(RtcpBye, GoodbyeCompoundAndItsTiming) {
    struct Case {
        std::uint32_t members;
        bool restarted;
    };
    for (const auto& c : {Case{2, false}, Case{50, false}, Case{51, true}}) {
        SCOPED_TRACE(c.members);
        RtpStream s = rtp::new_stream(config(1000), 0.5);
        s.rtcp.members = c.members;
        s.rtcp.previous_members = c.members;
        std::vector<std::uint8_t> buffer(200);
        auto n = send_bye(s, buffer, at_ms(10000), {}, 0.5);
        ASSERT_TRUE(n.has_value()) << n.error().describe();
        EXPECT_EQ(*n, 8u + 24 + 8);
        buffer.resize(*n);
        ASSERT_TRUE(validate_compound(buffer).has_value());
        auto bye = parse_packet(ByteView(buffer).subspan(32));
        ASSERT_TRUE(bye.has_value());
        const auto& view = std::get<ByeView>(bye->body);
        EXPECT_EQ(view.source_count(), 1u);
        EXPECT_EQ(view.source(0), kOurSsrc);
        EXPECT_FALSE(view.reason.has_value());
        EXPECT_TRUE(s.rtcp.leaving);
        EXPECT_EQ(s.rtcp.tp, at_ms(10000));
        if (c.restarted) {
            EXPECT_EQ(s.rtcp.members, 1u);
            EXPECT_EQ(s.rtcp.previous_members, 1u);
            EXPECT_TRUE(s.rtcp.initial);
            EXPECT_EQ(s.rtcp.average_size, 40.0);
            EXPECT_NEAR(secs(s.rtcp.tn) - 10.0, 2.5 / kE, 1e-6);
        } else {
            EXPECT_EQ(s.rtcp.members, c.members);
            EXPECT_FALSE(s.rtcp.initial);
        }
    }
    // While leaving, a BYE from the far end counts it back in.
    RtpStream s = rtp::new_stream(config(), 0.5);
    feed(s, {1, 2});
    std::vector<std::uint8_t> buffer(200);
    ASSERT_TRUE(send_bye(s, buffer, at_ms(5000), {}, 0.5).has_value());
    const std::uint32_t before = s.rtcp.members;
    auto bye = far_compound({}, std::nullopt, std::nullopt, true);
    EXPECT_TRUE(receive(s, bye, addr(10, 4001), at_ms(5001), 0).is<ReceiveOutcome::ByeReceived>());
    EXPECT_EQ(s.rtcp.members, before + 1);
}

// --- E-model and VoIP metrics ---

TEST(EModel, ScoresOfG107) {
    const CodecImpairment g711{true, 0.0, 25.1};
    EXPECT_EQ(rtp::r_factor(CodecImpairment{}, 50, 0, 1), (rtp::EModelScores{127, 127, 127, 127}));
    // Ta <= 100 ms, no loss: R = 93.2.
    EXPECT_EQ(rtp::r_factor(g711, 100, 0, 1), (rtp::EModelScores{93, 127, 44, 44}));
    // Ta = 200 ms: X = 1 and Idd = 3.044, R = 90.156.
    const double idd = 25 * (std::pow(2.0, 1.0 / 6) - 3 * std::pow(1 + std::pow(1.0 / 3, 6), 1.0 / 6) + 2);
    EXPECT_NEAR(idd, 3.044, 5e-4);
    const auto at200 = rtp::r_factor(g711, 200, 0, 1);
    EXPECT_EQ(at200.r_factor, 90);
    EXPECT_EQ(at200.mos_lq, 44);  // listening quality ignores delay
    EXPECT_EQ(at200.mos_cq, static_cast<int>(std::round(10 * (1 + 0.035 * (93.2 - idd) +
                                                              (93.2 - idd) * (93.2 - idd - 60) * (100 - 93.2 + idd) * 7e-6))));
    // 5 % random loss on G.711: Ie-eff = 95 x 5 / (5 + 25.1) = 15.78.
    const auto lossy = rtp::r_factor(g711, 50, 5, 1);
    EXPECT_EQ(lossy.r_factor, 77);
    // Everything lost: R clamps to 0 and MOS to 1.0.
    EXPECT_EQ(rtp::r_factor(CodecImpairment{true, 30, 1}, 5000, 100, 1), (rtp::EModelScores{0, 127, 10, 10}));
}

// RFC 3611 appendix A.2: the burst/gap counters from a received/lost pattern, then the
// densities and durations of section 4.7. The patterns lose nothing before the buffer
// plays, so each position is accounted as it arrived.
struct Rfc3611 {
    double c11 = 0, c13 = 0, c14 = 0, c22 = 0, c23 = 0, c33 = 0;
    // The loss-run state starts at 1, as if the call began in a gap after an isolated loss.
    long pkt = 0, lost = 1, loss_count = 0, expected = 0;
    int gmin = 16;

    void packet(bool packet_lost) {
        ++expected;
        if (packet_lost) {
            ++loss_count;
            if (pkt >= gmin) {
                if (lost == 1) {
                    c14 += 1;
                } else {
                    c13 += 1;
                }
                lost = 1;
                c11 += static_cast<double>(pkt);
            } else {
                lost += 1;
                if (pkt == 0) {
                    c33 += 1;
                } else {
                    c23 += 1;
                    c22 += static_cast<double>(pkt - 1);
                }
            }
            pkt = 0;
        } else {
            ++pkt;
        }
    }
    double burst_density() const {
        const double c31 = c13, c32 = c23;
        const double p32 = c32 / (c31 + c32 + c33);
        const double p23 = (c22 + c23) < 1 ? 1 : 1 - c22 / (c22 + c23);
        return 256 * p23 / (p23 + p32);
    }
    double gap_density() const { return 256 * c14 / (c11 + c14); }
    double gap_length(double m) const { return (c11 + c14 + c13) * m / c13; }
    double burst_length(double m) const {
        const double ctotal = c11 + c14 + c13 + c22 + c23 + c13 + c23 + c33;
        return ctotal * m / c13 - gap_length(m);
    }
};

TEST(VoipMetrics, BurstAndGapFollowTheReferenceOverLossPatterns) {
    struct Pattern {
        const char* name;
        std::vector<int> losses;  // offsets (from the first packet after probation) that never arrive
        int length;
    };
    const std::vector<Pattern> patterns = {
        {"isolated losses in long gaps", {30, 70, 110, 150}, 200},
        {"one dense burst", {40, 41, 43, 44, 46, 47, 49, 52}, 150},
        {"bursts and isolated losses", {20, 21, 22, 60, 95, 96, 98, 101, 103, 140, 170}, 220},
        {"two bursts close together", {30, 31, 33, 35, 36, 38, 39, 41, 44}, 120},
    };
    for (const auto& p : patterns) {
        SCOPED_TRACE(p.name);
        RtpStream s = rtp::new_stream(config(), 0.5);
        Rfc3611 rfc;
        std::vector<bool> lost(static_cast<std::size_t>(p.length), false);
        for (int l : p.losses) lost[static_cast<std::size_t>(l)] = true;
        // Probation packet 999, then 1000... arriving 20 ms apart; a frame is pulled for each.
        auto first = far_packet(999, 999U * 160);
        ASSERT_TRUE(rtp::receive(s, first, s.remote, at_ms(0)).is<rtp::ReceiveOutcome::Probation>());
        std::uint64_t t = 20;
        for (int i = 0; i < p.length; ++i, t += 20) {
            const auto seq = static_cast<std::uint16_t>(1000 + i);
            if (!lost[static_cast<std::size_t>(i)]) {
                auto packet = far_packet(seq, seq * 160U);
                ASSERT_TRUE(rtp::receive(s, packet, s.remote, at_ms(t)).is<rtp::ReceiveOutcome::Accepted>());
            }
            (void)rtp::pull_frame(s, false);
        }
        // Every position the playout point passed was accounted, in order.
        const auto& bg = s.playout.burst_gap();
        for (std::uint64_t i = 0; i < bg.expected; ++i) rfc.packet(lost[static_cast<std::size_t>(i)]);
        ASSERT_GT(bg.expected, 100u);
        EXPECT_EQ(bg.c11, rfc.c11);
        EXPECT_EQ(bg.c13, rfc.c13);
        EXPECT_EQ(bg.c14, rfc.c14);
        EXPECT_EQ(bg.c22, rfc.c22);
        EXPECT_EQ(bg.c23, rfc.c23);
        EXPECT_EQ(bg.c33, rfc.c33);

        const auto block = rtp::local_voip_metrics(s, CodecImpairment{true, 0, 25.1});
        ASSERT_TRUE(block.has_value());
        EXPECT_EQ(block->ssrc, kFarSsrc);
        EXPECT_EQ(block->loss_rate, static_cast<int>(std::min(255.0, std::floor(rfc.loss_count * 256.0 / rfc.expected))));
        EXPECT_EQ(block->discard_rate, 0);
        if (rfc.c11 + rfc.c14 > 0) {
            EXPECT_EQ(block->gap_density, static_cast<int>(rfc.gap_density()));
        }
        if (rfc.c13 > 0) {
            EXPECT_EQ(block->burst_density, static_cast<int>(std::min(255.0, rfc.burst_density())));
            EXPECT_EQ(block->gap_duration_ms, static_cast<int>(rfc.gap_length(20)));
            EXPECT_EQ(block->burst_duration_ms, static_cast<int>(std::max(0.0, rfc.burst_length(20))));
        }
        EXPECT_EQ(block->gmin, 16);
        EXPECT_EQ(block->rx_config, (RxConfig{0, 3, 0}));
        EXPECT_EQ(block->signal_level_dbm0, 127);
        EXPECT_EQ(block->ext_r_factor, 127);
        EXPECT_EQ(block->jb_abs_max_ms, 25 * 20);
        EXPECT_EQ(block->end_system_delay_ms, block->jb_nominal_ms + 20);
    }
}

TEST(VoipMetrics, ReportCarriesTheBlockWhenAgreed) {
    rtp::RtpStreamConfig cfg = config();
    cfg.voip_metrics = true;
    RtpStream s = rtp::new_stream(cfg, 0.5);
    // Far SSRC unknown: no XR at all.
    EXPECT_FALSE(poll(s, at_ms(3000)).xr.has_value());
    EXPECT_FALSE(rtp::local_voip_metrics(s, CodecImpairment{}).has_value());
    feed(s, {7, 8, 9, 10});
    s.round_trip = Duration::from_millis(120);
    const ReadReport r = poll(s, at_ms(6000), 0, CodecImpairment{true, 0, 25.1});
    ASSERT_TRUE(r.xr.has_value());
    ASSERT_TRUE(r.xr->voip_metrics.has_value());
    EXPECT_EQ(r.xr->ssrc, kOurSsrc);
    EXPECT_EQ(*r.xr->voip_metrics, *rtp::local_voip_metrics(s, CodecImpairment{true, 0, 25.1}));
    EXPECT_EQ(r.xr->voip_metrics->round_trip_delay_ms, 120);
    EXPECT_EQ(r.xr->voip_metrics->r_factor, 93);
    // A codec without known impairments leaves the scores unavailable.
    EXPECT_EQ(rtp::local_voip_metrics(s, CodecImpairment{})->mos_cq, 127);
}

}  // namespace
}  // namespace brenvo::rtcp

namespace brenvo::rtcp {
namespace {

using rtp::RtpStream;
using namespace rtp::test;

// --- RTP/AVPF on a stream ---

TEST(RtcpFeedback, EnablingSwitchesToTheAvpfMinimum) {
    RtpStream s = rtp::new_stream(config(64000), 0.5);
    enable_feedback(s, Negotiated{true, std::nullopt, true}, at_ms(300), 0.5);
    EXPECT_TRUE(s.rtcp.avpf);
    ASSERT_TRUE(s.feedback.has_value());
    // Still initial: the first report moves to tp + 1 s x (x + 0.5) / (e - 3/2).
    EXPECT_NEAR(static_cast<double>(s.rtcp.tn.nanos()) / 1e9, 1.0 / 1.218281828459045, 1e-6);
    EXPECT_EQ(s.feedback->scheduler.t_rr_last, at_ms(300));
    EXPECT_EQ(rtp::next_rtcp_deadline(s), s.feedback->scheduler.tn);
    // Enabling again only replaces what was agreed.
    s.feedback->missing = {1, 2};
    enable_feedback(s, Negotiated{false, std::nullopt, false}, at_ms(900), 0.1);
    EXPECT_TRUE(s.feedback->missing.empty());
    EXPECT_EQ(s.feedback->scheduler.t_rr_last, at_ms(300));
}

// 50 octets/s of RTCP: regular reports some seconds apart, so losses go out early.
struct FeedbackPair {
    RtpStream ours = rtp::new_stream(config(50), 0.5);
    RtpStream theirs = [] {
        rtp::RtpStreamConfig c = config(50);
        c.ssrc = kFarSsrc;
        c.remote = addr(20, 6000);
        return rtp::new_stream(c, 0.5);
    }();
    FeedbackPair(bool reduced) {
        enable_feedback(ours, Negotiated{true, std::nullopt, reduced}, at_ms(0), 0.5);
        enable_feedback(theirs, Negotiated{true, std::nullopt, reduced}, at_ms(0), 0.5);
    }
    // Packets from the far end with `gaps` missing.
    void arrive(std::uint16_t from, std::uint16_t to, std::initializer_list<std::uint16_t> gaps, std::uint64_t ms) {
        for (std::uint16_t q = from; q <= to; ++q) {
            if (std::find(gaps.begin(), gaps.end(), q) != gaps.end()) continue;
            auto p = far_packet(q, 160U * q);
            (void)rtp::receive(ours, p, ours.remote, at_ms(ms));
        }
    }
    std::vector<std::uint8_t> poll_ours(Instant now) {
        EXPECT_TRUE(std::holds_alternative<ReportDue>(report_deadline(ours, now, 0.5)));
        std::vector<std::uint8_t> buffer(1500);
        auto r = poll_report(ours, buffer, now, 0, 0.5, CodecImpairment{});
        EXPECT_NE(r.get<PollResult::Written>(), nullptr);
        if (!r.get<PollResult::Written>()) return {};
        buffer.resize(r.get<PollResult::Written>()->length);
        return buffer;
    }
};

std::vector<NackEntry> nacks_in(const std::vector<std::uint8_t>& bytes) {
    std::vector<NackEntry> out;
    for (std::size_t pos = 0; pos + 4 <= bytes.size();) {
        auto packet = parse_packet(ByteView(bytes).subspan(pos));
        if (!packet) break;
        if (const auto* other = std::get_if<OtherPacket>(&packet->body)) {
            if (other->packet_type == 205 && other->count == 1) {
                for (std::size_t k = 8; k + 4 <= other->body.size(); k += 4) {
                    out.push_back({static_cast<std::uint16_t>(other->body[k] << 8 | other->body[k + 1]),
                                   static_cast<std::uint16_t>(other->body[k + 2] << 8 | other->body[k + 3])});
                }
            }
        }
        pos += packet->length;
    }
    return out;
}

TEST(RtcpFeedback, LossesGoOutAsEarlyNacksFirstInACompoundThenAlone) {
    FeedbackPair pair(true);
    pair.arrive(1, 10, {}, 100);
    pair.arrive(11, 20, {13, 14, 17}, 300);
    ASSERT_EQ(pair.ours.feedback->missing, (std::vector<std::uint16_t>{13, 14, 17}));
    ASSERT_TRUE(pair.ours.feedback->scheduler.early_time.has_value());
    const Instant tn = pair.ours.rtcp.tn;

    // No compound has gone out yet: the NACK rides behind an RR and SDES.
    auto first = pair.poll_ours(at_ms(300));
    EXPECT_EQ(nacks_in(first), (std::vector<NackEntry>{{13, 0x0009}}));
    EXPECT_TRUE(validate_received(first, false).has_value());
    EXPECT_EQ(pair.ours.rtcp.tn, tn);  // an early packet leaves the report times
    EXPECT_EQ(pair.ours.feedback->counts.early_packets, 1u);
    EXPECT_EQ(pair.ours.feedback->counts.packets_nacked, 3u);
    EXPECT_TRUE(pair.ours.feedback->full_compound_sent);

    // The far end counts what we asked of it.
    EXPECT_TRUE(receive(pair.theirs, first, addr(20, 6001), at_ms(301), 0).is<ReceiveOutcome::Processed>());
    EXPECT_EQ(pair.theirs.feedback->counts.nacks_received, 1u);
    EXPECT_EQ(pair.theirs.feedback->counts.packets_asked_for, 3u);

    // At the regular report the early slot is back; the next loss goes out early, and
    // now alone in a reduced-size packet.
    const Instant regular = rtp::next_rtcp_deadline(pair.ours);
    auto report = pair.poll_ours(regular);
    EXPECT_TRUE(nacks_in(report).empty());
    pair.arrive(21, 30, {25}, regular.millis() + 10);
    auto second = pair.poll_ours(Instant::from_millis(regular.millis() + 10));
    EXPECT_EQ(second.size(), 16u);
    EXPECT_EQ(nacks_in(second), (std::vector<NackEntry>{{25, 0}}));
    EXPECT_EQ(pair.ours.feedback->counts.reduced_size_packets, 1u);
    EXPECT_TRUE(receive(pair.theirs, second, addr(20, 6001), at_ms(regular.millis() + 11), 0)
                    .is<ReceiveOutcome::ReducedSizeProcessed>());
    EXPECT_EQ(pair.theirs.feedback->counts.nacks_received, 2u);

    // Without agreement a reduced-size packet is refused.
    FeedbackPair strict(false);
    const auto refused = receive(strict.theirs, second, addr(20, 6001), at_ms(1), 0);
    ASSERT_TRUE(refused.is<ReceiveOutcome::InvalidFeedback>());
    EXPECT_TRUE(refused.get<ReceiveOutcome::InvalidFeedback>()->error.get<RtcpReceiveError::ReducedSizeNotAgreed>());
}

TEST(RtcpFeedback, AFailedPollKeepsTheMissingList) {
    FeedbackPair pair(false);
    pair.arrive(1, 10, {}, 100);
    pair.arrive(11, 20, {15}, 300);
    ASSERT_TRUE(std::holds_alternative<ReportDue>(report_deadline(pair.ours, at_ms(300), 0.5)));
    std::vector<std::uint8_t> small(40);
    auto refused = poll_report(pair.ours, small, at_ms(300), 0, 0.5, CodecImpairment{});
    ASSERT_NE(refused.get<ReportError>(), nullptr);
    EXPECT_EQ(*refused.get<ReportError>(), ReportError(ReportError::BufferTooSmall{8 + 24 + 24 + 16}));
    EXPECT_EQ(pair.ours.feedback->missing, (std::vector<std::uint16_t>{15}));
    EXPECT_EQ(pair.ours.feedback->counts.early_packets, 0u);
    auto sent = pair.poll_ours(at_ms(301));
    EXPECT_EQ(nacks_in(sent), (std::vector<NackEntry>{{15, 0}}));
}

TEST(RtcpFeedback, RestartClearsTheTracker) {
    FeedbackPair pair(false);
    pair.arrive(1, 10, {5}, 100);
    ASSERT_FALSE(pair.ours.feedback->missing.empty());
    rtp::reset_receive(pair.ours);
    EXPECT_TRUE(pair.ours.feedback->missing.empty());
    EXPECT_FALSE(pair.ours.feedback->last_sequence.has_value());
}

}  // namespace
}  // namespace brenvo::rtcp
