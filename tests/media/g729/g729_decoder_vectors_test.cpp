// The decoder against ITU's Annex A and Annex A + B test sequences.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "media/g729.h"
#include "g729_vectors.h"

namespace {

using namespace brenvo::media;
using namespace brenvo_g729_test;

// Runs a whole sequence through one G729Decoder, because predictor, filter and comfort noise state
// carries from frame to frame; a fresh decoder per frame would not reproduce the reference. Frame
// f fills samples f * 80 to f * 80 + 79, so the result has 80 samples for each serial frame
// whatever its kind, which is the length both tests require of the expected PCM.
std::vector<std::int16_t> decode_serial(const std::vector<SerialFrame>& frames) {
    G729Decoder decoder;
    std::vector<std::int16_t> out(frames.size() * 80);
    for (std::size_t f = 0; f < frames.size(); ++f) {
        auto dst = std::span<std::int16_t>(out).subspan(f * 80).first<80>();
        const auto& frame = frames[f];
        switch (frame.kind) {
            case SerialKind::Speech: g729::decode_frame(decoder, std::span(frame.octets).first<10>(), dst); break;
            // A SID uses just the first two octets of the frame, where speech takes ten.
            case SerialKind::Sid: g729::decode_noise_frame(decoder, std::span(frame.octets).first<2>(), dst); break;
            case SerialKind::Untransmitted: g729::decode_untransmitted(decoder, dst); break;
            case SerialKind::Erased: g729::conceal_frame(decoder, dst); break;
        }
    }
    return out;
}

// Gives the 80-sample frame holding the first mismatch, so a difference at sample 165 returns 2.
// If one signal is a prefix of the other, the result is the frame where the shorter one ends: 160
// samples against 240 also gives 2. Only equal length and content give -1.
long first_difference(std::span<const std::int16_t> a, std::span<const std::int16_t> b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return static_cast<long>(i / 80);
    return a.size() == b.size() ? -1 : static_cast<long>(n / 80);
}

struct DecoderVector {
    const char* bitstream;
    const char* expected;
};

class G729DecoderAnnexA : public ::testing::TestWithParam<DecoderVector> {};

TEST_P(G729DecoderAnnexA, OutputIsBitExact) {
    const auto& v = GetParam();
    auto frames = g729_read_serial(v.bitstream);
    // ASSERT leaves the test here, before the empty optional would be dereferenced.
    ASSERT_TRUE(frames.has_value()) << v.bitstream;
    auto expected = g729_read_pcm(v.expected);
    ASSERT_EQ(expected.size(), frames->size() * 80);
    auto out = decode_serial(*frames);
    // The SNR is worked out only on failure, and helps to tell a small rounding difference from a
    // decoder that has gone badly off course.
    EXPECT_EQ(first_difference(out, expected), -1) << v.bitstream << " segmental SNR "
                                                    << g729_segmental_snr(expected, out);
}

INSTANTIATE_TEST_SUITE_P(Sequences, G729DecoderAnnexA,
                         ::testing::Values(DecoderVector{"ALGTHM.BIT", "ALGTHM.PST"},
                                           DecoderVector{"FIXED.BIT", "FIXED.PST"},
                                           DecoderVector{"LSP.BIT", "LSP.PST"},
                                           DecoderVector{"PITCH.BIT", "PITCH.PST"},
                                           DecoderVector{"SPEECH.BIT", "SPEECH.PST"},
                                           DecoderVector{"TAME.BIT", "TAME.PST"},
                                           DecoderVector{"TEST.BIT", "TEST.pst"},
                                           DecoderVector{"ERASURE.BIT", "ERASURE.PST"},
                                           DecoderVector{"OVERFLOW.BIT", "OVERFLOW.PST"},
                                           DecoderVector{"PARITY.BIT", "PARITY.PST"}));

class G729DecoderAnnexB : public ::testing::TestWithParam<DecoderVector> {};

TEST_P(G729DecoderAnnexB, OutputMatches) {
    const auto& v = GetParam();
    auto frames = g729_read_serial(v.bitstream);
    ASSERT_TRUE(frames.has_value()) << v.bitstream;
    auto expected = g729_read_pcm(v.expected);
    ASSERT_EQ(expected.size(), frames->size() * 80);
    auto out = decode_serial(*frames);
    const long diff = first_difference(out, expected);
    // Printed on passing runs too, where the frame shown is -1.
    std::printf("%s: first differing frame %ld, segmental SNR %.2f dB\n", v.bitstream, diff,
                g729_segmental_snr(expected, out));
    EXPECT_EQ(diff, -1);
}

// The input and output names do not follow one pattern (tstseq5.bit goes with tstseq5a.out), so
// each pair is spelled out.
INSTANTIATE_TEST_SUITE_P(Sequences, G729DecoderAnnexB,
                         ::testing::Values(DecoderVector{"tstseq1a.bit", "tstseq1a.out"},
                                           DecoderVector{"tstseq2a.bit", "tstseq2a.out"},
                                           DecoderVector{"tstseq3a.bit", "tstseq3a.out"},
                                           DecoderVector{"tstseq4a.bit", "tstseq4a.out"},
                                           DecoderVector{"tstseq5.bit", "tstseq5a.out"},
                                           DecoderVector{"tstseq6.bit", "tstseq6a.out"}));

}  // namespace
