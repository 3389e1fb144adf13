// The encoder against ITU's Annex A and Annex A + B test sequences.

#include <gtest/gtest.h>

#include <cstdio>

#include "g729_vectors.h"
#include "media/g729.h"

namespace {

using namespace brenvo::media;
using namespace brenvo_g729_test;

struct EncoderVector {
    const char* input;
    const char* bitstream;
};

// Index of the first frame whose kind or octets differ, or -1.
long encode_and_compare(G729Encoder& encoder, const EncoderVector& v, std::size_t& frames_out) {
    auto input = g729_read_pcm(v.input);
    auto expected = g729_read_serial(v.bitstream);
    if (!expected) return -2;
    frames_out = input.size() / 80;
    if (expected->size() != frames_out) return -3;
    for (std::size_t f = 0; f < frames_out; ++f) {
        auto frame = g729::encode_frame(encoder, std::span<const std::int16_t>(input).subspan(f * 80).first<80>());
        const auto& want = (*expected)[f];
        const SerialKind kind = frame.kind == G729EncodedFrame::Kind::Speech ? SerialKind::Speech
                                : frame.kind == G729EncodedFrame::Kind::Sid  ? SerialKind::Sid
                                                                             : SerialKind::Untransmitted;
        auto octets = frame.octets();
        if (kind != want.kind || !std::equal(octets.begin(), octets.end(), want.octets.begin(), want.octets.end()))
            return static_cast<long>(f);
    }
    return -1;
}

class G729EncoderAnnexA : public ::testing::TestWithParam<EncoderVector> {};

TEST_P(G729EncoderAnnexA, BitstreamMatches) {
    auto encoder = g729::new_encoder_without_annex_b();
    std::size_t frames = 0;
    const long diff = encode_and_compare(encoder, GetParam(), frames);
    EXPECT_EQ(diff, -1) << GetParam().input << ": first differing frame of " << frames;
}

// ALGTHM, LSP, SPEECH and TEST run subframes with an all-zero adaptive vector,
// whose pitch correlation is 0; in SPEECH a negative pitch correlation decides a
// gain index, and speech onsets give LP polynomials that overflow in Q11.
INSTANTIATE_TEST_SUITE_P(Sequences, G729EncoderAnnexA,
                         ::testing::Values(EncoderVector{"ALGTHM.IN", "ALGTHM.BIT"}, EncoderVector{"FIXED.IN", "FIXED.BIT"},
                                           EncoderVector{"LSP.IN", "LSP.BIT"}, EncoderVector{"PITCH.IN", "PITCH.BIT"},
                                           EncoderVector{"SPEECH.IN", "SPEECH.BIT"}, EncoderVector{"TAME.IN", "TAME.BIT"},
                                           EncoderVector{"TEST.IN", "TEST.BIT"}));

class G729EncoderAnnexB : public ::testing::TestWithParam<EncoderVector> {};

TEST_P(G729EncoderAnnexB, BitstreamMatches) {
    auto encoder = g729::new_encoder();
    std::size_t frames = 0;
    const long diff = encode_and_compare(encoder, GetParam(), frames);
    std::printf("%s: first differing frame %ld of %zu\n", GetParam().input, diff, frames);
    EXPECT_EQ(diff, -1);
}

INSTANTIATE_TEST_SUITE_P(Sequences, G729EncoderAnnexB,
                         ::testing::Values(EncoderVector{"tstseq1.bin", "tstseq1a.bit"},
                                           EncoderVector{"tstseq2.bin", "tstseq2a.bit"},
                                           EncoderVector{"tstseq3.bin", "tstseq3a.bit"},
                                           EncoderVector{"tstseq4.bin", "tstseq4a.bit"}));

}  // namespace
