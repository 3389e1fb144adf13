/*
 * Drives the pump through scripted streams and fake parties and checks what reaches the parties,
 * the packet sink, the speaker and the ringer. Most cases queue commands through the rig, run some
 * ticks or cycles, then read counters, queues and recorded samples; a tick applies the waiting
 * commands before it serves the parties, so both effects show after one call. Many expected values
 * are exact because device and codec share 8 kHz; at other rates the tests first let the
 * resamplers warm up or allow a margin. The last two tests run the whole loop through pump_run,
 * with a simulated clock in one and the real one in the other.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "audio/pump.h"
#include "audio/scripted/scripted.h"
#include "fakes.h"
#include "pump_rig.h"

namespace brenvo::audio {
namespace {

using test::FakePort;
using test::PumpRig;
using test::RecordingSink;

TEST(Pump, WithoutMicrophoneEachPartyGetsOneSilentBlockPerTick) {
    PumpRig rig(48000);
    auto narrow = rig.party(1);
    // The same 20 ms holds 320 samples at this codec's 16 kHz, so both parties should complete one
    // frame per tick although their frame sizes differ.
    auto wide = rig.party(2, media::CodecKind::G722, 320);
    rig.tick(3);  // past the resamplers' start-up delay
    const auto n0 = narrow->captures;
    const auto w0 = wide->captures;
    rig.tick(10);
    // 960 silent samples at 48 kHz each tick: one 20 ms frame per party.
    EXPECT_EQ(narrow->captures - n0, 10u);
    EXPECT_EQ(wide->captures - w0, 10u);
    EXPECT_EQ(rig.sent_for(1), narrow->captures);
    for (auto s : narrow->frames_seen) ASSERT_EQ(s, 0);
    // 3 warm-up ticks and 10 measured ones: the counter goes up once per tick, not once per party.
    EXPECT_EQ(rig.state.status->ticks_without_microphone.load(), 13u);
}

TEST(Pump, WithoutSpeakerEachPartyIsPulledOneBlockAndMetersMove) {
    PumpRig rig(48000);
    auto playout = std::make_shared<GainMeter>();
    auto port = rig.party(1, media::CodecKind::Pcmu, 160, nullptr, playout);
    port->playout_value = 1000;
    rig.tick(3);
    const auto p0 = port->playouts;
    rig.tick(5);
    // Parties are pulled at the usual pace even with nowhere to play the audio, so their playout
    // side does not fall behind and the meter stays alive.
    EXPECT_EQ(port->playouts - p0, 5u);
    EXPECT_GT(playout->level(), 900);
    EXPECT_EQ(rig.state.status->ticks_without_speaker.load(), 8u);
}

TEST(Pump, WithoutPartiesMicrophoneIsDrainedAndSpeakerGetsSilence) {
    PumpRig rig(48000);
    rig.microphone();
    rig.speaker();
    rig.script->set_source(test::tone(440, 48000, 1.0));
    rig.cycle(20);
    auto mic = rig.script->last_stream("capture");
    ASSERT_TRUE(mic);
    EXPECT_EQ(mic->dropped, 0u);
    auto spk = rig.script->last_stream("render");
    ASSERT_TRUE(spk);
    // The first device step comes before the first tick has written anything, so 19 of the 20
    // steps are sure to find a block of 960.
    EXPECT_GE(spk->recorded.size(), 19u * 960);
    for (auto s : spk->recorded) ASSERT_EQ(s, 0);
}

TEST(Pump, PartyAlreadyEndedAtAddIsReportedAndNeverServed) {
    PumpRig rig;
    auto port = std::make_shared<FakePort>();
    port->ended_flag = true;
    rig.send(PumpCommand{PumpCommand::AddParty{7, std::make_unique<CallBridge>(port), std::make_shared<GainMeter>(),
                                               std::make_shared<GainMeter>()}});
    std::weak_ptr<MediaPort> gone;  // a bridge with no target at all
    rig.send(PumpCommand{PumpCommand::AddParty{8, std::make_unique<CallBridge>(gone), std::make_shared<GainMeter>(),
                                               std::make_shared<GainMeter>()}});
    rig.tick();
    // Both keys come back in the order they were added. The ended state is found while the command
    // is applied, so neither party enters the list or is asked to capture.
    EXPECT_EQ(rig.state.status->take_ended(), (std::vector<std::uint64_t>{7, 8}));
    EXPECT_EQ(port->captures, 0u);
    EXPECT_TRUE(rig.state.parties.empty());
}

TEST(Pump, PartyEndingMidCallIsReportedOnce) {
    PumpRig rig;
    auto port = rig.party(3);
    rig.tick(2);
    port->ended_flag = true;
    rig.tick(3);
    // Three ticks run after the end, yet the key appears once; the two packets are those of the
    // ticks before it.
    EXPECT_EQ(rig.state.status->take_ended(), (std::vector<std::uint64_t>{3}));
    EXPECT_EQ(rig.sent_for(3), 2u);
}

TEST(Pump, AddingAServedKeyReplacesItAtTheEndKeepingMeters) {
    PumpRig rig;
    auto cap = std::make_shared<GainMeter>();
    auto play = std::make_shared<GainMeter>();
    auto first = rig.party(1, media::CodecKind::Pcmu, 160, cap, play);
    first->playout_value = 5000;
    rig.party(2);
    rig.tick();
    ASSERT_GT(play->level(), 0);
    auto second = rig.party(1, media::CodecKind::Pcmu, 160, cap, play);
    rig.tick();
    // A key is held by one party at a time, so the list stays at two. The replacement goes to the
    // back, giving the order 2, 1, and the old port keeps the single capture of the first tick.
    ASSERT_EQ(rig.state.parties.size(), 2u);
    EXPECT_EQ(rig.state.parties[0].key, 2u);
    EXPECT_EQ(rig.state.parties[1].key, 1u);
    EXPECT_EQ(first->captures, 1u);
    EXPECT_EQ(second->captures, 1u);
    EXPECT_GT(play->level(), 0);  // replacing keeps the meter's state
}

TEST(Pump, RemovingAPartyZeroesItsMetersWithoutReportingIt) {
    PumpRig rig;
    auto cap = std::make_shared<GainMeter>();
    auto play = std::make_shared<GainMeter>();
    auto port = rig.party(1, media::CodecKind::Pcmu, 160, cap, play);
    port->playout_value = 3000;
    rig.script->set_source(test::tone(300, 48000, 1.0));
    // Without a microphone the party would be fed silence, the capture level would stay at 0, and
    // its later fall to 0 would show nothing.
    rig.microphone();
    rig.cycle(3);
    ASSERT_GT(cap->level(), 0);
    ASSERT_GT(play->level(), 0);
    rig.send(PumpCommand{PumpCommand::RemoveParty{1}});
    rig.cycle();
    EXPECT_EQ(cap->level(), 0);
    EXPECT_EQ(play->level(), 0);
    // The ended list is for parties that end by themselves; one removed on request must not appear
    // there.
    EXPECT_TRUE(rig.state.status->take_ended().empty());
}

TEST(Pump, ZeroLengthFramesAreSkippedWithoutSpinning) {
    PumpRig rig;
    // Any queue already holds zero samples, so a loop that runs while a whole frame is available
    // would never finish at this length. The party must be passed over in both directions.
    auto port = rig.party(1, media::CodecKind::Pcmu, 0);
    rig.speaker();
    rig.cycle(3);
    EXPECT_EQ(port->captures, 0u);
    EXPECT_EQ(port->playouts, 0u);
}

TEST(Pump, CodecChangeDropsQueuedAudioFrameLengthChangeKeepsIt) {
    PumpRig rig;
    // 30 ms frames at 8 kHz: after one 20 ms block, 160 samples wait in the queue.
    auto port = rig.party(1, media::CodecKind::Pcmu, 240);
    rig.tick();
    EXPECT_EQ(port->captures, 0u);
    EXPECT_EQ(rig.state.parties[0].capture.queue().size(), 160u);
    {
        // The port's settings are changed under its own mutex, in a scope that ends before the
        // tick so that the lock is free when the pump calls the port.
        std::lock_guard lock(port->mutex);
        port->set_frame(200);
    }
    rig.tick();  // 320 queued: one frame of 200
    EXPECT_EQ(port->captures, 1u);
    EXPECT_EQ(rig.state.parties[0].capture.queue().size(), 120u);
    {
        std::lock_guard lock(port->mutex);
        port->set_codec(media::CodecKind::G722);
    }
    rig.tick();  // rebuilt: the 120 queued at 8 kHz are gone
    EXPECT_EQ(rig.state.parties[0].codec_rate, 16000u);
    // What a fresh 8 to 16 kHz side makes of one 20 ms block, and nothing more.
    PartySide fresh(8000, 16000);
    fresh.push(std::vector<std::int16_t>(160, 0), nullptr);
    // The frame length is still 200, so the new side's output splits into whole frames and a rest.
    // If it made 300 samples, there would be one more capture and 100 left. Leftover 8 kHz samples
    // would raise these numbers.
    EXPECT_EQ(port->captures, 1u + fresh.queue().size() / 200);
    EXPECT_EQ(rig.state.parties[0].capture.queue().size(), fresh.queue().size() % 200);
}

TEST(Pump, SetStreamDiscardsQueuedAudioAndTellsTheRenderDelay) {
    PumpRig rig;
    auto port = rig.party(1, media::CodecKind::Pcmu, 240);
    rig.tick();
    // One silent block of 160 waits for a 240-sample frame; this is the audio that the new stream
    // must throw away.
    ASSERT_EQ(rig.state.parties[0].capture.queue().size(), 160u);
    rig.microphone();
    rig.tick();  // the microphone has nothing yet: no capture this tick
    // Zero shows two things: the old 160 samples were dropped, and a microphone that is present
    // but empty is not replaced by silence, which would have put 160 back.
    EXPECT_EQ(rig.state.parties[0].capture.queue().size(), 0u);
    EXPECT_EQ(port->render_delay, Duration::from_millis(10));
    rig.speaker();
    rig.tick();
    EXPECT_EQ(port->render_delay, Duration::from_millis(20));
}

TEST(Pump, StreamOfTheWrongKindLeavesTheRoleEmpty) {
    PumpRig rig;
    rig.speaker();
    rig.microphone();
    rig.tick();
    // Both roles are filled first, so the final checks prove that a mismatched stream clears the
    // role and does not leave the earlier one in place.
    ASSERT_TRUE(rig.state.speaker);
    ASSERT_TRUE(rig.state.microphone);
    auto capture = rig.backend->open_capture("mic", 960, 48000);
    rig.send(PumpCommand{PumpCommand::SetStream{Role::Speaker, std::move(std::get<0>(capture))}});
    auto render = rig.backend->open_render("spk", 960, 48000);
    rig.send(PumpCommand{PumpCommand::SetStream{Role::Microphone, std::move(std::get<0>(render))}});
    rig.tick();
    EXPECT_FALSE(rig.state.speaker);
    EXPECT_FALSE(rig.state.microphone);
}

TEST(Pump, CommandsBehindStopAreNeverAppliedYetTheTickRuns) {
    PumpRig rig;
    auto port = rig.party(1);
    rig.send(PumpCommand{PumpCommand::Stop{}});
    auto late = std::make_shared<FakePort>();
    rig.send(PumpCommand{PumpCommand::AddParty{2, std::make_unique<CallBridge>(late), std::make_shared<GainMeter>(),
                                               std::make_shared<GainMeter>()}});
    rig.tick();
    EXPECT_TRUE(rig.state.stop);
    // The tick that reads Stop still serves the party added before it, once in each direction;
    // party 2, queued behind Stop, stays out of the list.
    EXPECT_EQ(port->captures, 1u);
    EXPECT_EQ(port->playouts, 1u);
    ASSERT_EQ(rig.state.parties.size(), 1u);
}

TEST(Pump, SyncAnswersOnceEarlierCommandsAreApplied) {
    PumpRig rig;
    rig.party(1);
    auto [tx, rx] = make_channel<Unit>();
    // The sending end moves into the command, so the pump holds the last sender. After its answer
    // is read, the channel reports closed, which shows that the pump let go of it.
    rig.send(PumpCommand{PumpCommand::Sync{std::move(tx)}});
    rig.tick();
    EXPECT_EQ(rx.try_recv().first, RecvState::Value);
    EXPECT_EQ(rig.state.parties.size(), 1u);
    EXPECT_EQ(rx.try_recv().first, RecvState::Closed);
}

TEST(Pump, CaptureGlitchesAreAbsorbedTickByTick) {
    PumpRig rig;
    rig.microphone();
    rig.party(1);
    // Traced by period: 3 gives three blocks, 5 none, 7 none, 8 its own and the late one, 9 two
    // copies, and the others one each. That makes 12 blocks from 10 periods. The tone or silence
    // inside does not matter, as just the packets are counted.
    rig.script->glitch("mic", 3, scripted::Glitch::Burst, 3);  // three periods at once
    rig.script->glitch("mic", 5, scripted::Glitch::Drop);      // a period lost
    rig.script->glitch("mic", 7, scripted::Glitch::Late);      // late, then two together
    rig.script->glitch("mic", 9, scripted::Glitch::Repeat);    // delivered twice
    std::vector<std::size_t> per_tick;
    std::size_t before = 0;
    for (int i = 0; i < 10; ++i) {
        rig.cycle();
        per_tick.push_back(rig.sent_for(1) - before);
        before = rig.sent_for(1);
    }
    // Every whole block waiting in the ring is sent in the tick that finds it.
    EXPECT_EQ(per_tick, (std::vector<std::size_t>{1, 1, 3, 1, 0, 1, 0, 2, 2, 1}));
}

TEST(Pump, MixSaturatesAtBothEnds) {
    // Two parties sum to 40000 or -40000, outside 16 bits. A sum that wrapped would turn 40000
    // into -25536, so a loud mix would flip its sign.
    for (std::int16_t value : {std::int16_t{20000}, std::int16_t{-20000}}) {
        PumpRig rig;
        rig.speaker(8000);
        rig.party(1)->playout_value = value;
        rig.party(2)->playout_value = value;
        rig.cycle(4);
        auto spk = rig.script->last_stream("render");
        ASSERT_TRUE(spk);
        ASSERT_FALSE(spk->recorded.empty());
        for (auto s : spk->recorded) ASSERT_EQ(s, value > 0 ? 32767 : -32768);
    }
}

// The vector form of the mix (sum, then clamp to 16 bits) against the plain
// per-sample rule, over random full-scale playout through gains that clip.
TEST(Pump, MixOfRandomPlayoutMatchesThePerSampleRule) {
    // One party's playout: a gain where 256 leaves samples unchanged, a mute flag that overrides
    // the gain, and the length of the random source that its port repeats.
    struct Case {
        std::uint16_t gain;
        bool muted;
        std::size_t source;
    };
    // Most source lengths are not multiples of 160, so the sources start over inside blocks and at
    // different moments for each party. The last table mixes a gain of zero, a muted party with a
    // high gain, and one that amplifies fourfold.
    const std::vector<std::vector<Case>> tables = {
        {{256, false, 1000}},
        {{300, false, 997}, {256, false, 160}, {700, false, 1231}},
        {{1024, false, 333}, {0, false, 500}, {512, true, 640}, {128, false, 2000}},
    };
    // A fixed seed gives the same samples on each run with the same library, so a failing sample
    // index can be found again.
    std::mt19937 rng(23);
    std::uniform_int_distribution<int> any(-32768, 32767);
    for (const auto& parties : tables) {
        PumpRig rig;
        rig.speaker(8000);
        std::vector<std::vector<std::int16_t>> sources;
        for (std::size_t i = 0; i < parties.size(); ++i) {
            auto meter = std::make_shared<GainMeter>();
            meter->set_gain(parties[i].gain);
            meter->set_muted(parties[i].muted);
            std::vector<std::int16_t> src(parties[i].source);
            for (auto& x : src) x = static_cast<std::int16_t>(any(rng));
            // The port gets its copy before the next line moves the samples into the reference
            // table; the other order would hand it an empty source.
            rig.party(i + 1, media::CodecKind::Pcmu, 160, nullptr, meter)->playout_source = src;
            sources.push_back(std::move(src));
        }
        rig.cycle(20);
        auto spk = rig.script->last_stream("render");
        ASSERT_TRUE(spk);
        // Guards the loop below, which would pass on an empty recording.
        ASSERT_GE(spk->recorded.size(), 160u * 15);
        for (std::size_t t = 0; t < spk->recorded.size(); ++t) {
            std::int64_t sum = 0;
            for (std::size_t i = 0; i < parties.size(); ++i) {
                const std::int32_t g = parties[i].muted ? 0 : parties[i].gain;
                const std::int32_t v = (std::int32_t{sources[i][t % sources[i].size()]} * g) >> 8;
                // Each party is clamped before it is added, and the sum is clamped again. With
                // gain 700, a sample of 20000 becomes 54687 and enters the sum as 32767; clamping
                // the sum alone would give other results when another party is negative.
                sum += std::clamp(v, -32768, 32767);
            }
            ASSERT_EQ(spk->recorded[t], std::clamp<std::int64_t>(sum, -32768, 32767))
                << "sample " << t << " of " << parties.size() << " parties";
        }
    }
}

TEST(Pump, RenderQueueStaysWithinTwoBlocks) {
    PumpRig rig(48000);
    rig.speaker();
    rig.party(1)->playout_value = 100;
    rig.tick(10);  // the device takes nothing: the ring holds what the pump wrote
    // Ten ticks could have written ten blocks, but the pump stops at two, or 40 ms, which bounds
    // the delay a listener hears when the device stalls.
    EXPECT_EQ(rig.state.speaker->queued(), 2u * 960);
    // A device that fell behind by one period gets two blocks in one tick.
    rig.script->step(2);
    rig.tick();
    EXPECT_EQ(rig.state.speaker->queued(), 2u * 960);
}

TEST(Pump, RingWithoutRepeatPadsTheLastBlockThenFinishes) {
    PumpRig rig;
    rig.speaker(8000);
    // 250 samples at 8 kHz: one whole block of 160 and 90 more.
    auto sound = std::make_shared<const std::vector<std::int16_t>>(250, std::int16_t{1234});
    rig.send(PumpCommand{PumpCommand::StartRing{sound, 8000, false}});
    rig.tick();  // two blocks written: 160 + (90 + 70 zeros)
    // All 250 samples and the padding are written by now, yet the ring is not counted as finished.
    // The following tick, after the device has taken both blocks, counts it and clears the ring
    // state.
    EXPECT_EQ(rig.state.status->ring_finished.load(), 0);
    rig.script->step(2);
    rig.tick();
    EXPECT_EQ(rig.state.status->ring_finished.load(), 1);
    EXPECT_FALSE(rig.state.ring);
    auto spk = rig.script->last_stream("render");
    ASSERT_GE(spk->recorded.size(), 320u);
    for (std::size_t i = 0; i < 250; ++i) ASSERT_EQ(spk->recorded[i], 1234) << i;
    for (std::size_t i = 250; i < 320; ++i) ASSERT_EQ(spk->recorded[i], 0) << i;
}

TEST(Pump, RepeatingRingRestartsMidBlockWithoutAGap) {
    PumpRig rig;
    rig.speaker(8000);
    std::vector<std::int16_t> pattern(100);
    for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<std::int16_t>(i + 1);
    rig.send(PumpCommand{PumpCommand::StartRing{std::make_shared<const std::vector<std::int16_t>>(pattern), 8000, true}});
    rig.cycle(10);
    auto spk = rig.script->last_stream("render");
    ASSERT_GE(spk->recorded.size(), 1000u);
    // The pattern of 100 is shorter than a block of 160: the first block holds values 1 to 100,
    // then 1 to 60, and the second must go on with 61. Padding or a restart at a block edge would
    // break the index rule.
    for (std::size_t i = 0; i < spk->recorded.size(); ++i) ASSERT_EQ(spk->recorded[i], pattern[i % 100]) << i;
    EXPECT_EQ(rig.state.status->ring_finished.load(), 0);
}

TEST(Pump, RingMovesToTheRingerAndBackRestartingConversionNotPosition) {
    PumpRig rig;
    rig.speaker(48000);
    auto sound = test::tone(500, 8000, 2.0);
    rig.send(PumpCommand{PumpCommand::StartRing{std::make_shared<const std::vector<std::int16_t>>(sound), 8000, false}});
    rig.cycle(5);
    // The ring state is read before and after the move, so the sound must outlast all these
    // cycles; a finished ring would leave nothing to dereference.
    const std::size_t position_before = rig.state.ring->position;
    EXPECT_EQ(rig.state.ring->output_rate, 48000u);
    rig.ringer(16000);
    rig.cycle(5);
    EXPECT_EQ(rig.state.ring->output_rate, 16000u);
    // The position goes on from where the speaker left it, while output_rate shows that the
    // conversion was rebuilt for the ringer's 16 kHz.
    EXPECT_GT(rig.state.ring->position, position_before);
    auto bell = rig.script->last_stream("ringer");
    ASSERT_TRUE(bell);
    EXPECT_NEAR(test::measured_frequency(bell->recorded, 16000), 500, 5);
    // The speaker hears nothing of the ring while the ringer plays it.
    const auto spk_before = rig.script->last_stream("render")->recorded.size();
    rig.cycle(3);
    auto spk = rig.script->last_stream("render");
    // Up to two blocks of ring audio could still be queued for the speaker at the switch. The
    // check starts five cycles later, when those have been played.
    for (std::size_t i = spk_before; i < spk->recorded.size(); ++i) ASSERT_EQ(spk->recorded[i], 0);
}

// Regression: a device rate no single resampler takes (over eight times the
// codec's) used to pass samples on unconverted, giving wrong-speed audio and a
// dozen packets a tick.
TEST(Pump, HighRateMicrophoneIsConvertedInTwoStages) {
    for (std::uint32_t rate : {96000u, 192000u}) {
        PumpRig rig(rate);
        rig.script->set_source(test::tone(440, rate, 1.0));
        rig.microphone(rate);
        auto port = rig.party(1);
        rig.cycle(10);
        const std::size_t warm = rig.sent_for(1);
        rig.cycle(50);
        // One packet per 20 ms cycle, counted after ten warm-up cycles. At 96 kHz a period has
        // 1920 samples, which would fill 12 frames of 160 if passed on unconverted.
        EXPECT_EQ(rig.sent_for(1) - warm, 50u) << rate;
        ASSERT_TRUE(rig.state.parties[0].capture.two_stage()) << rate;
        // Leaves out the first 800 samples, 100 ms at 8 kHz, so the filters' start does not
        // disturb the measured pitch. Unconverted 96 kHz audio would measure about 37 Hz here, not
        // 440.
        std::vector<std::int16_t> tail(port->frames_seen.begin() + 800, port->frames_seen.end());
        EXPECT_NEAR(test::measured_frequency(tail, 8000), 440, 3) << rate;
        EXPECT_EQ(rig.state.status->unconverted_blocks.load(), 0u);
    }
}

TEST(PartySide, PairWithoutAnyPathGivesCountedSilenceOfTheRightLength) {
    PumpStatus status;
    // 8 kHz to 384 kHz in one filter needs more than 65536 coefficients for
    // some ratios; 7 Hz input has no workable path at all.
    PartySide side(7, 8000);
    ASSERT_TRUE(side.silent());
    // Seven samples at 7 Hz last one second, so the silence must be 8000 samples long at the
    // output rate. Keeping the length right keeps the frame timing right, and the counter records
    // that a block could not be converted.
    std::vector<std::int16_t> block(7, 100);
    side.push(block, &status);
    EXPECT_EQ(side.queue().size(), 8000u);
    EXPECT_EQ(status.unconverted_blocks.load(), 1u);
}

TEST(Pump, LoopAnchorsDeadlinesAndRestartsAfterAnOverrun) {
    PumpRig rig;
    using namespace std::chrono;
    auto t = std::make_shared<SteadyTime>(SteadyTime{} + hours(1));
    std::vector<milliseconds> starts;
    const SteadyTime origin = *t;
    // A party used as a probe: the pump asks for its codec rate once when adding it and once per
    // tick, so each call logs the simulated time. Its pointers refer to locals of this test and to
    // the rig, which must outlive the run.
    struct TimingParty final : AudioHostBridge {
        std::shared_ptr<SteadyTime> t;
        std::vector<milliseconds>* starts;
        SteadyTime origin;
        Sender<PumpCommand>* commands;
        int n = 0;
        std::variant<std::uint32_t, Ended> codec_rate() override {
            starts->push_back(duration_cast<milliseconds>(*t - origin));
            ++n;
            // Moves the clock from 20 to 90 ms within the tick, past the deadline at 40.
            if (n == 3) *t += milliseconds(70);  // this tick overruns by 50 ms
            // Sent during the tick at 170 ms, after that tick has read its commands. The tick at
            // 190 applies it and still serves the party, hence a ninth and last entry.
            if (n == 8) (void)commands->send(PumpCommand{PumpCommand::Stop{}});
            return 8000u;
        }
        std::variant<std::size_t, Ended> frame_samples() override { return std::size_t{160}; }
        std::variant<std::optional<Packet>, Ended> capture(std::span<const std::int16_t>, MediaTime) override {
            return std::optional<Packet>{};
        }
        bool playout(std::span<std::int16_t>) override { return false; }
        bool capture_and_send(std::uint64_t, std::span<const std::int16_t>, MediaTime, PacketSink&) override {
            return false;
        }
        void set_render_delay(Duration) override {}
    };
    auto party = std::make_unique<TimingParty>();
    party->t = t;
    party->starts = &starts;
    party->origin = origin;
    party->commands = &rig.commands;
    rig.send(PumpCommand{PumpCommand::AddParty{1, std::move(party), std::make_shared<GainMeter>(),
                                               std::make_shared<GainMeter>()}});
    PumpTiming timing;
    // Time moves only through the sleeps and the overrun above, so the run needs no real waiting
    // and the start times are exact.
    timing.now = [t] { return *t; };
    timing.sleep = [t](nanoseconds d) { *t += d; };
    auto done = std::make_shared<DoneFlag>();
    pump_run(std::move(rig.state), timing, done);
    // The first tick finds the party only after its AddParty is applied.
    // Its AddParty asks first, then each tick's party check: the tick started at
    // 20 ms took 70, so the next starts at once (90) and then 20 ms apart.
    const std::vector<milliseconds> expected = {milliseconds(0),   milliseconds(0),   milliseconds(20),
                                                milliseconds(90),  milliseconds(110), milliseconds(130),
                                                milliseconds(150), milliseconds(170), milliseconds(190)};
    // After the overrun the deadlines are counted from 90 ms. A loop that held on to the first
    // schedule would run the ticks due at 40, 60 and 80 back to back.
    EXPECT_EQ(starts, expected);
    EXPECT_TRUE(done->done());
    // The state was moved into pump_run, so what is left of it must be read from the return
    // channel: the sink and the parties with their keys come back to the owner.
    auto [state, back] = rig.returns.try_recv();
    ASSERT_EQ(state, RecvState::Value);
    EXPECT_TRUE(back->sink);
    ASSERT_EQ(back->parties.size(), 1u);
    EXPECT_EQ(back->parties[0].first, 1u);
}

TEST(Pump, HookRunsOnceAndItsGuardIsReleasedBeforeDone) {
    PumpRig rig;
    // Counts itself while alive, so the counter shows whether the pump has released what the hook
    // gave it.
    struct Guard final : BoostGuard {
        std::shared_ptr<std::atomic<int>> live;
        explicit Guard(std::shared_ptr<std::atomic<int>> l) : live(std::move(l)) { ++*live; }
        ~Guard() override { --*live; }
    };
    auto live = std::make_shared<std::atomic<int>>(0);
    rig.state.hook = ThreadHook([live] { return std::unique_ptr<BoostGuard>(std::make_unique<Guard>(live)); });
    rig.send(PumpCommand{PumpCommand::Stop{}});
    // Copied before the state is moved away below; afterwards rig.state.status could no longer be
    // read.
    auto status = rig.state.status;
    auto done = std::make_shared<DoneFlag>();
    pump_run(std::move(rig.state), PumpTiming::real(), done);
    // A live count of 0 would also result if the hook had never run; the stored outcome rules that
    // out.
    EXPECT_EQ(status->hook_outcome.load(), static_cast<std::uint8_t>(HookOutcome::Guard));
    EXPECT_EQ(live->load(), 0);
}

}  // namespace
}  // namespace brenvo::audio
