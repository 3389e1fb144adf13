// The stack's TURN relays and STUN mapping probes against coturn's turnserver
// on 127.0.0.1. The engine moves no bytes: the test owns the sockets, carries
// what the relays and probes queue, and feeds back what arrives. Time is a
// driven clock, so the retransmission schedule and the keep-alive are exact.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/stack/relays.h"
#include "engine/stack/stun.h"
#include "interop/nat/coturn.h"
#include "interop/nat/loopback.h"
#include "nat/stun/message.h"
#include "nat/turn/client.h"

namespace brenvo::engine {
namespace {

namespace lb = test::loopback;
using Bytes = std::vector<std::uint8_t>;
using test::coturn::kPassword;
using test::coturn::kUser;

// Inside this namespace the name hides the base class, so a test gives only the extra turnserver
// arguments and the binary comes from BRENVO_TURNSERVER.
struct Coturn : test::coturn::Coturn {
    explicit Coturn(const std::vector<std::string>& extra) : test::coturn::Coturn(BRENVO_TURNSERVER, extra) {}
};

// GTEST_SKIP returns from the function it is expanded in, so this belongs in the test body, ahead
// of the server's construction; inside a helper it would leave only the helper and the test would
// run on.
#define REQUIRE_COTURN()                                                                      \
    do {                                                                                      \
        if (std::string(BRENVO_TURNSERVER).empty()) GTEST_SKIP() << "coturn is not installed"; \
    } while (0)

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

using Arrival = lb::Received;
using lb::receive_from;

// Big-endian value of the LIFETIME attribute: bytes 00 00 02 58 give 600. A message that does not
// parse, lacks the attribute or has one that is not four bytes long gives nullopt, which keeps a
// missing lifetime apart from the zero that ends an allocation.
std::optional<std::uint32_t> lifetime_of(ByteView message) {
    const auto v = stun::parse(message);
    if (!v) return std::nullopt;
    const auto a = stun::find_attribute(v.value(), stun::StunAttributeType::Lifetime);
    if (!a || a->value.size() != 4) return std::nullopt;
    return (std::uint32_t{a->value[0]} << 24) | (std::uint32_t{a->value[1]} << 16) | (std::uint32_t{a->value[2]} << 8) |
           a->value[3];
}

// The media sockets of one test and the bytes carried between them and the servers.
class Carrier {
public:
    explicit Carrier(std::uint8_t transport) : transport_(transport) {}

    // A media socket; over TCP also its connection to the TURN server.
    SocketAddress add_socket(const SocketAddress& turn_server) {
        // The UDP socket is opened over TCP too, because its address is the key under which both
        // maps, the relays and the probes know this endpoint. The address is read before the
        // socket is moved into the map.
        lb::Socket s = lb::udp_socket();
        const SocketAddress local = s.local();
        if (transport_ != 0) streams_.emplace(local, lb::tcp_connect(turn_server));
        sockets_.emplace(local, std::move(s));
        return local;
    }

    // Sends everything the relays and the probes queued.
    void pump(StackRelays* relays, StackStun* stun) {
        // Either pointer may be null, which skips that half. Both queues are drained until empty,
        // so afterwards `sent().back()` is the latest message taken from the relays.
        while (relays != nullptr) {
            auto t = pop_relay_transmit(*relays);
            if (!t) break;
            sent_.push_back(*t);
            if (t->transport == 0) {
                EXPECT_TRUE(lb::send_to(sockets_.at(t->local), t->destination, t->bytes));
            } else {
                EXPECT_TRUE(lb::send_all(streams_.at(t->local), t->bytes));
            }
        }
        while (stun != nullptr) {
            auto t = pop_stun_transmit(*stun);
            if (!t) break;
            probe_sends_.push_back({now_ms_, t->server});
            EXPECT_TRUE(lb::send_to(sockets_.at(t->local), t->server, t->bytes));
        }
    }

    // Feeds back what arrived within `wait_ms`: datagrams to the relays, then
    // to the probes; stream bytes to the relays one byte at a time.
    void feed(StackRelays* relays, StackStun* stun, Instant now, int wait_ms) {
        // The full wait applies until something arrives; the first datagram drops it to zero for
        // the rest of this queue and for the sockets and streams that follow. While all is silent
        // each socket waits in turn, so two sockets at 10 ms may take 20 ms.
        for (auto& [local, socket] : sockets_) {
            while (auto a = receive_from(socket, wait_ms)) {
                wait_ms = 0;
                // Relays get the first look, and a probe answer is tried only if they decline.
                // What neither takes is kept in `left_`, where the release test finds its Refresh
                // answer.
                bool taken = relays != nullptr && classify_datagram(*relays, local, a->from, a->bytes, now);
                if (!taken && stun != nullptr) taken = receive_stun_probe(*stun, local, a->from, a->bytes, now);
                if (!taken) left_.push_back(*a);
            }
        }
        // Only a carrier with a nonzero transport has streams, and for those `relays` must not be
        // null. The probe test can pass null because its carrier is plain UDP.
        for (auto& [local, stream] : streams_) {
            const Bytes chunk = lb::receive_chunk(stream, wait_ms);
            for (std::uint8_t b : chunk) {
                // Each call sees a single byte, so the relay has to keep a partial frame between
                // calls: a 20-byte STUN header alone takes 20 of them. The view points at the loop
                // variable and is good for this call only.
                const StreamOutcome o = turn_receive(*relays, local, ByteView(&b, 1), now);
                EXPECT_TRUE(o.taken);
                EXPECT_FALSE(o.error.has_value());
            }
        }
    }

    void set_now_ms(std::uint64_t ms) { now_ms_ = ms; }
    const std::vector<RelayTransmit>& sent() const { return sent_; }
    const std::vector<std::pair<std::uint64_t, SocketAddress>>& probe_sends() const { return probe_sends_; }
    const std::vector<Arrival>& left() const { return left_; }

private:
    std::uint8_t transport_;
    std::map<SocketAddress, lb::Socket> sockets_;
    std::map<SocketAddress, lb::Socket> streams_;
    std::vector<RelayTransmit> sent_;
    std::vector<std::pair<std::uint64_t, SocketAddress>> probe_sends_;
    std::vector<Arrival> left_;
    std::uint64_t now_ms_ = 0;
};

// The probe test subtracts the same base of 5,000,000 ms to turn a deadline into a relative time:
// at_ms(500) is 5,000,500 on the clock and 500 in the record.
Instant at_ms(std::uint64_t ms) { return Instant::from_millis(5'000'000 + ms); }

class StackNatCoturn : public ::testing::Test {
protected:
    void make_relays(const SocketAddress& server, std::uint8_t transport, const std::string& password) {
        relays = new_stack_relays(stack_ids, server, bytes_of(kUser), bytes_of(password));
        relays.transport = transport;
    }

    // Runs the relays in real time (the clock steps 10 ms a turn) until `done`.
    template <typename Done>
    bool run(Carrier& carrier, Done done, int turns = 300) {
        // An answer fed in one turn becomes an event that `done` sees in the next, since events
        // are drained before `done` is asked. The clock moves before poll_relays, so timers that
        // fell due during the wait run in the same turn; 300 turns cover 3 s of driven time.
        for (int i = 0; i < turns; ++i) {
            carrier.pump(&relays, nullptr);
            while (auto e = pop_relay_event(relays)) events.push_back(*e);
            if (done()) return true;
            carrier.feed(&relays, nullptr, now, 10);
            now = now.saturating_add(Duration::from_millis(10));
            poll_relays(relays, now);
        }
        return false;
    }

    // Gives the first failure recorded for this socket. The pointer goes into `events`, so it is
    // valid only until another event is appended.
    const RelayEvent::Failed* failed_for(const SocketAddress& local) const {
        for (const auto& e : events) {
            if (const auto* f = e.get<RelayEvent::Failed>(); f && f->local == local) return f;
        }
        return nullptr;
    }
    const RelayEvent::Allocated* allocated_for(const SocketAddress& local) const {
        for (const auto& e : events) {
            if (const auto* a = e.get<RelayEvent::Allocated>(); a && a->local == local) return a;
        }
        return nullptr;
    }
    bool settled(const SocketAddress& local) const { return failed_for(local) || allocated_for(local); }

    endpoint::IdentifierGenerator stack_ids{{3, 1, 4}, 0, false};
    StackRelays relays;
    std::vector<RelayEvent> events;
    Instant now = at_ms(0);
};

TEST_F(StackNatCoturn, UdpRelayIsAllocatedKeptAliveAndReleased) {
    REQUIRE_COTURN();
    Coturn server({});
    ASSERT_TRUE(server.ready()) << "turnserver did not come up; log in " << server.log();
    Carrier carrier(0);
    const SocketAddress local = carrier.add_socket(server.address());
    make_relays(server.address(), 0, kPassword);
    start_relay(relays, local, now);
    ASSERT_TRUE(run(carrier, [&] { return settled(local); }));
    const auto* ok = allocated_for(local);
    ASSERT_NE(ok, nullptr) << (failed_for(local) ? turn::error_text(failed_for(local)->error) : "");
    EXPECT_EQ(ok->relayed.ip(), IpAddress::v4(127, 0, 0, 1));
    EXPECT_EQ(ok->mapped, local) << "coturn sees the socket as it is on loopback";
    EXPECT_EQ(events.size(), 1u);

    // 25 s on the driven clock: one Binding indication leaves for the server.
    const std::size_t before = carrier.sent().size();
    // No real time passes here: the clock jumps and poll_relays queues what is due. Counting
    // starts at `before`, which leaves out the allocation's own messages.
    now = now.saturating_add(Duration::from_secs(25));
    poll_relays(relays, now);
    carrier.pump(&relays, nullptr);
    std::size_t indications = 0;
    for (std::size_t i = before; i < carrier.sent().size(); ++i) {
        const auto v = stun::parse(carrier.sent()[i].bytes);
        ASSERT_TRUE(v);
        if (v.value().stun_class == stun::StunClass::Indication && v.value().method == stun::kBindingMethod) ++indications;
    }
    EXPECT_EQ(indications, 1u);

    // A loan and its return leave the allocation standing on the server.
    auto loan = lend_relay(relays, local);
    ASSERT_TRUE(loan.has_value());
    return_relay(relays, std::move(*loan), now);
    EXPECT_EQ(relay_pending(relays, local), false);

    // Release: one Refresh with LIFETIME 0, which coturn grants.
    release_relay(relays, local, now);
    carrier.pump(&relays, nullptr);
    ASSERT_FALSE(carrier.sent().empty());
    const RelayTransmit& last = carrier.sent().back();
    EXPECT_EQ(lifetime_of(last.bytes), 0u);
    // The relays have let go of this socket's relay, so coturn's answer is not taken by them and
    // lands among the leftovers. Nothing is pumped during these waits, so the Refresh goes out
    // once.
    bool granted = false;
    for (int i = 0; i < 100 && !granted; ++i) {
        carrier.feed(&relays, nullptr, now, 10);
        for (const auto& a : carrier.left()) {
            const auto v = stun::parse(a.bytes);
            if (v && v.value().method == turn::kRefreshMethod && v.value().stun_class == stun::StunClass::Success) {
                granted = true;
            }
        }
    }
    EXPECT_TRUE(granted) << "no Refresh success for the release";
    EXPECT_FALSE(has_relay(relays, local));
}

TEST_F(StackNatCoturn, WrongPasswordFails401) {
    REQUIRE_COTURN();
    Coturn server({});
    ASSERT_TRUE(server.ready()) << "turnserver did not come up; log in " << server.log();
    Carrier carrier(0);
    const SocketAddress local = carrier.add_socket(server.address());
    make_relays(server.address(), 0, "not-the-password");
    start_relay(relays, local, now);
    // The first 401 in TURN only hands out the realm and nonce, so it must not settle the relay;
    // the failure expected here is the 401 given to the request keyed with the wrong password.
    ASSERT_TRUE(run(carrier, [&] { return settled(local); }));
    const auto* failed = failed_for(local);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(relay_error_code(failed->error), 401u) << turn::error_text(failed->error);
    EXPECT_FALSE(has_relay(relays, local));
}

TEST_F(StackNatCoturn, SecondRelayOverTheUserQuotaFails486) {
    REQUIRE_COTURN();
    Coturn server({"--user-quota", "1"});
    ASSERT_TRUE(server.ready()) << "turnserver did not come up; log in " << server.log();
    Carrier carrier(0);
    const SocketAddress first = carrier.add_socket(server.address());
    const SocketAddress second = carrier.add_socket(server.address());
    make_relays(server.address(), 0, kPassword);
    start_relay(relays, first, now);
    // The first allocation must stand before the second socket asks, or either of them could be
    // the one refused. It is not released, so it still fills the quota of one when the second
    // request arrives under the same user.
    ASSERT_TRUE(run(carrier, [&] { return settled(first); }));
    ASSERT_NE(allocated_for(first), nullptr);
    start_relay(relays, second, now);
    ASSERT_TRUE(run(carrier, [&] { return settled(second); }));
    const auto* failed = failed_for(second);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(relay_error_code(failed->error), 486u) << turn::error_text(failed->error);
    EXPECT_EQ(turn::error_text(failed->error), "this user is at the allocation quota");
}

TEST_F(StackNatCoturn, TcpRelayFedOneByteAtATimeReportsNoMappedAddress) {
    REQUIRE_COTURN();
    Coturn server({});
    ASSERT_TRUE(server.ready()) << "turnserver did not come up; log in " << server.log();
    Carrier carrier(1);
    const SocketAddress local = carrier.add_socket(server.address());
    make_relays(server.address(), 1, kPassword);
    start_relay(relays, local, now);
    ASSERT_TRUE(run(carrier, [&] { return settled(local); }));
    const auto* ok = allocated_for(local);
    ASSERT_NE(ok, nullptr) << (failed_for(local) ? turn::error_text(failed_for(local)->error) : "");
    EXPECT_FALSE(ok->mapped.has_value());
    for (const auto& t : carrier.sent()) EXPECT_EQ(t.transport, 1);
    // Closing after a successful allocation adds a failure for the same socket, so `events` then
    // holds both outcomes.
    turn_closed(relays, local, now);
    while (auto e = pop_relay_event(relays)) events.push_back(*e);
    ASSERT_NE(failed_for(local), nullptr);
    EXPECT_EQ(turn::error_text(failed_for(local)->error), "the connection to the server closed");
}

TEST_F(StackNatCoturn, SilentPrimaryGivesUpAt5500MsAndCoturnAnswersAsFallback) {
    REQUIRE_COTURN();
    Coturn server({});
    ASSERT_TRUE(server.ready()) << "turnserver did not come up; log in " << server.log();
    lb::Socket silent = lb::udp_socket();  // bound, read by nobody
    Carrier carrier(0);
    const SocketAddress local = carrier.add_socket(server.address());
    // The silent socket is the primary and coturn the fallback. Probes sent to the first get no
    // answer, so only its retransmission schedule can move the client on.
    StackStun stun = new_stun_client(silent.local(), stack_ids);
    stun_server_add(stun, server.address());
    std::vector<MappingEvent> seen;
    watch_socket_mapping(stun, local, true, at_ms(0));
    carrier.pump(nullptr, &stun);
    for (int turn = 0; turn < 200; ++turn) {
        while (auto e = pop_probe_event(stun)) seen.push_back(*e);
        if (mapped_address(stun, local)) break;
        const auto next = stun_probe_next(stun);
        ASSERT_TRUE(next.has_value());
        // Wait for real answers a little, then jump the clock to the next deadline.
        carrier.feed(nullptr, &stun, *next, 20);
        carrier.pump(nullptr, &stun);
        // Going back to the top, not leaving the loop here, lets the mapping's event be drained
        // into `seen` before the break.
        if (mapped_address(stun, local)) continue;
        // Set before the run so the probes it queues carry the deadline's own time: 5,000,500 is
        // recorded as 500.
        carrier.set_now_ms(next->millis() - 5'000'000);
        stun_probe_run(stun, *next);
        carrier.pump(nullptr, &stun);
    }
    // Loopback has no address translation, so the mapping equals the socket's own address; a
    // missing mapping fails the comparison too.
    ASSERT_EQ(mapped_address(stun, local), local);
    std::vector<std::uint64_t> to_silent;
    for (const auto& [ms, to] : carrier.probe_sends()) {
        if (to == silent.local()) to_silent.push_back(ms);
    }
    // The gaps double: 500, 1,000 and 2,000 ms. A last wait of 2,000 ms after the send at 3,500
    // ends at 5,500, the moment the fallback gets its probe.
    EXPECT_EQ(to_silent, (std::vector<std::uint64_t>{0, 500, 1'500, 3'500}));
    ASSERT_FALSE(carrier.probe_sends().empty());
    EXPECT_EQ(carrier.probe_sends().back(), std::make_pair(std::uint64_t{5'500}, server.address()));
    ASSERT_GE(seen.size(), 2u);
    const auto* changed = seen[0].get<MappingEvent::ServerChanged>();
    ASSERT_NE(changed, nullptr);
    EXPECT_EQ(changed->previous, silent.local());
    EXPECT_EQ(changed->server, server.address());
    EXPECT_TRUE(seen[1].holds<MappingEvent::Mapped>());
    // Giving up puts the silent server, first in the list, on a 30 s backoff.
    EXPECT_EQ(stun.servers[0].backoff, Duration::from_secs(30));
}

}  // namespace
}  // namespace brenvo::engine
