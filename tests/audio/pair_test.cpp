// Two joined calls as the pump carries them: each a party under its own key,
// its own gain, mute and meter applied to it alone, each far end sent this
// end's microphone and the other far end half and half; and the exchange
// between the two bridges, bounded and refusing frames that no longer fit.

#include <gtest/gtest.h>

#include "audio/pair.h"
#include "audio/pump.h"
#include "fakes.h"
#include "pump_rig.h"

namespace brenvo::audio {
namespace {

using test::FakePort;
using test::PumpRig;

// At 8 kHz everywhere nothing is resampled: every sample can be checked exactly.
struct JoinedRig {
    PumpRig rig{8000};
    std::shared_ptr<FakePort> first = std::make_shared<FakePort>();
    std::shared_ptr<FakePort> second = std::make_shared<FakePort>();
    // Index 0 capture, 1 playout, as the engine keeps a call's controls.
    std::array<SharedMeter, 2> first_meters{std::make_shared<GainMeter>(), std::make_shared<GainMeter>()};
    std::array<SharedMeter, 2> second_meters{std::make_shared<GainMeter>(), std::make_shared<GainMeter>()};

    JoinedRig() {
        rig.script->set_source(std::vector<std::int16_t>(8000, 1000));
        rig.microphone();
        rig.speaker();
        first->playout_value = 4000;
        second->playout_value = -2000;
        auto bridges = join_bridges(std::make_unique<CallBridge>(first), std::make_unique<CallBridge>(second));
        add(1, std::move(bridges.first), first_meters);
        add(2, std::move(bridges.second), second_meters);
    }
    void add(std::uint64_t key, std::unique_ptr<AudioHostBridge> bridge, const std::array<SharedMeter, 2>& meters) {
        rig.send(PumpCommand{PumpCommand::AddParty{key, std::move(bridge), meters[0], meters[1]}});
    }
    static std::vector<std::int16_t> last_frame(const FakePort& port) {
        return std::vector<std::int16_t>(port.frames_seen.end() - 160, port.frames_seen.end());
    }
    std::vector<std::int16_t> last_played() const {
        const auto spk = rig.script->last_stream("render");
        if (!spk || spk->recorded.size() < 160) return {};
        return std::vector<std::int16_t>(spk->recorded.end() - 160, spk->recorded.end());
    }
};

std::vector<std::int16_t> frame_of(std::int16_t value) { return std::vector<std::int16_t>(160, value); }

struct Controls {
    std::uint16_t gain = 256;
    bool muted = false;
};

TEST(JoinedPair, EachCallAnswersToItsOwnGainMuteAndMeter) {
    // The microphone at 1000, the first far end playing 4000 and the second -2000.
    struct Case {
        const char* name;
        Controls first_in, first_out, second_in, second_out;
        std::int16_t first_sent, second_sent, played;
        std::uint16_t first_levels[2], second_levels[2];
    };
    const Case cases[] = {
        {"unity", {}, {}, {}, {}, 500 - 1000, 500 + 2000, 4000 - 2000, {1000, 4000}, {1000, 2000}},
        // The second call's own controls work on it alone; the first far end is
        // heard louder here but not by the second, which hears it as it sounds.
        {"second's input muted, first's output doubled", {}, {512, false}, {256, true}, {},
         500 - 1000, 0 + 2000, 8000 - 2000, {1000, 8000}, {0, 2000}},
        {"first's input halved, second's output muted", {128, false}, {}, {}, {256, true},
         250 - 1000, 500 + 2000, 4000, {500, 4000}, {1000, 0}},
        {"second's input doubled, first's output muted", {}, {256, true}, {512, false}, {},
         500 - 1000, 1000 + 2000, -2000, {1000, 0}, {2000, 2000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JoinedRig j;
        const Controls* controls[4] = {&c.first_in, &c.first_out, &c.second_in, &c.second_out};
        GainMeter* meters[4] = {j.first_meters[0].get(), j.first_meters[1].get(), j.second_meters[0].get(),
                                j.second_meters[1].get()};
        for (int i = 0; i < 4; ++i) {
            meters[i]->set_gain(controls[i]->gain);
            meters[i]->set_muted(controls[i]->muted);
        }
        j.rig.cycle(20);  // past two level windows of 100 ms
        ASSERT_EQ(j.rig.state.parties.size(), 2u) << "each call is a party of its own";
        EXPECT_EQ(JoinedRig::last_frame(*j.first), frame_of(c.first_sent));
        EXPECT_EQ(JoinedRig::last_frame(*j.second), frame_of(c.second_sent));
        EXPECT_EQ(j.last_played(), frame_of(c.played));
        EXPECT_EQ(j.first_meters[0]->level(), c.first_levels[0]);
        EXPECT_EQ(j.first_meters[1]->level(), c.first_levels[1]);
        EXPECT_EQ(j.second_meters[0]->level(), c.second_levels[0]);
        EXPECT_EQ(j.second_meters[1]->level(), c.second_levels[1]);
        // Each call's packets leave under its own key.
        EXPECT_EQ(j.rig.sent_for(1), j.first->captures);
        EXPECT_EQ(j.rig.sent_for(2), j.second->captures);
    }
}

TEST(JoinedPair, ACallWhoseMediaEndsLeavesItsPartnerHearingThisEndAlone) {
    JoinedRig j;
    j.rig.cycle(5);
    ASSERT_EQ(JoinedRig::last_frame(*j.first), frame_of(500 - 1000));
    j.second->ended_flag = true;
    // What the second far end had played before it went drains within a few frames.
    j.rig.cycle(PairExchange::kHeld + 2);
    EXPECT_EQ(j.rig.state.status->take_ended(), (std::vector<std::uint64_t>{2}));
    ASSERT_EQ(j.rig.state.parties.size(), 1u);
    EXPECT_EQ(JoinedRig::last_frame(*j.first), frame_of(500));
    EXPECT_EQ(j.last_played(), frame_of(4000));
}

TEST(JoinedPair, LeavingGivesEachCallTheWholeMicrophoneWithItsControlsKept) {
    JoinedRig j;
    j.second_meters[0]->set_gain(512);
    j.rig.cycle(5);
    ASSERT_EQ(JoinedRig::last_frame(*j.second), frame_of(1000 + 2000));
    // As the stack hands each call back on its own: the same keys and meters.
    j.add(1, std::make_unique<CallBridge>(j.first), j.first_meters);
    j.add(2, std::make_unique<CallBridge>(j.second), j.second_meters);
    j.rig.cycle(5);
    EXPECT_EQ(JoinedRig::last_frame(*j.first), frame_of(1000));
    EXPECT_EQ(JoinedRig::last_frame(*j.second), frame_of(2000));
    EXPECT_EQ(j.second_meters[0]->level(), 2000);
}

TEST(PairExchange, HoldsTheNewestFramesAndDropsThoseThatNoLongerFit) {
    PairExchange x;
    std::vector<std::int16_t> out(160, 7);
    // Nothing played yet: nothing to take, and the buffer is left alone.
    EXPECT_FALSE(x.take(0, out, 8000));
    EXPECT_EQ(out, frame_of(7));
    // One frame more than it holds: the oldest goes.
    for (std::int16_t v = 1; v <= static_cast<std::int16_t>(PairExchange::kHeld + 1); ++v) {
        x.keep(0, frame_of(v), 8000);
    }
    EXPECT_FALSE(x.take(1, out, 8000)) << "each side keeps its own frames";
    for (std::int16_t v = 2; v <= static_cast<std::int16_t>(PairExchange::kHeld + 1); ++v) {
        ASSERT_TRUE(x.take(0, out, 8000));
        EXPECT_EQ(out, frame_of(v));
    }
    EXPECT_FALSE(x.take(0, out, 8000));
    // Across a codec change, frames of the old length or rate are dropped on the
    // way to the first that fits.
    x.keep(1, std::vector<std::int16_t>(320, 3), 16000);
    x.keep(1, frame_of(4), 16000);
    x.keep(1, frame_of(5), 8000);
    ASSERT_TRUE(x.take(1, out, 8000));
    EXPECT_EQ(out, frame_of(5));
    EXPECT_FALSE(x.take(1, out, 8000));
}

}  // namespace
}  // namespace brenvo::audio
