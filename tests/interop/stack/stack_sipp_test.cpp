// sipp as the far end of a stack whose every byte the test moves: datagrams
// from the test's socket go in through brenvo_stack_receive_datagram, and
// every write the stack has comes out through brenvo_stack_poll_transmit and
// leaves from the same socket. sipp calls the stack (a request the endpoint
// refuses) and answers it (a MESSAGE the stack sends); tshark reads what went
// on the wire and finds nothing of ours malformed.

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>
#include <thread>

#include <gtest/gtest.h>

#include "../sip_harness.h"
#include "brenvo.h"
#include "stack_config.h"

namespace {

namespace sh = brenvo::test::sip;
namespace lb = brenvo::test::loopback;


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

// A stack on a loopback socket the test owns, and the loop that moves its bytes.
class SippStack {
public:
    SippStack() : socket_(::socket(AF_INET, SOCK_DGRAM, 0)) {
        port = sh::free_port();
        local = brenvo::SocketAddress(brenvo::IpAddress::v4(127, 0, 0, 1), port);
        sockaddr_in bound = lb::to_sockaddr(local);
        bound_ = ::bind(socket_.fd(), reinterpret_cast<sockaddr*>(&bound), sizeof bound) == 0;
        const BrenvoEventCallback on_event = [](const brenvo_event_t* e, void* user) {
            auto* self = static_cast<SippStack*>(user);
            self->events.push_back(*e);
            if (e->kind == BRENVO_EVENT_KIND_MESSAGE_SENT) self->message_status = e->payload.message.status_code;
        };
        bind_text_ = local.to_string();
        brenvo_stack_config_t c = brenvo::test::udp_stack_config(bind_text_, on_event, this, kSippEntropy, kSippSeed);
        created_ = brenvo_stack_create(&c, &stack) == BRENVO_STATUS_OK;
    }
    ~SippStack() {
        if (created_) (void)brenvo_stack_destroy(stack);
    }
    bool ready() const { return bound_ && created_; }

    std::uint64_t now_ms() const {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count());
    }

    // Carries datagrams both ways until `done` or 12 s; the first write
    // buffer is 1000 bytes and grows when the stack says a write needs more.
    void run(const std::function<bool()>& done) {
        std::vector<std::uint8_t> datagram(65535);
        while (!done() && now_ms() < 12000) {
            sockaddr_in from{};
            socklen_t from_len = sizeof from;
            timeval wait{0, 20000};
            ::setsockopt(socket_.fd(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
            const ssize_t n = ::recvfrom(socket_.fd(), datagram.data(), datagram.size(), 0,
                                         reinterpret_cast<sockaddr*>(&from), &from_len);
            if (n > 0) {
                const std::string source = lb::from_sockaddr(from).to_string();
                ASSERT_EQ(brenvo_stack_receive_datagram(stack, 0, datagram.data(), static_cast<size_t>(n),
                                                        source.data(), source.size(), nullptr, 0, now_ms()),
                          BRENVO_STATUS_OK);
            }
            ASSERT_EQ(brenvo_stack_poll(stack, now_ms(), nullptr), BRENVO_STATUS_OK);
            for (;;) {
                char destination[BRENVO_ADDRESS_BYTES];
                brenvo_transmit_t t{};
                t.size = sizeof t;
                t.data = out_.data();
                t.capacity = out_.size();
                t.destination = destination;
                t.destination_capacity = sizeof destination;
                const BrenvoStatus st = brenvo_stack_poll_transmit(stack, &t);
                if (st == BRENVO_STATUS_BUFFER_TOO_SMALL) {
                    ++too_small;
                    out_.resize(t.len);  // the same write comes out whole next call
                    continue;
                }
                ASSERT_EQ(st, BRENVO_STATUS_OK);
                if (t.len == 0) break;
                auto to = brenvo::SocketAddress::parse(std::string_view(destination, t.destination_len));
                ASSERT_TRUE(to);
                sockaddr_in peer = lb::to_sockaddr(*to);
                ASSERT_EQ(::sendto(socket_.fd(), out_.data(), t.len, 0, reinterpret_cast<sockaddr*>(&peer),
                                   sizeof peer),
                          static_cast<ssize_t>(t.len));
                ++sent;
            }
        }
    }

    BrenvoHandle stack = 0;
    std::uint16_t port = 0;
    brenvo::SocketAddress local;
    std::vector<brenvo_event_t> events;  // records only: their pointers are gone after the callback
    std::uint32_t message_status = 0;
    std::size_t too_small = 0, sent = 0;

private:
    lb::Socket socket_;
    std::string bind_text_;
    bool bound_ = false, created_ = false;
    std::vector<std::uint8_t> out_ = std::vector<std::uint8_t>(1000);
    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// What tshark read as SIP. The socket loop saw the exchange happen, so a
// capture holding no frame at all missed it: the wire check is skipped with
// tshark's own words rather than failed.
std::vector<std::pair<double, std::string>> wire_lines(sh::LoopbackCapture& capture, bool& missed) {
    auto lines = capture.sip_messages();
    const std::string frames = capture.frame_summary();
    missed = lines.empty() && frames.find_first_not_of(" \n") == std::string::npos;
    if (!missed && lines.empty()) ADD_FAILURE() << "tshark read no SIP in:\n" << frames << capture.log();
    return lines;
}

// Frames from `port` that tshark marks malformed or warns about, by number.
std::string flagged_frames(sh::LoopbackCapture& capture, std::uint16_t port) {
    return capture.frames_matching("udp.srcport == " + std::to_string(port) +
                                   " && (_ws.malformed || _ws.expert.severity >= warning)");
}

TEST(StackSipp, MalformedRequestIsAnsweredThroughPollTransmit) {
    if (sh::sipp_program().empty()) GTEST_SKIP() << "sipp is not installed";
    SippStack s;
    ASSERT_TRUE(s.ready());
    const std::uint16_t sipp_port = sh::free_port();
    std::string why;
    auto capture = sh::LoopbackCapture::start("stack_sipp", "udp port " + std::to_string(s.port), why);
    sh::Sipp sipp("stack_no_cseq", sh::Sipp::Options(stack_sipp_scenario(), sipp_port, brenvo::transport::Protocol::Udp, s.local));
    ASSERT_TRUE(sipp.started());
    s.run([&] { return sipp.exit_code().has_value(); });
    EXPECT_EQ(sipp.wait(3000), 0) << sipp.errors();
    EXPECT_EQ(s.sent, 1u);
    EXPECT_EQ(s.too_small, 1u);
    if (capture) {
        bool missed = false;
        auto lines = wire_lines(*capture, missed);
        if (missed) GTEST_SKIP() << "the capture saw no frame: " << capture->log();
        ASSERT_EQ(lines.size(), 2u) << capture->frame_summary();
        EXPECT_EQ(lines[1].second.rfind("SIP/2.0 400", 0), 0u) << lines[1].second;
        EXPECT_EQ(flagged_frames(*capture, s.port), "");
    }
}

// The stack sends a MESSAGE to sipp, which answers 200; the send's event
// carries the status, and what the stack wrote is well formed on the wire.
TEST(StackSipp, MessageToSippIsAnsweredAndReported) {
    if (sh::sipp_program().empty()) GTEST_SKIP() << "sipp is not installed";
    SippStack s;
    ASSERT_TRUE(s.ready());
    const std::uint16_t sipp_port = sh::free_port();
    const std::string sipp_address = "127.0.0.1:" + std::to_string(sipp_port);
    std::string why;
    auto capture = sh::LoopbackCapture::start("stack_sipp_message", "udp port " + std::to_string(s.port), why);
    sh::Sipp sipp("stack_message",
                  sh::Sipp::Options(sh::sipp_scenario("message_uas", "  <recv request=\"MESSAGE\"/>\n" +
                                                                         sh::sipp_reply("200 OK")),
                                    sipp_port, brenvo::transport::Protocol::Udp));
    ASSERT_TRUE(sipp.started());
    ASSERT_TRUE(sh::wait_udp_bound(sipp_port)) << "sipp did not bind its port";

    const std::string aor = "sip:stack@" + s.local.to_string();
    brenvo_account_config_t a{};
    a.size = sizeof a;
    a.aor = aor.data();
    a.aor_len = aor.size();
    a.contact = aor.data();
    a.contact_len = aor.size();
    a.registrar_address = sipp_address.data();
    a.registrar_address_len = sipp_address.size();
    BrenvoHandle account = 0;
    ASSERT_EQ(brenvo_account_add(s.stack, &a, &account), BRENVO_STATUS_OK);
    const std::string target = "sip:sipp@" + sipp_address;
    const std::string type = "text/plain";
    const std::string text = "hello from the stack";
    BrenvoHandle message = 0;
    ASSERT_EQ(brenvo_account_message(s.stack, account, target.data(), target.size(), type.data(), type.size(),
                                     reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), &message,
                                     s.now_ms()),
              BRENVO_STATUS_OK);
    s.run([&] { return s.message_status != 0; });
    EXPECT_EQ(s.message_status, 200u);
    EXPECT_EQ(sipp.wait(5000), 0) << sipp.errors();
    if (capture) {
        bool missed = false;
        auto lines = wire_lines(*capture, missed);
        if (missed) GTEST_SKIP() << "the capture saw no frame: " << capture->log();
        ASSERT_GE(lines.size(), 2u) << capture->frame_summary();
        EXPECT_EQ(lines[0].second.rfind("MESSAGE sip:sipp@", 0), 0u) << lines[0].second;
        EXPECT_EQ(flagged_frames(*capture, s.port), "");
    }
}

}  // namespace
