// G.722 cross-coded with spandsp and with ffmpeg in both directions, on tones
// under the clipping point, a speech-like signal and espeak-ng's speech.

#include <spandsp.h>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "../../media/test_signals.h"
#include "media/g722.h"
#include "tools.h"

namespace brenvo::media {
namespace {

using testing::segmental_snr;

struct Signal {
    const char* name;
    std::vector<std::int16_t> pcm;
    double bar_db;  // segmental SNR each direction must pass
};

// Tones up to near full scale and speech-like noise. The bars are a few dB under
// what both pairs reach; a 6 kHz tone lives in the 2-bit higher band.
std::vector<Signal> signals() {
    return {
        {"300 Hz -10 dBm0", testing::tone(300, -10, 32000, 16000), 45},
        {"1 kHz -6 dBm0", testing::tone(1000, -6, 32000, 16000), 40},
        {"1 kHz 0 dBm0", testing::tone(1000, 0, 32000, 16000), 40},
        {"1 kHz -30 dBm0", testing::tone(1000, -30, 32000, 16000), 38},
        {"3.4 kHz -10 dBm0", testing::tone(3400, -10, 32000, 16000), 31},
        {"6 kHz -15 dBm0", testing::tone(6000, -15, 32000, 16000), 22},
        {"speech-like", testing::speech_like(64000, 16000, 14000), 14},
    };
}

std::vector<std::uint8_t> ours_encode(std::span<const std::int16_t> pcm) {
    G722Encoder e;
    std::vector<std::uint8_t> out(pcm.size() / 2);
    out.resize(g722::encode(e, pcm, out));
    return out;
}

std::vector<std::int16_t> ours_decode(std::span<const std::uint8_t> bits) {
    G722Decoder d;
    std::vector<std::int16_t> out(bits.size() * 2);
    out.resize(g722::decode(d, bits, out));
    return out;
}

std::vector<std::uint8_t> spandsp_encode(std::vector<std::int16_t> pcm) {
    g722_encode_state_t* s = g722_encode_init(nullptr, 64000, 0);
    std::vector<std::uint8_t> out(pcm.size() / 2);
    out.resize(static_cast<std::size_t>(g722_encode(s, out.data(), pcm.data(), static_cast<int>(pcm.size()))));
    g722_encode_free(s);
    return out;
}

std::vector<std::int16_t> spandsp_decode(std::vector<std::uint8_t> bits) {
    g722_decode_state_t* s = g722_decode_init(nullptr, 64000, 0);
    std::vector<std::int16_t> out(bits.size() * 2);
    out.resize(static_cast<std::size_t>(g722_decode(s, out.data(), bits.data(), static_cast<int>(bits.size()))));
    g722_decode_free(s);
    return out;
}

// RMS level in dB after the first half second (the codec's start-up).
double level_db(std::span<const std::int16_t> pcm) {
    return 20 * std::log10(testing::rms(pcm.subspan(std::min<std::size_t>(8000, pcm.size()))));
}

// Both codecs enter the sub-bands at half the 16-bit level and double at the
// receive QMF, so the bitstreams and outputs are identical.
TEST(G722Spandsp, BitExact) {
    for (const Signal& s : signals()) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(ours_encode(s.pcm), spandsp_encode(s.pcm));
    }
    // White noise up to the clipping point, with bursts of silence, drives the
    // quantisers through every interval and the scale factors up and down.
    {
        std::mt19937 noise_rng(3);
        std::vector<std::int16_t> noise(64000);
        for (std::size_t i = 0; i < noise.size(); ++i) {
            const int level = (i / 4000) % 3 == 2 ? 0 : 16383 >> ((i / 12000) % 4);
            noise[i] = static_cast<std::int16_t>(level == 0 ? 0 : static_cast<int>(noise_rng() % (2 * level + 1)) - level);
        }
        EXPECT_EQ(ours_encode(noise), spandsp_encode(noise));
    }
    // Random octets reach every code, including the lower-band codes 0..3 that
    // no encoder sends.
    std::mt19937 rng(1);
    std::vector<std::uint8_t> bits(40000);
    for (auto& b : bits) b = static_cast<std::uint8_t>(rng());
    // On such streams the receive QMF can leave the 16-bit range, where spandsp
    // wraps and this library saturates: those samples must sit at our limit with
    // the peer's sign flipped.
    for (const auto& stream : {bits, ours_encode(signals().back().pcm)}) {
        const auto ours = ours_decode(stream);
        const auto peer = spandsp_decode(stream);
        ASSERT_EQ(ours.size(), peer.size());
        std::size_t wrapped = 0;
        for (std::size_t i = 0; i < ours.size(); ++i) {
            if (ours[i] == peer[i]) continue;
            ASSERT_TRUE((ours[i] == 32767 && peer[i] < 0) || (ours[i] == -32768 && peer[i] >= 0)) << i;
            ++wrapped;
        }
        EXPECT_LT(wrapped, ours.size() / 100);
    }
}

// Segmental SNR of each direction on 20 ms frames; bars set a few dB under
// what the pair reaches, so a broken table or block shows as a drop.
TEST(G722Spandsp, CrossCodingQuality) {
    for (const Signal& s : signals()) {
        SCOPED_TRACE(s.name);
        const auto a = spandsp_decode(ours_encode(s.pcm));
        const auto b = ours_decode(spandsp_encode(s.pcm));
        const double snr_a = segmental_snr(s.pcm, a, 22);
        const double snr_b = segmental_snr(s.pcm, b, 22);
        std::printf("%s: ours->spandsp %.1f dB, spandsp->ours %.1f dB\n", s.name, snr_a, snr_b);
        EXPECT_GT(snr_a, s.bar_db);
        EXPECT_GT(snr_b, s.bar_db);
    }
}

// ffmpeg's G.722 scales at the QMF as this library does. Each direction is
// measured on 20 ms segments and by its level, which must be the input's within
// half a dB, and ffmpeg's encoder must give exactly our bitstream.
TEST(G722Ffmpeg, CrossCodingBothDirections) {
    const auto ffmpeg = interop::tool(BRENVO_FFMPEG);
    if (!ffmpeg) GTEST_SKIP() << "ffmpeg is not installed";
    interop::ScratchDir dir;
    const auto raw = dir.file("pcm.raw").string();
    const auto bits = dir.file("bits.g722").string();
    const auto out = dir.file("out.raw").string();
    for (const Signal& s : signals()) {
        SCOPED_TRACE(s.name);
        interop::write_file(bits, ours_encode(s.pcm));
        ASSERT_TRUE(interop::run(fmt::format("{} -y -f g722 -i {} -f s16le -ac 1 -ar 16000 {}", *ffmpeg, bits, out)));
        const auto decoded = interop::from_le_bytes(interop::read_file(out));
        const double snr_a = segmental_snr(s.pcm, decoded, 22);

        interop::write_file(raw, interop::to_le_bytes(s.pcm));
        ASSERT_TRUE(interop::run(fmt::format("{} -y -f s16le -ar 16000 -ac 1 -i {} -c:a g722 -f g722 {}", *ffmpeg,
                                             raw, bits)));
        const auto peer_bits = interop::read_file(bits);
        EXPECT_EQ(peer_bits, ours_encode(s.pcm));
        const auto ours_decoded = ours_decode(peer_bits);
        const double snr_b = segmental_snr(s.pcm, ours_decoded, 22);
        std::printf("%s: ours->ffmpeg %.1f dB, ffmpeg->ours %.1f dB\n", s.name, snr_a, snr_b);
        EXPECT_GT(snr_a, s.bar_db);
        EXPECT_GT(snr_b, s.bar_db);
        const double in_db = level_db(s.pcm);
        EXPECT_NEAR(level_db(decoded), in_db, 0.5) << "ours encoded, ffmpeg decoded";
        EXPECT_NEAR(level_db(ours_decoded), in_db, 0.5) << "ffmpeg encoded, ours decoded";
        EXPECT_NEAR(level_db(ours_decode(ours_encode(s.pcm))), in_db, 0.5) << "ours both ways";
    }
}

// Spoken English from espeak-ng, resampled to 16 kHz by sox, through every pair
// of coders.
TEST(G722Espeak, SpeechThroughEveryPair) {
    const auto sox = interop::tool(BRENVO_SOX);
    const auto espeak = interop::tool(BRENVO_ESPEAK);
    if (!sox || !espeak) GTEST_SKIP() << "sox or espeak-ng is not installed";
    interop::ScratchDir dir;
    const auto wav = dir.file("speech.wav").string();
    const auto raw = dir.file("speech.raw").string();
    ASSERT_TRUE(interop::run(fmt::format("{} -v en -w {} \"The quick brown fox jumps over the lazy dog, "
                                         "and she sells sea shells by the sea shore.\"", *espeak, wav)));
    ASSERT_TRUE(interop::run(fmt::format("{} -D {} -r 16000 -c 1 -b 16 -e signed -t raw {} norm -7", *sox, wav, raw)));
    const auto pcm = interop::from_le_bytes(interop::read_file(raw));
    ASSERT_GT(pcm.size(), 16000u);
    int peak = 0;
    for (auto v : pcm) peak = std::max(peak, std::abs(int{v}));
    ASSERT_LT(peak, 16384);
    ASSERT_GT(peak, 12000);

    struct Pair {
        const char* name;
        std::vector<std::int16_t> decoded;
    };
    std::vector<Pair> pairs{
        {"ours->ours", ours_decode(ours_encode(pcm))},
        {"ours->spandsp", spandsp_decode(ours_encode(pcm))},
        {"spandsp->ours", ours_decode(spandsp_encode(pcm))},
    };
    if (const auto ffmpeg = interop::tool(BRENVO_FFMPEG)) {
        const auto bits = dir.file("bits.g722").string();
        const auto out = dir.file("out.raw").string();
        interop::write_file(bits, ours_encode(pcm));
        ASSERT_TRUE(interop::run(fmt::format("{} -y -f g722 -i {} -f s16le -ac 1 -ar 16000 {}", *ffmpeg, bits, out)));
        pairs.push_back({"ours->ffmpeg", interop::from_le_bytes(interop::read_file(out))});
    }
    for (const auto& p : pairs) {
        // Speech frames only (the floor leaves out espeak-ng's pauses).
        const double snr = segmental_snr(pcm, p.decoded, 22, 320, 100.0);
        std::printf("espeak-ng speech %s: %.1f dB\n", p.name, snr);
        EXPECT_GT(snr, 15.0) << p.name;
    }
}

}  // namespace
}  // namespace brenvo::media
