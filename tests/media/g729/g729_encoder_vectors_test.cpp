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

struct AnnexAVector {
    EncoderVector files;
    const char* decoded;  // ITU's decoder output of ITU's bitstream
    bool exact;           // false: the sequence runs a subframe whose adaptive vector is zero (see below)
};

class G729EncoderAnnexA : public ::testing::TestWithParam<AnnexAVector> {};

// Where the pitch target correlation is below 4 the gain quantiser is given a
// zero correlation, as ITU's Annex A + B encoder does; the older Annex A-only
// bitstreams of four sequences were made without that and differ from the
// first such subframe on. Their coding quality is held against ITU's instead.
TEST_P(G729EncoderAnnexA, BitstreamMatchesOrDecodesAlike) {
    const auto& v = GetParam();
    auto encoder = g729::new_encoder_without_annex_b();
    std::size_t frames = 0;
    const long diff = encode_and_compare(encoder, v.files, frames);
    if (v.exact) {
        EXPECT_EQ(diff, -1) << v.files.input << " of " << frames;
        return;
    }
    ASSERT_GE(diff, 0) << v.files.input;
    auto input = g729_read_pcm(v.files.input);
    auto encoder2 = g729::new_encoder_without_annex_b();
    G729Decoder decoder;
    std::vector<std::int16_t> out(frames * 80);
    for (std::size_t f = 0; f < frames; ++f) {
        auto frame = g729::encode_frame(encoder2, std::span<const std::int16_t>(input).subspan(f * 80).first<80>());
        g729::decode_frame(decoder, std::span<const std::uint8_t>(frame.bytes).first<10>(),
                           std::span<std::int16_t>(out).subspan(f * 80).first<80>());
    }
    // Decoded speech lags the input by the 40 samples of the analysis look-ahead.
    const double ours = g729_segmental_snr(input, out, 40);
    const double itu = g729_segmental_snr(input, g729_read_pcm(v.decoded), 40);
    std::printf("%s: first differing frame %ld of %zu; segmental SNR against the input %.2f dB, ITU's %.2f dB\n",
                v.files.input, diff, frames, ours, itu);
    EXPECT_GT(ours, itu - 0.5);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, G729EncoderAnnexA,
    ::testing::Values(AnnexAVector{{"ALGTHM.IN", "ALGTHM.BIT"}, "ALGTHM.PST", false},
                      AnnexAVector{{"FIXED.IN", "FIXED.BIT"}, "FIXED.PST", true},
                      AnnexAVector{{"LSP.IN", "LSP.BIT"}, "LSP.PST", false},
                      AnnexAVector{{"PITCH.IN", "PITCH.BIT"}, "PITCH.PST", true},
                      AnnexAVector{{"SPEECH.IN", "SPEECH.BIT"}, "SPEECH.PST", false},
                      AnnexAVector{{"TAME.IN", "TAME.BIT"}, "TAME.PST", true},
                      AnnexAVector{{"TEST.IN", "TEST.BIT"}, "TEST.pst", false}));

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
