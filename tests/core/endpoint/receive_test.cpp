// The receive path and inbound dispatch: framing of datagrams and streams,
// keep-alive pings and pongs, and every answer the endpoint gives by itself.
#include <gtest/gtest.h>

#include "fixture.h"

namespace brenvo::endpoint {
namespace {

using namespace test;

// Feeds raw SIP bytes to an endpoint and checks the three things that can come out: the result of
// receive, the messages queued for sending, and the events. Wire binds one UDP and one TCP
// transport and plays the far end; Outgoing builds on it with an INVITE already sent, for the
// response tests. Reading sent or kinds empties the queue behind it, so many tests call them just
// to discard the output of a setup step. Some tests set endpoint state directly to reach a
// situation without playing the whole exchange.
constexpr TransportId kUdp = 0, kTcp = 1;

// From the far end 198.51.100.1 to us at 192.0.2.1.
std::string incoming(std::string_view method, std::string_view branch, std::uint32_t cseq = 1,
                     std::string_view extra = "Contact: <sip:carol@198.51.100.1>\n", std::string_view to_tag = "",
                     std::string_view via_proto = "UDP", std::string_view call_id = "in-1") {
    std::string to = "<sip:me@192.0.2.1>";
    // Requests inside a dialog pass "near" here, the local tag that answered_dialog gives its
    // dialog.
    if (!to_tag.empty()) to += ";tag=" + std::string(to_tag);
    const std::string cseq_method = method == "ACK" ? "ACK" : std::string(method);
    // The extra text is followed directly by Content-Length, so each line in it must end with its
    // own newline.
    return std::string(method) + " sip:me@192.0.2.1 SIP/2.0\nVia: SIP/2.0/" + std::string(via_proto) +
           " 198.51.100.1:5060;branch=" + std::string(branch) +
           "\nMax-Forwards: 70\nFrom: <sip:carol@198.51.100.1>;tag=far\nTo: " + to + "\nCall-ID: " +
           std::string(call_id) + "\nCSeq: " + std::to_string(cseq) + " " + cseq_method + "\n" + std::string(extra) +
           "Content-Length: 0\n\n";
}

// Expects bare LF. Text that already has CRLF would come out with two CRs, so it must be converted
// only once.
std::string crlf(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// The far end's view of one endpoint. The UDP socket is bound without a remote address, while the
// TCP connection has one, and pongs go back to it.
struct Wire {
    Endpoint ep;
    explicit Wire(EndpointConfig config = {}) : ep(make_endpoint(config)) {
        EXPECT_TRUE(ep.receive(input::Bound{addr("192.0.2.1:5060"), std::nullopt, kUdp, Protocol::Udp}, at_ms(0)));
        EXPECT_TRUE(ep.receive(input::Bound{addr("192.0.2.1:5060"), addr("198.51.100.1:40000"), kTcp, Protocol::Tcp},
                               at_ms(0)));
    }
    // Converts line endings itself and hands back the result, so that tests can also check for
    // failures.
    Result<void, ReceiveError> datagram(const std::string& text, std::uint64_t ms = 0) {
        const std::string wire = crlf(text);
        return ep.receive(input::Datagram{addr("198.51.100.1:5060"), addr("192.0.2.1:5060"), as_bytes(wire), kUdp},
                          at_ms(ms));
    }
    // Unlike datagram, this passes the bytes on unchanged, because tests cut messages in the
    // middle and send lone CRLFs. Callers run crlf on message text themselves.
    Result<void, ReceiveError> stream(const std::string& wire, std::uint64_t ms = 0) {
        return ep.receive(input::Stream{as_bytes(wire), kTcp}, at_ms(ms));
    }
    // Status lines of what was queued, in order.
    std::vector<std::string> sent() {
        std::vector<std::string> out;
        for (auto& q : drain(ep)) {
            const std::string_view text = q.text();
            // The view points into the queued message, so the line is copied out before q goes. A
            // message that starts with CR, such as a pong, gives an empty string.
            out.emplace_back(text.substr(0, text.find('\r')));
        }
        return out;
    }
    // Event types as variant positions, in the order they were raised.
    std::vector<std::size_t> kinds() {
        std::vector<std::size_t> out;
        for (auto& e : events(ep)) out.push_back(e.index());
        return out;
    }
};

// Positions of alternatives in the EndpointEvent variant. Adding or moving an alternative ahead of
// them shifts these numbers, and the bare indexes used in some tests below.
constexpr std::size_t kIncomingInvite = 11, kIncomingReinvite = 12, kIncomingCancel = 13, kIncomingAck = 14,
                      kIncomingInDialog = 17, kOutOfDialog = 23;

TEST(ReceivePath, TransportChecks) {
    Wire w;
    const std::string msg = crlf(incoming("OPTIONS", "z9hG4bKo1"));
    auto on_tcp = w.ep.receive(input::Datagram{addr("198.51.100.1:5060"), addr("192.0.2.1:5060"), as_bytes(msg), kTcp},
                               at_ms(0));
    ASSERT_FALSE(on_tcp);
    EXPECT_EQ(on_tcp.error().message(), "wrong kind of transport");
    // A third transport, because stream input must be refused on WebSocket as well as on UDP; of
    // the three bound here, only TCP takes it.
    ASSERT_TRUE(w.ep.receive(input::Bound{addr("192.0.2.1:5062"), addr("198.51.100.1:443"), 3, Protocol::Wss}, at_ms(0)));
    for (TransportId id : {kUdp, TransportId{3}}) {
        auto r = w.ep.receive(input::Stream{as_bytes(msg), id}, at_ms(0));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ReceiveError::Kind::WrongTransportKind);
    }
    auto none = w.ep.receive(input::Stream{as_bytes(msg), 9}, at_ms(0));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "no such transport");
    // Input refused at the transport check leaves neither an answer nor an event.
    EXPECT_TRUE(w.sent().empty());
    EXPECT_TRUE(w.kinds().empty());
}

TEST(ReceivePath, GarbageDatagramIsMalformedAndLeavesNothing) {
    Wire w;
    auto r = w.datagram("\x01\x02 not sip at all\n\n");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ReceiveError::Kind::Malformed);
    // Here and below, rfind with position 0 tests whether the text starts with the given prefix.
    EXPECT_EQ(r.error().message().rfind("malformed message: ", 0), 0u);
    EXPECT_EQ(w.ep.live_server_transactions(), 0u);
    EXPECT_TRUE(w.sent().empty());
}

TEST(ReceivePath, StreamFramesWholeMessagesAndKeepsTheRest) {
    Wire w;
    const std::string a = crlf(incoming("OPTIONS", "z9hG4bKs1", 1, "", "", "TCP"));
    const std::string b = crlf(incoming("OPTIONS", "z9hG4bKs2", 2, "", "", "TCP"));
    const std::string c = crlf(incoming("OPTIONS", "z9hG4bKs3", 3, "", "", "TCP"));
    // The request line takes 34 bytes with its CRLF, so the cut at 40 falls six bytes into the Via
    // line of the third message. The two whole messages must be reported at once, without waiting
    // for the rest.
    ASSERT_TRUE(w.stream(a + b + c.substr(0, 40)));
    EXPECT_EQ(w.kinds(), (std::vector<std::size_t>{kOutOfDialog, kOutOfDialog}));
    ASSERT_TRUE(w.stream(c.substr(40)));
    EXPECT_EQ(w.kinds(), std::vector<std::size_t>{kOutOfDialog});
}

TEST(ReceivePath, PingsArePongedInOneWriteAndAPongClearsTheWait) {
    Wire w;
    // Six CRLFs are three pings of two each. The answer is one CRLF per ping, joined into a single
    // write.
    ASSERT_TRUE(w.stream("\r\n\r\n\r\n\r\n\r\n\r\n"));
    auto sent = drain(w.ep);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].text(), "\r\n\r\n\r\n");
    EXPECT_EQ(sent[0].address, addr("198.51.100.1:40000"));
    // A ping of ours, then a pong: the transport has answered, so the next ping gets a pong wait.
    EXPECT_FALSE(w.ep.transport(kTcp)->ping_answered);
    // A single CRLF is a pong, and it marks the transport as one that answers pings.
    ASSERT_TRUE(w.stream("\r\n"));
    EXPECT_TRUE(w.ep.transport(kTcp)->ping_answered);
    // Traffic after the pong (a lone CRLF at the end of the bytes may still be half a ping).
    ASSERT_TRUE(w.stream(crlf(incoming("OPTIONS", "z9hG4bKk", 1, "", "", "TCP"))));
    // The test jumps straight to the ping's deadline, so it does not depend on the keep-alive
    // interval.
    const Instant ping = w.ep.transport(kTcp)->keepalive_timer->deadline;
    w.ep.handle_timeout(ping);
    ASSERT_TRUE(w.ep.transport(kTcp)->pong_timer);
    ASSERT_TRUE(w.stream("\r\n", ping.millis() + 100));
    EXPECT_FALSE(w.ep.transport(kTcp)->pong_timer);
    // Eleven seconds after the ping the connection must still be there, because the pong cancelled
    // the wait that would have ended it.
    w.ep.handle_timeout(ping.saturating_add(Duration::from_secs(11)));
    EXPECT_TRUE(w.ep.transport(kTcp));
}

TEST(ReceivePath, StreamWithoutContentLengthEndsTheTransport) {
    Wire w;
    // Without Content-Length nothing tells where this message ends and the next begins. The stream
    // cannot be framed any further, so the whole transport is dropped, not just the message.
    const std::string wire = crlf("OPTIONS sip:me@192.0.2.1 SIP/2.0\nVia: SIP/2.0/TCP 198.51.100.1;branch=z9hG4bKx\n"
                                  "Call-ID: x\nCSeq: 1 OPTIONS\n\n");
    auto r = w.stream(wire);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ReceiveError::Kind::Malformed);
    EXPECT_FALSE(w.ep.transport(kTcp));
    // The drop is recorded in the general ring, although the message did carry a Call-ID.
    EXPECT_EQ(w.ep.recorder().general.entries.front().kind, diag::DecisionKind::MessageDroppedUnreadable);
}

TEST(ReceivePath, UnparseableRequestOnStreamIsAnsweredAndFramingGoesOn) {
    Wire w;
    // The line without a colon makes the request unparseable, but Content-Length is readable, so
    // its end is known. The endpoint can answer 400 and go on with the next message.
    const std::string bad = crlf("OPTIONS sip:me@192.0.2.1 SIP/2.0\nVia: SIP/2.0/TCP 198.51.100.1;branch=z9hG4bKb\n"
                                 "From: <sip:carol@198.51.100.1>;tag=far\nTo: <sip:me@192.0.2.1>\nCall-ID: bad\n"
                                 "CSeq: 1 OPTIONS\nthis line has no colon\nContent-Length: 0\n\n");
    const std::string good = crlf(incoming("OPTIONS", "z9hG4bKg", 2, "", "", "TCP"));
    ASSERT_TRUE(w.stream(bad + good));
    auto sent = w.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].rfind("SIP/2.0 400 ", 0), 0u) << sent[0];
    EXPECT_EQ(w.kinds(), std::vector<std::size_t>{kOutOfDialog});
}

TEST(InboundDispatch, RetransmittedInviteRepeatsTheLatestResponse) {
    Wire w;
    const std::string invite = incoming("INVITE", "z9hG4bKi1");
    ASSERT_TRUE(w.datagram(invite));
    EXPECT_EQ(w.sent(), std::vector<std::string>{"SIP/2.0 100 Trying"});
    EXPECT_EQ(w.kinds(), std::vector<std::size_t>{kIncomingInvite});
    // The same branch 100 ms later matches the existing transaction, which repeats its last
    // response. The application does not see the INVITE again.
    ASSERT_TRUE(w.datagram(invite, 100));
    EXPECT_EQ(w.sent(), std::vector<std::string>{"SIP/2.0 100 Trying"});
    EXPECT_TRUE(w.kinds().empty());
    EXPECT_EQ(w.ep.counters().responses_retransmitted, 1u);
}

TEST(InboundDispatch, SameInviteOnASecondBranchIsMerged) {
    Wire w;
    ASSERT_TRUE(w.datagram(incoming("INVITE", "z9hG4bKfork1")));
    w.sent();
    w.kinds();
    // Same Call-ID, From tag and CSeq on a new branch means the request arrived by two paths. The
    // second copy gets its own 100 and is then refused with 482, while the first stays pending.
    ASSERT_TRUE(w.datagram(incoming("INVITE", "z9hG4bKfork2")));
    EXPECT_EQ(w.sent(), (std::vector<std::string>{"SIP/2.0 100 Trying", "SIP/2.0 482 Loop Detected"}));
    EXPECT_TRUE(w.kinds().empty());
}

TEST(InboundDispatch, ValidationFailureIs400NamingTheFieldAndAckIsDropped) {
    Wire w;
    // The bad line comes after the valid Max-Forwards of 70 that incoming writes, and takes the
    // place of the Contact.
    ASSERT_TRUE(w.datagram(incoming("OPTIONS", "z9hG4bKv", 1, "Max-Forwards: many\n")));
    auto sent = w.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].rfind("SIP/2.0 400 Bad ", 0), 0u) << sent[0];
    // An ACK is never answered, so an invalid one can only be dropped.
    ASSERT_TRUE(w.datagram(incoming("ACK", "z9hG4bKv2", 1, "Max-Forwards: many\n")));
    EXPECT_TRUE(w.sent().empty());
    // Neither request leaves a transaction behind, not even the one answered with 400.
    EXPECT_EQ(w.ep.live_server_transactions(), 0u);
}

TEST(InboundDispatch, InviteWithoutUsableContact) {
    for (std::string_view extra : {"", "Contact: *\n"}) {
        // A new endpoint for each case: the branch and Call-ID are the same, so a second INVITE to
        // the old one would count as a retransmission.
        Wire w;
        ASSERT_TRUE(w.datagram(incoming("INVITE", "z9hG4bKc", 1, extra)));
        EXPECT_EQ(w.sent(), (std::vector<std::string>{"SIP/2.0 100 Trying", "SIP/2.0 400 Missing Contact"}));
        EXPECT_TRUE(w.kinds().empty());
    }
}

TEST(InboundDispatch, CancelAnswers) {
    Wire w;
    // No INVITE has this branch, so there is nothing to cancel.
    ASSERT_TRUE(w.datagram(incoming("CANCEL", "z9hG4bKnothing")));
    EXPECT_EQ(w.sent(), std::vector<std::string>{"SIP/2.0 481 Call/Transaction Does Not Exist"});
    w.kinds();
    ASSERT_TRUE(w.datagram(incoming("INVITE", "z9hG4bKi7")));
    w.sent();
    w.kinds();
    // A CANCEL finds its INVITE by using the same branch. The 200 answers the CANCEL itself, and
    // the 487 then ends the INVITE.
    ASSERT_TRUE(w.datagram(incoming("CANCEL", "z9hG4bKi7")));
    EXPECT_EQ(w.sent(), (std::vector<std::string>{"SIP/2.0 200 OK", "SIP/2.0 487 Request Terminated"}));
    EXPECT_EQ(w.kinds(), std::vector<std::size_t>{kIncomingCancel});
    EXPECT_EQ(w.ep.offered_invites(), 0u);
}

TEST(InboundDispatch, CancelAfterTheAnswerGets200Only) {
    Wire w;
    ASSERT_TRUE(w.datagram(incoming("INVITE", "z9hG4bKi8")));
    auto ev = events(w.ep);
    const SlotHandle invite = std::get<event::IncomingInvite>(ev[0]).transaction;
    const RawMessage request = w.ep.invite_server(invite)->request;
    std::string ok = response_text(request, 200);
    // Answers the INVITE with 200 directly at the transaction layer. A final response has then
    // gone out, so the later CANCEL gets its own 200 but causes no 487 and no event.
    w.ep.server_respond({TransactionId::Kind::InviteServer, invite}, sip(ok), udp_to("198.51.100.1:5060"));
    w.sent();
    ASSERT_TRUE(w.datagram(incoming("CANCEL", "z9hG4bKi8")));
    EXPECT_EQ(w.sent(), std::vector<std::string>{"SIP/2.0 200 OK"});
    EXPECT_EQ(w.kinds(), std::vector<std::size_t>{});
}

TEST(InboundDispatch, ServerTransactionLimitGives503WithRetryAfter2) {
    EndpointConfig config;
    config.max_server_transactions = 1;
    Wire w(config);
    // This request is never answered, so it keeps holding the only place.
    ASSERT_TRUE(w.datagram(incoming("OPTIONS", "z9hG4bKl1")));
    w.sent();
    w.kinds();
    // CSeq 2 keeps this from looking like a merged copy of the first request, which would be
    // refused for another reason.
    ASSERT_TRUE(w.datagram(incoming("OPTIONS", "z9hG4bKl2", 2)));
    auto sent = drain(w.ep);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].text().rfind("SIP/2.0 503 Service Unavailable\r\n", 0), 0u);
    EXPECT_NE(sent[0].text().find("Retry-After: 2\r\n"), std::string_view::npos);
    auto ev = events(w.ep);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(std::get<event::Overloaded>(ev[0]).refused, 1u);
    EXPECT_EQ(w.ep.counters().requests_refused_at_limit, 1u);
}

// A confirmed dialog the far end created with an INVITE we answered.
DialogId answered_dialog(Wire& w) {
    // Builds the dialog straight from an INVITE and a 200, without a server transaction, so
    // nothing is counted against the limits yet. The INVITE has CSeq 1, so later requests in the
    // dialog start at 2.
    auto state = dialog::from_request(sip(incoming("INVITE", "z9hG4bKd0")), 200, "near", false);
    EXPECT_TRUE(state.has_value());
    return w.ep.insert_dialog(std::move(*state), udp_to("198.51.100.1:5060"));
}

TEST(InboundDispatch, InDialogLimitsAndOrder) {
    EndpointConfig config;
    config.max_server_transactions = 1;
    Wire w(config);
    const DialogId d = answered_dialog(w);
    // Sixteen unanswered requests are accepted although the general limit is 1, because requests
    // inside a dialog have a limit of their own. Their CSeq runs from 2 to 17.
    for (std::uint32_t i = 0; i < 16; ++i) {
        ASSERT_TRUE(w.datagram(incoming("INFO", "z9hG4bKinfo" + std::to_string(i), 2 + i, "", "near")));
    }
    EXPECT_EQ(w.kinds(), std::vector<std::size_t>(16, kIncomingInDialog));
    w.sent();
    // The seventeenth is refused with Retry-After 1 instead of the 2 used at the general limit,
    // and the general counter stays at 0.
    ASSERT_TRUE(w.datagram(incoming("INFO", "z9hG4bKinfo16", 30, "", "near")));
    auto sent = drain(w.ep);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].text().find("Retry-After: 1\r\n"), std::string_view::npos);
    EXPECT_TRUE(w.kinds().empty());
    EXPECT_EQ(w.ep.counters().requests_refused_at_limit, 0u);
    // One that ends makes room (answered at once, gone after timer J); a lower CSeq is then
    // refused with 500 and not reported.
    const auto first = TransactionId{TransactionId::Kind::NonInviteServer, {0, 0}};
    w.ep.respond_status(first, 200);
    // Timer J is 64 times 500 ms, so the transaction answered at time 0 ends at 32000. The other
    // fifteen are still unanswered and stay.
    w.ep.handle_timeout(at_ms(32000));
    EXPECT_FALSE(w.ep.non_invite_server(first.slot));
    w.sent();
    w.kinds();
    // CSeq 5 is below the 17 already accepted. There is a free place again, so the refusal is
    // about order and not about the limit.
    ASSERT_TRUE(w.datagram(incoming("BYE", "z9hG4bKbye1", 5, "", "near"), 32000));
    EXPECT_EQ(w.sent(), std::vector<std::string>{"SIP/2.0 500 Server Internal Error"});
    EXPECT_TRUE(w.kinds().empty());
    (void)d;
}

TEST(InboundDispatch, ByeEndsTheDialog) {
    Wire w;
    const DialogId d = answered_dialog(w);
    ASSERT_TRUE(w.datagram(incoming("BYE", "z9hG4bKbye", 2, "", "near")));
    auto ev = events(w.ep);
    // The request is reported before the end of the dialog that it causes. By the time the events
    // are read, the dialog can no longer be looked up.
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(std::get<event::IncomingBye>(ev[0]).dialog, d);
    EXPECT_EQ(std::get<event::DialogTerminated>(ev[1]).reason, DialogEndReason::RemoteBye);
    EXPECT_FALSE(w.ep.dialog_state(d));
}

TEST(InboundDispatch, SecondReinviteWaitsAndAckIsTakenOnce) {
    Wire w;
    const DialogId d = answered_dialog(w);
    ASSERT_TRUE(w.datagram(incoming("INVITE", "z9hG4bKre1", 2, "Contact: <sip:carol@198.51.100.1>\n", "near")));
    EXPECT_EQ(w.kinds(), std::vector<std::size_t>{kIncomingReinvite});
    w.sent();
    // The first re-INVITE is still unanswered, so the second gets a 100 and then a 500 with a
    // Retry-After from 0 to 10 seconds.
    ASSERT_TRUE(w.datagram(incoming("INVITE", "z9hG4bKre2", 3, "Contact: <sip:carol@198.51.100.1>\n", "near")));
    auto sent = drain(w.ep);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].text().rfind("SIP/2.0 500", 0), 0u);
    const auto at = sent[1].text().find("Retry-After: ");
    ASSERT_NE(at, std::string_view::npos);
    // The label is 13 characters long. Two characters cover the value 10, and with a single digit
    // stoi stops at the CR.
    const int seconds = std::stoi(std::string(sent[1].text().substr(at + 13, 2)));
    EXPECT_GE(seconds, 0);
    EXPECT_LE(seconds, 10);
    // The ACK of a 2xx the dialog recorded is reported once.
    w.ep.dialog_slot(d)->confirmed_cseq = 2;
    const std::string ack = incoming("ACK", "z9hG4bKack2", 2, "", "near");
    ASSERT_TRUE(w.datagram(ack));
    ASSERT_TRUE(w.datagram(ack));
    EXPECT_EQ(w.kinds(), std::vector<std::size_t>{kIncomingAck});
}

TEST(InboundDispatch, InviteWhoseToTagNamesNoDialogIsNew) {
    Wire w;
    // An unknown To tag does not lead to a 481 here; the INVITE is offered as a new call.
    ASSERT_TRUE(w.datagram(incoming("INVITE", "z9hG4bKnew", 1, "Contact: <sip:carol@198.51.100.1>\n", "stale")));
    EXPECT_EQ(w.kinds(), std::vector<std::size_t>{kIncomingInvite});
}

// ---- responses ----

struct Outgoing : Wire {
    // Handles of the client transaction and of the dialog set that collects its forks.
    SlotHandle invite;
    SlotHandle set;
    RawMessage request = sip(invite_text());

    Outgoing() {
        // start_invite_client takes no time, so the clock is set before it.
        ep.set_now(at_ms(0));
        auto started = ep.start_invite_client(request, udp_to("192.0.2.2:5060", kUdp));
        invite = started->id.slot;
        // Registered before any answer can arrive, because tagged responses create their dialogs
        // in this set.
        set = ep.new_invite_dialog_set(invite, request, false);
        ep.transmit(std::move(started->output), udp_to("192.0.2.2:5060", kUdp), started->id, false);
        // Drops the INVITE itself, so that sent shows only reactions to the answers.
        drain(ep);
    }
    // A response to the INVITE as bare LF text. The fixture's tag b1 is replaced by the given one
    // to play different forks, or removed when the tag is empty, as for a 100. The 7 is the length
    // of ";tag=b1".
    std::string answer(std::uint16_t status, std::string_view tag = "b1") {
        std::string text = response_text(request, status);
        const auto at = text.find(";tag=b1");
        if (tag != "b1" && at != std::string::npos) text.replace(at, 7, tag.empty() ? "" : ";tag=" + std::string(tag));
        text.insert(text.find("Content-Length"), "Contact: <sip:bob@192.0.2.2>\n");
        return text;
    }
};

TEST(ResponseHandling, TopViaMustBeOurs) {
    struct Case {
        std::string_view via;
        bool accepted;
    };
    // The first three pass: a missing port means 5060, and the transport name is compared without
    // regard to case. Each of the others differs in one part: port, transport, host name or
    // address family.
    const Case cases[] = {
        {"SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bKclient1", true},
        {"SIP/2.0/UDP 192.0.2.1;branch=z9hG4bKclient1", true},
        {"SIP/2.0/udp 192.0.2.1:5060;branch=z9hG4bKclient1", true},
        {"SIP/2.0/UDP 192.0.2.1:5070;branch=z9hG4bKclient1", false},
        {"SIP/2.0/TCP 192.0.2.1:5060;branch=z9hG4bKclient1", false},
        {"SIP/2.0/UDP host.example:5060;branch=z9hG4bKclient1", false},
        {"SIP/2.0/UDP [2001:db8::1]:5060;branch=z9hG4bKclient1", false},
    };
    for (const Case& c : cases) {
        Outgoing o;
        std::string text = o.answer(180);
        // Skips the five characters of "Via: ". The text still has bare LF at this point, so the
        // value runs up to the newline.
        const auto start = text.find("Via: ") + 5;
        text.replace(start, text.find('\n', start) - start, c.via);
        // A response with a foreign Via is dropped silently: receive still succeeds, and only the
        // missing event shows it.
        ASSERT_TRUE(o.datagram(text));
        EXPECT_EQ(!o.kinds().empty(), c.accepted) << c.via;
    }
    // With a host text for the transport, only that host without a port passes.
    for (const auto& [via, ok] : std::vector<std::pair<std::string, bool>>{
             {"SIP/2.0/UDP Edge.Example;branch=z9hG4bKclient1", true},
             {"SIP/2.0/UDP edge.example:5060;branch=z9hG4bKclient1", false}}) {
        Outgoing o;
        // The configured name is matched without regard to case, so Edge.Example passes. An
        // explicit port fails even though it is 5060.
        ASSERT_TRUE(o.ep.set_sent_by_host(kUdp, "edge.example"));
        std::string text = o.answer(180);
        const auto start = text.find("Via: ") + 5;
        text.replace(start, text.find('\n', start) - start, via);
        ASSERT_TRUE(o.datagram(text));
        EXPECT_EQ(!o.kinds().empty(), ok) << via;
    }
}

TEST(ResponseHandling, ForksEstablishAndFailureAcks) {
    Outgoing o;
    // A 100 has no To tag and creates no dialog, while 180 and 183 with different tags create two
    // separate early dialogs.
    ASSERT_TRUE(o.datagram(o.answer(100, "")));
    ASSERT_TRUE(o.datagram(o.answer(180, "f1")));
    ASSERT_TRUE(o.datagram(o.answer(183, "f2")));
    auto ev = events(o.ep);
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_FALSE(std::get<event::Provisional>(ev[0]).dialog);
    const auto first = std::get<event::Provisional>(ev[1]).dialog;
    const auto second = std::get<event::Provisional>(ev[2]).dialog;
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    // Already zero although no final answer has come, so this count does not cover every
    // unanswered INVITE.
    EXPECT_EQ(o.ep.outgoing_invites_in_setup(), 0u);
    // Both copies of the 200 are reported, for the same dialog, because no ACK has been stored yet
    // that the endpoint could repeat.
    ASSERT_TRUE(o.datagram(o.answer(200, "f1")));
    ASSERT_TRUE(o.datagram(o.answer(200, "f1")));
    ev = events(o.ep);
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(std::get<event::Established>(ev[0]).dialog, *first);
    EXPECT_EQ(std::get<event::Established>(ev[1]).dialog, *first);
    EXPECT_EQ(o.ep.dialog_state(*first)->state, dialog::State::Confirmed);
    // Once the application's ACK is stored, a repeated 2xx gets it again and no event.
    const RawMessage ack = sip(request_text("ACK"));
    ASSERT_TRUE(o.ep.store_dialog_ack(*first, ack, udp_to("192.0.2.2:5060", kUdp)));
    ASSERT_TRUE(o.datagram(o.answer(200, "f1")));
    EXPECT_TRUE(events(o.ep).empty());
    auto sent = drain(o.ep);
    ASSERT_EQ(sent.size(), 1u);
    // The stored ACK goes out again byte for byte.
    EXPECT_EQ(sent[0].text(), as_text(ack.bytes()));
    EXPECT_EQ(o.ep.counters().requests_retransmitted, 1u);
}

TEST(ResponseHandling, FailureEndsEarlyForksAndCancelOutcomes) {
    Outgoing o;
    ASSERT_TRUE(o.datagram(o.answer(180, "f1")));
    events(o.ep);
    ASSERT_TRUE(o.datagram(o.answer(486, "f1")));
    auto ev = events(o.ep);
    ASSERT_EQ(ev.size(), 2u);
    // The early dialogs end first, then the INVITE itself is reported as failed.
    EXPECT_EQ(std::get<event::DialogTerminated>(ev[0]).reason, DialogEndReason::Refused);
    EXPECT_EQ(std::get<event::Failed>(ev[1]).status, 486);
    EXPECT_EQ(std::get<event::Failed>(ev[1]).reason, FailureReason::Refused);
    // The endpoint acknowledges a failure by itself; only the ACK of a 2xx comes from the
    // application.
    EXPECT_EQ(o.sent(), std::vector<std::string>{"ACK sip:bob@192.0.2.2 SIP/2.0"});
    // A repeated 486 means that the ACK may have been lost, so it is sent again without another
    // event.
    ASSERT_TRUE(o.datagram(o.answer(486, "f1")));
    EXPECT_TRUE(events(o.ep).empty());
    EXPECT_EQ(o.sent().size(), 1u);
}

TEST(ResponseHandling, CancelAskedInCallingGoesOutAfterTheFirstProvisional) {
    Outgoing o;
    // Stands for a cancel asked for before any response came. A CANCEL may not go out until a
    // provisional has arrived, so the wish is kept as a flag and the 180 below releases it.
    o.ep.invite_client(o.invite)->cancel_pending = true;
    ASSERT_TRUE(o.datagram(o.answer(180, "f1")));
    auto ev = events(o.ep);
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].index(), 0u);
    const auto cancel = std::get<event::CancelSent>(ev[1]);
    EXPECT_EQ(cancel.invite, o.invite);
    auto sent = o.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], "CANCEL sip:bob@192.0.2.2 SIP/2.0");
    EXPECT_TRUE(o.ep.is_cancelled(o.invite));
    ASSERT_TRUE(o.datagram(o.answer(487, "f1")));
    ev = events(o.ep);
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(std::get<event::DialogTerminated>(ev[0]).reason, DialogEndReason::Refused);
    // A 487 after our own CANCEL is reported as Cancelled, not as Failed.
    EXPECT_EQ(std::get<event::Cancelled>(ev[1]).invite, o.invite);
}

TEST(ResponseHandling, TwoHundredAfterCancelLosesTheRace) {
    Outgoing o;
    // Marks the INVITE as cancelled without sending a CANCEL, so the 200 arrives as if the two had
    // crossed on the way.
    o.ep.mark_cancelled(o.invite);
    ASSERT_TRUE(o.datagram(o.answer(200, "f1")));
    auto ev = events(o.ep);
    ASSERT_EQ(ev.size(), 2u);
    // These are bare variant positions, so they depend on the order of EndpointEvent just like the
    // named constants above.
    EXPECT_EQ(ev[0].index(), 10u);
    EXPECT_EQ(ev[1].index(), 2u);
}

TEST(ResponseHandling, NonInviteResponsesAreReportedUntilFinal) {
    Wire w;
    w.ep.set_now(at_ms(0));
    const RawMessage request = sip(request_text("REGISTER"));
    auto started = w.ep.start_non_invite_client(request, udp_to("192.0.2.2:5060", kUdp));
    ASSERT_TRUE(started);
    ASSERT_TRUE(w.datagram(response_text(request, 100)));
    ASSERT_TRUE(w.datagram(response_text(request, 503)));
    // The first 503 ended the exchange, so the repeat is absorbed and two events remain for three
    // datagrams.
    ASSERT_TRUE(w.datagram(response_text(request, 503)));
    auto ev = events(w.ep);
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(std::get<event::Response>(ev[0]).status, 100);
    EXPECT_EQ(std::get<event::Response>(ev[1]).status, 503);
    // The record is found by the Call-ID of the request, and its last entry is the decision taken
    // on the 503.
    const auto* record = diag::find_record(w.ep.recorder(), as_bytes("call-1@192.0.2.1"));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->entries.back().kind, diag::DecisionKind::FailureRefused);
}

}  // namespace
}  // namespace brenvo::endpoint
