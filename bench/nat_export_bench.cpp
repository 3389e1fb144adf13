// Packets relayed by a TURN server carried through the NAT exports (TCP:
// brenvo_stack_turn_receive, UDP: brenvo_stack_receive_stun, each followed by
// the brenvo_stack_poll_stun that drains what the stack would send), against
// the TURN client alone reading the same bytes in the same binary. The relay
// is allocated first against a scripted server; every benchmark
// reports the heap allocations it made per packet. The stack's own relay holds
// no permission (a call borrows it to get one), so the Data indications it is
// given are from a peer it would not take: over TCP they are dropped frame by
// frame, over UDP brenvo_stack_receive_stun refuses each, as the client alone
// answers NotTurn to it.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "allocation_counter.h"
#include "brenvo.h"
#include "interop/capi_nat/scripted_turn.h"
#include "nat/turn/channel.h"
#include "nat/turn/client.h"

namespace {

using namespace brenvo;
using Bytes = std::vector<std::uint8_t>;
using namespace brenvo::test::scripted_turn;

std::size_t allocation_count() {
#ifndef BRENVO_NO_ALLOCATION_COUNTER
    return allocations.load(std::memory_order_relaxed);
#else
    return 0;
#endif
}

// The TURN client alone, set as the stack sets its relays, allocated against
// the same server.
class BareClient {
public:
    explicit BareClient(bool tcp) : tcp_(tcp), client_(settings(tcp)) {
        top_up();
        if (turn::allocate(client_, now_) != turn::kSent) return;
        for (int round = 0; round < 2; ++round) {
            auto request = turn::poll_transmit(client_);
            if (!request) return;
            auto answer = answer_allocate(*request);
            if (!answer) return;
            deliver(*answer);
            top_up();
        }
        while (auto e = turn::poll_event(client_)) {
            if (e->holds<turn::TurnEvent::Allocated>()) allocated_ = true;
        }
        while (turn::poll_transmit(client_)) {
        }
    }

    bool allocated() const { return allocated_; }

    void deliver(const Bytes& bytes) {
        if (!tcp_) {
            benchmark::DoNotOptimize(turn::receive(client_, bytes, now_));
            return;
        }
        turn::stream_append(client_, bytes);
        while (true) {
            turn::StreamInput in = turn::receive_stream_frame(client_, frame_, now_);
            const auto* input = std::get_if<std::optional<turn::TurnInput>>(&in);
            if (input == nullptr || !*input) return;
            benchmark::DoNotOptimize(**input);
        }
    }

    std::size_t poll_transmit() {
        auto out = turn::poll_transmit(client_);
        return out ? out->size() : 0;
    }

private:
    static turn::TurnSettings settings(bool tcp) {
        turn::TurnSettings s;
        s.credentials = turn::new_credentials(as_bytes(kUser), as_bytes(kPassword));
        s.transport = tcp ? turn::TurnTransport::Tcp : turn::TurnTransport::Udp;
        s.fingerprint = true;
        s.requested_lifetime.reset();
        return s;
    }
    void top_up() {
        std::uint8_t n = 1;
        while (turn::transaction_ids_wanted(client_) > 0) {
            stun::TransactionId id{};
            for (auto& b : id) b = n++;
            turn::take_transaction_id(client_, id);
        }
    }

    bool tcp_;
    turn::TurnClient client_;
    Instant now_ = Instant::from_millis(kNowMs);
    Bytes frame_;
    bool allocated_ = false;
};

template <class Relay>
void run(benchmark::State& state, Relay& relay) {
    if (!relay.allocated()) {
        state.SkipWithError("the relay was not allocated");
        return;
    }
    const Bytes packet = data_indication(static_cast<std::size_t>(state.range(0)));
    // Warm: buffers grown once are kept.
    for (int i = 0; i < 16; ++i) {
        (void)relay.deliver(packet);
        (void)relay.poll_stun();
    }
    const std::size_t before = allocation_count();
    for (auto _ : state) {
        benchmark::DoNotOptimize(relay.deliver(packet));
        benchmark::DoNotOptimize(relay.poll_stun());
    }
    const std::size_t made = allocation_count() - before;
    state.counters["allocs_per_packet"] =
        benchmark::Counter(static_cast<double>(made) / static_cast<double>(state.iterations()));
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(packet.size()));
}

// The bare client under the same names, so run() drives both.
struct BareRelay {
    explicit BareRelay(bool tcp) : client(tcp) {}
    bool allocated() const { return client.allocated(); }
    bool deliver(const Bytes& b) {
        client.deliver(b);
        return true;
    }
    std::size_t poll_stun() { return client.poll_transmit(); }
    BareClient client;
};

void BM_TurnTcp_Exports(benchmark::State& state) {
    RelayStack relay(BRENVO_TRANSPORT_TCP);
    run(state, relay);
}
void BM_TurnTcp_ClientAlone(benchmark::State& state) {
    BareRelay relay(true);
    run(state, relay);
}
void BM_TurnUdp_Exports(benchmark::State& state) {
    RelayStack relay(BRENVO_TRANSPORT_UDP);
    run(state, relay);
}
void BM_TurnUdp_ClientAlone(benchmark::State& state) {
    BareRelay relay(false);
    run(state, relay);
}

// The drain alone, nothing waiting: the share of each packet's cost that is
// the brenvo_stack_poll_stun after it.
void BM_PollStun_NothingWaiting(benchmark::State& state) {
    RelayStack relay(BRENVO_TRANSPORT_TCP);
    if (!relay.allocated()) {
        state.SkipWithError("the relay was not allocated");
        return;
    }
    const std::size_t before = allocation_count();
    for (auto _ : state) benchmark::DoNotOptimize(relay.poll_stun());
    state.counters["allocs_per_call"] = benchmark::Counter(static_cast<double>(allocation_count() - before) /
                                                           static_cast<double>(state.iterations()));
}
BENCHMARK(BM_PollStun_NothingWaiting);

// BRENVO_BENCH_PACKETS=n runs each packet row for exactly n packets, for
// counting instructions: under callgrind, the difference between a run of 2n
// and one of n, divided by n, is the cost of one packet with the setup taken
// out.
void packet_rows(benchmark::internal::Benchmark* b) {
    b->Arg(172);  // a 20 ms G.711 RTP packet
    if (const char* n = std::getenv("BRENVO_BENCH_PACKETS")) {
        const long long packets = std::atoll(n);
        if (packets > 0) b->Iterations(packets);
    }
}
BENCHMARK(BM_TurnTcp_Exports)->Apply(packet_rows);
BENCHMARK(BM_TurnTcp_ClientAlone)->Apply(packet_rows);
BENCHMARK(BM_TurnUdp_Exports)->Apply(packet_rows);
BENCHMARK(BM_TurnUdp_ClientAlone)->Apply(packet_rows);

}  // namespace
