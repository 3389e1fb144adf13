#pragma once
// An application over brenvo.h for the NAT tests: it owns every socket, sends
// what brenvo_stack_poll_stun gives, opens the TURN connection
// BRENVO_EVENT_KIND_TURN_STREAM asks for, and hands back each datagram
// (brenvo_stack_receive_stun) and each chunk read off the connection
// (brenvo_stack_turn_receive), on the wall clock. Its NAT events are kept.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../nat/coturn.h"
#include "../nat/coturn_tls.h"
#include "../nat/loopback.h"
#include "brenvo.h"
#include "capi_io.h"
#include "stack_config.h"

namespace brenvo::test::capi_nat {

namespace lb = brenvo::test::loopback;
using brenvo::SocketAddress;
using brenvo::test::coturn::Coturn;

using capi::last_error;

inline std::string text(const char* p, size_t n) { return p != nullptr ? std::string(p, n) : std::string(); }

// A UDP socket bound at `at` (port 0: one the system picks), or a closed one.
inline lb::Socket bound_udp(const SocketAddress& at) {
    lb::Socket s(::socket(AF_INET, SOCK_DGRAM, 0));
    const sockaddr_in a = lb::to_sockaddr(at);
    if (::bind(s.fd(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return {};
    return s;
}

struct NatSeen {
    std::uint32_t kind = 0;
    std::uint32_t value = 0;  // mapping, relay outcome, stream state or a network test's NAT kind
    std::uint32_t code = 0;   // a relay's error code, a network test's STUN probe or a stream's protocol
    std::string local, address, reason;
};

// The application's connection to the TURN server for one media socket: plain
// TCP, or TLS (the application's own, OpenSSL) whose plaintext the stack sees.
class TurnConnection {
public:
    static TurnConnection tcp(const SocketAddress& server) {
        TurnConnection c;
        c.tcp_ = lb::tcp_connect(server);
        return c;
    }
    static TurnConnection tls(const SocketAddress& server, const std::string& ca_file) {
        TurnConnection c;
        c.tls_ = brenvo::test::coturn::TlsStream::connect(server, ca_file);
        c.over_tls_ = true;
        return c;
    }
    bool ok() const { return over_tls_ ? tls_.ok() : tcp_.ok(); }
    bool send(brenvo::ByteView bytes) { return over_tls_ ? tls_.write(bytes) : lb::send_all(tcp_, bytes); }
    // What arrived within the wait; `closed` set when the connection ended.
    lb::Bytes read(int wait_ms, bool& closed) {
        closed = false;
        if (over_tls_) {
            lb::Bytes b = tls_.read(wait_ms);
            closed = tls_.closed();
            return b;
        }
        if (!tcp_.readable(wait_ms)) return {};
        lb::Bytes b = lb::receive_chunk(tcp_, 0);
        closed = b.empty();
        return b;
    }

private:
    lb::Socket tcp_;
    brenvo::test::coturn::TlsStream tls_;
    bool over_tls_ = false;
};

// A stack asking coturn for STUN and TURN, and the sockets it is driven over.
class NatApp {
public:
    // With `turn` off the stack asks the server for STUN only.
    NatApp(const SocketAddress& server, const std::string& password, std::uint32_t turn_transport, bool turn = true)
        : server_(server.to_string()), password_(password) {
        main_ = lb::udp_socket();
        const std::string bind = main_.local().to_string();
        std::uint8_t entropy[32];
        std::uint8_t seed[32];
        for (std::size_t i = 0; i < 32; ++i) {
            entropy[i] = static_cast<std::uint8_t>(i * 7 + 3 + ::getpid());
            seed[i] = static_cast<std::uint8_t>(i * 5 + 1);
        }
        brenvo_stack_config_t c = brenvo::test::udp_stack_config(bind, &NatApp::on_event, this, entropy, seed);
        c.nat = BRENVO_NAT_STUN;
        c.stun_server = server_.data();
        c.stun_server_len = server_.size();
        if (turn) {
        c.turn_server = server_.data();
        c.turn_server_len = server_.size();
        c.turn_username = brenvo::test::coturn::kUser.data();
        c.turn_username_len = brenvo::test::coturn::kUser.size();
        c.turn_password = reinterpret_cast<const std::uint8_t*>(password_.data());
        c.turn_password_len = password_.size();
        c.turn_transport = turn_transport;
        }
        created_ = brenvo_stack_create(&c, &stack_) == BRENVO_STATUS_OK;
        EXPECT_TRUE(created_) << last_error();
    }
    ~NatApp() {
        if (stack_ != BRENVO_HANDLE_NONE) {
            EXPECT_EQ(brenvo_stack_destroy(stack_), BRENVO_STATUS_OK) << last_error();
        }
    }
    NatApp(const NatApp&) = delete;
    NatApp& operator=(const NatApp&) = delete;

    bool created() const { return created_; }
    const std::vector<NatSeen>& seen() const { return seen_; }
    // TURN connections from now on over TLS, the server checked against `ca_file`.
    void use_tls(const std::string& ca_file) { tls_ca_ = ca_file; }
    // Plaintext bytes the application wrote to and read from its TURN connections.
    std::size_t stream_bytes_out() const { return stream_out_; }
    std::size_t stream_bytes_in() const { return stream_in_; }

    // A new media socket on 127.0.0.1 (on `port`, else one the system picks),
    // named to the stack; its address, or empty when the port could not be bound.
    std::string add_media(std::uint16_t port = 0) {
        return add_media_on(SocketAddress(brenvo::IpAddress::v4(127, 0, 0, 1), port));
    }

    // A media socket bound at `at`, named to the stack; its address, or empty.
    std::string add_media_on(const SocketAddress& at) {
        const std::string local = keep_socket(at);
        if (local.empty()) return {};
        EXPECT_EQ(brenvo_stack_nat_map(stack_, local.data(), local.size(), now_ms()), BRENVO_STATUS_OK) << last_error();
        return local;
    }

    // A network test probing a socket bound at `at` (kept by the application, not named to the stack); the
    // socket's address, or empty.
    std::string start_network_test(const SocketAddress& at) {
        const std::string local = keep_socket(at);
        if (local.empty()) return {};
        brenvo_network_test_config_t c{};
        c.size = sizeof c;
        c.probe_socket = local.data();
        c.probe_socket_len = local.size();
        c.timeout_ms = 8000;
        std::uint32_t number = 0;
        EXPECT_EQ(brenvo_stack_network_test(stack_, &c, now_ms(), &number), BRENVO_STATUS_OK) << last_error();
        return local;
    }

    const NatSeen* find(std::uint32_t kind, const std::string& local) const {
        for (const auto& e : seen_) {
            if (e.kind == kind && e.local == local) return &e;
        }
        return nullptr;
    }

    // Carries traffic until `done` holds or `limit_ms` passes.
    bool run_until(const std::function<bool()>& done, int limit_ms = 8000) {
        const std::uint64_t until = now_ms() + static_cast<std::uint64_t>(limit_ms);
        while (!done()) {
            if (now_ms() > until) return false;
            EXPECT_EQ(brenvo_stack_poll(stack_, now_ms(), nullptr), BRENVO_STATUS_OK) << last_error();
            open_wanted_streams();
            send_all();
            read_all();
        }
        return true;
    }

private:
    // A UDP socket bound at `at` and carried from now on; its address, or empty.
    std::string keep_socket(const SocketAddress& at) {
        lb::Socket s = bound_udp(at);
        if (!s.ok()) return {};
        const std::string local = s.local().to_string();
        media_.emplace(local, std::move(s));
        return local;
    }

    std::uint64_t now_ms() const { return clock_.now_ms(); }

    static void on_event(const brenvo_event_t* e, void* user) {
        auto* app = static_cast<NatApp*>(user);
        NatSeen n;
        n.kind = e->kind;
        switch (e->kind) {
            case BRENVO_EVENT_KIND_NAT_MAPPING:
                n.value = e->payload.nat.mapping;
                n.local = text(e->payload.nat.local, e->payload.nat.local_len);
                n.address = text(e->payload.nat.mapped, e->payload.nat.mapped_len);
                break;
            case BRENVO_EVENT_KIND_NAT_RELAY:
                n.value = e->payload.relay.outcome;
                n.code = e->payload.relay.code;
                n.local = text(e->payload.relay.local, e->payload.relay.local_len);
                n.address = text(e->payload.relay.relayed, e->payload.relay.relayed_len);
                n.reason = text(e->payload.relay.reason, e->payload.relay.reason_len);
                break;
            case BRENVO_EVENT_KIND_NETWORK_TEST:
                n.value = e->payload.network_test.nat;
                n.code = e->payload.network_test.stun;
                n.local = text(e->payload.network_test.local, e->payload.network_test.local_len);
                n.address = text(e->payload.network_test.mapped, e->payload.network_test.mapped_len);
                break;
            case BRENVO_EVENT_KIND_TURN_STREAM:
                n.value = e->payload.turn_stream.state;
                n.code = e->payload.turn_stream.protocol;
                n.local = text(e->payload.turn_stream.local, e->payload.turn_stream.local_len);
                n.address = text(e->payload.turn_stream.server, e->payload.turn_stream.server_len);
                if (n.value == BRENVO_TURN_STREAM_WANTED) app->wanted_.push_back(n.local);
                break;
            default: return;
        }
        app->seen_.push_back(std::move(n));
    }

    // Connections are opened outside the callback: no export runs inside one.
    void open_wanted_streams() {
        for (const std::string& local : wanted_) {
            const SocketAddress server = *SocketAddress::parse(server_);
            TurnConnection s = tls_ca_.empty() ? TurnConnection::tcp(server) : TurnConnection::tls(server, tls_ca_);
            if (!s.ok()) {
                EXPECT_EQ(brenvo_stack_turn_closed(stack_, local.data(), local.size(), now_ms()), BRENVO_STATUS_OK);
                continue;
            }
            streams_.insert_or_assign(local, std::move(s));
            EXPECT_EQ(brenvo_stack_turn_connected(stack_, local.data(), local.size(), now_ms()), BRENVO_STATUS_OK)
                << last_error();
        }
        wanted_.clear();
    }

    void send_all() {
        transmits_.drain(stack_, true, [&](const capi::Transmit& t) {
            const std::string from(t.source);
            if (t.record.protocol == BRENVO_TRANSPORT_UDP) {
                auto socket = media_.find(from);
                ASSERT_NE(socket, media_.end()) << "a datagram to send from a socket never named: " << from;
                EXPECT_TRUE(lb::send_to(socket->second, *SocketAddress::parse(t.destination), t.bytes));
            } else {
                auto stream = streams_.find(from);
                ASSERT_NE(stream, streams_.end()) << "bytes for a connection never opened: " << from;
                EXPECT_TRUE(stream->second.send(t.bytes));
                stream_out_ += t.bytes.size();
            }
        });
    }

    void read_all() {
        for (auto& [local, socket] : media_) {
            while (auto d = lb::receive_from(socket, 2)) {
                const std::string from = d->from.to_string();
                (void)brenvo_stack_receive_stun(stack_, d->bytes.data(), d->bytes.size(), from.data(), from.size(),
                                                local.data(), local.size(), now_ms());
            }
        }
        for (auto it = streams_.begin(); it != streams_.end();) {
            const std::string local = it->first;
            bool closed = false;
            const lb::Bytes chunk = it->second.read(2, closed);
            if (closed) {
                EXPECT_EQ(brenvo_stack_turn_closed(stack_, local.data(), local.size(), now_ms()), BRENVO_STATUS_OK);
                it = streams_.erase(it);
                continue;
            }
            if (chunk.empty()) {
                ++it;
                continue;
            }
            stream_in_ += chunk.size();
            const BrenvoStatus status =
                brenvo_stack_turn_receive(stack_, local.data(), local.size(), chunk.data(), chunk.size(), now_ms());
            EXPECT_EQ(status, BRENVO_STATUS_OK) << last_error();
            ++it;
        }
    }

    std::string server_;
    std::string password_;
    lb::Socket main_;
    BrenvoHandle stack_ = BRENVO_HANDLE_NONE;
    bool created_ = false;
    capi::WallClock clock_;
    // Room for what the stack sends for a media socket: STUN and TURN messages, not SIP.
    capi::TransmitBuffers transmits_{2048};
    std::map<std::string, lb::Socket> media_;
    std::map<std::string, TurnConnection> streams_;
    std::string tls_ca_;
    std::size_t stream_out_ = 0, stream_in_ = 0;
    std::vector<std::string> wanted_;
    std::vector<NatSeen> seen_;
};

}  // namespace brenvo::test::capi_nat
