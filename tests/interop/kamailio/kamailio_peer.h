#pragma once
// A kamailio the test starts on 127.0.0.1 (UDP and TCP on one port) with a
// generated configuration: registrar for the domain example.com, REGISTER
// challenged with 401 and INVITE with 407 (one password for every user),
// then proxy to every registered contact of the address of record at once
// (parallel forking), record-routing so that the whole dialog passes through
// it. A user registered over a TCP connection is reached over that
// connection (the source of its REGISTER is kept as where it is, and the
// Contact of a dialog set up over TCP carries its connection as an alias),
// since the agent owns its sockets and listens for none.
// Beside it, what the tests of agents through it share: agents that
// register there, turned in step, and readers of their events.

#include <dirent.h>
#include <signal.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "../ua/agent_harness.h"
#include "sip_ping.h"
#include "core/message/typed.h"
#include "ua/accounts.h"
#include "ua/registration.h"

namespace brenvo::test::ua_interop {

inline constexpr std::string_view kPassword = "s3cret";

inline std::string kamailio_program() {
    const std::string path = BRENVO_KAMAILIO;
    if (path.empty() || ::access(path.c_str(), X_OK) != 0) return {};
    if (::access("/usr/lib/x86_64-linux-gnu/kamailio/modules/registrar.so", R_OK) != 0) return {};
    return path;
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>{});
}

// What one test adds to the configuration: module lines, and script run for
// a new INVITE once its credentials were checked, before it is relayed.
struct KamailioExtras {
    std::string modules;
    std::string invite;
};

class Kamailio {
public:
    // `nonce_expire_s`: how long a nonce of its challenges stays good (kamailio's default 300 s).
    explicit Kamailio(int nonce_expire_s = 300, KamailioExtras extras = {})
        : port_(lb::free_port()), nonce_expire_s_(nonce_expire_s), extras_(std::move(extras)) {
        dir_ = ::testing::TempDir() + "kamailio_agents_" + std::to_string(::getpid()) + "_" + std::to_string(port_);
        std::filesystem::create_directories(dir_);
        std::ofstream(dir_ + "/k.cfg") << config();
        start();
    }
    Kamailio(const Kamailio&) = delete;
    Kamailio& operator=(const Kamailio&) = delete;
    ~Kamailio() {
        resume();
        child_.reset();
        std::filesystem::remove_all(dir_);
    }

    SocketAddress address() const { return SocketAddress(IpAddress::v4(127, 0, 0, 1), port_); }
    std::string log() const { return read_file(dir_ + "/kamailio.log"); }
    // Whether it answered an OPTIONS over UDP within the wait.
    bool ready(int wait_ms = 5000) const { return kamailio_ping::answers_options(address(), wait_ms); }

    // Stops it for good, or starts it again on the same port.
    void stop() { child_.reset(); }
    void start() {
        child_ = std::make_unique<lb::Child>(
            std::vector<std::string>{kamailio_program(), "-DD", "-E", "-f", dir_ + "/k.cfg", "-m", "64", "-M", "8",
                                     "-Y", dir_, "-w", dir_},
            dir_ + "/kamailio.log");
    }
    // Freezes every process of it (the main one and its workers), so that it
    // reads and answers nothing while its sockets stay open; `resume` thaws them.
    void pause() { signal_all(SIGSTOP); }
    void resume() { signal_all(SIGCONT); }

private:
    void signal_all(int sig) {
        if (!child_ || child_->pid() <= 0) return;
        const pid_t main = child_->pid();
        std::vector<pid_t> pids = {main};
        if (DIR* d = ::opendir("/proc")) {
            while (const dirent* e = ::readdir(d)) {
                const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
                if (pid <= 0) continue;
                const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
                const std::size_t close = stat.rfind(')');
                if (close == std::string::npos) continue;
                // The fields after the name: state, then the parent's id.
                int parent = 0;
                char state = 0;
                if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == main)
                    pids.push_back(pid);
            }
            ::closedir(d);
        }
        for (const pid_t pid : pids) ::kill(pid, sig);
    }

    std::string config() const {
        const std::string port = std::to_string(port_);
        const std::string password(kPassword);
        return "#!KAMAILIO\ndebug=2\nlog_stderror=yes\nchildren=2\ntcp_children=1\nauto_aliases=no\n"
               "listen=udp:127.0.0.1:" + port + "\nlisten=tcp:127.0.0.1:" + port +
               "\nalias=\"example.com\"\ntcp_crlf_ping=yes\n"
               "mpath=\"/usr/lib/x86_64-linux-gnu/kamailio/modules/\"\n"
               "loadmodule \"kex.so\"\nloadmodule \"tm.so\"\nloadmodule \"sl.so\"\nloadmodule \"pv.so\"\n"
               "loadmodule \"rr.so\"\nloadmodule \"maxfwd.so\"\nloadmodule \"textops.so\"\n"
               "loadmodule \"siputils.so\"\nloadmodule \"usrloc.so\"\nloadmodule \"registrar.so\"\n"
               "loadmodule \"auth.so\"\nloadmodule \"nathelper.so\"\nmodparam(\"usrloc\", \"db_mode\", 0)\n"
               "modparam(\"nathelper\", \"received_avp\", \"$avp(RECEIVED)\")\n"
               "modparam(\"registrar\", \"received_avp\", \"$avp(RECEIVED)\")\n"
               "modparam(\"auth\", \"nonce_expire\", " + std::to_string(nonce_expire_s_) + ")\n" +
               extras_.modules +
               "request_route {\n"
               "  if (!mf_process_maxfwd_header(\"10\")) { sl_send_reply(\"483\", \"Too Many Hops\"); exit; }\n"
               "  if (is_method(\"OPTIONS\") && $rU == \"ping\") { sl_send_reply(\"200\", \"OK\"); exit; }\n"
               "  if (has_totag()) {\n"
               "    if (loose_route()) { if (!isdsturiset()) handle_ruri_alias(); t_relay(); exit; }\n"
               "    if (is_method(\"ACK\")) { if (t_check_trans()) t_relay(); exit; }\n"
               "    sl_send_reply(\"404\", \"Not here\");\n    exit;\n  }\n"
               "  if (is_method(\"CANCEL\")) { if (t_check_trans()) t_relay(); exit; }\n"
               "  if (is_method(\"REGISTER\")) {\n"
               "    if (!pv_www_authenticate(\"example.com\", \"" + password + "\", \"0\")) {\n"
               "      www_challenge(\"example.com\", \"0\");\n      exit;\n    }\n"
               "    if (proto == TCP) fix_nated_register();\n"
               "    if (!save(\"location\")) sl_reply_error();\n    exit;\n  }\n"
               "  if (is_method(\"INVITE\") && proto == TCP) add_contact_alias();\n"
               "  if (is_method(\"INVITE\")) {\n"
               "    if (!pv_proxy_authenticate(\"example.com\", \"" + password + "\", \"0\")) {\n"
               "      proxy_challenge(\"example.com\", \"0\");\n      exit;\n    }\n"
               "    consume_credentials();\n" +
               extras_.invite +
               "  }\n"
               "  record_route();\n"
               "  if (!lookup(\"location\")) { sl_send_reply(\"404\", \"Not Found\"); exit; }\n"
               "  t_relay();\n}\n"
               "onreply_route {\n"
               "  if (is_method(\"INVITE\") && proto == TCP && $rs =~ \"^[12]\")\n"
               "    add_contact_alias();\n}\n";
    }

    std::uint16_t port_;
    int nonce_expire_s_;
    KamailioExtras extras_;
    std::string dir_;
    std::unique_ptr<lb::Child> child_;
};

// A small session description of one agent's audio on `port`.
inline std::string description(std::uint16_t port) {
    return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " +
           std::to_string(port) + " RTP/AVP 0\r\n";
}
inline SharedBytes description_bytes(std::uint16_t port) {
    const std::string text = description(port);
    return SharedBytes(as_bytes(std::string_view(text)));
}

// An account of `user`@example.com on the agent's UDP socket whose server is
// kamailio, with `password` for its challenges.
inline agent::AccountId add_user(AgentHarness& h, const Kamailio& k, std::string_view user,
                                 std::string_view password = kPassword) {
    const std::string name(user);
    agent::AccountRecord r = accounts::new_record(*uri::parse_owned("sip:" + name + "@example.com"),
                                                  *uri::parse_owned("sip:" + name + "@" + h.local.to_string()),
                                                  *uri::parse_owned("sip:example.com"), k.address(),
                                                  AgentHarness::kUdp, std::nullopt);
    r = accounts::set_credentials(std::move(r), auth::password_credentials(0, name, as_bytes(password)));
    return accounts::add(h.agent(), std::move(r));
}

// Turns every agent in step until `done` holds or `limit_ms` of wall time passed.
inline bool run_all(std::vector<AgentHarness*> agents, std::int64_t limit_ms, const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    for (AgentHarness* h : agents) h->flush();
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        for (AgentHarness* h : agents) h->step(agents.size() == 1 ? 10 : 2);
    }
    return true;
}

template <class E>
std::size_t count_of(const AgentHarness& h) {
    return h.all<E>().size();
}

// Registers the account and waits for kamailio's 200.
inline bool register_at(AgentHarness& h, agent::AccountId account, std::int64_t limit_ms = 5000) {
    if (!registration::register_account(h.agent(), account, h.now())) return false;
    return run_all({&h}, limit_ms, [&] {
        for (const auto& e : h.all<agent::ev::Registered>())
            if (e.account == account) return true;
        return false;
    });
}

// The first lines of what the agent sent and received, in order, for a failure's message.
inline std::string transcript(const AgentHarness& h) {
    std::vector<std::pair<std::int64_t, std::string>> lines;
    const auto first_line = [](const std::string& text) {
        const std::size_t end = text.find("\r\n");
        if (end != 0) return text.substr(0, end);
        // A keep-alive or its answer: its bytes, spelled out.
        std::string spelled;
        for (const char c : text) spelled += c == '\r' ? "\\r" : c == '\n' ? "\\n" : std::string(1, c);
        return spelled;
    };
    for (const Sent& s : h.sent)
        lines.emplace_back(s.at_ms, "> [" + std::to_string(s.transport) + "] " + first_line(s.text));
    for (const auto& r : h.received)
        lines.emplace_back(r.at_ms, "< [" + std::to_string(r.transport) + "] " + first_line(r.text));
    std::stable_sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out = "agent at " + h.local.to_string() + ", events";
    for (const auto& e : h.events) out += " " + std::to_string(e.index());
    out += ":\n";
    for (const auto& [at, line] : lines) out += std::to_string(at) + " " + line + "\n";
    return out;
}

// An agent with one account of kamailio's and a hand for the calls it is offered.
struct Phone {
    AgentHarness h;
    agent::AccountId account = 0;
    std::set<agent::CallHandle> offered;
    Phone(const Kamailio& k, std::string_view user, std::string_view password = kPassword)
        : account(add_user(h, k, user, password)) {}
    // Runs `act` once for each incoming call not seen before.
    void take_new_calls(const std::function<void(agent::CallHandle)>& act) {
        for (const auto& e : h.all<agent::ev::IncomingCall>()) {
            if (offered.insert(e.call).second) act(e.call);
        }
    }
};

}  // namespace brenvo::test::ua_interop
