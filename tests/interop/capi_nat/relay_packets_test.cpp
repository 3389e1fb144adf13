// Packets on a stack's TURN connection, through brenvo_stack_turn_receive and
// the brenvo_stack_poll_stun after each, against a server scripted in-process.

#include <gtest/gtest.h>

#include "allocation_counter.h"
#include "interop/capi_nat/scripted_turn.h"

namespace {

using namespace brenvo::test::scripted_turn;

// Regression: each packet over a TURN connection allocated a frame buffer, and every export a log queue.
TEST(CapiNatRelayPackets, PacketsOverTheTurnConnectionAllocateNothingOnceWarm) {
#ifdef BRENVO_NO_ALLOCATION_COUNTER
    GTEST_SKIP() << "allocations are not counted under this sanitizer";
#else
    RelayStack relay(BRENVO_TRANSPORT_TCP);
    ASSERT_TRUE(relay.allocated()) << "the scripted server's relay was not allocated";
    struct Case {
        const char* what;
        std::size_t payload;
    };
    const Case cases[] = {{"an RTP packet", 172}, {"a full-size datagram", 1200}, {"an empty payload", 0}};
    for (const auto& c : cases) {
        const Bytes packet = data_indication(c.payload);
        for (int i = 0; i < 4; ++i) {
            ASSERT_TRUE(relay.deliver(packet)) << c.what;
            (void)relay.poll_stun();
        }
        const std::size_t before = allocations.load();
        for (int i = 0; i < 200; ++i) {
            ASSERT_TRUE(relay.deliver(packet)) << c.what;
            EXPECT_EQ(relay.poll_stun(), 0u) << c.what << ": the stack has nothing to answer a relayed packet with";
        }
        EXPECT_EQ(allocations.load() - before, 0u) << c.what;
    }
#endif
}

}  // namespace
