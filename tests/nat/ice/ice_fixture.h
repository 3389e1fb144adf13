/*
 * Drives two agents without sockets or real time, so a test can replay a whole connectivity check
 * exchange deterministically. IdSource supplies transaction ids, which must be topped up before an
 * agent polls or receives. Wire then polls both agents, hands queued datagrams across and moves
 * its clock in ticks. The remaining helpers build agents with derived credentials, turn one
 * agent's state into the description its peer needs, and collect events.
 */
#pragma once
// Two ICE agents joined by an in-memory network with a test clock: the test
// moves every datagram, and can drop what one side sends.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "nat/ice/agent.h"

namespace brenvo::ice::test {

// The result is dereferenced unchecked, so the ufrag and password must be ones that
// new_local_credentials accepts.
inline IceCredentials creds(std::string_view ufrag, std::string_view password) {
    auto c = new_local_credentials(ufrag, password);
    return *c;
}

inline SocketAddress addr(std::string_view text) { return *SocketAddress::parse(text); }

// Transaction ids from a counter, so every run sends the same bytes.
struct IdSource {
    std::uint64_t next = 1;
    stun::TransactionId take() {
        stun::TransactionId id{};
        std::uint64_t n = next++ * 0x9E3779B97F4A7C15ull;
        // The first 8 bytes are n in little-endian order; n is remixed after byte 7, so bytes 8 to
        // 11 come from a new value. The first id starts 15 7C 4A 7F.
        for (std::size_t i = 0; i < 12; ++i) {
            id[i] = static_cast<std::uint8_t>(n >> ((i % 8) * 8));
            if (i == 7) n = n * 31 + 7;
        }
        return id;
    }
    void top_up(IceAgent& agent) {
        for (std::size_t n = transaction_ids_wanted(agent); n > 0; --n) take_transaction_id(agent, take());
    }
};

// The password is the ufrag plus 24 characters, so "abcd" gives 28, above the 22 that ICE
// requires.
inline IceAgent make_agent(IceRole role, std::uint64_t tie, std::string_view ufrag, IceConfig config = {}) {
    auto a = new_agent(std::move(config), creds(ufrag, std::string(ufrag) + "password0123456789abcdef"), role, tie);
    return std::move(a.value());
}

// Takes the candidates as they are now, so gather the agent first.
inline IceDescription description_of(const IceAgent& agent, std::size_t stream) {
    IceDescription d;
    d.ufrag = std::string(agent.local_credentials.ufrag.begin(), agent.local_credentials.ufrag.end());
    d.password = std::string(agent.local_credentials.password.begin(), agent.local_credentials.password.end());
    d.candidates = local_candidates(agent, stream);
    return d;
}

struct Wire {
    Wire(IceAgent* x, IceAgent* y) : a(x), b(y) {}
    IceAgent* a;
    IceAgent* b;
    Instant now = Instant::from_millis(1'000'000);
    IdSource ids;
    bool a_silent = false;  // drop what a sends
    bool b_silent = false;
    std::vector<TransmitEntry> sent_by_a;
    std::vector<TransmitEntry> sent_by_b;
    std::function<void(IceAgent&, const TransmitEntry&)> observe;

    // One pass: poll both, deliver everything queued.
    void step() {
        for (IceAgent* x : {a, b}) {
            ids.top_up(*x);
            poll(*x, now);
        }
        deliver();
    }
    void deliver() {
        // An answer queued by receive goes out in this round or the next. The cap of 50 ends an
        // exchange that never falls quiet.
        for (int rounds = 0; rounds < 50; ++rounds) {
            bool moved = false;
            for (IceAgent* from : {a, b}) {
                IceAgent* to = from == a ? b : a;
                while (auto e = poll_transmit(*from)) {
                    moved = true;
                    if (observe) observe(*from, *e);
                    (from == a ? sent_by_a : sent_by_b).push_back(*e);
                    // A silenced side's datagrams are still observed and recorded, then dropped,
                    // so tests can inspect what was lost.
                    if ((from == a && a_silent) || (from == b && b_silent)) continue;
                    ids.top_up(*to);
                    (void)receive(*to, e->destination, e->local_base, e->payload, now);
                }
            }
            if (!moved) return;
        }
    }
    // Runs in steps of `tick` until `done` or `limit` has passed.
    bool run_until(const std::function<bool()>& done, Duration limit, Duration tick = Duration::from_millis(5)) {
        const Instant end = now.saturating_add(limit);
        while (now < end) {
            step();
            if (done()) return true;
            now = now.saturating_add(tick);
        }
        return done();
    }
};

inline std::vector<IceEvent> drain_events(IceAgent& agent) {
    std::vector<IceEvent> out;
    while (auto e = poll_event(agent)) out.push_back(*e);
    return out;
}

inline bool has_event(const std::vector<IceEvent>& events, IceEvent::Kind kind) {
    for (const auto& e : events) {
        if (e.kind == kind) return true;
    }
    return false;
}

// Agent with one stream of one host candidate per address, gathered.
inline void add_hosts(IceAgent& agent, const std::vector<std::string>& addresses, Instant now,
                      std::uint16_t component = 1) {
    std::vector<HostEntry> entries;
    for (const auto& a : addresses) entries.push_back({component, addr(a)});
    (void)add_stream(agent, entries).value();
    (void)gather(agent, now).has_value();
}

}  // namespace brenvo::ice::test
