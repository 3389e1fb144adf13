// G.729 cross-coding with bcg729 (both directions, speech and SID frames) and
// ffmpeg's decoder, on espeak-ng speech and tones; and the allocation count of
// the steady-state codec paths.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/core.h>

extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
}

#include "../../allocation_counter.h"
#include "../codec/tools.h"
#include "media/g729.h"

namespace {

using namespace brenvo;
using namespace brenvo::media;

using Samples = std::vector<std::int16_t>;
// At 8000 samples a second 40 samples are 5 ms, so input sample 0 is compared with decoded sample
// 40.
constexpr std::size_t kG729Delay = 40;  // decoded speech lags the input by the analysis look-ahead

// Segmental SNR in dB: the SNR is taken for each 80-sample frame and the frame values are
// averaged, so loud passages do not outweigh quieter speech as they would in one ratio over the
// whole signal. Returns 0 when no frame was loud enough to count.
double g729_peer_snr(const Samples& reference, const Samples& test, std::size_t delay) {
    double total = 0;
    std::size_t counted = 0;
    // A frame is scored only if both signals hold it whole, the test signal shifted by the delay.
    // With 800 samples on each side and a delay of 40, frames 0 to 8 count; frame 9 would need 840
    // decoded samples.
    for (std::size_t f = 0; (f + 1) * 80 + delay <= test.size() && (f + 1) * 80 <= reference.size(); ++f) {
        double signal = 0, noise = 0;
        for (std::size_t i = f * 80; i < (f + 1) * 80; ++i) {
            const double r = reference[i], e = r - test[i + delay];
            signal += r * r;
            noise += e * e;
        }
        // The threshold is an RMS of 100: a frame whose samples are all 100 sums to exactly 800000
        // and is still kept.
        if (signal < 80.0 * 10000.0) continue;  // frames of speech only
        // A frame without error would divide by zero, so it gets the upper limit directly. The
        // clamp to -10..80 dB keeps a single frame from dominating the mean. For example, signal
        // 8000000 over noise 80000 is a ratio of 100, or 20 dB.
        total += noise == 0 ? 80.0 : std::fmin(80.0, std::fmax(-10.0, 10 * std::log10(signal / noise)));
        ++counted;
    }
    return counted ? total / static_cast<double>(counted) : 0.0;
}

// Two seconds, 16000 samples, which is exactly 200 frames. The two amplitudes add up to at most
// 9000, well inside 16 bits.
Samples g729_tone_signal() {
    Samples s(8000 * 2);
    for (std::size_t i = 0; i < s.size(); ++i) {
        const double t = static_cast<double>(i) / 8000.0;
        s[i] = static_cast<std::int16_t>(6000 * std::sin(2 * M_PI * 440 * t) + 3000 * std::sin(2 * M_PI * 1250 * t));
    }
    return s;
}

// Empty when a tool is missing or one of the commands fails; the fixture turns that into a skipped
// test.
std::optional<Samples> g729_speech_signal() {
    auto espeak = interop::tool(BRENVO_ESPEAK);
    auto ffmpeg = interop::tool(BRENVO_FFMPEG);
    if (!espeak || !ffmpeg) return std::nullopt;
    interop::ScratchDir dir;
    const auto wav = dir.file("speech.wav");
    const auto raw = dir.file("speech.raw");
    if (!interop::run(fmt::format("{} -w {} \"The quick brown fox jumps over the lazy dog. She sells sea shells by the "
                                  "sea shore, and then she rests for a moment of silence.\"",
                                  *espeak, wav.string())))
        return std::nullopt;
    // Both codecs take 8 kHz mono 16-bit samples, so the WAV file is resampled and stripped to raw
    // little-endian PCM here.
    if (!interop::run(fmt::format("{} -y -loglevel error -i {} -ar 8000 -ac 1 -f s16le {}", *ffmpeg, wav.string(),
                                  raw.string())))
        return std::nullopt;
    auto s = interop::from_le_bytes(interop::read_file(raw));
    // Half a second of silence at both ends gives the detector background to find.
    Samples padded(4000, 0);
    padded.insert(padded.end(), s.begin(), s.end());
    padded.insert(padded.end(), 4000, 0);
    // Cuts to whole frames, since the encoding loops drop a partial one: 24050 samples become
    // 24000. At most 79 samples go, all from the silence at the end.
    padded.resize(padded.size() / 80 * 80);
    return padded;
}

// The context carries the encoder's state from one frame to the next, so one object has to take a
// whole signal in order.
struct Bcg729Encoder {
    bcg729EncoderChannelContextStruct* ctx;
    explicit Bcg729Encoder(bool vad) : ctx(initBcg729EncoderChannel(vad ? 1 : 0)) {}
    ~Bcg729Encoder() { closeBcg729EncoderChannel(ctx); }
    // Reads 80 samples from pcm. The length bcg729 reports becomes the size of the result, and
    // that size alone tells the rest of the tests what the frame is: 10 octets for speech, 2 for
    // SID, 0 for nothing to transmit.
    std::vector<std::uint8_t> frame(const std::int16_t* pcm) {
        std::array<std::uint8_t, 10> bits{};
        std::uint8_t len = 0;
        bcg729Encoder(ctx, pcm, bits.data(), &len);
        return {bits.begin(), bits.begin() + len};
    }
};

struct Bcg729Decoder {
    bcg729DecoderChannelContextStruct* ctx = initBcg729DecoderChannel();
    ~Bcg729Decoder() { closeBcg729DecoderChannel(ctx); }
    void frame(const std::vector<std::uint8_t>& bits, std::int16_t* out) {
        // An untransmitted frame goes in as an erasure, which continues comfort noise after a SID.
        const bool none = bits.empty();
        // The frame type is derived from the size: 10 octets set neither flag, 2 octets set the
        // SID flag, and an empty frame passes a null pointer with the erasure flag set.
        bcg729Decoder(ctx, none ? nullptr : bits.data(), static_cast<std::uint8_t>(bits.size()), none ? 1 : 0,
                      bits.size() == 2 ? 1 : 0, 0, out);
    }
};

// Untransmitted frames stay in the list as empty vectors, so that frame i still stands for the
// input from sample i * 80. Dropping them would shift everything decoded after a pause.
std::vector<std::vector<std::uint8_t>> g729_encode_ours(const Samples& in, bool annex_b) {
    auto e = annex_b ? g729::new_encoder() : g729::new_encoder_without_annex_b();
    std::vector<std::vector<std::uint8_t>> frames;
    for (std::size_t f = 0; f + 80 <= in.size(); f += 80) {
        auto r = g729::encode_frame(e, std::span<const std::int16_t>(in).subspan(f).first<80>());
        auto o = r.octets();
        frames.emplace_back(o.begin(), o.end());
    }
    return frames;
}

std::vector<std::vector<std::uint8_t>> g729_encode_bcg(const Samples& in, bool vad) {
    Bcg729Encoder e(vad);
    std::vector<std::vector<std::uint8_t>> frames;
    for (std::size_t f = 0; f + 80 <= in.size(); f += 80) frames.push_back(e.frame(&in[f]));
    return frames;
}

// Each entry yields 80 samples, empty ones included, which keeps the output aligned with the
// input. One decoder runs through all frames because its state carries over.
Samples g729_decode_ours(const std::vector<std::vector<std::uint8_t>>& frames) {
    G729Decoder d;
    Samples out(frames.size() * 80);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        auto dst = std::span<std::int16_t>(out).subspan(i * 80).first<80>();
        if (frames[i].empty()) {
            g729::decode_untransmitted(d, dst);
        } else {
            EXPECT_EQ(g729::decode_packet(d, frames[i], dst), 80u);
        }
    }
    return out;
}

Samples g729_decode_bcg(const std::vector<std::vector<std::uint8_t>>& frames) {
    Bcg729Decoder d;
    Samples out(frames.size() * 80);
    for (std::size_t i = 0; i < frames.size(); ++i) d.frame(frames[i], &out[i * 80]);
    return out;
}

// The size stands for the frame type: 10 for speech, 2 for SID, 0 for untransmitted.
std::size_t g729_count(const std::vector<std::vector<std::uint8_t>>& frames, std::size_t size) {
    std::size_t n = 0;
    for (const auto& f : frames) n += f.size() == size;
    return n;
}

struct PeerSignal {
    const char* name;
    bool speech;
};

class G729Peer : public ::testing::TestWithParam<PeerSignal> {
protected:
    // Runs before each test, so the speech is synthesized anew every time. A skip here also keeps
    // the test body from running, so no test sees the empty input_.
    void SetUp() override {
        if (GetParam().speech) {
            auto s = g729_speech_signal();
            if (!s) GTEST_SKIP() << "espeak-ng or ffmpeg is not installed";
            input_ = *s;
        } else {
            input_ = g729_tone_signal();
        }
    }
    Samples input_;
};

// Our frames decode with bcg729 about as well as bcg729's own, and bcg729's
// frames decode with ours about as well as with bcg729.
TEST_P(G729Peer, CrossCodesBothWays) {
    const auto ours = g729_encode_ours(input_, false);
    const auto theirs = g729_encode_bcg(input_, false);
    // The reference codec's own round trip is the yardstick. The limits below are relative to it
    // because a waveform SNR depends heavily on the signal: if it reaches 12 dB, the other
    // pairings must exceed 11 dB.
    const double bcg_round = g729_peer_snr(input_, g729_decode_bcg(theirs), kG729Delay);
    const double ours_by_bcg = g729_peer_snr(input_, g729_decode_bcg(ours), kG729Delay);
    const double theirs_by_ours = g729_peer_snr(input_, g729_decode_ours(theirs), kG729Delay);
    const double own_round = g729_peer_snr(input_, g729_decode_ours(ours), kG729Delay);
    // Both outputs come from the same frames and lag the input equally, so they are compared with
    // no delay.
    const double decoders_agree = g729_peer_snr(g729_decode_bcg(ours), g729_decode_ours(ours), 0);
    std::printf("%s: segmental SNR against the input: bcg729 round trip %.2f, ours by bcg729 %.2f, bcg729's by ours "
                "%.2f, ours round trip %.2f dB; the two decoders of our frames agree to %.2f dB\n",
                GetParam().name, bcg_round, ours_by_bcg, theirs_by_ours, own_round, decoders_agree);
    EXPECT_GT(ours_by_bcg, bcg_round - 1.0);
    EXPECT_GT(theirs_by_ours, bcg_round - 1.0);
    EXPECT_GT(own_round, bcg_round - 1.0);
    EXPECT_GT(decoders_agree, 15.0);
}

// With discontinuous transmission on both sides, SID frames pass both ways and
// the speech between them still decodes.
TEST_P(G729Peer, SidFramesPassBothWays) {
    const auto ours = g729_encode_ours(input_, true);
    const auto theirs = g729_encode_bcg(input_, true);
    // Only the speech signal is padded with silence; the steady tones are not required to produce
    // any SID or untransmitted frame.
    if (GetParam().speech) {
        EXPECT_GT(g729_count(ours, 2), 0u);
        EXPECT_GT(g729_count(ours, 0), 0u);
        EXPECT_GT(g729_count(theirs, 2), 0u);
    }
    // Quiet input frames are left out of the SNR, so these figures judge the speech around the
    // pauses and not the comfort noise in them.
    const double bcg_round = g729_peer_snr(input_, g729_decode_bcg(theirs), kG729Delay);
    const double ours_by_bcg = g729_peer_snr(input_, g729_decode_bcg(ours), kG729Delay);
    const double theirs_by_ours = g729_peer_snr(input_, g729_decode_ours(theirs), kG729Delay);
    std::printf("%s with DTX: ours %zu speech, %zu SID, %zu untransmitted; bcg729 %zu, %zu, %zu; SNR bcg729 round "
                "trip %.2f, ours by bcg729 %.2f, bcg729's by ours %.2f dB\n",
                GetParam().name, g729_count(ours, 10), g729_count(ours, 2), g729_count(ours, 0),
                g729_count(theirs, 10), g729_count(theirs, 2), g729_count(theirs, 0), bcg_round, ours_by_bcg,
                theirs_by_ours);
    EXPECT_GT(ours_by_bcg, bcg_round - 2.0);
    EXPECT_GT(theirs_by_ours, bcg_round - 2.0);
    // Comfort noise from our decoder stays quiet where the input was digital silence.
    if (GetParam().speech) {
        // The first 2000 samples, 250 ms, lie well within the 4000 zeros put before the speech,
        // even with the 40-sample lag. Their mean magnitude has to stay below 50.
        const auto decoded = g729_decode_ours(theirs);
        double e = 0;
        for (std::size_t i = 0; i < 2000; ++i) e += std::abs(decoded[i]);
        EXPECT_LT(e / 2000.0, 50.0);
    }
}

// ffmpeg's G.729 decoder is a second, independent decoder of our speech frames.
TEST_P(G729Peer, FfmpegDecodesOurFrames) {
    auto ffmpeg = interop::tool(BRENVO_FFMPEG);
    if (!ffmpeg) GTEST_SKIP() << "ffmpeg is not installed";
    // Annex B stays off because the raw stream written below has no frame boundaries: the frames
    // have to be of one size for ffmpeg to split them.
    const auto ours = g729_encode_ours(input_, false);
    std::vector<std::uint8_t> stream;
    for (const auto& f : ours) stream.insert(stream.end(), f.begin(), f.end());
    interop::ScratchDir dir;
    interop::write_file(dir.file("in.g729"), stream);
    ASSERT_TRUE(interop::run(fmt::format("{} -y -loglevel error -f g729 -i {} -f s16le -ar 8000 -ac 1 {}", *ffmpeg,
                                         dir.file("in.g729").string(), dir.file("out.raw").string())));
    const auto decoded = interop::from_le_bytes(interop::read_file(dir.file("out.raw")));
    // ffmpeg's output may fall short of the input by up to two frames, 160 samples.
    ASSERT_GE(decoded.size(), input_.size() - 160);
    const double by_ffmpeg = g729_peer_snr(input_, decoded, kG729Delay);
    const double by_ours = g729_peer_snr(input_, g729_decode_ours(ours), kG729Delay);
    std::printf("%s: ours decoded by ffmpeg %.2f dB, by ours %.2f dB\n", GetParam().name, by_ffmpeg, by_ours);
    EXPECT_GT(by_ffmpeg, by_ours - 1.5);
}

INSTANTIATE_TEST_SUITE_P(Signals, G729Peer,
                         ::testing::Values(PeerSignal{"tones", false}, PeerSignal{"speech", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// RFC 3551: a payload of several speech frames with one SID last decodes as
// the same frames one by one.
TEST(G729Payload, SeveralFramesWithSidLastDecodeLikeSingleFrames) {
    const auto input = g729_tone_signal();
    // 800 samples make ten frames, of which the first three are used.
    auto frames = g729_encode_ours(Samples(input.begin(), input.begin() + 800), false);
    std::vector<std::uint8_t> payload;
    for (int i = 0; i < 3; ++i) payload.insert(payload.end(), frames[i].begin(), frames[i].end());
    const std::vector<std::uint8_t> sid{0x6c, 0x4a};
    payload.insert(payload.end(), sid.begin(), sid.end());
    G729Decoder a;
    Samples out(320);
    // Three frames of 10 octets and a SID of 2 make a payload of 32 octets, which must give four
    // frames of 80 samples.
    ASSERT_EQ(g729::decode_packet(a, payload, out), 320u);
    // A fresh decoder starts from the same state as the one above, so the samples can be compared
    // for exact equality.
    auto expected = g729_decode_ours({frames[0], frames[1], frames[2], sid});
    EXPECT_EQ(out, expected);
}

// Encoding and decoding a frame, with and without Annex B, touch no heap.
TEST(G729Allocation, FramesAllocateNothing) {
    const auto input = g729_tone_signal();
    auto plain = g729::new_encoder_without_annex_b();
    auto dtx = g729::new_encoder();
    G729Decoder decoder;
    std::array<std::uint8_t, 40> packet{};
    std::array<std::int16_t, 320> out{};
    const Samples silence(320, 0);
    // The count is read only once the codecs and buffers exist, since their setup may allocate.
    // Whatever is added to the loop below must not allocate, or the final comparison fails.
    const std::size_t before = allocations.load();
    // Four frames at a time, 50 rounds over the 16000 samples; four speech frames of 10 octets
    // just fill the packet.
    for (std::size_t f = 0; f + 320 <= input.size(); f += 320) {
        const auto chunk = std::span<const std::int16_t>(input).subspan(f, 320);
        const std::size_t n = g729::encode_packet(plain, chunk, packet);
        (void)g729::decode_packet(decoder, std::span<const std::uint8_t>(packet).first(n), out);
        // Tone and silence alternate frame by frame, so the Annex B encoder is measured on both
        // kinds of input.
        for (std::size_t k = 0; k < 4; ++k) {
            (void)g729::encode_frame(dtx, chunk.subspan(k * 80).first<80>());
            (void)g729::encode_frame(dtx, std::span<const std::int16_t>(silence).subspan(k * 80).first<80>());
        }
        // The two paths that produce sound without a received frame, loss concealment and
        // untransmitted frames, are held to the same rule.
        g729::conceal_frame(decoder, std::span<std::int16_t>(out).first<80>());
        g729::decode_untransmitted(decoder, std::span<std::int16_t>(out).first<80>());
    }
    EXPECT_EQ(allocations.load(), before);
}

}  // namespace
