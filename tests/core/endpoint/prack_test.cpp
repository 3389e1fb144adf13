// Reliable provisional responses on a scripted clock: RSeq, retransmission
// until PRACK, the give-up with 500, PRACK matching, and the UAC side.
#include <gtest/gtest.h>

#include "fixture.h"

#include "core/message/typed.h"

namespace brenvo::endpoint {
namespace {

using namespace test;

// Plays both ends of the reliable provisional exchange against an endpoint, with no network or
// real clock. Uas scripts the answering side up to a pending INVITE, so its tests start at the
// first reliable response; the last test plays the calling side instead. Message text is written
// with bare LF and gets its CRs from crlf just before delivery. Time moves only through the at_ms
// arguments and send_times. Both drain and events empty what they read, so a test calls them to
// discard earlier output before it checks the next step.
std::string crlf(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// An answering endpoint holding one unanswered INVITE from 192.0.2.1. The constructor takes the
// transaction handle from the first event, then drains what the INVITE made the endpoint send, so
// the first drain in a test shows only the test's own output.
struct Uas {
    Endpoint ep = make_endpoint();
    SlotHandle invite;
    explicit Uas(std::string_view extra = "Supported: 100rel\n") {
        EXPECT_TRUE(ep.receive(input::Bound{addr("192.0.2.2:5060"), std::nullopt, 0, Protocol::Udp}, at_ms(0)));
        std::string text = invite_text();
        // Inserting before Content-Length keeps the extra line inside the header block; it must
        // bring its own newline.
        text.insert(text.find("Content-Length"), std::string(extra));
        deliver(text, 0);
        invite = std::get<event::IncomingInvite>(events(ep).at(0)).transaction;
        drain(ep);
    }
    void deliver(const std::string& text, std::uint64_t ms) {
        const std::string wire = crlf(text);
        EXPECT_TRUE(ep.receive(input::Datagram{addr("192.0.2.1:5060"), addr("192.0.2.2:5060"), as_bytes(wire), 0},
                               at_ms(ms)));
    }
    // The To tag is the one the endpoint chose, so it is read back from the transaction. RAck
    // carries the RSeq, then the INVITE's CSeq 1 and method, while the PRACK's own CSeq is 2. Two
    // different PRACKs in one test need different branches, or the second would count as a resend
    // of the first.
    std::string prack(std::uint32_t rseq, std::string_view branch = "z9hG4bKpr1") {
        const std::string tag = *ep.stored_local_tag({TransactionId::Kind::InviteServer, invite});
        return "PRACK sip:bob@192.0.2.2 SIP/2.0\nVia: SIP/2.0/UDP 192.0.2.1:5060;branch=" + std::string(branch) +
               "\nMax-Forwards: 70\nFrom: <sip:alice@192.0.2.1>;tag=a1\nTo: <sip:bob@192.0.2.2>;tag=" + tag +
               "\nCall-ID: call-1@192.0.2.1\nCSeq: 2 PRACK\nRAck: " + std::to_string(rseq) +
               " 1 INVITE\nContent-Length: 0\n\n";
    }
};

// Require and RSeq are left out because send_reliable adds them itself.
builder::ResponseSpec progress() {
    builder::ResponseSpec spec(message::StatusCode{183});
    spec.contact = "<sip:bob@192.0.2.2>";
    return spec;
}

TEST(ReliableProvisional, RetransmittedUntilPrackThenAnswered) {
    Uas u;
    auto sent = u.ep.send_reliable(u.invite, progress(), at_ms(0));
    ASSERT_TRUE(sent) << sent.error().message();
    auto first = drain(u.ep);
    ASSERT_EQ(first.size(), 1u);
    const std::string text(first[0].text());
    EXPECT_NE(text.find("Require: 100rel\r\n"), std::string::npos);
    EXPECT_NE(text.find("RSeq: " + std::to_string(sent->rseq) + "\r\n"), std::string::npos);
    // RSeq must start between 1 and 2^31 - 1, which also leaves room to add one without wrapping.
    EXPECT_GE(sent->rseq, 1u);
    EXPECT_LE(sent->rseq, 2147483647u);
    // Only one unacknowledged at a time.
    EXPECT_EQ(u.ep.send_reliable(u.invite, progress(), at_ms(1)).error().kind,
              RespondError::Kind::StillUnacknowledged);
    // The wait starts at 500 ms and doubles: 500, then 500 + 1000 = 1500, then 1500 + 2000 = 3500.
    // The next would be 7500, beyond the 4000 limit.
    EXPECT_EQ(send_times(u.ep, 4000, "SIP/2.0 183"), (std::vector<std::uint64_t>{500, 1500, 3500}));
    // A PRACK naming another RSeq gets 481; the right one stops the resends.
    u.deliver(u.prack(sent->rseq + 5, "z9hG4bKbad"), 3600);
    auto out = drain(u.ep);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].text().rfind("SIP/2.0 481", 0), 0u);
    u.deliver(u.prack(sent->rseq), 3700);
    auto ev = events(u.ep);
    ASSERT_FALSE(ev.empty());
    const auto* prack = std::get_if<event::IncomingPrack>(&ev.back());
    ASSERT_NE(prack, nullptr);
    EXPECT_EQ(prack->provisional, *sent);
    // Without the PRACK at 3700, resends at 7500 and 15500 would fall inside this window.
    EXPECT_TRUE(send_times(u.ep, 20000, "SIP/2.0 183").empty());
    ASSERT_TRUE(u.ep.answer_prack(prack->transaction, prack->provisional, builder::ResponseSpec(message::StatusCode{200}),
                                  at_ms(20000)));
    // The next reliable provisional takes the next RSeq.
    auto second = u.ep.send_reliable(u.invite, progress(), at_ms(20001));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->rseq, sent->rseq + 1);
    // The three resends at 500, 1500 and 3500; neither the first send nor the second provisional
    // counts.
    EXPECT_EQ(u.ep.counters().responses_retransmitted, 3u);
}

TEST(ReliableProvisional, UnacknowledgedGivesUpWith500) {
    Uas u;
    auto sent = u.ep.send_reliable(u.invite, progress(), at_ms(0));
    ASSERT_TRUE(sent);
    drain(u.ep);
    // Emptied so that seen collects only what the timers cause.
    events(u.ep);
    std::vector<EndpointEvent> seen;
    const auto times = send_times(u.ep, 63499, "SIP/2.0 183", &seen);
    // The doubling has no cap: the last gap is 16 s, and the next one of 32 s leads to 31500 +
    // 32000 = 63500. The window stops one millisecond before that.
    EXPECT_EQ(times, (std::vector<std::uint64_t>{500, 1500, 3500, 7500, 15500, 31500}));
    EXPECT_TRUE(seen.empty());
    // The firing due at 63.5 s is past the give-up instant (32 s): the INVITE is refused.
    EXPECT_EQ(send_times(u.ep, 63500, "SIP/2.0 500", &seen), std::vector<std::uint64_t>{63500});
    EXPECT_EQ(u.ep.counters().transactions_timed_out, 1u);
    EXPECT_EQ(u.ep.provisionals().live(), 0u);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(std::get<event::DialogTerminated>(seen[0]).reason, DialogEndReason::Refused);
    EXPECT_EQ(u.ep.call_count(), 0u) << "the refused INVITE no longer counts as offered";
}

// One refusal for each precondition: the INVITE must offer 100rel, the status must lie in 101 to
// 199, and the handle must name a live transaction.
TEST(ReliableProvisional, Refusals) {
    Uas plain("");
    EXPECT_EQ(plain.ep.send_reliable(plain.invite, progress(), at_ms(1)).error().message(),
              "the far end did not offer 100rel");
    Uas u;
    EXPECT_EQ(u.ep.send_reliable(u.invite, builder::ResponseSpec(message::StatusCode{200}), at_ms(1)).error().message(),
              "only 101 to 199 may be sent reliably");
    EXPECT_EQ(u.ep.send_reliable({7, 0}, progress(), at_ms(1)).error().kind, RespondError::Kind::NoSuchTransaction);
}

TEST(ReliableProvisional, ClientSideAcceptsInOrderAndPracks) {
    Endpoint ep = make_endpoint();
    ASSERT_TRUE(ep.receive(input::Bound{addr("192.0.2.1:5060"), std::nullopt, 0, Protocol::Udp}, at_ms(0)));
    const RawMessage invite = sip(invite_text());
    auto started = ep.start_invite_client(invite, udp_to("192.0.2.2:5060"));
    ASSERT_TRUE(started);
    // The dialog set must exist before the first response arrives, since the early dialog is
    // created in it.
    ep.new_invite_dialog_set(started->id.slot, invite, false);
    auto reliable_183 = [&](std::uint32_t rseq) {
        std::string text = response_text(invite, 183);
        text.insert(text.find("Content-Length"),
                    "Contact: <sip:bob@192.0.2.2>\nRequire: 100rel\nRSeq: " + std::to_string(rseq) + "\n");
        return crlf(text);
    };
    // The first 1 is accepted, the repeated 1 is a retransmission, and 3 skips 2 and is dropped as
    // out of order. That leaves one event for three datagrams.
    for (std::uint32_t rseq : {1u, 1u, 3u}) {
        const std::string wire = reliable_183(rseq);
        ASSERT_TRUE(ep.receive(input::Datagram{addr("192.0.2.2:5060"), addr("192.0.2.1:5060"), as_bytes(wire), 0},
                               at_ms(10)));
    }
    auto ev = events(ep);
    ASSERT_EQ(ev.size(), 1u);
    const auto reliable = std::get<event::ReliableProvisional>(ev[0]);
    EXPECT_EQ(reliable.provisional.rseq, 1u);
    drain(ep);
    auto prack = ep.send_prack(reliable.provisional, std::nullopt, at_ms(20));
    ASSERT_TRUE(prack);
    auto out = drain(ep);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].text().rfind("PRACK sip:bob@192.0.2.2 SIP/2.0\r\n", 0), 0u) << out[0].text();
    // RSeq 1, then the INVITE's CSeq number 1 and its method.
    EXPECT_NE(out[0].text().find("RAck: 1 1 INVITE\r\n"), std::string_view::npos);
    // A provisional can be acknowledged once; the first send_prack used it up.
    EXPECT_EQ(ep.send_prack(reliable.provisional, std::nullopt, at_ms(21)).error().kind,
              PrackError::Kind::UnknownProvisional);
}

}  // namespace
}  // namespace brenvo::endpoint
