// sipp as the far end of a stack whose every byte the test moves: datagrams
// from the test's socket go in through brenvo_stack_receive_datagram, and
// every write the stack has comes out through brenvo_stack_poll_transmit and
// leaves from the same socket. The stand-in agent answers nothing by itself,
// so the scenarios are the endpoint's own answers to requests it refuses.

#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "../sip_harness.h"
#include "brenvo.h"

namespace {

namespace sh = brenvo::test::sip;
namespace lb = brenvo::test::loopback;

void stack_sipp_event(const brenvo_event_t*, void*) {}

const std::uint8_t kSippEntropy[32] = {11, 22, 33, 44, 55, 66, 77, 88, 99, 1, 2, 3, 4, 5, 6, 7,
                                       8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23};
const std::uint8_t kSippSeed[32] = {6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6,
                                    6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6};

// A request whose From is no address, which the endpoint answers 400 "Bad From"
// itself; the long Via parameter, echoed in the answer, makes it longer than the
// first buffer the test offers.
std::string stack_sipp_scenario() {
    return sh::sipp_scenario("bad_from", R"(  <send>
    <![CDATA[
      OPTIONS sip:stack@[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch];x=)" + std::string(1100, 'p') + R"(
      From: nobody at all
      To: <sip:stack@[remote_ip]:[remote_port]>
      Call-ID: [call_id]
      CSeq: 1 OPTIONS
      Max-Forwards: 70
      Content-Length: 0

    ]]>
  </send>
  <recv response="400"/>
)");
}

TEST(StackSipp, MalformedRequestIsAnsweredThroughPollTransmit) {
    if (sh::sipp_program().empty()) GTEST_SKIP() << "sipp is not installed";
    const std::uint16_t port = sh::free_port();
    const std::uint16_t sipp_port = sh::free_port();
    ASSERT_NE(port, 0);
    lb::Socket socket(::socket(AF_INET, SOCK_DGRAM, 0));
    const brenvo::SocketAddress local(brenvo::IpAddress::v4(127, 0, 0, 1), port);
    sockaddr_in bound = lb::to_sockaddr(local);
    ASSERT_EQ(::bind(socket.fd(), reinterpret_cast<sockaddr*>(&bound), sizeof bound), 0);

    brenvo_stack_config_t c{};
    c.size = sizeof c;
    c.event_callback = stack_sipp_event;
    c.transport = BRENVO_TRANSPORT_UDP;
    const std::string bind_text = local.to_string();
    c.bind_address = bind_text.data();
    c.bind_address_len = bind_text.size();
    c.entropy = kSippEntropy;
    c.entropy_len = 32;
    c.media_seed = kSippSeed;
    c.media_seed_len = 32;
    BrenvoHandle stack = 0;
    ASSERT_EQ(brenvo_stack_create(&c, &stack), BRENVO_STATUS_OK);

    std::string why;
    auto capture = sh::LoopbackCapture::start("stack_sipp", "udp port " + std::to_string(port), why);
    sh::Sipp sipp("stack_no_cseq", sh::Sipp::Options(stack_sipp_scenario(), sipp_port, brenvo::transport::Protocol::Udp, local));
    ASSERT_TRUE(sipp.started());

    const auto start = std::chrono::steady_clock::now();
    const auto now_ms = [&] {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    };
    std::size_t too_small = 0, sent = 0;
    std::vector<std::uint8_t> datagram(65535);
    std::vector<std::uint8_t> out(1000);
    while (!sipp.exit_code() && now_ms() < 12000) {
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        timeval wait{0, 20000};
        ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        const ssize_t n = ::recvfrom(socket.fd(), datagram.data(), datagram.size(), 0,
                                     reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n > 0) {
            const std::string source = lb::from_sockaddr(from).to_string();
            ASSERT_EQ(brenvo_stack_receive_datagram(stack, 0, datagram.data(), static_cast<size_t>(n), source.data(),
                                                    source.size(), nullptr, 0, now_ms()),
                      BRENVO_STATUS_OK);
        }
        ASSERT_EQ(brenvo_stack_poll(stack, now_ms(), nullptr), BRENVO_STATUS_OK);
        for (;;) {
            char destination[BRENVO_ADDRESS_BYTES];
            brenvo_transmit_t t{};
            t.size = sizeof t;
            t.data = out.data();
            t.capacity = out.size();
            t.destination = destination;
            t.destination_capacity = sizeof destination;
            const BrenvoStatus st = brenvo_stack_poll_transmit(stack, &t);
            if (st == BRENVO_STATUS_BUFFER_TOO_SMALL) {
                ++too_small;
                out.resize(t.len);  // the same write comes out whole next call
                continue;
            }
            ASSERT_EQ(st, BRENVO_STATUS_OK);
            if (t.len == 0) break;
            auto to = brenvo::SocketAddress::parse(std::string_view(destination, t.destination_len));
            ASSERT_TRUE(to);
            sockaddr_in peer = lb::to_sockaddr(*to);
            ASSERT_EQ(::sendto(socket.fd(), out.data(), t.len, 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer),
                      static_cast<ssize_t>(t.len));
            ++sent;
        }
    }
    EXPECT_EQ(sipp.wait(3000), 0) << sipp.errors();
    EXPECT_EQ(sent, 1u);
    EXPECT_EQ(too_small, 1u);
    if (capture) {
        auto lines = capture->sip_messages();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[1].second.rfind("SIP/2.0 400", 0), 0u) << lines[1].second;
    }
    EXPECT_EQ(brenvo_stack_destroy(stack), BRENVO_STATUS_OK);
}

}  // namespace
