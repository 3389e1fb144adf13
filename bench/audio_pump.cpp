// One pump tick with 1, 8 and 32 parties on a 48 kHz device (8 kHz G.711 calls,
// and a mixed 8/16/48 kHz set), beside its floor: each party's two resampler
// calls alone. Counters give CPU per 10 ms of audio.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "audio/pump.h"
#include "media/g711.h"
#include "media/resample.h"
#include "rtp/wire.h"

namespace {

using namespace brenvo;
using namespace brenvo::audio;

class ToneCapture final : public CaptureStream {
public:
    ToneCapture() : tone_(960) {
        // The step of 0.0575 radians per sample is a tone near 439 Hz at 48 kHz. It is computed
        // once here, so read() costs only a copy and no sine work lands in the timed loop.
        for (std::size_t i = 0; i < tone_.size(); ++i) tone_[i] = static_cast<std::int16_t>(8000 * std::sin(i * 0.0575));
    }
    PeriodAndRate period_and_rate() const override { return {960, 48000}; }
    std::string endpoint_id() const override { return "bench-mic"; }
    bool device_lost() override { return false; }
    SharedMeter meter() const override { return meter_; }
    Duration latency() const override { return Duration::from_millis(10); }
    // One period per tick, as a device keeping time would give.
    bool read(std::span<std::int16_t> out) override {
        // The refusal also rearms the stream for the next tick. A caller that read just once per
        // tick would get a block only on every second one.
        if (given_) {
            given_ = false;
            return false;
        }
        // The caller's span may hold at most 960 samples, since the copy takes its length from out
        // and not from tone_.
        std::copy_n(tone_.begin(), out.size(), out.begin());
        given_ = true;
        return true;
    }
    bool system_echo_cancellation() const override { return false; }

private:
    std::vector<std::int16_t> tone_;
    SharedMeter meter_ = std::make_shared<GainMeter>(4800);
    bool given_ = false;
};

class DrainRender final : public RenderStream {
public:
    PeriodAndRate period_and_rate() const override { return {960, 48000}; }
    std::string endpoint_id() const override { return "bench-spk"; }
    bool device_lost() override { return false; }
    SharedMeter meter() const override { return meter_; }
    Duration latency() const override { return Duration::from_millis(10); }
    bool write(std::span<const std::int16_t> s) override {
        queued_ += s.size();
        written_ += s.size();
        return true;
    }
    std::uint64_t queued() const override { return queued_; }
    std::uint64_t extra_queue_target() const override { return 0; }
    std::uint64_t status_counter() const override { return 0; }
    // The device plays one period between ticks, so a steady tick writes one
    // block, as it does against a real device keeping time.
    void play_period() { queued_ = queued_ >= 960 ? queued_ - 960 : 0; }
    std::uint64_t written() const { return written_; }

private:
    SharedMeter meter_ = std::make_shared<GainMeter>(4800);
    std::uint64_t queued_ = 0;
    std::uint64_t written_ = 0;
};

// A call as cheap as the real path's fixed part: G.711 and an RTP header.
class G711Party final : public AudioHostBridge {
public:
    // Mu-law makes one byte per sample, so a buffer of frame bytes holds one encoded frame;
    // capture_and_send() must not be given a longer one.
    G711Party(std::uint32_t rate, std::size_t frame) : rate_(rate), frame_(frame), encoded_(frame) {}
    std::variant<std::uint32_t, Ended> codec_rate() override { return rate_; }
    std::variant<std::size_t, Ended> frame_samples() override { return frame_; }
    std::variant<std::optional<Packet>, Ended> capture(std::span<const std::int16_t>, MediaTime) override {
        return std::optional<Packet>{};
    }
    bool playout(std::span<std::int16_t> buffer) override {
        // A ramp instead of decoded audio keeps playout cheap. The longest frame used here, 960
        // samples, peaks at 959 * 7 = 6713, which fits 16 bits.
        for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<std::int16_t>(i * 7);
        return false;
    }
    bool capture_and_send(std::uint64_t key, std::span<const std::int16_t> frame, MediaTime, PacketSink& sink) override {
        media::g711::encode(media::g711::Law::MuLaw, frame, encoded_);
        rtp::RtpHeader h;
        h.payload = ByteView(encoded_.data(), frame.size());
        h.sequence = seq_++;
        // The timestamp advances before it is stored, unlike the sequence number above: with
        // 160-sample frames the first packet has sequence 0 and timestamp 160, the second 1 and
        // 320. Both counters wrap as unsigned values.
        h.timestamp = ts_ += static_cast<std::uint32_t>(frame.size());
        packet_.payload.resize(rtp::header_length(h));
        (void)rtp::write_header(h, MutableByteView(packet_.payload.data(), packet_.payload.size()));
        // The sink gets a reference to a packet that the next frame overwrites, so a sink that
        // wants it later must copy it.
        sink.send(key, packet_);
        return false;
    }
    void set_render_delay(Duration) override {}

private:
    std::uint32_t rate_;
    std::size_t frame_;
    std::vector<std::uint8_t> encoded_;
    Packet packet_;
    std::uint16_t seq_ = 0;
    std::uint32_t ts_ = 0;
};

// Adds up packet sizes and sends nothing, so no socket cost enters the tick.
class CountingSink final : public PacketSink {
public:
    void send(std::uint64_t, const Packet& p) override { bytes += p.payload.size(); }
    std::uint64_t bytes = 0;
};

std::vector<std::uint32_t> rates_for(int parties, bool mixed) {
    std::vector<std::uint32_t> r;
    const std::uint32_t set[] = {8000, 16000, 48000};
    // A mixed set cycles through the three rates: 8 parties give three at 8 kHz, three at 16 kHz
    // and two at 48 kHz. A mixed set of one is just 8 kHz, the same as the unmixed case.
    for (int i = 0; i < parties; ++i) r.push_back(mixed ? set[i % 3] : 8000);
    return r;
}

void BM_PumpTick(benchmark::State& state) {
    const int parties = static_cast<int>(state.range(0));
    const bool mixed = state.range(1) != 0;
    auto [tx, rx] = make_channel<PumpCommand>();
    auto [rtx, rrx] = make_channel<PumpReturn>();
    PumpState s;
    s.commands = std::move(rx);
    s.returns = std::move(rtx);
    s.status = std::make_shared<PumpStatus>();
    s.sink = std::make_unique<CountingSink>();
    s.microphone = std::make_unique<ToneCapture>();
    auto speaker = std::make_unique<DrainRender>();
    // Taken before ownership moves into the state, because the loops still need play_period() and
    // written(). It is valid only while s keeps this speaker.
    DrainRender* device = speaker.get();
    s.speaker = std::move(speaker);
    std::uint64_t key = 1;
    // rate / 50 is a 20 ms frame: 160, 320 or 960 samples. Keys start at 1 and are not reused.
    for (std::uint32_t rate : rates_for(parties, mixed)) {
        (void)tx.send(PumpCommand{PumpCommand::AddParty{key++, std::make_unique<G711Party>(rate, rate / 50),
                                                        std::make_shared<GainMeter>(), std::make_shared<GainMeter>()}});
    }
    // The parties exist only as queued commands at this point, and the pump state holds the
    // receiving end, so these untimed ticks let it take them in and settle before measuring.
    for (int i = 0; i < 10; ++i) {
        pump_tick(s);
        device->play_period();
    }
    // Leaves the warm-up's output out of the blocks-per-tick figure.
    const std::uint64_t written_before = device->written();
    for (auto _ : state) {
        pump_tick(s);
        device->play_period();
    }
    // 1 in a steady run: a tick that made more blocks would count extra work.
    state.counters["speaker_blocks_per_tick"] =
        static_cast<double>(device->written() - written_before) / 960.0 / static_cast<double>(state.iterations());
    // An inverted rate is time divided by the value. Each tick covers 20 ms, hence the 2: 1000
    // ticks in 0.05 s give 0.05 / (1000 * 2 * 1e-6) = 25 us per 10 ms.
    state.counters["us_per_10ms"] = benchmark::Counter(static_cast<double>(state.iterations()) * 2 * 1e-6,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["us_per_10ms_per_party"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 2 * parties * 1e-6,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The floor: per party, the microphone block down to the codec rate and one
// playout block up to the device rate, nothing else.
void BM_ResamplerFloor(benchmark::State& state) {
    const int parties = static_cast<int>(state.range(0));
    const bool mixed = state.range(1) != 0;
    struct Pair {
        std::optional<media::Resampler> down, up;
        std::vector<std::int16_t> out_down, frame, out_up;
    };
    std::vector<Pair> pairs;
    std::vector<std::int16_t> block(960);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::int16_t>(8000 * std::sin(i * 0.0575));
    for (std::uint32_t rate : rates_for(parties, mixed)) {
        Pair p;
        // A party already at the device rate needs no conversion; its empty optionals make the
        // timed loop skip it, so it adds nothing to the floor.
        if (rate != 48000) {
            p.down = media::resample::create(48000, rate);
            p.up = media::resample::create(rate, 48000);
            // Output buffers are sized for the fixed input lengths before timing, which keeps
            // their allocation out of the loop.
            p.out_down.resize(p.down->output_needed(960));
            p.out_up.resize(p.up->output_needed(rate / 50));
        }
        p.frame.assign(rate / 50, 100);
        pairs.push_back(std::move(p));
    }
    for (auto _ : state) {
        for (Pair& p : pairs) {
            if (!p.down) continue;
            benchmark::DoNotOptimize(media::resample::process(*p.down, block, p.out_down));
            benchmark::DoNotOptimize(media::resample::process(*p.up, p.frame, p.out_up));
        }
    }
    state.counters["us_per_10ms"] = benchmark::Counter(static_cast<double>(state.iterations()) * 2 * 1e-6,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_GainApply960(benchmark::State& state) {
    GainMeter m(4800);
    m.set_gain(300);
    std::vector<std::int16_t> block(960);
    // The largest value is 959 * 31 = 29729, so the ramp stays within 16 bits.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::int16_t>(i * 31);
    for (auto _ : state) {
        m.apply(block, block.size());
        benchmark::DoNotOptimize(block.data());
        // Switching between 300 and 200 means each apply() meets a different gain from the one
        // before it, not a long run at a constant setting.
        m.set_gain(m.gain() == 300 ? 200 : 300);
    }
}

}  // namespace

// The first list is the party count and the second the mixed flag, giving six runs. The floor
// below takes the same arguments, so its rows pair up with these.
BENCHMARK(BM_PumpTick)->ArgsProduct({{1, 8, 32}, {0, 1}});
BENCHMARK(BM_ResamplerFloor)->ArgsProduct({{1, 8, 32}, {0, 1}});
BENCHMARK(BM_GainApply960);
