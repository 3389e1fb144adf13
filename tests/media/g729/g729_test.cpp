// G.729 framing, the shared fixed-point pieces with their edge cases, and the
// lifecycle of the decoder and encoder states.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "g729_vectors.h"
#include "media/g729.h"
#include "media/g729/basic.h"
#include "media/g729/encoder.h"
#include "media/g729/shared.h"
#include "media/g729/tables.h"

namespace {

using namespace brenvo::media;
using namespace brenvo_g729_test;

// The first speech frames of an ITU bitstream, as RTP payload octets.
std::vector<std::array<std::uint8_t, 10>> g729_speech_frames(std::size_t count) {
    auto frames = g729_read_serial("SPEECH.BIT");
    std::vector<std::array<std::uint8_t, 10>> out;
    for (std::size_t i = 0; frames && i < frames->size() && out.size() < count; ++i) {
        std::array<std::uint8_t, 10> f{};
        std::copy((*frames)[i + 100].octets.begin(), (*frames)[i + 100].octets.end(), f.begin());
        out.push_back(f);
    }
    return out;
}

struct PacketCase {
    std::size_t octets;
    std::size_t capacity;
    std::size_t samples;
    std::size_t speech_frames;  // decoded before the payload is exhausted
    bool sid;
};

class G729Packet : public ::testing::TestWithParam<PacketCase> {};

// The payload is cut into 10-octet frames and at most one trailing SID; frames
// that do not fit are not decoded at all, so the state only advances for what
// was written.
TEST_P(G729Packet, CutsPayloadIntoFramesThatFit) {
    const auto& c = GetParam();
    auto frames = g729_speech_frames(3);
    ASSERT_EQ(frames.size(), 3u);
    std::vector<std::uint8_t> payload;
    for (std::size_t i = 0; payload.size() + 10 <= c.octets; ++i) payload.insert(payload.end(), frames[i].begin(), frames[i].end());
    const std::uint8_t sid[2] = {0x6c, 0x4a};
    for (std::size_t i = 0; payload.size() < c.octets; ++i) payload.push_back(sid[i % 2]);

    G729Decoder packet_decoder;
    std::vector<std::int16_t> out(c.capacity, 7);
    EXPECT_EQ(g729::decode_packet(packet_decoder, payload, out), c.samples);

    G729Decoder expected_decoder;
    std::vector<std::int16_t> expected(c.samples);
    for (std::size_t i = 0; i < c.speech_frames; ++i)
        g729::decode_frame(expected_decoder, frames[i], std::span<std::int16_t>(expected).subspan(i * 80).first<80>());
    if (c.sid)
        g729::decode_noise_frame(expected_decoder, std::span<const std::uint8_t, 2>(sid),
                                 std::span<std::int16_t>(expected).subspan(c.speech_frames * 80).first<80>());
    EXPECT_TRUE(packet_decoder == expected_decoder);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin()));
    for (std::size_t i = c.samples; i < out.size(); ++i) ASSERT_EQ(out[i], 7) << "wrote past the decoded frames";
}

INSTANTIATE_TEST_SUITE_P(Payloads, G729Packet,
                         ::testing::Values(PacketCase{20, 160, 160, 2, false}, PacketCase{22, 240, 240, 2, true},
                                           PacketCase{22, 160, 160, 2, false}, PacketCase{30, 160, 160, 2, false},
                                           PacketCase{25, 400, 160, 2, false}, PacketCase{2, 80, 80, 0, true},
                                           PacketCase{1, 80, 0, 0, false}, PacketCase{0, 80, 0, 0, false}));

TEST(G729Packet, SidWordBitZeroIsIgnored) {
    G729Decoder a, b;
    std::array<std::int16_t, 80> out_a{}, out_b{};
    const std::uint8_t clear[2] = {0x6c, 0x4a};
    const std::uint8_t set[2] = {0x6c, 0x4b};
    EXPECT_EQ(g729::decode_packet(a, clear, out_a), 80u);
    EXPECT_EQ(g729::decode_packet(b, set, out_b), 80u);
    EXPECT_EQ(out_a, out_b);
    EXPECT_TRUE(a == b);
}

TEST(G729Bitstream, FieldsAreMostSignificantBitFirstInTransmissionOrder) {
    G729Parameters p;
    p.l0 = 1;      // first bit of the frame
    p.gb2 = 0x9;   // last four bits
    p.p1 = 0xA5;   // bits 18..25
    std::array<std::uint8_t, 10> frame{};
    g729::pack_frame(p, frame);
    EXPECT_EQ(frame[0], 0x80);
    EXPECT_EQ(frame[9] & 0x0f, 0x09);
    EXPECT_EQ(((frame[2] & 0x3f) << 2) | (frame[3] >> 6), 0xA5);
    // Every field at its widest value survives the round trip.
    G729Parameters all{1, 255, 8191, 15, 7, 15, 31, 8191, 15, 7, 15, 1, 127, 31, 31, 1};
    g729::pack_frame(all, frame);
    for (auto byte : frame) EXPECT_EQ(byte, 0xff);
    EXPECT_TRUE(g729::unpack_frame(frame) == all);
}

TEST(G729Arithmetic, ShiftsAndDivisionSaturateAsSpecified) {
    struct ShiftCase {
        std::int32_t value;
        std::int16_t shift;
        std::int32_t expected;
    };
    for (const auto& c : {ShiftCase{1 << 30, 1, 0x7fffffff}, ShiftCase{-1, -40, -1}, ShiftCase{0, 40, 0},
                          ShiftCase{5, 40, 0x7fffffff}, ShiftCase{-5, 32, static_cast<std::int32_t>(0x80000000u)},
                          ShiftCase{1000, -40, 0}, ShiftCase{-8, -2, -2}})
        EXPECT_EQ(g729::l_shl(c.value, c.shift), c.expected) << c.value << " by " << c.shift;
    struct DivCase {
        std::int16_t num, den, expected;
    };
    for (const auto& c : {DivCase{8192, 16384, 16384}, DivCase{5, 5, 32767}, DivCase{6, 5, 0}, DivCase{0, 5, 0},
                          DivCase{-1, 5, 0}, DivCase{1, 0, 0}, DivCase{1, 3, 10922}})
        EXPECT_EQ(g729::div_s(c.num, c.den), c.expected) << c.num << "/" << c.den;
}

// The 32-bit left shift decides saturation in one comparison; it must agree
// with doubling step by step (value and overflow flag) for every shift count.
std::int32_t g729_shl_by_doubling(std::int32_t v, int n, bool& ovf) {
    for (int k = 0; k < std::min(n, 32); ++k) {
        if (v > 0x3fffffff || v < -0x40000000) {
            ovf = true;
            return v > 0 ? 0x7fffffff : static_cast<std::int32_t>(0x80000000u);
        }
        v *= 2;
    }
    return v;
}

TEST(G729Arithmetic, LeftShiftSaturatesExactlyAsRepeatedDoubling) {
    std::vector<std::int32_t> values{0, 1, -1, 2, -2, 0x3fffffff, 0x40000000, -0x40000000, -0x40000001,
                                     0x7fffffff, static_cast<std::int32_t>(0x80000000u)};
    for (int b = 0; b < 31; ++b)
        for (std::int32_t d : {-1, 0, 1}) {
            values.push_back((std::int32_t{1} << b) + d);
            values.push_back(-(std::int32_t{1} << b) + d);
        }
    std::uint32_t seed = 12345;
    for (int i = 0; i < 2000; ++i) {
        seed = seed * 1664525u + 1013904223u;
        values.push_back(static_cast<std::int32_t>(seed) >> (seed % 31));
    }
    for (std::int32_t v : values)
        for (int n = 1; n <= 40; ++n) {
            bool want_ovf = false, got_ovf = false;
            const std::int32_t want = g729_shl_by_doubling(v, n, want_ovf);
            ASSERT_EQ(g729::op::L_shl(v, static_cast<std::int16_t>(n), got_ovf), want) << v << " by " << n;
            ASSERT_EQ(got_ovf, want_ovf) << v << " by " << n;
        }
}

TEST(G729Lsf, StabilisationSortsFullyAndBounds) {
    struct Case {
        std::array<std::int16_t, 10> in, out;
    };
    const Case cases[] = {
        // First two out of order and the third below both: a single adjacent-swap pass would leave it unsorted.
        {{3000, 2000, 1000, 6000, 8000, 10000, 12000, 14000, 16000, 18000},
         {1000, 2000, 3000, 6000, 8000, 10000, 12000, 14000, 16000, 18000}},
        // A first value of 40 is lifted to 41, a last value of 25700 capped at 25682.
        {{40, 2000, 4000, 6000, 8000, 10000, 12000, 14000, 16000, 25700},
         {41, 2000, 4000, 6000, 8000, 10000, 12000, 14000, 16000, 25682}},
        // Neighbours closer than 321 are pushed apart to exactly 321.
        {{1000, 1100, 4000, 6000, 8000, 10000, 12000, 14000, 16000, 18000},
         {1000, 1321, 4000, 6000, 8000, 10000, 12000, 14000, 16000, 18000}},
    };
    for (const auto& c : cases) {
        auto v = c.in;
        g729::lsf_stabilise(v.data());
        EXPECT_EQ(v, c.out);
    }
}

TEST(G729Lsp, TooFewRootsKeepThePreviousLsps) {
    // A(z) = 1 - 0.99 z^-1 repeated gives polynomials without ten sign changes on the grid.
    std::array<std::int16_t, 11> a{4096, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767};
    std::array<std::int16_t, 10> old{31000, 27000, 22000, 16000, 9000, 1000, -7000, -14000, -20000, -25000};
    std::array<std::int16_t, 10> lsp{};
    g729::lpc_to_lsp(a.data(), lsp.data(), old.data());
    EXPECT_EQ(lsp, old);
    // A flat filter finds all ten roots, each a cosine strictly decreasing.
    std::array<std::int16_t, 11> flat{4096};
    g729::lpc_to_lsp(flat.data(), lsp.data(), old.data());
    for (int i = 1; i < 10; ++i) EXPECT_LT(lsp[i], lsp[i - 1]);
    EXPECT_NE(lsp, old);
}

// The LSPs of A(z) in double precision: the cosines of the zeros of the sum and
// difference polynomials on the upper half of the unit circle, in descending order.
std::vector<double> reference_lsps(const std::array<std::int16_t, 11>& a_q12) {
    double a[12] = {};
    for (int i = 0; i <= 10; ++i) a[i] = a_q12[static_cast<std::size_t>(i)] / 4096.0;
    auto sum = [&](double w) {
        double s = 0;
        for (int k = 0; k <= 5; ++k) s += (a[k] + a[11 - k]) * std::cos((5.5 - k) * w);
        return s;
    };
    auto difference = [&](double w) {
        double s = 0;
        for (int k = 0; k <= 5; ++k) s += (a[k] - a[11 - k]) * std::sin((5.5 - k) * w);
        return s;
    };
    std::vector<double> lsps;
    const int steps = 200000;
    for (int i = 1; i < steps; ++i) {
        const double w0 = M_PI * (i - 1) / steps, w1 = M_PI * i / steps;
        if ((sum(w0) < 0) != (sum(w1) < 0) || (difference(w0) < 0) != (difference(w1) < 0))
            lsps.push_back(std::cos((w0 + w1) / 2));
    }
    return lsps;
}

TEST(G729Lsp, OverflowingQ11PolynomialsAreSearchedInQ10) {
    // A sharp resonance of a speech onset: its Q11 sum and difference polynomials
    // overflow, and the Q10 ones must still give every root in the right place.
    const std::array<std::int16_t, 11> a{4096, -11050, 15566, -15212, 11527, -6562, 1557, 2598, -3369, 1652, -362};
    std::int16_t f1[6], f2[6];
    ASSERT_TRUE(g729::lpc_to_lsp_polynomials(a.data(), f1, f2, 11));
    const auto want = reference_lsps(a);
    ASSERT_EQ(want.size(), 10u);
    std::array<std::int16_t, 10> old{31000, 27000, 22000, 16000, 9000, 1000, -7000, -14000, -20000, -25000};
    std::array<std::int16_t, 10> lsp{};
    g729::lpc_to_lsp(a.data(), lsp.data(), old.data());
    for (std::size_t i = 0; i < 10; ++i) EXPECT_NEAR(lsp[i], want[i] * 32768, 64) << "LSP " << i;
}

TEST(G729Synthesis, SaturationIsReportedAndOutputIsClipped) {
    std::array<std::int16_t, 11> a{4096, -8000, 4000};  // a resonant, high-gain filter
    std::array<std::int16_t, 40> x;
    x.fill(32767);
    std::array<std::int16_t, 40> y{};
    const std::int16_t mem[10] = {};
    EXPECT_TRUE(g729::synthesis_filter(a.data(), x.data(), y.data(), 40, mem));
    bool clipped = false;
    for (auto v : y) clipped |= v == 32767 || v == -32768;
    EXPECT_TRUE(clipped);
    std::array<std::int16_t, 40> small{};
    small[0] = 100;
    EXPECT_FALSE(g729::synthesis_filter(a.data(), small.data(), y.data(), 40, mem));
}

TEST(G729NoiseTables, DerivedNoisePredictorMatchesItsDefinition) {
    // Mode 0 is the speech predictor's mode 0; mode 1 is 0.6 of mode 0 plus 0.4 of mode 1, truncated.
    namespace tab = g729::tab;
    for (int k = 0; k < 4; ++k)
        for (int j = 0; j < 10; ++j) {
            EXPECT_EQ(tab::noise_fg[0][k][j], tab::fg[0][k][j]);
            const std::int32_t v = (2 * (tab::fg[0][k][j] * 19660 + tab::fg[1][k][j] * 13107)) >> 16;
            EXPECT_EQ(tab::noise_fg[1][k][j], v) << k << "," << j;
        }
}

TEST(G729Decoder, ConcealmentFollowsTheLastFrameKind) {
    std::array<std::int16_t, 80> out{};
    // Lost before anything arrived: conceals from the reset state (lag 20, seed 21845).
    G729Decoder fresh;
    g729::conceal_frame(fresh, out);
    EXPECT_EQ(fresh.prev_lag, 22);  // one more per subframe
    EXPECT_NE(fresh.erasure_seed, 21845);
    // Lost frames raise the lag by one each time, up to 143, and attenuate the gains.
    G729Decoder d;
    auto frames = g729_speech_frames(1);
    g729::decode_frame(d, frames[0], out);
    const std::int16_t gp = d.last_pitch_gain, gc = d.last_code_gain;
    std::int16_t lag = d.prev_lag;
    for (int i = 0; i < 200; ++i) {
        g729::conceal_frame(d, out);
        lag = std::min<std::int16_t>(static_cast<std::int16_t>(lag + 2), 143);
        ASSERT_EQ(d.prev_lag, lag);
        if (i == 0) {
            const std::int16_t gp1 = static_cast<std::int16_t>((static_cast<std::int32_t>(gp) * 29491) >> 15);
            const std::int16_t gp2 = static_cast<std::int16_t>((static_cast<std::int32_t>(gp1) * 29491) >> 15);
            const std::int16_t gc1 = static_cast<std::int16_t>((static_cast<std::int32_t>(gc) * 32112) >> 15);
            const std::int16_t gc2 = static_cast<std::int16_t>((static_cast<std::int32_t>(gc1) * 32112) >> 15);
            EXPECT_EQ(d.last_pitch_gain, gp2);
            EXPECT_EQ(d.last_code_gain, gc2);
        }
    }
    // A lost frame after comfort noise continues the comfort noise.
    G729Decoder n1;
    const std::uint8_t sid[2] = {0x6c, 0x4a};
    g729::decode_noise_frame(n1, std::span<const std::uint8_t, 2>(sid), out);
    G729Decoder n2 = n1;
    std::array<std::int16_t, 80> lost{}, untransmitted{};
    g729::conceal_frame(n1, lost);
    g729::decode_untransmitted(n2, untransmitted);
    EXPECT_EQ(lost, untransmitted);
    EXPECT_TRUE(n1 == n2);
}

TEST(G729Decoder, ParityErrorKeepsThePreviousLag) {
    G729Decoder d;
    auto frames = g729_speech_frames(2);
    std::array<std::int16_t, 80> out{};
    g729::decode_frame(d, frames[0], out);
    auto p = g729::unpack_frame(frames[1]);
    p.p0 ^= 1;  // flip the parity bit
    const std::int16_t lag = d.prev_lag;
    G729Decoder copy = d;
    g729::decode_parameters(copy, p, out);
    // Subframe 1 reused the lag; subframe 2 is decoded relative to it.
    std::int16_t t_min = std::max<std::int16_t>(static_cast<std::int16_t>(lag - 5), 20);
    if (t_min + 9 > 143) t_min = 134;
    const int k = (p.p2 & 31) + 2;
    EXPECT_EQ(copy.prev_lag, t_min + k / 3 - 1);
}

TEST(G729Decoder, UntransmittedAfterSpeechTakesTheSpeechEnergy) {
    G729Decoder d;
    auto frames = g729_speech_frames(1);
    std::array<std::int16_t, 80> out{};
    g729::decode_frame(d, frames[0], out);
    const auto sid_lsp = d.sid_lsp;
    ASSERT_NE(d.speech_energy, 0);
    g729::decode_untransmitted(d, out);
    EXPECT_EQ(d.sid_lsp, sid_lsp);
    EXPECT_GT(d.noise_gain, 0);
    EXPECT_EQ(d.noise_gain, d.sid_gain);
    // A SID after comfort noise smooths: 0.875 of the old gain plus 0.125 of the new, each rounded.
    const std::int16_t old_gain = d.noise_gain;
    const std::uint8_t sid[2] = {0x6c, 0x4a};
    g729::decode_noise_frame(d, std::span<const std::uint8_t, 2>(sid), out);
    const std::int16_t table_gain = g729::tab::tab_Sidgain[(0x6c4a >> 1) & 31];
    EXPECT_EQ(d.noise_gain, ((old_gain * 57344 + 32768) >> 16) + ((table_gain * 8192 + 32768) >> 16));
}

TEST(G729Encoder, PacketCountsWholeFramesAndCapacity) {
    std::vector<std::int16_t> samples(400);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::int16_t>(8000 * std::sin(static_cast<double>(i) * 0.3));
    std::array<std::uint8_t, 40> out{};
    struct Case {
        std::size_t samples, capacity, bytes;
    };
    for (const auto& c : {Case{159, 40, 10}, Case{160, 15, 10}, Case{400, 40, 40}, Case{160, 9, 0}, Case{79, 40, 0}}) {
        auto e = g729::new_encoder_without_annex_b();
        const auto before = e;
        EXPECT_EQ(g729::encode_packet(e, std::span<const std::int16_t>(samples).first(c.samples),
                                      std::span<std::uint8_t>(out).first(c.capacity)),
                  c.bytes);
        if (c.bytes == 0) {
            EXPECT_TRUE(e == before) << "nothing encoded must leave the state untouched";
        }
    }
}

TEST(G729Encoder, SilenceWithoutAnnexBIsStillSpeechFrames) {
    auto e = g729::new_encoder_without_annex_b();
    std::array<std::int16_t, 80> silence{};
    for (int i = 0; i < 50; ++i) {
        auto f = g729::encode_frame(e, silence);
        ASSERT_EQ(f.kind, G729EncodedFrame::Kind::Speech);
        ASSERT_EQ(f.size(), 10u);
    }
}

TEST(G729Encoder, DigitalSilenceSendsOneSidThenNothing) {
    auto e = g729::new_encoder();
    std::array<std::int16_t, 80> silence{};
    auto first = g729::encode_frame(e, silence);
    EXPECT_EQ(first.kind, G729EncodedFrame::Kind::Sid);
    EXPECT_EQ(first.bytes[1] & 1, 0);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(g729::encode_frame(e, silence).kind, G729EncodedFrame::Kind::Untransmitted);
    EXPECT_EQ(e.vad.frame_count, 101);
    // The SID LSPs became the previous quantised LSPs, which the next speech frame interpolates from.
    EXPECT_EQ(e.prev_lsp_q, e.dtx.sid_lsp);
}

TEST(G729Encoder, FrameCounterWrapsTo256) {
    auto e = g729::new_encoder();
    std::array<std::int16_t, 80> silence{};
    e.vad.frame_count = 32766;
    std::vector<std::int16_t> seen;
    for (int i = 0; i < 3; ++i) {
        (void)g729::encode_frame(e, silence);
        seen.push_back(e.vad.frame_count);
    }
    EXPECT_EQ(seen, (std::vector<std::int16_t>{32767, 256, 257}));
}

TEST(G729Encoder, FullScaleInputStillCodes) {
    auto e = g729::new_encoder_without_annex_b();
    G729Decoder d;
    std::array<std::int16_t, 80> loud{}, out{};
    for (int f = 0; f < 20; ++f) {
        for (int i = 0; i < 80; ++i) loud[i] = ((i / 4 + f) % 2) ? std::int16_t{32767} : std::int16_t{-32768};
        auto frame = g729::encode_frame(e, loud);
        ASSERT_EQ(frame.kind, G729EncodedFrame::Kind::Speech);
        g729::decode_frame(d, std::span<const std::uint8_t>(frame.bytes).first<10>(), out);
    }
    long energy = 0;
    for (auto v : out) energy += std::abs(v);
    EXPECT_GT(energy, 80 * 1000);
}

TEST(G729Dtx, FilterComparisonShiftsUntilNothingSaturates) {
    std::array<std::int16_t, 11> unit{4096};
    std::array<std::int16_t, 11> r{};
    std::int16_t shift = 0;
    g729::filter_autocorrelation(unit.data(), r.data(), shift);
    EXPECT_EQ(r[0], 16384);
    EXPECT_EQ(shift, 5);
    // Full-scale autocorrelations saturate the products; the comparison still decides.
    std::array<std::int16_t, 11> big;
    big.fill(32767);
    EXPECT_TRUE(g729::filter_differs(big.data(), 0, big.data(), 1, 4855));
    // The same filter against itself with its own energy does not differ.
    EXPECT_FALSE(g729::filter_differs(r.data(), shift, r.data(), 32767, 4855));
}

}  // namespace
