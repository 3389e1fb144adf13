// The RTP stream: sequence validation against RFC 3550 A.1's reference code, jitter
// against A.8, the address latch, SSRC changes, sending with the marker and SRTP.
#include "rtp/stream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "rtp/rtcp.h"
#include "rtp/telephone_event.h"
#include "srtp/srtp_fixture.h"
#include "stream_fixture.h"

namespace brenvo::rtp {
namespace {

using namespace test;
using Outcome = ReceiveOutcome;

// --- RFC 3550 appendix A.1, the reference code ---

constexpr std::uint32_t RTP_SEQ_MOD = 1 << 16;

// State of the reference receiver. cycles grows in steps of 65536, not by one per wrap, and
// bad_seq is wider than a sequence number so that it can hold a value no packet matches.
struct RfcSource {
    std::uint16_t max_seq;
    std::uint32_t cycles;
    std::uint32_t base_seq;
    std::uint32_t bad_seq;
    std::uint32_t probation;
    std::uint32_t received;
};

// Restarts the counting at seq but leaves probation alone, so a caller that wants a probation
// period has to set it afterwards.
void init_seq(RfcSource* s, std::uint16_t seq) {
    s->base_seq = seq;
    s->max_seq = seq;
    s->bad_seq = RTP_SEQ_MOD + 1; /* so seq == bad_seq is false */
    s->cycles = 0;
    s->received = 0;
}

// Returns 1 for a packet that counts as valid and 0 for one held back, either in probation or as
// the first packet of a jump.
int update_seq(RfcSource* s, std::uint16_t seq) {
    // The distance forward modulo 65536: 0 after 65535 gives 1, and a packet 99 behind gives
    // 65437. One unsigned number thus separates small gaps, large jumps and reordering.
    std::uint16_t udelta = static_cast<std::uint16_t>(seq - s->max_seq);
    const int MAX_DROPOUT = 3000;
    const int MAX_MISORDER = 100;
    const int MIN_SEQUENTIAL = 2;

    if (s->probation) {
        /* packet is in sequence; compared modulo 2^16 (the printed code's int
           promotion never accepts 0 after 65535) */
        if (seq == static_cast<std::uint16_t>(s->max_seq + 1)) {
            s->probation--;
            s->max_seq = seq;
            if (s->probation == 0) {
                // The packet that ends probation becomes the base, so the packets before it are
                // never counted in received.
                init_seq(s, seq);
                s->received++;
                return 1;
            }
        } else {
            // The packet that broke the run is itself the first of a new one, so only one more in
            // sequence is needed. With 10, 12, 13 the 12 sets this to 1 and the 13 ends probation.
            s->probation = MIN_SEQUENTIAL - 1;
            s->max_seq = seq;
        }
        return 0;
    } else if (udelta < MAX_DROPOUT) {
        /* in order, with permissible gap */
        if (seq < s->max_seq) {
            // Within a permitted gap, a number lower than the highest can only mean a wrap: 65535
            // followed by 0 adds one cycle.
            s->cycles += RTP_SEQ_MOD;
        }
        s->max_seq = seq;
    } else if (udelta <= RTP_SEQ_MOD - MAX_MISORDER) {
        /* the sequence number made a very large jump */
        if (seq == s->bad_seq) {
            // A second packet that continues the jump is taken as a restarted sender. received
            // goes to 0 here and the shared increment below makes it 1.
            init_seq(s, seq);
        } else {
            // Remembers which number would confirm the jump. The mask wraps it, so a jump to 65535
            // waits for 0.
            s->bad_seq = (seq + 1) & (RTP_SEQ_MOD - 1);
            return 0;
        }
    } else {
        /* duplicate or reordered packet */
    }
    // Duplicates and reordered packets reach this line too, so received counts them although
    // max_seq stays where it was.
    s->received++;
    return 1;
}

// A first packet starts the source as section A.1 says, then goes through update_seq.
struct RfcReceiver {
    bool started = false;
    RfcSource s{};
    int packet(std::uint16_t seq) {
        if (!started) {
            started = true;
            init_seq(&s, seq);
            // Placing max_seq one below makes the first packet count as in sequence. It takes
            // probation from 2 to 1, and the next consecutive packet ends it.
            s.max_seq = static_cast<std::uint16_t>(seq - 1);
            s.probation = 2;
        }
        return update_seq(&s, seq);
    }
};

// The cast wraps the numbers: from 65500, 80 packets run to 65535 and then from 0 to 43.
std::vector<std::uint16_t> run_of(std::uint16_t from, int n) {
    std::vector<std::uint16_t> out;
    for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint16_t>(from + i));
    return out;
}

// Both operands are std types, so argument-dependent lookup would search only std. The operator is
// found because its callers sit in this same namespace.
std::vector<std::uint16_t> operator+(std::vector<std::uint16_t> a, const std::vector<std::uint16_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(StreamSequence, MatchesTheReferenceCodeOverArrivalPatterns) {
    struct Pattern {
        const char* name;
        std::vector<std::uint16_t> seqs;
    };
    // Several patterns sit on either side of a limit. After 3000 to 3119, 3019 lies 100 behind,
    // giving a distance of 65436 and so a jump, which 3020 then confirms. 3020 alone lies 99
    // behind and is only reordered. After 104, 3104 is a jump of 3000, while 3103 is a permitted
    // gap of 2999.
    const std::vector<Pattern> patterns = {
        {"in order", run_of(1000, 50)},
        {"wrapping", run_of(65500, 80)},
        {"probation across the wrap", run_of(65535, 5)},
        {"probation broken, then restarted", std::vector<std::uint16_t>{10, 12, 13, 14} + run_of(15, 5)},
        {"reordered within 100", run_of(2000, 10) + std::vector<std::uint16_t>{2005, 2001, 1950, 1910, 2010}},
        {"exactly 100 behind is a jump", run_of(3000, 120) + std::vector<std::uint16_t>{3019, 3020, 3120}},
        {"99 behind is reordered", run_of(3000, 120) + std::vector<std::uint16_t>{3020, 3120}},
        {"a single jump is held back", run_of(500, 10) + std::vector<std::uint16_t>{9000} + run_of(510, 5)},
        {"two in a row after a jump restart", run_of(500, 10) + run_of(9000, 6)},
        {"jump of exactly 3000", run_of(100, 5) + std::vector<std::uint16_t>{3104, 3105, 3106}},
        {"gap of 2999", run_of(100, 5) + std::vector<std::uint16_t>{3103, 3104}},
        {"duplicates", std::vector<std::uint16_t>{7, 8, 8, 9, 9, 9, 10}},
        {"wrap with reordering at the edge", run_of(65530, 6) + std::vector<std::uint16_t>{1, 0, 65535, 2, 3}},
        {"restart across the wrap", run_of(40000, 5) + std::vector<std::uint16_t>{65535, 0, 1}},
    };
    for (const auto& p : patterns) {
        SCOPED_TRACE(p.name);
        // Each pattern gets a new stream and a new reference, and both see the same numbers in the
        // same order. The comparison runs after every packet, so a mismatch is reported at the
        // packet that caused it.
        RtpStream s = new_stream(config(), 0.5);
        RfcReceiver rfc;
        std::uint64_t t = 1000;
        for (std::size_t i = 0; i < p.seqs.size(); ++i) {
            const std::uint16_t seq = p.seqs[i];
            SCOPED_TRACE(testing::Message() << "packet " << i << " seq " << seq);
            auto packet = far_packet(seq, 160U * seq);
            const Outcome out = receive(s, packet, s.remote, at_ms(t += 20));
            const int valid = rfc.packet(seq);
            // Duplicate and Late count as used, because the reference returns 1 for repeated and
            // reordered packets as well. The second 8 in the duplicates pattern is such a case.
            const bool used = !out.is<Outcome::Probation>() && !out.is<Outcome::SequenceJump>();
            EXPECT_EQ(used, valid == 1);
            if (!used) {
                // Tells the two refusals apart: probation still running in the reference must show
                // as Probation, otherwise the packet must have been a SequenceJump.
                EXPECT_EQ(out.is<Outcome::Probation>(), rfc.s.probation > 0);
            }
            // During probation the reference uses max_seq as scratch space and has no final base
            // yet, so the counters are compared only once it is over.
            if (rfc.s.probation == 0) {
                EXPECT_EQ(s.seq.received, rfc.s.received);
                // The stream counts wraps while the reference adds 65536 for each, hence the
                // factor. Widening first keeps the product from overflowing.
                EXPECT_EQ(std::uint64_t{s.seq.cycles} * 65536, rfc.s.cycles);
                EXPECT_EQ(s.seq.highest, rfc.s.max_seq);
                EXPECT_EQ(s.seq.base, rfc.s.base_seq);
                // The reference marks "no jump pending" with 65537, the stream with an empty
                // optional. A value up to 0xFFFF is a real sequence number being waited for.
                EXPECT_EQ(s.seq.bad_sequence.has_value(), rfc.s.bad_seq <= 0xFFFF);
                if (s.seq.bad_sequence) {
                    EXPECT_EQ(*s.seq.bad_sequence, rfc.s.bad_seq);
                }
            }
        }
    }
}

TEST(StreamSequence, RestartResetsPlayoutAndReports) {
    RtpStream s = new_stream(config(), 0.5);
    std::uint64_t t = 0;
    for (std::uint16_t q = 100; q < 110; ++q) {
        auto p = far_packet(q, 160U * q);
        (void)receive(s, p, s.remote, at_ms(t += 20));
    }
    // Planted values that no packet here would produce, so that the restart has something visible
    // to clear.
    s.held_sr_ntp = 42;
    s.held_sr_arrival = 43;
    s.expected_prior = 5;
    EXPECT_GT(s.playout.held(), 0);
    // The first packet after the jump is only held back, so the frames already buffered must
    // survive it.
    auto jump = far_packet(20000, 0);
    EXPECT_TRUE(receive(s, jump, s.remote, at_ms(t += 20)).is<Outcome::SequenceJump>());
    EXPECT_GT(s.playout.held(), 0);
    auto next = far_packet(20001, 160);
    EXPECT_TRUE(receive(s, next, s.remote, at_ms(t += 20)).is<Outcome::Accepted>());
    // Only 20001 is buffered: the old frames are gone, and 20000 was refused when it arrived and
    // is not recovered. The base and the received count start from 20001 for the same reason.
    EXPECT_EQ(s.playout.held(), 1);
    EXPECT_FALSE(s.held_sr_ntp.has_value());
    EXPECT_EQ(s.expected_prior, 0u);
    EXPECT_EQ(s.seq.base, 20001);
    EXPECT_EQ(s.seq.received, 1u);
}

// --- RFC 3550 appendix A.8 ---

// Arrival in timestamp units computed without a 128-bit product: whole seconds and
// the remainder apart.
std::uint32_t arrival_units(std::uint64_t ns, std::uint32_t rate) {
    // Splitting gives the exact result, since whole seconds times rate is an integer and only the
    // remainder needs rounding down. part stays below 10^9, so its product with a 32-bit rate fits
    // in 64 bits. At 8000 Hz, 1.02 s gives 8000 + 160 = 8160.
    const std::uint64_t whole = ns / 1'000'000'000ULL, part = ns % 1'000'000'000ULL;
    return static_cast<std::uint32_t>(whole * rate + part * rate / 1'000'000'000ULL);
}

TEST(StreamJitter, MatchesTheReferenceOverArrivalPatterns) {
    constexpr std::uint64_t kDay = 86'400'000'000'000ULL;
    struct Pattern {
        const char* name;
        std::uint32_t rate;
        std::uint64_t start_ns;
        std::uint32_t first_ts;
        std::vector<std::int64_t> delays_us;  // network delay of each packet
    };
    // In the last pattern packet 1 arrives at 20.25 ms, or 162 units, with timestamp 161, so its
    // transit is 1. Packet 2 arrives at 320 with timestamp 321, so its transit is 2^32 - 1. The
    // true difference is 2 units, not almost 2^32.
    const std::vector<Pattern> patterns = {
        {"steady", 8000, 1'000'000'000, 0, {0, 0, 0, 0, 0, 0}},
        {"alternating 10 ms", 8000, 1'000'000'000, 5000, {0, 10000, 0, 10000, 0, 10000, 0, 10000}},
        {"one late packet", 8000, 3'000'000'000, 77, {2000, 2000, 2000, 45000, 2000, 2000, 2000, 2000, 2000}},
        {"ramp", 16000, 500'000'000, 1, {0, 1000, 2000, 3000, 4000, 5000, 6000, 7000}},
        // Ten days of uptime at 48 kHz: ns x rate overflows 64 bits.
        {"ten days at 48 kHz", 48000, 10 * kDay, 1234, {0, 0, 3000, 0, 0, 500, 0}},
        // The transit sits just below 2^32 and crosses it.
        {"transit across the wrap", 8000, 0, 1, {0, 250, 0, 250, 500, 0}},
    };
    for (const auto& p : patterns) {
        SCOPED_TRACE(p.name);
        RtpStreamConfig cfg = config();
        cfg.clock_rate = p.rate;
        RtpStream s = new_stream(cfg, 0.5);
        int rfc_transit = 0;
        std::uint32_t rfc_jitter = 0;
        bool rfc_have = false;
        double rfc_float = 0;
        // Packets are sent 20 ms apart, a fiftieth of a second, so at 8000 Hz each timestamp
        // advances by 160.
        const std::uint32_t step = p.rate / 50;
        for (std::size_t i = 0; i < p.delays_us.size(); ++i) {
            const auto seq = static_cast<std::uint16_t>(100 + i);
            const std::uint32_t ts = p.first_ts + static_cast<std::uint32_t>(i) * step;
            const std::uint64_t ns = p.start_ns + i * 20'000'000ULL + static_cast<std::uint64_t>(p.delays_us[i]) * 1000;
            auto packet = far_packet(seq, ts);
            const Outcome out = receive(s, packet, s.remote, Instant::from_nanos(ns));
            // The probation packet is left out of the reference too, so the first transit on both
            // sides is that of packet 1 and the first difference comes with packet 2.
            if (i == 0) {
                ASSERT_TRUE(out.is<Outcome::Probation>());
                continue;
            }
            ASSERT_TRUE(out.is<Outcome::Accepted>());
            // The reference, integer form, on packets the stream used.
            const std::uint32_t arrival = arrival_units(ns, p.rate);
            const int transit = static_cast<int>(arrival - ts);
            if (rfc_have) {
                // Subtracting as unsigned keeps the result defined when the two transits lie on
                // opposite ends of the int range. The cast back gives the short signed distance.
                int d = static_cast<int>(static_cast<std::uint32_t>(transit) - static_cast<std::uint32_t>(rfc_transit));
                if (d < 0) d = -d;
                // The integer estimate is held at 16 times its value, and the 8 rounds the shift.
                // With 10 ms alternating at 8000 Hz, d is 80: the first step gives 80, or 5 units,
                // and the second gives 80 + 80 - 5 = 155, or about 9.7 units.
                rfc_jitter += static_cast<std::uint32_t>(d) - ((rfc_jitter + 8) >> 4);
                rfc_float += (1. / 16.) * (static_cast<double>(d) - rfc_float);
            }
            rfc_transit = transit;
            rfc_have = true;
            EXPECT_EQ(s.jitter, rfc_jitter) << "packet " << i;
            // Rounding in the integer form may drift from the floating-point one, so one timestamp
            // unit of difference is allowed.
            EXPECT_NEAR(s.jitter / 16.0, rfc_float, 1.0) << "packet " << i;
            // The playout buffer measures the same arrivals with the same clock.
            EXPECT_EQ(receive_statistics(s).jitter.nanos(),
                      static_cast<std::int64_t>(std::uint64_t{s.jitter / 16} * 1'000'000'000ULL / p.rate));
        }
        // A fixed bound that does not come from the reference, so an error shared by both
        // calculations would still show. In the ten-day pattern a 3 ms delay is 144 units, and the
        // estimate peaks at 279 / 16, about 17.
        if (std::string(p.name) == "steady" || std::string(p.name) == "ten days at 48 kHz") {
            EXPECT_LT(s.jitter / 16, 20u);
        }
    }
}

// A codec change to another RTP clock: the far end's timestamps are in the new units from
// then on, and the transit they give is compared with transits in those units only.
TEST(StreamJitter, AClockChangeComparesTransitsInTheNewUnits) {
    struct Case {
        std::uint32_t from;
        std::uint32_t to;
        std::uint32_t new_first_ts;
    };
    // The new first timestamps have no relation to the old ones, so a transit carried over from
    // before the change would differ wildly from the next one.
    const std::vector<Case> cases = {{8000, 48000, 0x12345678}, {48000, 8000, 77}, {8000, 16000, 0xFFFFF000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " to " + std::to_string(c.to));
        RtpStreamConfig cfg = config();
        cfg.clock_rate = c.from;
        RtpStream s = new_stream(cfg, 0.5);
        std::uint64_t ms = 1000;
        std::uint16_t seq = 100;
        // Alternating 0 and 4 ms of network delay.
        const auto delay_ns = [](std::uint16_t q) { return q % 2 ? 4'000'000ULL : 0ULL; };
        // Each accepted packet differs from the one before by 4 ms of transit, so the estimate
        // climbs towards 4 ms without reaching it. The first packet is spent on probation.
        for (std::uint32_t i = 0; i < 20; ++i, ms += 20, ++seq) {
            auto p = far_packet(seq, 3000U + i * (c.from / 50));
            (void)receive(s, p, s.remote, Instant::from_nanos(ms * 1'000'000 + delay_ns(seq)));
        }
        const double before = s.jitter / 16.0 / c.from;  // seconds

        // Only the clock rate changes. The remote address stays the same, so this is no readdress,
        // and the sequence numbers below simply carry on.
        StreamSettings settings{s.remote, s.accepted, PlayoutConfig{}, c.to, true, kPcmu};
        reconfigure(s, settings);
        for (std::uint32_t i = 0; i < 4; ++i, ms += 20, ++seq) {
            auto p = far_packet(seq, c.new_first_ts + i * (c.to / 50));
            // Accepted from the very first packet shows that a new clock does not send the stream
            // back into probation.
            ASSERT_TRUE(receive(s, p, s.remote, Instant::from_nanos(ms * 1'000'000 + delay_ns(seq)))
                            .is<Outcome::Accepted>());
        }
        // The same 4 ms of variation before and after: the estimate stays about what it
        // was, in seconds, and well under a frame.
        const double after = s.jitter / 16.0 / c.to;
        // Comparing in seconds is what makes the two rates comparable. One transit difference
        // taken across the change would push the estimate far past this limit.
        EXPECT_LT(after, 0.004);
        EXPECT_NEAR(after, before, 0.001);
    }
}

TEST(StreamJitter, TimestampUnitsUse128Bits) {
    constexpr std::uint64_t kDay = 86'400'000'000'000ULL;
    // The larger instants overflow 64 bits when multiplied by a rate, for instance 400 days at
    // 8000 Hz. 999'999'999 ns checks rounding down: at 8000 Hz it must give 7999, not 8000.
    const std::vector<std::uint64_t> instants = {0, 999'999'999, 5 * kDay + 123'456'789, 400 * kDay, ~std::uint64_t{0}};
    for (std::uint64_t ns : instants) {
        for (std::uint32_t rate : {8000U, 16000U, 48000U, 90000U}) {
            EXPECT_EQ(rtp_units(Instant::from_nanos(ns), rate), arrival_units(ns, rate)) << ns << " at " << rate;
        }
    }
}

// --- addresses and SSRCs ---

TEST(StreamAddresses, LatchAndReaddress) {
    RtpStream s = new_stream(config(), 0.5);
    auto p1 = far_packet(1, 160);
    EXPECT_TRUE(receive(s, p1, addr(10, 4000), at_ms(20)).is<Outcome::Probation>());
    EXPECT_EQ(s.rtp_source, addr(10, 4000));
    // Once latched, another source is refused before anything else is looked at.
    auto stray = far_packet(2, 320);
    // Only the port differs, so the latch has to compare the whole socket address and not just the
    // host.
    EXPECT_TRUE(receive(s, stray, addr(10, 4002), at_ms(40)).is<Outcome::WrongSource>());
    // The same sequence number as the stray is still accepted, which shows that the refused packet
    // left no trace in the sequence state.
    auto p2 = far_packet(2, 320);
    EXPECT_TRUE(receive(s, p2, addr(10, 4000), at_ms(40)).is<Outcome::Accepted>());

    // Readdressed: 24 datagrams from the old address are taken without latching, the
    // 25th latches it.
    set_remote_address(s, addr(30, 7000));
    EXPECT_EQ(s.previous_remote, addr(10, 4000));
    EXPECT_FALSE(s.rtp_source.has_value());
    // Sequence numbers 3 to 26 carry on from the 2 received before the readdress, so packets from
    // the old address need no new probation.
    for (std::uint16_t i = 0; i < 24; ++i) {
        auto p = far_packet(static_cast<std::uint16_t>(3 + i), 160U * (3 + i));
        EXPECT_TRUE(receive(s, p, addr(10, 4000), at_ms(60 + 20 * i)).is<Outcome::Accepted>());
        EXPECT_FALSE(s.rtp_source.has_value());
    }
    // The old address wins here because nothing came from the new one in the meantime. Once it is
    // latched there is no previous address left to tolerate.
    auto p25 = far_packet(27, 160U * 27);
    EXPECT_TRUE(receive(s, p25, addr(10, 4000), at_ms(600)).is<Outcome::Accepted>());
    EXPECT_EQ(s.rtp_source, addr(10, 4000));
    EXPECT_FALSE(s.previous_remote.has_value());

    // Readdressing to where packets already come from leaves no previous address.
    set_remote_address(s, addr(10, 4000));
    EXPECT_FALSE(s.previous_remote.has_value());
}

TEST(StreamAddresses, NewSourceAfterReaddressWithAnotherSsrcStartsAfresh) {
    RtpStream s = new_stream(config(), 0.5);
    for (std::uint16_t q = 1; q < 4; ++q) {
        auto p = far_packet(q, 160U * q);
        (void)receive(s, p, addr(10, 4000), at_ms(20 * q));
    }
    set_remote_address(s, addr(30, 7000));
    // Accepted from the previous address without latching it, which leaves the new address free to
    // latch below.
    auto old = far_packet(4, 640);
    EXPECT_TRUE(receive(s, old, addr(10, 4000), at_ms(100)).is<Outcome::Accepted>());
    // The far end's SSRC is still the one learned before the readdress, so a new SSRC
    // at the new address is not reset against.
    auto fresh = far_packet(500, 0, 0x12345678);
    EXPECT_TRUE(receive(s, fresh, addr(30, 7000), at_ms(120)).is<Outcome::SsrcMismatch>());
    // The address latches although the packet's SSRC was refused, so the two decisions are
    // separate.
    EXPECT_EQ(s.rtp_source, addr(30, 7000));

    // Learned while datagrams came from the previous address: a different SSRC at the
    // new address resets the receive side and is learned instead.
    RtpStream t = new_stream(config(), 0.5);
    // The fields are set by hand before any packet, because the SSRC must be learned for the first
    // time from the previous address. In the case above it was known before the readdress.
    t.remote = addr(30, 7000);
    t.previous_remote = addr(10, 4000);
    auto from_old = far_packet(1, 160);
    EXPECT_TRUE(receive(t, from_old, addr(10, 4000), at_ms(20)).is<Outcome::Probation>());
    EXPECT_TRUE(t.ssrc_from_previous);
    auto from_new = far_packet(900, 0, 0x12345678);
    // Probation instead of SsrcMismatch shows that the new SSRC was taken over and its sequence
    // started again at 900.
    EXPECT_TRUE(receive(t, from_new, addr(30, 7000), at_ms(40)).is<Outcome::Probation>());
    EXPECT_EQ(t.far_ssrc, 0x12345678u);
}

TEST(StreamSsrc, NewSsrcAdoptedOnItsThirdConsecutivePacket) {
    RtpStream s = new_stream(config(), 0.5);
    std::uint64_t t = 0;
    for (std::uint16_t q = 1; q < 5; ++q) {
        auto p = far_packet(q, 160U * q);
        (void)receive(s, p, s.remote, at_ms(t += 20));
    }
    constexpr std::uint32_t kNew = 0x0BADCAFE;
    // From another address: mismatch, and the candidate is not touched.
    s.follow_source = false;
    auto a = far_packet(700, 0, kNew);
    EXPECT_TRUE(receive(s, a, s.remote, at_ms(t += 20)).is<Outcome::SsrcMismatch>());
    ASSERT_TRUE(s.candidate.has_value());
    EXPECT_EQ(s.candidate->count, 1);
    auto b = far_packet(702, 0, kNew);  // does not continue: a new candidate
    // Comparing the whole outcome also checks that it names the refused SSRC, which the is<>
    // checks do not.
    EXPECT_EQ(receive(s, b, s.remote, at_ms(t += 20)), Outcome(Outcome::SsrcMismatch{kNew}));
    EXPECT_EQ(s.candidate->count, 1);
    auto c = far_packet(703, 0, kNew);
    EXPECT_TRUE(receive(s, c, s.remote, at_ms(t += 20)).is<Outcome::SsrcMismatch>());
    EXPECT_EQ(s.candidate->count, 2);
    // The third in sequence is adopted and starts probation under the new SSRC.
    auto d = far_packet(704, 0, kNew);
    // 702, 703 and 704 make up the run; 700 does not count since 701 never came. Adoption restarts
    // the sequence, so 704 is used up by probation and 705 is the first packet accepted.
    EXPECT_TRUE(receive(s, d, s.remote, at_ms(t += 20)).is<Outcome::Probation>());
    EXPECT_EQ(s.far_ssrc, kNew);
    EXPECT_FALSE(s.candidate.has_value());
    auto e = far_packet(705, 160, kNew);
    EXPECT_TRUE(receive(s, e, s.remote, at_ms(t += 20)).is<Outcome::Accepted>());
    // The old SSRC is now the stranger.
    auto old = far_packet(5, 800);
    // Sequence number 5 would have continued the old source exactly, so the SSRC alone is the
    // reason for the refusal.
    EXPECT_TRUE(receive(s, old, s.remote, at_ms(t += 20)).is<Outcome::SsrcMismatch>());
}

TEST(StreamReceive, RefusalsAreToldApart) {
    RtpStream s = new_stream(config(), 0.5);
    auto wrong_pt = far_packet(1, 0, kFarSsrc, 8);
    // The configuration accepts payload types 0 and 101 only, and the outcome carries the type
    // that was refused.
    EXPECT_EQ(receive(s, wrong_pt, s.remote, at_ms(1)), Outcome(Outcome::PayloadTypeNotAccepted{8}));
    std::vector<std::uint8_t> short_packet = {0x80, 0, 0, 1};
    EXPECT_EQ(receive(s, short_packet, s.remote, at_ms(1)),
              Outcome(Outcome::Malformed{RtpHeaderError::TooShort{4}}));
    // Neither refusal latched the source or learned the SSRC.
    EXPECT_FALSE(s.rtp_source.has_value());
    EXPECT_FALSE(s.far_ssrc.has_value());

    // Duplicate and late come from the playout buffer.
    for (std::uint16_t q = 10; q < 14; ++q) {
        // 10 goes to probation, so the buffer receives 11, 12 and 13. The duplicate below
        // therefore has to repeat one of those three.
        auto p = far_packet(q, 160U * q);
        (void)receive(s, p, s.remote, at_ms(20 * q));
    }
    auto dup = far_packet(13, 160U * 13);
    EXPECT_TRUE(receive(s, dup, s.remote, at_ms(300)).is<Outcome::Duplicate>());
    // Four pulls move playout past 11, so the same number now comes back as Late, while before the
    // pulls 13 was reported as Duplicate.
    for (int i = 0; i < 4; ++i) (void)pull_frame(s, false);
    auto late = far_packet(11, 160U * 11);
    EXPECT_TRUE(receive(s, late, s.remote, at_ms(320)).is<Outcome::Late>());

    RtpStream waiting = new_stream_awaiting_keys(config(), 0.5, 1);
    // The packet is well formed and comes from the expected address, so the missing keys are the
    // only ground for refusing it.
    auto p = far_packet(1, 0);
    EXPECT_TRUE(receive(waiting, p, waiting.remote, at_ms(1)).is<Outcome::NotKeyed>());
}

TEST(StreamReceive, FirstPacketIsNeverPlayedTheSecondIs) {
    RtpStream s = new_stream(config(), 0.5);
    auto p1 = far_packet(1, 160);
    EXPECT_TRUE(receive(s, p1, s.remote, at_ms(20)).is<Outcome::Probation>());
    EXPECT_EQ(s.playout.held(), 0);
    // The only member so far is this stream itself. The far end joins with its first accepted
    // packet and is then counted as a sender too.
    EXPECT_EQ(s.rtcp.members, 1u);
    auto p2 = far_packet(2, 320);
    EXPECT_TRUE(receive(s, p2, s.remote, at_ms(40)).is<Outcome::Accepted>());
    EXPECT_EQ(s.playout.held(), 1);
    EXPECT_EQ(s.rtcp.members, 2u);
    EXPECT_EQ(s.rtcp.senders, 1u);
    EXPECT_EQ(peek_next_payload(s), std::nullopt);  // not playing yet
    auto p3 = far_packet(3, 480);
    (void)receive(s, p3, s.remote, at_ms(60));
    const PlayoutDecision d = pull_frame(s, false);
    ASSERT_EQ(d.kind, PlayoutDecision::Kind::Packet);
    // Playout begins with 2, as the probation packet was never buffered. The received count below
    // is 2 for the same reason, although three packets arrived.
    EXPECT_EQ(d.packet.sequence, 2);
    const auto next = peek_next_payload(s);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->sequence, 3);
    EXPECT_EQ(receive_statistics(s).received, 2u);
}

// --- sending ---

TEST(StreamSend, MarkerStartsEachTalkspurt) {
    RtpStream s = new_stream(config(), 0.5);
    const std::vector<std::uint8_t> voice(160, 0x7F);
    // Exactly 12 bytes of header and 160 of payload, so any extra output would not fit.
    std::vector<std::uint8_t> buffer(172);
    auto send = [&] {
        auto n = send_payload(s, voice, 160, buffer);
        EXPECT_TRUE(n.has_value());
        return *parse_header(buffer);
    };
    RtpHeader h = send();
    EXPECT_TRUE(h.marker);
    EXPECT_EQ(h.sequence, 0xFFFF);
    EXPECT_EQ(h.timestamp, 16000u);
    EXPECT_EQ(h.ssrc, kOurSsrc);
    h = send();
    EXPECT_FALSE(h.marker);
    // The configured first sequence number is 0xFFFF, so the second packet already tests the wrap
    // to 0.
    EXPECT_EQ(h.sequence, 0);
    EXPECT_EQ(h.timestamp, 16160u);

    // The payload type changes from 0 to 8. That alone must bring the marker back on the next
    // packet, and only on that one.
    StreamSettings settings{s.remote, s.accepted, PlayoutConfig{}, 8000, true, 8};
    reconfigure(s, settings);
    h = send();
    EXPECT_TRUE(h.marker);
    EXPECT_EQ(h.payload_type, 8);
    EXPECT_FALSE(send().marker);

    std::array<std::uint8_t, 16> event_buffer{};
    // Four voice packets have moved the timestamp from 16000 to 16640, where the event starts. Its
    // duration of 320 puts the next voice packet at 16960, and voice after an event counts as a
    // new talkspurt with its marker set.
    ASSERT_TRUE(send_telephone_event(s, TelephoneEvent{16640, 320, 1, 10, true, false}, 101, event_buffer).has_value());
    h = send();
    EXPECT_TRUE(h.marker);
    EXPECT_EQ(h.timestamp, 16960u);

    // Without the marker in use, no packet carries it.
    settings.marker_used = false;
    reconfigure(s, settings);
    EXPECT_FALSE(send().marker);
    // Six voice packets and one event were sent. Octets count payload without headers: 160 for
    // each voice packet and 4 for the event.
    EXPECT_EQ(s.packets_sent, 7u);
    EXPECT_EQ(s.octets_sent, 6u * 160 + 4);
    EXPECT_EQ(s.rtcp.senders, 1u);
}

TEST(StreamSend, RefusalsLeaveTheStreamUnchanged) {
    const std::vector<std::uint8_t> voice(160, 0x7F);
    RtpStream waiting = new_stream_awaiting_keys(config(), 0.5, 4);
    std::vector<std::uint8_t> buffer(300);
    EXPECT_EQ(send_payload(waiting, voice, 160, buffer).error(), SendError(SendError::NotKeyed{}));
    // The sequence number, timestamp and pending marker must still be unused, so that the first
    // packet really sent starts the stream as configured.
    EXPECT_EQ(waiting.next_sequence, 0xFFFF);
    EXPECT_EQ(waiting.next_timestamp, 16000u);
    EXPECT_TRUE(waiting.marker_pending);

    RtpStream s = new_stream(config(), 0.5);
    // One byte short of the 172 needed; the error reports the needed size first and then the given
    // one.
    std::vector<std::uint8_t> small(171);
    EXPECT_EQ(send_payload(s, voice, 160, small).error(), SendError(SendError::BufferTooSmall{172, 171}));
    // A payload type has seven bits in the header, so 200 can't be written. The buffer is large
    // enough here, which leaves the type as the only reason to fail.
    s.payload_type = 200;
    EXPECT_EQ(send_payload(s, voice, 160, buffer).error(),
              SendError(SendError::Header{RtpWriteError::PayloadTypeTooLarge{200}}));
    EXPECT_EQ(s.next_sequence, 0xFFFF);
    EXPECT_EQ(s.packets_sent, 0u);
    EXPECT_FALSE(s.rtcp.we_sent);
    EXPECT_TRUE(s.marker_pending);
}

TEST(StreamSrtp, KeyedStreamsTalkAndRefuseWhatFailsAuthentication) {
    for (const auto suite : srtp::test::kAllSuites) {
        SCOPED_TRACE(static_cast<int>(suite));
        const auto params = srtp::test::params_for(suite);
        // Both loopback sessions use the same seed, so what a sends under its outbound key matches
        // the inbound key of b.
        RtpStream a = new_stream_with_session(config(), 0.5, srtp::test::loopback(params));
        RtpStream b = new_stream_awaiting_keys(config(), 0.5, 2);
        EXPECT_TRUE(install_srtp(b, srtp::test::loopback(params)));
        // A second install is refused: the stream is keyed already.
        EXPECT_FALSE(install_srtp(b, srtp::test::loopback(params, 9)));

        const std::vector<std::uint8_t> voice(160, 0x11);
        const std::size_t trailer = srtp::rtp_trailer_length(params);
        EXPECT_EQ(rtp_trailer_length(a), trailer);
        // One byte less than packet plus trailer. The send must fail before the three real ones,
        // whose first packet still has to be the start of the sequence for b.
        std::vector<std::uint8_t> buffer(172 + trailer - 1);
        EXPECT_TRUE(send_payload(a, voice, 160, buffer).error().get<SendError::BufferTooSmall>());
        for (std::uint16_t i = 0; i < 3; ++i) {
            buffer.assign(172 + trailer, 0);
            auto n = send_payload(a, voice, 160, buffer);
            ASSERT_TRUE(n.has_value()) << n.error().describe();
            ASSERT_EQ(*n, 172 + trailer);
            const Outcome out = receive(b, buffer, b.remote, at_ms(20 * (i + 1)));
            // Even the packet spent on probation has to pass SRTP first, as otherwise it would
            // come back as SrtpRefused.
            EXPECT_TRUE(i == 0 ? out.is<Outcome::Probation>() : out.is<Outcome::Accepted>());
        }
        buffer[20] ^= 1;  // a replay with a flipped payload bit
        EXPECT_TRUE(receive(b, buffer, b.remote, at_ms(100)).is<Outcome::SrtpRefused>());
    }
    // A plain stream offered a session drops it.
    RtpStream plain = new_stream(config(), 0.5);
    EXPECT_FALSE(install_srtp(plain, srtp::test::loopback(srtp::test::params_for(srtp::SrtpSuite::AesCm80))));
    // The refused session must not replace the plain media state, or the stream would start to
    // encrypt.
    EXPECT_TRUE(std::holds_alternative<PlainMedia>(plain.srtp));
}

TEST(StreamSrtp, PeerCannotSwitchAuthenticationOff) {
    // Parameters as a peer's UNAUTHENTICATED_SRTP would leave them.
    srtp::SrtpParams params = srtp::test::params_for(srtp::SrtpSuite::AesCm80);
    params.authenticate_srtp = false;
    RtpStream s = new_stream_with_session(config(), 0.5, srtp::test::loopback(params));
    // The 10 bytes are the 80-bit tag of this suite. They are reserved although the parameters say
    // otherwise, because the stream turns authentication back on when it takes the session. The
    // packet below is thus 12 + 160 + 10 = 182 bytes.
    EXPECT_EQ(rtp_trailer_length(s), 10u);
    const std::vector<std::uint8_t> voice(160, 0x11);
    std::vector<std::uint8_t> buffer(182);
    auto n = send_payload(s, voice, 160, buffer);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, 182u);

    // A sender that really does leave authentication off is refused by the stream.
    srtp::SrtpSession unauthenticated = srtp::test::loopback(params);
    // Source SSRC, payload type 0 and the remote address all suit the receiver, so SRTP is the
    // only thing left that can refuse this packet. Its sender uses the session directly, without a
    // stream to correct the parameters.
    auto packet = srtp::test::rtp_packet(1, kFarSsrc, 160);
    auto protected_length = srtp::protect_rtp(unauthenticated.outbound, packet.all(), packet.length);
    ASSERT_TRUE(protected_length.has_value());
    EXPECT_EQ(*protected_length, packet.length);  // no tag
    RtpStream receiver = new_stream_awaiting_keys(config(), 0.5, 1);
    // The receiver gets the same parameters as the sender, yet installing them switches
    // authentication on, so it expects a tag that the packet lacks.
    ASSERT_TRUE(install_srtp(receiver, srtp::test::loopback(params)));
    const Outcome out = receive(receiver, MutableByteView(packet.buffer.data(), *protected_length), receiver.remote,
                                at_ms(20));
    EXPECT_TRUE(out.is<Outcome::SrtpRefused>());

    // Rekeying with such parameters keeps authentication on too.
    rekey_outbound(s, params, srtp::test::master_for(params.suite, 3), false);
    EXPECT_TRUE(std::get<srtp::SrtpSession>(s.srtp).outbound.params.authenticate_srtp);
    // The outbound call passes false as its last argument and the inbound call true, so
    // authentication is seen to stay on with either value.
    rekey_inbound(s, params, srtp::test::master_for(params.suite, 3), true);
    EXPECT_TRUE(std::get<srtp::SrtpSession>(s.srtp).inbound.context.params.authenticate_srtp);
}

TEST(StreamReset, ForgetsTheFarEndButNotTheLifetimeCounters) {
    RtpStream s = new_stream(config(), 0.5);
    for (std::uint16_t q = 1; q < 10; ++q) {
        auto p = far_packet(q, 160U * q);
        (void)receive(s, p, s.remote, at_ms(20 * q));
    }
    // Taken before the reset and compared after it: the total has to survive even though the
    // sequence state it grew from is cleared.
    const std::uint64_t received = receive_statistics(s).received;
    reset_receive(s);
    EXPECT_FALSE(s.far_ssrc.has_value());
    EXPECT_FALSE(s.seq.initialised);
    EXPECT_FALSE(s.previous_transit.has_value());
    EXPECT_EQ(s.jitter, 0u);
    EXPECT_EQ(s.playout.held(), 0);
    // The playout statistics start again from zero, unlike the received total checked next.
    EXPECT_EQ(s.playout.burst_gap().expected, 0u);
    EXPECT_EQ(receive_statistics(s).received, received);
    EXPECT_EQ(s.rtcp.members, 2u);  // no BYE: still a member

    // Sets the SSRC without any packet, which works on a stream that has just forgotten its far
    // end.
    adopt_ssrc(s, 0x5555);
    EXPECT_EQ(s.far_ssrc, 0x5555u);

    // A readdress through reconfigure resets the receive side.
    StreamSettings settings{addr(40, 9000), s.accepted, PlayoutConfig{}, 8000, true, 0};
    // Only the remote address differs from what the stream already uses, so the forgotten SSRC has
    // to come from the readdress.
    reconfigure(s, settings);
    EXPECT_EQ(s.remote, addr(40, 9000));
    EXPECT_FALSE(s.far_ssrc.has_value());
}

}  // namespace
}  // namespace brenvo::rtp
