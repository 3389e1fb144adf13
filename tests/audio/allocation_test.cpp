// Steady pump ticks allocate nothing. The counter replaces the global operator
// new, which ThreadSanitizer's runtime owns, so under it this test is skipped.
#include <gtest/gtest.h>

#include "../allocation_counter.h"
#include "audio/pair.h"
#include "pump_rig.h"

namespace brenvo::audio {
namespace {

using test::PumpRig;

#ifndef BRENVO_NO_ALLOCATION_COUNTER
// A rig with a tone at the microphone, a speaker, and sent packets counted but not kept.
void prepare(PumpRig& rig) {
    rig.sent->keep = false;
    rig.script->set_source(test::tone(440, 48000, 0.5));
    rig.microphone();
    rig.speaker();
}

// A port that plays out a constant and keeps no frames.
std::shared_ptr<test::FakePort> quiet_port(std::shared_ptr<test::FakePort> port) {
    port->playout_value = 100;
    port->keep_frames = false;
    return port;
}

// What `ticks` pump ticks allocate once the rig has reached its working sizes;
// the scripted device's own steps are not counted.
struct SteadyRun {
    std::size_t allocated = 0;
    std::uint64_t sent = 0;
};

SteadyRun steady_ticks(PumpRig& rig, int ticks) {
    rig.cycle(200);
    const std::uint64_t sent_before = rig.sent->count.load();
    SteadyRun run;
    for (int i = 0; i < ticks; ++i) {
        rig.script->step();
        const std::size_t before = allocations.load();
        pump_tick(rig.state);
        run.allocated += allocations.load() - before;
    }
    run.sent = rig.sent->count.load() - sent_before;
    return run;
}
#endif

TEST(Pump, SteadyTicksAllocateNothingIncludingTheTransmitPath) {
#ifdef BRENVO_NO_ALLOCATION_COUNTER
    GTEST_SKIP() << "ThreadSanitizer owns operator new: allocations are counted in the other builds";
#else
    PumpRig rig(48000);
    prepare(rig);
    for (auto [key, codec, frame] : {std::tuple{1, media::CodecKind::Pcmu, 160}, std::tuple{2, media::CodecKind::G722, 320},
                                     std::tuple{3, media::CodecKind::Opus, 960}}) {
        quiet_port(rig.party(static_cast<std::uint64_t>(key), codec, static_cast<std::size_t>(frame)));
    }
    const SteadyRun run = steady_ticks(rig, 10000);
    EXPECT_EQ(run.allocated, 0u);
    EXPECT_EQ(run.sent, 3u * 10000);
#endif
}

TEST(Pump, SteadyTicksOfAJoinedPairAllocateNothing) {
#ifdef BRENVO_NO_ALLOCATION_COUNTER
    GTEST_SKIP() << "ThreadSanitizer owns operator new: allocations are counted in the other builds";
#else
    PumpRig rig(48000);
    prepare(rig);
    // The bridges hold their ports weakly, as a call's media is held: the test keeps them.
    const std::shared_ptr<test::FakePort> ports[2] = {quiet_port(std::make_shared<test::FakePort>()),
                                                      quiet_port(std::make_shared<test::FakePort>())};
    auto bridges = join_bridges(std::make_unique<CallBridge>(ports[0]), std::make_unique<CallBridge>(ports[1]));
    rig.send(PumpCommand{PumpCommand::AddParty{1, std::move(bridges.first), std::make_shared<GainMeter>(),
                                               std::make_shared<GainMeter>()}});
    rig.send(PumpCommand{PumpCommand::AddParty{2, std::move(bridges.second), std::make_shared<GainMeter>(),
                                               std::make_shared<GainMeter>()}});
    const SteadyRun run = steady_ticks(rig, 2000);
    EXPECT_EQ(run.allocated, 0u);
    EXPECT_EQ(run.sent, 2u * 2000);
#endif
}

}  // namespace
}  // namespace brenvo::audio
