// The stack through its C interface: an export with no work, an idle poll, a
// header read from raw bytes against sofia-sip parsing the same INVITE, an
// OPTIONS in and its 200 out against the endpoint alone, and the marshalling
// of events into the application's records, all in one binary. The export
// with no work and the idle poll report their heap allocations per call.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <sofia-sip/msg.h>
#include <sofia-sip/sip.h>
#include <sofia-sip/sip_header.h>

#include "../tests/allocation_counter.h"
#include "brenvo.h"
#include "core/message/parser.h"
#include "ffi/handle.h"
#include "ffi/stack/stack.h"
#include "endpoint_options.h"
#include "sip_messages.h"

namespace {

using namespace brenvo;

// Being constants, the entropy and the media seed are the same for every BenchStack, so runs don't
// differ in their random input.
const std::uint8_t kEntropy[32] = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3,
                                   2, 3, 8, 4, 6, 2, 6, 4, 3, 3, 8, 3, 2, 7, 9, 5};
const std::uint8_t kSeed[32] = {2, 7, 1, 8, 2, 8, 1, 8, 2, 8, 4, 5, 9, 0, 4, 5,
                                2, 3, 5, 3, 6, 0, 2, 8, 7, 4, 7, 1, 3, 5, 2, 6};
constexpr const char* kLocal = "192.0.2.1:5060";
constexpr const char* kPeer = "198.51.100.7:5060";

// The user pointer must be the address of a 64-bit counter; BenchStack passes its own events
// member. Reading the kind makes the record count as used.
void count_events(const brenvo_event_t* e, void* user) {
    benchmark::DoNotOptimize(e->kind);
    ++*static_cast<std::uint64_t*>(user);
}

std::size_t allocation_count() {
#ifndef BRENVO_NO_ALLOCATION_COUNTER
    return allocations.load(std::memory_order_relaxed);
#else
    // With the counter compiled out, the reported allocations are 0 because nothing was counted.
    return 0;
#endif
}

// Call it after the loop, with a count taken once set-up is done, so that creating the stack isn't
// charged to the calls. For example, 500 allocations over 1,000 iterations report 0.5.
void report_allocations(benchmark::State& state, std::size_t before) {
    state.counters["allocs_per_call"] = benchmark::Counter(static_cast<double>(allocation_count() - before) /
                                                           static_cast<double>(state.iterations()));
}

// A UDP stack on kLocal, started; its events are counted.
class BenchStack {
public:
    BenchStack() {
        brenvo_stack_config_t c{};
        // The structure carries its own size, as do the other records this interface takes here,
        // so it must be set before the call.
        c.size = sizeof c;
        c.event_callback = count_events;
        // The stack keeps this pointer for its callbacks, so the object must stay at one address
        // while the handle is open.
        c.event_user_data = &events;
        c.transport = BRENVO_TRANSPORT_UDP;
        c.bind_address = kLocal;
        c.bind_address_len = std::strlen(kLocal);
        c.entropy = kEntropy;
        c.entropy_len = sizeof kEntropy;
        c.media_seed = kSeed;
        c.media_seed_len = sizeof kSeed;
        // The object is usable only if both creation and a first poll succeed. That poll also gets
        // the start-up event out of the way, which the idle poll benchmark relies on.
        ok = brenvo_stack_create(&c, &handle) == BRENVO_STATUS_OK &&
             brenvo_stack_poll(handle, now_ms, nullptr) == BRENVO_STATUS_OK;
    }
    ~BenchStack() {
        // Tests the handle and not ok, because a stack that was created but failed its first poll
        // still has to be destroyed.
        if (handle != BRENVO_HANDLE_NONE) (void)brenvo_stack_destroy(handle);
    }
    // A copy would destroy the same handle twice, and the callback would go on counting into the
    // original object.
    BenchStack(const BenchStack&) = delete;
    BenchStack& operator=(const BenchStack&) = delete;

    // Every message the stack has to send, drained.
    std::size_t drain() {
        std::size_t n = 0;
        for (;;) {
            // The record is rebuilt on each pass because the call writes its results into it,
            // while the buffers it points to are reused.
            brenvo_transmit_t t{};
            t.size = sizeof t;
            t.data = buffer;
            t.capacity = sizeof buffer;
            t.destination = destination;
            t.destination_capacity = sizeof destination;
            // A failed call and an empty message both end the drain, so the count covers only
            // messages that were really handed over.
            if (brenvo_stack_poll_transmit(handle, &t) != BRENVO_STATUS_OK || t.len == 0) return n;
            benchmark::DoNotOptimize(buffer[0]);
            ++n;
        }
    }

    BrenvoHandle handle = BRENVO_HANDLE_NONE;
    std::uint64_t now_ms = 1000;
    std::uint64_t events = 0;
    bool ok = false;

private:
    std::uint8_t buffer[8192];
    char destination[BRENVO_ADDRESS_BYTES];
};

void BM_StackCounters(benchmark::State& state) {
    BenchStack s;
    if (!s.ok) return state.SkipWithError("the stack was not created");
    brenvo_counters_t counters{};
    counters.size = sizeof counters;
    const std::size_t before = allocation_count();
    for (auto _ : state) {
        benchmark::DoNotOptimize(brenvo_stack_counters(s.handle, &counters));
        // Forces the compiler to assume that the counters record has been read, so the writes to
        // it can't be treated as dead.
        benchmark::ClobberMemory();
    }
    report_allocations(state, before);
}
BENCHMARK(BM_StackCounters);

void BM_StackIdlePoll(benchmark::State& state) {
    BenchStack s;
    if (!s.ok) return state.SkipWithError("the stack was not created");
    brenvo_poll_result_t r{};
    r.size = sizeof r;
    const std::size_t before = allocation_count();
    for (auto _ : state) {
        benchmark::DoNotOptimize(brenvo_stack_poll(s.handle, s.now_ms, &r));
    }
    report_allocations(state, before);
    // The single expected event is the one delivered while BenchStack was being set up; a higher
    // count means that the timed polls produced events of their own.
    if (s.events != 1) state.SkipWithError("an idle poll delivered events");
}
BENCHMARK(BM_StackIdlePoll);

// One header read from the raw INVITE: the whole message is read each time.
void BM_MessageHeader(benchmark::State& state) {
    const std::string_view invite = bench::kInvite;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(invite.data());
    for (auto _ : state) {
        std::size_t offset = 0;
        std::size_t len = 0;
        // The call gives back a position and a length within the caller's bytes, so the value is
        // located without being copied out.
        if (brenvo_message_header(bytes, invite.size(), "Call-ID", 7, 0, &offset, &len) != BRENVO_STATUS_OK) {
            return state.SkipWithError("the header was not found");
        }
        benchmark::DoNotOptimize(offset + len);
    }
    state.SetLabel(std::to_string(invite.size()) + " bytes");
}
BENCHMARK(BM_MessageHeader);

void BM_SofiaSipParse(benchmark::State& state) {
    const std::string_view invite = bench::kInvite;
    msg_mclass_t const* mclass = sip_default_mclass();
    for (auto _ : state) {
        msg_t* msg = msg_make(mclass, 0, invite.data(), static_cast<ssize_t>(invite.size()));
        const sip_t* sip = msg ? sip_object(msg) : nullptr;
        if (sip == nullptr || sip->sip_error != nullptr || sip->sip_call_id == nullptr) {
            if (msg) msg_destroy(msg);
            return state.SkipWithError("sofia-sip refused the message");
        }
        benchmark::DoNotOptimize(sip->sip_call_id);
        msg_destroy(msg);
    }
}
BENCHMARK(BM_SofiaSipParse);

// An OPTIONS handed to the stack, its 200 drained.
void BM_StackAnswersOptions(benchmark::State& state) {
    BenchStack s;
    if (!s.ok) return state.SkipWithError("the stack was not created");
    std::uint64_t n = 0;
    std::size_t sent = 0;
    for (auto _ : state) {
        // A new number for each request keeps the stack from taking it for a retransmission.
        // Building the string is part of the measured time.
        const std::string text = bench::options_request(n++);
        (void)brenvo_stack_receive_datagram(s.handle, BRENVO_TRANSPORT_MAIN,
                                            reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), kPeer,
                                            std::strlen(kPeer), kLocal, std::strlen(kLocal), s.now_ms);
        (void)brenvo_stack_poll(s.handle, s.now_ms, nullptr);
        sent += s.drain();
        // The clock moves only here. SIP keeps a finished UDP transaction until a timer runs out,
        // and with now_ms standing still no such timer could ever expire.
        if (n % bench::kJumpEvery == 0) s.now_ms += bench::kJumpMs;
    }
    // Checks the total at the end, outside the timing: with n requests sent in, at least n
    // messages must have been drained.
    if (sent < n) state.SkipWithError("not every OPTIONS was answered");
}
BENCHMARK(BM_StackAnswersOptions);

// The same exchange with the endpoint alone: it receives, the benchmark answers 200.
void BM_EndpointAnswersOptions(benchmark::State& state) {
    bench::endpoint_answers_options(state, *SocketAddress::parse(kLocal), *SocketAddress::parse(kPeer));
}
BENCHMARK(BM_EndpointAnswersOptions);

constexpr std::string_view kIncoming =
    "INVITE sip:bob@192.0.2.1:5060 SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 198.51.100.7:5060;branch=z9hG4bK-bench\r\n"
    "From: \"Alice\" <sip:alice@198.51.100.7>;tag=a1\r\n"
    "To: <sip:bob@192.0.2.1>\r\n"
    "Call-ID: bench-marshal-1\r\n"
    "CSeq: 1 INVITE\r\n"
    "Max-Forwards: 70\r\n"
    "Content-Length: 0\r\n"
    "\r\n";

// An incoming call and its end put into the user agent's queue, then polled
// out as two records: the time per event.
void BM_MarshalCallEvents(benchmark::State& state) {
    BenchStack s;
    if (!s.ok) return state.SkipWithError("the stack was not created");
    auto found = handle::lookup_stack(s.handle);
    if (!found) return state.SkipWithError("the stack was not found");
    // Going from the handle to the object behind it lets the loop push events straight into the
    // agent's queue, leaving parsing and transaction work out of the measurement.
    auto& stack = static_cast<stack::Stack&>(**found);
    std::vector<message::HeaderSpan> spans;
    auto parsed = message::parse(as_bytes(kIncoming), spans);
    if (!parsed) return state.SkipWithError("the INVITE did not parse");
    const message::RawMessage invite = message::to_shared(*parsed);
    namespace ev = agent::ev;
    std::uint32_t call = 1;
    // Taken after set-up so that the start-up event isn't mixed up with the ones pushed below.
    const std::uint64_t before = s.events;
    for (auto _ : state) {
        // Both events carry the same call number, so each iteration describes one whole call, and
        // the next iteration uses a new number.
        stack.agent.events.push(ev::IncomingCall{call, std::nullopt, invite, nullptr});
        stack.agent.events.push(ev::CallEnded{call, agent::CallEndCause::Cancelled, std::nullopt, std::nullopt,
                                              invite, {}});
        ++call;
        (void)brenvo_stack_poll(s.handle, s.now_ms, nullptr);
    }
    // Two events are pushed per iteration, so 1,000 iterations must reach the callback 2,000
    // times; a lost, merged or extra event breaks the equality.
    if (s.events - before != 2 * static_cast<std::uint64_t>(state.iterations())) {
        state.SkipWithError("events went missing");
    }
    // Counting two items per iteration turns the library's rate into events per second.
    state.SetItemsProcessed(static_cast<std::int64_t>(2 * state.iterations()));
}
BENCHMARK(BM_MarshalCallEvents);

}  // namespace
