// Per 20 ms frame, this library against spandsp in one binary: G.711 mu-law
// and A-law encode and decode (160 samples), G.722 encode and decode (320
// samples, 160 octets; spandsp is fed at twice the level, matching where each
// scales its QMF, so both code the same bitstream), and DTMF detection over
// 160 samples of keyed digits and pauses.
#include <spandsp.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <optional>
#include <vector>

#include "media/g711.h"
#include "media/g722.h"
#include "media/inband/dtmf.h"
#include "media/inband/fused.h"

namespace {

using brenvo::media::g711::Law;

// Every frequency is a whole number of hertz, so one second of samples holds complete cycles and
// can be looped without a phase jump. At 16 kHz the 5100 Hz part lies in the upper half of the
// band, so G.722's high sub-band has work too; at 8 kHz it folds onto 2900 Hz with its sign
// turned, leaving 1500 - 500 = 1000 there. The amplitudes add up to at most 5000 * gain, so a gain
// above 6 could overflow the 16-bit cast.
std::vector<std::int16_t> tones(std::size_t n, double rate, int gain) {
    std::vector<std::int16_t> pcm(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double v = 3000 * std::sin(2 * std::numbers::pi * 440 * t) +
                         1500 * std::sin(2 * std::numbers::pi * 2900 * t) +
                         500 * std::sin(2 * std::numbers::pi * 5100 * t);
        pcm[i] = static_cast<std::int16_t>(gain * v);
    }
    return pcm;
}

// Frames cycle through a second of audio so the branch predictors see variety.
template <typename T>
class Frames {
public:
    // The data must be non-empty and a whole multiple of the frame, because next() neither
    // shortens nor checks the last slice: 8000 / 160 and 16000 / 320 both give 50 frames.
    Frames(std::vector<T> data, std::size_t frame) : data_(std::move(data)), frame_(frame) {}
    // Returns a view into data_, not a copy, so it must not outlive this object. After the frame
    // at 7840 of 8000, at_ becomes 8000 % 8000 = 0 and the audio starts over.
    std::span<const T> next() {
        const auto s = std::span<const T>(data_).subspan(at_, frame_);
        at_ = (at_ + frame_) % data_.size();
        return s;
    }

private:
    std::vector<T> data_;
    std::size_t frame_;
    std::size_t at_ = 0;
};

// Speech-level noise-like samples over the whole 16-bit range.
std::vector<std::int16_t> g711_input() {
    // Tones of at most 5000, tripled, plus noise of at most 4096 stay within 19096, so the cast
    // back to 16 bits never wraps. The fixed seed gives every run, and both libraries, the same
    // samples.
    std::vector<std::int16_t> pcm = tones(8000, 8000, 1);
    std::uint32_t x = 1;
    for (auto& v : pcm) {
        x = x * 1664525u + 1013904223u;
        v = static_cast<std::int16_t>(v * 3 + static_cast<std::int16_t>(x >> 16) / 8);
    }
    return pcm;
}

std::vector<std::uint8_t> g711_codes() {
    std::vector<std::uint8_t> codes(8000);
    std::uint32_t x = 7;
    for (auto& c : codes) {
        x = x * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of a generator modulo 2^32 repeat after short
        // periods.
        c = static_cast<std::uint8_t>(x >> 24);
    }
    return codes;
}

template <Law law>
void BM_G711Encode_Brenvo(benchmark::State& state) {
    Frames<std::int16_t> in(g711_input(), 160);
    std::vector<std::uint8_t> out(160);
    for (auto _ : state) {
        benchmark::DoNotOptimize(brenvo::media::g711::encode(law, in.next(), out));
        benchmark::ClobberMemory();
    }
    // One item is one 20 ms frame, here and in the other benchmarks of this file. A single live
    // stream needs 50 frames a second, so 1,000,000 items per second would carry 20,000 streams.
    state.SetItemsProcessed(state.iterations());
}

template <Law law>
void BM_G711Encode_Spandsp(benchmark::State& state) {
    Frames<std::int16_t> in(g711_input(), 160);
    std::vector<std::uint8_t> out(160);
    for (auto _ : state) {
        const auto frame = in.next();
        for (std::size_t i = 0; i < frame.size(); ++i) {
            // These spandsp functions convert one sample per call, so the loop over the frame
            // belongs to the measured cost. The law is a template argument, which lets the choice
            // be settled at compile time instead of for each sample.
            out[i] = law == Law::MuLaw ? linear_to_ulaw(frame[i]) : linear_to_alaw(frame[i]);
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

template <Law law>
void BM_G711Decode_Brenvo(benchmark::State& state) {
    Frames<std::uint8_t> in(g711_codes(), 160);
    std::vector<std::int16_t> out(160);
    for (auto _ : state) {
        benchmark::DoNotOptimize(brenvo::media::g711::decode(law, in.next(), out));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

template <Law law>
void BM_G711Decode_Spandsp(benchmark::State& state) {
    Frames<std::uint8_t> in(g711_codes(), 160);
    std::vector<std::int16_t> out(160);
    for (auto _ : state) {
        const auto frame = in.next();
        for (std::size_t i = 0; i < frame.size(); ++i) {
            out[i] = law == Law::MuLaw ? ulaw_to_linear(frame[i]) : alaw_to_linear(frame[i]);
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_G722Encode_Brenvo(benchmark::State& state) {
    Frames<std::int16_t> in(tones(16000, 16000, 1), 320);
    // G.722 is adaptive, so one encoder lives through all iterations and its state carries over
    // from frame to frame, as in a call. Creating it in the loop would time the start-up instead.
    brenvo::media::G722Encoder encoder;
    std::vector<std::uint8_t> out(160);
    for (auto _ : state) benchmark::DoNotOptimize(brenvo::media::g722::encode(encoder, in.next(), out));
    state.SetItemsProcessed(state.iterations());
}

void BM_G722Encode_Spandsp(benchmark::State& state) {
    Frames<std::int16_t> in(tones(16000, 16000, 2), 320);
    // A null state makes spandsp allocate one, which g722_encode_free() releases after the loop.
    // 64000 bit/s with no options means 16 kHz input and one octet for every two samples, so 320
    // samples fill the 160 octets of out.
    g722_encode_state_t* s = g722_encode_init(nullptr, 64000, 0);
    std::vector<std::uint8_t> out(160);
    for (auto _ : state) benchmark::DoNotOptimize(g722_encode(s, out.data(), in.next().data(), 320));
    g722_encode_free(s);
    state.SetItemsProcessed(state.iterations());
}

// Encodes the whole second in one call, 16000 samples into 8000 octets. Both decoder benchmarks
// read this same stream, and it is built before their timed loops start.
std::vector<std::uint8_t> g722_stream() {
    const auto pcm = tones(16000, 16000, 1);
    brenvo::media::G722Encoder encoder;
    std::vector<std::uint8_t> bits(pcm.size() / 2);
    brenvo::media::g722::encode(encoder, pcm, bits);
    return bits;
}

void BM_G722Decode_Brenvo(benchmark::State& state) {
    Frames<std::uint8_t> in(g722_stream(), 160);
    brenvo::media::G722Decoder decoder;
    std::vector<std::int16_t> out(320);
    for (auto _ : state) benchmark::DoNotOptimize(brenvo::media::g722::decode(decoder, in.next(), out));
    state.SetItemsProcessed(state.iterations());
}

void BM_G722Decode_Spandsp(benchmark::State& state) {
    Frames<std::uint8_t> in(g722_stream(), 160);
    g722_decode_state_t* s = g722_decode_init(nullptr, 64000, 0);
    std::vector<std::int16_t> out(320);
    // The length passed here counts octets, while out has to hold two samples for each of them,
    // 320 in all.
    for (auto _ : state) benchmark::DoNotOptimize(g722_decode(s, out.data(), in.next().data(), 160));
    g722_decode_free(s);
    state.SetItemsProcessed(state.iterations());
}

// Two seconds at 8 kHz: digits of 70 ms with 60 ms pauses from spandsp's
// generator at -10 dBm0, then half a second of quiet noise.
std::vector<std::int16_t> dtmf_audio() {
    dtmf_tx_state_t* tx = dtmf_tx_init(nullptr);
    dtmf_tx_set_level(tx, -10, 0);
    dtmf_tx_set_timing(tx, 70, 60);
    const char digits[] = "0123456789*#";
    // The length leaves out the terminating zero. Twelve digits of 70 + 60 ms take 1560 ms, or
    // 12480 samples, so the noise below fills the remaining 3520.
    dtmf_tx_put(tx, digits, static_cast<int>(sizeof digits - 1));
    std::vector<std::int16_t> out;
    std::int16_t block[160];
    // The generator returns fewer than 160 samples once its queue runs out and 0 when nothing is
    // left, so just the n samples written are appended.
    for (int n; (n = dtmf_tx(tx, block, 160)) > 0;) out.insert(out.end(), block, block + n);
    dtmf_tx_free(tx);
    std::uint32_t x = 3;
    while (out.size() < 16000) {
        x = x * 1664525u + 1013904223u;
        // Dividing by 256 keeps the noise between -128 and 127.
        out.push_back(static_cast<std::int16_t>(static_cast<std::int16_t>(x >> 16) / 256));
    }
    // Holds the length at exactly 100 frames of 160 samples, which Frames needs to wrap cleanly,
    // even if the tones alone ran past it.
    out.resize(16000);
    return out;
}

void BM_DtmfDetect_Brenvo(benchmark::State& state) {
    // The limit is not tied to one detector, so it is set before the detector is made and lifted
    // again with 0 after the loop; otherwise benchmarks run later would inherit it.
    brenvo::media::inband::limit_vector_lanes(static_cast<unsigned>(state.range(0)));
    Frames<std::int16_t> in(dtmf_audio(), 160);
    auto detector = brenvo::media::inband::new_dtmf_detector(false);
    std::size_t hits = 0;
    for (auto _ : state) {
        auto frame = in.next();
        while (!frame.empty()) {
            // A call may take just part of the frame, stopping where a hop completes, so the rest
            // is pushed again until none is left. Detection runs once per completed hop, and a hop
            // still open at the end of a frame goes on in the next.
            const auto r = brenvo::media::inband::push_samples(detector.bank, frame);
            frame = frame.subspan(r.taken);
            if (r.hop_completed && brenvo::media::inband::detect_dtmf(detector)) ++hits;
        }
    }
    benchmark::DoNotOptimize(hits);
    brenvo::media::inband::limit_vector_lanes(0);
    state.SetItemsProcessed(state.iterations());
}

// The same with the chains stepping as on a processor without fused
// multiply-add: lanes 2 is then what a machine with SSE2 alone runs.
void BM_DtmfDetect_BrenvoUnfused(benchmark::State& state) {
    // Switched off before the shared body creates its detector and back on afterwards, so that
    // later benchmarks in this process are not affected.
    brenvo::media::inband::allow_fused_multiply_add(false);
    BM_DtmfDetect_Brenvo(state);
    brenvo::media::inband::allow_fused_multiply_add(true);
}

void BM_DtmfDetect_Spandsp(benchmark::State& state) {
    Frames<std::int16_t> in(dtmf_audio(), 160);
    // With no callback given, spandsp collects the digits in its own buffer.
    dtmf_rx_state_t* rx = dtmf_rx_init(nullptr, nullptr, nullptr);
    char digits[64];
    for (auto _ : state) {
        dtmf_rx(rx, in.next().data(), 160);
        // Fetching the digits after every frame empties that buffer, so it cannot fill up over a
        // long run. The limit of 63 leaves room in digits for the terminating zero.
        benchmark::DoNotOptimize(dtmf_rx_get(rx, digits, 63));
    }
    dtmf_rx_free(rx);
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

// The part before the slash is shared by both libraries, so a filter such as G711uEncode runs the
// pair together.
BENCHMARK_TEMPLATE(BM_G711Encode_Brenvo, Law::MuLaw)->Name("G711uEncode/brenvo");
BENCHMARK_TEMPLATE(BM_G711Encode_Spandsp, Law::MuLaw)->Name("G711uEncode/spandsp");
BENCHMARK_TEMPLATE(BM_G711Decode_Brenvo, Law::MuLaw)->Name("G711uDecode/brenvo");
BENCHMARK_TEMPLATE(BM_G711Decode_Spandsp, Law::MuLaw)->Name("G711uDecode/spandsp");
BENCHMARK_TEMPLATE(BM_G711Encode_Brenvo, Law::ALaw)->Name("G711aEncode/brenvo");
BENCHMARK_TEMPLATE(BM_G711Encode_Spandsp, Law::ALaw)->Name("G711aEncode/spandsp");
BENCHMARK_TEMPLATE(BM_G711Decode_Brenvo, Law::ALaw)->Name("G711aDecode/brenvo");
BENCHMARK_TEMPLATE(BM_G711Decode_Spandsp, Law::ALaw)->Name("G711aDecode/spandsp");
BENCHMARK(BM_G722Encode_Brenvo)->Name("G722Encode/brenvo");
BENCHMARK(BM_G722Encode_Spandsp)->Name("G722Encode/spandsp");
BENCHMARK(BM_G722Decode_Brenvo)->Name("G722Decode/brenvo");
BENCHMARK(BM_G722Decode_Spandsp)->Name("G722Decode/spandsp");
// Lanes 0: the widest vectors the processor has; 4 as on one with AVX but not AVX-512; 2 as
// on one without AVX (the Windows build takes the same paths as this one).
BENCHMARK(BM_DtmfDetect_Brenvo)->Name("DtmfDetect/brenvo")->ArgName("lanes")->Arg(0)->Arg(4)->Arg(2);
// Each Arg reaches BM_DtmfDetect_Brenvo as state.range(0) through the wrapper and gets a row of
// its own, such as lanes:4.
BENCHMARK(BM_DtmfDetect_BrenvoUnfused)->Name("DtmfDetect/brenvo-unfused")->ArgName("lanes")->Arg(4)->Arg(2);
BENCHMARK(BM_DtmfDetect_Spandsp)->Name("DtmfDetect/spandsp");
