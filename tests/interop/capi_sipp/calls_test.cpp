// Calls and a registration through the C interface against sipp over TCP, the
// application owning the connections: a call placed to sipp answering it, the
// same refused with 486 and 603, a call sipp places, a REGISTER sipp
// challenges; and the framing of what sipp wrote, handed to the stack in chunks
// that end anywhere.

#include "sipp_peer.h"

namespace brenvo::test::capi_sipp {
namespace {

using sip::header_of;

constexpr int kCallLimitMs = 10000;

// Every message an event carried was read off the connection whole: its bytes lie in what TCP gave, however
// the reads were cut when handed to the stack.
void expect_framed(const App& app, std::uint32_t transport) {
    const std::string& read = app.connections.at(transport).read;
    for (const Seen& s : app.seen) {
        if (s.message.empty()) continue;
        EXPECT_NE(read.find(s.message), std::string::npos)
            << "event " << brenvo_event_kind_name(s.kind) << " carried a message not read whole:\n"
            << s.message;
        // The message ends where its body does, and nothing of the next one came with it.
        const std::string length = header_of(s.message, "Content-Length");
        const std::size_t body = s.message.find("\r\n\r\n");
        ASSERT_NE(body, std::string::npos);
        EXPECT_EQ(std::to_string(s.message.size() - body - 4), length) << s.message;
    }
}

// How many distinct messages starting with `prefix` went out (over TCP nothing is sent twice).
std::size_t count_sent(const App& app, std::string_view prefix) { return app.sent_of(prefix).size(); }

struct FramingRow {
    const char* name;
    capi_app::Chunking chunking;
    friend void PrintTo(const FramingRow& r, std::ostream* os) { *os << r.name; }
};

const FramingRow kFramings[] = {
    {"each_read_as_it_came", {{}, 0}},
    {"one_byte_at_a_time", {{1}, 0}},
    {"odd_chunks", {{7, 130, 1, 61, 1000, 2}, 0}},
    // Replies sipp writes back to back are gathered into one buffer first, so chunks join the end of one
    // message to the start of the next.
    {"gathered_then_cut_inside_the_first_line", {{3, 0}, 60}},
    {"gathered_then_cut_in_two_places", {{250, 333, 0}, 60}},
    {"gathered_whole", {{0}, 60}},
};

class Framing : public ::testing::TestWithParam<FramingRow> {};

// A call placed over TCP to sipp, which answers 100, 180 and 200 with a description; the stack acknowledges
// the 200 once, and its BYE after hangup is answered; sipp saw an offer in the INVITE.
TEST_P(Framing, PlacedCallIsAnsweredAndHungUp) {
    if (!sip::have_sipp()) GTEST_SKIP() << "sipp is not installed";
    const std::uint16_t port = sip::free_port();
    const std::uint16_t media_port = capi_sipp::media_port();
    Sipp sipp("answer", tcp_options(answering_scenario(), port, media_port));
    Caller c(port);
    c.app.chunking = GetParam().chunking;
    const BrenvoHandle call = c.app.place(c.account, "sip:bob@" + address(port) + ";transport=tcp", app_sdp(c.app));
    c.app.run(kCallLimitMs, [&] { return c.app.saw(BRENVO_EVENT_KIND_CALL_CONFIRMED, call); });
    ASSERT_TRUE(c.app.saw(BRENVO_EVENT_KIND_CALL_CONFIRMED, call)) << sipp.errors();
    c.app.run(200);
    ASSERT_EQ(brenvo_call_hangup(c.app.stack, call, c.app.now_ms()), BRENVO_STATUS_OK) << capi_app::last_error();
    c.app.run(kCallLimitMs, [&] { return c.app.saw(BRENVO_EVENT_KIND_CALL_ENDED, call) && sipp.exit_code(); });
    EXPECT_EQ(sipp.wait(5000), 0) << sipp.errors();

    bool ringing = false;
    for (const Seen* s : c.app.seen_of(BRENVO_EVENT_KIND_CALL_PROGRESS, call)) ringing |= s->status_code == 180;
    EXPECT_TRUE(ringing);
    // The 200 with sipp's answer, its media on the port it was given.
    const auto confirmed = c.app.seen_of(BRENVO_EVENT_KIND_CALL_CONFIRMED, call);
    ASSERT_EQ(confirmed.size(), 1U);
    EXPECT_EQ(confirmed[0]->message.rfind("SIP/2.0 200 OK\r\n", 0), 0U);
    EXPECT_NE(confirmed[0]->message.find("\r\nm=audio " + std::to_string(media_port) + " RTP/AVP 0\r\n"),
              std::string::npos)
        << confirmed[0]->message;
    const auto ended = c.app.seen_of(BRENVO_EVENT_KIND_CALL_ENDED, call);
    ASSERT_EQ(ended.size(), 1U);
    EXPECT_EQ(ended[0]->end_reason, static_cast<std::uint32_t>(BRENVO_CALL_END_REASON_LOCAL_HANGUP));
    EXPECT_EQ(count_sent(c.app, "INVITE "), 1U);
    EXPECT_EQ(count_sent(c.app, "ACK "), 1U);
    EXPECT_EQ(count_sent(c.app, "BYE "), 1U);
    // Everything went over the one connection, and the ACK of the 2xx carries no body.
    EXPECT_EQ(c.app.connections.at(c.transport).written.size(),
              [&] {
                  std::size_t n = 0;
                  for (const std::string& m : c.app.sent) n += m.size();
                  return n;
              }());
    const auto acks = c.app.sent_of("ACK ");
    ASSERT_FALSE(acks.empty());
    EXPECT_EQ(header_of(acks[0], "Content-Length"), "0");
    EXPECT_NE(header_of(acks[0], "Via").find("SIP/2.0/TCP "), std::string::npos) << acks[0];
    expect_framed(c.app, c.transport);
}

// sipp calls over a connection it opens to the application's listening socket; the application rings, answers
// with its description, and sipp's ACK and BYE arrive on the same connection.
TEST_P(Framing, CallFromSippIsRungAnsweredAndEndedByIt) {
    if (!sip::have_sipp()) GTEST_SKIP() << "sipp is not installed";
    App app(2);
    app.chunking = GetParam().chunking;
    const SocketAddress listening = app.listen();
    app.on_seen = [](App& a, const Seen& s) {
        if (s.kind != BRENVO_EVENT_KIND_INCOMING_CALL) return;
        EXPECT_EQ(brenvo_call_ring(a.stack, s.call, nullptr, 0, a.now_ms()), BRENVO_STATUS_OK)
            << capi_app::last_error();
        const std::string sdp = app_sdp(a);
        EXPECT_EQ(brenvo_call_answer(a.stack, s.call, reinterpret_cast<const std::uint8_t*>(sdp.data()), sdp.size(),
                                     a.now_ms()),
                  BRENVO_STATUS_OK)
            << capi_app::last_error();
    };
    Sipp sipp("call", tcp_options(calling_scenario(), sip::free_port(), capi_sipp::media_port(), listening));
    app.run(kCallLimitMs, [&] { return app.saw(BRENVO_EVENT_KIND_CALL_ENDED) && sipp.exit_code(); });
    EXPECT_EQ(sipp.wait(5000), 0) << sipp.errors();

    const auto incoming = app.seen_of(BRENVO_EVENT_KIND_INCOMING_CALL);
    ASSERT_EQ(incoming.size(), 1U);
    const BrenvoHandle call = incoming[0]->call;
    EXPECT_EQ(incoming[0]->message.rfind("INVITE sip:alice@", 0), 0U);
    EXPECT_NE(incoming[0]->message.find("\r\n\r\nv=0\r\n"), std::string::npos) << incoming[0]->message;
    EXPECT_TRUE(app.saw(BRENVO_EVENT_KIND_CALL_CONFIRMED, call));
    const auto ended = app.seen_of(BRENVO_EVENT_KIND_CALL_ENDED, call);
    ASSERT_EQ(ended.size(), 1U);
    EXPECT_EQ(ended[0]->end_reason, static_cast<std::uint32_t>(BRENVO_CALL_END_REASON_REMOTE_HANGUP));
    EXPECT_EQ(count_sent(app, "SIP/2.0 180 "), 1U);
    EXPECT_EQ(count_sent(app, "SIP/2.0 200 "), 2U);  // the INVITE's and the BYE's
    ASSERT_EQ(app.connections.size(), 1U);
    const std::uint32_t transport = app.connections.begin()->first;
    EXPECT_NE(app.connections.at(transport).written.find("SIP/2.0 180 "), std::string::npos);
    expect_framed(app, transport);
}

INSTANTIATE_TEST_SUITE_P(SippTcp, Framing, ::testing::ValuesIn(kFramings),
                         [](const ::testing::TestParamInfo<FramingRow>& i) { return std::string(i.param.name); });

struct RefusalRow {
    const char* status;
    std::uint32_t code;
    friend void PrintTo(const RefusalRow& r, std::ostream* os) { *os << r.status; }
};

class Refusal : public ::testing::TestWithParam<RefusalRow> {};

// sipp refuses the INVITE: the call ends refused with sipp's status, the refusal is acknowledged once on the
// connection (sipp waits for that ACK), and nothing else follows.
TEST_P(Refusal, RefusedCallEndsWithTheStatusAndOneAck) {
    if (!sip::have_sipp()) GTEST_SKIP() << "sipp is not installed";
    const std::uint16_t port = sip::free_port();
    Sipp sipp("refuse", tcp_options(refusing_scenario(GetParam().status), port, capi_sipp::media_port()));
    Caller c(port);
    const BrenvoHandle call = c.app.place(c.account, "sip:bob@" + address(port) + ";transport=tcp", app_sdp(c.app));
    c.app.run(kCallLimitMs, [&] { return c.app.saw(BRENVO_EVENT_KIND_CALL_ENDED, call) && sipp.exit_code(); });
    EXPECT_EQ(sipp.wait(5000), 0) << sipp.errors();
    const auto ended = c.app.seen_of(BRENVO_EVENT_KIND_CALL_ENDED, call);
    ASSERT_EQ(ended.size(), 1U);
    EXPECT_EQ(ended[0]->end_reason, static_cast<std::uint32_t>(BRENVO_CALL_END_REASON_REFUSED));
    EXPECT_EQ(ended[0]->status_code, GetParam().code);
    EXPECT_FALSE(c.app.saw(BRENVO_EVENT_KIND_CALL_CONFIRMED, call));
    const auto acks = c.app.sent_of("ACK ");
    ASSERT_EQ(acks.size(), 1U);
    // The ACK of a failure answer is in the INVITE's transaction: the same branch and CSeq number.
    const auto invites = c.app.sent_of("INVITE ");
    ASSERT_EQ(invites.size(), 1U);
    EXPECT_EQ(header_of(acks[0], "Via"), header_of(invites[0], "Via"));
    const std::string cseq = header_of(invites[0], "CSeq");
    EXPECT_EQ(header_of(acks[0], "CSeq"), cseq.substr(0, cseq.find(' ') + 1) + "ACK");
    EXPECT_EQ(count_sent(c.app, "BYE "), 0U);
    EXPECT_EQ(count_sent(c.app, "CANCEL "), 0U);
    expect_framed(c.app, c.transport);
}

INSTANTIATE_TEST_SUITE_P(SippTcp, Refusal,
                         ::testing::Values(RefusalRow{"486 Busy Here", 486}, RefusalRow{"603 Decline", 603}),
                         [](const ::testing::TestParamInfo<RefusalRow>& i) { return std::to_string(i.param.code); });

struct ChallengeRow {
    const char* name;
    const char* password;
    std::uint32_t state;   // the registration's last state
    std::uint32_t status;  // the status the event reports (none for a binding made; a failure's own)
    const char* answer;    // the start of the response the event carries
    int sipp_exit;
    friend void PrintTo(const ChallengeRow& r, std::ostream* os) { *os << r.name; }
};

class Challenge : public ::testing::TestWithParam<ChallengeRow> {};

// sipp challenges the REGISTER with 401; the second REGISTER on the same connection answers it, and sipp checks
// the answer against alice's password: bound with the right one, refused with 403 with a wrong one.
TEST_P(Challenge, RegisterAnswersTheChallengeOnTheConnection) {
    if (!sip::have_sipp()) GTEST_SKIP() << "sipp is not installed";
    const ChallengeRow& row = GetParam();
    const std::uint16_t port = sip::free_port();
    Sipp sipp("registrar", tcp_options(registrar_scenario("sipp.example"), port, capi_sipp::media_port()));
    App app(3);
    auto transport = app.connect(SocketAddress(IpAddress::v4(127, 0, 0, 1), port));
    ASSERT_TRUE(transport) << sipp.errors();
    const std::string local = app.connections.at(*transport).socket.local().to_string();
    const BrenvoHandle account =
        app.add_account("sip:alice@127.0.0.1", "sip:alice@" + local + ";transport=tcp", address(port), *transport,
                        "sip:127.0.0.1:" + std::to_string(port) + ";transport=tcp", "alice", row.password);
    ASSERT_EQ(brenvo_account_register(app.stack, account, app.now_ms()), BRENVO_STATUS_OK) << capi_app::last_error();
    const auto settled = [&] {
        for (const Seen* s : app.seen_of(BRENVO_EVENT_KIND_REGISTRATION_CHANGED)) {
            if (s->state == row.state) return true;
        }
        return false;
    };
    app.run(kCallLimitMs, [&] { return settled() && sipp.exit_code(); });
    EXPECT_EQ(sipp.wait(5000), row.sipp_exit) << sipp.errors();
    ASSERT_TRUE(settled());
    const Seen* last = nullptr;
    for (const Seen* s : app.seen_of(BRENVO_EVENT_KIND_REGISTRATION_CHANGED)) {
        if (s->state == row.state) last = s;
    }
    EXPECT_EQ(last->status_code, row.status);
    EXPECT_EQ(last->message.rfind(row.answer, 0), 0U) << last->message;
    const auto registers = app.sent_of("REGISTER ");
    ASSERT_EQ(registers.size(), 2U);
    EXPECT_EQ(header_of(registers[0], "Authorization"), "");
    const std::string authorization = header_of(registers[1], "Authorization");
    EXPECT_NE(authorization.find("username=\"alice\""), std::string::npos) << authorization;
    EXPECT_NE(authorization.find("realm=\"sipp.example\""), std::string::npos) << authorization;
    EXPECT_NE(authorization.find("nc=00000001"), std::string::npos) << authorization;
    EXPECT_EQ(header_of(registers[0], "Call-ID"), header_of(registers[1], "Call-ID"));
    EXPECT_NE(header_of(registers[0], "CSeq"), header_of(registers[1], "CSeq"));
    expect_framed(app, *transport);
}

INSTANTIATE_TEST_SUITE_P(SippTcp, Challenge,
                         ::testing::Values(ChallengeRow{"right_password", "s3cret", BRENVO_REGISTRATION_STATE_REGISTERED,
                                                        0, "SIP/2.0 200 OK\r\n", 0},
                                           ChallengeRow{"wrong_password", "guess", BRENVO_REGISTRATION_STATE_FAILED,
                                                        403, "SIP/2.0 403 Wrong Answer\r\n", 0}),
                         [](const ::testing::TestParamInfo<ChallengeRow>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace brenvo::test::capi_sipp
