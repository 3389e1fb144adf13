// Whole calls through two agents in memory (bench/ua_pair.h): A places
// a call with an offer, B rings and answers, A's ACK, A hangs up, B's 200 to
// the BYE; alone and with 1,000 other calls up on both agents. And the cost
// of asking an agent for its next deadline with 10 and with 1,000 live calls.

#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ua/call/hangup.h"
#include "ua_pair.h"

namespace {

using namespace brenvo;
using namespace brenvo::agent;

// The pair, A hanging up each call it placed.
struct Calls : brenvo::bench::CallPair {
    std::uint64_t placed = 0;

    std::variant<std::pair<CallHandle, CallHandle>, std::string> up() {
        auto call = CallPair::up(true);
        if (std::holds_alternative<std::pair<CallHandle, CallHandle>>(call)) ++placed;
        return call;
    }

    std::optional<std::string> down(CallHandle a_call) {
        if (auto r = call::hangup(pair.a, a_call, now()); !r) return "hangup: " + r.error().message();
        pair.carry();
        if (pair.a.calls.count(a_call) != 0) return std::string("A still holds the call after its BYE's 200");
        return std::nullopt;
    }
};

// One whole call, kept out of line so that an instruction count can be taken
// of the measured calls alone (valgrind --tool=callgrind --toggle-collect='*one_call*').
[[gnu::noinline]] std::optional<std::string> one_call(Calls& calls) {
    const auto call = calls.up();
    if (std::holds_alternative<std::string>(call)) return std::get<std::string>(call);
    if (auto failed = calls.down(std::get<0>(call).first)) return failed;
    calls.drain();
    return std::nullopt;
}

void BM_WholeCalls(benchmark::State& state) {
    Calls calls;
    const auto others = static_cast<std::size_t>(state.range(0));
    for (std::size_t i = 0; i < others; ++i) {
        if (const auto r = calls.up(); std::holds_alternative<std::string>(r)) {
            state.SkipWithError(std::get<std::string>(r).c_str());
            return;
        }
        calls.drain();
    }
    calls.settle();
    std::uint64_t done = 0;
    for (auto _ : state) {
        if (const auto failed = one_call(calls)) {
            state.SkipWithError(failed->c_str());
            return;
        }
        if (++done % 4096 == 0) calls.settle();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(done));
    state.counters["calls_per_s"] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WholeCalls)->Arg(0)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_NextDeadline(benchmark::State& state) {
    Calls calls;
    for (std::int64_t i = 0; i < state.range(0); ++i) {
        if (const auto r = calls.up(); std::holds_alternative<std::string>(r)) {
            state.SkipWithError(std::get<std::string>(r).c_str());
            return;
        }
        calls.drain();
    }
    calls.settle();
    for (auto _ : state) benchmark::DoNotOptimize(next_deadline(calls.pair.a));
    state.counters["live_calls"] = static_cast<double>(calls.pair.a.calls.size());
}
BENCHMARK(BM_NextDeadline)->Arg(10)->Arg(1000);

}  // namespace
