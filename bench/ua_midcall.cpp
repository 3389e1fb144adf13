// Mid-call work through two agents in memory (tests/ua/agent_pair.h): A holds
// and resumes a confirmed call (re-INVITE with an offer, B's 200 with its
// answer, A's ACK), alone and beside 1,000 other calls. And the cost of asking
// an agent for its next deadline when 1,000 calls each run a session timer and
// 100 of them wait to retry a change the far end refused with 491.

#include <benchmark/benchmark.h>

#include <string>
#include <variant>
#include <vector>

#include "../tests/ua/agent_pair.h"
#include "ua/call/answer.h"
#include "ua/call/place.h"
#include "ua/call/record.h"
#include "ua/renegotiate/hold.h"
#include "ua/timer_pass.h"

namespace {

using namespace brenvo;
using namespace brenvo::agent;
using brenvo::agent::test::AgentPair;

constexpr std::string_view kOffer =
    "v=0\r\no=alice 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\n"
    "m=audio 40000 RTP/AVP 0 8 101\r\na=rtpmap:101 telephone-event/8000\r\na=sendrecv\r\n";
constexpr std::string_view kAnswer =
    "v=0\r\no=bob 1 1 IN IP4 192.0.2.2\r\ns=-\r\nc=IN IP4 192.0.2.2\r\nt=0 0\r\n"
    "m=audio 50000 RTP/AVP 0 101\r\na=rtpmap:101 telephone-event/8000\r\na=sendrecv\r\n";

AccountId add_account(Agent& agent, std::string_view aor, std::string_view contact) {
    AccountRecord a;
    a.address_of_record = *uri::parse_owned(aor);
    a.from = "<" + std::string(aor) + ">";
    a.contact_uri = std::string(contact);
    a.timer_request = 1800;  // placed calls ask for a session timer
    const AccountId id = take(agent.next.accounts);
    agent.accounts.emplace(id, std::move(a));
    return id;
}

AgentConfig roomy() {
    AgentConfig c = brenvo::agent::test::ua_config();
    c.endpoint.max_dialogs = 1u << 14;
    c.endpoint.max_server_transactions = 1u << 16;
    return c;
}

struct Calls {
    AgentPair pair{roomy()};
    AccountId alice = add_account(pair.a, "sip:alice@192.0.2.1", "sip:alice@192.0.2.1:5060");
    AccountId bob = add_account(pair.b, "sip:bob@192.0.2.2", "sip:bob@192.0.2.2:5060");
    PlaceRequest request;
    SharedBytes answer{as_bytes(kAnswer)};

    Calls() {
        pair.b.admission.refill.reset();
        request.target = *uri::parse_owned("sip:bob@192.0.2.2");
        request.offer = SharedBytes(as_bytes(kOffer));
        request.destination = ExplicitDestination{0, pair.b_at};
    }

    Instant now() const { return pair.now(); }

    std::variant<std::pair<CallHandle, CallHandle>, std::string> up() {
        auto placed_call = call::place(pair.a, alice, request, now());
        if (!placed_call) return "place: " + placed_call.error().message();
        pair.carry();
        std::optional<CallHandle> incoming;
        while (auto e = pop_event(pair.b)) {
            if (const auto* in = std::get_if<ev::IncomingCall>(&*e)) incoming = in->call;
        }
        if (!incoming) return std::string("B saw no incoming call");
        if (auto r = call::answer(pair.b, *incoming, answer, now()); !r) return "answer: " + r.error().message();
        pair.carry();
        if (call::state(pair.a, *placed_call) != 4) return std::string("A's call is not confirmed");
        return std::pair{*placed_call, *incoming};
    }

    void drain() {
        while (pop_event(pair.a)) {
        }
        while (pop_event(pair.b)) {
        }
    }

    // Past 64*T1, so that finished transactions leave the tables.
    void settle() {
        pair.advance_to(pair.now_ms + 40'000);
        pair.carry();
        drain();
    }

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
