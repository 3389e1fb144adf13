// Whole calls through two agents in memory (tests/ua/agent_pair.h): A places
// a call with an offer, B rings and answers, A's ACK, A hangs up, B's 200 to
// the BYE; alone and with 1,000 other calls up on both agents. And the cost
// of asking an agent for its next deadline with 10 and with 1,000 live calls.

#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "../tests/ua/agent_pair.h"
#include "ua/call/answer.h"
#include "ua/call/hangup.h"
#include "ua/call/place.h"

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
    const AccountId id = take(agent.next.accounts);
    agent.accounts.emplace(id, std::move(a));
    return id;
}

// Room for the 1,000 standing calls and for the transactions that finished
// calls leave behind until 64*T1 has passed.
AgentConfig roomy() {
    AgentConfig c = brenvo::agent::test::ua_config();
    c.endpoint.max_dialogs = 1u << 14;
    c.endpoint.max_server_transactions = 1u << 16;
    return c;
}

// Two agents with an account each; A calls B at its address.
struct Calls {
    AgentPair pair{roomy()};
    AccountId alice = add_account(pair.a, "sip:alice@192.0.2.1", "sip:alice@192.0.2.1:5060");
    AccountId bob = add_account(pair.b, "sip:bob@192.0.2.2", "sip:bob@192.0.2.2:5060");
    PlaceRequest request;
    SharedBytes answer{as_bytes(kAnswer)};
    std::uint64_t placed = 0;

    Calls() {
        // One far end places every call here: B's INVITE rate limit would refuse all but a burst of them.
        pair.b.admission.refill.reset();
        request.target = *uri::parse_owned("sip:bob@192.0.2.2");
        request.offer = SharedBytes(as_bytes(kOffer));
        request.destination = ExplicitDestination{0, pair.b_at};
    }

    Instant now() const { return pair.now(); }

    // Places, rings and answers one call; gives A's and B's handles, or says which step failed.
    std::variant<std::pair<CallHandle, CallHandle>, std::string> up() {
        auto placed_call = call::place(pair.a, alice, request, now());
        if (!placed_call) return "place: " + placed_call.error().message();
        pair.carry();
        std::optional<CallHandle> incoming;
        while (auto e = pop_event(pair.b)) {
            if (const auto* in = std::get_if<ev::IncomingCall>(&*e)) incoming = in->call;
        }
        if (!incoming) return std::string("B saw no incoming call");
        if (auto r = call::ring(pair.b, *incoming, SharedBytes(), now()); !r) return "ring: " + r.error().message();
        if (auto r = call::answer(pair.b, *incoming, answer, now()); !r) return "answer: " + r.error().message();
        pair.carry();
        if (call::state(pair.a, *placed_call) != 4) return std::string("A's call is not confirmed");
        ++placed;
        return std::pair{*placed_call, *incoming};
    }

    std::optional<std::string> down(CallHandle a_call) {
        if (auto r = call::hangup(pair.a, a_call, now()); !r) return "hangup: " + r.error().message();
        pair.carry();
        if (pair.a.calls.count(a_call) != 0) return std::string("A still holds the call after its BYE's 200");
        return std::nullopt;
    }

    void drain() {
        while (pop_event(pair.a)) {
        }
        while (pop_event(pair.b)) {
        }
    }

    // Moves past 64*T1 so that finished transactions and dialogs leave the tables.
    void settle() {
        pair.advance_to(pair.now_ms + 40'000);
        pair.carry();
        drain();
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
