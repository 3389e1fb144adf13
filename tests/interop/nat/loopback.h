#pragma once
// Test helpers (POSIX): loopback UDP and TCP sockets and a child process that is
// always ended, for driving the STUN and TURN code against real servers.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/ip.h"

namespace brenvo::test::loopback {

using Bytes = std::vector<std::uint8_t>;

inline sockaddr_in to_sockaddr(const SocketAddress& a) {
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_port = htons(a.port());
    const ByteView ip = a.ip().bytes();
    std::memcpy(&s.sin_addr, ip.data(), 4);
    return s;
}

inline SocketAddress from_sockaddr(const sockaddr_in& s) {
    std::array<std::uint8_t, 4> ip{};
    std::memcpy(ip.data(), &s.sin_addr, 4);
    return SocketAddress(IpAddress::v4(ip), ntohs(s.sin_port));
}

class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    Socket(Socket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Socket& operator=(Socket&& o) noexcept {
        std::swap(fd_, o.fd_);
        return *this;
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }
    bool ok() const { return fd_ >= 0; }

    SocketAddress local() const {
        sockaddr_in s{};
        socklen_t n = sizeof s;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&s), &n);
        return from_sockaddr(s);
    }
    bool readable(int wait_ms) const {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, wait_ms) > 0;
    }

private:
    int fd_ = -1;
};

// Bound to 127.0.0.1 on a port the system picks.
inline Socket udp_socket() {
    Socket s(::socket(AF_INET, SOCK_DGRAM, 0));
    const sockaddr_in any = to_sockaddr(SocketAddress(IpAddress::v4(127, 0, 0, 1), 0));
    if (::bind(s.fd(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return {};
    return s;
}

inline bool send_to(const Socket& s, const SocketAddress& to, ByteView bytes) {
    const sockaddr_in a = to_sockaddr(to);
    return ::sendto(s.fd(), bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a) ==
           static_cast<ssize_t>(bytes.size());
}

// One datagram, or nothing within the wait.
inline std::optional<Bytes> receive_datagram(const Socket& s, int wait_ms) {
    if (!s.readable(wait_ms)) return std::nullopt;
    Bytes buf(65536);
    const ssize_t n = ::recv(s.fd(), buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
}

struct Received {
    Bytes bytes;
    SocketAddress from;
};

// One datagram with its source, or nothing within the wait.
inline std::optional<Received> receive_from(const Socket& s, int wait_ms) {
    if (!s.readable(wait_ms)) return std::nullopt;
    Bytes buf(65536);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(s.fd(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return Received{std::move(buf), from_sockaddr(from)};
}

inline Socket tcp_connect(const SocketAddress& to) {
    Socket s(::socket(AF_INET, SOCK_STREAM, 0));
    const sockaddr_in a = to_sockaddr(to);
    if (::connect(s.fd(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return {};
    return s;
}

inline bool send_all(const Socket& s, ByteView bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(s.fd(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Whatever the stream has within the wait (empty: nothing, or closed).
inline Bytes receive_chunk(const Socket& s, int wait_ms) {
    if (!s.readable(wait_ms)) return {};
    Bytes buf(65536);
    const ssize_t n = ::recv(s.fd(), buf.data(), buf.size(), 0);
    buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return buf;
}

// Whether a socket of `type` (SOCK_DGRAM, SOCK_STREAM) can be bound to `host`:`port` now.
inline bool can_bind(int type, std::uint16_t port, const IpAddress& host = IpAddress::v4(127, 0, 0, 1)) {
    const Socket s(::socket(AF_INET, type, 0));
    const sockaddr_in a = to_sockaddr(SocketAddress(host, port));
    return s.ok() && ::bind(s.fd(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
}

// Ports for the peers a test starts come from windows below the kernel's ephemeral range (32768-60999 by
// default), so that no socket bound to port 0 on the machine, another test's agent or peer among them, can
// take one between the asking and the peer's own bind. A window has `slots` ports `spacing` apart from
// `first`; one is handed out when it and the `udp_run` - 1 ports after it are free for UDP, and it is free
// for TCP too (when `tcp`). The spacing leaves room for peers that also bind the next port (baresip's TLS
// listener, coturn's). Each process walks a window from a start its process id picks, a slot further per
// call; 0 when no slot is free.
class PortWindow {
public:
    PortWindow(std::uint16_t first, unsigned slots, unsigned spacing, unsigned udp_run, bool tcp)
        : first_(first), slots_(slots), spacing_(spacing), udp_run_(udp_run), tcp_(tcp),
          next_(static_cast<unsigned>(::getpid()) * 31U) {}

    std::uint16_t take(const IpAddress& host = IpAddress::v4(127, 0, 0, 1)) {
        for (unsigned attempt = 0; attempt < slots_; ++attempt) {
            const auto base = static_cast<std::uint16_t>(first_ + spacing_ * (next_++ % slots_));
            bool free = !tcp_ || can_bind(SOCK_STREAM, base, host);
            for (unsigned k = 0; k < udp_run_ && free; ++k) {
                free = can_bind(SOCK_DGRAM, static_cast<std::uint16_t>(base + k), host);
            }
            if (free) return base;
        }
        return 0;
    }

private:
    std::uint16_t first_;
    unsigned slots_, spacing_, udp_run_;
    bool tcp_;
    std::atomic<unsigned> next_;
};

// A port of 10000-17999, a multiple of four, free for both UDP and TCP on `host` (a loopback address) at
// the moment of asking.
inline std::uint16_t free_port(const IpAddress& host = IpAddress::v4(127, 0, 0, 1)) {
    static PortWindow window(10000, 2000, 4, 1, true);
    return window.take(host);
}

// A child process with its output in a file; ended (TERM, then KILL) when dropped.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::string& log_path) {
        pid_ = ::fork();
        if (pid_ == 0) {
            const int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
            }
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { stop(); }

    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        return true;
    }

    void stop() {
        if (!running()) return;
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    // The process id while it runs, else -1.
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

}  // namespace brenvo::test::loopback
