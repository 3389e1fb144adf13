// sipp as a registrar that challenges a REGISTER and checks our answers with
// <verifyauth>: the answer to the challenge (a resend with credentials built by
// the credential cache) and one preemptive request after it that must carry
// the next nonce count. qop=auth, auth-int only (answered without qop) and no
// qop; WWW-Authenticate and Proxy-Authenticate; UDP and TCP.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/auth/cache.h"
#include "core/message/framing.h"
#include "core/message/header_grammar.h"
#include "core/message/parser.h"
#include "core/message/request.h"
#include "core/message/typed.h"

namespace brenvo::auth {
namespace {

using message::RawMessage;
using transport::Protocol;

// sipp in the background, output dropped; killed when dropped if still running.
class Sipp {
public:
    explicit Sipp(const std::vector<std::string>& argv) {
        pid_ = fork();
        if (pid_ == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
    }
    ~Sipp() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Sipp(const Sipp&) = delete;
    Sipp& operator=(const Sipp&) = delete;

    // The exit status, or -1 when it has not ended within the time.
    int wait_exit(std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
};

// One socket to sipp, datagram or stream, with whole messages in and out.
class Link {
public:
    Link(Protocol protocol, std::uint16_t port) : protocol_(protocol) {
        peer_.sin_family = AF_INET;
        peer_.sin_port = htons(port);
        peer_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < until) {
            fd_ = ::socket(AF_INET, protocol == Protocol::Udp ? SOCK_DGRAM : SOCK_STREAM, 0);
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
            if (::connect(fd_, reinterpret_cast<sockaddr*>(&peer_), sizeof peer_) == 0) break;
            ::close(fd_);
            fd_ = -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));  // sipp still starting
        }
        if (fd_ >= 0) {
            socklen_t len = sizeof local_;
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local_), &len);
        }
    }
    ~Link() {
        if (fd_ >= 0) ::close(fd_);
    }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    bool ok() const noexcept { return fd_ >= 0; }
    std::uint16_t local_port() const noexcept { return ntohs(local_.sin_port); }

    // Sends the request and waits for a response; a datagram is resent while sipp is starting.
    std::optional<RawMessage> exchange(const RawMessage& request) {
        for (int attempt = 0; attempt < (protocol_ == Protocol::Udp ? 20 : 1); ++attempt) {
            const auto bytes = request.bytes();
            if (::send(fd_, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size())) {
                if (auto r = receive(std::chrono::milliseconds(protocol_ == Protocol::Udp ? 250 : 5000))) return r;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));  // refused: sipp not bound yet
        }
        return std::nullopt;
    }

private:
    std::optional<RawMessage> receive(std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (protocol_ != Protocol::Udp) {
                auto item = message::stream_next(stream_, false);
                if (auto* m = std::get_if<message::StreamMessage>(&item)) return message::to_shared(m->message);
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            std::uint8_t buf[65536];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return std::nullopt;
            if (protocol_ == Protocol::Udp) {
                std::vector<message::HeaderSpan> spans;
                auto m = message::parse(ByteView(buf, static_cast<std::size_t>(n)), spans);
                if (m) return message::to_shared(*m);
                continue;
            }
            (void)message::stream_append(stream_, ByteView(buf, static_cast<std::size_t>(n)));
        }
        return std::nullopt;
    }

    Protocol protocol_;
    int fd_ = -1;
    sockaddr_in peer_{};
    sockaddr_in local_{};
    message::StreamBuffer stream_;
};

// The scenario with the challenge filled in, in a file removed when dropped.
class Scenario {
public:
    Scenario(int status, std::string_view header, std::string_view qop) {
        std::ifstream in(BRENVO_AUTH_SCENARIO);
        std::stringstream s;
        s << in.rdbuf();
        std::string text = s.str();
        for (const auto& [from, to] : {std::pair<std::string, std::string>{"@STATUS@", std::to_string(status)},
                                       {"@HEADER@", std::string(header)}, {"@QOP@", std::string(qop)}}) {
            for (auto at = text.find(from); at != std::string::npos; at = text.find(from)) text.replace(at, from.size(), to);
        }
        char name[] = "/tmp/brenvo-auth-XXXXXX";
        const int fd = mkstemp(name);
        if (fd < 0) return;
        path_ = name;
        const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::close(fd);
        if (!written) path_.clear();
    }
    ~Scenario() {
        if (!path_.empty()) std::remove(path_.c_str());
    }
    Scenario(const Scenario&) = delete;
    Scenario& operator=(const Scenario&) = delete;
    const std::string& path() const noexcept { return path_; }

private:
    std::string path_;
};

struct Case {
    const char* name;
    Protocol protocol;
    int status;
    const char* qop;  // appended to the challenge
    bool qop_answered;
    int slot;  // which of this process's ports sipp listens on
    bool wrong_password = false;  // shows that sipp's check refuses a bad answer
};

class SippVerifyAuth : public ::testing::TestWithParam<Case> {};

std::uint16_t port_for(int index) {
    return static_cast<std::uint16_t>(21000 + (getpid() % 3000) * 8 + index);
}

std::string via(Protocol protocol, std::uint16_t local_port, int n) {
    return fmt::format("SIP/2.0/{} 127.0.0.1:{};branch=z9hG4bKauth{}x{}", transport::protocol_name(protocol), local_port,
                       getpid(), n);
}

std::string credentials_of(const RawMessage& m, bool proxy) {
    const auto v = message::header_value(m, proxy ? message::HeaderName::Tag::ProxyAuthorization
                                                  : message::HeaderName::Tag::Authorization);
    return v ? std::string(*v) : std::string();
}

std::string param(const std::string& credentials, std::string_view name) {
    const auto c = message::header::parse_challenge(credentials);
    if (!c) return {};
    const auto raw = message::header::auth_param(c->params, name);
    return raw ? message::header::unquote(*raw).into_string() : std::string();
}

TEST_P(SippVerifyAuth, AnswerAndPreemptiveRequestVerify) {
    const std::string sipp = BRENVO_SIPP;
    if (sipp.empty()) GTEST_SKIP() << "sipp is not installed";
    const Case& c = GetParam();
    const bool proxy = c.status == 407;
    const std::uint16_t port = port_for(c.slot);
    const Scenario scenario(c.status, proxy ? "Proxy-Authenticate" : "WWW-Authenticate", c.qop);
    ASSERT_FALSE(scenario.path().empty());
    Sipp uas({sipp, "-sf", scenario.path(), "-i", "127.0.0.1", "-p", std::to_string(port), "-t",
              c.protocol == Protocol::Udp ? "u1" : "t1", "-m", "1", "-timeout", "8s", "-timeout_error", "-nostdin"});
    Link link(c.protocol, port);
    ASSERT_TRUE(link.ok()) << "no connection to sipp on port " << port;
    const std::string lport = std::to_string(link.local_port());
    const std::string call_id = fmt::format("auth-{}-{}@127.0.0.1", getpid(), port);
    const std::string text =
        fmt::format("REGISTER sip:127.0.0.1:{} SIP/2.0\r\nVia: {}\r\nFrom: <sip:alice@sipp.example>;tag=a{}\r\n"
                    "To: <sip:alice@sipp.example>\r\nCall-ID: {}\r\nCSeq: 1 REGISTER\r\nMax-Forwards: 70\r\n"
                    "Contact: <sip:alice@127.0.0.1:{}>\r\nContent-Length: 0\r\n\r\n",
                    port, via(c.protocol, link.local_port(), 1), getpid(), call_id, lport);
    std::vector<message::HeaderSpan> spans;
    const RawMessage first = message::to_shared(*message::parse(as_bytes(text), spans));

    AuthState state;
    const auto creds =
        password_credentials(1, "alice", as_bytes(std::string_view(c.wrong_password ? "Secret" : "secret")));
    const endpoint::Destination destination{*SocketAddress::parse(fmt::format("127.0.0.1:{}", port)), std::nullopt, 1,
                                            c.protocol};
    const TransactionId t1{TransactionId::Kind::NonInviteClient, {1, 0}};
    const TransactionId t2{TransactionId::Kind::NonInviteClient, {2, 0}};

    const auto challenge = link.exchange(first);
    ASSERT_TRUE(challenge) << "no challenge from sipp";
    ASSERT_EQ(challenge->response()->code.value, c.status);
    const auto events =
        handle_challenge(state, t1, *challenge, first, destination, std::nullopt, "5d1a6b0c9e2f47a8b3c4d5e6f7a8b9c0");
    ASSERT_TRUE(events);
    ASSERT_EQ(events->size(), 1u);
    EXPECT_EQ(std::get<ChallengedInfo>(events->front()).proxy, proxy);

    auto entry = state.cache.take_pending(t1);
    ASSERT_TRUE(entry);
    const auto plan = plan_resend(state, *entry, creds, c.protocol);
    ASSERT_TRUE(plan.has_value());
    const auto second = builder::rebuild_with_body(entry->request, via(c.protocol, link.local_port(), 2),
                                                   *stored_next_cseq(*entry), plan->credentials.lines);
    ASSERT_TRUE(second.has_value());
    const std::string answer = credentials_of(*second, proxy);
    EXPECT_EQ(param(answer, "qop"), c.qop_answered ? "auth" : "");
    const auto ok = link.exchange(*second);
    finish_resend(state, t2, *entry, *plan);
    ASSERT_TRUE(ok) << "no answer to the resend";
    if (c.wrong_password) {
        EXPECT_EQ(ok->response()->code.value, 403);
        EXPECT_NE(uas.wait_exit(std::chrono::seconds(5)), 0);
        return;
    }
    ASSERT_EQ(ok->response()->code.value, 200) << "sipp did not accept " << answer;

    // The next request of the same registration goes out with credentials at once.
    const auto lines = preemptive_credentials(state.store, creds, "sip:alice@sipp.example", destination.address,
                                              *message::parse_method("REGISTER"), first.request_uri_text(), call_id,
                                              c.protocol);
    ASSERT_EQ(lines.lines.size(), 1u);
    const auto third = builder::rebuild_with_body(first, via(c.protocol, link.local_port(), 3), 3, lines.lines);
    ASSERT_TRUE(third.has_value());
    const std::string again = credentials_of(*third, proxy);
    if (c.qop_answered) {
        EXPECT_EQ(param(again, "nc"), "00000002");
    }
    EXPECT_EQ(param(again, "nonce"), param(answer, "nonce"));
    const auto ok2 = link.exchange(*third);
    count_nonces_used(state.store, "sip:alice@sipp.example", destination.address, lines.nonces);
    ASSERT_TRUE(ok2);
    EXPECT_EQ(ok2->response()->code.value, 200) << "sipp did not accept " << again;
    EXPECT_EQ(uas.wait_exit(std::chrono::seconds(5)), 0) << "sipp counted the call as failed";
}

INSTANTIATE_TEST_SUITE_P(
    Sipp, SippVerifyAuth,
    ::testing::Values(Case{"udp_401_auth", Protocol::Udp, 401, ", qop=\"auth\"", true, 0},
                      Case{"udp_401_auth_int_only", Protocol::Udp, 401, ", qop=\"auth-int\"", false, 1},
                      Case{"udp_401_no_qop", Protocol::Udp, 401, "", false, 2},
                      Case{"udp_401_auth_and_auth_int", Protocol::Udp, 401, ", qop=\"auth,auth-int\"", true, 3},
                      Case{"tcp_401_auth", Protocol::Tcp, 401, ", qop=\"auth\"", true, 4},
                      Case{"tcp_401_no_qop", Protocol::Tcp, 401, "", false, 5},
                      Case{"udp_401_wrong_password", Protocol::Udp, 401, ", qop=\"auth\"", true, 6, true}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brenvo::auth
