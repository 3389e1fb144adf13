// Steady pump ticks allocate nothing. The counter replaces the global operator
// new, which ThreadSanitizer's runtime owns, so under it this test is skipped.
#include <gtest/gtest.h>

#include "../allocation_counter.h"
#include "audio/pair.h"
#include "pump_rig.h"

namespace brenvo::audio {
namespace {

using test::PumpRig;

TEST(Pump, SteadyTicksAllocateNothingIncludingTheTransmitPath) {
#ifdef BRENVO_NO_ALLOCATION_COUNTER
    GTEST_SKIP() << "ThreadSanitizer owns operator new: allocations are counted in the other builds";
#else
    PumpRig rig(48000);
    rig.sent->keep = false;
    rig.script->set_source(test::tone(440, 48000, 0.5));
    rig.microphone();
    rig.speaker();
    for (auto [key, codec, frame] : {std::tuple{1, media::CodecKind::Pcmu, 160}, std::tuple{2, media::CodecKind::G722, 320},
                                     std::tuple{3, media::CodecKind::Opus, 960}}) {
        auto port = rig.party(static_cast<std::uint64_t>(key), codec, static_cast<std::size_t>(frame));
        port->playout_value = 100;
        port->keep_frames = false;
    }
    rig.cycle(200);  // reach the working sizes
    const std::uint64_t sent_before = rig.sent->count.load();
    std::size_t allocated = 0;
    for (int i = 0; i < 10000; ++i) {
        rig.script->step();  // the scripted device, not under test
        const std::size_t before = allocations.load();
        pump_tick(rig.state);
        allocated += allocations.load() - before;
    }
    EXPECT_EQ(allocated, 0u);
    EXPECT_EQ(rig.sent->count.load() - sent_before, 3u * 10000);
#endif
}

TEST(Pump, SteadyTicksOfAJoinedPairAllocateNothing) {
#ifdef BRENVO_NO_ALLOCATION_COUNTER
    GTEST_SKIP() << "ThreadSanitizer owns operator new: allocations are counted in the other builds";
#else
    PumpRig rig(48000);
    rig.sent->keep = false;
    rig.script->set_source(test::tone(440, 48000, 0.5));
    rig.microphone();
    rig.speaker();
    std::shared_ptr<test::FakePort> ports[2] = {std::make_shared<test::FakePort>(), std::make_shared<test::FakePort>()};
    for (auto& port : ports) {
        port->playout_value = 100;
        port->keep_frames = false;
    }
    auto bridges = join_bridges(std::make_unique<CallBridge>(ports[0]), std::make_unique<CallBridge>(ports[1]));
    rig.send(PumpCommand{PumpCommand::AddParty{1, std::move(bridges.first), std::make_shared<GainMeter>(),
                                               std::make_shared<GainMeter>()}});
    rig.send(PumpCommand{PumpCommand::AddParty{2, std::move(bridges.second), std::make_shared<GainMeter>(),
                                               std::make_shared<GainMeter>()}});
    rig.cycle(200);  // reach the working sizes
    const std::uint64_t sent_before = rig.sent->count.load();
    std::size_t allocated = 0;
    for (int i = 0; i < 2000; ++i) {
        rig.script->step();
        const std::size_t before = allocations.load();
        pump_tick(rig.state);
        allocated += allocations.load() - before;
    }
    EXPECT_EQ(allocated, 0u);
    EXPECT_EQ(rig.sent->count.load() - sent_before, 2u * 2000);
#endif
}

}  // namespace
}  // namespace brenvo::audio
