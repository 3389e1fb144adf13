// The NAT exports of brenvo.h against coturn's turnserver on loopback. The
// application here owns every socket: it sends what brenvo_stack_poll_stun
// gives, opens the TURN connection BRENVO_EVENT_KIND_TURN_STREAM asks for, and
// hands back each datagram (brenvo_stack_receive_stun) and each chunk read off
// the connection (brenvo_stack_turn_receive). What the stack reports is checked
// against turnutils_stunclient and against what turnserver was told to refuse.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "../nat/coturn.h"
#include "../nat/loopback.h"
#include "brenvo.h"

namespace {

namespace lb = brenvo::test::loopback;
using brenvo::SocketAddress;
using brenvo::test::coturn::Coturn;

std::string last_error() {
    char text[1024];
    size_t len = 0;
    if (brenvo_last_error_message(text, sizeof text, &len) != BRENVO_STATUS_OK) return "<unreadable>";
    return std::string(text);
}

std::string text(const char* p, size_t n) { return p != nullptr ? std::string(p, n) : std::string(); }

struct NatSeen {
    std::uint32_t kind = 0;
    std::uint32_t value = 0;  // mapping, relay outcome or stream state
    std::uint32_t code = 0;
    std::string local, address, reason;
};

// A stack asking coturn for STUN and TURN, and the sockets it is driven over.
class NatApp {
public:
    NatApp(const SocketAddress& server, const std::string& password, std::uint32_t turn_transport)
        : server_(server.to_string()), password_(password) {
        main_ = lb::udp_socket();
        const std::string bind = main_.local().to_string();
        std::uint8_t entropy[32];
        std::uint8_t seed[32];
        for (std::size_t i = 0; i < 32; ++i) {
            entropy[i] = static_cast<std::uint8_t>(i * 7 + 3 + ::getpid());
            seed[i] = static_cast<std::uint8_t>(i * 5 + 1);
        }
        brenvo_stack_config_t c{};
        c.size = sizeof c;
        c.event_callback = &NatApp::on_event;
        c.event_user_data = this;
        c.transport = BRENVO_TRANSPORT_UDP;
        c.bind_address = bind.c_str();
        c.bind_address_len = bind.size();
        c.entropy = entropy;
        c.entropy_len = sizeof entropy;
        c.media_seed = seed;
        c.media_seed_len = sizeof seed;
        c.nat = BRENVO_NAT_STUN;
        c.stun_server = server_.data();
        c.stun_server_len = server_.size();
        c.turn_server = server_.data();
        c.turn_server_len = server_.size();
        c.turn_username = brenvo::test::coturn::kUser.data();
        c.turn_username_len = brenvo::test::coturn::kUser.size();
        c.turn_password = reinterpret_cast<const std::uint8_t*>(password_.data());
        c.turn_password_len = password_.size();
        c.turn_transport = turn_transport;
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

    // A new media socket (on `port`, else one the system picks), named to the
    // stack; its address, or empty when the port could not be bound.
    std::string add_media(std::uint16_t port = 0) {
        lb::Socket s = port == 0 ? lb::udp_socket() : udp_socket_on(port);
        if (!s.ok()) return {};
        const std::string local = s.local().to_string();
        media_.emplace(local, std::move(s));
        EXPECT_EQ(brenvo_stack_nat_map(stack_, local.data(), local.size(), now_ms()), BRENVO_STATUS_OK) << last_error();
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
    static lb::Socket udp_socket_on(std::uint16_t port) {
        lb::Socket s(::socket(AF_INET, SOCK_DGRAM, 0));
        const sockaddr_in at = lb::to_sockaddr(SocketAddress(brenvo::IpAddress::v4(127, 0, 0, 1), port));
        if (::bind(s.fd(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) return {};
        return s;
    }

    std::uint64_t now_ms() const {
        return 1000 + static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     std::chrono::steady_clock::now() - start_)
                                                     .count());
    }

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
            case BRENVO_EVENT_KIND_TURN_STREAM:
                n.value = e->payload.turn_stream.state;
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
            lb::Socket s = lb::tcp_connect(*SocketAddress::parse(server_));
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
        std::vector<std::uint8_t> data(2048);
        char destination[BRENVO_ADDRESS_BYTES];
        char source[BRENVO_ADDRESS_BYTES];
        while (true) {
            brenvo_transmit_t t{};
            t.size = sizeof t;
            t.data = data.data();
            t.capacity = data.size();
            t.destination = destination;
            t.destination_capacity = sizeof destination;
            t.source = source;
            t.source_capacity = sizeof source;
            ASSERT_EQ(brenvo_stack_poll_stun(stack_, &t), BRENVO_STATUS_OK) << last_error();
            if (t.len == 0) return;
            const std::string from(source, t.source_len);
            const brenvo::ByteView bytes(data.data(), t.len);
            if (t.protocol == BRENVO_TRANSPORT_UDP) {
                auto socket = media_.find(from);
                ASSERT_NE(socket, media_.end()) << "a datagram to send from a socket never named: " << from;
                EXPECT_TRUE(lb::send_to(socket->second, *SocketAddress::parse(std::string(destination, t.destination_len)),
                                        bytes));
            } else {
                auto stream = streams_.find(from);
                ASSERT_NE(stream, streams_.end()) << "bytes for a connection never opened: " << from;
                EXPECT_TRUE(lb::send_all(stream->second, bytes));
            }
        }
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
            if (!it->second.readable(2)) {
                ++it;
                continue;
            }
            const lb::Bytes chunk = lb::receive_chunk(it->second, 0);
            if (chunk.empty()) {
                EXPECT_EQ(brenvo_stack_turn_closed(stack_, local.data(), local.size(), now_ms()), BRENVO_STATUS_OK);
                it = streams_.erase(it);
                continue;
            }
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
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::map<std::string, lb::Socket> media_;
    std::map<std::string, lb::Socket> streams_;
    std::vector<std::string> wanted_;
    std::vector<NatSeen> seen_;
};

#define REQUIRE_TOOLS()                                                                                    \
    do {                                                                                                   \
        if (std::string(BRENVO_TURNSERVER).empty()) GTEST_SKIP() << "turnserver (coturn) is not installed"; \
    } while (0)

// The reflexive address turnutils_stunclient reads from the same server.
std::optional<SocketAddress> stunclient_reflexive(const SocketAddress& server) {
    const std::string command = std::string("/usr/bin/timeout 10 ") + BRENVO_STUNCLIENT + " -p " +
                                std::to_string(server.port()) + " " + server.ip().to_string() + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return std::nullopt;
    std::string out;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    ::pclose(pipe);
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("UDP reflexive addr: ([0-9.]+:[0-9]+)"))) return std::nullopt;
    return SocketAddress::parse(m[1].str());
}

// turnutils_stunclient asks first; its port, free again once it exits, is
// bound as a media socket, so both clients ask about the same port.
TEST(CapiNatCoturn, ProbedMappingIsWhatTurnutilsStunclientIsShownForTheSamePort) {
    REQUIRE_TOOLS();
    if (std::string(BRENVO_STUNCLIENT).empty()) GTEST_SKIP() << "turnutils_stunclient is not installed";
    Coturn coturn(BRENVO_TURNSERVER, {});
    ASSERT_TRUE(coturn.ready()) << coturn.log();
    NatApp app(coturn.address(), brenvo::test::coturn::kPassword, BRENVO_TRANSPORT_UDP);
    ASSERT_TRUE(app.created());
    std::optional<SocketAddress> reflexive;
    std::string media;
    // Another program may take the port in between: ask again.
    for (int attempt = 0; attempt < 5 && media.empty(); ++attempt) {
        reflexive = stunclient_reflexive(coturn.address());
        ASSERT_TRUE(reflexive.has_value()) << "turnutils_stunclient read no reflexive address";
        media = app.add_media(reflexive->port());
    }
    ASSERT_FALSE(media.empty()) << "the port turnutils_stunclient used stayed taken";
    ASSERT_TRUE(app.run_until([&] { return app.find(BRENVO_EVENT_KIND_NAT_MAPPING, media) != nullptr; }))
        << "no mapping for " << media;
    const NatSeen& mapping = *app.find(BRENVO_EVENT_KIND_NAT_MAPPING, media);
    EXPECT_EQ(mapping.value, BRENVO_NAT_MAPPING_LEARNED);
    EXPECT_EQ(mapping.address, reflexive->to_string());
    EXPECT_EQ(mapping.address, media) << "on loopback the server sees the socket as it is bound";
}

struct RelayCase {
    const char* what;
    std::uint32_t transport;
    bool wrong_password;
    bool quota_of_one;
};

class CapiNatRelay : public ::testing::TestWithParam<RelayCase> {};

// A relay over UDP or TCP; a refused password reaches the application as a
// failed relay with 401, a second allocation past --user-quota 1 as 486, and
// neither takes down a relay allocated before it.
TEST_P(CapiNatRelay, OutcomeReachesTheApplicationWithTheServersCode) {
    REQUIRE_TOOLS();
    const RelayCase& c = GetParam();
    std::vector<std::string> extra;
    if (c.quota_of_one) extra = {"--user-quota", "1"};
    Coturn coturn(BRENVO_TURNSERVER, extra);
    ASSERT_TRUE(coturn.ready()) << coturn.log();
    NatApp app(coturn.address(), c.wrong_password ? std::string("not-the-password") : brenvo::test::coturn::kPassword,
               c.transport);
    ASSERT_TRUE(app.created());
    const std::string first = app.add_media();
    ASSERT_TRUE(app.run_until([&] { return app.find(BRENVO_EVENT_KIND_NAT_RELAY, first) != nullptr; }))
        << c.what << ": no relay outcome for " << first << "\n" << coturn.log();
    const NatSeen& relay = *app.find(BRENVO_EVENT_KIND_NAT_RELAY, first);
    if (c.transport == BRENVO_TRANSPORT_TCP) {
        const NatSeen* stream = app.find(BRENVO_EVENT_KIND_TURN_STREAM, first);
        ASSERT_NE(stream, nullptr) << c.what;
        EXPECT_EQ(stream->address, coturn.address().to_string());
    }
    if (c.wrong_password) {
        EXPECT_EQ(relay.value, BRENVO_NAT_RELAY_FAILED) << c.what;
        EXPECT_EQ(relay.code, 401u) << c.what << ": " << relay.reason;
        EXPECT_FALSE(relay.reason.empty());
        EXPECT_TRUE(relay.address.empty());
        return;
    }
    ASSERT_EQ(relay.value, BRENVO_NAT_RELAY_ALLOCATED) << c.what << ": " << relay.code << " " << relay.reason;
    const auto relayed = SocketAddress::parse(relay.address);
    ASSERT_TRUE(relayed.has_value()) << relay.address;
    EXPECT_EQ(relayed->ip().to_string(), "127.0.0.1");
    if (!c.quota_of_one) return;

    const std::string second = app.add_media();
    ASSERT_TRUE(app.run_until([&] { return app.find(BRENVO_EVENT_KIND_NAT_RELAY, second) != nullptr; }))
        << c.what << ": no relay outcome for " << second;
    const NatSeen& refused = *app.find(BRENVO_EVENT_KIND_NAT_RELAY, second);
    EXPECT_EQ(refused.value, BRENVO_NAT_RELAY_FAILED) << c.what;
    EXPECT_EQ(refused.code, 486u) << c.what << ": " << refused.reason;
    // The first relay is still the only outcome on its socket.
    std::size_t on_first = 0;
    for (const auto& e : app.seen()) on_first += e.kind == BRENVO_EVENT_KIND_NAT_RELAY && e.local == first;
    EXPECT_EQ(on_first, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Coturn, CapiNatRelay,
    ::testing::Values(RelayCase{"udp", BRENVO_TRANSPORT_UDP, false, false},
                      RelayCase{"tcp", BRENVO_TRANSPORT_TCP, false, false},
                      RelayCase{"udp wrong password", BRENVO_TRANSPORT_UDP, true, false},
                      RelayCase{"tcp wrong password", BRENVO_TRANSPORT_TCP, true, false},
                      RelayCase{"udp quota of one", BRENVO_TRANSPORT_UDP, false, true},
                      RelayCase{"tcp quota of one", BRENVO_TRANSPORT_TCP, false, true}),
    [](const ::testing::TestParamInfo<RelayCase>& info) {
        std::string name = info.param.what;
        for (char& ch : name) {
            if (ch == ' ') ch = '_';
        }
        return name;
    });

}  // namespace
