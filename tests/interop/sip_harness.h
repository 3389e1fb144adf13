#pragma once
// Test helpers (POSIX) of the SIP interop tests: peer programs (sipp, dnsmasq)
// run as children that never outlive a test, and one endpoint driven by the
// wall clock behind real loopback sockets: a UDP socket, TCP connections it
// opens, and TCP connections it accepts. T1 is shortened so that a whole 64*T1
// schedule takes seconds. tshark on the loopback interface times the wire.
//
// A target using this header defines BRENVO_SIPP as the path of sipp, or "".

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "command.h"
#include "core/endpoint/endpoint.h"
#include "core/message/builder.h"
#include "core/message/response.h"
#include "core/message/uri.h"
#include "nat/loopback.h"

extern char** environ;

namespace brenvo::test::sip {

namespace lb = brenvo::test::loopback;
using endpoint::Endpoint;
using endpoint::EndpointEvent;
using endpoint::TransportId;
using transport::Protocol;

inline std::string sipp_program() {
#ifdef BRENVO_SIPP
    const std::string path = BRENVO_SIPP;
    if (!path.empty() && ::access(path.c_str(), X_OK) == 0) return path;
#endif
    return {};
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>{});
}

using lb::free_port;

// A program in its own process group with stdout and stderr in `log_path`, under
// `timeout` when installed so that it ends even if the test crashes. Dropping
// it ends the whole group (TERM, then KILL) and reaps it.
class Process {
public:
    static std::unique_ptr<Process> spawn(std::vector<std::string> args, const std::string& log_path, int limit_s) {
        for (const char* timeout : {"/usr/bin/timeout", "/bin/timeout"}) {
            if (::access(timeout, X_OK) == 0) {
                args.insert(args.begin(), {timeout, "-s", "KILL", std::to_string(limit_s)});
                break;
            }
        }
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        pid_t pid = -1;
        const int rc = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        if (rc != 0) return nullptr;
        return std::make_unique<Process>(pid);
    }
    explicit Process(pid_t pid) : pid_(pid), group_(pid) {}
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process() { stop(); }

    // The exit status once it has ended (128 + signal when killed); none while it runs.
    std::optional<int> poll() {
        if (pid_ <= 0) return exit_;
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != pid_) {
            return std::nullopt;
        }
        // Anything the program left in its group goes too, while the unreaped
        // leader still holds the group's number.
        ::kill(-group_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return exit_;
    }
    // Waits up to `ms` for the end; none when it still runs.
    std::optional<int> wait(int ms) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            if (auto code = poll()) return code;
            if (std::chrono::steady_clock::now() >= until) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // SIGTERM, then SIGKILL after `grace_ms`.
    void stop(int grace_ms = 1000) {
        if (pid_ <= 0) return;
        ::kill(-group_, SIGTERM);
        if (wait(grace_ms)) return;
        ::kill(-group_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    pid_t group_ = -1;
    std::optional<int> exit_;
};

// One sipp run: the scenario in a private directory with its logs; ended by
// itself after `calls` calls, or killed with its group when dropped.
class Sipp {
public:
    struct Options {
        Options(std::string xml, std::uint16_t local_port, Protocol protocol = Protocol::Udp,
                std::optional<SocketAddress> target = std::nullopt, IpAddress local_host = IpAddress::v4(127, 0, 0, 1))
            : scenario(std::move(xml)), host(local_host), port(local_port), transport(protocol), remote(target) {}
        std::string scenario;  // the XML text
        IpAddress host;
        std::uint16_t port = 0;
        Protocol transport = Protocol::Udp;
        std::optional<SocketAddress> remote;  // a UAC's target
        int calls = 1;
        int limit_s = 15;
        std::vector<std::string> extra;
    };

    Sipp(const std::string& name, const Options& o) {
        dir_ = "/tmp/brenvo_sipp_" + std::to_string(::getpid()) + "_" + name;
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        std::ofstream(dir_ + "/scenario.xml") << o.scenario;
        std::vector<std::string> args = {sipp_program(),
                                         "-sf",
                                         dir_ + "/scenario.xml",
                                         "-i",
                                         o.host.to_string(),
                                         "-p",
                                         std::to_string(o.port),
                                         "-t",
                                         o.transport == Protocol::Udp ? "u1" : "t1",
                                         "-m",
                                         std::to_string(o.calls),
                                         "-timeout",
                                         std::to_string(o.limit_s - 2) + "s",
                                         "-timeout_error",
                                         "-nostdin",
                                         "-trace_err",
                                         "-error_file",
                                         dir_ + "/errors.log",
                                         "-trace_logs",
                                         "-log_file",
                                         dir_ + "/actions.log"};
        args.insert(args.end(), o.extra.begin(), o.extra.end());
        if (o.remote) args.push_back(o.remote->to_string());
        process_ = Process::spawn(args, dir_ + "/out.log", o.limit_s);
    }
    Sipp(const Sipp&) = delete;
    Sipp& operator=(const Sipp&) = delete;
    ~Sipp() {
        process_.reset();
        std::filesystem::remove_all(dir_);
    }

    bool started() const { return process_ != nullptr; }
    std::optional<int> exit_code() { return process_ ? process_->poll() : std::optional<int>(127); }
    std::optional<int> wait(int ms) { return process_ ? process_->wait(ms) : std::optional<int>(127); }
    // What the scenario's <log> actions wrote.
    std::string actions() const { return read_file(dir_ + "/actions.log"); }
    // sipp's errors and screen output, for a failure message.
    std::string errors() const { return read_file(dir_ + "/errors.log") + read_file(dir_ + "/out.log"); }

private:
    std::string dir_;
    std::unique_ptr<Process> process_;
};

// Waits until some process has a UDP socket bound to `port` on `host` (an
// IPv4 address, 127.0.0.1 unless named) or any address, as /proc/net/udp lists
// it: a peer started in the background is then ready to read what is sent to it.
inline bool wait_udp_bound(std::uint16_t port, int limit_ms = 10000, const std::string& host = "127.0.0.1") {
    std::array<char, 8> hex{};
    std::snprintf(hex.data(), hex.size(), ":%04X", static_cast<unsigned>(port));
    const std::string suffix = hex.data();
    in_addr raw{};
    if (::inet_pton(AF_INET, host.c_str(), &raw) != 1) return false;
    // The table prints the address's bytes as the machine reads them into a word.
    std::array<char, 9> own{};
    std::snprintf(own.data(), own.size(), "%08X", static_cast<unsigned>(raw.s_addr));
    for (int waited = 0; waited < limit_ms; waited += 20) {
        const std::string table = read_file("/proc/net/udp");
        std::size_t at = 0;
        while ((at = table.find(suffix + " ", at)) != std::string::npos) {
            const std::size_t start = table.rfind(' ', at);
            const std::string address = table.substr(start + 1, at - start - 1);
            if (address == own.data() || address == "00000000") return true;
            at += suffix.size();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

inline std::string tshark_program() {
    for (const char* path : {"/usr/bin/tshark", "/usr/local/bin/tshark"}) {
        if (::access(path, X_OK) == 0) return path;
    }
    return {};
}

// tshark capturing the loopback interface into a file, for timing the wire
// rather than our own send calls. `why` says why it could not start.
class LoopbackCapture {
public:
    static std::unique_ptr<LoopbackCapture> start(const std::string& name, const std::string& filter,
                                                  std::string& why) {
        const std::string tshark = tshark_program();
        if (tshark.empty()) {
            why = "tshark is not installed";
            return nullptr;
        }
        auto capture = std::make_unique<LoopbackCapture>(name);
        capture->process_ = Process::spawn({tshark, "-i", "lo", "-f", filter, "-w", capture->file_},
                                           capture->dir_ + "/tshark.log", 30);
        // tshark says so on stderr once the interface is open.
        for (int i = 0; i < 300 && capture->process_; ++i) {
            if (read_file(capture->dir_ + "/tshark.log").find("Capturing on") != std::string::npos) {
                // The interface is open before the filter sees frames; on a loaded
                // machine that can take a few hundred milliseconds.
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                return capture;
            }
            if (capture->process_->poll()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        why = "cannot capture on the loopback interface: " + read_file(capture->dir_ + "/tshark.log");
        return nullptr;
    }
    LoopbackCapture(const LoopbackCapture&) = delete;
    LoopbackCapture& operator=(const LoopbackCapture&) = delete;
    ~LoopbackCapture() {
        process_.reset();
        std::filesystem::remove_all(dir_);
    }

    // Ends the capture and gives one line per SIP message: "epoch-seconds<TAB>first line".
    std::vector<std::pair<double, std::string>> sip_messages() {
        // The kernel hands dumpcap its frames a block at a time, a block when its
        // read timeout (a quarter second) passes; frames of a block not yet handed
        // over when the capture ends are lost, so wait out several timeouts.
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        // tshark writes what it buffered only when it ends on SIGTERM; on a loaded
        // machine that can take longer than a second, and SIGKILL would lose the
        // last frames.
        if (process_) process_->stop(10000);
        process_.reset();
        const std::string out = run_output(tshark_program() + " -r " + file_ +
                                           " -Y sip -T fields -e frame.time_epoch -e sip.Request-Line"
                                           " -e sip.Status-Line 2>/dev/null");
        std::vector<std::pair<double, std::string>> lines;
        std::size_t at = 0;
        while (at < out.size()) {
            std::size_t end = out.find('\n', at);
            if (end == std::string::npos) end = out.size();
            const std::string line = out.substr(at, end - at);
            at = end + 1;
            const std::size_t tab = line.find('\t');
            if (tab == std::string::npos) continue;
            std::string first = line.substr(tab + 1);
            first.erase(std::remove(first.begin(), first.end(), '\t'), first.end());
            lines.emplace_back(std::stod(line.substr(0, tab)), first);
        }
        return lines;
    }

    // After sip_messages(): the numbers of the frames the display filter
    // matches, one per line; empty when none does.
    std::string frames_matching(const std::string& filter) {
        if (process_) process_->stop(10000);
        process_.reset();
        return run_output(tshark_program() + " -r " + file_ + " -Y '" + filter +
                          "' -T fields -e frame.number 2>/dev/null");
    }

    // After sip_messages(): one line per captured frame as tshark summarises
    // it, and what tshark said while capturing; for a failure message.
    std::string frame_summary() { return run_output(tshark_program() + " -r " + file_ + " 2>&1"); }
    std::string log() const { return read_file(dir_ + "/tshark.log"); }

    explicit LoopbackCapture(const std::string& name) {
        dir_ = "/tmp/brenvo_capture_" + std::to_string(::getpid()) + "_" + name;
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        file_ = dir_ + "/lo.pcapng";
    }

private:
    std::string dir_;
    std::string file_;
    std::unique_ptr<Process> process_;
};

// What went out, when (ms since the harness started) and on which transport.
struct Sent {
    std::int64_t at_ms = 0;
    TransportId transport = 0;
    SocketAddress to;
    std::string text;
};

struct HarnessOptions {
    explicit HarnessOptions(std::int64_t t1 = 50, std::optional<Duration> keepalive_interval = std::nullopt,
                            bool accept_tcp = false)
        : t1_ms(t1), keepalive(keepalive_interval), listen_tcp(accept_tcp) {}
    std::int64_t t1_ms = 50;
    std::optional<Duration> keepalive;  // none: no keep-alive pings
    bool listen_tcp = false;            // accept TCP connections on the UDP socket's address
    std::uint8_t seed = 0;
};

// One endpoint, its sockets and the wall clock. Transport 0 is the UDP socket;
// each TCP connection, opened or accepted, is a transport of its own.
class Harness {
public:
    static constexpr TransportId kUdp = 0;

    explicit Harness(const HarnessOptions& o = HarnessOptions()) : options_(o), ep_(make(o)) {
        socket_ = lb::udp_socket();
        local = socket_.local();
        EXPECT_TRUE(ep_.receive(endpoint::input::Bound{local, std::nullopt, kUdp, Protocol::Udp}, now()));
        if (o.listen_tcp) {
            listener_ = lb::Socket(::socket(AF_INET, SOCK_STREAM, 0));
            const sockaddr_in a = lb::to_sockaddr(local);
            const int on = 1;
            ::setsockopt(listener_.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            EXPECT_EQ(::bind(listener_.fd(), reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
            EXPECT_EQ(::listen(listener_.fd(), 4), 0);
        }
    }
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    Endpoint& ep() { return ep_; }
    std::int64_t t1_ms() const { return options_.t1_ms; }

    std::int64_t elapsed_ms() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count();
    }
    Instant now() const { return Instant::from_millis(1000 + static_cast<std::uint64_t>(elapsed_ms())); }

    // Opens a TCP connection to `peer` (retrying while a starting peer is not yet
    // listening) and binds it in the endpoint; none when it never connects.
    std::optional<TransportId> connect_tcp(const SocketAddress& peer, int limit_ms = 3000) {
        const auto until = elapsed_ms() + limit_ms;
        while (elapsed_ms() < until) {
            lb::Socket s = lb::tcp_connect(peer);
            if (s.ok()) return adopt(std::move(s), peer);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::nullopt;
    }
    // The raw socket of a TCP transport, for a test playing the far end's bytes.
    const lb::Socket* stream(TransportId id) const {
        auto found = streams_.find(id);
        return found == streams_.end() ? nullptr : &found->second;
    }

    // Sends what the endpoint queued and hands its events to `on_event`, until neither is left.
    void flush() {
        for (;;) {
            bool any = false;
            while (auto q = ep_.pop_transmit()) {
                any = true;
                send(*q);
            }
            while (auto e = ep_.pop_event()) {
                any = true;
                if (on_event) on_event(*this, *e);
                seen.push_back(std::move(*e));
            }
            if (!any) return;
        }
    }

    // Runs the sockets and timers until `done` holds or `limit_ms` of wall time have passed.
    void run(std::int64_t limit_ms, const std::function<bool()>& done = [] { return false; }) {
        flush();
        const std::int64_t until = elapsed_ms() + limit_ms;
        while (elapsed_ms() < until && !done()) {
            int wait = 10;
            if (auto due = ep_.next_deadline()) {
                const auto left = static_cast<std::int64_t>(due->millis()) - static_cast<std::int64_t>(now().millis());
                wait = static_cast<int>(std::clamp<std::int64_t>(left, 0, 10));
            }
            poll_sockets(wait);
            if (auto due = ep_.next_deadline(); due && *due <= now()) ep_.handle_timeout(now());
            flush();
        }
    }

    // Send times of the messages whose text starts with `prefix`.
    std::vector<std::int64_t> times_of(std::string_view prefix) const {
        std::vector<std::int64_t> out;
        for (const Sent& s : sent) {
            if (s.text.rfind(prefix, 0) == 0) out.push_back(s.at_ms);
        }
        return out;
    }
    std::vector<const Sent*> sent_of(std::string_view prefix) const {
        std::vector<const Sent*> out;
        for (const Sent& s : sent) {
            if (s.text.rfind(prefix, 0) == 0) out.push_back(&s);
        }
        return out;
    }
    template <class E>
    const E* find() const {
        for (const auto& e : seen) {
            if (const auto* x = std::get_if<E>(&e)) return x;
        }
        return nullptr;
    }
    template <class E>
    std::vector<E> all() const {
        std::vector<E> out;
        for (const auto& e : seen) {
            if (const auto* x = std::get_if<E>(&e)) out.push_back(*x);
        }
        return out;
    }

    SocketAddress local;
    std::vector<Sent> sent;
    std::vector<EndpointEvent> seen;
    // Bytes read from each TCP transport, before the endpoint took them.
    std::map<TransportId, std::string> stream_bytes;
    std::function<void(Harness&, const EndpointEvent&)> on_event;

private:
    static Endpoint make(const HarnessOptions& o) {
        endpoint::EndpointConfig config;
        config.timers.t1 = Duration::from_millis(o.t1_ms);
        config.timers.t2 = Duration::from_millis(8 * o.t1_ms);
        config.timers.t4 = Duration::from_millis(10 * o.t1_ms);
        config.keepalive_interval = o.keepalive;
        endpoint::Identifier entropy{};
        entropy[0] = static_cast<std::uint8_t>(::getpid());
        entropy[1] = static_cast<std::uint8_t>(::getpid() >> 8);
        entropy[2] = o.seed;
        return std::move(*Endpoint::create(config, entropy));
    }

    TransportId adopt(lb::Socket s, const SocketAddress& remote) {
        const TransportId id = next_stream_++;
        const SocketAddress own = s.local();
        streams_.emplace(id, std::move(s));
        EXPECT_TRUE(ep_.receive(endpoint::input::Bound{own, remote, id, Protocol::Tcp}, now()));
        flush();
        return id;
    }

    void send(const endpoint::QueuedTransmit& q) {
        sent.push_back({elapsed_ms(), q.transport, q.address, std::string(q.text())});
        const ByteView bytes(q.bytes->data(), q.bytes->size());
        if (q.transport == kUdp) {
            lb::send_to(socket_, q.address, bytes);
            return;
        }
        auto found = streams_.find(q.transport);
        if (found != streams_.end()) lb::send_all(found->second, bytes);
    }

    void poll_sockets(int wait_ms) {
        std::vector<pollfd> fds = {{socket_.fd(), POLLIN, 0}};
        std::vector<TransportId> ids = {kUdp};
        if (listener_.ok()) fds.push_back({listener_.fd(), POLLIN, 0});
        for (const auto& [id, s] : streams_) {
            fds.push_back({s.fd(), POLLIN, 0});
            ids.push_back(id);
        }
        if (::poll(fds.data(), fds.size(), wait_ms) <= 0) return;
        std::vector<std::uint8_t> buf(65536);
        if (fds[0].revents & POLLIN) {
            sockaddr_in from{};
            socklen_t n = sizeof from;
            const ssize_t got =
                ::recvfrom(socket_.fd(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &n);
            if (got > 0) {
                (void)ep_.receive(endpoint::input::Datagram{lb::from_sockaddr(from), local,
                                                            ByteView(buf.data(), static_cast<std::size_t>(got)), kUdp},
                                  now());
            }
        }
        std::size_t at = 1;
        if (listener_.ok()) {
            if (fds[at].revents & POLLIN) {
                sockaddr_in from{};
                socklen_t n = sizeof from;
                const int fd = ::accept(listener_.fd(), reinterpret_cast<sockaddr*>(&from), &n);
                if (fd >= 0) adopt(lb::Socket(fd), lb::from_sockaddr(from));
            }
            ++at;
        }
        for (std::size_t i = 1; i < ids.size(); ++i, ++at) {
            if ((fds[at].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            const TransportId id = ids[i];
            const ssize_t got = ::recv(fds[at].fd, buf.data(), buf.size(), 0);
            if (got <= 0) {
                streams_.erase(id);
                (void)ep_.receive(endpoint::input::Closed{id}, now());
                continue;
            }
            const ByteView data(buf.data(), static_cast<std::size_t>(got));
            stream_bytes[id].append(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(got));
            (void)ep_.receive(endpoint::input::Stream{data, id}, now());
        }
    }

    HarnessOptions options_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    Endpoint ep_;
    lb::Socket socket_;
    lb::Socket listener_;
    std::map<TransportId, lb::Socket> streams_;
    TransportId next_stream_ = 1;
};

// Pieces of sipp scenarios.
inline std::string sipp_scenario(std::string_view name, std::string_view body) {
    return "<?xml version=\"1.0\"?>\n<scenario name=\"" + std::string(name) + "\">\n" + std::string(body) +
           "</scenario>\n";
}

// A <send> of the response to the last request: its Via, From, To (tagged
// unless the request's To already is), Call-ID and CSeq, then `extra_headers`
// (whole lines, each ending in a newline) and `body` (sipp fills in its length).
inline std::string sipp_reply(std::string_view status, std::string_view extra_headers = {}, bool add_tag = true,
                              std::string_view body = {}) {
    return "  <send>\n    <![CDATA[\n      SIP/2.0 " + std::string(status) +
           "\n      [last_Via:]\n      [last_From:]\n      [last_To:]" +
           (add_tag ? ";tag=[pid]uas[call_number]" : "") + "\n      [last_Call-ID:]\n      [last_CSeq:]\n" +
           std::string(extra_headers) + (body.empty() ? "      Content-Length: 0\n\n" : "      Content-Length: [len]\n\n") +
           std::string(body) + "    ]]>\n  </send>\n";
}

// A response of sipp's carrying the description `sdp` (lines ending in
// newlines), with sipp's Contact.
inline std::string sipp_reply_with_sdp(std::string_view status, std::string_view sdp, bool add_tag = true) {
    return sipp_reply(status,
                      "      Contact: <sip:sipp@[local_ip]:[local_port]>\n      Content-Type: application/sdp\n",
                      add_tag, sdp);
}

inline bool have_sipp() { return !sipp_program().empty(); }

// A <send> of the ACK of sipp's INVITE (CSeq 1) from `from`: in the INVITE's
// transaction for a failure answer, or with a branch of its own for a 2xx.
inline std::string sipp_ack(std::string_view from, bool own_branch) {
    return std::string("  <send>\n    <![CDATA[\n      ACK sip:brenvo@[remote_ip]:[remote_port];transport=[transport] "
                       "SIP/2.0\n") +
           (own_branch ? "      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
                       : "      [last_Via:]\n") +
           "      From: " + std::string(from) +
           "\n      [last_To:]\n      Call-ID: [call_id]\n      CSeq: 1 ACK\n      Max-Forwards: 70\n"
           "      Content-Length: 0\n\n    ]]>\n  </send>\n";
}

// A request outside any dialog from brenvo@<local> to `user`@<peer>.
inline builder::RequestSpec request_to(std::string_view method, std::string_view user, const SocketAddress& peer,
                                       const SocketAddress& local, TransportId transport = Harness::kUdp,
                                       std::string_view transport_param = {}) {
    std::string target = "sip:" + std::string(user) + "@" + peer.to_string();
    if (!transport_param.empty()) target += ";transport=" + std::string(transport_param);
    auto spec = builder::request_new(*message::parse_method(method), *uri::parse_owned(target), transport, peer);
    spec = builder::request_with_to(std::move(spec), "<" + target + ">");
    spec = builder::request_with_from(std::move(spec), "<sip:brenvo@" + local.to_string() + ">");
    return builder::request_with_contact(std::move(spec), "<sip:brenvo@" + local.to_string() + ">");
}

// The header value of a message's wire text ("" when absent); names are compared case-blind.
inline std::string header_of(std::string_view text, std::string_view name) {
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find("\r\n", at);
        const std::string_view line = text.substr(at, end == std::string_view::npos ? text.npos : end - at);
        if (line.empty()) break;
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos && colon == name.size() &&
            std::equal(name.begin(), name.end(), line.begin(),
                       [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
            std::size_t v = colon + 1;
            while (v < line.size() && line[v] == ' ') ++v;
            return std::string(line.substr(v));
        }
        if (end == std::string_view::npos) break;
        at = end + 2;
    }
    return {};
}

// The branch parameter of a message's first Via, or nothing.
inline std::string via_branch(std::string_view text) {
    const std::string via = header_of(text, "Via");
    const auto at = via.find("branch=");
    return at == std::string::npos ? std::string() : via.substr(at + 7, via.find(';', at) - at - 7);
}

// Checks send times against the ideal schedule in ms, up to one common shift: the
// origin is the midpoint of the smallest and largest offset, so a first send that a
// loaded machine put on the wire late does not skew every later one, while a wrong
// interval anywhere still shows as a spread wider than twice the slack.
inline void expect_schedule(const std::vector<std::int64_t>& got, const std::vector<std::int64_t>& ideal,
                            double slack_ms = 40.0) {
    ASSERT_EQ(got.size(), ideal.size());
    if (got.empty()) return;
    std::int64_t low = got[0] - ideal[0];
    std::int64_t high = low;
    for (std::size_t i = 1; i < got.size(); ++i) {
        low = std::min(low, got[i] - ideal[i]);
        high = std::max(high, got[i] - ideal[i]);
    }
    const double origin = (static_cast<double>(low) + static_cast<double>(high)) / 2.0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_NEAR(static_cast<double>(got[i]) - origin, static_cast<double>(ideal[i]), slack_ms) << "send " << i;
    }
}

}  // namespace brenvo::test::sip
