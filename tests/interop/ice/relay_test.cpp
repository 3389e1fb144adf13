// Relayed candidates through coturn: one agent gathers a relay from its
// configured TURN server, the harness blocks every direct datagram between the
// agents, and the checks, the nomination and the media go through the relay.
#include <gtest/gtest.h>

#include "coturn.h"
#include "udp_harness.h"

namespace brenvo::ice::test {
namespace {

using namespace std::chrono_literals;
namespace cot = brenvo::test::coturn;

// Works on its own copy. Removing the host candidates leaves the peer with no direct address of
// ours to try.
IceDescription only_relayed(IceDescription d) {
    std::erase_if(d.candidates, [](const IceCandidate& c) { return c.kind != CandidateKind::Relay; });
    return d;
}

// Our virtual host address as it looks on the wire, for the agent that talks through coturn.
IceDescription as_on_wire(IceDescription d) {
    for (IceCandidate& c : d.candidates) c.address = to_wire(c.address);
    return d;
}

TEST(IceRelay, ChecksNominationAndMediaThroughCoturn) {
    if (std::string(BRENVO_TURNSERVER).empty()) GTEST_SKIP() << "coturn's turnserver is not installed";
    cot::Coturn server(BRENVO_TURNSERVER, {});
    ASSERT_TRUE(server.ready()) << "see " << server.log();

    UdpNetwork net;
    // Must be set before the first step. flush() then discards datagrams addressed to an agent's
    // own port, while those to coturn's port still pass because it belongs to no agent.
    net.block_direct = true;
    IceConfig cfg;
    TurnServerConfig turn;
    turn.address = server.address();
    turn.credentials = turn::new_credentials(as_bytes(cot::kUser), as_bytes(cot::kPassword));
    cfg.turn_servers.push_back(std::move(turn));
    // Built by hand because udp_agent() passes an empty configuration, and the TURN server has to
    // be known before gathering starts.
    auto a = std::make_unique<UdpAgent>(UdpAgent{
        new_agent(std::move(cfg), *new_local_credentials("aaaa", "aaaa0123456789abcdefghij"), IceRole::Controlling, 1)
            .value(),
        lb::udp_socket(), false, {}});
    ASSERT_TRUE(add_stream(a->agent, {{1, a->host()}}));
    ASSERT_TRUE(gather(a->agent, net.clock.now()));
    auto b = udp_agent(IceRole::Controlled, 2, "bbbb", net.clock.now());
    net.agents = {a.get(), b.get()};

    // The relayed address exists only after an exchange with coturn, so the candidates are read
    // once the agent has left gathering for the checking phase.
    ASSERT_TRUE(net.run_until([&] { return a->agent.phase == AgentPhase::Checking; }, kWallLimit));
    const IceDescription from_a = only_relayed(description_of(a->agent));
    ASSERT_EQ(from_a.candidates.size(), 1u) << "no relayed candidate gathered";
    EXPECT_EQ(from_a.candidates[0].address.ip(), cot::kLoopback);
    EXPECT_EQ(from_a.candidates[0].related_address->ip(), cot::kLoopback);  // the mapped address coturn saw
    const auto relays = relay_report(a->agent);
    ASSERT_EQ(relays.size(), 1u);
    EXPECT_EQ(relays[0].status, RelayStatus::Allocated);
    EXPECT_EQ(relays[0].server_address, server.address());

    // The two sides get different views: the relaying agent learns the peer's real loopback
    // address, while the peer learns nothing but the relayed one.
    ASSERT_TRUE(set_remote_description(a->agent, 0, as_on_wire(description_of(b->agent)), net.clock.now()));
    ASSERT_TRUE(set_remote_description(b->agent, 0, from_a, net.clock.now()));
    ASSERT_TRUE(net.run_until(
        [&] { return selected_pair(a->agent, 0, 1).has_value() && selected_pair(b->agent, 0, 1).has_value(); }, 5s));
    const auto pa = *selected_pair(a->agent, 0, 1);
    const auto pb = *selected_pair(b->agent, 0, 1);
    EXPECT_EQ(pa.local_kind, CandidateKind::Relay);
    EXPECT_EQ(pa.local, from_a.candidates[0].address);
    // The peer sees the relayed address as the far end, whereas the relaying agent's own datagrams
    // go to the server, as the path destination below confirms.
    EXPECT_EQ(pb.remote, pa.local);
    EXPECT_EQ(relay_report(a->agent)[0].status, RelayStatus::InUse);
    const auto path = send_path(a->agent, 0, 1);
    ASSERT_TRUE(path);
    EXPECT_EQ(path->destination, server.address());

    // Media both ways through the relay (a ChannelData once the channel is bound).
    for (int i = 0; i < 50; ++i) net.step(2);
    std::vector<std::uint8_t> out;
    const std::vector<std::uint8_t> rtp = {0x80, 0x00, 0x00, 0x07, 0, 0, 0, 0, 0, 0, 0, 9, 'r', 't', 'p'};
    ASSERT_TRUE(wrap_outgoing(a->agent, 0, 1, rtp, out, net.clock.now()));
    // The TURN framing accounts for the growth: a ChannelData header is 4 bytes, so these 15 bytes
    // would become 19, and a Send indication takes more.
    EXPECT_GT(out.size(), rtp.size());
    ASSERT_TRUE(lb::send_to(a->socket, to_wire(path->destination), out));
    bool b_got = false;
    for (int i = 0; i < 100 && !b_got; ++i) {
        // Reads the socket directly because step() throws away the result of receive(). Leftover
        // ICE traffic is still fed to the agent and simply does not end the loop.
        if (auto d = lb::receive_datagram(b->socket, 10)) {
            // The source given here is the relayed address, since that is where coturn sends from
            // on behalf of the other agent.
            const auto r = receive(b->agent, b->host(), pa.local, *d, net.clock.now());
            b_got = r.kind == ReceiveResult::Kind::Media &&
                    std::equal(rtp.begin(), rtp.end(), d->begin() + static_cast<std::ptrdiff_t>(r.start));
        }
    }
    EXPECT_TRUE(b_got);
    out.clear();
    const auto back = wrap_outgoing(b->agent, 0, 1, rtp, out, net.clock.now());
    ASSERT_TRUE(back);
    // to_wire leaves this destination alone, as the relayed address is already a real loopback
    // one.
    ASSERT_TRUE(lb::send_to(b->socket, to_wire(back->destination), out));
    bool a_got = false;
    for (int i = 0; i < 100 && !a_got; ++i) {
        if (auto d = lb::receive_datagram(a->socket, 10)) {
            // On this side the datagram comes from the server itself and is still wrapped, so the
            // payload is the range from r.start to r.end. Comparing its length as well as its
            // bytes catches framing or padding counted as media.
            const auto r = receive(a->agent, a->host(), server.address(), *d, net.clock.now());
            a_got = r.kind == ReceiveResult::Kind::Media && r.end - r.start == rtp.size() &&
                    std::equal(rtp.begin(), rtp.end(), d->begin() + static_cast<std::ptrdiff_t>(r.start));
        }
    }
    EXPECT_TRUE(a_got);

    // Giving the relay up sends the deallocation.
    release_allocated_relays(a->agent, net.clock.now());
    EXPECT_EQ(relay_report(a->agent)[0].status, RelayStatus::Retired);
    // Releasing only queues the message; with no further step() in this test, the explicit flush
    // is what puts it on the wire.
    net.flush(*a);
}

}  // namespace
}  // namespace brenvo::ice::test
