// Per 10 ms frame, this library's G.729 against bcg729 in one binary, on ITU's
// SPEECH sequence: encoding without and with Annex B (VAD/DTX), and decoding
// the frames each encoder made. Segmental SNR of each round trip against the
// input is reported as a counter, so speed is read beside quality.
extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
}

#include <benchmark/benchmark.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <vector>

#include "media/g729.h"

namespace {

using namespace brenvo::media;

// The sequence is read once, on the first call, and then shared by reference. The length is cut to
// whole 80-sample frames, which the frame loops rely on: 1000 bytes would be 500 samples, kept as
// 6 frames or 480 samples.
const std::vector<std::int16_t>& speech() {
    static const std::vector<std::int16_t> pcm = [] {
        std::ifstream in(std::string(BRENVO_TEST_DATA) + "/g729/SPEECH.IN", std::ios::binary);
        std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        std::vector<std::int16_t> out(bytes.size() / 2 / 80 * 80);
        // Samples are stored low byte first. Going through uint8_t keeps a negative char from
        // sign-extending over the other half of the sample.
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[2 * i]) |
                                               (static_cast<std::uint8_t>(bytes[2 * i + 1]) << 8));
        return out;
    }();
    return pcm;
}

// Averages the per-frame SNR in dB. The decoded signal is compared 40 samples late, which is the 5
// ms lookahead of G.729. The loop bound keeps out[i + 40] in range, so the last frame is left out:
// 800 samples give 9 frames, not 10. The reference must be at least as long as the output.
double segmental_snr(const std::vector<std::int16_t>& ref, const std::vector<std::int16_t>& out) {
    double total = 0;
    std::size_t n = 0;
    for (std::size_t f = 0; (f + 1) * 80 + 40 <= out.size(); ++f) {
        double s = 0, e = 0;
        for (std::size_t i = f * 80; i < (f + 1) * 80; ++i) {
            const double d = ref[i] - out[i + 40];
            s += double(ref[i]) * ref[i];
            e += d * d;
        }
        // Frames with an RMS level below 100 are skipped, so that near-silence doesn't weigh on
        // the mean.
        if (s < 80.0 * 10000.0) continue;
        // Each frame is held to -10..80 dB so that no single frame dominates, and an exact match
        // counts as 80 instead of dividing by zero. With s = 8000000 and e = 80000 the ratio is
        // 100, which gives 20 dB.
        total += e == 0 ? 80.0 : std::fmin(80.0, std::fmax(-10.0, 10 * std::log10(s / e)));
        ++n;
    }
    return n ? total / double(n) : 0;
}

using Frames = std::vector<std::vector<std::uint8_t>>;

// Keeps one entry per input frame, even when the encoder yields no octets, because the decoders
// place entry i at sample i * 80.
Frames encode_ours(bool annex_b) {
    auto e = annex_b ? g729::new_encoder() : g729::new_encoder_without_annex_b();
    Frames out;
    const auto& in = speech();
    for (std::size_t f = 0; f < in.size(); f += 80) {
        auto r = g729::encode_frame(e, std::span<const std::int16_t>(in).subspan(f).first<80>());
        out.emplace_back(r.octets().begin(), r.octets().end());
    }
    return out;
}

// The encoder sets len for each frame, so only that many octets are copied; a length of 0 still
// adds an empty entry and keeps the frames aligned with time.
Frames encode_bcg(bool vad) {
    auto* e = initBcg729EncoderChannel(vad ? 1 : 0);
    Frames out;
    const auto& in = speech();
    for (std::size_t f = 0; f < in.size(); f += 80) {
        std::uint8_t bits[10], len = 0;
        bcg729Encoder(e, &in[f], bits, &len);
        out.emplace_back(bits, bits + len);
    }
    closeBcg729EncoderChannel(e);
    return out;
}

// An empty entry is a frame that was not sent, and the decoder still has to fill its 80 samples,
// so the output stays as long as the input.
std::vector<std::int16_t> decode_ours(const Frames& frames) {
    G729Decoder d;
    std::vector<std::int16_t> out(frames.size() * 80);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        auto dst = std::span<std::int16_t>(out).subspan(i * 80).first<80>();
        if (frames[i].empty()) {
            g729::decode_untransmitted(d, dst);
        } else {
            g729::decode_packet(d, frames[i], dst);
        }
    }
    return out;
}

// The frame's length selects the flags: empty is passed as an erased frame with a null pointer,
// and 2 octets as a SID frame. Anything else is decoded as speech.
std::vector<std::int16_t> decode_bcg(const Frames& frames) {
    auto* d = initBcg729DecoderChannel();
    std::vector<std::int16_t> out(frames.size() * 80);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto& f = frames[i];
        bcg729Decoder(d, f.empty() ? nullptr : f.data(), static_cast<std::uint8_t>(f.size()), f.empty() ? 1 : 0,
                      f.size() == 2 ? 1 : 0, 0, &out[i * 80]);
    }
    closeBcg729DecoderChannel(d);
    return out;
}

// Only the loop is timed. The SNR comes from a separate pass over the whole sequence with fresh
// coder state, so it doesn't depend on how many iterations ran.
void BM_EncodeOurs(benchmark::State& state) {
    const bool annex_b = state.range(0) != 0;
    auto e = annex_b ? g729::new_encoder() : g729::new_encoder_without_annex_b();
    const auto& in = speech();
    std::size_t at = 0;
    for (auto _ : state) {
        auto r = g729::encode_frame(e, std::span<const std::int16_t>(in).subspan(at).first<80>());
        benchmark::DoNotOptimize(r);
        at = (at + 80) % in.size();
    }
    state.counters["segSNR_dB"] = segmental_snr(in, decode_ours(encode_ours(annex_b)));
}

void BM_EncodeBcg729(benchmark::State& state) {
    const bool vad = state.range(0) != 0;
    auto* e = initBcg729EncoderChannel(vad ? 1 : 0);
    const auto& in = speech();
    std::size_t at = 0;
    for (auto _ : state) {
        std::uint8_t bits[10], len = 0;
        bcg729Encoder(e, &in[at], bits, &len);
        benchmark::DoNotOptimize(bits);
        at = (at + 80) % in.size();
    }
    closeBcg729EncoderChannel(e);
    // Here bcg729 decodes its own frames, so the figure covers that library's encoder and decoder
    // together.
    state.counters["segSNR_dB"] = segmental_snr(in, decode_bcg(encode_bcg(vad)));
}

void BM_DecodeOurs(benchmark::State& state) {
    // Static, so the sequence is encoded once even if the benchmark function is called again to
    // settle the iteration count. Without Annex B there are no untransmitted frames, so the loop
    // needs only decode_packet.
    static const Frames frames = encode_ours(false);
    G729Decoder d;
    std::int16_t out[80];
    std::size_t at = 0;
    for (auto _ : state) {
        g729::decode_packet(d, frames[at], out);
        benchmark::DoNotOptimize(out);
        at = (at + 1) % frames.size();
    }
    state.counters["segSNR_dB"] = segmental_snr(speech(), decode_ours(frames));
}

void BM_DecodeBcg729(benchmark::State& state) {
    // Uses this library's encoder too, so both decoders get the same frames and their SNR figures
    // differ only by the decoder.
    static const Frames frames = encode_ours(false);
    auto* d = initBcg729DecoderChannel();
    std::int16_t out[80];
    std::size_t at = 0;
    for (auto _ : state) {
        // The length is fixed at 10 because a G.729 speech frame is 80 bits; no frame here is
        // erased or SID.
        bcg729Decoder(d, frames[at].data(), 10, 0, 0, 0, out);
        benchmark::DoNotOptimize(out);
        at = (at + 1) % frames.size();
    }
    closeBcg729DecoderChannel(d);
    state.counters["segSNR_dB"] = segmental_snr(speech(), decode_bcg(frames));
}

// The argument turns Annex B off (0) or on (1).
BENCHMARK(BM_EncodeOurs)->Arg(0)->Arg(1);
BENCHMARK(BM_EncodeBcg729)->Arg(0)->Arg(1);
BENCHMARK(BM_DecodeOurs);
BENCHMARK(BM_DecodeBcg729);

}  // namespace
