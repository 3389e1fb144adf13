#pragma once
// coturn's turnserver on 127.0.0.1 for the interop tests (POSIX): a long-term
// credential user, loopback peers allowed, a hard time limit, stopped when dropped.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "loopback.h"
#include "nat/stun/probe.h"

#include <gtest/gtest.h>

namespace brenvo::test::coturn {

namespace lb = test::loopback;

inline const std::string kUser = "brenvo";
inline const std::string kPassword = "relay-pass";
inline const std::string kRealm = "test.brenvo";
inline const IpAddress kLoopback = IpAddress::v4(127, 0, 0, 1);

inline std::string temp_path(const std::string& name) {
    return (std::filesystem::temp_directory_path() / ("brenvo-nat-" + std::to_string(::getpid()) + "-" + name)).string();
}

// turnserver on 127.0.0.1 at a free port, under a 60 s hard limit, stopped when dropped.
class Coturn {
public:
    // A port taken between asking and binding (parallel runs) means another try.
    Coturn(const std::string& turnserver, const std::vector<std::string>& extra) {
        for (int attempt = 0; attempt < 3 && !ready_; ++attempt) {
            if (child_) {
                child_.reset();
                remove_files(true);
            }
            port_ = lb::free_port();
            log_ = temp_path("turnserver-" + std::to_string(port_) + ".log");
            pid_file_ = temp_path("turnserver-" + std::to_string(port_) + ".pid");
            std::vector<std::string> argv = {"/usr/bin/timeout", "-s", "KILL", "60", turnserver,
                                             "-n", "--lt-cred-mech", "--user", kUser + ":" + kPassword,
                                             "--realm", kRealm, "--listening-ip", "127.0.0.1",
                                             "--relay-ip", "127.0.0.1", "--listening-port", std::to_string(port_),
                                             "--allow-loopback-peers", "--no-cli", "--no-tls", "--no-dtls",
                                             "--log-file", "stdout", "--pidfile", pid_file_,
                                             "--no-software-attribute"};
            argv.insert(argv.end(), extra.begin(), extra.end());
            child_ = std::make_unique<lb::Child>(argv, log_);
            ready_ = wait_ready();
        }
    }
    ~Coturn() {
        child_.reset();
        remove_files(!::testing::Test::HasFailure());
    }
    bool ready() const { return ready_; }
    SocketAddress address() const { return SocketAddress(kLoopback, port_); }
    const std::string& log() const { return log_; }

private:
    void remove_files(bool with_log) {
        std::error_code ec;
        std::filesystem::remove(pid_file_, ec);
        if (with_log) std::filesystem::remove(log_, ec);
    }

    // Answers a Binding request on UDP and accepts a TCP connection.
    bool wait_ready() {
        lb::Socket s = lb::udp_socket();
        const stun::TransactionId id{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
        for (int i = 0; i < 100; ++i) {
            lb::send_to(s, address(), stun::probe_request(id));
            if (lb::receive_datagram(s, 30)) return lb::tcp_connect(address()).ok();
            if (!child_->running()) return false;
        }
        return false;
    }

    std::uint16_t port_ = 0;
    std::string log_;
    std::string pid_file_;
    std::unique_ptr<lb::Child> child_;
    bool ready_ = false;
};

}  // namespace brenvo::test::coturn
