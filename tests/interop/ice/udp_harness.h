#pragma once
// Our ICE agents on real loopback UDP sockets. The agent refuses loopback as a
// host address, so each socket 127.0.0.1:P is presented to its agent as
// 198.18.0.1:P (a benchmarking address) and the harness translates on the way
// out and in. The clock is the test's: real time plus whatever the test skips.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "loopback.h"
#include "nat/ice/agent.h"

namespace brenvo::ice::test {

namespace lb = brenvo::test::loopback;

inline const IpAddress kVirtual = IpAddress::v4(198, 18, 0, 1);
inline const IpAddress kLoopbackIp = IpAddress::v4(127, 0, 0, 1);

struct TestClock {
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    Duration skipped = Duration::zero();
    Instant now() const {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
        return Instant::from_millis(1'000'000).saturating_add(Duration::from_nanos(ns.count())).saturating_add(skipped);
    }
    void skip(Duration d) { skipped = skipped.saturating_add(d); }
};

struct UdpAgent {
    IceAgent agent;
    lb::Socket socket;
    bool silent = false;  // drops everything this agent sends
    std::vector<std::vector<std::uint8_t>> sent;

    SocketAddress host() const { return SocketAddress(kVirtual, socket.local().port()); }
};

inline SocketAddress to_wire(const SocketAddress& a) {
    return a.ip() == kVirtual ? SocketAddress(kLoopbackIp, a.port()) : a;
}

struct UdpNetwork {
    TestClock clock;
    std::vector<UdpAgent*> agents;
    std::uint64_t next_id = 1;
    bool block_direct = false;  // agents reach each other only through a relay

    bool is_agent_port(std::uint16_t port) const {
        for (const UdpAgent* a : agents) {
            if (a->socket.local().port() == port) return true;
        }
        return false;
    }
    SocketAddress from_wire(const SocketAddress& a) const {
        return a.ip() == kLoopbackIp && is_agent_port(a.port()) ? SocketAddress(kVirtual, a.port()) : a;
    }
    void top_up(IceAgent& agent) {
        for (std::size_t n = transaction_ids_wanted(agent); n > 0; --n) {
            stun::TransactionId id{};
            std::uint64_t v = next_id++ * 0x9E3779B97F4A7C15ull;
            for (std::size_t i = 0; i < 12; ++i) id[i] = static_cast<std::uint8_t>(v >> ((i * 5) % 57));
            take_transaction_id(agent, id);
        }
    }
    void flush(UdpAgent& a) {
        while (auto e = poll_transmit(a.agent)) {
            a.sent.push_back(e->payload);
            const SocketAddress wire = to_wire(e->destination);
            if (block_direct && wire.ip() == kLoopbackIp && is_agent_port(wire.port())) continue;
            if (!a.silent) lb::send_to(a.socket, wire, e->payload);
        }
    }
    // One round: poll every agent, send, and take in what arrives within wait_ms.
    void step(int wait_ms = 2) {
        for (UdpAgent* a : agents) {
            top_up(a->agent);
            poll(a->agent, clock.now());
            flush(*a);
        }
        for (UdpAgent* a : agents) {
            for (int k = 0; k < 64; ++k) {
                sockaddr_in from{};
                socklen_t len = sizeof from;
                std::vector<std::uint8_t> buf(2048);
                if (!a->socket.readable(k == 0 ? wait_ms : 0)) break;
                const ssize_t n = ::recvfrom(a->socket.fd(), buf.data(), buf.size(), 0,
                                             reinterpret_cast<sockaddr*>(&from), &len);
                if (n < 0) break;
                buf.resize(static_cast<std::size_t>(n));
                top_up(a->agent);
                (void)receive(a->agent, a->host(), from_wire(lb::from_sockaddr(from)), buf, clock.now());
                flush(*a);
            }
        }
    }
    // Runs until `done` or the wall-clock limit; the limit only bounds a hung run,
    // a healthy one ends as soon as `done` holds.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            step();
            if (done()) return true;
        }
        return done();
    }
};

// Generous, since a loaded two-core machine can stall a test process for seconds.
inline constexpr std::chrono::milliseconds kWallLimit{10000};

inline std::unique_ptr<UdpAgent> udp_agent(IceRole role, std::uint64_t tie, std::string_view ufrag, Instant now) {
    auto a = std::make_unique<UdpAgent>(UdpAgent{
        std::move(new_agent({}, *new_local_credentials(ufrag, std::string(ufrag) + "0123456789abcdefghijkl"), role, tie)
                      .value()),
        lb::udp_socket(), false, {}});
    (void)add_stream(a->agent, {{1, a->host()}}).value();
    (void)gather(a->agent, now).has_value();
    return a;
}

inline IceDescription description_of(const IceAgent& agent) {
    IceDescription d;
    d.ufrag.assign(agent.local_credentials.ufrag.begin(), agent.local_credentials.ufrag.end());
    d.password.assign(agent.local_credentials.password.begin(), agent.local_credentials.password.end());
    d.candidates = local_candidates(agent, 0);
    return d;
}

inline bool saw_event(IceAgent& agent, IceEvent::Kind kind) {
    bool seen = false;
    while (auto e = poll_event(agent)) seen = seen || e->kind == kind;
    return seen;
}

}  // namespace brenvo::ice::test
