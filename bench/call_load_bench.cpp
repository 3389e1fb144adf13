// N calls between two in-process engines. Each 20 ms tick runs, for every call
// of this end: capture (encode, protect), receive of the far end's packet
// (unprotect, playout buffer), playout (decode), RTCP, then the engine's
// per-call poll and its event poll. Only this end's work is timed; the far
// end runs untimed between the timed phases. Reported per N: the tick's p50
// and p99 in ms; the largest N whose p99 stays at or under 10 ms (half a frame)
// is the capacity figure.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

#include "engine/call_media/call_media.h"
#include "engine/call_media/routing.h"
#include "engine/engine.h"

namespace {

using namespace brenvo;
using Clock = std::chrono::steady_clock;

// The agent side is idle here: no events, no accounts, no calls.
class IdleAgent final : public engine::agent::AgentView {
public:
    std::optional<engine::agent::AgentEvent> pop_event() override { return std::nullopt; }
    std::vector<std::uint32_t> call_handles() const override { return {}; }
    std::uint8_t call_state(std::uint32_t) const override { return engine::agent::kUnknownState; }
    std::vector<std::uint32_t> account_handles() const override { return {}; }
    std::shared_ptr<const std::string> account_text(std::uint32_t) const override { return nullptr; }
    std::uint8_t registration_state(std::uint32_t) const override { return engine::agent::kUnknownState; }
    const diag::DiagnosticRecorder* diagnostics() const override { return nullptr; }
};

struct LoadShape {
    media::CodecKind codec;
    std::uint8_t payload_type;
    srtp::SrtpSuite suite;
};

srtp::SrtpMasterKey load_key(srtp::SrtpSuite suite, std::uint8_t fill) {
    const auto info = srtp::suite_info(suite);
    std::vector<std::uint8_t> key(info.key_length, fill), salt(info.salt_length, static_cast<std::uint8_t>(fill + 1));
    return srtp::new_master_key(key, salt);
}

std::unique_ptr<engine::Engine> load_engine(std::uint8_t seed_byte) {
    std::array<std::uint8_t, 32> seed{};
    seed[0] = seed_byte;
    return std::make_unique<engine::Engine>(engine::EngineSettings{}, engine::session::default_codec_config(),
                                            engine::media_clock_anchor(1'700'000'000, Instant()), seed);
}

SocketAddress load_address(std::uint8_t host, std::size_t index) {
    return SocketAddress(IpAddress::v4(10, 0, host / 200, static_cast<std::uint8_t>(host % 200 + 1)),
                         static_cast<std::uint16_t>(10000 + 2 * (index % 20000)));
}

call_media::SharedCallMedia load_media(engine::Engine& e, const LoadShape& shape, std::uint32_t id, bool this_end,
                                       std::size_t index, Instant now) {
    call_media::MediaBuild c;
    c.call_id = id;
    c.codec = shape.codec;
    c.payload_type = shape.payload_type;
    c.local_address = load_address(this_end ? 1 : 2, index);
    c.remote = load_address(this_end ? 2 : 1, index);
    c.ssrc = id * 7919U + (this_end ? 1 : 2);
    c.seed = id;
    c.stall_interval = Duration::from_secs(2);
    c.now = now;
    c.woken = e.woken_calls;
    call_media::SdesSetup s;
    s.outbound_params.suite = shape.suite;
    s.inbound_params.suite = shape.suite;
    s.outbound = load_key(shape.suite, this_end ? 0x10 : 0x40);
    s.inbound = load_key(shape.suite, this_end ? 0x40 : 0x10);
    c.sdes = std::move(s);
    auto built = call_media::build(std::move(c), e.media_keys);
    if (!built) return nullptr;
    e.calls[id] = *built;
    return *built;
}

struct Pair {
    call_media::SharedCallMedia near;
    call_media::SharedCallMedia far;
    std::vector<std::uint8_t> to_far, to_near, rtcp_to_far;
};

void keep(std::vector<std::uint8_t>& out, const std::optional<call_media::MediaDatagram>& d) {
    out.clear();
    if (d && d->destination) out.assign(d->payload.begin(), d->payload.end());
}

void receive_kept(call_media::CallMedia& m, std::vector<std::uint8_t>& bytes, const SocketAddress& from, Instant now) {
    if (bytes.empty()) return;
    (void)call_media::receive(m, MutableByteView(bytes.data(), bytes.size()), from, now);
}

void pin_to_current_core() {
#if defined(__linux__)
    const int cpu = sched_getcpu();
    if (cpu >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        (void)sched_setaffinity(0, sizeof(set), &set);
    }
#endif
}

void run_call_load(benchmark::State& state, LoadShape shape) {
    pin_to_current_core();
    const auto calls = static_cast<std::size_t>(state.range(0));
    auto near_engine = load_engine(1);
    auto far_engine = load_engine(2);
    IdleAgent agent;
    Instant now = Instant::from_millis(1'000'000);
    std::vector<Pair> pairs(calls);
    for (std::size_t i = 0; i < calls; ++i) {
        pairs[i].near = load_media(*near_engine, shape, static_cast<std::uint32_t>(i + 1), true, i, now);
        pairs[i].far = load_media(*far_engine, shape, static_cast<std::uint32_t>(i + 1), false, i, now);
        if (!pairs[i].near || !pairs[i].far) {
            state.SkipWithError("a call's media could not be built");
            return;
        }
    }
    const std::size_t n = static_cast<std::size_t>(call_media::frame_at_app_rate(*pairs[0].near).first);
    const std::uint32_t rate = call_media::codec_rate(shape.codec);
    std::vector<std::int16_t> tone(n), out(n);
    std::vector<double> ticks;
    std::size_t tick_index = 0;

    auto one_tick = [&](bool timed) {
        for (std::size_t k = 0; k < n; ++k) {
            const double t = static_cast<double>(tick_index * n + k) / rate;
            tone[k] = static_cast<std::int16_t>(8000.0 * std::sin(2.0 * M_PI * 1000.0 * t));
        }
        ++tick_index;
        const auto t0 = Clock::now();
        for (std::size_t i = 0; i < calls; ++i) {
            std::lock_guard<std::mutex> guard(pairs[i].near->mutex);
            auto d = call_media::capture(*pairs[i].near, tone, now);
            keep(pairs[i].to_far, d ? *d : std::nullopt);
        }
        const auto t1 = Clock::now();
        for (std::size_t i = 0; i < calls; ++i) {  // the far end, untimed
            call_media::CallMedia& far = *pairs[i].far;
            std::lock_guard<std::mutex> guard(far.mutex);
            receive_kept(far, pairs[i].to_far, load_address(1, i), now);
            auto d = call_media::capture(far, tone, now);
            keep(pairs[i].to_near, d ? *d : std::nullopt);
            call_media::playback(far, out);
            if (auto r = call_media::poll_rtcp(far, now)) {
                std::vector<std::uint8_t> bytes(r->payload.begin(), r->payload.end());
                receive_kept(*pairs[i].near, bytes, load_address(2, i), now);
            }
        }
        const auto t2 = Clock::now();
        for (std::size_t i = 0; i < calls; ++i) {
            call_media::CallMedia& near = *pairs[i].near;
            std::lock_guard<std::mutex> guard(near.mutex);
            receive_kept(near, pairs[i].to_near, load_address(2, i), now);
            call_media::playback(near, out);
            keep(pairs[i].rtcp_to_far, call_media::poll_rtcp(near, now));
        }
        engine::poll_call_media(*near_engine, now);
        while (!engine::poll(*near_engine, agent, now).holds<engine::EngineEventKinds::Nothing>()) {
        }
        const auto t3 = Clock::now();
        for (std::size_t i = 0; i < calls; ++i) {
            std::lock_guard<std::mutex> guard(pairs[i].far->mutex);
            receive_kept(*pairs[i].far, pairs[i].rtcp_to_far, load_address(1, i), now);
        }
        engine::poll_call_media(*far_engine, now);
        while (!engine::poll(*far_engine, agent, now).holds<engine::EngineEventKinds::Nothing>()) {
        }
        now = now.saturating_add(Duration::from_millis(20));
        const double seconds = std::chrono::duration<double>((t1 - t0) + (t3 - t2)).count();
        if (timed) ticks.push_back(seconds);
        return seconds;
    };

    for (int warm = 0; warm < 25; ++warm) one_tick(false);
    for (auto _ : state) {
        state.SetIterationTime(one_tick(true));
    }
    std::sort(ticks.begin(), ticks.end());
    auto quantile = [&](double q) {
        if (ticks.empty()) return 0.0;
        const auto at = static_cast<std::size_t>(q * static_cast<double>(ticks.size() - 1));
        return ticks[at] * 1e3;
    };
    state.counters["calls"] = static_cast<double>(calls);
    state.counters["p50_ms"] = quantile(0.50);
    state.counters["p99_ms"] = quantile(0.99);
    state.counters["us_per_call"] = calls == 0 ? 0.0 : quantile(0.50) * 1e3 / static_cast<double>(calls);
}

void register_loads() {
    struct Row {
        const char* name;
        LoadShape shape;
        std::vector<std::int64_t> sizes;
    };
    const std::vector<Row> rows = {
        {"pcmu_aes_cm_80", {media::CodecKind::Pcmu, 0, srtp::SrtpSuite::AesCm80}, {250, 500, 1000, 1500, 2000}},
        {"pcmu_aead_aes_128_gcm", {media::CodecKind::Pcmu, 0, srtp::SrtpSuite::AeadAes128Gcm}, {500, 1000, 1500}},
        {"g722_aes_cm_80", {media::CodecKind::G722, 9, srtp::SrtpSuite::AesCm80}, {250, 500, 1000}},
        {"opus_aes_cm_80", {media::CodecKind::Opus, 111, srtp::SrtpSuite::AesCm80}, {25, 50, 75, 100}},
    };
    for (const Row& row : rows) {
        auto* b = benchmark::RegisterBenchmark((std::string("call_load/") + row.name).c_str(), run_call_load, row.shape);
        for (const auto n : row.sizes) b->Arg(n);
        b->UseManualTime()->Iterations(250)->Unit(benchmark::kMillisecond);
    }
}

const int kRegistered = (register_loads(), 0);

}  // namespace
