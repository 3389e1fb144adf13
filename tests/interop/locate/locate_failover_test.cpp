// Failover between two located servers played by sipp: SRV records on dnsmasq
// name 127.0.0.1 (priority 10) and 127.0.0.2 (priority 20); the first server
// answers a MESSAGE with 503, the request is kept as a failover candidate, the
// next target is chosen, and the retry built from the candidate (new branch,
// credentials left out) is accepted by the second server, whose scenario fails
// on any Authorization or Proxy-Authorization line or a branch that is not a
// fresh 32-digit one.
//
// The test plays the application and the user agent around the failover
// records, with one datagram per request (no transaction machine); the
// endpoint's own retry operation is not part of it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>

#include "core/endpoint/identifier.h"
#include "core/locate/failover.h"
#include "core/message/parser.h"
#include "core/message/typed.h"
#include "harness.h"

namespace brenvo::locate {
namespace {

using namespace brenvo::locate::test;

// One UDP socket on 127.0.0.1, as the application's.
class UdpSocket {
public:
    UdpSocket() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
            port_ = ntohs(a.sin_port);
        }
    }
    ~UdpSocket() { ::close(fd_); }
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;
    std::uint16_t port() const { return port_; }

    // Sends and waits for one datagram back, sending again every 500 ms (as
    // Timer E would) for at most three seconds.
    std::optional<std::string> exchange(std::string_view bytes, const SocketAddress& to) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        std::memcpy(&a.sin_addr, to.ip().bytes().data(), 4);
        a.sin_port = htons(to.port());
        for (int attempt = 0; attempt < 6; ++attempt) {
            ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 500) > 0) {
                std::array<char, 4096> buf{};
                const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
                if (n > 0) return std::string(buf.data(), static_cast<std::size_t>(n));
            }
        }
        return std::nullopt;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

message::RawMessage shared_message(std::string_view wire) {
    std::vector<message::HeaderSpan> spans;
    auto parsed = message::parse(as_bytes(wire), spans);
    EXPECT_TRUE(parsed.has_value()) << wire;
    if (!parsed) std::abort();
    return message::to_shared(*parsed);
}

std::unique_ptr<Process> start_sipp(const char* scenario, const char* host, std::uint16_t port) {
    return Process::spawn({BRENVO_SIPP, "-sf", fmt::format("{}/{}", BRENVO_LOCATE_SCENARIOS, scenario), "-i", host,
                           "-p", std::to_string(port), "-m", "1", "-nostdin", "-timeout", "8s", "-timeout_error"},
                          15);
}

TEST(LocateFailover, A503MovesTheRequestToTheNextLocatedServer) {
    const std::string sipp = BRENVO_SIPP;
    if (sipp.empty() || ::access(sipp.c_str(), X_OK) != 0) GTEST_SKIP() << "sipp is not installed";
    const std::uint16_t first_port = free_udp_port("127.0.0.1");
    const std::uint16_t second_port = free_udp_port("127.0.0.2");
    ASSERT_NE(first_port, 0) << "no free port on 127.0.0.1";
    ASSERT_NE(second_port, 0) << "127.0.0.2 is not usable";
    std::string why;
    const auto dns = Dnsmasq::start(
        {
            "--local=/test/",
            fmt::format("--srv-host=_sip._udp.failover.test,first.failover.test,{},10,0", first_port),
            fmt::format("--srv-host=_sip._udp.failover.test,second.failover.test,{},20,0", second_port),
            "--host-record=first.failover.test,127.0.0.1",
            "--host-record=second.failover.test,127.0.0.2",
        },
        why);
    if (!dns) GTEST_SKIP() << why;
    auto busy = start_sipp("busy_503.xml", "127.0.0.1", first_port);
    auto accept = start_sipp("accept_without_credentials.xml", "127.0.0.2", second_port);
    ASSERT_TRUE(busy && accept) << "cannot start sipp";

    DnsClient client(dns->port());
    Locator locator = new_locator("sip:failover.test", Protocol::Udp, false, false, 11);
    locate_with(locator, client);
    ASSERT_NE(locator.located(), nullptr);
    const SocketAddress first(IpAddress::v4(127, 0, 0, 1), first_port);
    const SocketAddress second(IpAddress::v4(127, 0, 0, 2), second_port);
    ASSERT_EQ(locator.located()->addresses, (std::vector<SocketAddress>{first, second}));
    TargetCursor cursor = cursor_for(*locator.located());

    endpoint::Identifier entropy{};
    auto identifiers = endpoint::identifier_generator_from(entropy);
    UdpSocket socket;
    const std::string first_branch = endpoint::new_branch(identifiers);
    const std::string sent_by = fmt::format("127.0.0.1:{}", socket.port());
    const std::string wire = fmt::format(
        "MESSAGE sip:bob@failover.test SIP/2.0\r\n"
        "Via: SIP/2.0/UDP {};branch={};rport\r\n"
        "Max-Forwards: 70\r\n"
        "From: <sip:alice@example.test>;tag=a1\r\n"
        "To: <sip:bob@failover.test>\r\n"
        "Call-ID: failover-1@127.0.0.1\r\n"
        "CSeq: 5 MESSAGE\r\n"
        "Authorization: Digest username=\"alice\", realm=\"first\", nonce=\"n\", uri=\"sip:bob@failover.test\", "
        "response=\"00000000000000000000000000000000\"\r\n"
        "Proxy-Authorization: Digest username=\"alice\", realm=\"proxy\", nonce=\"p\", uri=\"sip:bob@failover.test\", "
        "response=\"00000000000000000000000000000000\"\r\n"
        "Content-Type: text/plain\r\n"
        "Content-Length: 5\r\n\r\n"
        "hello",
        sent_by, first_branch);
    const auto target = current_target(cursor);
    ASSERT_EQ(target, first);
    const auto refused = socket.exchange(wire, *target);
    ASSERT_TRUE(refused.has_value()) << "no answer from the first server";
    const auto refusal = shared_message(*refused);
    ASSERT_FALSE(refusal.is_request());
    const std::uint16_t status = std::get<message::StatusCode>(message::status_or_method(refusal)).value;
    ASSERT_EQ(status, 503);
    ASSERT_TRUE(response_moves_on(status));

    FailoverCandidates candidates;
    const TransactionId transaction{TransactionId::Kind::NonInviteClient, endpoint::SlotHandle{0, 0}};
    ASSERT_TRUE(candidates.record(transaction, shared_message(wire), Destination{first, std::nullopt, 0, Protocol::Udp},
                                  false, false));
    EXPECT_EQ(candidates.info(transaction), (FailoverInfo{first, 0, false, false}));

    const auto next = move_past(cursor, first);
    ASSERT_EQ(next, second);
    auto candidate = candidates.take(transaction);
    ASSERT_TRUE(candidate.has_value());
    ASSERT_TRUE(failover_method(candidate->request).has_value());
    const std::vector<TransportView> transports = {{0, Protocol::Udp, std::nullopt}};
    ASSERT_EQ(failover_transport(candidate->destination, *next, transports), TransportId{0});
    const auto cseq = failover_cseq(candidate->request);
    ASSERT_TRUE(cseq.has_value());
    const std::string retry_branch = endpoint::new_branch(identifiers);
    ASSERT_NE(retry_branch, first_branch);
    const auto retry =
        failover_request(candidate->request, fmt::format("SIP/2.0/UDP {};branch={};rport", sent_by, retry_branch), *cseq);
    ASSERT_TRUE(retry.has_value()) << retry.error().message();
    const std::string retry_wire(reinterpret_cast<const char*>(retry->bytes().data()), retry->bytes().size());

    const auto accepted = socket.exchange(retry_wire, *next);
    ASSERT_TRUE(accepted.has_value()) << "no answer from the second server";
    const auto ok = shared_message(*accepted);
    ASSERT_FALSE(ok.is_request());
    EXPECT_EQ(std::get<message::StatusCode>(message::status_or_method(ok)).value, 200);
    EXPECT_NE(accepted->find(retry_branch), std::string::npos);
    EXPECT_EQ(message::cseq(ok)->number, 5u);

    // Each sipp ends after its one call; a failed check in a scenario exits non-zero.
    EXPECT_EQ(busy->wait(5000), 0) << "the first server's scenario failed";
    EXPECT_EQ(accept->wait(5000), 0) << "the second server refused the retried request";
}

}  // namespace
}  // namespace brenvo::locate
