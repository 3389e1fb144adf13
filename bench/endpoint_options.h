#pragma once
// The endpoint alone answering OPTIONS with a bare 200: the floor the agent's
// and the stack's own exchanges are measured against.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "core/endpoint/endpoint.h"
#include "sip_messages.h"

namespace brenvo::bench {

// Every 64 requests the clock jumps past 64*T1 so that finished transactions go.
inline constexpr std::uint64_t kJumpEvery = 64;
inline constexpr std::uint64_t kJumpMs = 40000;

inline void endpoint_answers_options(benchmark::State& state, const SocketAddress& local, const SocketAddress& peer) {
    auto ep = std::move(*endpoint::Endpoint::create(endpoint::EndpointConfig{}, endpoint::Identifier{}));
    std::uint64_t now_ms = 0;
    (void)ep.receive(endpoint::input::Bound{local, std::nullopt, 0, transport::Protocol::Udp},
                     Instant::from_millis(now_ms));
    std::uint64_t n = 0;
    for (auto _ : state) {
        const std::string text = options_request(n++);
        (void)ep.receive(endpoint::input::Datagram{peer, local, as_bytes(text), 0}, Instant::from_millis(now_ms));
        while (auto e = ep.pop_event()) {
            if (const auto* o = std::get_if<endpoint::event::IncomingOutOfDialog>(&*e)) {
                (void)ep.respond(o->transaction, builder::ResponseSpec(message::StatusCode{200}),
                                 Instant::from_millis(now_ms));
            }
        }
        while (auto t = ep.pop_transmit()) benchmark::DoNotOptimize(t->bytes);
        if (n % kJumpEvery == 0) {
            now_ms += kJumpMs;
            ep.handle_timeout(Instant::from_millis(now_ms));
        }
    }
}

}  // namespace brenvo::bench
