// The agent core's costs: an OPTIONS through the agent's work pass to its
// polled 200, against the endpoint alone receiving it and sending a bare 200
// in the same binary; and an idle poll (timer pass and next deadline with
// nothing due) of a stack carrying 1,000 keep-alive accounts, 64 admission
// buckets, 16 referrals and 100 WebSocket connections.

#include <benchmark/benchmark.h>

#include <string>

#include "endpoint_options.h"
#include "ua/agent.h"
#include "ua/timer_pass.h"

namespace {

using namespace brenvo;

const SocketAddress kLocal = *SocketAddress::parse("192.0.2.1:5060");
const SocketAddress kPeer = *SocketAddress::parse("198.51.100.7:5060");

void BM_EndpointAnswersOptions(benchmark::State& state) { bench::endpoint_answers_options(state, kLocal, kPeer); }
BENCHMARK(BM_EndpointAnswersOptions);

void BM_AgentAnswersOptions(benchmark::State& state) {
    auto a = std::move(*agent::create(agent::AgentConfig{}, endpoint::Identifier{}));
    std::uint64_t now_ms = 0;
    (void)agent::drive(a, ua::input::Bound{0, transport::Protocol::Udp, kLocal, std::nullopt},
                       Instant::from_millis(now_ms));
    std::uint64_t n = 0;
    for (auto _ : state) {
        const std::string text = bench::options_request(n++);
        (void)agent::drive(a, ua::input::Datagram{kPeer, kLocal, as_bytes(text), 0}, Instant::from_millis(now_ms));
        while (auto t = agent::poll_transmit(a)) benchmark::DoNotOptimize(t->bytes);
        while (auto e = agent::pop_event(a)) benchmark::DoNotOptimize(e);
        if (n % bench::kJumpEvery == 0) {
            now_ms += bench::kJumpMs;
            agent::handle_timeout(a, Instant::from_millis(now_ms));
        }
    }
}
BENCHMARK(BM_AgentAnswersOptions);

void BM_AgentIdlePoll(benchmark::State& state) {
    auto a = std::move(*agent::create(agent::AgentConfig{}, endpoint::Identifier{}));
    (void)agent::drive(a, ua::input::Bound{0, transport::Protocol::Udp, kLocal, std::nullopt}, Instant::from_millis(0));
    const Instant far = Instant::from_millis(1'000'000'000);
    for (agent::AccountId id = 0; id < 1000; ++id) {
        agent::AccountRecord account;
        account = std::move(account).with_address_of_record(
            *uri::parse_owned("sip:user" + std::to_string(id) + "@example.com"));
        account.server_address = kPeer;
        account = std::move(account).with_flow_transport(0);
        account.keepalive = Duration::from_secs(25);
        a.accounts.emplace(id, std::move(account));
    }
    for (std::uint32_t i = 0; i < 64; ++i) {
        admission::SourceBucket b;
        b.key[0] = 10;
        b.key[3] = static_cast<std::uint8_t>(i);
        b.tokens = 10;
        a.admission.sources.push_back(b);
    }
    for (agent::CallHandle r = 0; r < 16; ++r) {
        agent::Referral referral;
        referral.answer_deadline = far;
        a.referrals.emplace(r, std::move(referral));
    }
    // 100 WebSocket connections, their handshakes sent and not yet due to lapse.
    for (ua::TransportId t = 1; t <= 100; ++t) {
        const SocketAddress server(IpAddress::v4(203, 0, 113, static_cast<std::uint8_t>(t)), 443);
        (void)agent::drive(a, ua::input::Bound{t, transport::Protocol::Ws, kLocal, server}, Instant::from_millis(0));
    }
    while (agent::poll_transmit(a)) {
    }
    // The first pass schedules every account's keep-alive, 20 to 25 s on.
    agent::handle_timeout(a, Instant::from_millis(1000));
    if (a.keepalive_schedule.size() != 1000) {
        state.SkipWithError("the accounts' keep-alives are not scheduled");
        return;
    }
    const Instant now = Instant::from_millis(5000);
    for (auto _ : state) {
        agent::handle_timeout(a, now);
        benchmark::DoNotOptimize(agent::next_deadline(a));
    }
}
BENCHMARK(BM_AgentIdlePoll);

}  // namespace
