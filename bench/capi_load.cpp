// N simultaneous calls between two stacks through brenvo.h alone, G.711 with
// SDES-keyed SRTP, every datagram carried in memory between the stacks (the
// application's sockets) on a driven clock: the calls set up, then 60 s of
// audio both ways (3000 frames of 20 ms), then side 0 hangs every call up.
//
// Lateness: each side is taken to run on a core of its own, its frame due
// every 20 ms; a frame's work starts when it is due or when the frame before
// finished, whichever is later. A frame is late when it finishes more than
// one frame time (20 ms) after it was due. Reported per N: the frames late,
// the worst lateness, the p99 of a side's frame work (each by wall time and,
// as cpu_*, by the thread's CPU time, which a busy machine does not inflate), CPU per call (process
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

double cpu_seconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// A side's frames against their due times: each frame starts when due or when the one before finished.
struct Schedule {
    double finish = 0.0, worst = 0.0;
    int late = 0;
    std::vector<double> work;

    void frame(double due, double seconds) {
        work.push_back(seconds);
        finish = std::max(finish, due) + seconds;
        worst = std::max(worst, finish - due);
        if (finish - due > kFrameSeconds) ++late;
    }
    double p99() {
        std::sort(work.begin(), work.end());
        return work.empty() ? 0.0 : work[static_cast<std::size_t>(0.99 * static_cast<double>(work.size() - 1))];
    }
};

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
        // Wall time counts the time other processes had the core; the thread's CPU time, shared between the
        // sides as their wall time was, does not.
        Schedule wall[2], cpu_time[2];
        const double cpu0 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
        const auto wall0 = std::chrono::steady_clock::now();
        for (int f = 0; f < kAudioFrames; ++f) {
            pair.reset_work();
            const double c0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
            pair.step(20);
            pair.media_frame();
            const double frame_cpu = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - c0;
            const double due = f * kFrameSeconds;
            const double both = pair.sides[0].work_seconds + pair.sides[1].work_seconds;
            for (int i = 0; i < 2; ++i) {
                const double w = pair.sides[i].work_seconds;
                wall[i].frame(due, w);
                cpu_time[i].frame(due, both > 0.0 ? frame_cpu * w / both : 0.0);
            }
        }
        const double cpu = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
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

        state.counters["calls"] = static_cast<double>(n);
        state.counters["late_frames"] = wall[0].late + wall[1].late;
        state.counters["worst_late_ms"] = std::max(wall[0].worst, wall[1].worst) * 1e3;
        state.counters["p99_side_frame_ms"] = std::max(wall[0].p99(), wall[1].p99()) * 1e3;
        state.counters["cpu_late_frames"] = cpu_time[0].late + cpu_time[1].late;
        state.counters["cpu_worst_late_ms"] = std::max(cpu_time[0].worst, cpu_time[1].worst) * 1e3;
        state.counters["cpu_p99_side_frame_ms"] = std::max(cpu_time[0].p99(), cpu_time[1].p99()) * 1e3;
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
