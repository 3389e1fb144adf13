// N simultaneous calls between two stacks through brenvo.h alone, G.711 with
// SDES-keyed SRTP, every datagram carried in memory between the stacks (the
// application's sockets) on a driven clock: the calls set up, then 60 s of
// audio both ways (3000 frames of 20 ms), then side 0 hangs every call up.
//
// Lateness: each side is taken to run on a core of its own, its frame due
// every 20 ms; a frame's work starts when it is due or when the frame before
// finished, whichever is later. A frame is late when it finishes more than
// one frame time (20 ms) after it was due. Reported per N: the frames late,
// the worst lateness, the p99 of a side's frame work, CPU per call (process
// CPU time over the audio, per call and per second of audio, both sides
// together), peak RSS per call (the high-water mark reset before the calls),
// the heap one call holds, and the heap and RSS left once every call ended
// and its transactions have waited out their retransmission timers (40 s),
// and what a second batch of N calls adds to that (second_batch_left_bytes).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "../tests/ffi/call_pair.h"
#include "../tests/heap_in_use.h"

namespace {

using brenvo::pair::CallPair;
using brenvo::pair::kCallee;
using brenvo::pair::kCaller;
using brenvo::testing::heap_in_use;
using brenvo::testing::heap_trim;

constexpr double kFrameSeconds = 0.020;
constexpr int kAudioFrames = 3000;

// A "Vm...:" line of /proc/self/status, in bytes.
double status_bytes(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0) return std::stod(line.substr(std::string(field).size())) * 1024.0;
    }
    return 0.0;
}

void reset_peak_rss() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

double process_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Steps until every call is confirmed on both sides, or `limit_ms` passes.
bool set_up(CallPair& pair, std::uint64_t limit_ms) {
    const std::uint64_t until = pair.now + limit_ms;
    while (pair.now < until) {
        pair.step(10);
        bool all = true;
        for (const auto& r : pair.calls) all = all && r.side[kCaller].confirmed > 0 && r.side[kCallee].confirmed > 0;
        if (all) return true;
    }
    return false;
}

void run_capi_load(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        brenvo::pair::PairOptions options;
        // Room for every call at once, and for its INVITE and BYE transactions while they linger.
        options.max_dialogs = static_cast<std::uint32_t>(n + 16);
        options.max_server_transactions = static_cast<std::uint32_t>(2 * n + 64);
        CallPair pair(options);
        if (!pair.ready()) {
            state.SkipWithError(pair.setup_error.c_str());
            return;
        }
        // One call first, so the stacks' first-use allocations are behind the baseline.
        pair.place(1);
        (void)set_up(pair, 5000);
        pair.run_calls(5, 10'000);
        pair.idle(40'000);
        pair.forget_calls();
        heap_trim();
        const double heap_before = heap_in_use();
        const double rss_before = status_bytes("VmRSS:");
        reset_peak_rss();

        pair.place(n);
        if (!set_up(pair, 20'000)) {
            const std::string why = "not every call was set up; " + pair.describe(pair.calls.size() - 1);
            state.SkipWithError(why.c_str());
            return;
        }
        std::vector<double> work[2];
        double finish[2] = {0.0, 0.0}, worst_late = 0.0;
        int late = 0;
        const double cpu0 = process_cpu_seconds();
        const auto wall0 = std::chrono::steady_clock::now();
        for (int f = 0; f < kAudioFrames; ++f) {
            pair.reset_work();
            pair.step(20);
            pair.media_frame();
            const double due = f * kFrameSeconds;
            for (int i = 0; i < 2; ++i) {
                const double w = pair.sides[i].work_seconds;
                work[i].push_back(w);
                finish[i] = std::max(finish[i], due) + w;
                const double lateness = finish[i] - due;
                worst_late = std::max(worst_late, lateness);
                if (lateness > kFrameSeconds) ++late;
            }
        }
        const double cpu = process_cpu_seconds() - cpu0;
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count());
        const double heap_running = heap_in_use();
        const double peak_rss = status_bytes("VmHWM:");

        std::uint64_t decoded_min = ~0ULL;
        for (const auto& r : pair.calls) {
            for (const auto& s : r.side) decoded_min = std::min(decoded_min, s.frames_decoded);
        }
        pair.hang_up_all();
        pair.settle(40'000);
        pair.idle(40'000);
        int ended = 0;
        for (const auto& r : pair.calls) ended += (r.side[kCaller].ended == 1 && r.side[kCallee].ended == 1) ? 1 : 0;
        const double dropped = static_cast<double>(pair.counters(kCaller).events_dropped +
                                                   pair.counters(kCallee).events_dropped);
        pair.forget_calls();
        heap_trim();
        const double heap_after = heap_in_use();
        const double rss_after = status_bytes("VmRSS:");
        // A second batch as large, a second of audio each: what the first left (tables sized for N calls at
        // once) serves it, and nothing more stays behind.
        pair.place(n);
        const bool second = set_up(pair, 20'000);
        pair.run_calls(50, 30'000);
        pair.idle(40'000);
        pair.forget_calls();
        heap_trim();
        const double heap_after_second = heap_in_use();

        double p99 = 0.0;
        for (auto& w : work) {
            std::sort(w.begin(), w.end());
            p99 = std::max(p99, w[static_cast<std::size_t>(0.99 * static_cast<double>(w.size() - 1))]);
        }
        state.counters["calls"] = static_cast<double>(n);
        state.counters["late_frames"] = late;
        state.counters["worst_late_ms"] = worst_late * 1e3;
        state.counters["p99_side_frame_ms"] = p99 * 1e3;
        state.counters["cpu_us_per_call_s"] = cpu * 1e6 / static_cast<double>(n) / (kAudioFrames * kFrameSeconds);
        state.counters["peak_rss_KiB_per_call"] = (peak_rss - rss_before) / 1024.0 / static_cast<double>(n);
        state.counters["heap_KiB_per_call"] = (heap_running - heap_before) / 1024.0 / static_cast<double>(n);
        state.counters["heap_left_bytes"] = heap_after - heap_before;
        state.counters["rss_left_KiB"] = (rss_after - rss_before) / 1024.0;
        state.counters["second_batch_left_bytes"] = second ? heap_after_second - heap_after : -1.0;
        state.counters["min_frames_decoded"] = static_cast<double>(decoded_min);
        state.counters["calls_ended_both_sides"] = ended;
        state.counters["events_dropped"] = dropped;
    }
}

BENCHMARK(run_capi_load)
    ->Name("capi_load/pcmu_aes_cm_80")
    ->Arg(100)
    ->Arg(250)
    ->Arg(500)
    ->Arg(750)
    ->Arg(1000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
