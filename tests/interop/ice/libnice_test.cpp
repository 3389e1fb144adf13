// Our agent against libnice over loopback UDP, with libnice's glib main loop
// run by the test: both roles reach a selected pair, and the pair we chose is
// the one nice_agent_get_selected_pair reports.
#include <gtest/gtest.h>

#include "nice_peer.h"
#include "udp_harness.h"

// glib keeps a few process-lifetime allocations (type and quark tables, a worker
// thread's name) that it never frees; LeakSanitizer reports them at exit once
// libnice has started its threads. Ours are still checked.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\nleak:libnice.so\n";
}

namespace brenvo::ice::test {
namespace {

using namespace std::chrono_literals;

void run_against_libnice(bool ours_controlling) {
    UdpNetwork net;
    auto ours = udp_agent(ours_controlling ? IceRole::Controlling : IceRole::Controlled, 0x1111, "ours",
                          net.clock.now());
    ASSERT_TRUE(ours->socket.ok());
    net.agents = {ours.get()};
    NicePeer nice(!ours_controlling);
    ASSERT_TRUE(nice.wait_gathered());
    const IceDescription far = nice.description();
    ASSERT_FALSE(far.candidates.empty());
    ASSERT_TRUE(set_remote_description(ours->agent, 0, far, net.clock.now()));
    nice.set_remote(ours->agent, 0, ours->socket.local().port());
    const auto done = [&] { return selected_pair(ours->agent, 0, 1).has_value() && nice.selected().has_value(); };
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!done() && std::chrono::steady_clock::now() < end) {
        nice.pump();
        net.step(1);
    }
    // libnice may still be settling its own nomination: let both sides converge.
    for (int i = 0; i < 200; ++i) {
        nice.pump();
        net.step(1);
    }
    const auto mine = selected_pair(ours->agent, 0, 1);
    const auto theirs = nice.selected();
    ASSERT_TRUE(mine);
    ASSERT_TRUE(theirs);
    EXPECT_EQ(mine->local, theirs->second);
    EXPECT_EQ(mine->remote, theirs->first);
    EXPECT_EQ(mine->remote, far.candidates.front().address);
    // Media on the chosen path reaches libnice.
    std::vector<std::uint8_t> out;
    const std::vector<std::uint8_t> rtp = {0x80, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 1};
    const auto path = wrap_outgoing(ours->agent, 0, 1, rtp, out, net.clock.now());
    ASSERT_TRUE(path);
    ASSERT_TRUE(lb::send_to(ours->socket, to_wire(path->destination), out));
    for (int i = 0; i < 200 && nice.packets.empty(); ++i) {
        nice.pump();
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_FALSE(nice.packets.empty());
    EXPECT_EQ(nice.packets.front(), rtp);
}

TEST(IceLibnice, OursControllingReachesLibnicesPair) { run_against_libnice(true); }
TEST(IceLibnice, OursControlledReachesLibnicesPair) { run_against_libnice(false); }

}  // namespace
}  // namespace brenvo::ice::test
