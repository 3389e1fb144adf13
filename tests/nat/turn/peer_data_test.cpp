// Permissions, channel bindings and relayed data of the TURN client, against
// the scripted server: request contents, lifetimes, channel numbers, data in
// both directions and stream framing.

#include <gtest/gtest.h>

#include "nat/turn/channel.h"
#include "nat/turn/client.h"
#include "nat/turn/permission.h"
#include "turn_fixture.h"

namespace brenvo::turn {
namespace {

using namespace test;
using stun::StunAttributeType;

// Returns the XOR-PEER-ADDRESS values in message order, leaving out those that do not decode. The
// transaction id is passed along because IPv6 addresses are XORed with it.
std::vector<SocketAddress> peers_of(const Seen& s) {
    std::vector<SocketAddress> out;
    stun::for_each_attribute(s.view, [&](const stun::StunAttribute& a) {
        if (a.type != stun::to_u16(StunAttributeType::XorPeerAddress)) return;
        if (auto p = stun::decode_xor_address(a.value, s.view.transaction_id)) out.push_back(*p);
    });
    return out;
}

// Starts peer tests from a finished allocation. Its helpers clear the events of the setup and
// refill the id pool, so a test sees just what it causes itself.
class TurnPeers : public TurnFixture {
protected:
    // The allocation lasts 600 s from now, so with the default time its own refresh falls at 540
    // s. Tests that move the clock that far find it among the sent messages.
    void allocated(Instant now = at_ms(0)) {
        allocate_through_challenge(600, now);
        events();
        top_up();
    }

    // Binds `peer` and confirms the permission and the binding at `now`.
    std::uint16_t bound(const SocketAddress& peer, Instant now) {
        const auto choice = bind_channel(client, peer, now);
        EXPECT_TRUE(choice.ok);
        // Every request the binding caused is answered with success at the same time, so the
        // permission and the channel both start their lifetimes at now.
        for (const auto& s : drain()) EXPECT_EQ(receive(client, ok(s), now), TurnInput::Consumed);
        top_up();
        events();
        return choice.channel;
    }

    const SocketAddress kPeerA = addr("192.0.2.10:5000");
    const SocketAddress kPeerB = addr("192.0.2.11:6000");
    const SocketAddress kPeerC = addr("[2001:db8::1]:7000");
};

TEST_F(TurnPeers, FirstBindingSendsPermissionThenChannelBind) {
    allocated();
    const auto first = bind_channel(client, kPeerA, at_ms(10));
    ASSERT_TRUE(first.ok);
    EXPECT_EQ(first.channel, 0x4000);
    auto sent = drain();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].method(), kCreatePermissionMethod);
    // A permission covers an IP address and not a port, so the request carries port 0, while
    // ChannelBind below names the full address.
    EXPECT_EQ(peers_of(sent[0]), std::vector<SocketAddress>{SocketAddress(kPeerA.ip(), 0)});
    EXPECT_TRUE(sent[0].attr(StunAttributeType::MessageIntegrity));
    EXPECT_EQ(sent[1].method(), kChannelBindMethod);
    // The channel number takes the first two bytes, and the other two are reserved and zero.
    EXPECT_EQ(sent[1].attr(StunAttributeType::ChannelNumber), (Bytes{0x40, 0x00, 0, 0}));
    EXPECT_EQ(peers_of(sent[1]), std::vector<SocketAddress>{kPeerA});

    top_up();
    EXPECT_EQ(bind_channel(client, kPeerB, at_ms(10)).channel, 0x4001);
    EXPECT_EQ(drain().size(), 2u);
    // A binding still in flight counts as taken: asking again returns the same number and queues
    // no second request.
    const auto again = bind_channel(client, kPeerA, at_ms(20));
    EXPECT_TRUE(again.ok);
    EXPECT_EQ(again.channel, 0x4000);
    EXPECT_TRUE(drain().empty());

    // Data goes nowhere before the permission, as Send until the binding, then ChannelData.
    const Bytes payload = {1, 2, 3, 4, 5};
    Bytes out;
    // The CreatePermission has been sent but not answered. Data sent now would be dropped by the
    // server, so the call refuses and leaves out empty.
    EXPECT_EQ(wrap_for_peer(client, kPeerA, payload, out), kWrapNoPermission);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(receive(client, ok(sent[0]), at_ms(30)), TurnInput::Consumed);
    EXPECT_EQ(events(), std::vector<TurnEvent>{{TurnEvent::PermissionCreated{kPeerA.ip()}}});
    ASSERT_EQ(wrap_for_peer(client, kPeerA, payload, out), kSent);
    // With the permission in place but no confirmed channel, the payload is wrapped in a Send
    // indication that names the peer.
    auto send = stun::parse(out);
    ASSERT_TRUE(send);
    EXPECT_EQ(send.value().stun_class, stun::StunClass::Indication);
    EXPECT_EQ(send.value().method, kSendMethod);
    EXPECT_EQ(stun::decode_xor_address(stun::find_attribute(send.value(), StunAttributeType::XorPeerAddress)->value,
                                       send.value().transaction_id),
              kPeerA);
    EXPECT_TRUE(std::ranges::equal(stun::find_attribute(send.value(), StunAttributeType::Data)->value, payload));
    EXPECT_FALSE(stun::find_attribute(send.value(), StunAttributeType::Fingerprint));

    EXPECT_EQ(receive(client, ok(sent[1]), at_ms(40)), TurnInput::Consumed);
    // A successful ChannelBind also installs or renews the permission for the peer's IP, so
    // PermissionCreated comes again, ahead of ChannelBound.
    EXPECT_EQ(events(), (std::vector<TurnEvent>{{TurnEvent::PermissionCreated{kPeerA.ip()}},
                                                {TurnEvent::ChannelBound{kPeerA, 0x4000}}}));
    out.clear();
    ASSERT_EQ(wrap_for_peer(client, kPeerA, payload, out), kSent);
    // Four bytes of header, with the channel and a length of 5, then the payload. Over UDP no
    // padding follows.
    EXPECT_EQ(out, (Bytes{0x40, 0x00, 0x00, 0x05, 1, 2, 3, 4, 5}));
    // Wrapped data is handed back through out and does not pass through the queue that holds the
    // requests.
    EXPECT_TRUE(client.transmit_queue.empty());
}

TEST_F(TurnPeers, WrapRefusals) {
    Bytes out;
    EXPECT_EQ(wrap_for_peer(client, kPeerA, Bytes{1}, out), kWrapNotAllocated);
    allocated();
    want_permission(client, kPeerA.ip(), at_ms(0));
    EXPECT_EQ(receive(client, ok(one()), at_ms(0)), TurnInput::Consumed);
    // The peer has a permission but no channel, so wrapping needs a Send indication and with it a
    // transaction id. An empty pool therefore refuses the data.
    client.id_pool.clear();
    EXPECT_EQ(wrap_for_peer(client, kPeerA, Bytes{1}, out), kWrapPoolEmpty);
    top_up();
    // 70000 bytes do not fit into the 16-bit length fields of a STUN message.
    EXPECT_EQ(wrap_for_peer(client, kPeerA, Bytes(70000, 0), out), kWrapTooLarge);
    // None of the refusals above wrote to the buffer, so a caller can reuse it without clearing.
    EXPECT_TRUE(out.empty());
}

TEST_F(TurnPeers, SendIndicationCarriesDontFragment) {
    TurnSettings s = settings();
    s.want_dont_fragment = true;
    reset(std::move(s));
    allocated();
    want_permission(client, kPeerA.ip(), at_ms(0));
    EXPECT_EQ(receive(client, ok(one()), at_ms(0)), TurnInput::Consumed);
    Bytes out;
    ASSERT_EQ(wrap_for_peer(client, kPeerA, Bytes{9}, out), kSent);
    auto send = stun::parse(out);
    ASSERT_TRUE(send);
    const auto df = stun::find_attribute(send.value(), StunAttributeType::DontFragment);
    ASSERT_TRUE(df);
    // DONT-FRAGMENT is a flag: its presence is the whole message and it has no value.
    EXPECT_TRUE(df->value.empty());
}

TEST_F(TurnPeers, PermissionRefreshAndLapse) {
    allocated();
    want_permission(client, kPeerA.ip(), at_ms(0));
    want_permission(client, kPeerB.ip(), at_ms(0));
    // The second IP waits for the first request, then goes in its own.
    auto first = drain();
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(peers_of(first[0]).size(), 1u);
    EXPECT_EQ(receive(client, ok(first[0]), at_ms(0)), TurnInput::Consumed);
    EXPECT_EQ(receive(client, ok(first[1]), at_ms(0)), TurnInput::Consumed);
    top_up();
    // A permission lasts 300 s and is renewed 60 s before its end, which comes before the
    // allocation's refresh at 540 s.
    EXPECT_EQ(next_deadline(client), at_ms(240'000));
    handle_timeout(client, at_ms(239'999));
    EXPECT_TRUE(drain().empty());
    // Both refreshes are due together: one request, IPs in list order.
    handle_timeout(client, at_ms(240'000));
    const Seen refresh = one();
    EXPECT_EQ(refresh.method(), kCreatePermissionMethod);
    EXPECT_EQ(peers_of(refresh),
              (std::vector<SocketAddress>{SocketAddress(kPeerA.ip(), 0), SocketAddress(kPeerB.ip(), 0)}));
    EXPECT_EQ(receive(client, ok(refresh), at_ms(240'000)), TurnInput::Consumed);
    // No ids left to refresh with: the permission lapses 300 s after the last success.
    client.id_pool.clear();
    Bytes out;
    handle_timeout(client, at_ms(539'999));
    EXPECT_TRUE(drain().empty());
    // One millisecond before the end the permission still holds, so the refusal names the empty
    // pool and not the permission. This tells the two causes apart.
    EXPECT_EQ(wrap_for_peer(client, kPeerA, Bytes{1}, out), kWrapPoolEmpty);
    handle_timeout(client, at_ms(540'000));
    // 240 s for the last success plus 300 s is 540 s, and at exactly that moment the permission no
    // longer counts.
    EXPECT_EQ(wrap_for_peer(client, kPeerA, Bytes{1}, out), kWrapNoPermission);
    // Due again at once: the next id sends it.
    top_up();
    handle_timeout(client, at_ms(540'001));
    bool asked = false;
    // The allocation's own refresh is due at 540 s too, so the queue may hold other methods and
    // the loop looks just for a CreatePermission.
    for (const auto& s : drain()) asked = asked || s.method() == kCreatePermissionMethod;
    EXPECT_TRUE(asked);
}

TEST_F(TurnPeers, FailedRequests) {
    allocated();
    // A refused CreatePermission drops the entry.
    want_permission(client, kPeerA.ip(), at_ms(0));
    EXPECT_EQ(receive(client, error(one(), 403), at_ms(0)), TurnInput::Consumed);
    EXPECT_EQ(events(), (std::vector<TurnEvent>{{TurnEvent::PermissionFailed{{TurnError::Forbidden{}}, kPeerA.ip()}}}));
    // The entry must go, or it would be refreshed again and again although the server forbids the
    // address.
    EXPECT_TRUE(client.permissions.empty());
    top_up();

    // A refused ChannelBind cools its number down: other peers skip it, this peer gets it back.
    const auto a = bind_channel(client, kPeerA, at_ms(1000));
    auto sent = drain();
    ASSERT_EQ(sent.size(), 2u);
    // The second message is the ChannelBind. The CreatePermission before it is left unanswered, so
    // the failure below belongs to the channel alone.
    EXPECT_EQ(receive(client, error(sent[1], 403), at_ms(1000)), TurnInput::Consumed);
    const auto ev = events();
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back(), (TurnEvent{TurnEvent::ChannelBindFailed{kPeerA, {TurnError::Forbidden{}}, a.channel}}));
    top_up();
    // The server may still hold 0x4000 for the first peer, and binding it to another one could be
    // refused, so the second peer gets the next number.
    EXPECT_EQ(bind_channel(client, kPeerB, at_ms(2000)).channel, 0x4001);
    EXPECT_EQ(bind_channel(client, kPeerA, at_ms(2000)).channel, 0x4000);
    drain();
    top_up();

    // A 400 means the server's bindings disagree with ours: release and close.
    const auto c = bind_channel(client, kPeerC, at_ms(3000));
    sent = drain();
    ASSERT_EQ(sent.size(), 2u);
    events();
    EXPECT_EQ(receive(client, error(sent[1], 400), at_ms(3000)), TurnInput::Consumed);
    // The failed binding is reported first and the failure of the whole client second.
    EXPECT_EQ(events(), (std::vector<TurnEvent>{
                            {TurnEvent::ChannelBindFailed{kPeerC, {TurnError::ErrorResponse{400}}, c.channel}},
                            {TurnEvent::Failed{{TurnError::ChannelMismatch{}}}}}));
    const Seen release = one();
    EXPECT_EQ(release.method(), kRefreshMethod);
    EXPECT_EQ(release.attr(StunAttributeType::Lifetime), (Bytes{0, 0, 0, 0}));
    // The client closes at once here, with the release still to be sent, whereas deallocate waits
    // for the answer before it closes.
    EXPECT_EQ(client.state, TurnState::Closed);
}

TEST_F(TurnPeers, RevokedPeerHoldsItsNumber) {
    allocated();
    EXPECT_EQ(bound(kPeerA, at_ms(0)), 0x4000);
    EXPECT_EQ(next_deadline(client), at_ms(240'000));
    revoke_peer(client, kPeerA.ip(), at_ms(1000));
    // TURN has no request that withdraws a permission, so revoking is purely local: the client
    // stops sending to the peer and lets the server's entries run out.
    EXPECT_TRUE(drain().empty());
    Bytes out;
    EXPECT_EQ(wrap_for_peer(client, kPeerA, Bytes{1}, out), kWrapNoPermission);
    // Held until the binding's expiry (600 s) plus 300 s.
    EXPECT_EQ(bind_channel(client, kPeerB, at_ms(899'999)).channel, 0x4001);
    // The number stays tied to its old peer until 900 s. At 899'999 ms another peer is still kept
    // off it, while the old peer gets it back.
    EXPECT_EQ(bind_channel(client, kPeerA, at_ms(899'999)).channel, 0x4000);
}

// An allocation passed to a new owner gives up all its peers: a confirmed
// binding, and a permission whose CreatePermission is still unanswered.
TEST_F(TurnPeers, GivingUpAllPeersLeavesNothingToRefreshOrInstall) {
    allocated();
    EXPECT_EQ(bound(kPeerA, at_ms(0)), 0x4000);
    want_permission(client, kPeerB.ip(), at_ms(1000));
    // The request is kept so that its answer can be delivered after the peers have been given up.
    const Seen pending = one();
    ASSERT_EQ(pending.method(), kCreatePermissionMethod);

    give_up_peers(client, at_ms(2000));
    EXPECT_TRUE(client.revoked_peers.empty()) << "nothing in flight is left that could install one";
    // No retransmission of the unanswered request, no refresh of either peer,
    // up to the allocation's own refresh.
    for (std::uint64_t ms = 2000; ms < 540'000; ms += 500) handle_timeout(client, at_ms(ms));
    // Stepping by 500 ms passes through the points where a retransmission or the permission
    // refresh at 240 s would have fallen due.
    EXPECT_TRUE(drain().empty());
    EXPECT_EQ(next_deadline(client), at_ms(540'000)) << "only the allocation's refresh is left";
    // Its late answer installs nothing.
    EXPECT_EQ(receive(client, ok(pending), at_ms(3000)), TurnInput::Consumed);
    // The late answer was taken as belonging to the client but must not bring the permission back,
    // so no PermissionCreated appears.
    EXPECT_TRUE(events().empty());
    for (const auto& peer : {kPeerA, kPeerB}) {
        EXPECT_FALSE(permission_installed(client, peer.ip()));
        Bytes out;
        EXPECT_EQ(wrap_for_peer(client, peer, Bytes{1}, out), kWrapNoPermission);
        // Incoming data is held to the same rule as outgoing data: from a peer without a
        // permission it is not delivered.
        EXPECT_EQ(receive(client, data_indication(peer, Bytes{1, 2}), at_ms(3000)), TurnInput::NotTurn);
    }
    // A well-formed ChannelData message with two bytes on the number that was bound. It is refused
    // because the binding has been given up.
    EXPECT_EQ(receive(client, Bytes{0x40, 0x00, 0x00, 0x02, 1, 2}, at_ms(3000)), TurnInput::NotTurn);
    // The server still binds 0x4000 to the old peer: a new peer gets another
    // number, while the old peer, wanted again, gets its own back.
    EXPECT_EQ(bind_channel(client, addr("192.0.2.12:7000"), at_ms(4000)).channel, 0x4001);
    EXPECT_EQ(bind_channel(client, kPeerA, at_ms(4000)).channel, 0x4000);
}

TEST_F(TurnPeers, ChannelRefreshAndExhaustion) {
    allocated();
    bound(kPeerA, at_ms(0));
    // At 240 s the permission is due and the channel is not, so a single request goes out. Its
    // success moves the next permission refresh to 480 s.
    handle_timeout(client, at_ms(240'000));
    EXPECT_EQ(receive(client, ok(one()), at_ms(240'000)), TurnInput::Consumed);
    top_up();
    handle_timeout(client, at_ms(539'999));
    // By now the permission has come due again at 480 s, so other requests may be in the queue.
    // Just a ChannelBind would be too early.
    for (const auto& s : drain()) EXPECT_NE(s.method(), kChannelBindMethod);
    // The binding lasts 600 s and is renewed 60 s before its end, so it falls due together with
    // the allocation's refresh. The loop below picks it out by method.
    handle_timeout(client, at_ms(540'000));
    std::vector<Seen> rebinds;
    for (auto& s : drain()) {
        if (s.method() == kChannelBindMethod) rebinds.push_back(std::move(s));
    }
    ASSERT_EQ(rebinds.size(), 1u);
    EXPECT_EQ(peers_of(rebinds[0]), std::vector<SocketAddress>{kPeerA});

    // Every number busy: the next peer is refused.
    for (std::uint32_t n = 0x4001; n <= 0x4FFF; ++n) {
        // The entries are put in directly, since 4095 real bindings would be slow. Together with
        // 0x4000, held by the first peer, they use up the whole range 0x4000 to 0x4FFF.
        client.channels.push_back({at_ms(0), {}, addr("192.0.2.99:1"), static_cast<std::uint16_t>(n)});
    }
    EXPECT_FALSE(bind_channel(client, kPeerB, at_ms(540'000)).ok);
}

TEST_F(TurnPeers, ChannelDataFraming) {
    struct Case {
        std::size_t size;
        bool stream;
        std::size_t written;
    };
    // On a stream the message is filled up to a multiple of four: 4 + 5 is 9 and becomes 12, while
    // 4 + 0 and 4 + 8 already fit. A datagram is not padded, so 5 gives 9 and the largest payload,
    // 65535, gives 65539.
    const Case cases[] = {{5, true, 12}, {5, false, 9}, {0, true, 4}, {8, true, 12}, {65535, false, 65539}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        // The byte already in the buffer shows that the function appends and does not overwrite.
        // It shifts the header to index 1 and the payload to index 5.
        Bytes out = {0xEE};
        ASSERT_TRUE(write_channel_data(0x4123, Bytes(c.size, 0xAB), c.stream, out));
        ASSERT_EQ(out.size(), 1 + c.written);
        EXPECT_EQ(out[1], 0x41);
        EXPECT_EQ(out[2], 0x23);
        EXPECT_EQ((out[3] << 8) | out[4], static_cast<int>(c.size));
        // Whatever follows the payload is padding and must be zero. For datagrams the range is
        // empty and the check holds trivially.
        EXPECT_TRUE(std::all_of(out.begin() + 5 + static_cast<std::ptrdiff_t>(c.size), out.end(), [](auto b) { return b == 0; }));
    }
    Bytes out;
    // 65536 is the first size that does not fit the 16-bit length. The call fails before it writes
    // anything.
    EXPECT_FALSE(write_channel_data(0x4000, Bytes(65536, 0), false, out));
    EXPECT_TRUE(out.empty());
}

TEST_F(TurnPeers, IncomingChannelData) {
    allocated();
    bound(kPeerA, at_ms(0));
    // This takes 0x4001, the number used in the unconfirmed case below. Without an answer from the
    // server no data may be accepted on it.
    bind_channel(client, kPeerB, at_ms(0));  // unconfirmed
    drain();
    struct Case {
        const char* name;
        Bytes bytes;
        TurnInputKind kind;
    };
    // The header claims 10 bytes of payload. In 16 bytes there is room for them and two bytes of
    // padding, while 12 bytes hold just 8 of them.
    Bytes long_enough = {0x40, 0x00, 0x00, 0x0A};
    long_enough.resize(16, 9);
    Bytes short_one = long_enough;
    short_one.resize(12);
    const Case cases[] = {
        {"length 10 in 12 bytes", short_one, TurnInputKind::NotTurn},
        {"length 10 in 16 bytes", long_enough, TurnInputKind::Data},
        {"unconfirmed channel", {0x40, 0x01, 0x00, 0x00}, TurnInputKind::NotTurn},
        {"outside the range", {0x50, 0x00, 0x00, 0x00}, TurnInputKind::NotTurn},
        {"header cut", {0x40, 0x00, 0x00}, TurnInputKind::NotTurn},
        {"empty", {}, TurnInputKind::NotTurn},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TurnInput in = receive(client, c.bytes, at_ms(1));
        EXPECT_EQ(in.kind, c.kind);
        const auto peeked = peek_relayed(client, c.bytes);
        // Peeking has to agree with receive for each input, or a caller that peeks first would
        // sort a packet wrongly.
        EXPECT_EQ(peeked.has_value(), c.kind == TurnInputKind::Data);
        if (c.kind == TurnInputKind::Data) {
            EXPECT_EQ(in.peer, kPeerA);
            EXPECT_EQ(in.start, 4u);
            // The end is 4 + 10 and stops before the two padding bytes.
            EXPECT_EQ(in.end, 14u);
            EXPECT_EQ(peeked->end, 14u);
        }
    }
}

TEST_F(TurnPeers, IncomingDataIndications) {
    allocated();
    want_permission(client, kPeerA.ip(), at_ms(0));
    EXPECT_EQ(receive(client, ok(one()), at_ms(0)), TurnInput::Consumed);
    const Bytes payload = {'h', 'e', 'l', 'l', 'o'};

    const Bytes data = data_indication(kPeerA, payload);
    TurnInput in = receive(client, data, at_ms(1));
    ASSERT_EQ(in.kind, TurnInputKind::Data);
    EXPECT_EQ(in.peer, kPeerA);
    // The result gives offsets into the received bytes, so the payload is cut out of data and the
    // buffer has to be kept while they are used.
    EXPECT_EQ(Bytes(data.begin() + static_cast<std::ptrdiff_t>(in.start), data.begin() + static_cast<std::ptrdiff_t>(in.end)), payload);
    const auto peeked = peek_relayed(client, data);
    ASSERT_TRUE(peeked);
    EXPECT_EQ(peeked->start, in.start);

    in = receive(client, data_indication(kPeerA, payload, Bytes{0, 0, 3, 1, 0, 0, 0x05, 0xDC}), at_ms(1));
    // With an ICMP attribute the indication is reported as an ICMP error even though it carries a
    // payload too. After two reserved bytes come the type 3, the code 1 and four bytes of error
    // data, where 0x05DC is 1500.
    ASSERT_EQ(in.kind, TurnInputKind::Icmp);
    EXPECT_EQ(in.icmp_type, 3);
    EXPECT_EQ(in.icmp_code, 1);
    EXPECT_EQ(in.error_data, 1500u);

    // An indication from a permitted peer but without DATA has nothing to deliver.
    EXPECT_EQ(receive(client, data_indication(kPeerA, std::nullopt), at_ms(1)), TurnInput::NotTurn);
    EXPECT_EQ(receive(client, data_indication(kPeerB, payload), at_ms(1)), TurnInput::NotTurn);
    // Peeking applies the permission check as well, so it does not report data that receive would
    // turn down.
    EXPECT_FALSE(peek_relayed(client, data_indication(kPeerB, payload)));
}

class TurnStream : public TurnPeers {
protected:
    // Runs in place of the base setup and leaves a TCP client with one confirmed channel. The
    // framing test calls it again to get a fresh client per case.
    void SetUp() override {
        TurnSettings s = settings();
        s.transport = TurnTransport::Tcp;
        reset(std::move(s));
        allocated();
        bound(kPeerA, at_ms(0));
    }
    // Adds the bytes to the stream buffer and takes at most one frame from it. If a chunk
    // completes several messages, receive_stream_frame has to be called again for the rest.
    StreamInput feed(const Bytes& b) {
        stream_append(client, b);
        return receive_stream_frame(client, frame, at_ms(5));
    }
    // True when the stream holds no complete message yet. A framing error is a different
    // alternative of the variant and gives false.
    static bool nothing(const StreamInput& r) {
        const auto* o = std::get_if<std::optional<TurnInput>>(&r);
        return o && !o->has_value();
    }
    // Receives the bytes of the frame last taken from the stream, padding included. The offsets in
    // a TurnInput refer to it.
    Bytes frame;
};

TEST_F(TurnStream, ChannelDataWaitsForPadding) {
    Bytes wire;
    ASSERT_TRUE(write_channel_data(0x4000, Bytes{1, 2, 3, 4, 5}, true, wire));
    ASSERT_EQ(wire.size(), 12u);
    // Nine bytes contain the header and the whole payload, but the three padding bytes are still
    // to come. Delivering now would leave them at the start of the next frame.
    EXPECT_TRUE(nothing(feed(Bytes(wire.begin(), wire.begin() + 9))));
    const StreamInput r = feed(Bytes(wire.begin() + 9, wire.end()));
    const auto* in = std::get_if<std::optional<TurnInput>>(&r);
    ASSERT_TRUE(in && *in);
    EXPECT_EQ((*in)->kind, TurnInputKind::Data);
    EXPECT_EQ((*in)->peer, kPeerA);
    EXPECT_EQ(Bytes(frame.begin() + 4, frame.begin() + 9), (Bytes{1, 2, 3, 4, 5}));
    EXPECT_TRUE(nothing(receive_stream_frame(client, frame, at_ms(5))));

    // Two messages in one chunk, the second cut: one now, the other when complete.
    const Bytes ind = data_indication(kPeerA, Bytes{7, 7});
    Bytes chunk = wire;
    // Ten bytes of the indication are less than the 20-byte STUN header, so its length cannot be
    // known for sure until more arrives.
    chunk.insert(chunk.end(), ind.begin(), ind.begin() + 10);
    feed(chunk);
    // The first message was taken by the feed above, and the cut one stays in the buffer without
    // an error.
    EXPECT_TRUE(nothing(receive_stream_frame(client, frame, at_ms(5))));
    const StreamInput r2 = feed(Bytes(ind.begin() + 10, ind.end()));
    const auto* in2 = std::get_if<std::optional<TurnInput>>(&r2);
    ASSERT_TRUE(in2 && *in2);
    EXPECT_EQ((*in2)->kind, TurnInputKind::Data);
    // The frame put together from two chunks equals the original message, so nothing was lost or
    // left over at the cut.
    EXPECT_EQ(frame, ind);
}

TEST_F(TurnStream, FramingErrorsCloseTheClient) {
    struct Case {
        Bytes bytes;
        TurnFramingError error;
        const char* text;
    };
    Bytes bad_length(20, 0);
    // The first byte stays 0 and passes as a STUN message, so the length of 6 is what fails: STUN
    // attributes are padded, which makes every valid length a multiple of four.
    bad_length[1] = 0x17;
    bad_length[3] = 6;
    const Case cases[] = {
        {{0x80, 1, 2, 3}, {TurnFramingError::BadFirstByte{0x80}}, "a frame starting with 0x80"},
        {bad_length, {TurnFramingError::BadLength{6}}, "length 6 is not a multiple of four"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        SetUp();
        events();
        const StreamInput r = feed(c.bytes);
        const auto* e = std::get_if<TurnFramingError>(&r);
        ASSERT_TRUE(e);
        EXPECT_EQ(*e, c.error);
        EXPECT_EQ(framing_error_text(*e), c.text);
        EXPECT_EQ(client.state, TurnState::Closed);
        EXPECT_EQ(events(), std::vector<TurnEvent>{{TurnEvent::Failed{{TurnError::ConnectionClosed{}}}}});
        // The failure sticks; later bytes are ignored.
        Bytes wire;
        write_channel_data(0x4000, Bytes{1}, true, wire);
        stream_append(client, wire);
        // A message that would be valid on its own is not even buffered, because the position in
        // the stream is lost.
        EXPECT_TRUE(client.stream.bytes.empty());
        // Asking for another frame gives the error again and not an empty result, so a caller
        // cannot mistake the broken stream for one that waits for more bytes.
        EXPECT_TRUE(std::holds_alternative<TurnFramingError>(next_stream_frame(client.stream)));
    }
}

}  // namespace
}  // namespace brenvo::turn
