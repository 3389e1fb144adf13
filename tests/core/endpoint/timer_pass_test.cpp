// The timer pass across tables and the endpoint timer queue, the transmit
// queue's result codes and counters, keep-alives with their pong wait, and
// what a lost transport ends.
#include <gtest/gtest.h>

#include "fixture.h"

namespace brenvo::endpoint {
namespace {

using namespace test;

TEST(TimerPass, NothingDueChangesOnlyNow) {
    Endpoint ep = make_endpoint();
    // The start calls take no time argument, so their timers count from the clock set here.
    ep.set_now(at_ms(0));
    auto started = ep.start_invite_client(sip(invite_text()), udp_to("192.0.2.2:5060"));
    ASSERT_TRUE(started);
    // One millisecond short of T1, 500 ms, when the first resend over UDP is due.
    ep.handle_timeout(at_ms(499));
    EXPECT_EQ(ep.now(), at_ms(499));
    // Starting the transaction does not queue the first INVITE, so this queue holds just what the
    // timer pass sends. Zero means that no resend went out early.
    EXPECT_EQ(ep.queued_transmits(), 0u);
    EXPECT_FALSE(ep.pop_event());
}

// The expected order is INVITE clients, other clients, then INVITE servers. As the transactions
// start the other way round, a pass that followed the order of starting would send the 486 first.
TEST(TimerPass, TablesRunInFixedOrder) {
    Endpoint ep = make_endpoint();
    ep.set_now(at_ms(0));
    const Destination d = udp_to("192.0.2.2:5060");
    // Started in the reverse of the pass order; all due at 500 ms.
    auto nis = ep.start_non_invite_server(sip(request_text("MESSAGE", "z9hG4bKs2", 9)), d);
    auto is = ep.start_invite_server(sip(invite_text("z9hG4bKs1")), d);
    auto nic = ep.start_non_invite_client(sip(request_text("OPTIONS")), d);
    auto ic = ep.start_invite_client(sip(invite_text()), d);
    ASSERT_TRUE(nis && is && nic && ic);
    ep.server_respond(nis->id, sip(response_text(ep.non_invite_server(nis->id.slot)->request, 200)), d);
    // Over UDP an INVITE's final error answer is resent until its ACK arrives, first after 500 ms.
    // That gives the INVITE server something due at the same instant as both clients.
    ep.server_respond(is->id, sip(response_text(ep.invite_server(is->id.slot)->request, 486)), d);
    // Removes the two answers just given, so that the count below covers resends alone.
    drain(ep);
    ep.handle_timeout(at_ms(500));
    auto sent = drain(ep);
    ASSERT_EQ(sent.size(), 3u);  // the MESSAGE's timer J waits 32 s
    // rfind with position 0 can match at the very start or not at all, so a result of 0 means that
    // the text begins with this prefix.
    EXPECT_EQ(sent[0].text().rfind("INVITE ", 0), 0u);
    EXPECT_EQ(sent[1].text().rfind("OPTIONS ", 0), 0u);
    EXPECT_EQ(sent[2].text().rfind("SIP/2.0 486", 0), 0u);
}

TEST(TimerPass, LongPauseResendsOnceThenTimesOutInOneCall) {
    Endpoint ep = make_endpoint();
    ep.set_now(at_ms(0));
    auto started = ep.start_invite_client(sip(invite_text()), udp_to("192.0.2.2:5060"));
    ASSERT_TRUE(started);
    // One jump past both the first resend at 500 ms and the timeout at 32 s. Called on time, the
    // doubling timer would resend at 0.5, 1.5, 3.5, 7.5, 15.5 and 31.5 s; after a pause the missed
    // ones fold into a single resend.
    ep.handle_timeout(at_ms(40000));
    auto sent = drain(ep);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].text().rfind("INVITE ", 0), 0u);
    // The slot is already empty when the call returns, so a caller must not keep using a
    // transaction's slot across handle_timeout.
    EXPECT_FALSE(ep.invite_client(started->id.slot));
    EXPECT_EQ(ep.counters().requests_retransmitted, 1u);
    EXPECT_EQ(ep.counters().transactions_timed_out, 1u);
}

TEST(TimerPass, EqualDeadlinesRunInTheOrderArmed) {
    Endpoint ep = make_endpoint();
    ep.transport_bound(5, Protocol::Tcp, addr("192.0.2.1:5060"), addr("198.51.100.5:5060"), at_ms(0));
    // The higher transport number is bound first and also armed first below. Sorting equal
    // deadlines by transport number would send 4 before 5 and fail the test.
    ep.transport_bound(4, Protocol::Tcp, addr("192.0.2.1:5061"), addr("198.51.100.4:5060"), at_ms(0));
    // Re-arm both at one instant: 5 first, then 4.
    ep.set_keepalive_interval(5, Duration::from_secs(1), at_ms(0));
    const auto key5 = ep.transport(5)->keepalive_timer;
    // Takes out the timers that binding and the new interval had set, so that each transport has
    // one keep-alive entry in the queue.
    ep.cancel_timer(*ep.transport(4)->keepalive_timer);
    ep.cancel_timer(*key5);
    // Armed directly because the interval setter picks a delay from a range, which would not put
    // both pings at exactly 100 ms.
    ep.schedule_timer(at_ms(100), {EndpointTimer::Kind::KeepAlive, 5, 0});
    ep.schedule_timer(at_ms(100), {EndpointTimer::Kind::KeepAlive, 4, 0});
    ep.handle_timeout(at_ms(100));
    auto sent = drain(ep);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].transport, 5u);
    EXPECT_EQ(sent[1].transport, 4u);
}

// The second pong of a healthy flow arrives in its own read and completes the
// first one's CRLF into a double CRLF; it still answers our ping.
TEST(KeepAlive, SecondPongInItsOwnReadKeepsTheFlow) {
    Endpoint ep = make_endpoint();
    ep.transport_bound(1, Protocol::Tcp, addr("192.0.2.1:5060"), addr("198.51.100.1:5060"), at_ms(0));
    const std::string pong = "\r\n";
    // The delay to a ping varies, so the test reads the armed deadline and moves the clock to it
    // instead of assuming a fixed time.
    Instant at = ep.transport(1)->keepalive_timer->deadline;
    // Round 0 brings the first pong. From round 1 on, the new CRLF follows an earlier one, and the
    // two together look like the far end's own ping.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ep.handle_timeout(at);
        ASSERT_EQ(drain(ep).size(), 1u);
        auto got = ep.receive(input::Stream{as_bytes(pong), 1}, at.saturating_add(Duration::from_millis(5)));
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_TRUE(drain(ep).empty()) << "a pong was answered as if it were a ping";
        // A wait left running here would end the flow 10 s after the ping, although its pong came
        // after 5 ms.
        EXPECT_FALSE(ep.transport(1)->pong_timer);
        // Past the 10 s pong wait, short of the next ping.
        ep.handle_timeout(at.saturating_add(Duration::from_secs(11)));
        ASSERT_TRUE(ep.transport(1)) << "a flow that answered every ping was declared dead";
        EXPECT_TRUE(events(ep).empty());
        // Pings are at least 20 s apart, so the check at 11 s has not used up this next deadline.
        at = ep.transport(1)->keepalive_timer->deadline;
    }
}

// Regression: two pongs in separate reads were joined into a ping and answered with a CRLF.
TEST(KeepAlive, PongsOwedForOurPingsAreNeverReadAsAPingHoweverTheReadsCutThem) {
    // Bytes alone cannot tell two pongs from one ping, since both are CRLF CRLF. What decides is
    // how many pongs are still owed, so each case states the pings sent along with the reads.
    struct Case {
        const char* what;
        bool answered_before;             // the far end has ponged one of our pings already
        int pings;                        // our pings since, none of them answered yet
        std::vector<std::string> reads;   // the far end's bytes, one string per read
        std::string written;              // what we write back
    };
    // Two cases show the count at work. With two pings owed, the reads CRLF and CRLF pay off one
    // each and nothing is written. With one owed, the first CRLF pays it, and the following CRLF
    // CRLF is a real ping that gets one CRLF back.
    const Case cases[] = {
        {"one pong", true, 1, {"\r\n"}, ""},
        {"one pong cut inside", true, 1, {"\r", "\n"}, ""},
        {"two pongs, two reads", true, 2, {"\r\n", "\r\n"}, ""},
        {"two pongs, one read", true, 2, {"\r\n\r\n"}, ""},
        {"two pongs cut inside the second", true, 2, {"\r\n\r", "\n"}, ""},
        {"two pongs, byte by byte", true, 2, {"\r", "\n", "\r", "\n"}, ""},
        // Pings of the far end's own are still answered.
        {"a ping, nothing owed", false, 0, {"\r\n\r\n"}, "\r\n"},
        {"a ping cut in two, nothing owed", false, 0, {"\r\n", "\r\n"}, "\r\n"},
        {"a ping cut inside, nothing owed", false, 0, {"\r\n\r", "\n"}, "\r\n"},
        {"a pong then a ping of the far end's", true, 1, {"\r\n", "\r\n\r\n"}, "\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case has its own endpoint, so neither half-read bytes nor owed pongs carry over to
        // the next.
        Endpoint ep = make_endpoint();
        ep.transport_bound(1, Protocol::Tcp, addr("192.0.2.1:5060"), addr("198.51.100.1:5060"), at_ms(0));
        // Pings 1.6 to 2 s apart, so that two can wait within one 10 s pong wait.
        ep.set_keepalive_interval(1, Duration::from_secs(2), at_ms(0));
        // Moves the clock to the armed deadline, takes the ping off the queue and returns its
        // time, so that callers can place the far end's bytes after it.
        const auto ping = [&] {
            const Instant due = ep.transport(1)->keepalive_timer->deadline;
            ep.handle_timeout(due);
            const auto sent = drain(ep);
            EXPECT_EQ(sent.size(), 1u);
            return due;
        };
        const auto read = [&](const std::string& bytes, Instant at) {
            auto got = ep.receive(input::Stream{as_bytes(bytes), 1}, at);
            ASSERT_TRUE(got) << got.error().message();
        };
        if (c.answered_before) {
            // The argument is evaluated before the call, so the ping goes out first and its pong
            // is read 5 ms later.
            read("\r\n", ping().saturating_add(Duration::from_millis(5)));
            // The pong wait starts only on a flow that has answered before. Without this step the
            // later check that no wait is left would prove nothing.
            ASSERT_TRUE(ep.transport(1)->ping_answered);
        }
        // With no pings to send, the reads start at 1 ms, well before the first ping at 1.6 s or
        // later.
        Instant last = at_ms(0);
        // The second ping falls at most 2 s after the first, so with two pings both pongs are
        // still owed when the reads begin.
        for (int i = 0; i < c.pings; ++i) last = ping();
        std::string written;
        for (const auto& r : c.reads) {
            last = last.saturating_add(Duration::from_millis(1));
            read(r, last);
            // The queue is emptied after each read and the texts are joined, so a reply that came
            // too early or twice would show up in the total.
            for (const auto& t : drain(ep)) written += t.text();
        }
        EXPECT_EQ(written, c.written);
        // Every case ends with nothing owed, so no wait may be left over, even where a pong came
        // in pieces.
        EXPECT_FALSE(ep.transport(1)->pong_timer);
        // Past the wait the last ping started: the flow stands.
        ep.handle_timeout(last.saturating_add(Duration::from_secs(11)));
        ASSERT_TRUE(ep.transport(1));
        // More pings come due during these 11 s and stay in the queue unread. What counts is that
        // no event reports the flow as failed.
        EXPECT_TRUE(events(ep).empty());
    }
}

TEST(KeepAlive, PingsEveryIntervalAndDeclaresASilentAnsweredFlowDead) {
    Endpoint ep = make_endpoint();
    ep.transport_bound(1, Protocol::Tcp, addr("192.0.2.1:5060"), addr("198.51.100.1:5060"), at_ms(0));
    const auto first = ep.transport(1)->keepalive_timer->deadline;
    ep.handle_timeout(first);
    auto sent = drain(ep);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].text(), "\r\n\r\n");
    EXPECT_EQ(sent[0].address, addr("198.51.100.1:5060"));
    EXPECT_EQ(sent[0].protocol, Protocol::Tcp);
    // Never answered: no pong wait.
    EXPECT_FALSE(ep.transport(1)->pong_timer);
    const auto second = ep.transport(1)->keepalive_timer->deadline;
    // The delay lies between 80 and 100 percent of the interval: 20 to 25 s here, and 1.6 to 2 s
    // for the 2 s interval in the test above.
    EXPECT_GE(second.millis() - first.millis(), 20000u);
    EXPECT_LE(second.millis() - first.millis(), 25000u);

    // A transport that answered before gets 10 s for the pong.
    const std::string pong = "\r\n";
    // This pong answers the first ping. No wait was running for it, yet it marks the flow as one
    // that answers, and so the next ping starts a wait.
    ASSERT_TRUE(ep.receive(input::Stream{as_bytes(pong), 1}, first));
    EXPECT_TRUE(ep.transport(1)->ping_answered);
    // Gives the flow a transaction to lose, so that the events after its death can be checked in
    // full.
    auto invite = ep.start_invite_client(sip(invite_text()), tcp_to("198.51.100.1:5060", 1));
    ASSERT_TRUE(invite);
    ep.handle_timeout(second);
    ASSERT_TRUE(ep.transport(1)->pong_timer);
    EXPECT_EQ(ep.transport(1)->pong_timer->deadline, second.saturating_add(Duration::from_secs(10)));
    // Both queues are emptied before the last step, so that the events read after it come from the
    // flow's death.
    drain(ep);
    events(ep);
    // A deadline counts as due at its exact time, not a millisecond later. If the second ping went
    // out at 45 s, the flow would end at 55 s.
    ep.handle_timeout(second.saturating_add(Duration::from_secs(10)));
    EXPECT_FALSE(ep.transport(1));
    auto seen = events(ep);
    // The cause comes before its effects: first the flow, then the transaction that used it, then
    // the failure of the INVITE itself.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(std::get<event::FlowFailed>(seen[0]).transport, 1u);
    EXPECT_EQ(std::get<event::TransactionTerminated>(seen[1]).reason, TransactionEndReason::TransportFailed);
    EXPECT_EQ(std::get<event::Failed>(seen[2]).reason, FailureReason::TransportFailed);
    const auto& ring = ep.recorder().general.entries;
    ASSERT_GE(ring.size(), 2u);
    // Two entries are kept for one death: why the flow was given up, and then the loss of the
    // transport that follows from it.
    EXPECT_EQ(ring[ring.size() - 2].kind, diag::DecisionKind::TransportFlowDead);
    EXPECT_EQ(ring.back().kind, diag::DecisionKind::TransportLost);
}

// An unanswered INVITE server transaction waits 64*T1 for its request's repeat over a new connection
// before it ends with its transport.
TEST(TransportLoss, EndsClientTransactionsAndAnUnansweredInviteServerAfterItsWaitButLeavesNonInviteServers) {
    Endpoint ep = make_endpoint();
    ep.set_now(at_ms(0));
    ep.transport_bound(2, Protocol::Tcp, addr("192.0.2.1:5060"), addr("198.51.100.1:5060"), at_ms(0));
    const Destination d = tcp_to("198.51.100.1:5060", 2);
    auto ic = ep.start_invite_client(sip(invite_text()), d);
    auto nic = ep.start_non_invite_client(sip(request_text("OPTIONS")), d);
    auto is = ep.start_invite_server(sip(invite_text("z9hG4bKs1")), d);
    auto nis = ep.start_non_invite_server(sip(request_text("MESSAGE", "z9hG4bKs2", 9)), d);
    // This one runs over UDP to another address. It shows that the loss touches the users of
    // transport 2 and nobody else.
    auto elsewhere = ep.start_non_invite_client(sip(request_text("INFO", "z9hG4bKo", 3)), udp_to("192.0.2.9:5060"));
    ASSERT_TRUE(ic && nic && is && nis && elsewhere);
    drain(ep);
    ep.transport_lost(2);
    auto seen = events(ep);
    std::vector<std::size_t> kinds;
    for (const auto& e : seen) kinds.push_back(e.index());
    // The numbers are positions in the event variant, so adding or moving an event type means
    // changing them. Each lost client gives a pair: 24 is TransactionTerminated, followed by 3 for
    // the INVITE's failure or 22, RequestFailed, for the OPTIONS.
    ASSERT_EQ(kinds, (std::vector<std::size_t>{24, 3, 24, 22}));
    EXPECT_EQ(std::get<event::TransactionTerminated>(seen[0]).transaction, ic->id);
    EXPECT_EQ(std::get<event::RequestFailed>(seen[3]).reason, FailureReason::TransportFailed);
    EXPECT_TRUE(ep.invite_server(is->id.slot));
    EXPECT_TRUE(ep.non_invite_server(nis->id.slot));
    EXPECT_TRUE(ep.non_invite_client(elsewhere->id.slot));
    EXPECT_TRUE(drain(ep).empty());
    // The wait is 64 times 500 ms, 32,000 ms, counted from the loss at time 0. The two calls check
    // the last millisecond inside it and the first one at its end.
    ep.handle_timeout(at_ms(31'999));
    EXPECT_TRUE(ep.invite_server(is->id.slot));
    ep.handle_timeout(at_ms(32'000));
    EXPECT_FALSE(ep.invite_server(is->id.slot));
    int ended = 0;
    // The UDP request that nobody answered also reaches its 32 s limit in this pass, so the loop
    // picks out the server transaction by its id instead of relying on an event's position.
    for (const auto& e : events(ep)) {
        const auto* t = std::get_if<event::TransactionTerminated>(&e);
        if (!t || t->transaction != is->id) continue;
        ++ended;
        EXPECT_EQ(t->reason, TransactionEndReason::TransportFailed);
    }
    EXPECT_EQ(ended, 1);
    (void)drain(ep);
    ep.transport_lost(77);  // no transport, no transaction: nothing
    EXPECT_FALSE(ep.pop_event());
}

TEST(TransmitQueue, ResultCodesAndCounters) {
    Endpoint ep = make_endpoint();
    ep.set_now(at_ms(0));
    const Destination d = udp_to("192.0.2.2:5060");
    auto started = ep.start_invite_server(sip(invite_text()), d);
    ASSERT_TRUE(started);
    // The return value tells the caller whether the transaction has ended and why: kNotEnded while
    // it lives, otherwise 0 for completed, 1 for timed out and 2 for a failed transport.
    EXPECT_EQ(ep.transmit(TransactionOutput::none(), d, started->id, false), kNotEnded);
    EXPECT_EQ(ep.transmit(TransactionOutput::end(TransactionEndReason::Completed), d, started->id, false), 0);
    EXPECT_EQ(ep.transmit(TransactionOutput::end(TransactionEndReason::TimedOut), d, started->id, false), 1);
    EXPECT_EQ(ep.transmit(TransactionOutput::end(TransactionEndReason::TransportFailed), d, started->id, false), 2);
    EXPECT_EQ(ep.queued_transmits(), 0u);
    // The 100 that the start call made is handed back in its output and is not yet in the queue,
    // as the zero above shows.
    const RawMessage trying = *started->output.message;
    EXPECT_EQ(ep.transmit(TransactionOutput::send(trying), d, started->id, false), kNotEnded);
    EXPECT_EQ(ep.counters().responses_retransmitted, 0u);
    // The last argument marks a resend. It raises the endpoint's counter and the transaction's own
    // resends, while the first send above raised neither.
    ep.transmit(TransactionOutput::send(trying), d, started->id, true);
    EXPECT_EQ(ep.counters().responses_retransmitted, 1u);
    EXPECT_EQ(ep.invite_server(started->id.slot)->resends, 1u);
    TransactionId stale = started->id;
    // The same slot index under a generation that does not match. The message still goes out and
    // the endpoint's counter rises to 2, but the live transaction's resends must stay at 1.
    stale.slot.generation += 1;
    ep.transmit(TransactionOutput::send(trying), d, stale, true);
    EXPECT_EQ(ep.counters().responses_retransmitted, 2u);
    EXPECT_EQ(ep.invite_server(started->id.slot)->resends, 1u);
    auto sent = drain(ep);
    ASSERT_EQ(sent.size(), 3u);
    ASSERT_TRUE(trying.shared_storage());
    // Comparing pointers, not contents, proves the sharing: a copy with equal bytes would fail
    // here.
    EXPECT_EQ(sent[0].bytes.get(), trying.shared_storage().get()) << "queued bytes are shared, not copied";
    EXPECT_EQ(sent[0].address, d.address);
    EXPECT_EQ(sent[0].text(), as_text(trying.bytes()));
    const auto* record = diag::find_record(ep.recorder(), as_bytes("call-1@192.0.2.1"));
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(record->entries.size(), 3u);
    EXPECT_EQ(record->entries[0].kind, diag::DecisionKind::ResponseSent);
    EXPECT_EQ(record->entries[1].kind, diag::DecisionKind::ResponseRetransmitted);
    EXPECT_EQ(record->entries[0].address, d.address);
    // The queue hands back records with another buffer in place.
    QueuedTransmit q{d.address, std::nullopt, nullptr, 3, Protocol::Ws};
    // Swaps the buffer and keeps the rest of the record, so framed bytes still go to transport 3.
    // The record passed in had no buffer at all.
    auto framed = Endpoint::transmit_with_bytes(q, std::make_shared<const std::vector<std::uint8_t>>(2, 0x81));
    EXPECT_EQ(framed.transport, 3u);
    EXPECT_EQ(framed.bytes->size(), 2u);
}

TEST(Termination, SecondTerminationOfAStaleHandleStillReports) {
    Endpoint ep = make_endpoint();
    ep.set_now(at_ms(0));
    auto started = ep.start_non_invite_server(sip(request_text("OPTIONS")), udp_to("192.0.2.1:5060"));
    ASSERT_TRUE(started);
    // Called for its effect: it stores a tag for the transaction, so that the check after
    // termination has something to find missing.
    ep.local_tag(started->id);
    // No dialog was ever made for this handle. The link is stored as it is given, which is enough
    // to see it removed.
    ep.set_transaction_dialog(started->id, DialogId{{4, 0}});
    ep.arm_answer_deadline(started->id.slot, at_ms(0));
    ep.terminate_transaction(started->id, TransactionEndReason::Completed);
    EXPECT_FALSE(ep.stored_local_tag(started->id));
    EXPECT_FALSE(ep.transaction_dialog(started->id));
    // No transport is bound and so no ping is armed. The answer deadline was the one entry, and an
    // empty queue proves that it was cancelled.
    EXPECT_TRUE(ep.timer_queue().empty());
    EXPECT_EQ(ep.live_server_transactions(), 0u);
    ep.terminate_transaction(started->id, TransactionEndReason::Completed);
    // One event for each call, the stale one included. This differs from ending a stale dialog
    // handle, which reports nothing.
    EXPECT_EQ(events(ep).size(), 2u);
    // The key left the index: the same request starts a new transaction.
    EXPECT_TRUE(ep.start_non_invite_server(sip(request_text("OPTIONS")), udp_to("192.0.2.1:5060")));
}

}  // namespace
}  // namespace brenvo::endpoint
