// G.722 encode and decode of one 20 ms frame (320 samples, 160 octets), this
// library against spandsp. spandsp is fed at twice the level, matching where
// each scales its QMF, so both code the same bitstream.
#include <spandsp.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "media/g722.h"

namespace {

// Builds one second of 16 kHz audio: 320 * 50 = 16000 samples, 50 frames. All three tones have
// whole-number frequencies, so each ends on a full cycle and the benchmarks can wrap to the start
// without a click. The amplitudes sum to 5000 at most, so gain 2 peaks below 10000 and the cast to
// 16 bits can't overflow.
std::vector<std::int16_t> frame_signal(int gain) {
    std::vector<std::int16_t> pcm(320 * 50);
    for (std::size_t i = 0; i < pcm.size(); ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        pcm[i] = static_cast<std::int16_t>(gain * (3000 * std::sin(2 * M_PI * 440 * t) + 1500 * std::sin(2 * M_PI * 2900 * t) +
                                                   500 * std::sin(2 * M_PI * 5100 * t)));
    }
    return pcm;
}

void BM_BrenvoEncode(benchmark::State& state) {
    const auto pcm = frame_signal(1);
    brenvo::media::G722Encoder encoder;
    std::vector<std::uint8_t> out(160);
    std::size_t off = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(brenvo::media::g722::encode(encoder, std::span(pcm).subspan(off, 320), out));
        // The encoder state runs on across frames and across the wrap, as in a continuous stream.
        // The offset steps 0, 320, ... 15680 and then returns to 0, so the subspan is a full frame
        // every time.
        off = (off + 320) % pcm.size();
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_SpandspEncode(benchmark::State& state) {
    const auto pcm = frame_signal(2);
    // A null state makes spandsp allocate one, which g722_encode_free releases after the loop.
    g722_encode_state_t* s = g722_encode_init(nullptr, 64000, 0);
    std::vector<std::uint8_t> out(160);
    std::size_t off = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(g722_encode(s, out.data(), pcm.data() + off, 320));
        off = (off + 320) % pcm.size();
    }
    g722_encode_free(s);
    state.SetItemsProcessed(state.iterations());
}

// Both decode benchmarks read this library's bitstream, so they decode identical input. Two
// samples make one octet at 64 kbit/s: 16000 samples give 8000 octets, or 50 frames of 160.
std::vector<std::uint8_t> encoded_stream() {
    const auto pcm = frame_signal(1);
    brenvo::media::G722Encoder encoder;
    std::vector<std::uint8_t> bits(pcm.size() / 2);
    brenvo::media::g722::encode(encoder, pcm, bits);
    return bits;
}

void BM_BrenvoDecode(benchmark::State& state) {
    const auto bits = encoded_stream();
    brenvo::media::G722Decoder decoder;
    std::vector<std::int16_t> out(320);
    std::size_t off = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(brenvo::media::g722::decode(decoder, std::span(bits).subspan(off, 160), out));
        off = (off + 160) % bits.size();
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_SpandspDecode(benchmark::State& state) {
    const auto bits = encoded_stream();
    g722_decode_state_t* s = g722_decode_init(nullptr, 64000, 0);
    std::vector<std::int16_t> out(320);
    std::size_t off = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(g722_decode(s, out.data(), bits.data() + off, 160));
        off = (off + 160) % bits.size();
    }
    g722_decode_free(s);
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_BrenvoEncode);
BENCHMARK(BM_SpandspEncode);
BENCHMARK(BM_BrenvoDecode);
BENCHMARK(BM_SpandspDecode);
