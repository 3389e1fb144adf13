/*
 * Checks how the engine opens, loses, reopens and closes its devices, and what it reports on the
 * way. attach leaves the opening to an opener thread whose answer is installed by a later poll,
 * while activate and ring have their streams open when they return. While active, the engine's
 * sink is with the pump, and it must come back before the engine can be activated again. Tests
 * that wait put their locked steps in inner scopes, because the rig's polling takes the same
 * mutex. Events are popped once, so expected lists hold just what came since the last drain.
 */
#include <gtest/gtest.h>

#include "audio/factory.h"
#include "engine_rig.h"

namespace brenvo::audio {
namespace {

using test::EngineRig;
using test::ev;

TEST(AudioEngineSettings, ComeFromTheStackMembers) {
    // A zero picks the default: no rate gives 48000 Hz, and in the second call no time-out gives 3
    // seconds. The time-out is in milliseconds, so 1500 becomes 1.5 seconds, and the 1 at the end
    // stays one millisecond instead of being raised to some minimum.
    auto s = settings_from(1500, 0, 0, 0);
    EXPECT_EQ(s.probe_timeout, std::chrono::nanoseconds(1'500'000'000));
    EXPECT_EQ(s.device_rate_hz, 48000u);
    EXPECT_FALSE(s.manual_activation);
    EXPECT_TRUE(s.system_echo_cancellation);
    s = settings_from(0, 16000, 1, 2);
    EXPECT_EQ(s.probe_timeout, std::chrono::nanoseconds(std::chrono::seconds(3)));
    EXPECT_EQ(s.device_rate_hz, 16000u);
    EXPECT_TRUE(s.manual_activation);
    EXPECT_FALSE(s.system_echo_cancellation);
    EXPECT_EQ(settings_from(1, 0, 0, 1).probe_timeout, std::chrono::nanoseconds(1'000'000));
}

TEST(AudioEngine, NewEngineIsClosedWithUnityGainsAndNoSelection) {
    EngineRig rig;
    std::lock_guard lock(rig.shared->mutex);
    EXPECT_FALSE(rig.e().active());
    EXPECT_TRUE(rig.e().table().empty());
    // Gains count in steps of 1/256, so 256 is unity. Index 0 is the capture side and 1 the
    // playout side.
    EXPECT_EQ(rig.e().gain(0), 256);
    EXPECT_EQ(rig.e().gain(1), 256);
    EXPECT_FALSE(rig.e().muted(0));
    for (Role r : kRoles) EXPECT_EQ(rig.e().selected(r), 0u);
    // An empty queue answers with this marker and not with zero, so a reader has to compare
    // against the marker to know when to stop.
    EXPECT_EQ(rig.e().pop_event(), DeviceEvent{2} << 48);
    EXPECT_TRUE(rig.script->calls().empty());  // nothing listed or opened at creation
}

TEST(AudioEngine, BackendDropJoinsTheWatchThread) {
    auto script = std::make_shared<scripted::Script>();
    auto backend = std::make_unique<scripted::ScriptedBackend>(script);
    EXPECT_TRUE(backend->watch_running());
    backend.reset();  // returns only once the watch thread has ended
    // Refuses one start of the thread with this name. The next constructor uses the refusal up and
    // must still yield a backend, just one without a watch.
    refuse_thread_starts("brenvo-audio-watch", 1);
    backend = std::make_unique<scripted::ScriptedBackend>(script);
    EXPECT_FALSE(backend->watch_running());  // a watch that did not start is silent
}

TEST(AudioEngine, PlatformFactoryIsEmptyOnThisPlatformUntilATestInstallsOne) {
    EXPECT_EQ(make_platform_backend(), nullptr);
    auto script = std::make_shared<scripted::Script>();
    // The lambda holds the script by value, so the script lives as long as the installed factory
    // does.
    install_backend_factory([script] { return std::make_unique<scripted::ScriptedBackend>(script); });
    EXPECT_NE(make_platform_backend(), nullptr);
    // The installed factory would outlast this test; an empty one removes it, so later callers get
    // null again.
    install_backend_factory({});
    EXPECT_EQ(make_platform_backend(), nullptr);
}

TEST(AudioEngine, AttachOpensBothRolesThroughTheOpener) {
    EngineRig rig;
    {
        std::lock_guard lock(rig.shared->mutex);
        ASSERT_TRUE(rig.e().attach(11, rig.bridge()));
        EXPECT_TRUE(rig.e().active());
        EXPECT_TRUE(rig.e().wants_prompt_poll());
    }
    ASSERT_TRUE(rig.settle());
    std::lock_guard lock(rig.shared->mutex);
    const auto events = rig.events();
    // The microphone is reported before the speaker, and both carry origin 2 because the engine
    // itself asked for them.
    const std::vector<AudioEventRecord> expected = {ev(5, 2, 1, 0, rig.id_of("mic-1")), ev(5, 2, 2, 0, rig.id_of("spk-1"))};
    EXPECT_EQ(events, expected) << test::describe(events);
    EXPECT_EQ(rig.e().running_device_id(Role::Microphone), rig.id_of("mic-1"));
    EXPECT_EQ(rig.e().running_device_id(Role::Ringer), 0u);  // the ring goes through the speaker
    const auto info = rig.e().info();
    EXPECT_TRUE(info.microphone_open);
    EXPECT_EQ(info.speaker_rate_hz, 48000u);
    // The delay is 20 ms with both streams open; with the speaker alone,
    // InfoWithOnlyTheSpeakerOpen expects 10 ms.
    EXPECT_EQ(info.render_delay, Duration::from_millis(20));
    EXPECT_TRUE(info.system_echo_cancellation);
}

TEST(AudioEngine, AttachWithNoDevicesStaysActiveWithTwoOpenFailures) {
    EngineRig rig(false);
    {
        std::lock_guard lock(rig.shared->mutex);
        ASSERT_TRUE(rig.e().attach(11, rig.bridge()));
    }
    ASSERT_TRUE(rig.settle());
    std::lock_guard lock(rig.shared->mutex);
    // A failed open names device 0. Neither failure closes the engine, so the call stays attached
    // to an active engine without streams.
    const std::vector<AudioEventRecord> expected = {ev(6, 2, 1, 0, 0), ev(6, 2, 2, 0, 0)};
    EXPECT_EQ(rig.events(), expected);
    EXPECT_TRUE(rig.e().active());
    EXPECT_FALSE(rig.e().stream(Role::Microphone));
}

TEST(AudioEngine, StuckOpenerReportsOneTimeOutPerRoleThenInstallsItsLateAnswer) {
    EngineRig rig;
    // The gate is shut before attach, so the opener blocks in its first open and the 400 ms probe
    // time-out runs out.
    rig.script->open_stall.close();
    {
        std::lock_guard lock(rig.shared->mutex);
        ASSERT_TRUE(rig.e().attach(11, rig.bridge()));
    }
    std::vector<AudioEventRecord> seen;
    // Draining inside the predicate gathers events over many polls; each can be popped just once,
    // so they are kept in seen.
    ASSERT_TRUE(rig.poll_until([&] {
        for (auto& r : rig.events()) seen.push_back(r);
        return seen.size() >= 2;
    }));
    // Many more polls past the time-out: nothing more is reported.
    rig.poll_until([] { return false; }, std::chrono::milliseconds(600));
    {
        std::lock_guard lock(rig.shared->mutex);
        for (auto& r : rig.events()) seen.push_back(r);
    }
    // The extra 600 ms of polling is longer than another full time-out, so a repeated report would
    // have shown up here.
    const std::vector<AudioEventRecord> timed_out = {ev(6, 2, 1, 0, 0), ev(6, 2, 2, 0, 0)};
    EXPECT_EQ(seen, timed_out) << test::describe(seen);
    // A time-out does not discard the opener. settle returns as soon as prompt polls are no longer
    // wanted, so the engine has to go on wanting them until this late answer is in.
    rig.script->open_stall.open();
    ASSERT_TRUE(rig.settle());
    std::lock_guard lock(rig.shared->mutex);
    const std::vector<AudioEventRecord> late = {ev(5, 2, 1, 0, rig.id_of("mic-1")), ev(5, 2, 2, 0, rig.id_of("spk-1"))};
    EXPECT_EQ(rig.events(), late);
    EXPECT_TRUE(rig.e().stream(Role::Speaker));
}

TEST(AudioEngine, DeactivateWhileOpeningNeverInstallsTheAnswer) {
    EngineRig rig;
    rig.script->open_stall.close();
    {
        std::lock_guard lock(rig.shared->mutex);
        ASSERT_TRUE(rig.e().attach(11, rig.bridge()));
        // The opener is inside the stuck open; closing drops its answer channel.
        while (rig.script->open_stall.waiting() == 0) std::this_thread::yield();
        // The opener is known to be blocked at the gate by now, so this closes the engine in the
        // middle of an open and not before it. The mutex has been held throughout, so the opener
        // must be able to reach the gate without it.
        rig.e().deactivate();
        EXPECT_FALSE(rig.e().active());
    }
    rig.script->open_stall.open();
    // Gives the late answer 300 ms of polls in which it could wrongly be installed.
    rig.poll_until([] { return false; }, std::chrono::milliseconds(300));
    std::lock_guard lock(rig.shared->mutex);
    EXPECT_TRUE(rig.events().empty());
    EXPECT_FALSE(rig.e().stream(Role::Microphone));
    // The opener closed the streams it opened too late.
    for (const auto& s : rig.script->streams()) EXPECT_TRUE(s.closed) << s.opened_by;
}

TEST(AudioEngine, DetachingTheLastCallWhileRingingWaitsForTheRingToFinish) {
    EngineRig rig;
    // The scripted devices run by themselves, so the ring can play out without calls to step().
    rig.script->real_time = true;
    {
        std::lock_guard lock(rig.shared->mutex);
        ASSERT_TRUE(rig.e().attach(11, rig.bridge()));
    }
    ASSERT_TRUE(rig.settle());
    {
        std::lock_guard lock(rig.shared->mutex);
        // The last argument is false, so the tone plays once and ringing ends by itself. With true
        // it would repeat and hold the engine open.
        ASSERT_TRUE(rig.e().ring(std::vector<std::int16_t>(4800, 3000), 48000, false));  // 100 ms
        // No call is left after this, yet the engine must stay active: closing now would cut the
        // ring short. A later poll closes it once the tone is done.
        rig.e().detach(11);
        EXPECT_TRUE(rig.e().active());
        EXPECT_TRUE(rig.e().ringing());
    }
    ASSERT_TRUE(rig.poll_until([&] { return !rig.e().active(); }));
    std::lock_guard lock(rig.shared->mutex);
    EXPECT_FALSE(rig.e().ringing());
    EXPECT_TRUE(rig.e().holds_sink());  // handed back by the pump
}

// Decided: a superseded opener's requests are carried into the next one, so a
// role only the earlier opener named is still opened.
TEST(AudioEngine, SupersededOpenerRequestsAreCarriedOver) {
    EngineRig rig;
    rig.script->open_stall.close();
    {
        std::lock_guard lock(rig.shared->mutex);
        ASSERT_TRUE(rig.e().attach(11, rig.bridge()));
        // Queued under the same lock as attach, before a poll can take an answer from the first
        // opener. Requests merge by role: the System request replaces the engine's own for the
        // speaker, while the microphone request is kept. That leaves two requests, not three, and
        // the events below carry origin 2 for the microphone and 1 for the speaker.
        rig.e().queue_open({OpenRequest{Origin::System, Role::Speaker, EventKind::Opened, 1}});
        auto pending = rig.e().pending_requests();
        ASSERT_TRUE(pending);
        const std::vector<OpenRequest> expected = {{Origin::Engine, Role::Microphone, EventKind::Opened, 0},
                                                   {Origin::System, Role::Speaker, EventKind::Opened, 1}};
        EXPECT_EQ(*pending, expected);
    }
    rig.script->open_stall.open();
    ASSERT_TRUE(rig.settle());
    std::lock_guard lock(rig.shared->mutex);
    const std::vector<AudioEventRecord> events = rig.events();
    const std::vector<AudioEventRecord> expected = {ev(5, 2, 1, 0, rig.id_of("mic-1")), ev(5, 1, 2, 0, rig.id_of("spk-1"))};
    EXPECT_EQ(events, expected) << test::describe(events);
}

TEST(AudioEngine, LostDeviceIsReportedOnceAndReopened) {
    EngineRig rig;
    // The speaker's device thread sees its device invalidated at its third period.
    rig.script->device("spk-1")->lose_at_period = 3;
    {
        std::lock_guard lock(rig.shared->mutex);
        ASSERT_TRUE(rig.e().attach(11, rig.bridge()));
    }
    ASSERT_TRUE(rig.settle());
    {
        std::lock_guard lock(rig.shared->mutex);
        // Throws away the two opened events from attach, so that seen holds only what the loss
        // causes.
        rig.events();
    }
    // Three periods bring the speaker to its lose_at_period.
    rig.script->step(3);
    std::vector<AudioEventRecord> seen;
    ASSERT_TRUE(rig.poll_until([&] {
        for (auto& r : rig.events()) seen.push_back(r);
        return seen.size() >= 2;
    }));
    // Another 200 ms of polls would bring out a second report of the same loss.
    rig.poll_until([] { return false; }, std::chrono::milliseconds(200));
    {
        std::lock_guard lock(rig.shared->mutex);
        for (auto& r : rig.events()) seen.push_back(r);
    }
    const std::uint32_t spk = rig.id_of("spk-1");
    // The loss has origin 1 and names the device that went; the reopening has origin 2 and finds
    // the same device, so the id is unchanged.
    const std::vector<AudioEventRecord> expected = {ev(4, 1, 2, 0, spk), ev(5, 2, 2, 0, spk)};
    EXPECT_EQ(seen, expected) << test::describe(seen);
}

TEST(AudioEngine, DuplexOnlyBackendReopensBothForASpeakerChange) {
    EngineRig rig;
    rig.script->duplex_only = true;
    // The backend's answer is taken at creation: make a new engine with it.
    rig.shared = std::make_unique<SharedEngine>(std::make_unique<scripted::ScriptedBackend>(rig.script),
                                                EngineRig::defaults(), std::make_unique<test::RecordingSink>(rig.sent),
                                                rig.clock);
    {
        std::lock_guard lock(rig.shared->mutex);
        ASSERT_TRUE(rig.e().duplex_only());
        ASSERT_TRUE(rig.e().attach(11, rig.bridge()));
    }
    ASSERT_TRUE(rig.settle());
    {
        std::lock_guard lock(rig.shared->mutex);
        rig.events();
        // Only the speaker is named, but a duplex-only backend cannot reopen one side alone, so
        // the microphone is added and two requests are pending. Both take over the origin of the
        // change, hence origin 1 in both events.
        rig.e().reopen_role(Role::Speaker, Origin::System, EventKind::Opened, 1, true);
        EXPECT_EQ(rig.e().pending_requests()->size(), 2u);
    }
    ASSERT_TRUE(rig.settle());
    std::lock_guard lock(rig.shared->mutex);
    const auto events = rig.events();
    const std::vector<AudioEventRecord> expected = {ev(5, 1, 1, 0, rig.id_of("mic-1")), ev(5, 1, 2, 0, rig.id_of("spk-1"))};
    EXPECT_EQ(events, expected) << test::describe(events);
    EXPECT_TRUE(rig.e().stream(Role::Microphone));
}

TEST(AudioEngine, ManualRingWhileClosedPlaysNothingAndKeepsRinging) {
    AudioEngineSettings s = EngineRig::defaults();
    s.manual_activation = true;
    EngineRig rig(true, s);
    std::lock_guard lock(rig.shared->mutex);
    // Under manual activation ring must not open devices. It still succeeds and the engine counts
    // as ringing, so neither the answer nor ringing() shows that something is audible.
    EXPECT_TRUE(rig.e().ring(std::vector<std::int16_t>(160, 1), 8000, true));
    EXPECT_FALSE(rig.e().active());
    EXPECT_TRUE(rig.e().ringing());
    ASSERT_TRUE(rig.e().attach(5, rig.bridge()));  // manual: only parked
    EXPECT_FALSE(rig.e().active());
    EXPECT_EQ(rig.e().parked_count(), 1u);
    rig.e().detach(5);
    EXPECT_FALSE(rig.e().active());
}

TEST(AudioEngine, PerCallControlsLiveFromAttachUntilRemoval) {
    EngineRig rig;
    std::lock_guard lock(rig.shared->mutex);
    // A call the engine does not know has no controls: reading gives an empty value and setting
    // gives false, without creating an entry.
    EXPECT_FALSE(rig.e().call_gain(3, 0));
    EXPECT_FALSE(rig.e().set_call_gain(3, 0, 100));
    ASSERT_TRUE(rig.e().attach(3, rig.bridge()));
    EXPECT_TRUE(rig.e().set_call_gain(3, 1, 512));
    EXPECT_TRUE(rig.e().set_call_muted(3, 0, true));
    // Detaching takes away the bridge but not the controls, so gain and mute set earlier can still
    // be read. Only remove_call drops them.
    rig.e().detach(3);
    EXPECT_EQ(rig.e().call_gain(3, 1), 512);
    EXPECT_EQ(rig.e().call_muted(3, 0), true);
    EXPECT_EQ(rig.e().call_level(3, 0), 0);
    rig.e().remove_call(3);
    EXPECT_FALSE(rig.e().call_gain(3, 1));
    EXPECT_FALSE(rig.e().call_muted(3, 0));
}

TEST(AudioEngine, GainToSteps) {
    // The factor is multiplied by 256, rounded to nearest and held to 0 to 1024. So 0.001953125
    // gives 0.5 and rounds up to 1, while 0.0019 gives about 0.486 and becomes 0. NaN and negative
    // values count as 0. The limits must be applied before narrowing to 16 bits, since converting
    // NaN or 1e12 directly is undefined.
    const std::pair<double, std::uint16_t> cases[] = {{1.0, 256}, {0.5, 128}, {4.0, 1024}, {10.0, 1024},
                                                      {-1.0, 0},  {std::nan(""), 0}, {0.001953125, 1},
                                                      {0.0019, 0}, {1e12, 1024}};
    for (auto [g, steps] : cases) EXPECT_EQ(AudioEngine::gain_to_steps(g), steps) << g;
}

TEST(AudioEngine, OutputGainReachesSpeakerAndRingerWithTheStoredMute) {
    EngineRig rig;
    rig.script->add_device(scripted::make_device("bell-1", "Bell", 0, 1));
    std::lock_guard lock(rig.shared->mutex);
    // Fills the engine's table; without a listing id_of would return 0 for the bell.
    ASSERT_TRUE(rig.e().devices());
    // Set while no stream exists, so it has to be stored and applied on opening. The later
    // set_gain must change the gain on both output streams without clearing it.
    rig.e().set_muted(1, true);
    ASSERT_EQ(rig.e().select(Role::Ringer, rig.id_of("bell-1")), SelectAnswer::Done);
    ASSERT_TRUE(rig.e().activate());
    ASSERT_TRUE(rig.e().stream(Role::Ringer));
    rig.e().set_gain(1, 512);
    for (Role r : {Role::Speaker, Role::Ringer}) {
        EXPECT_EQ(rig.e().stream(r)->meter->gain(), 512) << role_text(r);
        EXPECT_TRUE(rig.e().stream(r)->meter->muted()) << role_text(r);
    }
    EXPECT_EQ(rig.e().stream(Role::Microphone)->meter->gain(), 256);
    EXPECT_EQ(rig.e().running_device_id(Role::Ringer), rig.id_of("bell-1"));
}

TEST(AudioEngine, InfoWithOnlyTheSpeakerOpen) {
    EngineRig rig;
    // Without a default capture device the microphone has nothing to open, while the speaker still
    // opens.
    rig.script->set_default(true, std::nullopt);
    std::lock_guard lock(rig.shared->mutex);
    auto r = rig.e().activate();
    // An error from activate does not mean the engine is closed: the missing microphone is
    // reported, yet the speaker runs and info.active is true.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), DeviceError::no_device());
    const auto info = rig.e().info();
    EXPECT_FALSE(info.microphone_open);
    EXPECT_EQ(info.microphone_rate_hz, 0u);
    EXPECT_TRUE(info.speaker_open);
    EXPECT_EQ(info.render_delay, Duration::from_millis(10));
    // The setting is on by default, but info reports it as off while no microphone is open.
    EXPECT_FALSE(info.system_echo_cancellation);
    EXPECT_TRUE(info.active);
}

TEST(AudioEngine, EchoToggleReopensMicrophoneThenSpeakerWithTheNewSetting) {
    EngineRig rig;
    std::lock_guard lock(rig.shared->mutex);
    ASSERT_TRUE(rig.e().activate());
    rig.events();
    rig.e().set_system_echo_cancellation(true);  // unchanged: nothing happens
    EXPECT_TRUE(rig.events().empty());
    rig.e().set_system_echo_cancellation(false);
    const std::vector<AudioEventRecord> expected = {ev(5, 2, 1, 0, rig.id_of("mic-1")), ev(5, 2, 2, 0, rig.id_of("spk-1"))};
    EXPECT_EQ(rig.events(), expected);
    const auto echoes = rig.script->echo_settings();
    // At least two entries come from activate and two from the reopening, so the last two belong
    // to the new setting.
    ASSERT_GE(echoes.size(), 4u);
    EXPECT_FALSE(echoes[echoes.size() - 1]);
    EXPECT_FALSE(echoes[echoes.size() - 2]);
    EXPECT_FALSE(rig.e().info().system_echo_cancellation);
}

// Regression: a pump thread that could not start used to keep the sink, after
// which device mode was dead while activate, ring and attach answered success.
TEST(AudioEngine, FailedPumpStartGivesTheSinkBackAndRecovers) {
    EngineRig rig;
    std::lock_guard lock(rig.shared->mutex);
    // One refusal hits the first activate alone; the second, further down, gets its thread.
    refuse_thread_starts("brenvo-audio", 1);
    auto r = rig.e().activate();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), DeviceError::refused("the pump's thread could not start"));
    EXPECT_EQ(r.error().status(), 14u);
    // After the failure the engine must be back where it began, closed and holding its sink,
    // because the next activate needs that sink for its pump.
    EXPECT_FALSE(rig.e().active());
    EXPECT_TRUE(rig.e().holds_sink());
    EXPECT_TRUE(rig.e().activate());
    EXPECT_TRUE(rig.e().active());
}

// Regression: with the hand-back stuck behind the application's callback,
// "not started" used to read as success.
TEST(AudioEngine, StuckCallbackGivesTimedOutThenActivateSucceedsAfterThePoll) {
    EngineRig rig;
    rig.script->real_time = true;
    std::atomic<bool> hold{false};
    std::atomic<bool> inside{false};
    // Installed before attach, because the sink reads the hook without a lock once the pump sends.
    // The hook runs on the pump's thread, which is why both flags are atomic.
    rig.sent->hook = [&](std::uint64_t, const Packet&) {
        if (!hold) return;
        inside = true;
        while (hold) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    {
        std::lock_guard lock(rig.shared->mutex);
        ASSERT_TRUE(rig.e().attach(11, rig.bridge()));
    }
    ASSERT_TRUE(rig.settle());
    // Raised only after the devices have settled, so the block hits a running pump and not the
    // opening. inside then confirms that the pump is held in the hook.
    hold = true;
    while (!inside) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    {
        std::lock_guard lock(rig.shared->mutex);
        rig.e().deactivate();  // waits one probe time-out for the hand-back, then goes on
        EXPECT_FALSE(rig.e().active());
        EXPECT_FALSE(rig.e().holds_sink());
        // The pump still has the sink, so there is nothing to start a new pump with, and activate
        // must answer with an error instead of success.
        auto r = rig.e().activate();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().status(), 15u);
    }
    hold = false;
    // The released pump hands the sink back, but only a poll collects it, so the test polls for
    // it.
    ASSERT_TRUE(rig.poll_until([&] { return rig.e().holds_sink(); }));
    std::lock_guard lock(rig.shared->mutex);
    EXPECT_EQ(rig.e().parked_count(), 1u);  // the call came back with the sink
    EXPECT_TRUE(rig.e().activate());
}

// Regression: without a microphone every ring that opened the devices answered
// 14 while the tone played.
TEST(AudioEngine, RingAnswersForTheStreamItsTonePlaysOn) {
    EngineRig rig;
    rig.script->set_default(true, std::nullopt);  // no capture device at all
    rig.script->real_time = true;
    {
        std::lock_guard lock(rig.shared->mutex);
        // The tone is 960 samples at 48000 Hz, or 20 ms, and repeats. The microphone's failure
        // appears as an event, but the answer concerns the speaker alone. activate reports an
        // error in the same situation.
        auto r = rig.e().ring(std::vector<std::int16_t>(960, 5000), 48000, true);
        EXPECT_TRUE(r);
        const std::vector<AudioEventRecord> expected = {ev(6, 2, 1, 0, 0), ev(5, 2, 2, 0, rig.id_of("spk-1"))};
        EXPECT_EQ(rig.events(), expected);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto spk = rig.script->last_stream("render");
    ASSERT_TRUE(spk);
    std::size_t loud = 0;
    // Counts samples that kept their exact value, which works because the tone is already at the
    // speaker's rate and the gain is unity. Passing 4800 takes many repeats of the 960 samples.
    for (auto s : spk->recorded) loud += s == 5000;
    EXPECT_GT(loud, 4800u);
}

TEST(AudioEngine, PartyEndedInThePumpIsForgottenByThePoll) {
    EngineRig rig;
    {
        std::lock_guard lock(rig.shared->mutex);
        ASSERT_TRUE(rig.e().attach(11, rig.bridge()));
        ASSERT_TRUE(rig.e().attach(12, rig.bridge()));
    }
    ASSERT_TRUE(rig.settle());
    // ports[0] belongs to call 11, the first bridge made. The flag is atomic, so it can be set
    // here without the port's mutex.
    rig.ports[0]->ended_flag = true;
    ASSERT_TRUE(rig.poll_until([&] { return rig.e().parties().size() == 1; }));
    std::lock_guard lock(rig.shared->mutex);
    EXPECT_EQ(rig.e().parties(), (std::vector<std::uint64_t>{12}));
    EXPECT_TRUE(rig.e().call_gain(11, 0));  // controls stay until the stack removes the call
    EXPECT_TRUE(rig.e().active());
}

}  // namespace
}  // namespace brenvo::audio
