// The transmit queue at its edges: saturating counts, the compaction of the
// ACKs INVITE client transactions send, and one order across every writer.
#include <gtest/gtest.h>

#include <limits>

#include "peer.h"

#include "core/message/typed.h"

namespace brenvo::endpoint {
namespace {

using namespace test;

// Both ACK tests below put this address in a UDP Destination they fill in by hand.
const SocketAddress kServer = *SocketAddress::parse("192.0.2.2:5060");

// Each transaction is sent again twice. The server count starts at the maximum and must not move;
// the client count starts one below, reaches the maximum in the first round and must hold there in
// the second. Counts that wrapped would end at 1 and 0.
TEST(TransmitQueueEdges, TransactionCountAtItsMaximumStaysThere) {
    Endpoint ep = make_endpoint();
    ep.set_now(at_ms(0));
    const Destination d = udp_to("192.0.2.2:5060");
    auto server = ep.start_invite_server(sip(invite_text()), d);
    auto client = ep.start_non_invite_client(sip(request_text("OPTIONS")), d);
    ASSERT_TRUE(server && client);
    constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
    // The counts are written straight into the live records, because no test could reach
    // 4294967295 by sending.
    ep.invite_server(server->id.slot)->resends = kMax;
    ep.non_invite_client(client->id.slot)->resends = kMax - 1;
    for (int i = 0; i < 2; ++i) {
        // The last argument marks the send as a repeat, which is what moves both the transaction's
        // count and the endpoint's counters.
        ep.transmit(TransactionOutput::send(*server->output.message), d, server->id, true);
        ep.transmit(TransactionOutput::send(*client->output.message), d, client->id, true);
    }
    EXPECT_EQ(ep.invite_server(server->id.slot)->resends, kMax);
    EXPECT_EQ(ep.non_invite_client(client->id.slot)->resends, kMax);
    // The endpoint's own counters still see both rounds, even where a transaction's count no
    // longer moves.
    EXPECT_EQ(ep.counters().responses_retransmitted, 2u);
    EXPECT_EQ(ep.counters().requests_retransmitted, 2u);
}

// Builds a request whose size is tuned by route_bytes. CSeq says ACK whatever start is, so only
// the start line tells the messages apart. The Call-ID value is padded with spaces, yet the
// decisions are looked up under the bare "ack-call".
std::string ack_text(std::string_view start, std::size_t route_bytes) {
    return std::string(start) +
           " sip:bob@192.0.2.2 SIP/2.0\nVia: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bKack\nMax-Forwards: 70\n"
           "From: <sip:alice@192.0.2.1>;tag=a1\nTo: <sip:bob@192.0.2.2>;tag=b1\nCall-ID:  ack-call \n"
           "CSeq: 1 ACK\nRoute: <sip:proxy.example;lr;x=" +
           std::string(route_bytes, 'r') + ">\nContent-Length: 0\n\n";
}

// The ACK of a failure answer is compacted for its datagram and its decision
// describes what went out; an ACK that fits goes byte for byte.
TEST(TransmitQueueEdges, AckOfAnInviteClientIsCompactedWhenOverTheLimit) {
    const RawMessage ack = sip(ack_text("ACK", 400));
    const Destination udp{kServer, std::nullopt, 0, Protocol::Udp};
    // Compaction 2 shortens an ACK whatever its size, so this endpoint gives the compacted length
    // without needing a limit.
    EndpointConfig always;
    always.compaction = 2;
    Endpoint sizer = make_endpoint(always);
    const std::size_t compacted_size = sizer.compact_for_datagram(udp, ack)->bytes().size();
    // If compaction saved nothing, both cases below would run with the same limit and prove
    // nothing.
    ASSERT_LT(compacted_size, ack.bytes().size());

    for (const bool over : {true, false}) {
        SCOPED_TRACE(over ? "over the limit" : "fits");
        EndpointConfig config;
        // Both limits sit exactly on a boundary: the full ACK is too long for the first but its
        // compacted form just fits, and the full ACK just fits the second.
        config.unknown_mtu_limit = static_cast<std::uint32_t>(over ? compacted_size : ack.bytes().size());
        Endpoint ep = make_endpoint(config);
        ep.set_now(at_ms(0));
        auto invite = ep.start_invite_client(sip(invite_text()), udp);
        ASSERT_TRUE(invite);
        // The INVITE itself is never passed to transmit, so the ACK is the one datagram in the
        // queue. Sending it must not end the transaction that owns it.
        ASSERT_EQ(ep.transmit(TransactionOutput::send(ack), udp, invite->id, false), kNotEnded);
        const auto out = drain(ep);
        ASSERT_EQ(out.size(), 1u);
        if (over) {
            EXPECT_EQ(out[0].text().size(), compacted_size);
            EXPECT_NE(out[0].text().find("\r\nv:SIP/2.0/UDP"), std::string_view::npos) << out[0].text();
        } else {
            EXPECT_EQ(out[0].text(), as_text(ack.bytes()));
        }
        const auto sent = call_entries(ep, "ack-call", diag::DecisionKind::RequestSent);
        ASSERT_EQ(sent.size(), 1u);
        ASSERT_TRUE(sent[0].message);
        // The decision has to carry the size after compaction, not that of the message handed in.
        EXPECT_EQ(sent[0].message->bytes, out[0].text().size());
        EXPECT_EQ(std::get<std::string>(sent[0].message->subject), "ACK");
        EXPECT_EQ(call_entries(ep, "ack-call", diag::DecisionKind::TransportCompactedSize).size(), over ? 1u : 0u);
    }
}

// Only a request that starts with the four bytes "ACK " is an ACK here.
TEST(TransmitQueueEdges, OnlyAckWithItsSpaceIsCompacted) {
    const std::string three = "ACK";
    // Built by hand as a message of just three bytes, so a check for "ACK " has to look at the
    // length before it compares four bytes.
    const RawMessage tiny(as_bytes(three), {}, 3, 3, message::RequestStart{0, 3, 3, 3});
    struct Case {
        const char* name;
        RawMessage message;
        bool compacted;
    };
    const Case cases[] = {
        {"ACK", sip(ack_text("ACK", 10)), true},
        {"an extension starting with ACK", sip(ack_text("ACKNOWLEDGE", 10)), false},
        {"three bytes", tiny, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EndpointConfig config;
        // With compaction on for every size, only the test of the start line decides whether a
        // message is shortened.
        config.compaction = 2;
        Endpoint ep = make_endpoint(config);
        ep.set_now(at_ms(0));
        const Destination udp{kServer, std::nullopt, 0, Protocol::Udp};
        auto invite = ep.start_invite_client(sip(invite_text()), udp);
        ASSERT_TRUE(invite);
        ep.transmit(TransactionOutput::send(c.message), udp, invite->id, false);
        const auto out = drain(ep);
        // A message that is not compacted must still go out, once and unchanged.
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].text() != as_text(c.message.bytes()), c.compacted) << out[0].text();
    }
}

// Transaction output, request construction and stateless answers share one queue.
TEST(TransmitQueueEdges, RecordsComeOutInTheOrderAppended) {
    EndpointConfig config;
    // The INVITE takes one of the two places and q3 the other, so q4 gets the 503. The 400 to q2
    // must take none, or q3 would be refused as well.
    config.max_server_transactions = 2;
    Peer p(config);
    auto spec = builder::request_new(*message::parse_method("OPTIONS"), *uri::parse_owned("sip:carol@198.51.100.1"),
                                     kPeerUdp, addr("198.51.100.1:5060"));
    spec = builder::request_with_to(std::move(spec), "<sip:carol@198.51.100.1>");
    spec = builder::request_with_from(std::move(spec), "<sip:me@192.0.2.1>");

    p.datagram(peer_request("INVITE", "z9hG4bKq1", 1, "", "Contact: <sip:carol@198.51.100.1>\n", "q1"));  // 100
    ASSERT_TRUE(p.ep.send_request(spec, at_ms(1)));                                                       // built
    p.datagram(peer_request("MESSAGE", "z9hG4bKq2", 1, "", "Max-Forwards: x\n", "q2"), 2);                // 400
    // Nobody answers this one; it adds nothing to the queue and only fills the second place.
    p.datagram(peer_request("MESSAGE", "z9hG4bKq3", 1, "", "", "q3"), 3);
    p.datagram(peer_request("MESSAGE", "z9hG4bKq4", 1, "", "", "q4"), 4);                                 // 503
    // The OPTIONS left at 1 ms and is due again after T1, at 501 ms; its next repeat is later than
    // this test runs, so it appears exactly twice.
    p.ep.handle_timeout(at_ms(600));  // the OPTIONS again
    const auto invite = only<event::IncomingInvite>(events(p.ep));
    ASSERT_EQ(invite.size(), 1u);
    ASSERT_TRUE(
        p.ep.respond_invite(invite[0].transaction, builder::ResponseSpec(message::StatusCode{486}), at_ms(700)));
    const std::vector<std::string> expected{"SIP/2.0 100 Trying",
                                            "OPTIONS sip:carol@198.51.100.1 SIP/2.0",
                                            "SIP/2.0 400 Bad Max-Forwards",
                                            "SIP/2.0 503 Service Unavailable",
                                            "OPTIONS sip:carol@198.51.100.1 SIP/2.0",
                                            "SIP/2.0 486 Busy Here"};
    // Nothing has drained the queue until here, so this one read shows the order across all the
    // writers.
    EXPECT_EQ(p.sent(), expected);
}

}  // namespace
}  // namespace brenvo::endpoint
