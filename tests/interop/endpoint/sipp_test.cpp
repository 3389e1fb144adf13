// The endpoint behind real loopback sockets, driven by the wall clock, against
// sipp playing the far end. T1 is shortened to 50 ms so that a whole 64*T1
// schedule takes 3.2 s. Each scenario ends sipp by itself (-m 1); a sipp still
// running at the end of a test is killed. Retransmission schedules are checked
// on our send times and, when tshark can capture on the loopback interface, on
// the wire as well.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../sip_harness.h"
#include "core/message/typed.h"

namespace brenvo::endpoint {
namespace {

using namespace brenvo::test::sip;
namespace lb = brenvo::test::loopback;

constexpr std::int64_t kT1Ms = 50;

// Answers an incoming INVITE through its transaction.
void answer_invite(Harness& h, const event::IncomingInvite& invite, std::uint16_t status) {
    const TransactionId id{TransactionId::Kind::InviteServer, invite.transaction};
    const auto* t = h.ep().invite_server(invite.transaction);
    if (!t) return;
    auto response = builder::write_response_for(invite.request, builder::ResponseSpec(message::StatusCode{status}),
                                                h.ep().local_tag(id));
    if (response) h.ep().server_respond(id, *response, t->destination);
}

// The wire times (ms, relative to the first) of the captured messages whose first line starts with `prefix`.
std::vector<std::int64_t> wire_times(const std::vector<std::pair<double, std::string>>& captured,
                                     std::string_view prefix) {
    std::vector<std::int64_t> out;
    for (const auto& [at, line] : captured) {
        if (line.rfind(prefix, 0) == 0) out.push_back(static_cast<std::int64_t>(at * 1000.0 + 0.5));
    }
    return out;
}

std::vector<std::int64_t> in_t1(std::vector<std::int64_t> multiples) {
    for (auto& v : multiples) v *= kT1Ms;
    return multiples;
}

constexpr const char* kUacHeaders = R"(      From: sipp <sip:sipp@[local_ip]:[local_port]>;tag=[pid]-[call_number]
      To: <sip:brenvo@[remote_ip]:[remote_port]>
      Call-ID: [call_id]
)";

std::string uac_invite(std::string_view extra_headers = {}) {
    return std::string(R"(  <send retrans="500">
    <![CDATA[
      INVITE sip:brenvo@[remote_ip]:[remote_port];transport=[transport] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
)") + kUacHeaders +
           R"(      CSeq: 1 INVITE
      Contact: <sip:sipp@[local_ip]:[local_port];transport=[transport]>
)" + std::string(extra_headers) +
           R"(      Max-Forwards: 70
      Content-Length: 0

    ]]>
  </send>
)";
}

const std::string kFailureAck = sipp_ack("sipp <sip:sipp@[local_ip]:[local_port]>;tag=[pid]-[call_number]", false);

// sipp calls in over UDP and over TCP (to the harness's listening socket); the
// 486 goes back on the same flow, the ACK settles the transaction and, over
// UDP, no 486 is sent after it.
TEST(SippEndpoint, BusyAnswerAndItsAck) {
    if (!have_sipp()) GTEST_SKIP() << "sipp is not installed";
    for (const Protocol protocol : {Protocol::Udp, Protocol::Tcp}) {
        SCOPED_TRACE(transport::protocol_name(protocol));
        Harness h{HarnessOptions(kT1Ms, std::nullopt, protocol == Protocol::Tcp)};
        h.on_event = [](Harness& self, const EndpointEvent& e) {
            if (const auto* invite = std::get_if<event::IncomingInvite>(&e)) answer_invite(self, *invite, 486);
        };
        const std::string xml = sipp_scenario("busy", uac_invite() + "  <recv response=\"100\" optional=\"true\"/>\n"
                                                                "  <recv response=\"486\"/>\n" +
                                                     kFailureAck + "  <pause milliseconds=\"100\"/>\n");
        Sipp sipp("busy", Sipp::Options(xml, free_port(), protocol, h.local));
        h.run(8000, [&] { return sipp.exit_code().has_value(); });
        ASSERT_EQ(sipp.exit_code(), 0) << sipp.errors();
        const auto busy = h.sent_of("SIP/2.0 486");
        ASSERT_EQ(busy.size(), 1u);
        EXPECT_EQ(busy[0]->transport == Harness::kUdp, protocol == Protocol::Udp);
        EXPECT_NE(header_of(busy[0]->text, "Via").find(protocol == Protocol::Udp ? "SIP/2.0/UDP" : "SIP/2.0/TCP"),
                  std::string::npos);
        // T4 ends the confirmed transaction (at once over TCP).
        h.run(12 * kT1Ms, [&] { return h.ep().live_server_transactions() == 0; });
        EXPECT_EQ(h.ep().live_server_transactions(), 0u);
        EXPECT_EQ(h.sent_of("SIP/2.0 486").size(), 1u);
    }
}

TEST(SippEndpoint, CancelGets200And487) {
    if (!have_sipp()) GTEST_SKIP() << "sipp is not installed";
    Harness h{HarnessOptions(kT1Ms)};
    const std::string cancel = std::string(R"(  <pause milliseconds="200"/>
  <send>
    <![CDATA[
      CANCEL sip:brenvo@[remote_ip]:[remote_port];transport=[transport] SIP/2.0
      [last_Via:]
)") + kUacHeaders + R"(      CSeq: 1 CANCEL
      Max-Forwards: 70
      Content-Length: 0

    ]]>
  </send>
)";
    const std::string xml = sipp_scenario("cancel", uac_invite() + "  <recv response=\"100\"/>\n" + cancel +
                                                   "  <recv response=\"200\"/>\n  <recv response=\"487\"/>\n" +
                                                   kFailureAck);
    Sipp sipp("cancel", Sipp::Options(xml, free_port(), Protocol::Udp, h.local));
    h.run(8000, [&] { return sipp.exit_code().has_value(); });
    ASSERT_EQ(sipp.exit_code(), 0) << sipp.errors();
    ASSERT_NE(h.find<event::IncomingInvite>(), nullptr);
    ASSERT_NE(h.find<event::IncomingCancel>(), nullptr);
    EXPECT_EQ(h.times_of("SIP/2.0 200").size(), 1u);
    EXPECT_GE(h.times_of("SIP/2.0 487").size(), 1u);
}

// sipp takes the request and never answers; our retransmissions and time-out are measured.
std::string silent_uas(std::string_view method) {
    return sipp_scenario("silent", "  <recv request=\"" + std::string(method) + "\"/>\n  <pause milliseconds=\"" +
                                  std::to_string(70 * kT1Ms) + "\"/>\n");
}

struct IgnoredCase {
    const char* method;
    std::vector<std::int64_t> ideal;  // multiples of T1
};

class SippIgnored : public ::testing::TestWithParam<IgnoredCase> {};

// Our request retransmitted to a sipp that never answers: its send times, the
// wire times, and the time-out that ends it.
TEST_P(SippIgnored, RequestFollowsItsTimers) {
    if (!have_sipp()) GTEST_SKIP() << "sipp is not installed";
    const IgnoredCase& c = GetParam();
    std::string capture_missing;
    Harness h{HarnessOptions(kT1Ms)};
    const std::uint16_t port = free_port();
    auto capture = LoopbackCapture::start(std::string("ignored_") + c.method, "udp port " + std::to_string(port),
                                          capture_missing);
    Sipp sipp(std::string("ignored_") + c.method, Sipp::Options(silent_uas(c.method), port));
    h.run(300);  // let sipp bind
    const SocketAddress peer(IpAddress::v4(127, 0, 0, 1), port);
    const bool invite = std::string_view(c.method) == "INVITE";
    const auto start = h.elapsed_ms();
    auto sent = invite ? h.ep().send_invite(request_to(c.method, "service", peer, h.local), h.now())
                       : h.ep().send_request(request_to(c.method, "service", peer, h.local), h.now());
    ASSERT_TRUE(sent) << sent.error().message();
    h.run(80 * kT1Ms, [&] {
        return invite ? h.find<event::Failed>() != nullptr : h.find<event::RequestFailed>() != nullptr;
    });
    EXPECT_NEAR(static_cast<double>(h.elapsed_ms() - start), 64.0 * kT1Ms, 60.0);
    if (invite) {
        const auto* failed = h.find<event::Failed>();
        ASSERT_NE(failed, nullptr);
        EXPECT_EQ(failed->reason, FailureReason::Timeout);
    } else {
        const auto* failed = h.find<event::RequestFailed>();
        ASSERT_NE(failed, nullptr);
        EXPECT_EQ(failed->reason, FailureReason::Timeout);
    }
    const std::string prefix = std::string(c.method) + " ";
    expect_schedule(h.times_of(prefix), in_t1(c.ideal));
    if (capture) expect_schedule(wire_times(capture->sip_messages(), prefix), in_t1(c.ideal), 25.0);
    EXPECT_EQ(sipp.wait(10000), 0) << sipp.errors();
    if (!capture) GTEST_SKIP() << "wire times not checked: " << capture_missing;
}

INSTANTIATE_TEST_SUITE_P(
    SippEndpoint, SippIgnored,
    ::testing::Values(
        // A doubles from T1 without a cap; B ends it at 64*T1.
        IgnoredCase{"INVITE", {0, 1, 3, 7, 15, 31, 63}},
        // E doubles up to T2 (8*T1), then stays at T2; F ends it at 64*T1.
        IgnoredCase{"OPTIONS", {0, 1, 3, 7, 15, 23, 31, 39, 47, 55, 63}}),
    [](const ::testing::TestParamInfo<IgnoredCase>& info) { return std::string(info.param.method); });

// sipp calls and never acknowledges our 200: timer G resends it at T1, 2T1,
// 4T1 ... capped at T2, and at 64*T1 the transaction ends as timed out.
TEST(SippEndpoint, UnacknowledgedAnswerIsResentOnTimerGThenEnds) {
    if (!have_sipp()) GTEST_SKIP() << "sipp is not installed";
    Harness h{HarnessOptions(kT1Ms)};
    h.on_event = [](Harness& self, const EndpointEvent& e) {
        if (const auto* invite = std::get_if<event::IncomingInvite>(&e)) {
            builder::ResponseSpec ok(message::StatusCode{200});
            ok.contact = "<sip:brenvo@" + self.local.to_string() + ">";
            EXPECT_TRUE(self.ep().respond_invite(invite->transaction, ok, self.now()));
        }
    };
    const std::uint16_t port = free_port();
    std::string why;
    auto capture = LoopbackCapture::start("timer_g", "udp port " + std::to_string(port), why);
    const std::string xml =
        sipp_scenario("no_ack", uac_invite() + "  <recv response=\"100\" optional=\"true\"/>\n" +
                                    "  <recv response=\"200\"/>\n" +
                                    "  <pause milliseconds=\"" + std::to_string(70 * kT1Ms) + "\"/>\n");
    Sipp sipp("no_ack", Sipp::Options(xml, port, Protocol::Udp, h.local));
    h.run(8000, [&] { return h.find<event::TransactionTerminated>() != nullptr; });
    const auto* ended = h.find<event::TransactionTerminated>();
    ASSERT_NE(ended, nullptr);
    EXPECT_EQ(ended->transaction.kind, TransactionId::Kind::InviteServer);
    EXPECT_EQ(ended->reason, TransactionEndReason::TimedOut);
    EXPECT_EQ(h.ep().counters().transactions_timed_out, 1u);
    const auto* invite = h.find<event::IncomingInvite>();
    ASSERT_NE(invite, nullptr);
    const std::string call_id(message::header_value(invite->request, message::HeaderName::Tag::CallId).value_or(""));
    const auto* record = diag::find_record(h.ep().recorder(), as_bytes(call_id));
    ASSERT_NE(record, nullptr);
    const auto& entries = diag::record_entries(*record);
    EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [](const diag::DiagnosticEntry& e) {
        return e.kind == diag::DecisionKind::TransactionUnacknowledged;
    }));
    const auto answers = h.times_of("SIP/2.0 200");
    ASSERT_FALSE(answers.empty());
    EXPECT_NEAR(static_cast<double>(h.elapsed_ms() - answers.front()), 64.0 * kT1Ms, 60.0);
    const auto ideal = in_t1({0, 1, 3, 7, 15, 23, 31, 39, 47, 55, 63});
    expect_schedule(answers, ideal);
    // Nothing more once it ended.
    h.run(10 * kT1Ms);
    EXPECT_EQ(h.times_of("SIP/2.0 200").size(), ideal.size());
    EXPECT_EQ(h.ep().live_server_transactions(), 0u);
    if (capture) expect_schedule(wire_times(capture->sip_messages(), "SIP/2.0 200"), ideal, 25.0);
    EXPECT_EQ(sipp.wait(10000), 0) << sipp.errors();
    if (!capture) GTEST_SKIP() << "wire times not checked: " << why;
}

TEST(SippEndpoint, OutgoingInviteRefusedWith486IsAcknowledged) {
    if (!have_sipp()) GTEST_SKIP() << "sipp is not installed";
    Harness h{HarnessOptions(kT1Ms)};
    const std::uint16_t port = free_port();
    const std::string xml = sipp_scenario(
        "refuse", "  <recv request=\"INVITE\"/>\n" + sipp_reply("486 Busy Here") + "  <recv request=\"ACK\"/>\n");
    Sipp sipp("refuse", Sipp::Options(xml, port));
    h.run(300);
    const SocketAddress peer(IpAddress::v4(127, 0, 0, 1), port);
    auto sent = h.ep().send_invite(request_to("INVITE", "service", peer, h.local), h.now());
    ASSERT_TRUE(sent) << sent.error().message();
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
    Harness h{HarnessOptions(kT1Ms)};
    SlotHandle offered;
    h.on_event = [&offered](Harness& self, const EndpointEvent& e) {
        if (const auto* invite = std::get_if<event::IncomingInvite>(&e)) {
            offered = invite->transaction;
            builder::ResponseSpec progress(message::StatusCode{183});
            progress.contact = "<sip:brenvo@" + self.local.to_string() + ">";
            EXPECT_TRUE(self.ep().send_reliable(invite->transaction, progress, self.now()));
        } else if (const auto* prack = std::get_if<event::IncomingPrack>(&e)) {
            EXPECT_TRUE(self.ep().answer_prack(prack->transaction, prack->provisional,
                                               builder::ResponseSpec(message::StatusCode{200}), self.now()));
            EXPECT_TRUE(
                self.ep().respond_invite(offered, builder::ResponseSpec(message::StatusCode{486}), self.now()));
        }
    };
    const std::string xml = sipp_scenario("prack", uac_invite("      Supported: 100rel\n") + R"(
  <recv response="100" optional="true"/>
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
)" + kFailureAck);
    Sipp sipp("prack", Sipp::Options(xml, free_port(), Protocol::Udp, h.local));
    h.run(8000, [&] { return sipp.exit_code().has_value(); });
    ASSERT_EQ(sipp.exit_code(), 0) << sipp.errors();
    ASSERT_NE(h.find<event::IncomingPrack>(), nullptr);
    const auto provisional = h.sent_of("SIP/2.0 183");
    ASSERT_GE(provisional.size(), 1u);
    EXPECT_FALSE(header_of(provisional.back()->text, "RSeq").empty());
}

// Our request over a TCP connection we open to sipp, answered on it; the
// keep-alive pings (CRLFCRLF) go out on the same connection. sipp does not
// answer pings (checked by hand against sipp 3.6.1), so the pong is tested
// below with the test as the far end.
TEST(SippEndpoint, RequestOverTcpWithKeepAlivePings) {
    if (!have_sipp()) GTEST_SKIP() << "sipp is not installed";
    Harness h{HarnessOptions(kT1Ms, Duration::from_millis(150))};
    const std::uint16_t port = free_port();
    const std::string xml = sipp_scenario("tcp_uas", "  <recv request=\"OPTIONS\"/>\n" + sipp_reply("200 OK") +
                                                    "  <pause milliseconds=\"600\"/>\n");
    Sipp sipp("tcp_uas", Sipp::Options(xml, port, Protocol::Tcp));
    const SocketAddress peer(IpAddress::v4(127, 0, 0, 1), port);
    const auto tcp = h.connect_tcp(peer);
    ASSERT_TRUE(tcp) << "no TCP connection to sipp: " << sipp.errors();
    auto sent = h.ep().send_request(request_to("OPTIONS", "service", peer, h.local, *tcp, "tcp"), h.now());
    ASSERT_TRUE(sent) << sent.error().message();
    h.run(5000, [&] { return sipp.exit_code().has_value(); });
    ASSERT_EQ(sipp.exit_code(), 0) << sipp.errors();
    const auto* answer = h.find<event::Response>();
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->transaction, *sent);
    EXPECT_EQ(answer->status, 200);
    const auto options = h.sent_of("OPTIONS ");
    ASSERT_EQ(options.size(), 1u) << "no retransmission over a stream";
    EXPECT_EQ(options[0]->transport, *tcp);
    EXPECT_NE(header_of(options[0]->text, "Via").find("SIP/2.0/TCP 127.0.0.1:"), std::string::npos);
    int pings = 0;
    for (const Sent& s : h.sent) {
        if (s.text == "\r\n\r\n") {
            EXPECT_EQ(s.transport, *tcp);
            ++pings;
        }
    }
    EXPECT_GE(pings, 2) << "keep-alive every 120-150 ms over at least 600 ms";
}

// The test is the far end of a TCP connection the endpoint uses: a ping from
// the far end gets one CRLF back, each of the endpoint's keep-alive pings is
// exactly CRLFCRLF, and our CRLF pong marks the flow as answering, so that the
// next ping waits for its pong; a later pong in a read of its own is a pong.
TEST(SippEndpoint, KeepAlivePingAndPongOnARealConnection) {
    Harness h{HarnessOptions(kT1Ms, Duration::from_millis(300))};
    lb::Socket listener(::socket(AF_INET, SOCK_STREAM, 0));
    const sockaddr_in any = lb::to_sockaddr(SocketAddress(IpAddress::v4(127, 0, 0, 1), 0));
    ASSERT_EQ(::bind(listener.fd(), reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(::listen(listener.fd(), 1), 0);
    const auto tcp = h.connect_tcp(listener.local());
    ASSERT_TRUE(tcp);
    ASSERT_TRUE(listener.readable(1000));
    lb::Socket far(::accept(listener.fd(), nullptr, nullptr));
    ASSERT_TRUE(far.ok());

    // What the far end reads while the endpoint runs, once `want` bytes came.
    auto read_far = [&](std::size_t want) {
        std::string got;
        h.run(1000, [&] {
            if (far.readable(0)) {
                const auto chunk = lb::receive_chunk(far, 0);
                got.append(chunk.begin(), chunk.end());
            }
            return got.size() >= want;
        });
        return got;
    };
    const auto pong_waiting = [&] {
        for (const auto& [key, timer] : h.ep().timer_queue()) {
            if (timer.kind == EndpointTimer::Kind::PongWait && timer.id == *tcp) return true;
        }
        return false;
    };

    EXPECT_EQ(read_far(4), "\r\n\r\n");
    EXPECT_FALSE(pong_waiting()) << "no pong expected before the flow ever answered";
    // Within the 240-300 ms until the next ping.
    ASSERT_TRUE(lb::send_all(far, as_bytes(std::string_view("\r\n\r\n"))));
    EXPECT_EQ(read_far(2), "\r\n");

    EXPECT_FALSE(h.ep().transport(*tcp)->ping_answered);
    ASSERT_TRUE(lb::send_all(far, as_bytes(std::string_view("\r\n"))));
    h.run(200, [&] { return h.ep().transport(*tcp)->ping_answered; });
    EXPECT_TRUE(h.ep().transport(*tcp)->ping_answered);

    EXPECT_EQ(read_far(4), "\r\n\r\n");
    h.flush();
    EXPECT_TRUE(pong_waiting());
    // The second pong, in a read of its own, answers the ping and is not taken
    // for a ping together with the first: the far end gets only pings back.
    ASSERT_TRUE(lb::send_all(far, as_bytes(std::string_view("\r\n"))));
    h.run(300, [&] { return !pong_waiting(); });
    EXPECT_FALSE(pong_waiting());
    EXPECT_EQ(h.find<event::FlowFailed>(), nullptr);
    std::string after;
    h.run(400, [&] {
        if (far.readable(0)) {
            const auto chunk = lb::receive_chunk(far, 0);
            after.append(chunk.begin(), chunk.end());
        }
        return false;
    });
    EXPECT_EQ(after.size() % 4, 0u) << "a CRLF went back for a pong";
    EXPECT_EQ(after.find_first_not_of("\r\n"), std::string::npos);
}

}  // namespace
}  // namespace brenvo::endpoint
