// The endpoint object: construction checks, identifiers, the small services,
// the event and timer queues with the earliest deadline, and the transport table.
#include "core/endpoint/endpoint.h"

#include <gtest/gtest.h>

#include "fixture.h"

namespace brenvo::endpoint {
namespace {

using namespace test;

// The first row sets both t1 and the keep-alive to zero and expects ZeroTimer, so the timers have
// to be checked before the keep-alive. ZeroKeepalive shows only once both timers are above zero,
// as in the third row. An absent keep-alive is accepted, so nullopt and zero are different
// settings.
TEST(EndpointConstruction, RefusesZeroTimersBeforeZeroKeepalive) {
    struct Case {
        Duration t1, t2;
        std::optional<Duration> keepalive;
        std::optional<EndpointConfigError> expected;
    };
    const Duration z = Duration::zero();
    const Duration s = Duration::from_secs(1);
    const Case cases[] = {
        {z, s, z, EndpointConfigError::ZeroTimer},
        {s, z, s, EndpointConfigError::ZeroTimer},
        {s, s, z, EndpointConfigError::ZeroKeepalive},
        {s, s, std::nullopt, std::nullopt},
        {s, s, s, std::nullopt},
    };
    for (const Case& c : cases) {
        EndpointConfig config;
        config.timers.t1 = c.t1;
        config.timers.t2 = c.t2;
        config.keepalive_interval = c.keepalive;
        auto made = Endpoint::create(config, test_entropy());
        if (c.expected) {
            ASSERT_FALSE(made.has_value());
            EXPECT_EQ(made.error(), *c.expected);
        } else {
            EXPECT_TRUE(made.has_value());
        }
    }
    // The whole sentence is compared, so any change to the wording of this error has to be made
    // here too.
    EXPECT_EQ(to_string(EndpointConfigError::ZeroKeepalive),
              "keepalive_interval must be greater than zero, or None for no keep-alives, or a ping re-arms at the "
              "same instant forever");
}

// Both endpoints are built from the same entropy and must be driven through the same calls in the
// same order, since each comparison between them relies on equal generator state.
TEST(EndpointConstruction, IdentifiersComeFromTheEntropyAndReseedFromTheSecondChain) {
    Endpoint a = make_endpoint();
    Endpoint b = make_endpoint();
    // SHA-256 of the entropy 00..1f and a zero counter (python hashlib).
    EXPECT_EQ(a.new_identifier(), "a9d6e500293a88bd38cbe213d07ab71f");
    EXPECT_EQ(b.new_identifier(), "a9d6e500293a88bd38cbe213d07ab71f");
    EXPECT_EQ(a.new_branch(), b.new_branch());
    const Identifier seed_a = a.reseed_identifiers();
    const Identifier seed_b = b.reseed_identifiers();
    EXPECT_EQ(seed_a, seed_b);
    // The reseed value equals the first draw of a generator seeded directly from the entropy,
    // although the endpoint had already handed out an identifier and a branch. Those earlier draws
    // therefore must not advance the chain that the seeds come from.
    IdentifierGenerator expected_seeds = seed_generator_from(test_entropy());
    EXPECT_EQ(seed_a, next_identifier(expected_seeds));
    // A new generator started from the reseed value with a zero count predicts the next
    // identifier, so reseeding has to replace the old state completely, count included.
    IdentifierGenerator fresh{seed_a, 0, false};
    EXPECT_EQ(a.new_identifier(), identifier_hex(fresh));
}

TEST(EndpointServices, LocalTagsAreStablePerTransaction) {
    Endpoint ep = make_endpoint();
    // The two ids share slot {0, 0} and differ only in kind. Tags keyed by slot alone would give
    // the INVITE and the non-INVITE transaction the same tag, and the EXPECT_NE below would fail.
    const TransactionId t1{TransactionId::Kind::InviteServer, {0, 0}};
    const TransactionId t2{TransactionId::Kind::NonInviteServer, {0, 0}};
    // stored_local_tag only looks a tag up, whereas local_tag makes one on first use and then
    // returns that same one. The lookup has to come first here, while there is still nothing
    // stored.
    EXPECT_FALSE(ep.stored_local_tag(t1));
    const std::string tag = ep.local_tag(t1);
    EXPECT_EQ(tag.size(), 32u);
    EXPECT_EQ(ep.local_tag(t1), tag);
    EXPECT_NE(ep.local_tag(t2), tag);
    // A tag set explicitly replaces one that was already generated, not just a missing one.
    ep.set_local_tag(t1, "given");
    EXPECT_EQ(ep.local_tag(t1), "given");
}

TEST(EndpointServices, RetransmissionCountWithStaleHandleMovesOnlyTheEndpointCounter) {
    Endpoint ep = make_endpoint();
    ep.set_now(at_ms(0));
    auto started = ep.start_non_invite_client(sip(request_text("OPTIONS")), udp_to("192.0.2.2:5060"));
    ASSERT_TRUE(started.has_value());
    ep.count_retransmission(RetransmissionCounter::Requests, started->id);
    EXPECT_EQ(ep.non_invite_client(started->id.slot)->resends, 1u);
    TransactionId stale = started->id;
    // Raising the generation keeps the slot index but makes the handle name another occupant, as a
    // handle kept after its transaction ended would. The live transaction in that slot must not be
    // charged for it.
    stale.slot.generation += 1;
    ep.count_retransmission(RetransmissionCounter::Requests, stale);
    ep.count_retransmission(RetransmissionCounter::Responses, stale);
    // Requests were counted once with the live id and once with the stale one, giving 2, and
    // responses once with the stale one. The transaction's own resends stay at 1.
    EXPECT_EQ(ep.counters().requests_retransmitted, 2u);
    EXPECT_EQ(ep.counters().responses_retransmitted, 1u);
    EXPECT_EQ(ep.non_invite_client(started->id.slot)->resends, 1u);
}

// Without a byte limit for datagrams the waiting address is just dropped and the call returns
// false. With the limit set it moves to the streamless set and the call returns true. The waiting
// set ends up empty either way.
TEST(EndpointServices, ReleaseAwaitingStream) {
    for (const bool limit : {false, true}) {
        EndpointConfig config;
        if (limit) config.datagram_without_stream_bytes = 4000;
        Endpoint ep = make_endpoint(config);
        // With nothing waiting the result is false even when the limit is set.
        EXPECT_FALSE(ep.release_awaiting_stream());
        ep.add_awaiting_stream(addr("192.0.2.9:5060"));
        EXPECT_EQ(ep.release_awaiting_stream(), limit);
        EXPECT_TRUE(ep.awaiting_stream().empty());
        EXPECT_EQ(ep.streamless().size(), limit ? 1u : 0u);
    }
}

TEST(EndpointServices, StreamTraceKeepsTheLast1024) {
    Endpoint ep = make_endpoint();
    EXPECT_TRUE(ep.take_stream_trace().empty());
    ep.trace_stream_message(std::nullopt, as_bytes("dropped while off"));
    ep.set_stream_trace(true);
    // 1025 records, "0" to "1024", are one more than the trace holds, so the oldest, "0", is
    // pushed out and "1" becomes the front.
    for (int i = 0; i < 1025; ++i) ep.trace_stream_message(std::nullopt, as_bytes(std::to_string(i)));
    ep.set_stream_trace(true);  // a second "on" keeps the records
    auto records = ep.take_stream_trace();
    ASSERT_EQ(records.size(), 1024u);
    EXPECT_EQ(as_text(ByteView(records.front().bytes.data(), records.front().bytes.size())), "1");
    EXPECT_EQ(as_text(ByteView(records.back().bytes.data(), records.back().bytes.size())), "1024");
    // Taking the trace empties it, so the records are handed out once.
    EXPECT_TRUE(ep.take_stream_trace().empty());
    ep.set_stream_trace(false);
    ep.trace_stream_message(std::nullopt, as_bytes("x"));
    EXPECT_TRUE(ep.take_stream_trace().empty());
}

TEST(EndpointQueues, EventsComeOutInOrder) {
    Endpoint ep = make_endpoint();
    EXPECT_FALSE(ep.pop_event());
    // Two event types are interleaved, so a queue kept per type would fail the order checked
    // below.
    ep.push_event(event::FlowFailed{7});
    ep.push_event(event::Overloaded{3});
    ep.push_event(event::FlowFailed{8});
    auto all = events(ep);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(std::get<event::FlowFailed>(all[0]).transport, 7u);
    EXPECT_EQ(std::get<event::Overloaded>(all[1]).refused, 3u);
    EXPECT_EQ(std::get<event::FlowFailed>(all[2]).transport, 8u);
}

TEST(EndpointQueues, EarliestDeadlineOverTransactionsAndTimerQueue) {
    Endpoint ep = make_endpoint();
    EXPECT_FALSE(ep.next_deadline());
    ep.set_now(at_ms(1000));
    // An OPTIONS over UDP: timer E at +500 ms.
    auto started = ep.start_non_invite_client(sip(request_text("OPTIONS")), udp_to("192.0.2.2:5060"));
    ASSERT_TRUE(started.has_value());
    EXPECT_EQ(ep.next_deadline(), at_ms(1500));
    const TimerKey later = ep.schedule_timer(at_ms(1700), {EndpointTimer::Kind::KeepAlive, 1, 0});
    EXPECT_EQ(ep.next_deadline(), at_ms(1500));
    // This entry falls on the same instant as timer E. The queue and the transaction then both
    // hold 1500 ms, which matters when each is removed further down.
    const TimerKey same = ep.schedule_timer(at_ms(1500), {EndpointTimer::Kind::KeepAlive, 2, 0});
    EXPECT_EQ(ep.next_deadline(), at_ms(1500));
    const TimerKey earlier = ep.schedule_timer(at_ms(1200), {EndpointTimer::Kind::KeepAlive, 3, 0});
    EXPECT_EQ(ep.next_deadline(), at_ms(1200));
    // Sequence numbers follow the order of scheduling, not the deadlines: the 1700 ms timer was
    // scheduled first and has the lower number.
    EXPECT_LT(later.sequence, same.sequence);
    ep.cancel_timer(earlier);
    ep.cancel_timer(earlier);  // absent: nothing happens
    EXPECT_EQ(ep.next_deadline(), at_ms(1500));
    // A removed transaction's deadlines stop counting.
    ep.terminate_transaction(started->id, TransactionEndReason::Completed);
    // The queued 1500 ms timer does not belong to the transaction and outlives it, so it has to be
    // cancelled as well before 1700 ms becomes the earliest.
    ep.cancel_timer(same);
    EXPECT_EQ(ep.next_deadline(), at_ms(1700));
}

TEST(TransportTable, SentByHostRules) {
    Endpoint ep = make_endpoint();
    ep.transport_bound(1, Protocol::Udp, addr("192.0.2.1:5060"), std::nullopt, at_ms(0));
    EXPECT_TRUE(ep.set_sent_by_host(1, std::string(253, 'a')));
    EXPECT_FALSE(ep.set_sent_by_host(1, std::string(254, 'a')));
    EXPECT_FALSE(ep.set_sent_by_host(1, "under_score"));
    EXPECT_FALSE(ep.set_sent_by_host(1, ""));
    // The name is valid, but transport 2 was never bound, so there is no entry to hold it.
    EXPECT_FALSE(ep.set_sent_by_host(2, "host.example"));
    EXPECT_TRUE(ep.set_sent_by_host(1, "edge-1.example"));
    // The host name takes the place of the whole address, port included: no ":5060" follows it.
    EXPECT_EQ(ep.via_value(1, Protocol::Udp, addr("192.0.2.1:5060"), "z9hG4bKx"),
              "SIP/2.0/UDP edge-1.example;branch=z9hG4bKx;rport");
}

TEST(TransportTable, LookupsAndViaValue) {
    Endpoint ep = make_endpoint();
    EXPECT_FALSE(ep.first_transport_address());
    // Transports 7 and 3 share a protocol and a remote address and are bound with the higher id
    // first. Both lookups below must pick 3, so the lowest id decides and not the order of
    // binding.
    ep.transport_bound(7, Protocol::Tcp, addr("192.0.2.1:5070"), addr("198.51.100.1:5060"), at_ms(0));
    ep.transport_bound(3, Protocol::Tcp, addr("192.0.2.1:5080"), addr("198.51.100.1:5060"), at_ms(0));
    ep.transport_bound(9, Protocol::Udp, addr("192.0.2.1:5060"), std::nullopt, at_ms(0));
    EXPECT_EQ(ep.first_transport_address(), addr("192.0.2.1:5080"));
    EXPECT_EQ(ep.find_transport(Protocol::Tcp, addr("198.51.100.1:5060")), 3u);
    EXPECT_FALSE(ep.find_transport(Protocol::Tcp, addr("198.51.100.2:5060")));
    // A UDP transport bound without a remote address serves any destination, while a TCP one
    // matches only the peer it is connected to.
    EXPECT_EQ(ep.find_transport(Protocol::Udp, addr("203.0.113.5:9")), 9u);
    EXPECT_FALSE(ep.find_transport(Protocol::Tls, addr("198.51.100.1:5060")));
    EXPECT_EQ(ep.transport_info(9)->protocol, Protocol::Udp);
    EXPECT_FALSE(ep.transport_info(4));
    EXPECT_EQ(ep.via_value(9, Protocol::Udp, addr("192.0.2.1:5060"), "z9hG4bKabc"),
              "SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bKabc;rport");
    // Transport 9 is bound to an IPv4 address, yet the Via shows the address passed in, with IPv6
    // brackets kept.
    EXPECT_EQ(ep.via_value(9, Protocol::Udp, addr("[2001:db8::1]:5060"), "z9hG4bKabc"),
              "SIP/2.0/UDP [2001:db8::1]:5060;branch=z9hG4bKabc;rport");
    EndpointConfig no_rport;
    no_rport.rport = false;
    Endpoint plain = make_endpoint(no_rport);
    // Nothing is bound on this endpoint: an unknown transport id still gives a Via, built from the
    // protocol and address arguments.
    EXPECT_EQ(plain.via_value(1, Protocol::Tls, addr("192.0.2.1:5061"), "z9hG4bKq"),
              "SIP/2.0/TLS 192.0.2.1:5061;branch=z9hG4bKq");
}

TEST(TransportTable, KeepaliveJitterIsExactAtBothEnds) {
    // floor(25 s / 5) * (2^32 - 1) does not fit 64 bits; the schedule must still give exactly 20 s.
    const Duration i = Duration::from_secs(25);
    // The random word takes between nothing and a fifth of the interval off. Zero leaves 25 s, so
    // 1000 + 25000 ms; the largest word takes off 5 s, so 1000 + 20000 ms.
    EXPECT_EQ(Endpoint::keepalive_due(at_ms(1000), i, 0), at_ms(26000));
    EXPECT_EQ(Endpoint::keepalive_due(at_ms(1000), i, 4294967295u), at_ms(21000));
    EXPECT_EQ(Endpoint::keepalive_due(at_ms(0), i, 2147483648u).nanos(), 25'000'000'000u - 2'500'000'000u);
}

// Gives nullopt both for an unknown transport and for one with no ping scheduled, so a test
// expecting nullopt should bind the transport first.
std::optional<Instant> keepalive_deadline(const Endpoint& ep, TransportId id) {
    const TransportEntry* entry = ep.transport(id);
    if (!entry || !entry->keepalive_timer) return std::nullopt;
    return entry->keepalive_timer->deadline;
}

TEST(TransportTable, KeepaliveIntervalOverride) {
    Endpoint ep = make_endpoint();
    ep.transport_bound(1, Protocol::Tcp, addr("192.0.2.1:5060"), addr("198.51.100.1:5060"), at_ms(0));
    ep.transport_bound(2, Protocol::Udp, addr("192.0.2.1:5060"), std::nullopt, at_ms(0));
    ep.transport_bound(3, Protocol::Ws, addr("192.0.2.1:5062"), addr("198.51.100.1:443"), at_ms(0));
    auto first = keepalive_deadline(ep, 1);
    ASSERT_TRUE(first);
    // The range, not one value, is checked because the jitter depends on a generated word: 25 s
    // less at most 5 s.
    EXPECT_GE(*first, at_ms(20000));
    EXPECT_LE(*first, at_ms(25000));
    EXPECT_FALSE(keepalive_deadline(ep, 2));
    EXPECT_FALSE(keepalive_deadline(ep, 3));
    // A zero interval is refused and must leave the ping already scheduled untouched.
    EXPECT_FALSE(ep.set_keepalive_interval(1, Duration::zero(), at_ms(1000)));
    EXPECT_EQ(keepalive_deadline(ep, 1), first);
    EXPECT_TRUE(ep.set_keepalive_interval(1, Duration::from_secs(10), at_ms(1000)));
    auto ten = keepalive_deadline(ep, 1);
    ASSERT_TRUE(ten);
    // Set at 1000 ms, a 10 s interval loses at most 2 s, so the ping falls between 9000 and 11000
    // ms.
    EXPECT_GE(*ten, at_ms(9000));
    EXPECT_LE(*ten, at_ms(11000));
    EXPECT_EQ(ep.timer_queue().size(), 1u);  // the old ping was taken out
    // Clearing the override does not stop the pings: the endpoint's own 25 s interval applies
    // again, counted from 2000 ms.
    EXPECT_TRUE(ep.set_keepalive_interval(1, std::nullopt, at_ms(2000)));
    auto back = keepalive_deadline(ep, 1);
    ASSERT_TRUE(back);
    EXPECT_GE(*back, at_ms(22000));
    EXPECT_LE(*back, at_ms(27000));
    // The override is accepted on a UDP transport but schedules no ping there.
    EXPECT_TRUE(ep.set_keepalive_interval(2, Duration::from_secs(5), at_ms(2000)));
    EXPECT_FALSE(keepalive_deadline(ep, 2));
}

TEST(TransportTable, RebindCancelsOldTimersAndClearsStreamSets) {
    Endpoint ep = make_endpoint();
    ep.add_awaiting_stream(addr("198.51.100.1:5060"));
    ep.add_awaiting_stream(addr("198.51.100.2:5060"));
    ep.transport_bound(1, Protocol::Tcp, addr("192.0.2.1:5060"), addr("198.51.100.1:5060"), at_ms(0));
    EXPECT_EQ(ep.awaiting_stream().size(), 1u);
    EXPECT_EQ(ep.timer_queue().size(), 1u);
    ep.transport_bound(1, Protocol::Tcp, addr("192.0.2.1:5060"), addr("198.51.100.1:5060"), at_ms(100));
    // Binding the same id again replaces its entry. Were the old ping not cancelled, the queue
    // would hold two.
    EXPECT_EQ(ep.timer_queue().size(), 1u);
    // A TCP transport bound without a remote address clears the whole waiting set, since there is
    // no single peer to match.
    ep.transport_bound(2, Protocol::Tcp, addr("192.0.2.1:5061"), std::nullopt, at_ms(100));
    EXPECT_TRUE(ep.awaiting_stream().empty());
}

}  // namespace
}  // namespace brenvo::endpoint
