// The endpoint behind a real UDP socket on 127.0.0.1, driven by the wall clock,
// against sipp playing the far end. T1 is shortened to 50 ms so that a whole
// 64*T1 schedule takes 3.2 s. Each scenario ends sipp by itself (-m 1); a sipp
// still running at the end of a test is killed.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "../nat/loopback.h"
#include "core/endpoint/endpoint.h"
#include "core/message/response.h"

namespace brenvo::endpoint {
namespace {

namespace lb = brenvo::test::loopback;

constexpr std::int64_t kT1Ms = 50;

// sipp as a child whose exit status we read.
class Sipp {
public:
    Sipp(const std::string& scenario_xml, const std::string& name, std::uint16_t port,
         const std::optional<SocketAddress>& target) {
        dir_ = "/tmp/brenvo_sipp_" + std::to_string(::getpid()) + "_" + name;
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        std::ofstream(dir_ + "/scenario.xml") << scenario_xml;
        std::vector<std::string> argv = {BRENVO_SIPP, "-sf", dir_ + "/scenario.xml", "-i", "127.0.0.1", "-p",
                                         std::to_string(port), "-m", "1", "-timeout", "15", "-timeout_error",
                                         "-nostdin", "-trace_err", "-error_file", dir_ + "/errors.log"};
        if (target) argv.push_back(target->to_string());
        pid_ = ::fork();
        if (pid_ == 0) {
            const int fd = ::open((dir_ + "/out.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
            }
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
    }
    Sipp(const Sipp&) = delete;
    Sipp& operator=(const Sipp&) = delete;
    ~Sipp() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        std::filesystem::remove_all(dir_);
    }
    // The exit code once sipp has ended; none while it runs.
    std::optional<int> exit_code() {
        if (exited_) return code_;
        int status = 0;
        if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
            exited_ = true;
            code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
            return code_;
        }
        return std::nullopt;
    }
    std::string errors() const {
        std::ifstream in(dir_ + "/errors.log");
        std::string text(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>{});
        std::ifstream out(dir_ + "/out.log");
        return text + std::string(std::istreambuf_iterator<char>(out), std::istreambuf_iterator<char>{});
    }

private:
    std::string dir_;
    pid_t pid_ = -1;
    bool exited_ = false;
    int code_ = -1;
};

struct Sent {
    std::int64_t at_ms = 0;
    std::string text;
};

// One endpoint, one UDP socket, the wall clock.
struct Harness {
    lb::Socket socket = lb::udp_socket();
    SocketAddress local = socket.local();
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    Endpoint ep = make();
    std::vector<Sent> sent;
    std::vector<EndpointEvent> seen;
    std::function<void(Harness&, const EndpointEvent&)> on_event;

    static Endpoint make() {
        EndpointConfig config;
        config.timers.t1 = Duration::from_millis(kT1Ms);
        config.timers.t2 = Duration::from_millis(8 * kT1Ms);
        config.timers.t4 = Duration::from_millis(10 * kT1Ms);
        std::array<std::uint8_t, 32> entropy{};
        entropy[0] = static_cast<std::uint8_t>(::getpid());
        return std::move(*Endpoint::create(config, entropy));
    }
    Harness() { EXPECT_TRUE(ep.receive(input::Bound{local, std::nullopt, 0, Protocol::Udp}, now())); }

    std::int64_t elapsed_ms() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    }
    Instant now() const { return Instant::from_millis(1000 + static_cast<std::uint64_t>(elapsed_ms())); }

    void flush() {
        while (auto q = ep.pop_transmit()) {
            sent.push_back({elapsed_ms(), std::string(q->text())});
            lb::send_to(socket, q->address, ByteView(q->bytes->data(), q->bytes->size()));
        }
        while (auto e = ep.pop_event()) {
            if (on_event) on_event(*this, *e);
            seen.push_back(std::move(*e));
        }
        while (auto q = ep.pop_transmit()) {
            sent.push_back({elapsed_ms(), std::string(q->text())});
            lb::send_to(socket, q->address, ByteView(q->bytes->data(), q->bytes->size()));
        }
    }

    // Runs until `done` holds or `limit_ms` of wall time have passed.
    void run(std::int64_t limit_ms, const std::function<bool()>& done) {
        const std::int64_t until = elapsed_ms() + limit_ms;
        while (elapsed_ms() < until && !done()) {
            int wait = 10;
            if (auto due = ep.next_deadline()) {
                const auto left = static_cast<std::int64_t>(due->millis()) - static_cast<std::int64_t>(now().millis());
                wait = static_cast<int>(std::clamp<std::int64_t>(left, 0, 10));
            }
            sockaddr_in from{};
            if (socket.readable(wait)) {
                std::vector<std::uint8_t> buf(65536);
                socklen_t n = sizeof from;
                const ssize_t got =
                    ::recvfrom(socket.fd(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &n);
                if (got > 0) {
                    (void)ep.receive(input::Datagram{lb::from_sockaddr(from), local,
                                                     ByteView(buf.data(), static_cast<std::size_t>(got)), 0},
                                     now());
                }
            }
            if (auto due = ep.next_deadline(); due && *due <= now()) ep.handle_timeout(now());
            flush();
        }
    }

    std::vector<std::int64_t> times_of(std::string_view prefix) const {
        std::vector<std::int64_t> out;
        for (const Sent& s : sent) {
            if (s.text.rfind(prefix, 0) == 0) out.push_back(s.at_ms);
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
};

// Answers an incoming INVITE through its transaction.
void answer_invite(Harness& h, const event::IncomingInvite& invite, std::uint16_t status) {
    const TransactionId id{TransactionId::Kind::InviteServer, invite.transaction};
    const auto* t = h.ep.invite_server(invite.transaction);
    if (!t) return;
    auto response = builder::write_response_for(invite.request, builder::ResponseSpec(message::StatusCode{status}),
                                                h.ep.local_tag(id));
    if (response) h.ep.server_respond(id, *response, t->destination);
}

builder::RequestSpec spec_to(std::string_view method, const SocketAddress& peer, const SocketAddress& local) {
    const std::string target = "sip:service@" + peer.to_string();
    auto spec = builder::request_new(*message::parse_method(method), *uri::parse_owned(target), 0, peer);
    spec = builder::request_with_to(std::move(spec), "<" + target + ">");
    spec = builder::request_with_from(std::move(spec), "<sip:brenvo@" + local.to_string() + ">");
    return builder::request_with_contact(std::move(spec), "<sip:brenvo@" + local.to_string() + ">");
}

// The ideal send times of a retransmitted request and how far off each may be.
void expect_schedule(const std::vector<std::int64_t>& got, const std::vector<std::int64_t>& ideal) {
    ASSERT_EQ(got.size(), ideal.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_NEAR(static_cast<double>(got[i] - got[0]), static_cast<double>(ideal[i]), 40.0) << "send " << i;
    }
}

constexpr const char* kUacHeaders = R"(      From: sipp <sip:sipp@[local_ip]:[local_port]>;tag=[pid]-[call_number]
      To: <sip:brenvo@[remote_ip]:[remote_port]>
      Call-ID: [call_id]
)";

std::string uac_invite() {
    return std::string(R"(  <send retrans="500">
    <![CDATA[
      INVITE sip:brenvo@[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
)") + kUacHeaders +
           R"(      CSeq: 1 INVITE
      Contact: <sip:sipp@[local_ip]:[local_port]>
      Max-Forwards: 70
      Content-Length: 0

    ]]>
  </send>
)";
}

constexpr const char* kFailureAck = R"(  <send>
    <![CDATA[
      ACK sip:brenvo@[remote_ip]:[remote_port] SIP/2.0
      [last_Via:]
      From: sipp <sip:sipp@[local_ip]:[local_port]>;tag=[pid]-[call_number]
      [last_To:]
      Call-ID: [call_id]
      CSeq: 1 ACK
      Max-Forwards: 70
      Content-Length: 0

    ]]>
  </send>
)";

bool have_sipp() { return std::string(BRENVO_SIPP).size() > 0; }

TEST(SippEndpoint, BusyAnswerAndItsAck) {
    if (!have_sipp()) GTEST_SKIP() << "sipp is not installed";
    Harness h;
    h.on_event = [](Harness& self, const EndpointEvent& e) {
        if (const auto* invite = std::get_if<event::IncomingInvite>(&e)) answer_invite(self, *invite, 486);
    };
    const std::string xml = "<?xml version=\"1.0\"?>\n<scenario name=\"busy\">\n" + uac_invite() +
                            "  <recv response=\"100\" optional=\"true\"/>\n  <recv response=\"486\"/>\n" + kFailureAck +
                            "</scenario>\n";
    Sipp sipp(xml, "busy", lb::free_port(), h.local);
    h.run(8000, [&] { return sipp.exit_code().has_value(); });
    // Let the ACK arrive and settle the transaction.
    h.run(300, [] { return false; });
    ASSERT_EQ(sipp.exit_code(), 0) << sipp.errors();
    EXPECT_EQ(h.times_of("SIP/2.0 486").size(), 1u);
    // The ACK moved the transaction to Confirmed: no 486 was resent after it, and T4 ends it.
    h.run(12 * kT1Ms, [] { return false; });
    EXPECT_EQ(h.ep.live_server_transactions(), 0u);
}

TEST(SippEndpoint, CancelGets200And487) {
    if (!have_sipp()) GTEST_SKIP() << "sipp is not installed";
    Harness h;
    const std::string cancel = std::string(R"(  <pause milliseconds="200"/>
  <send>
    <![CDATA[
      CANCEL sip:brenvo@[remote_ip]:[remote_port] SIP/2.0
      [last_Via:]
)") + kUacHeaders + R"(      CSeq: 1 CANCEL
      Max-Forwards: 70
      Content-Length: 0

    ]]>
  </send>
)";
    const std::string xml = "<?xml version=\"1.0\"?>\n<scenario name=\"cancel\">\n" + uac_invite() +
                            "  <recv response=\"100\"/>\n" + cancel +
                            "  <recv response=\"200\"/>\n  <recv response=\"487\"/>\n" + kFailureAck + "</scenario>\n";
    Sipp sipp(xml, "cancel", lb::free_port(), h.local);
    h.run(8000, [&] { return sipp.exit_code().has_value(); });
    ASSERT_EQ(sipp.exit_code(), 0) << sipp.errors();
    ASSERT_NE(h.find<event::IncomingInvite>(), nullptr);
    ASSERT_NE(h.find<event::IncomingCancel>(), nullptr);
    EXPECT_EQ(h.times_of("SIP/2.0 200").size(), 1u);
    EXPECT_GE(h.times_of("SIP/2.0 487").size(), 1u);
}

// sipp takes the request and never answers; our retransmissions and time-out are measured on the wire side.
std::string silent_uas(std::string_view method) {
    return "<?xml version=\"1.0\"?>\n<scenario name=\"silent\">\n  <recv request=\"" + std::string(method) +
           "\"/>\n  <pause milliseconds=\"" + std::to_string(70 * kT1Ms) + "\"/>\n</scenario>\n";
}

TEST(SippEndpoint, IgnoredInviteIsResentThenTimerBEndsIt) {
    if (!have_sipp()) GTEST_SKIP() << "sipp is not installed";
    Harness h;
    const std::uint16_t port = lb::free_port();
    Sipp sipp(silent_uas("INVITE"), "ignored_invite", port, std::nullopt);
    h.run(300, [] { return false; });  // let sipp bind
    const SocketAddress peer(IpAddress::v4(127, 0, 0, 1), port);
    auto sent = h.ep.send_invite(spec_to("INVITE", peer, h.local), h.now());
    ASSERT_TRUE(sent) << sent.error().message();
    h.flush();
    h.run(80 * kT1Ms, [&] { return h.find<event::Failed>() != nullptr; });
    const auto* failed = h.find<event::Failed>();
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->reason, FailureReason::Timeout);
    const auto times = h.times_of("INVITE ");
    expect_schedule(times, {0, kT1Ms, 3 * kT1Ms, 7 * kT1Ms, 15 * kT1Ms, 31 * kT1Ms, 63 * kT1Ms});
    h.run(10000, [&] { return sipp.exit_code().has_value(); });
    EXPECT_EQ(sipp.exit_code(), 0) << sipp.errors();
}

TEST(SippEndpoint, IgnoredOptionsFollowsTimersEAndF) {
    if (!have_sipp()) GTEST_SKIP() << "sipp is not installed";
    Harness h;
    const std::uint16_t port = lb::free_port();
    Sipp sipp(silent_uas("OPTIONS"), "ignored_options", port, std::nullopt);
    h.run(300, [] { return false; });
    const SocketAddress peer(IpAddress::v4(127, 0, 0, 1), port);
    const auto start = h.elapsed_ms();
    auto sent = h.ep.send_request(spec_to("OPTIONS", peer, h.local), h.now());
    ASSERT_TRUE(sent) << sent.error().message();
    h.flush();
    h.run(80 * kT1Ms, [&] { return h.find<event::RequestFailed>() != nullptr; });
    ASSERT_NE(h.find<event::RequestFailed>(), nullptr);
    EXPECT_NEAR(static_cast<double>(h.elapsed_ms() - start), 64.0 * kT1Ms, 60.0);
    // E doubles from T1 up to T2 (8*T1), then stays at T2, until F at 64*T1.
    std::vector<std::int64_t> ideal = {0, 1, 3, 7, 15, 23, 31, 39, 47, 55, 63};
    for (auto& v : ideal) v *= kT1Ms;
    expect_schedule(h.times_of("OPTIONS "), ideal);
    h.run(10000, [&] { return sipp.exit_code().has_value(); });
    EXPECT_EQ(sipp.exit_code(), 0) << sipp.errors();
}

TEST(SippEndpoint, OutgoingInviteRefusedWith486IsAcknowledged) {
    if (!have_sipp()) GTEST_SKIP() << "sipp is not installed";
    Harness h;
    const std::uint16_t port = lb::free_port();
    const std::string xml = R"(<?xml version="1.0"?>
<scenario name="refuse">
  <recv request="INVITE"/>
  <send>
    <![CDATA[
      SIP/2.0 486 Busy Here
      [last_Via:]
      [last_From:]
      [last_To:];tag=[pid]SIPpTag[call_number]
      [last_Call-ID:]
      [last_CSeq:]
      Content-Length: 0

    ]]>
  </send>
  <recv request="ACK"/>
</scenario>
)";
    Sipp sipp(xml, "refuse", port, std::nullopt);
    h.run(300, [] { return false; });
    const SocketAddress peer(IpAddress::v4(127, 0, 0, 1), port);
    auto sent = h.ep.send_invite(spec_to("INVITE", peer, h.local), h.now());
    ASSERT_TRUE(sent) << sent.error().message();
    h.flush();
    h.run(8000, [&] { return sipp.exit_code().has_value(); });
    ASSERT_EQ(sipp.exit_code(), 0) << sipp.errors();
    const auto* failed = h.find<event::Failed>();
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->status, 486);
    EXPECT_EQ(failed->reason, FailureReason::Refused);
    EXPECT_EQ(h.times_of("ACK ").size(), 1u);
}

TEST(SippEndpoint, ReliableProvisionalIsPrackedWithTheRightRAck) {
    if (!have_sipp()) GTEST_SKIP() << "sipp is not installed";
    Harness h;
    SlotHandle offered;
    h.on_event = [&offered](Harness& self, const EndpointEvent& e) {
        if (const auto* invite = std::get_if<event::IncomingInvite>(&e)) {
            offered = invite->transaction;
            builder::ResponseSpec progress(message::StatusCode{183});
            progress.contact = "<sip:brenvo@" + self.local.to_string() + ">";
            EXPECT_TRUE(self.ep.send_reliable(invite->transaction, progress, self.now()));
        } else if (const auto* prack = std::get_if<event::IncomingPrack>(&e)) {
            EXPECT_TRUE(self.ep.answer_prack(prack->transaction, prack->provisional,
                                             builder::ResponseSpec(message::StatusCode{200}), self.now()));
            EXPECT_TRUE(self.ep.respond_invite(offered, builder::ResponseSpec(message::StatusCode{486}), self.now()));
        }
    };
    std::string invite = uac_invite();
    invite.replace(invite.find("      Max-Forwards"), 0, "      Supported: 100rel\n");
    const std::string xml = "<?xml version=\"1.0\"?>\n<scenario name=\"prack\">\n" + invite + R"(  <recv response="100" optional="true"/>
  <recv response="183">
    <action>
      <ereg regexp="[0-9]+" search_in="hdr" header="RSeq:" assign_to="rseq"/>
    </action>
  </recv>
  <send>
    <![CDATA[
      PRACK sip:brenvo@[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: sipp <sip:sipp@[local_ip]:[local_port]>;tag=[pid]-[call_number]
      [last_To:]
      Call-ID: [call_id]
      CSeq: 2 PRACK
      RAck: [$rseq] 1 INVITE
      Max-Forwards: 70
      Content-Length: 0

    ]]>
  </send>
  <recv response="200"/>
  <recv response="486"/>
)" + kFailureAck + "</scenario>\n";
    Sipp sipp(xml, "prack", lb::free_port(), h.local);
    h.run(8000, [&] { return sipp.exit_code().has_value(); });
    ASSERT_EQ(sipp.exit_code(), 0) << sipp.errors();
    ASSERT_NE(h.find<event::IncomingPrack>(), nullptr);
    const auto provisional = h.times_of("SIP/2.0 183");
    ASSERT_GE(provisional.size(), 1u);
    bool has_rseq = false;
    for (const Sent& s : h.sent) {
        if (s.text.rfind("SIP/2.0 183", 0) == 0) has_rseq = s.text.find("\r\nRSeq: ") != std::string::npos;
    }
    EXPECT_TRUE(has_rseq);
}

}  // namespace
}  // namespace brenvo::endpoint
