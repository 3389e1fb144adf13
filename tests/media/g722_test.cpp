#include "media/g722.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "test_signals.h"

namespace brenvo::media {
namespace {

using testing::segmental_snr;

std::vector<std::uint8_t> encode_all(std::span<const std::int16_t> pcm) {
    G722Encoder encoder;
    std::vector<std::uint8_t> bits(pcm.size() / 2);
    // 20 ms frames, as a call sends them: the state must carry across calls.
    for (std::size_t off = 0; off < bits.size(); off += 160) {
        const std::size_t n = std::min<std::size_t>(160, bits.size() - off);
        EXPECT_EQ(g722::encode(encoder, pcm.subspan(2 * off, 2 * n), std::span(bits).subspan(off, n)), n);
    }
    return bits;
}

std::vector<std::int16_t> decode_all(std::span<const std::uint8_t> bits) {
    G722Decoder decoder;
    std::vector<std::int16_t> pcm(2 * bits.size());
    EXPECT_EQ(g722::decode(decoder, bits, pcm), pcm.size());
    return pcm;
}

TEST(G722, BufferLengths) {
    const auto pcm = testing::tone(1000, -10, 321, 16000);
    G722Encoder cut, whole;
    std::vector<std::uint8_t> out(160);
    EXPECT_EQ(g722::encode(cut, pcm, out), 160u);  // the 321st sample is dropped ...
    EXPECT_EQ(g722::encode(whole, std::span(pcm).first(320), out), 160u);
    EXPECT_EQ(cut, whole);  // ... and not held back for the next call

    std::vector<std::uint8_t> small(100);
    G722Encoder short_out;
    EXPECT_EQ(g722::encode(short_out, pcm, small), 100u);

    G722Decoder decoder;
    std::vector<std::int16_t> samples(300, 1);
    EXPECT_EQ(g722::decode(decoder, out, samples), 300u);  // 150 of 160 octets fit
    std::vector<std::int16_t> odd(3, 77);
    G722Decoder d2;
    EXPECT_EQ(g722::decode(d2, out, odd), 2u);
    EXPECT_EQ(odd[2], 77);
}

// Both ends adapt from the 4-bit lower-band difference, so a decoder fed every
// octet in order tracks the encoder's band states exactly.
TEST(G722, DecoderTracksEncoderState) {
    const auto pcm = testing::speech_like(16000, 16000, 12000);
    G722Encoder encoder;
    G722Decoder decoder;
    std::vector<std::uint8_t> bits(160);
    std::vector<std::int16_t> out(320);
    for (std::size_t off = 0; off + 320 <= pcm.size(); off += 320) {
        ASSERT_EQ(g722::encode(encoder, std::span(pcm).subspan(off, 320), bits), 160u);
        ASSERT_EQ(g722::decode(decoder, bits, out), 320u);
        ASSERT_EQ(decoder.lower, encoder.lower) << off;
        ASSERT_EQ(decoder.higher, encoder.higher) << off;
    }
}

// 16-bit samples keep their level through the codec: a full-scale input is not
// clipped to half, and tones across the band come back within half a dB.
TEST(G722, LevelIsKeptUpToFullScale) {
    for (const std::int16_t level : {std::int16_t{32767}, std::int16_t{-32768}}) {
        const std::vector<std::int16_t> pcm(16000, level);
        const auto out = decode_all(encode_all(pcm));
        const double settled = testing::rms(std::span(out).subspan(8000));
        EXPECT_GT(settled, 30000.0) << level;
    }
    struct Case {
        double hertz, dbm0;
    };
    for (const Case c : {Case{300, -10}, Case{1000, -10}, Case{3000, -10}, Case{1000, -30}, Case{1000, 0},
                         Case{1000, 2.5}}) {
        const auto pcm = testing::tone(c.hertz, c.dbm0, 32000, 16000);
        const auto out = decode_all(encode_all(pcm));
        const double in_db = 20 * std::log10(testing::rms(std::span(pcm).subspan(8000)));
        const double out_db = 20 * std::log10(testing::rms(std::span(out).subspan(8000)));
        EXPECT_NEAR(out_db, in_db, 0.5) << c.hertz << " Hz at " << c.dbm0 << " dBm0";
        EXPECT_GT(segmental_snr(pcm, out, 22), 30.0) << c.hertz << " Hz at " << c.dbm0 << " dBm0";
    }
}

// Own round trip on tones across the band and on speech-like input. The bars are a few dB under what G.722 at 64 kbit/s
// gives; the interop tests hold the bitstream itself to a second implementation.
TEST(G722, RoundTripQuality) {
    struct Case {
        const char* name;
        std::vector<std::int16_t> pcm;
        double bar_db;
    };
    const Case cases[] = {
        {"300 Hz -10 dBm0", testing::tone(300, -10, 32000, 16000), 45},
        {"1 kHz -10 dBm0", testing::tone(1000, -10, 32000, 16000), 40},
        {"1 kHz -30 dBm0", testing::tone(1000, -30, 32000, 16000), 38},
        {"3 kHz -10 dBm0", testing::tone(3000, -10, 32000, 16000), 35},
        {"speech-like", testing::speech_like(48000, 16000, 12000), 14},
    };
    // The two QMFs delay the signal by 22 samples (a tone's own period would hide it).
    const auto speech = testing::speech_like(48000, 16000, 12000);
    EXPECT_EQ(testing::best_lag(speech, decode_all(encode_all(speech))), 22u);
    for (const Case& c : cases) {
        const auto out = decode_all(encode_all(c.pcm));
        const double snr = segmental_snr(c.pcm, out, 22);
        EXPECT_GT(snr, c.bar_db) << c.name;
        std::printf("%s: %.1f dB\n", c.name, snr);
    }
}

// The lower-band codes 0..3 are never sent by an encoder but are decodable;
// with the 4-bit adaptation they are the smallest positive and negative steps.
TEST(G722, UnsentLowerCodesDecode) {
    for (std::uint8_t code = 0; code < 4; ++code) {
        G722Band band = G722Band::lower_band();
        band.det = 1024;
        G722Band twin = band;
        const std::int16_t out = g722::decode_band(band, code, 0);
        EXPECT_EQ(out, (1024 * -136) >> 15) << int(code);  // QM6 gives -136 for all four
        g722::adapt_band(twin, code, 0);  // QM4 index 0 is 0
        EXPECT_EQ(band, twin) << int(code);
    }
}

}  // namespace
}  // namespace brenvo::media
