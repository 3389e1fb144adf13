// The binding probe and the TURN client against coturn's turnserver, with
// turnutils_peer as the far end of the relay. The library moves no bytes: this
// test owns the loopback sockets and carries everything between them.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "coturn.h"
#include "loopback.h"
#include "nat/stun/integrity.h"
#include "nat/stun/message.h"
#include "nat/stun/probe.h"
#include "nat/turn/channel.h"
#include "nat/turn/client.h"
#include "nat/turn/permission.h"

namespace brenvo::turn {
namespace {

namespace lb = test::loopback;
using Bytes = std::vector<std::uint8_t>;

using test::coturn::kLoopback;
using test::coturn::kPassword;
using test::coturn::kUser;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The server of these tests, with the turnserver found at configure time.
struct Coturn : test::coturn::Coturn {
    // `extra` goes to the end of the turnserver command line, after the common options, so a test
    // adds its own limits there, such as `--user-quota 1`.
    explicit Coturn(const std::vector<std::string>& extra) : test::coturn::Coturn(BRENVO_TURNSERVER, extra) {}
};

// The UDP echo peer.
class EchoPeer {
public:
    // Ready means a datagram came back. UDP has no connection to test, so an echo is the proof
    // that the peer is bound. Up to 100 rounds of 30 ms give it about three seconds; after that
    // `ready_` stays false and the test has to check it.
    EchoPeer() : port_(lb::free_port()) {
        child_ = std::make_unique<lb::Child>(
            std::vector<std::string>{"/usr/bin/timeout", "-s", "KILL", "60", BRENVO_TURNUTILS_PEER, "-L", "127.0.0.1",
                                     "-p", std::to_string(port_)},
            "/dev/null");
        lb::Socket s = lb::udp_socket();
        for (int i = 0; i < 100 && !ready_; ++i) {
            // The ping is sent again in every round because one sent before the peer has bound its
            // port is lost.
            lb::send_to(s, address(), bytes_of("ping"));
            ready_ = lb::receive_datagram(s, 30).has_value();
        }
    }
    bool ready() const { return ready_; }
    SocketAddress address() const { return SocketAddress(kLoopback, port_); }

private:
    std::uint16_t port_;
    std::unique_ptr<lb::Child> child_;
    bool ready_ = false;
};

// A steady clock the test can move ahead, so refreshes come due at once.
struct Clock {
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    Duration skipped = Duration::from_nanos(0);
    Instant now() const {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
        // The base is 1000 s, so readings start there and not at zero. Real elapsed time and the
        // accumulated skip are added on top, which keeps the clock running between jumps.
        return Instant::from_nanos(1'000'000'000'000ull + static_cast<std::uint64_t>(ns.count()))
            .saturating_add(skipped);
    }
    // Moves forward or not at all: a target that is already past leaves the clock alone, so time
    // never runs backwards for the client. At 1005 s with nothing skipped, a target of 1540 s sets
    // `skipped` to 535 s. The server's own time is not affected.
    void skip_to(Instant t) {
        const Instant n = now();
        if (t > n) skipped = Duration::from_nanos(skipped.nanos() + t.duration_since(n).nanos());
    }
};

// `channel_data` records which framing the server used for the payload, so a test can tell a Data
// indication from ChannelData.
struct Relayed {
    SocketAddress peer;
    Bytes data;
    bool channel_data = false;
};

// One TURN client and its socket towards the server; everything that passes is kept.
class Session {
public:
    // The socket is opened in the body, and a failed TCP connect is not reported here; callers ask
    // `connected()`. `top_up()` also has to wait for the body, because it uses `rng_`, which is
    // declared after `client_` and is initialised later.
    Session(const SocketAddress& server, TurnTransport transport, const std::string& password)
        : server_(server), client_(settings(transport, password)) {
        socket_ = transport == TurnTransport::Udp ? lb::udp_socket() : lb::tcp_connect(server);
        top_up();
    }

    // Static because it runs in the constructor's initialiser list, before `clock_`, `rng_` and
    // the record vectors exist.
    static TurnSettings settings(TurnTransport transport, const std::string& password) {
        TurnSettings s;
        s.credentials = new_credentials(bytes_of(kUser), bytes_of(password));
        s.transport = transport;
        s.software = bytes_of("brenvo interop");
        return s;
    }

    bool connected() const { return socket_.ok(); }
    TurnClient& client() { return client_; }
    Clock& clock() { return clock_; }
    SocketAddress local() const { return socket_.local(); }
    const std::vector<TurnEvent>& events() const { return events_; }
    const std::vector<Bytes>& sent() const { return sent_; }
    const std::vector<std::uint16_t>& error_codes() const { return error_codes_; }
    std::vector<Relayed>& relayed() { return relayed_; }

    // The client takes its transaction ids from outside, so a stock must be there before the first
    // `allocate()` and is refilled after each round of `run_until()`. The loop ends when the
    // client wants no more.
    void top_up() {
        while (transaction_ids_wanted(client_) > 0) {
            stun::TransactionId id{};
            for (auto& b : id) b = static_cast<std::uint8_t>(rng_());
            take_transaction_id(client_, id);
        }
    }

    // The copy is recorded before the send, so `sent().back()` is the latest message even if
    // sending it failed. Over UDP each call makes one datagram; over TCP the bytes join the
    // stream.
    void write(ByteView bytes) {
        sent_.emplace_back(bytes.begin(), bytes.end());
        if (client_.over_stream()) {
            EXPECT_TRUE(lb::send_all(socket_, bytes));
        } else {
            EXPECT_TRUE(lb::send_to(socket_, server_, bytes));
        }
    }

    // Sends data to the peer the way the client says (Send indication or ChannelData).
    void send_to_peer(const SocketAddress& peer, std::string_view text) {
        Bytes out;
        // A failed ASSERT leaves this helper only, not the calling test. Nothing is written in
        // that case, and the caller carries on with the failure recorded.
        ASSERT_EQ(wrap_for_peer(client_, peer, as_bytes(text), out), kSent);
        write(out);
    }

    // Runs the client against the server until `done` holds or the budget is spent.
    bool run_until(const std::function<bool()>& done, int budget_ms = 3000) {
        // The budget runs on the real clock and not on `clock_`, so `skip_to()` does not use it
        // up. In each round queued messages go out and events come in before `done` is asked, and
        // `done` is asked before the budget, so a condition met by the last read still counts.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(budget_ms);
        while (true) {
            while (auto m = poll_transmit(client_)) write(*m);
            collect_events();
            if (done()) return true;
            if (std::chrono::steady_clock::now() >= end) return false;
            // The short wait bounds how long a silent socket can hold up the deadline and budget
            // checks.
            read_input(10);
            // This is where a skipped clock takes effect: after `skip_to(refresh_at)` the deadline
            // is due here, the client queues its Refresh, and the next round's `poll_transmit`
            // sends it.
            if (const auto d = next_deadline(client_); d && *d <= clock_.now()) handle_timeout(client_, clock_.now());
            top_up();
        }
    }

    bool has_event(const std::function<bool(const TurnEvent&)>& pred) const {
        return std::ranges::any_of(events_, pred);
    }
    template <typename T>
    const T* last() const {
        // Searches from the newest event back. The pointer refers into `events_`, so a later
        // `push_back` may invalidate it; copy the event if it must outlive another run.
        for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
            if (const T* e = it->get<T>()) return e;
        }
        return nullptr;
    }
    template <typename T>
    bool wait_for(int budget_ms = 3000) {
        // The whole history counts, so an event of this type from an earlier step satisfies the
        // wait at once. A Failed event does not end the wait early either; the run then lasts
        // until the budget is spent.
        return run_until([&] { return last<T>() != nullptr; }, budget_ms);
    }
    bool failed() const { return last<TurnEvent::Failed>() != nullptr; }

private:
    void collect_events() {
        while (auto e = poll_event(client_)) events_.push_back(*e);
    }

    void note(ByteView message) {
        // ChannelData starts with 0x40 to 0x4F and must not reach the STUN header check. STUN
        // messages used here start lower: an Allocate error response has type 0x0113, so its first
        // byte is 1.
        if (message.empty() || message[0] > 3) return;
        const auto v = stun::check_header(message);
        if (!v || v.value().stun_class != stun::StunClass::Error) return;
        if (const auto e = stun::error_code(v.value())) error_codes_.push_back(e->code);
    }

    void deliver(ByteView message, const TurnInput& in) {
        if (in.kind != TurnInputKind::Data) return;
        // `start` and `end` are offsets into `message`, whose buffer is reused or dropped after
        // this call, so the payload is copied. The first byte tells the framing: channel 0x4000
        // begins with 0x40, a Data indication (type 0x0017) with 0x00.
        relayed_.push_back({in.peer, Bytes(message.begin() + static_cast<std::ptrdiff_t>(in.start),
                                           message.begin() + static_cast<std::ptrdiff_t>(in.end)),
                            message[0] >= 0x40 && message[0] <= 0x4F});
    }

    void read_input(int wait_ms) {
        if (!client_.over_stream()) {
            while (auto d = lb::receive_datagram(socket_, wait_ms)) {
                note(*d);
                deliver(*d, receive(client_, *d, clock_.now()));
                // Only the first receive may block; after that the loop drains what is already
                // queued and returns.
                wait_ms = 0;
            }
            return;
        }
        // A chunk is any stretch of the TCP stream: it may end inside a frame or hold several. The
        // client buffers it, and the loop below takes out frames until none is complete.
        const Bytes chunk = lb::receive_chunk(socket_, wait_ms);
        if (chunk.empty()) return;
        stream_append(client_, chunk);
        Bytes frame;
        while (true) {
            StreamInput in = receive_stream_frame(client_, frame, clock_.now());
            if (std::holds_alternative<TurnFramingError>(in)) {
                ADD_FAILURE() << "framing: " << framing_error_text(std::get<TurnFramingError>(in));
                // The stream position can't be relied on after a framing error, so reading stops.
                // ADD_FAILURE marks the test as failed without ending it.
                return;
            }
            const auto& got = std::get<std::optional<TurnInput>>(in);
            if (!got) return;
            // `frame` holds the message that the offsets in `got` refer to, so both calls must
            // come before the next pass overwrites it.
            note(frame);
            deliver(frame, *got);
        }
    }

    SocketAddress server_;
    lb::Socket socket_;
    TurnClient client_;
    Clock clock_;
    std::mt19937_64 rng_{std::random_device{}()};
    std::vector<TurnEvent> events_;
    std::vector<Bytes> sent_;
    std::vector<std::uint16_t> error_codes_;
    std::vector<Relayed> relayed_;
};

// `why` must be empty on entry, since the result is read from it. If both tools are missing, only
// turnserver is named.
bool tools_present(std::string& why) {
    if (std::string(BRENVO_TURNSERVER).empty()) why = "coturn's turnserver is not installed";
    else if (std::string(BRENVO_TURNUTILS_PEER).empty()) why = "coturn's turnutils_peer is not installed";
    return why.empty();
}

// GTEST_SKIP returns from the enclosing function, so this belongs directly in a test body; in a
// helper it would leave only the helper.
#define REQUIRE_COTURN()                          \
    do {                                          \
        std::string why;                          \
        if (!tools_present(why)) GTEST_SKIP() << why; \
    } while (0)

// LIFETIME is four bytes in network order: 00 00 02 58 gives 600. A missing or badly sized
// attribute gives nullopt, which keeps it apart from a real lifetime of 0.
std::optional<std::uint32_t> lifetime_of(ByteView message) {
    const auto v = stun::parse(message);
    if (!v) return std::nullopt;
    const auto a = stun::find_attribute(v.value(), stun::StunAttributeType::Lifetime);
    if (!a || a->value.size() != 4) return std::nullopt;
    return (std::uint32_t{a->value[0]} << 24) | (std::uint32_t{a->value[1]} << 16) | (std::uint32_t{a->value[2]} << 8) |
           a->value[3];
}

// Gives 0 when the header check fails, as for ChannelData, and 0 equals neither the Refresh nor
// the Send method.
std::uint16_t method_of_message(ByteView message) {
    const auto v = stun::check_header(message);
    return v ? v.value().method : 0;
}

TEST(Coturn, BindingProbeSeesTheLocalSocket) {
    REQUIRE_COTURN();
    Coturn server({});
    ASSERT_TRUE(server.ready()) << "turnserver did not come up; log in " << server.log();
    lb::Socket s = lb::udp_socket();
    stun::StunProbe probe(stun::kNatMappingProbe);
    const stun::TransactionId id{0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 7, 8, 9, 10, 11, 12};
    const Instant t0 = Instant::from_millis(1000);
    // `probe_start` has to run first because it fills `probe.request`, which the test then sends
    // itself.
    ASSERT_TRUE(probe_start(probe, id, t0).get<stun::ProbeOutput::Transmit>());
    ASSERT_TRUE(lb::send_to(s, server.address(), probe.request));
    const auto answer = lb::receive_datagram(s, 2000);
    ASSERT_TRUE(answer);
    const auto out = probe_receive(probe, *answer);
    const auto* mapped = out.get<stun::ProbeOutput::Mapped>();
    ASSERT_TRUE(mapped);
    // No address translation happens on loopback, so the address the server saw must be the
    // socket's own.
    EXPECT_EQ(mapped->address, s.local());
}

// The parameter selects the transport between client and server. The leg from the relay to the
// echo peer is UDP in both cases.
class CoturnRelay : public ::testing::TestWithParam<TurnTransport> {};

// Allocate (through the 401 challenge), Refresh, CreatePermission, Send/Data,
// ChannelBind and ChannelData to the echo peer, then the release.
TEST_P(CoturnRelay, AllocationCarriesDataBothWaysAndIsReleased) {
    REQUIRE_COTURN();
    Coturn server({});
    ASSERT_TRUE(server.ready()) << "turnserver did not come up; log in " << server.log();
    EchoPeer peer;
    ASSERT_TRUE(peer.ready()) << "turnutils_peer did not come up";
    Session s(server.address(), GetParam(), kPassword);
    ASSERT_TRUE(s.connected());

    ASSERT_EQ(allocate(s.client(), s.clock().now()), kSent);
    ASSERT_TRUE(s.wait_for<TurnEvent::Allocated>()) << "log in " << server.log();
    ASSERT_FALSE(s.failed());
    // Exactly one 401 is expected: the first Allocate goes out without credentials, and the
    // challenge supplies the realm and nonce for the second.
    EXPECT_EQ(s.error_codes(), (std::vector<std::uint16_t>{401}));
    const auto allocated = *s.last<TurnEvent::Allocated>();
    EXPECT_EQ(allocated.relayed.ip(), kLoopback);
    EXPECT_EQ(allocated.mapped, s.local());
    EXPECT_GT(allocated.lifetime, Duration::from_secs(0));
    // The authenticated Allocate carries integrity coturn accepted (MD5 key, HMAC-SHA1).
    ASSERT_GE(s.sent().size(), 2u);
    const auto second = stun::parse(s.sent()[1]);
    ASSERT_TRUE(second);
    EXPECT_TRUE(stun::find_attribute(second.value(), stun::StunAttributeType::MessageIntegrity));

    // Refresh: move the clock to its time.
    ASSERT_TRUE(s.client().refresh_at);
    // Without the jump the refresh would come due far beyond the three-second budget of
    // `wait_for`.
    s.clock().skip_to(*s.client().refresh_at);
    ASSERT_TRUE(s.wait_for<TurnEvent::Refreshed>());
    EXPECT_EQ(method_of_message(s.sent().back()), kRefreshMethod);

    // Permission, then a Send indication answered by a Data indication.
    want_permission(s.client(), peer.address().ip(), s.clock().now());
    // The server drops data for a peer without a permission, so this must finish before the send.
    // Permissions cover an IP address, not a port.
    ASSERT_TRUE(s.wait_for<TurnEvent::PermissionCreated>());
    EXPECT_EQ(s.last<TurnEvent::PermissionCreated>()->peer, peer.address().ip());
    s.send_to_peer(peer.address(), "through a send indication");
    EXPECT_EQ(method_of_message(s.sent().back()), kSendMethod);
    ASSERT_TRUE(s.run_until([&] { return !s.relayed().empty(); }));
    EXPECT_EQ(s.relayed()[0].peer, peer.address());
    EXPECT_EQ(s.relayed()[0].data, bytes_of("through a send indication"));
    EXPECT_FALSE(s.relayed()[0].channel_data);

    // A channel, then ChannelData both ways (odd lengths test the stream padding).
    const ChannelChoice channel = bind_channel(s.client(), peer.address(), s.clock().now());
    ASSERT_TRUE(channel.ok);
    ASSERT_TRUE(s.wait_for<TurnEvent::ChannelBound>());
    EXPECT_EQ(s.last<TurnEvent::ChannelBound>()->channel, channel.channel);
    // Drops the echo of the Send indication, so that indexes 0 to 2 below are the three channel
    // messages.
    s.relayed().clear();
    // The lengths are 24, 1 and 4 bytes. Over TCP the one-byte message needs padding: 4 bytes of
    // header plus 1 of data become 8, and the frame after it is found only if both ends count the
    // 3 extra bytes.
    for (std::string_view text : {"channel data, odd length", "x", "four"}) {
        s.send_to_peer(peer.address(), text);
        // The first byte on the wire is the high byte of the channel number, 0x40 for channel
        // 0x4001. A Send indication would start with 0x00.
        EXPECT_EQ(s.sent().back()[0], channel.channel >> 8);
    }
    ASSERT_TRUE(s.run_until([&] { return s.relayed().size() >= 3; }));
    for (const auto& r : s.relayed()) {
        EXPECT_TRUE(r.channel_data);
        EXPECT_EQ(r.peer, peer.address());
    }
    EXPECT_EQ(s.relayed()[0].data, bytes_of("channel data, odd length"));
    EXPECT_EQ(s.relayed()[1].data, bytes_of("x"));
    EXPECT_EQ(s.relayed()[2].data, bytes_of("four"));

    // Release: a Refresh with LIFETIME 0.
    const std::size_t before = s.sent().size();
    ASSERT_EQ(deallocate(s.client(), s.clock().now()), kSent);
    ASSERT_TRUE(s.wait_for<TurnEvent::Released>());
    // One message more means the release was accepted at the first try, with no new challenge in
    // between.
    ASSERT_EQ(s.sent().size(), before + 1);
    EXPECT_EQ(method_of_message(s.sent().back()), kRefreshMethod);
    EXPECT_EQ(lifetime_of(s.sent().back()), 0u);
    EXPECT_EQ(s.client().state, TurnState::Closed);
    EXPECT_FALSE(s.failed());
}

TEST_P(CoturnRelay, WrongPasswordIsRefusedAfterOneRetry) {
    REQUIRE_COTURN();
    Coturn server({});
    ASSERT_TRUE(server.ready()) << "turnserver did not come up; log in " << server.log();
    Session s(server.address(), GetParam(), "not-the-password");
    ASSERT_TRUE(s.connected());
    ASSERT_EQ(allocate(s.client(), s.clock().now()), kSent);
    ASSERT_TRUE(s.wait_for<TurnEvent::Failed>());
    EXPECT_EQ(s.last<TurnEvent::Failed>()->error, TurnError{TurnError::CredentialsRefused{}});
    EXPECT_EQ(s.error_codes(), (std::vector<std::uint16_t>{401, 401}));
    // One request without credentials and one with them; the second 401 ends the attempt instead
    // of starting a loop.
    EXPECT_EQ(s.sent().size(), 2u);
    EXPECT_EQ(s.client().state, TurnState::Closed);
}

TEST_P(CoturnRelay, SecondAllocationOverTheQuotaIs486) {
    REQUIRE_COTURN();
    Coturn server({"--user-quota", "1"});
    ASSERT_TRUE(server.ready()) << "turnserver did not come up; log in " << server.log();
    // Both sessions log in as the same user, so this one must keep its allocation while the second
    // asks. It is released only at the end.
    Session first(server.address(), GetParam(), kPassword);
    ASSERT_EQ(allocate(first.client(), first.clock().now()), kSent);
    ASSERT_TRUE(first.wait_for<TurnEvent::Allocated>());

    Session second(server.address(), GetParam(), kPassword);
    ASSERT_EQ(allocate(second.client(), second.clock().now()), kSent);
    ASSERT_TRUE(second.wait_for<TurnEvent::Failed>());
    EXPECT_EQ(second.last<TurnEvent::Failed>()->error, TurnError{TurnError::QuotaReached{}});
    // The quota is counted per user, so the refusal follows the 401 exchange that tells the server
    // who is asking.
    EXPECT_EQ(second.error_codes(), (std::vector<std::uint16_t>{401, 486}));

    ASSERT_EQ(deallocate(first.client(), first.clock().now()), kSent);
    EXPECT_TRUE(first.wait_for<TurnEvent::Released>());
}

TEST_P(CoturnRelay, StaleNonceIsAnsweredAndTheRefreshSucceeds) {
    REQUIRE_COTURN();
    Coturn server({"--stale-nonce=1"});
    ASSERT_TRUE(server.ready()) << "turnserver did not come up; log in " << server.log();
    Session s(server.address(), GetParam(), kPassword);
    ASSERT_EQ(allocate(s.client(), s.clock().now()), kSent);
    ASSERT_TRUE(s.wait_for<TurnEvent::Allocated>());
    // A copy, because the client replaces its nonce when the server sends a new one.
    const Bytes first_nonce = s.client().nonce;
    // The server ages its nonce in real time, so `skip_to()` can't replace this sleep. The
    // client's clock is moved afterwards to make the Refresh due with the old nonce, which draws
    // the 438 and a retry.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));  // the nonce lives one second
    s.clock().skip_to(*s.client().refresh_at);
    ASSERT_TRUE(s.wait_for<TurnEvent::Refreshed>()) << "log in " << server.log();
    EXPECT_FALSE(s.failed());
    ASSERT_EQ(s.error_codes(), (std::vector<std::uint16_t>{401, 438}));
    EXPECT_NE(s.client().nonce, first_nonce);
    ASSERT_EQ(deallocate(s.client(), s.clock().now()), kSent);
    EXPECT_TRUE(s.wait_for<TurnEvent::Released>());
}

// The lambda gives the instances readable names, so a failure shows its transport; gtest needs
// these names to be unique within the suite.
INSTANTIATE_TEST_SUITE_P(Transports, CoturnRelay, ::testing::Values(TurnTransport::Udp, TurnTransport::Tcp),
                         [](const auto& info) { return info.param == TurnTransport::Udp ? "Udp" : "Tcp"; });

}  // namespace
}  // namespace brenvo::turn
