// Transport events through the receive path: closing what nothing uses,
// re-binding an id, binding streams that serve any peer, and the report of a
// lost transport under its client transactions.
#include <gtest/gtest.h>

#include "peer.h"

namespace brenvo::endpoint {
namespace {

using namespace test;

builder::RequestSpec spec_on(std::string_view method, TransportId transport, std::string_view call_id) {
    auto spec = builder::request_new(*message::parse_method(method), *uri::parse_owned("sip:carol@198.51.100.1"),
                                     transport, addr("198.51.100.1:40000"));
    spec = builder::request_with_to(std::move(spec), "<sip:carol@198.51.100.1>");
    spec = builder::request_with_from(std::move(spec), "<sip:me@192.0.2.1>");
    spec = builder::request_with_contact(std::move(spec), "<sip:me@192.0.2.1>");
    return builder::request_with_call_id(std::move(spec), builder::shared_text(call_id));
}

TEST(TransportEvents, ClosedOrFailedForAnUnusedIdChangesNothing) {
    for (const bool closed : {true, false}) {
        SCOPED_TRACE(closed ? "Closed" : "Failed");
        Peer p;
        const auto invite = p.ep.send_invite(spec_on("INVITE", kPeerUdp, "c1"), at_ms(0));
        const auto options = p.ep.send_request(spec_on("OPTIONS", kPeerTcp, "c2"), at_ms(0));
        ASSERT_TRUE(invite && options);
        p.datagram(peer_request("MESSAGE", "z9hG4bKm"), 0);
        drain(p.ep);
        events(p.ep);
        const auto timers = p.ep.timer_queue();
        const std::size_t ring = p.ep.recorder().general.entries.size();
        const auto deadline = p.ep.next_deadline();

        const TransportInput input = closed ? TransportInput{input::Closed{77}} : TransportInput{input::Failed{77}};
        ASSERT_TRUE(p.ep.receive(input, at_ms(5)));
        EXPECT_FALSE(p.ep.pop_event());
        EXPECT_EQ(p.ep.queued_transmits(), 0u);
        EXPECT_TRUE(p.ep.transport(kPeerUdp));
        EXPECT_TRUE(p.ep.transport(kPeerTcp));
        EXPECT_EQ(p.ep.timer_queue(), timers);
        EXPECT_EQ(p.ep.next_deadline(), deadline);
        EXPECT_EQ(p.ep.recorder().general.entries.size(), ring);
        EXPECT_EQ(p.ep.live_server_transactions(), 1u);
        EXPECT_TRUE(p.ep.invite_client(*invite));
        EXPECT_TRUE(p.ep.non_invite_client(*options));
    }
}

// The new entry starts with an empty framer, and neither the old keep-alive
// nor the old pong wait can fire for it.
TEST(TransportEvents, RebindingAnIdStartsAfresh) {
    Peer p;
    // Pings from the far end, then a pong: the flow answers, so our next ping waits for one.
    for (const std::string_view keepalive : {"\r\n\r\n", "\r\n"}) {
        ASSERT_TRUE(p.ep.receive(input::Stream{as_bytes(keepalive), kPeerTcp}, at_ms(0)));
    }
    ASSERT_TRUE(p.ep.transport(kPeerTcp)->ping_answered);
    const Instant ping = p.ep.transport(kPeerTcp)->keepalive_timer->deadline;
    p.ep.handle_timeout(ping);
    ASSERT_TRUE(p.ep.transport(kPeerTcp)->pong_timer);
    const TimerKey old_keepalive = *p.ep.transport(kPeerTcp)->keepalive_timer;
    const TimerKey old_pong = *p.ep.transport(kPeerTcp)->pong_timer;
    drain(p.ep);
    // Half a request is buffered in the framer.
    const std::string half = peer_request("OPTIONS", "z9hG4bKhalf", 1, "", "", "c-half", "TCP");
    p.stream(half.substr(0, 60), ping.millis() + 1);
    EXPECT_TRUE(events(p.ep).empty());

    const Instant rebound = Instant::from_millis(ping.millis() + 2);
    ASSERT_TRUE(p.ep.receive(input::Bound{addr("192.0.2.1:5060"), addr("198.51.100.1:40000"), kPeerTcp, Protocol::Tcp},
                             rebound));
    const TransportEntry* entry = p.ep.transport(kPeerTcp);
    ASSERT_TRUE(entry);
    EXPECT_FALSE(entry->pong_timer);
    EXPECT_FALSE(entry->ping_answered);
    ASSERT_TRUE(entry->keepalive_timer);
    EXPECT_GE(entry->keepalive_timer->deadline, rebound.saturating_add(Duration::from_secs(20)));
    EXPECT_EQ(p.ep.timer_queue().count(old_keepalive), 0u);
    EXPECT_EQ(p.ep.timer_queue().count(old_pong), 0u);

    // A whole request now frames on its own: nothing of the old half is left.
    p.stream(peer_request("OPTIONS", "z9hG4bKwhole", 2, "", "", "c-whole", "TCP"), rebound.millis());
    const auto ev = events(p.ep);
    ASSERT_EQ(ev.size(), 1u);
    const auto& got = std::get<event::IncomingOutOfDialog>(ev[0]);
    EXPECT_EQ(message::header_value(got.request, message::HeaderName::Tag::CallId), "c-whole");

    // The old pong wait is gone: past its deadline the flow lives on.
    p.ep.handle_timeout(old_pong.deadline);
    EXPECT_TRUE(p.ep.transport(kPeerTcp));
    EXPECT_TRUE(only<event::FlowFailed>(events(p.ep)).empty());
}

// A stream that serves any peer may reach every destination waiting for one.
TEST(TransportEvents, BindingAStreamEmptiesTheWaitingSets) {
    const SocketAddress a = addr("198.51.100.7:5060"), b = addr("198.51.100.8:5060"), c = addr("198.51.100.9:5060");
    struct Case {
        Protocol protocol;
        std::optional<SocketAddress> remote;
        std::set<SocketAddress> awaiting, streamless;
    };
    const Case cases[] = {
        {Protocol::Tcp, std::nullopt, {}, {}},
        {Protocol::Tls, std::nullopt, {}, {}},
        {Protocol::Ws, std::nullopt, {}, {}},
        {Protocol::Wss, std::nullopt, {}, {}},
        {Protocol::Udp, std::nullopt, {a, c}, {a, b}},
        {Protocol::Tcp, a, {c}, {b}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << transport::protocol_name(k.protocol) << (k.remote ? " to a" : " any"));
        EndpointConfig config;
        config.datagram_without_stream_bytes = 4000;
        Endpoint ep = make_endpoint(config);
        ep.add_awaiting_stream(a);
        ep.add_awaiting_stream(b);
        ASSERT_TRUE(ep.release_awaiting_stream());
        ep.add_awaiting_stream(a);
        ep.add_awaiting_stream(c);
        ASSERT_EQ(ep.streamless(), (std::set<SocketAddress>{a, b}));
        ASSERT_TRUE(ep.receive(input::Bound{addr("192.0.2.1:5062"), k.remote, 4, k.protocol}, at_ms(1)));
        EXPECT_EQ(ep.awaiting_stream(), k.awaiting);
        EXPECT_EQ(ep.streamless(), k.streamless);
    }
}

// Losing the transport under a client transaction that got no answer ends it,
// keeps it for the next target and reports it with "failure.transport".
TEST(TransportEvents, LostClientTransactionsAreReportedAndKeptForFailover) {
    for (const bool invite : {true, false}) {
        SCOPED_TRACE(invite ? "INVITE in Calling" : "OPTIONS in Trying");
        Peer p;
        const std::string call_id = invite ? "lost-invite" : "lost-options";
        auto sent = invite ? p.ep.send_invite(spec_on("INVITE", kPeerTcp, call_id), at_ms(0))
                           : p.ep.send_request(spec_on("OPTIONS", kPeerTcp, call_id), at_ms(0));
        ASSERT_TRUE(sent) << sent.error().message();
        const TransactionId id{invite ? TransactionId::Kind::InviteClient : TransactionId::Kind::NonInviteClient,
                               *sent};
        if (invite) {
            ASSERT_EQ(p.ep.invite_client(*sent)->state, transaction::InviteClientState::Calling);
        }
        drain(p.ep);
        events(p.ep);
        ASSERT_TRUE(p.ep.receive(input::Closed{kPeerTcp}, at_ms(10)));

        const auto ev = events(p.ep);
        ASSERT_EQ(ev.size(), 2u);
        const auto& ended = std::get<event::TransactionTerminated>(ev[0]);
        EXPECT_EQ(ended.transaction, id);
        EXPECT_EQ(ended.reason, TransactionEndReason::TransportFailed);
        if (invite) {
            const auto& failed = std::get<event::Failed>(ev[1]);
            EXPECT_EQ(failed.invite, *sent);
            EXPECT_EQ(failed.reason, FailureReason::TransportFailed);
            EXPECT_FALSE(failed.status);
            EXPECT_FALSE(failed.response);
        } else {
            const auto& failed = std::get<event::RequestFailed>(ev[1]);
            EXPECT_EQ(failed.transaction, *sent);
            EXPECT_EQ(failed.reason, FailureReason::TransportFailed);
        }
        EXPECT_FALSE(p.ep.transaction_exists(id));
        EXPECT_EQ(p.ep.failover_info(id),
                  (locate::FailoverInfo{addr("198.51.100.1:40000"), kPeerTcp, false, invite}));
        const auto failure = call_entries(p.ep, call_id, diag::DecisionKind::FailureTransport);
        ASSERT_EQ(failure.size(), 1u);
        EXPECT_EQ(diag::decision_kind_name(failure[0].kind), "failure.transport");
        EXPECT_TRUE(drain(p.ep).empty());
    }
}

// Regression: losing the connection an INVITE came on ended its server transaction even after the 2xx had
// gone, so nothing was left to time the wait for the ACK and the answered call was never ended. An unanswered
// one waits 64 T1 for its INVITE's repeat over a new connection and ends with its transport then.
TEST(TransportEvents, ALostStreamKeepsTheWaitForTheAckOfA2xxAndEndsTheRest) {
    struct Case {
        const char* name;
        std::uint16_t status;  // 0: not answered yet
        bool ack;              // the ACK comes afterwards over the UDP socket
        bool ends_at_once;
        TransactionEndReason reason;
        std::uint64_t ends_ms;  // when it ends, if not at once
    };
    const Case cases[] = {
        {"unanswered", 0, false, false, TransactionEndReason::TransportFailed, 32'020},
        {"refused", 486, false, true, TransactionEndReason::TransportFailed, 0},
        {"answered, never acknowledged", 200, false, false, TransactionEndReason::TimedOut, 32'010},
        {"answered, acknowledged over another transport", 200, true, false, TransactionEndReason::Completed, 32'010},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Peer p;
        p.stream(peer_request("INVITE", "z9hG4bKlost", 1, "", "Contact: <sip:carol@198.51.100.1>\n", "lost-call",
                              "TCP"));
        const auto offered = only<event::IncomingInvite>(events(p.ep));
        ASSERT_EQ(offered.size(), 1u);
        const SlotHandle invite = offered[0].transaction;
        const TransactionId id{TransactionId::Kind::InviteServer, invite};
        std::string tag;
        if (k.status != 0) {
            builder::ResponseSpec spec(message::StatusCode{k.status});
            spec.contact = "<sip:me@192.0.2.1;transport=tcp>";
            ASSERT_TRUE(p.ep.respond_invite(invite, spec, at_ms(10)));
            tag = *p.ep.stored_local_tag(id);
        }
        drain(p.ep);
        events(p.ep);
        const auto timed_out = p.ep.counters().transactions_timed_out;

        ASSERT_TRUE(p.ep.receive(input::Closed{kPeerTcp}, at_ms(20)));
        auto ended = only<event::TransactionTerminated>(events(p.ep));
        if (k.ends_at_once) {
            ASSERT_EQ(ended.size(), 1u);
            EXPECT_EQ(ended[0].transaction, id);
            EXPECT_EQ(ended[0].reason, k.reason);
            EXPECT_FALSE(p.ep.transaction_exists(id));
            continue;
        }
        EXPECT_TRUE(ended.empty());
        ASSERT_TRUE(p.ep.transaction_exists(id));
        if (k.ack) {
            p.datagram(peer_request("ACK", "z9hG4bKack", 1, tag, "", "lost-call"), 1000);
            EXPECT_EQ(only<event::IncomingAck>(events(p.ep)).size(), 1u);
        }
        // Nothing is sent to the lost connection while the wait lasts; 64 T1 after the 2xx (or the close) it ends.
        for (std::uint64_t ms = 1000; ms < k.ends_ms; ms += 1000) p.ep.handle_timeout(at_ms(ms));
        EXPECT_TRUE(drain(p.ep).empty());
        EXPECT_TRUE(p.ep.transaction_exists(id));
        p.ep.handle_timeout(at_ms(k.ends_ms));
        ended = only<event::TransactionTerminated>(events(p.ep));
        ASSERT_EQ(ended.size(), 1u);
        EXPECT_EQ(ended[0].transaction, id);
        EXPECT_EQ(ended[0].reason, k.reason);
        const bool unacknowledged = k.reason == TransactionEndReason::TimedOut;
        EXPECT_EQ(p.ep.counters().transactions_timed_out, timed_out + (unacknowledged ? 1u : 0u));
        EXPECT_EQ(call_entries(p.ep, "lost-call", diag::DecisionKind::TransactionUnacknowledged).size(),
                  unacknowledged ? 1u : 0u);
    }
}

}  // namespace
}  // namespace brenvo::endpoint
