// The engine's "something waits" answer that lets an idle STUN drain return at
// once: it must be true whenever poll_stun or the outgoing datagram and stream
// relay queues would give something, through every queue a call's ICE or relay
// traffic waits in, and false again once all of it has been taken.

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "engine/engine_test_support.h"
#include "engine/session/queues.h"
#include "engine/stack/stun_routing.h"
#include "nat/ice/agent.h"

namespace brenvo::engine {
namespace {

const SocketAddress kLocal = *SocketAddress::parse("10.0.0.5:10000");
const SocketAddress kPeer = *SocketAddress::parse("198.51.100.3:5000");

std::vector<std::uint8_t> payload(std::uint8_t b) { return std::vector<std::uint8_t>(24, b); }

std::unique_ptr<call_media::FullIce> full_agent() {
    auto credentials = ice::new_local_credentials("loca", "localpasswordof22chars");
    EXPECT_TRUE(credentials);
    auto agent = ice::new_agent(ice::IceConfig{}, *credentials, ice::IceRole::Controlling, 7);
    EXPECT_TRUE(agent);
    return std::make_unique<call_media::FullIce>(
        call_media::FullIce{std::move(*agent), 0, endpoint::IdentifierGenerator{endpoint::Identifier{}, 0, false}});
}

// Everything the engine has for the STUN drain, taken the way the drain takes it.
std::size_t take_all(Engine& engine) {
    std::size_t taken = 0;
    while (poll_stun(engine)) ++taken;
    while (pop_stream_relay(engine)) ++taken;
    while (pop_outgoing_datagram(engine)) ++taken;
    return taken;
}

TEST(StunSendsWaiting, TrueForEachQueueUntilItIsTaken) {
    struct Case {
        const char* what;
        void (*queue)(Engine&);
        std::size_t items;  // what the drain takes
    };
    const Case cases[] = {
        {"nothing queued", [](Engine&) {}, 0},
        {"a call's datagram",
         [](Engine& e) { push_outgoing_datagram(e, session::OutgoingDatagram{kPeer, 3, payload(1)}); }, 1},
        {"a packet for a call's relay connection",
         [](Engine& e) {
             e.media_sessions.stream_relays.push_back(session::StreamRelayRecord{3, payload(2), kLocal, kPeer, 1});
         },
         1},
        {"a check a pending ICE agent sends",
         [](Engine& e) {
             auto full = full_agent();
             full->agent.transmit_queue.push_back(ice::TransmitEntry{payload(3), kLocal, kPeer, 0});
             full->agent.transmit_queue.push_back(ice::TransmitEntry{payload(4), kLocal, kPeer, 1});
             e.pending_ice.emplace(3, std::move(full));
         },
         2},
        {"a pending ICE agent with nothing to send", [](Engine& e) { e.pending_ice.emplace(3, full_agent()); }, 0},
        {"a lite responder's answer",
         [](Engine& e) {
             auto lite = std::make_unique<call_media::IceLiteResponder>();
             lite->answers.emplace_back(kPeer, payload(5));
             e.pending_ice.emplace(4, std::move(lite));
         },
         1},
        {"a lite responder with no answer",
         [](Engine& e) { e.pending_ice.emplace(4, std::make_unique<call_media::IceLiteResponder>()); }, 0},
        {"a call without ICE", [](Engine& e) { e.pending_ice.emplace(5, std::monostate{}); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Engine engine = testing::make_test_engine();
        // The lite responder's answers go out from the socket of the call's set-up record.
        MediaSetupRecord record;
        record.call_id = 4;
        record.local_media = kLocal;
        engine.setup_records.emplace(4, std::move(record));
        c.queue(engine);
        EXPECT_EQ(stun_sends_waiting(engine), c.items != 0);
        EXPECT_EQ(take_all(engine), c.items);
        EXPECT_FALSE(stun_sends_waiting(engine)) << "all of it taken";
    }
}

// Items waiting in two places: taking the first still leaves the answer true.
TEST(StunSendsWaiting, StaysTrueWhileAnyQueueHoldsSomething) {
    Engine engine = testing::make_test_engine();
    auto full = full_agent();
    full->agent.transmit_queue.push_back(ice::TransmitEntry{payload(1), kLocal, kPeer, 0});
    engine.pending_ice.emplace(3, std::move(full));
    push_outgoing_datagram(engine, session::OutgoingDatagram{kPeer, 3, payload(2)});
    ASSERT_TRUE(poll_stun(engine));
    EXPECT_TRUE(stun_sends_waiting(engine)) << "the datagram still waits";
    ASSERT_TRUE(pop_outgoing_datagram(engine));
    EXPECT_FALSE(stun_sends_waiting(engine));
}

}  // namespace
}  // namespace brenvo::engine
