// The agent over a real WebSocket to kamailio (xhttp and websocket modules) on
// loopback: the handshake, then the network test's OPTIONS probe answered 200
// through kamailio's WebSocket framing, and the close when kamailio goes away.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "../nat/loopback.h"
#include "ua/agent.h"
#include "ua/probe.h"
#include "ua/pump.h"
#include "ua/timer_pass.h"
#include "ua/websocket.h"

namespace {

using namespace brenvo;
namespace lb = brenvo::test::loopback;

// An empty result means skip the test. It is returned when the program is not executable and also
// when the websocket module cannot be read. The module directory here is the same one uakam_config
// gives as mpath, so the two must be changed together.
std::string uakam_program() {
    const std::string path = BRENVO_KAMAILIO;
    if (path.empty() || ::access(path.c_str(), X_OK) != 0) return {};
    if (::access("/usr/lib/x86_64-linux-gnu/kamailio/modules/websocket.so", R_OK) != 0) return {};
    return path;
}

// A file that cannot be opened gives an empty string, because the iterator is at its end from the
// start. The callers only add this text to failure messages.
std::string uakam_read(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>{});
}

// Both protocols share the one TCP listener. The Upgrade request is plain HTTP and goes to the
// xhttp event route, while the SIP later carried in WebSocket frames goes to request_route, where
// an OPTIONS gets its 200. tcp_accept_no_cl lets the GET through although it has no
// Content-Length.
std::string uakam_config(std::uint16_t port) {
    return "#!KAMAILIO\ndebug=2\nlog_stderror=yes\nchildren=1\ntcp_children=1\nauto_aliases=no\n"
           "listen=tcp:127.0.0.1:" + std::to_string(port) + "\ntcp_accept_no_cl=yes\n"
           "mpath=\"/usr/lib/x86_64-linux-gnu/kamailio/modules/\"\n"
           "loadmodule \"pv.so\"\nloadmodule \"sl.so\"\nloadmodule \"xhttp.so\"\nloadmodule \"websocket.so\"\n"
           "request_route {\n  if ($rm == \"OPTIONS\") { sl_send_reply(\"200\", \"OK\"); exit; }\n"
           "  sl_send_reply(\"404\", \"Not here\");\n}\n"
           "event_route[xhttp:request] {\n"
           "  if ($hdr(Upgrade) =~ \"websocket\" && $hdr(Connection) =~ \"Upgrade\" && $rm =~ \"GET\") {\n"
           "    if (ws_handle_handshake()) { exit; }\n  }\n"
           "  xhttp_reply(\"404\", \"Not Found\", \"\", \"\");\n}\n";
}

TEST(WebSocketInterop, KamailioAnswersTheProbeOverWebSocket) {
    const std::string kamailio = uakam_program();
    if (kamailio.empty()) GTEST_SKIP() << "kamailio with its websocket module is not installed";
    const std::uint16_t port = lb::free_port();
    // The port number in the name keeps the configuration, log and runtime files of runs on
    // different ports apart.
    const std::string dir = ::testing::TempDir() + "uakam_" + std::to_string(port);
    std::filesystem::create_directories(dir);
    {
        // The stream lives in its own block so that it is flushed and closed before kamailio
        // starts and reads the file.
        std::ofstream cfg(dir + "/k.cfg");
        cfg << uakam_config(port);
    }
    const std::string log = dir + "/kamailio.log";
    // Held by pointer so that the test can end the server while the agent still exists.
    auto server = std::make_unique<lb::Child>(
        std::vector<std::string>{kamailio, "-DD", "-E", "-f", dir + "/k.cfg", "-m", "64", "-M", "8", "-Y", dir, "-w", dir},
        log);
    const SocketAddress address(IpAddress::v4(127, 0, 0, 1), port);
    lb::Socket sock;
    // A successful connect is the sign that kamailio is listening. 150 tries with 20 ms between
    // them give it about 3 s.
    for (int i = 0; i < 150 && !sock.ok(); ++i) {
        sock = lb::tcp_connect(address);
        if (!sock.ok()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(sock.ok()) << uakam_read(log);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ::getsockname(sock.fd(), reinterpret_cast<sockaddr*>(&local), &len);

    endpoint::Identifier entropy{};
    entropy[3] = 9;
    agent::AgentConfig config;
    config.endpoint.keepalive_interval.reset();
    agent::Agent a = std::move(*agent::create(config, entropy));
    const auto start = std::chrono::steady_clock::now();
    // Time since `start`, shifted by 1000: 250 ms into the test the agent is told 1250.
    const auto now = [&] {
        return Instant::from_millis(
            1000 + static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::steady_clock::now() - start)
                                                  .count()));
    };
    agent::AccountRecord account;
    account = std::move(account).with_address_of_record(*uri::parse_owned("sip:alice@127.0.0.1"));
    account.from = "<sip:alice@127.0.0.1>";
    account.stream_protocol = transport::Protocol::Ws;
    account.server_address = address;
    // The 1 is the transport number that Bound, Stream and Closed also carry below. It ties the
    // account, and so the probe, to this connection.
    account = std::move(account).with_flow_transport(1);
    a.accounts.emplace(0, std::move(account));
    // The account was inserted by hand under id 0, so the next free id has to move past it.
    a.next.accounts = 1;

    // The socket is already connected, and this input hands it over as transport 1. What the agent
    // wants sent in response waits until `run` takes it with poll_transmit.
    ASSERT_TRUE(agent::drive(a, ua::input::Bound{1, transport::Protocol::Ws, lb::from_sockaddr(local), address}, now()));
    std::vector<agent::AgentEvent> events;
    // Each pass sends what is queued, feeds in what arrived, runs the timers and collects events.
    // Output caused by input or a timer therefore leaves at the start of the next pass, and what
    // the last pass queued waits for the next call. Running out of time is not reported, so
    // callers check their condition again.
    const auto run = [&](int ms, const std::function<bool()>& done) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!done() && std::chrono::steady_clock::now() < until) {
            while (auto t = agent::poll_transmit(a)) lb::send_all(sock, ByteView(*t->bytes));
            const lb::Bytes chunk = lb::receive_chunk(sock, 20);
            if (!chunk.empty()) (void)agent::drive(a, ua::input::Stream{1, ByteView(chunk)}, now());
            agent::handle_timeout(a, now());
            while (auto e = agent::pop_event(a)) events.push_back(std::move(*e));
        }
    };
    const auto* layer = websocket::find_layer(a);
    ASSERT_NE(layer, nullptr);
    run(3000, [&] {
        // Looked up afresh on each pass, since the entry becomes null once the connection is
        // dropped.
        const auto* c = layer->connection(1);
        return c != nullptr && c->state == websocket::ConnectionState::Open;
    });
    ASSERT_NE(layer->connection(1), nullptr) << (websocket::last_end(a, 1) ? websocket::last_end(a, 1)->text : "")
                                             << uakam_read(log);
    ASSERT_EQ(layer->connection(1)->state, websocket::ConnectionState::Open) << uakam_read(log);

    // This only starts the probe of account 0. Its bytes leave in the next `run`, and the returned
    // value is what the ServerProbed event must carry.
    auto probe = agent::network_test(a, 0, now());
    ASSERT_TRUE(probe) << probe.error().message();
    const auto probed = [&] {
        for (const auto& e : events) {
            if (std::holds_alternative<agent::ev::ServerProbed>(e)) return true;
        }
        return false;
    };
    run(3000, probed);
    ASSERT_TRUE(probed()) << uakam_read(log);
    for (const auto& e : events) {
        if (const auto* p = std::get_if<agent::ev::ServerProbed>(&e)) {
            EXPECT_EQ(p->probe, *probe);
            const auto* answered = std::get_if<agent::probe_outcome::Answered>(&p->outcome);
            ASSERT_NE(answered, nullptr);
            EXPECT_EQ(answered->status, 200);
        }
    }

    // The application reports the connection closed: it is dropped without a
    // WebSocket end of its own.
    server.reset();
    // The test supplies this input itself instead of reading the end from the socket, so the
    // result does not depend on when the server's exit shows there.
    ASSERT_TRUE(agent::drive(a, ua::input::Closed{1}, now()));
    EXPECT_EQ(layer->connection(1), nullptr);
    EXPECT_EQ(websocket::last_end(a, 1), nullptr);
}

}  // namespace
