// The NAT kind the network test names, behind real NATs: three network
// namespaces made for the test (the application's, a router's, the STUN
// server's), the router forwarding plainly or masquerading with nftables, with
// and without random port mapping, and coturn's turnserver answering STUN on
// the far side. The test thread enters the application's namespace, so every
// socket it binds is behind the router.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nat/stun/probe.h"
#include "nat_app.h"

namespace {

using namespace brenvo::test::capi_nat;
namespace lb = brenvo::test::loopback;
using brenvo::IpAddress;

// Port 0 leaves the choice of port to the kernel. The address is the one NatLab gives a0, so
// binding to it works only once the thread is inside the application's namespace.
const SocketAddress kAppSide = *SocketAddress::parse("192.0.2.2:0");
// Must agree with the address NatLab puts on s0 and with the listening address and port
// start_turnserver passes.
const SocketAddress kServer = *SocketAddress::parse("198.51.100.2:3478");

// The command goes through a shell, so its quoting matters. Output is thrown away and only exit
// status 0 counts as success.
bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Looks in four fixed directories rather than in PATH, and returns an empty string when none holds
// an executable of that name.
std::string find_tool(const char* name) {
    for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
        const std::string path = std::string(dir) + name;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

// The three namespaces and their links, removed when dropped; `rule` is the
// router's postrouting statement towards the server, or empty to forward only.
class NatLab {
public:
    // Stops at the first command that fails, leaving `ready_` false and the cause in `reason_`. It
    // returns normally even then, so the destructor still runs and removes what was made.
    explicit NatLab(const std::string& rule) {
        // The process id keeps test processes running side by side apart. Within one process the
        // names repeat, so one lab must be gone before the next is built.
        const std::string tag = std::to_string(::getpid());
        app_ = "brenvo-app-" + tag;
        router_ = "brenvo-nat-" + tag;
        server_ = "brenvo-srv-" + tag;
        for (const auto& ns : {app_, router_, server_}) {
            if (!run("ip netns add " + ns)) {
                reason_ = "ip netns add " + ns + " failed: network namespaces cannot be made here";
                return;
            }
            // Noted only after the add succeeded, so the destructor deletes just the namespaces
            // this object made.
            made_.push_back(ns);
            run("ip -n " + ns + " link set lo up");
        }
        const std::vector<std::string> steps = {
            "ip -n " + router_ + " link add r0 type veth peer name a0 netns " + app_,
            "ip -n " + router_ + " link add r1 type veth peer name s0 netns " + server_,
            "ip -n " + router_ + " addr add 192.0.2.1/24 dev r0",
            "ip -n " + router_ + " addr add 198.51.100.1/24 dev r1",
            "ip -n " + router_ + " link set r0 up",
            "ip -n " + router_ + " link set r1 up",
            "ip -n " + app_ + " addr add 192.0.2.2/24 dev a0",
            "ip -n " + app_ + " link set a0 up",
            "ip -n " + app_ + " route add default via 192.0.2.1",
            "ip -n " + server_ + " addr add 198.51.100.2/24 dev s0",
            "ip -n " + server_ + " link set s0 up",
            "ip -n " + server_ + " route add 192.0.2.0/24 via 198.51.100.1",
            "ip netns exec " + router_ + " sysctl -qw net.ipv4.ip_forward=1",
        };
        for (const auto& step : steps) {
            if (!run(step)) {
                reason_ = "could not build the lab: " + step;
                return;
            }
        }
        if (!rule.empty()) {
            // The single quotes keep the shell away from the semicolons, braces and inner double
            // quotes. With the rule "masquerade random" the last statement reads: oifname "r1"
            // masquerade random, so only packets leaving towards the server are rewritten.
            const std::string nft = "ip netns exec " + router_ +
                                    " nft 'add table ip nat; add chain ip nat post { type nat hook postrouting "
                                    "priority srcnat; }; add rule ip nat post oifname \"r1\" " + rule + "'";
            if (!run(nft)) {
                reason_ = "nft could not add the rule: " + rule;
                return;
            }
        }
        ready_ = true;
    }
    ~NatLab() {
        // The server's process is dropped before its namespace: deleting the name does not end a
        // namespace that a process still runs in.
        server_process_.reset();
        for (const auto& ns : made_) run("ip netns del " + ns);
    }
    // A copy would delete the same namespaces a second time.
    NatLab(const NatLab&) = delete;
    NatLab& operator=(const NatLab&) = delete;

    bool ready() const { return ready_; }
    const std::string& reason() const { return reason_; }
    const std::string& app_namespace() const { return app_; }

    // Call only on a ready lab. It does not wait for the server to listen; server_answers does
    // that. `timeout` kills turnserver after 60 seconds, which bounds its life if the test hangs.
    void start_turnserver(const std::string& turnserver) {
        log_ = (std::filesystem::temp_directory_path() / ("brenvo-natlab-" + std::to_string(::getpid()) + ".log")).string();
        server_process_ = std::make_unique<lb::Child>(
            std::vector<std::string>{"/usr/sbin/ip", "netns", "exec", server_, "/usr/bin/timeout", "-s", "KILL", "60",
                                     turnserver, "-n", "--listening-ip", "198.51.100.2", "--relay-ip", "198.51.100.2",
                                     "--listening-port", "3478", "--no-cli", "--no-tls", "--no-dtls", "--log-file",
                                     "stdout", "--no-software-attribute", "--lt-cred-mech", "--user",
                                     brenvo::test::coturn::kUser + ":" + brenvo::test::coturn::kPassword, "--realm",
                                     brenvo::test::coturn::kRealm},
            log_);
    }

    // The path of the log, not its text; empty until start_turnserver has run.
    const std::string& log() const { return log_; }

private:
    std::string app_, router_, server_;
    std::vector<std::string> made_;
    std::string reason_;
    std::string log_;
    bool ready_ = false;
    std::unique_ptr<lb::Child> server_process_;
};

// This thread in another network namespace until dropped.
class InNamespace {
public:
    explicit InNamespace(const std::string& name) {
        // Namespaces belong to threads, hence thread-self and not self. The way home must be
        // opened before setns, after which this path would name the new namespace.
        home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        const int target = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        // Without a descriptor to come back by, the thread does not leave at all.
        entered_ = home_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
        if (target >= 0) ::close(target);
    }
    ~InNamespace() {
        if (entered_) {
            // Reported as a failure, since later tests on this thread would otherwise run in the
            // wrong network.
            EXPECT_EQ(::setns(home_, CLONE_NEWNET), 0) << "could not come back to the test's namespace";
        }
        if (home_ >= 0) ::close(home_);
    }
    InNamespace(const InNamespace&) = delete;
    InNamespace& operator=(const InNamespace&) = delete;
    bool entered() const { return entered_; }

private:
    int home_ = -1;
    bool entered_ = false;
};

// The server answers a Binding request from behind the router.
bool server_answers() {
    lb::Socket s = bound_udp(kAppSide);
    if (!s.ok()) return false;
    const brenvo::stun::TransactionId id{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
    for (int i = 0; i < 100; ++i) {
        // Sent anew on each pass, because turnserver may not be listening yet and UDP drops what
        // arrives early. One datagram back is enough; its content is not examined.
        lb::send_to(s, kServer, brenvo::stun::probe_request(id));
        if (lb::receive_datagram(s, 30)) return true;
    }
    return false;
}

struct KindCase {
    // Becomes the test's name suffix, so it may hold only letters, digits and underscores.
    const char* what;
    std::string rule;
    std::uint32_t kind;
};

class CapiNatKinds : public ::testing::TestWithParam<KindCase> {};

TEST_P(CapiNatKinds, NetworkTestNamesTheNatItIsBehind) {
    const KindCase& c = GetParam();
    if (std::string(BRENVO_TURNSERVER).empty()) GTEST_SKIP() << "turnserver (coturn) is not installed";
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    if (find_tool("ip").empty()) GTEST_SKIP() << "ip (iproute2) is not installed";
    // The forwarding case adds no rule and so runs without nftables.
    if (!c.rule.empty() && find_tool("nft").empty()) GTEST_SKIP() << "nft (nftables) is not installed";
    NatLab lab(c.rule);
    // A machine that cannot build the lab skips the test; from here on, whatever goes wrong is a
    // failure.
    if (!lab.ready()) GTEST_SKIP() << lab.reason();
    lab.start_turnserver(BRENVO_TURNSERVER);

    // Declared after `lab` so that it is destroyed first: the thread is home again before the
    // namespaces are deleted. `app` comes later still and is gone before the thread leaves.
    InNamespace inside(lab.app_namespace());
    ASSERT_TRUE(inside.entered()) << "could not enter " << lab.app_namespace();
    ASSERT_TRUE(server_answers()) << c.what << ": turnserver did not answer across the router\n" << lab.log();

    NatApp app(kServer, brenvo::test::coturn::kPassword, BRENVO_TRANSPORT_UDP, false);
    ASSERT_TRUE(app.created());
    // The returned string is the key the result event is looked up by.
    const std::string probe = app.start_network_test(kAppSide);
    ASSERT_FALSE(probe.empty());
    ASSERT_TRUE(app.run_until([&] { return app.find(BRENVO_EVENT_KIND_NETWORK_TEST, probe) != nullptr; }, 10000))
        << c.what << ": no network test result";
    const NatSeen& result = *app.find(BRENVO_EVENT_KIND_NETWORK_TEST, probe);
    EXPECT_EQ(result.code, BRENVO_NETWORK_PROBE_WORKED) << c.what;
    EXPECT_EQ(result.value, c.kind) << c.what << ": " << probe << " seen as " << result.address;
    const auto mapped = SocketAddress::parse(result.address);
    ASSERT_TRUE(mapped.has_value()) << result.address;
    // Behind the masquerade the server sees the router's far address.
    EXPECT_EQ(mapped->ip().to_string(), c.rule.empty() ? "192.0.2.2" : "198.51.100.1") << c.what;
}

INSTANTIATE_TEST_SUITE_P(NetworkNamespaces, CapiNatKinds,
                         ::testing::Values(KindCase{"forwarded", "", BRENVO_NAT_KIND_NONE},
                                           KindCase{"masquerade", "masquerade", BRENVO_NAT_KIND_PORT_KEPT},
                                           KindCase{"masquerade_random", "masquerade random",
                                                    BRENVO_NAT_KIND_PORT_CHANGED}),
                         [](const ::testing::TestParamInfo<KindCase>& info) { return std::string(info.param.what); });

}  // namespace
