#pragma once
// The far side of a forked call, started by the test: a kamailio registrar on
// loopback that forks an INVITE to every contact of the address of record at
// once and record-routes the dialogs; baresip phones that register there, each
// sending a sine of its own, recording what it hears and driven by its UDP
// console; and coturn on this host's own address, where the phones' media is
// (baresip takes its media address from the interface of the default route),
// so that its relayed address differs from this end's server-reflexive one
// and the phones answer to the relayed address from the address the relay's
// permission names.

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "../kamailio/sip_ping.h"
#include "../nat/coturn.h"
#include "../nat/loopback.h"
#include "nat/stun/probe.h"

namespace brenvo::test::fork_relay {

namespace lb = brenvo::test::loopback;

inline std::string read_file(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>{});
}

inline bool executable(const std::string& path) { return !path.empty() && ::access(path.c_str(), X_OK) == 0; }

// A directory of its own for each peer of each test.
inline std::string scratch_dir(const std::string& name) {
    static int made = 0;
    const std::string dir =
        ::testing::TempDir() + "fork_relay_" + std::to_string(::getpid()) + "_" + std::to_string(++made) + "_" + name;
    std::filesystem::create_directories(dir);
    return dir;
}

// The first IPv4 address of an interface of this host that is up and not loopback.
inline std::optional<IpAddress> host_address() {
    ifaddrs* all = nullptr;
    if (::getifaddrs(&all) != 0) return std::nullopt;
    std::optional<IpAddress> found;
    for (const ifaddrs* i = all; i != nullptr && !found; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_UP) == 0 ||
            (i->ifa_flags & IFF_LOOPBACK) != 0)
            continue;
        found = lb::from_sockaddr(*reinterpret_cast<const sockaddr_in*>(i->ifa_addr)).ip();
    }
    ::freeifaddrs(all);
    return found;
}

// coturn's turnserver listening and relaying on `ip` (long-term credentials of
// coturn.h), under a 60 s hard limit, stopped when dropped.
class HostRelay {
public:
    HostRelay(const std::string& program, const IpAddress& ip) : ip_(ip), dir_(scratch_dir("turnserver")) {
        // A port taken between asking and binding (parallel runs) means another try.
        for (int attempt = 0; attempt < 3 && !ready_; ++attempt) {
            child_.reset();
            port_ = lb::free_port();
            const std::string at = ip.to_string();
            child_ = std::make_unique<lb::Child>(
                std::vector<std::string>{"/usr/bin/timeout", "-s", "KILL", "60", program, "-n", "--lt-cred-mech",
                                         "--user", coturn::kUser + ":" + coturn::kPassword, "--realm", coturn::kRealm,
                                         "--listening-ip", at, "--relay-ip", at, "--listening-port",
                                         std::to_string(port_), "--no-cli", "--no-tls", "--no-dtls", "--log-file",
                                         "stdout", "--pidfile", dir_ + "/turnserver.pid", "--no-software-attribute"},
                log_path());
            ready_ = answers_binding();
        }
    }
    HostRelay(const HostRelay&) = delete;
    HostRelay& operator=(const HostRelay&) = delete;
    ~HostRelay() {
        child_.reset();
        if (!::testing::Test::HasFailure()) std::filesystem::remove_all(dir_);
    }
    bool ready() const { return ready_; }
    SocketAddress address() const { return SocketAddress(ip_, port_); }
    std::string log_path() const { return dir_ + "/turnserver.log"; }

private:
    bool answers_binding() {
        const lb::Socket s = lb::udp_socket();
        const stun::TransactionId id{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
        for (int i = 0; i < 100; ++i) {
            lb::send_to(s, address(), stun::probe_request(id));
            if (lb::receive_datagram(s, 30)) return true;
            if (!child_->running()) return false;
        }
        return false;
    }

    IpAddress ip_;
    std::uint16_t port_ = 0;
    std::string dir_;
    std::unique_ptr<lb::Child> child_;
    bool ready_ = false;
};

// kamailio as registrar and parallel-forking proxy for example.com, no challenges.
class ForkingProxy {
public:
    explicit ForkingProxy(const std::string& program) : port_(lb::free_port()), dir_(scratch_dir("kamailio")) {
        const std::string port = std::to_string(port_);
        std::ofstream(dir_ + "/k.cfg")
            << "#!KAMAILIO\ndebug=2\nlog_stderror=yes\nchildren=2\nauto_aliases=no\n"
               "listen=udp:127.0.0.1:" + port + "\nalias=\"example.com\"\n"
               "mpath=\"/usr/lib/x86_64-linux-gnu/kamailio/modules/\"\n"
               "loadmodule \"kex.so\"\nloadmodule \"tm.so\"\nloadmodule \"sl.so\"\nloadmodule \"pv.so\"\n"
               "loadmodule \"rr.so\"\nloadmodule \"maxfwd.so\"\nloadmodule \"textops.so\"\n"
               "loadmodule \"siputils.so\"\nloadmodule \"usrloc.so\"\nloadmodule \"registrar.so\"\n"
               "modparam(\"usrloc\", \"db_mode\", 0)\n"
               "request_route {\n"
               "  if (!mf_process_maxfwd_header(\"10\")) { sl_send_reply(\"483\", \"Too Many Hops\"); exit; }\n"
               "  if (is_method(\"OPTIONS\") && $rU == \"ping\") { sl_send_reply(\"200\", \"OK\"); exit; }\n"
               "  if (has_totag()) {\n"
               "    if (loose_route()) { t_relay(); exit; }\n"
               "    if (is_method(\"ACK\")) { if (t_check_trans()) t_relay(); exit; }\n"
               "    sl_send_reply(\"404\", \"Not here\");\n    exit;\n  }\n"
               "  if (is_method(\"CANCEL\")) { if (t_check_trans()) t_relay(); exit; }\n"
               "  if (is_method(\"REGISTER\")) { if (!save(\"location\")) sl_reply_error(); exit; }\n"
               "  record_route();\n"
               "  if (!lookup(\"location\")) { sl_send_reply(\"404\", \"Not Found\"); exit; }\n"
               "  t_relay();\n}\n";
        child_ = std::make_unique<lb::Child>(
            std::vector<std::string>{program, "-DD", "-E", "-f", dir_ + "/k.cfg", "-m", "64", "-M", "8", "-Y", dir_,
                                     "-w", dir_},
            dir_ + "/kamailio.log");
    }
    ForkingProxy(const ForkingProxy&) = delete;
    ForkingProxy& operator=(const ForkingProxy&) = delete;
    ~ForkingProxy() {
        child_.reset();
        if (!::testing::Test::HasFailure()) std::filesystem::remove_all(dir_);
    }
    SocketAddress address() const { return SocketAddress(IpAddress::v4(127, 0, 0, 1), port_); }
    bool ready() const { return kamailio_ping::answers_options(address(), 5000); }
    std::string log() const { return read_file(dir_ + "/kamailio.log"); }

private:
    std::uint16_t port_;
    std::string dir_;
    std::unique_ptr<lb::Child> child_;
};

// How a baresip phone takes the call: "early" answers 183 with its media at
// once, "manual" rings (180) until told to answer.
struct PhoneSettings {
    std::string name;
    std::string answermode;
    int tone_hz = 0;
    std::uint16_t rtp_first = 0;  // its RTP ports start here (100 of them)
    bool ice = true;              // medianat=ice; else its answers carry no ICE
};

class Baresip {
public:
    Baresip(const std::string& program, const PhoneSettings& s, const SocketAddress& proxy)
        : settings_(s), sip_port_(lb::free_port()), console_port_(lb::free_port()), dir_(scratch_dir(s.name)) {
        std::ofstream(dir_ + "/config")
            << "poll_method epoll\nsip_listen 127.0.0.1:" << sip_port_ << "\n"
            << "audio_player aubridge,nowhere\naudio_source ausine," << s.tone_hz << "\n"
            // ausine makes 48 kHz stereo only; baresip converts it for PCMU.
            << "ausrc_srate 48000\nausrc_channels 2\nauplay_srate 8000\nauplay_channels 1\n"
            // Without it baresip takes no RTCP multiplexing, wants RTCP on a second
            // component this end's ICE never offers, and answers a=ice-mismatch.
            << "rtcp_mux yes\n"
            << "rtp_ports " << s.rtp_first << "-" << (s.rtp_first + 99) << "\n"
            << "cons_listen 127.0.0.1:" << console_port_ << "\n"
            << "snd_path " << heard_dir() << "\n"
            << "module_path /usr/lib/baresip/modules\n"
               "module g711.so\nmodule ausine.so\nmodule aubridge.so\nmodule cons.so\n"
               "module ice.so\nmodule srtp.so\nmodule sndfile.so\nmodule_app account.so\nmodule_app menu.so\n";
        std::filesystem::create_directories(heard_dir());
        std::ofstream(dir_ + "/accounts") << "<sip:bob@example.com>;outbound=\"sip:" << proxy.to_string()
                                          << ";transport=udp\";regint=60;answermode=" << s.answermode
                                          << ";audio_codecs=PCMU" << (s.ice ? ";medianat=ice" : "")
                                          << ";mediaenc=srtp\n";
        child_ = std::make_unique<lb::Child>(std::vector<std::string>{program, "-f", dir_, "-s"}, log_path());
    }
    Baresip(const Baresip&) = delete;
    Baresip& operator=(const Baresip&) = delete;
    ~Baresip() {
        child_.reset();
        if (!::testing::Test::HasFailure()) std::filesystem::remove_all(dir_);
    }

    const PhoneSettings& settings() const { return settings_; }
    std::string log_path() const { return dir_ + "/baresip.log"; }
    std::string log() const { return read_file(log_path()); }
    bool running() { return child_->running(); }
    // What the phone decoded from this end, as its sndfile module wrote it:
    // 16-bit samples of the first recording's data chunk; empty when none.
    std::vector<std::int16_t> heard() const {
        for (const auto& entry : std::filesystem::directory_iterator(heard_dir())) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("dump-", 0) != 0 || name.find("-dec.wav") == std::string::npos) continue;
            const std::string wav = read_file(entry.path().string());
            const std::size_t data = wav.find("data");
            if (data == std::string::npos || data + 8 > wav.size()) return {};
            std::vector<std::int16_t> out((wav.size() - data - 8) / 2);
            std::memcpy(out.data(), wav.data() + data + 8, out.size() * 2);
            return out;
        }
        return {};
    }
    // A menu command such as "/accept", by its console.
    void command(const std::string& line) {
        const lb::Socket s = lb::udp_socket();
        const std::string text = line + "\n";
        lb::send_to(s, SocketAddress(IpAddress::v4(127, 0, 0, 1), console_port_), as_bytes(std::string_view(text)));
    }

private:
    std::string heard_dir() const { return dir_ + "/heard"; }

    PhoneSettings settings_;
    std::uint16_t sip_port_;
    std::uint16_t console_port_;
    std::string dir_;
    std::unique_ptr<lb::Child> child_;
};

// Waits until `done` holds, up to `limit_ms` of wall time.
inline bool wait_for(int limit_ms, const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

}  // namespace brenvo::test::fork_relay
