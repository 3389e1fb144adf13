// Two of our full ICE agents over real loopback UDP sockets: both roles, a role
// conflict, nomination, an ICE restart and consent loss when one side goes silent.
#include <gtest/gtest.h>

#include "udp_harness.h"

namespace brenvo::ice::test {
namespace {

using namespace std::chrono_literals;

// Each make() builds a fresh pair on new sockets, while the network and its clock carry on through
// the test. A test calls make(), then exchange(), and steps the network until both_selected()
// holds.
struct UdpAgents : ::testing::Test {
    UdpNetwork net;
    std::unique_ptr<UdpAgent> a;
    std::unique_ptr<UdpAgent> b;

    void make(IceRole ra, std::uint64_t ta, IceRole rb, std::uint64_t tb) {
        a = udp_agent(ra, ta, "aaaa", net.clock.now());
        b = udp_agent(rb, tb, "bbbb", net.clock.now());
        ASSERT_TRUE(a->socket.ok() && b->socket.ok());
        // The network holds raw pointers, so they are set again after both agents have been
        // replaced and before anything steps it.
        net.agents = {a.get(), b.get()};
    }
    // The descriptions carry virtual addresses, which is also the form in which the harness
    // reports the source of incoming datagrams, so the two match. After a restart it is called
    // again to pass on the new credentials.
    void exchange() {
        ASSERT_TRUE(set_remote_description(a->agent, 0, description_of(b->agent), net.clock.now()));
        ASSERT_TRUE(set_remote_description(b->agent, 0, description_of(a->agent), net.clock.now()));
    }
    bool both_selected() {
        return selected_pair(a->agent, 0, 1).has_value() && selected_pair(b->agent, 0, 1).has_value();
    }
    void expect_agreement() {
        const auto pa = selected_pair(a->agent, 0, 1);
        const auto pb = selected_pair(b->agent, 0, 1);
        ASSERT_TRUE(pa && pb);
        // One side's local address must be the other's remote. Comparing with host() as well rules
        // out two agents agreeing on some unexpected address.
        EXPECT_EQ(pa->local, pb->remote);
        EXPECT_EQ(pa->remote, pb->local);
        EXPECT_EQ(pa->local, a->host());
        EXPECT_EQ(pb->local, b->host());
    }
};

TEST_F(UdpAgents, BothRolesSelectTheSamePair) {
    for (const bool a_controls : {true, false}) {
        make(a_controls ? IceRole::Controlling : IceRole::Controlled, 7,
             a_controls ? IceRole::Controlled : IceRole::Controlling, 9);
        exchange();
        ASSERT_TRUE(net.run_until([&] { return both_selected(); }, kWallLimit)) << a_controls;
        expect_agreement();
        IceAgent& controlling = a_controls ? a->agent : b->agent;
        // saw_event() empties the whole event queue while it looks, so a second question about
        // another kind would find nothing from before this call.
        EXPECT_TRUE(saw_event(controlling, IceEvent::Kind::ChecksCompleted));
        // Media through the selected path arrives as media.
        std::vector<std::uint8_t> out;
        const std::vector<std::uint8_t> rtp = {0x80, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 1};
        const auto path = wrap_outgoing(a->agent, 0, 1, rtp, out, net.clock.now());
        ASSERT_TRUE(path);
        ASSERT_TRUE(lb::send_to(a->socket, to_wire(path->destination), out));
        auto got = lb::receive_datagram(b->socket, 500);
        ASSERT_TRUE(got);
        const auto r = receive(b->agent, b->host(), a->host(), *got, net.clock.now());
        EXPECT_EQ(r.kind, ReceiveResult::Kind::Media);
    }
}

TEST_F(UdpAgents, RoleConflictResolvedByTieBreaker) {
    struct Case {
        IceRole both;
        std::uint64_t ta, tb;
        IceRole a_after;
    };
    // The larger tie-breaker ends up controlling whichever role both started with: 100 against 200
    // leaves a controlled, 300 against 200 leaves it controlling.
    for (const Case c : {Case{IceRole::Controlling, 100, 200, IceRole::Controlled},
                         Case{IceRole::Controlling, 300, 200, IceRole::Controlling},
                         Case{IceRole::Controlled, 100, 200, IceRole::Controlled},
                         Case{IceRole::Controlled, 300, 200, IceRole::Controlling}}) {
        make(c.both, c.ta, c.both, c.tb);
        exchange();
        ASSERT_TRUE(net.run_until([&] { return both_selected(); }, kWallLimit));
        EXPECT_EQ(a->agent.role, c.a_after);
        EXPECT_NE(a->agent.role, b->agent.role);
        expect_agreement();
        // The nomination came from the side that ended controlling.
        UdpAgent& controlling = a->agent.role == IceRole::Controlling ? *a : *b;
        bool use_candidate = false;
        // The log holds every datagram the agent produced, so one nominating check anywhere in it
        // is enough; anything without a valid STUN header is passed over.
        for (const auto& bytes : controlling.sent) {
            const auto v = stun::check_header(bytes);
            use_candidate = use_candidate || (v && stun::has_use_candidate(*v));
        }
        EXPECT_TRUE(use_candidate);
    }
}

TEST_F(UdpAgents, RestartMovesToNewGeneration) {
    make(IceRole::Controlling, 1, IceRole::Controlled, 2);
    exchange();
    ASSERT_TRUE(net.run_until([&] { return both_selected(); }, kWallLimit));
    (void)saw_event(a->agent, IceEvent::Kind::PairSelected);
    const auto fresh_a = *new_local_credentials("cccc", "cccc0123456789abcdefghij");
    // The same credentials are announced as pending and then given to restart(). The other agent
    // restarts without the pending step, so both ways are exercised.
    set_pending_credentials(a->agent, fresh_a);
    ASSERT_TRUE(restart(a->agent, fresh_a, net.clock.now()));
    ASSERT_TRUE(restart(b->agent, *new_local_credentials("dddd", "dddd0123456789abcdefghij"), net.clock.now()));
    EXPECT_TRUE(send_path(a->agent, 0, 1));  // previous path carries media meanwhile
    exchange();
    ASSERT_TRUE(net.run_until([&] { return both_selected(); }, kWallLimit));
    // Earlier events were drained before the restart, so this one can only come from the new
    // generation.
    EXPECT_TRUE(saw_event(a->agent, IceEvent::Kind::PairSelected));
    EXPECT_TRUE(a->agent.previous_paths.empty());
    expect_agreement();
}

TEST_F(UdpAgents, ConsentLostWhenOneSideGoesSilent) {
    make(IceRole::Controlling, 1, IceRole::Controlled, 2);
    exchange();
    ASSERT_TRUE(net.run_until([&] { return both_selected(); }, kWallLimit));
    (void)saw_event(a->agent, IceEvent::Kind::ConsentLost);
    // 20 s of consent checks with b answering: consent holds.
    for (int i = 0; i < 40; ++i) {
        // Time moves in 40 jumps of 500 ms, with a network round after each, so that consent
        // checks can be sent and answered in between. A single 20 s jump would leave no room for
        // replies.
        net.clock.skip(Duration::from_millis(500));
        net.step(5);
    }
    EXPECT_FALSE(saw_event(a->agent, IceEvent::Kind::ConsentLost));
    // The agent keeps running and logging what it would send, but nothing leaves its socket, so
    // the other side stops getting answers.
    b->silent = true;
    bool lost = false;
    // Up to 70 jumps of 500 ms make 35 s of test time, which reaches past the 30 s consent expiry
    // of RFC 7675. The loop ends as soon as the loss is reported.
    for (int i = 0; i < 70 && !lost; ++i) {
        net.clock.skip(Duration::from_millis(500));
        net.step(2);
        lost = saw_event(a->agent, IceEvent::Kind::ConsentLost);
    }
    EXPECT_TRUE(lost);
    // Losing consent must also close the path for media, not just raise an event.
    EXPECT_EQ(send_path(a->agent, 0, 1).error(), PathError::NoConsent);
}

#ifndef BRENVO_HAVE_NICE
// Uses the suite name of the libnice tests, so a build without the library shows a skip in the
// report instead of silence.
TEST(IceLibnice, Skipped) { GTEST_SKIP() << "libnice (pkg-config nice) is not installed"; }
#endif

}  // namespace
}  // namespace brenvo::ice::test
