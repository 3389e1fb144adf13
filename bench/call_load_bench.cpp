// N calls between two in-process engines. Each 20 ms tick runs, for every call
// of this end: capture (encode, protect), receive of the far end's packet
// (unprotect, playout buffer), playout (decode), RTCP, then the engine's
// per-call poll and its event poll. Only this end's work is timed; the far
// end runs untimed between the timed phases. Reported per N: the tick's p50
// and p99 in ms; the largest N whose p99 stays at or under 10 ms (half a frame)
// is the capacity figure. Beside it: the heap one running call holds (and what
// is left after teardown), the polls' cost per idle call, and the recording
// tap's work per copied packet. Beside each wall-clock quantile, the same for
// the thread's CPU time (cpu_p50_ms, cpu_p99_ms), which a busy machine's other
// processes do not inflate.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

#include "../tests/heap_in_use.h"
#include "engine/call_media/call_media.h"
#include "engine/call_media/routing.h"
#include "engine/engine.h"
#include "rtp/srtp/session.h"
#include "rtp/wire.h"

namespace {

using namespace brenvo;
using Clock = std::chrono::steady_clock;
using brenvo::testing::heap_in_use;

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

double thread_cpu_seconds() {
#if defined(CLOCK_THREAD_CPUTIME_ID)
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
#else
    return 0.0;
#endif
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

// N pairs of calls, this end's media in one engine and the far end's in another.
struct LoadRig {
    explicit LoadRig(LoadShape s) : shape(s) {}

    LoadShape shape;
    std::unique_ptr<engine::Engine> near_engine = load_engine(1);
    std::unique_ptr<engine::Engine> far_engine = load_engine(2);
    IdleAgent agent;
    Instant now = Instant::from_millis(1'000'000);
    std::vector<Pair> pairs;
    std::size_t n = 0;
    std::uint32_t rate = 0;
    std::vector<std::int16_t> tone, out;
    std::size_t tick_index = 0;

    bool build(std::size_t calls) {
        pairs.resize(calls);
        for (std::size_t i = 0; i < calls; ++i) {
            pairs[i].near = load_media(*near_engine, shape, static_cast<std::uint32_t>(i + 1), true, i, now);
            pairs[i].far = load_media(*far_engine, shape, static_cast<std::uint32_t>(i + 1), false, i, now);
            if (!pairs[i].near || !pairs[i].far) return false;
        }
        n = calls == 0 ? 0 : static_cast<std::size_t>(call_media::frame_at_app_rate(*pairs[0].near).first);
        rate = call_media::codec_rate(shape.codec);
        tone.assign(n, 0);
        out.assign(n, 0);
        return true;
    }

    // The engines' per-call poll, their next deadline and the event poll.
    void poll_engine(engine::Engine& e) {
        engine::poll_call_media(e, now);
        benchmark::DoNotOptimize(engine::next_media_deadline(e));
        while (!engine::poll(e, agent, now).holds<engine::EngineEventKinds::Nothing>()) {
        }
    }

    // The thread's CPU seconds used by this end's work in the last tick: on a shared machine the wall time
    // counts the time other processes had the core, this does not.
    double last_cpu = 0.0;

    // One 20 ms tick of every call; the seconds of this end's work.
    double tick() {
        for (std::size_t k = 0; k < n; ++k) {
            const double t = static_cast<double>(tick_index * n + k) / rate;
            tone[k] = static_cast<std::int16_t>(8000.0 * std::sin(2.0 * M_PI * 1000.0 * t));
        }
        ++tick_index;
        const std::size_t calls = pairs.size();
        const double c0 = thread_cpu_seconds();
        const auto t0 = Clock::now();
        for (std::size_t i = 0; i < calls; ++i) {
            std::lock_guard<std::mutex> guard(pairs[i].near->mutex);
            auto d = call_media::capture(*pairs[i].near, tone, now);
            keep(pairs[i].to_far, d ? *d : std::nullopt);
        }
        const auto t1 = Clock::now();
        const double c1 = thread_cpu_seconds();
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
        const double c2 = thread_cpu_seconds();
        const auto t2 = Clock::now();
        for (std::size_t i = 0; i < calls; ++i) {
            call_media::CallMedia& near = *pairs[i].near;
            std::lock_guard<std::mutex> guard(near.mutex);
            receive_kept(near, pairs[i].to_near, load_address(2, i), now);
            call_media::playback(near, out);
            keep(pairs[i].rtcp_to_far, call_media::poll_rtcp(near, now));
        }
        poll_engine(*near_engine);
        const auto t3 = Clock::now();
        last_cpu = (c1 - c0) + (thread_cpu_seconds() - c2);
        for (std::size_t i = 0; i < calls; ++i) {
            std::lock_guard<std::mutex> guard(pairs[i].far->mutex);
            receive_kept(*pairs[i].far, pairs[i].rtcp_to_far, load_address(1, i), now);
        }
        poll_engine(*far_engine);
        now = now.saturating_add(Duration::from_millis(20));
        return std::chrono::duration<double>((t1 - t0) + (t3 - t2)).count();
    }

    // Every call's media ended and dropped by both engines, and the rig's own
    // per-call storage given back with it: what is left is the engines'.
    void tear_down() {
        std::vector<Pair>().swap(pairs);
        near_engine->calls.clear();
        far_engine->calls.clear();
        n = 0;
        std::vector<std::int16_t>().swap(tone);
        std::vector<std::int16_t>().swap(out);
    }
};

void run_call_load(benchmark::State& state, LoadShape shape) {
    pin_to_current_core();
    const auto calls = static_cast<std::size_t>(state.range(0));
    LoadRig rig(shape);
    if (!rig.build(calls)) {
        state.SkipWithError("a call's media could not be built");
        return;
    }
    std::vector<double> ticks, cpu;
    for (int warm = 0; warm < 25; ++warm) rig.tick();
    for (auto _ : state) {
        const double seconds = rig.tick();
        ticks.push_back(seconds);
        cpu.push_back(rig.last_cpu);
        state.SetIterationTime(seconds);
    }
    auto quantile = [](std::vector<double>& v, double q) {
        if (v.empty()) return 0.0;
        std::sort(v.begin(), v.end());
        const auto at = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1));
        return v[at] * 1e3;
    };
    state.counters["calls"] = static_cast<double>(calls);
    state.counters["p50_ms"] = quantile(ticks, 0.50);
    state.counters["p99_ms"] = quantile(ticks, 0.99);
    state.counters["us_per_call"] = calls == 0 ? 0.0 : quantile(ticks, 0.50) * 1e3 / static_cast<double>(calls);
    state.counters["cpu_p50_ms"] = quantile(cpu, 0.50);
    state.counters["cpu_p99_ms"] = quantile(cpu, 0.99);
}

// The heap one running call holds: N pairs built and run for a second of
// ticks, measured against the engines before any call; then every call torn
// down, and what the heap still holds beyond the start is reported as
// left_bytes. With glibc, freed chunks parked in its per-thread cache still
// count as in use: a few KiB that do not grow with the calls, and 0 with
// GLIBC_TUNABLES=glibc.malloc.tcache_count=0.
void run_call_memory(benchmark::State& state, LoadShape shape) {
    const auto calls = static_cast<std::size_t>(state.range(0));
    double per_call = 0.0, left = 0.0;
    for (auto _ : state) {
        LoadRig rig(shape);
        // First-use allocations (the engines' own, the crypto library's tables)
        // before the baseline: one call built, run and ended.
        if (!rig.build(1)) {
            state.SkipWithError("a call's media could not be built");
            return;
        }
        rig.tick();
        rig.tear_down();
        rig.tick();
        const double before = heap_in_use();
        if (!rig.build(calls)) {
            state.SkipWithError("a call's media could not be built");
            return;
        }
        for (int t = 0; t < 50; ++t) rig.tick();
        const double running = heap_in_use();
        rig.tear_down();
        rig.tick();
        const double after = heap_in_use();
        per_call = (running - before) / static_cast<double>(2 * calls);
        left = after - before;
    }
    state.counters["calls"] = static_cast<double>(calls);
    state.counters["bytes_per_call"] = per_call;
    state.counters["KiB_per_call"] = per_call / 1024.0;
    state.counters["left_bytes"] = left;
}

// The polls over N calls that have nothing due: the per-call timer poll, the
// next deadline and the event poll, timed between two ticks.
void run_idle_polls(benchmark::State& state, LoadShape shape) {
    pin_to_current_core();
    const auto calls = static_cast<std::size_t>(state.range(0));
    LoadRig rig(shape);
    if (!rig.build(calls)) {
        state.SkipWithError("a call's media could not be built");
        return;
    }
    for (int warm = 0; warm < 10; ++warm) rig.tick();
    rig.now = rig.now.saturating_sub(Duration::from_millis(19));  // 1 ms after the last tick
    for (auto _ : state) {
        const auto t0 = Clock::now();
        rig.poll_engine(*rig.near_engine);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    state.counters["calls"] = static_cast<double>(calls);
    state.counters["us_per_idle_call"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 1e6 / static_cast<double>(calls),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The recording tap's work per packet of a recorded call: the copy renumbered
// onto the recording stream, protected for a keyed leg, queued, then taken by
// the poll that sends it (each copy is its own buffer).
void run_recording_tap(benchmark::State& state, bool keyed) {
    call_media::RecordingFork fork;
    fork.protected_leg = keyed;
    for (std::uint8_t i = 0; i < 2; ++i) {
        call_media::ForkStream& s = fork.streams[i];
        s.enabled = true;
        s.payload_type = 0;
        s.ssrc = 0x5000U + i;
        s.addressing = {load_address(1, i), load_address(3, i)};
    }
    if (keyed) {
        srtp::SrtpParams params;
        call_media::install_recording_keys(
            fork, std::make_pair(1U, std::optional<srtp::SrtpContext>(srtp::new_context(params, load_key(params.suite, 0x21)))),
            std::make_pair(2U, std::optional<srtp::SrtpContext>(srtp::new_context(params, load_key(params.suite, 0x31)))));
    }
    std::array<std::uint8_t, 160> payload{};
    rtp::RtpHeader header;
    header.payload = ByteView(payload.data(), payload.size());
    header.ssrc = 0x1234;
    std::uint16_t sequence = 100;
    std::uint32_t timestamp = 8000;
    std::size_t bytes = 0;
    for (auto _ : state) {
        header.sequence = sequence++;
        header.timestamp = timestamp;
        timestamp += 160;
        call_media::fork_to_recording(fork, 0, header, header.payload);
        call_media::ForkCopy copy = std::move(fork.queue.front());
        fork.queue.pop_front();
        bytes += copy.packet.size();
        benchmark::DoNotOptimize(copy.packet.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["bytes_per_copy"] = state.iterations() == 0 ? 0.0 : static_cast<double>(bytes) / state.iterations();
}

void register_loads() {
    struct Row {
        const char* name;
        LoadShape shape;
        std::vector<std::int64_t> sizes;
    };
    const std::vector<Row> rows = {
        {"pcmu_aes_cm_80", {media::CodecKind::Pcmu, 0, srtp::SrtpSuite::AesCm80}, {250, 500, 1000, 1500, 2000}},
        {"pcmu_aead_aes_128_gcm", {media::CodecKind::Pcmu, 0, srtp::SrtpSuite::AeadAes128Gcm}, {500, 1000, 1500, 2000}},
        {"g722_aes_cm_80", {media::CodecKind::G722, 9, srtp::SrtpSuite::AesCm80}, {100, 150, 200, 250, 500}},
        {"opus_aes_cm_80", {media::CodecKind::Opus, 111, srtp::SrtpSuite::AesCm80}, {25, 50, 75, 100, 125, 150}},
    };
    for (const Row& row : rows) {
        auto* b = benchmark::RegisterBenchmark((std::string("call_load/") + row.name).c_str(), run_call_load, row.shape);
        for (const auto n : row.sizes) b->Arg(n);
        b->UseManualTime()->Iterations(250)->Unit(benchmark::kMillisecond);
    }
    for (const Row& row : rows) {
        // Ten times the calls leave no more behind (Opus stays at 200: 2,000 of them hold half a gigabyte).
        auto* memory =
            benchmark::RegisterBenchmark((std::string("call_memory/") + row.name).c_str(), run_call_memory, row.shape);
        memory->Arg(200);
        if (row.shape.codec != media::CodecKind::Opus) memory->Arg(2000);
        memory->Iterations(1)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("idle_polls/") + row.name).c_str(), run_idle_polls, row.shape)
            ->Arg(1000)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::RegisterBenchmark("recording_tap/pcmu_plain", run_recording_tap, false);
    benchmark::RegisterBenchmark("recording_tap/pcmu_aes_cm_80", run_recording_tap, true);
}

const int kRegistered = (register_loads(), 0);

}  // namespace
