// Mid-call work through two agents in memory (bench/ua_pair.h): A holds
// and resumes a confirmed call (re-INVITE with an offer, B's 200 with its
// answer, A's ACK), alone and beside 1,000 other calls. And the cost of asking
// an agent for its next deadline when 1,000 calls each run a session timer and
// 100 of them wait to retry a change the far end refused with 491.

#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ua/call/record.h"
#include "ua/renegotiate/hold.h"
#include "ua/timer_pass.h"
#include "ua_pair.h"

namespace {

using namespace brenvo;
using namespace brenvo::agent;

// The pair of bench/ua_pair.h, its placed calls asking for a session timer.
struct Calls : brenvo::bench::CallPair {
    Calls() : CallPair(1800) {}

    // A hold or resume of A's call, carried to its end; says what went wrong.
    std::optional<std::string> change(CallHandle a_call, bool hold) {
        const auto asked = hold ? call::hold(pair.a, a_call, now()) : call::resume(pair.a, a_call, now());
        if (!asked) return std::string(hold ? "hold: " : "resume: ") + asked.error().message();
        pair.carry();
        const CallRecord* c = call::find(pair.a, a_call);
        if (c == nullptr) return std::string("A lost the call");
        if (c->held_here != hold) return std::string("the far end's 200 did not settle the change");
        return std::nullopt;
    }
};

// One iteration: a hold and a resume, two whole exchanges.
void BM_HoldResume(benchmark::State& state) {
    Calls calls;
    for (std::int64_t i = 0; i < state.range(0); ++i) {
        if (const auto r = calls.up(); std::holds_alternative<std::string>(r)) {
            state.SkipWithError(std::get<std::string>(r).c_str());
            return;
        }
        calls.drain();
    }
    const auto call = calls.up();
    if (std::holds_alternative<std::string>(call)) {
        state.SkipWithError(std::get<std::string>(call).c_str());
        return;
    }
    const CallHandle a_call = std::get<0>(call).first;
    calls.settle();
    std::uint64_t exchanges = 0;
    for (auto _ : state) {
        for (const bool hold : {true, false}) {
            if (const auto failed = calls.change(a_call, hold)) {
                state.SkipWithError(failed->c_str());
                return;
            }
        }
        calls.drain();
        exchanges += 2;
        if (exchanges % 8192 == 0) calls.settle();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(exchanges));
    state.counters["exchanges_per_s"] =
        benchmark::Counter(static_cast<double>(exchanges), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HoldResume)->Arg(0)->Arg(1000)->Unit(benchmark::kMicrosecond);

// 1,000 confirmed calls with session timers on both agents; the first 100 of
// them cross holds (both ends offer at once), each end answers the other 491,
// and both keep their change for a retry after the random wait.
void BM_NextDeadlineMidcall(benchmark::State& state) {
    Calls calls;
    std::vector<std::pair<CallHandle, CallHandle>> up;
    for (int i = 0; i < 1000; ++i) {
        const auto r = calls.up();
        if (std::holds_alternative<std::string>(r)) {
            state.SkipWithError(std::get<std::string>(r).c_str());
            return;
        }
        up.push_back(std::get<0>(r));
        calls.drain();
    }
    calls.settle();
    for (std::size_t i = 0; i < 100; ++i) {
        if (!call::hold(calls.pair.a, up[i].first, calls.now()) || !call::hold(calls.pair.b, up[i].second, calls.now())) {
            state.SkipWithError("a crossing hold was refused");
            return;
        }
    }
    calls.pair.carry();
    calls.drain();
    if (calls.pair.a.session_deadlines.size() != 1000 || calls.pair.a.change_retries.size() != 100) {
        state.SkipWithError(("A runs " + std::to_string(calls.pair.a.session_deadlines.size()) + " session timers and " +
                             std::to_string(calls.pair.a.change_retries.size()) + " change retries")
                                .c_str());
        return;
    }
    if (state.range(0) == 0) {
        for (auto _ : state) benchmark::DoNotOptimize(next_deadline(calls.pair.a));
    } else {
        // A poll with nothing due: the timer pass, then the next deadline.
        for (auto _ : state) {
            handle_timeout(calls.pair.a, calls.now());
            benchmark::DoNotOptimize(next_deadline(calls.pair.a));
        }
    }
    state.counters["session_timers"] = static_cast<double>(calls.pair.a.session_deadlines.size());
    state.counters["change_retries"] = static_cast<double>(calls.pair.a.change_retries.size());
}
BENCHMARK(BM_NextDeadlineMidcall)->Arg(0)->ArgName("after_timer_pass")->Arg(1);

}  // namespace
