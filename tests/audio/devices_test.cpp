/*
 * Drives the engine's device handling against a scripted platform, whose endpoints, defaults,
 * stalls and notifications the tests set before reading back table rows, answers and events. A
 * listing goes through a probe into the device table, which hands out the ids that selections and
 * events use, so the tests list devices before they select by id. Attaching a bridge and settling
 * opens the streams. Test bodies hold the shared mutex around their engine calls and let go of it
 * before settle or poll_until. Reading rig.events() empties the queue, so many tests call it once
 * just to discard the events of their setup.
 */
#include <gtest/gtest.h>

#include "engine_rig.h"

namespace brenvo::audio {
namespace {

using test::EngineRig;
using test::ev;

// The log is kept in a local so that begin and end belong to the same sequence. Names must match
// exactly.
std::size_t count_calls(const scripted::Script& s, const std::string& name) {
    const auto calls = s.calls();
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), name));
}

TEST(DeviceTable, FirstListingProbesOnceThenAnswersFromTheTable) {
    EngineRig rig;
    std::lock_guard lock(rig.shared->mutex);
    auto first = rig.e().devices();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), 2u);
    EXPECT_EQ((*first)[0].endpoint_id, "mic-1");
    EXPECT_EQ((*first)[0].id, 1u);
    EXPECT_TRUE((*first)[0].default_input);
    EXPECT_EQ((*first)[1].id, 2u);
    EXPECT_TRUE((*first)[1].default_output);
    // Two endpoints appear behind the engine's back. If the next listing asked the platform it
    // would show four rows; two rows and a single enumerate call prove that it read the table.
    rig.script->add_device(scripted::make_device("usb-in", "USB Headset", 1, 0));
    rig.script->add_device(scripted::make_device("usb-out", "USB Headset", 0, 2));
    auto second = rig.e().devices();
    EXPECT_EQ(second->size(), 2u);
    EXPECT_EQ(count_calls(*rig.script, "enumerate"), 1u);
    auto refreshed = rig.e().refresh();
    ASSERT_TRUE(refreshed);
    // Capture endpoints are listed before render endpoints.
    EXPECT_EQ(refreshed->size(), 4u);
    // Numbering goes on from the existing rows. Both endpoints have the same display name, so the
    // endpoint id is what tells the rows apart.
    EXPECT_EQ(rig.id_of("usb-in"), 3u);
    EXPECT_EQ(rig.id_of("usb-out"), 4u);
    EXPECT_EQ(refreshed->back().output_channels, 2u);
}

TEST(DeviceTable, UnpluggedRowsStayWithTheirIdsAndNewDevicesTakeTheNext) {
    EngineRig rig;
    std::lock_guard lock(rig.shared->mutex);
    ASSERT_TRUE(rig.e().devices());
    rig.script->set_present("spk-1", false);
    ASSERT_TRUE(rig.e().refresh());
    // An absent row loses its default mark but keeps its name and channel counts. The reference is
    // read only before the next refresh, which adds a row to the table.
    const DeviceEntry& gone = rig.e().table()[1];
    EXPECT_FALSE(gone.present);
    EXPECT_FALSE(gone.default_output);
    EXPECT_EQ(gone.name, "Speakers");
    EXPECT_EQ(gone.output_channels, 2u);
    rig.script->add_device(scripted::make_device("hdmi-1", "HDMI", 0, 8));
    ASSERT_TRUE(rig.e().refresh());
    // The new device gets 3 although row 2 is absent: an id is not reused, so one that a caller
    // still holds cannot come to mean another device.
    EXPECT_EQ(rig.id_of("hdmi-1"), 3u);
    rig.script->set_present("spk-1", true);
    ASSERT_TRUE(rig.e().refresh());
    // The returning endpoint is matched to its old row and gets id 2 back; a table of three rows
    // shows that no second row was made for it.
    EXPECT_EQ(rig.id_of("spk-1"), 2u);
    EXPECT_TRUE(rig.e().table()[1].present);
    EXPECT_EQ(rig.e().table().size(), 3u);
}

TEST(DeviceTable, MergeUpdatesOneRowForARepeatedEndpoint) {
    EngineRig rig;
    std::lock_guard lock(rig.shared->mutex);
    // Rows are merged by endpoint id in list order, so the later entry overwrites the name and
    // channel count of the earlier one.
    rig.e().merge_devices({DeviceInfo{"x", "first", 1, 0, false, false}, DeviceInfo{"x", "second", 2, 0, true, false}});
    ASSERT_EQ(rig.e().table().size(), 1u);
    EXPECT_EQ(rig.e().table()[0].name, "second");
    EXPECT_EQ(rig.e().table()[0].input_channels, 2u);
}

TEST(DeviceTable, FailedFirstListingLeavesTheTableEmptyAndTriesAgain) {
    EngineRig rig;
    // A closed stall keeps the probe stuck in the platform, so the listing ends by its time limit.
    rig.script->enumerate_stall.close();
    std::lock_guard lock(rig.shared->mutex);
    auto r = rig.e().devices();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status(), 15u);
    EXPECT_EQ(r.error().message(),
              "the platform did not answer within audio_probe_ms: a driver is stuck, and the engine is not waiting on it");
    // The empty table is what makes the next devices() call probe again instead of answering with
    // no devices.
    EXPECT_TRUE(rig.e().table().empty());
    rig.script->enumerate_stall.open();
    // The stuck probe lets go of the backend; the next listing reaches the platform.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto again = rig.e().devices();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->size(), 2u);
    // A refusal is told apart from a time-out: status 14 with the platform's own text at the end
    // of the message, where the stuck probe gave 15.
    rig.script->fail_enumerate("the endpoint list is gone");
    auto refused = rig.e().refresh();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "the platform refused the device: the endpoint list is gone");
    EXPECT_EQ(refused.error().status(), 14u);
}

// One selection and its expected answer. The device is named by endpoint because its id is known
// only after the listing.
struct SelectCase {
    Role role;
    std::string endpoint;  // empty: an id no device has
    SelectAnswer answer;
};

TEST(Selection, RefusalsComeInOrder) {
    EngineRig rig;
    rig.script->add_device(scripted::make_device("old-1", "Old", 1, 1));
    rig.script->own_device[2] = false;
    // The engine is built anew so that it starts from the changed script, in which the ringer
    // cannot have a device of its own.
    rig.shared = std::make_unique<SharedEngine>(std::make_unique<scripted::ScriptedBackend>(rig.script),
                                                EngineRig::defaults(), std::make_unique<test::RecordingSink>(rig.sent),
                                                rig.clock);
    // The mutex belongs to the engine just replaced above, so it may only be locked after the
    // replacement.
    std::lock_guard lock(rig.shared->mutex);
    ASSERT_TRUE(rig.e().devices());
    // The device is listed while present and then taken away. Its row stays, with channels in both
    // directions, so the speaker case below meets Absent and not NoSuchDevice or NoChannels.
    rig.script->set_present("old-1", false);
    ASSERT_TRUE(rig.e().refresh());
    const SelectCase cases[] = {
        {Role::Microphone, "", SelectAnswer::NoSuchDevice},
        {Role::Microphone, "spk-1", SelectAnswer::NoChannels},
        {Role::Speaker, "mic-1", SelectAnswer::NoChannels},
        {Role::Speaker, "old-1", SelectAnswer::Absent},
        {Role::Ringer, "spk-1", SelectAnswer::NotOwnDevice},
        {Role::Speaker, "spk-1", SelectAnswer::Done},
    };
    for (const auto& c : cases) {
        // The table has three rows, so 99 matches none of them.
        const std::uint32_t id = c.endpoint.empty() ? 99 : rig.id_of(c.endpoint);
        EXPECT_EQ(rig.e().select(c.role, id), c.answer) << role_text(c.role) << " " << c.endpoint;
    }
    // Only the accepted one changed anything: one event, with the devices closed.
    const std::vector<AudioEventRecord> expected = {ev(3, 2, 2, 0, rig.id_of("spk-1"))};
    // In a record the fields are kind, origin, role plus one, direction of a default change, and
    // device id. Here 3, 2, 2, 0 reads as a selection change, made by the engine, for the speaker,
    // with no direction.
    EXPECT_EQ(rig.events(), expected);
    EXPECT_EQ(rig.e().select(Role::Speaker, rig.id_of("spk-1")), SelectAnswer::Done);
    // Id 0 stands for following the default, which the microphone already does.
    EXPECT_EQ(rig.e().select(Role::Microphone, 0), SelectAnswer::Done);
    EXPECT_TRUE(rig.events().empty());  // already so: no event
}

TEST(Selection, BeforeTheFirstListingEveryIdIsUnknown) {
    EngineRig rig;
    std::lock_guard lock(rig.shared->mutex);
    EXPECT_EQ(rig.e().select(Role::Microphone, 1), SelectAnswer::NoSuchDevice);
    // An empty call log shows that select looks only in the table and does not start a listing.
    EXPECT_TRUE(rig.script->calls().empty());
}

TEST(Selection, OpenDevicesReopenTheRoleAndTheRingerFollowsTheSpeaker) {
    EngineRig rig;
    rig.script->add_device(scripted::make_device("spk-2", "Desk Speakers", 0, 2));
    rig.script->add_device(scripted::make_device("bell-1", "Bell", 0, 1));
    std::lock_guard lock(rig.shared->mutex);
    ASSERT_TRUE(rig.e().devices());
    // The ringer gets its own device before anything is open, so that settling opens a separate
    // stream for it.
    ASSERT_EQ(rig.e().select(Role::Ringer, rig.id_of("bell-1")), SelectAnswer::Done);
    rig.events();
    ASSERT_TRUE(rig.e().attach(1, rig.bridge()));
    rig.e().settle_open();
    rig.events();
    ASSERT_TRUE(rig.e().stream(Role::Ringer));
    ASSERT_EQ(rig.e().select(Role::Speaker, rig.id_of("spk-2")), SelectAnswer::Done);
    // One speaker selection gives two events: the speaker's is reported as a selection (kind 3),
    // then the ringer's own stream is reported as opened again (kind 5, role 3).
    const std::vector<AudioEventRecord> expected = {ev(3, 2, 2, 0, rig.id_of("spk-2")), ev(5, 2, 3, 0, rig.id_of("bell-1"))};
    auto events = rig.events();
    EXPECT_EQ(events, expected) << test::describe(events);
    EXPECT_EQ(rig.e().running_device_id(Role::Speaker), rig.id_of("spk-2"));
    // Back to the default for the ringer: its own stream closes, silently.
    ASSERT_EQ(rig.e().select(Role::Ringer, 0), SelectAnswer::Done);
    EXPECT_TRUE(rig.events().empty());
    // Without a device of its own the ringer has no stream.
    EXPECT_FALSE(rig.e().stream(Role::Ringer));
    // A ringer selection while open is reported as opened, not as a selection.
    ASSERT_EQ(rig.e().select(Role::Ringer, rig.id_of("bell-1")), SelectAnswer::Done);
    events = rig.events();
    EXPECT_EQ(events, (std::vector<AudioEventRecord>{ev(5, 2, 3, 0, rig.id_of("bell-1"))})) << test::describe(events);
}

TEST(Selection, TimedOutProbeLeavesTheRoleWithoutAStream) {
    EngineRig rig;
    rig.script->add_device(scripted::make_device("mic-2", "Desk Microphone", 1, 0));
    std::lock_guard lock(rig.shared->mutex);
    ASSERT_TRUE(rig.e().devices());
    ASSERT_TRUE(rig.e().attach(1, rig.bridge()));
    rig.e().settle_open();
    rig.events();
    rig.script->open_stall.close();
    // The selection itself is valid and is answered with Done, although opening the device then
    // times out. The failure shows only as an event of kind 6 with device id 0, and the earlier
    // stream is not kept running.
    ASSERT_EQ(rig.e().select(Role::Microphone, rig.id_of("mic-2")), SelectAnswer::Done);
    EXPECT_EQ(rig.events(), (std::vector<AudioEventRecord>{ev(6, 2, 1, 0, 0)}));
    EXPECT_FALSE(rig.e().stream(Role::Microphone));
    rig.script->open_stall.open();
}

TEST(Selection, AbsentSelectionRunsOnTheDefaultAndComesBackWhenPresent) {
    EngineRig rig;
    rig.script->add_device(scripted::make_device("usb-1", "USB Headset", 0, 2));
    std::lock_guard lock(rig.shared->mutex);
    ASSERT_TRUE(rig.e().devices());
    ASSERT_EQ(rig.e().select(Role::Speaker, rig.id_of("usb-1")), SelectAnswer::Done);
    // The device leaves after it was selected, since selecting an absent one would be refused. The
    // selection outlives the absence.
    rig.script->set_present("usb-1", false);
    ASSERT_TRUE(rig.e().refresh());
    ASSERT_TRUE(rig.e().attach(1, rig.bridge()));
    rig.e().settle_open();
    EXPECT_EQ(rig.e().running_device_id(Role::Speaker), rig.id_of("spk-1"));
    rig.events();
    rig.script->set_present("usb-1", true);
    // No new select call is made: the refresh that finds the device present again moves the
    // speaker back to it, with one opened event.
    ASSERT_TRUE(rig.e().refresh());
    EXPECT_EQ(rig.e().running_device_id(Role::Speaker), rig.id_of("usb-1"));
    EXPECT_EQ(rig.events(), (std::vector<AudioEventRecord>{ev(5, 2, 2, 0, rig.id_of("usb-1"))}));
}

TEST(Selection, StreamOnAnUnlistedDeviceTriggersOneListing) {
    EngineRig rig;
    std::lock_guard lock(rig.shared->mutex);
    ASSERT_TRUE(rig.e().devices());
    rig.script->add_device(scripted::make_device("new-1", "New Speakers", 0, 2));
    // The first argument picks the direction, true for capture and false for render. The new
    // default is not in the table yet, so the stream about to open has no id there.
    rig.script->set_default(false, "new-1");
    const auto before = count_calls(*rig.script, "enumerate");
    auto r = rig.e().ring(std::vector<std::int16_t>(160, 1), 8000, true);
    ASSERT_TRUE(r);
    // Exactly one more enumeration: the listing that gives the new device its row. The opened
    // event below already carries id 3, so the row must exist before that event is made.
    EXPECT_EQ(count_calls(*rig.script, "enumerate"), before + 1);
    const auto events = rig.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1], ev(5, 2, 2, 0, 3));
    EXPECT_EQ(rig.id_of("new-1"), 3u);
}

// ---- probes ----

TEST(Probe, SecondProbeAnswersAtOnceWhileTheFirstIsStuck) {
    EngineRig rig;
    rig.script->enumerate_stall.close();
    std::lock_guard lock(rig.shared->mutex);
    // The caller gets its time-out, but the probe stays stuck and keeps hold of the backend.
    auto first = rig.e().devices();
    ASSERT_FALSE(first);
    // The clock starts after the first probe has used up its wait, so it measures the second
    // alone, which must be turned away because the backend is taken.
    const auto start = std::chrono::steady_clock::now();
    auto second = rig.e().refresh();
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().is_timed_out());
    EXPECT_LT(took, std::chrono::milliseconds(300));  // well before its own 400 ms
    EXPECT_EQ(count_calls(*rig.script, "enumerate"), 0u);  // neither reached the platform's answer
    rig.script->enumerate_stall.open();
}

TEST(Probe, ThreadThatCannotStartIsATimeOut) {
    EngineRig rig;
    std::lock_guard lock(rig.shared->mutex);
    // The next start of a thread with this name is refused. The caller sees the same status as for
    // a stuck driver, so it needs no separate case for it.
    refuse_thread_starts("brenvo-audio-probe", 1);
    auto r = rig.e().devices();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status(), 15u);
}

TEST(Probe, LateStreamIsClosedByTheProbeItself) {
    auto script = std::make_shared<scripted::Script>();
    script->add_device(scripted::make_device("spk-1", "Speakers", 0, 2));
    script->set_default(false, "spk-1");
    // The backend is shared because the probe goes on using it after spawn_probe has returned to
    // the test.
    auto backend = std::make_shared<SharedBackend>(std::make_unique<scripted::ScriptedBackend>(script));
    script->open_stall.close();
    // With the open stalled, a limit of 1 ms cannot be met, so the call returns before there is a
    // stream to hand over.
    auto r = spawn_probe(backend, ProbeRequest{ProbeRender{Role::Speaker, std::nullopt}, 48000, true},
                         std::chrono::milliseconds(1));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_timed_out());
    script->open_stall.open();
    // The answer arrives after the caller left: the stream it carried is dropped.
    for (int i = 0; i < 200 && (script->streams().empty() || !script->streams()[0].closed); ++i) {
        // At most 200 turns of 5 ms, about a second. The loop condition tests for an empty list
        // first, so the first stream is read only once it exists.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One stream in the list proves that the late open did succeed; without this check, a probe
    // that opened nothing could not be told from one that cleaned up.
    ASSERT_EQ(script->streams().size(), 1u);
    EXPECT_TRUE(script->streams()[0].closed);
}

TEST(Probe, DeviceErrorsHaveTheirTexts) {
    EXPECT_EQ(DeviceError::no_device().message(), "there is no device to open in that direction");
    // Having no device and being refused share status 14, so only the message separates them; a
    // time-out has 15.
    EXPECT_EQ(DeviceError::no_device().status(), 14u);
    EXPECT_EQ(DeviceError::refused("boom").message(), "the platform refused the device: boom");
    EXPECT_EQ(DeviceError::timed_out().status(), 15u);
}

// ---- notifications and events ----

TEST(DeviceWatch, UnplugOfAnUnusedDeviceGivesOneEventAndAnAbsentRow) {
    EngineRig rig;
    rig.script->add_device(scripted::make_device("usb-1", "USB Headset", 1, 0));
    {
        std::lock_guard lock(rig.shared->mutex);
        ASSERT_TRUE(rig.e().devices());
    }
    rig.script->set_present("usb-1", false);
    // Changing the script does not tell the engine anything; the notification does.
    rig.script->notify(wasapi::PendingKinds::kDevices);
    std::vector<AudioEventRecord> seen;
    ASSERT_TRUE(rig.poll_until([&] {
        // Each read empties the queue, so the events are gathered across polls.
        for (auto& r : rig.events()) seen.push_back(r);
        return !seen.empty();
    }));
    // Kind 1 from origin 1, the system, with no role or device. No stream used this device, so no
    // reopening follows.
    EXPECT_EQ(seen, (std::vector<AudioEventRecord>{ev(1, 1, 0, 0, 0)}));
    std::lock_guard lock(rig.shared->mutex);
    const auto& rows = rig.e().table();
    auto row = std::find_if(rows.begin(), rows.end(), [](const DeviceEntry& d) { return d.endpoint_id == "usb-1"; });
    ASSERT_NE(row, rows.end());
    EXPECT_FALSE(row->present);
}

TEST(DeviceWatch, RepeatedNotificationsOfOneKindCountOnce) {
    EngineRig rig;
    // The watch is held, and the pause gives it time to stop there, so that the five notifications
    // below pile up instead of being handled one by one.
    rig.script->watch_pause.close();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (int i = 0; i < 3; ++i) rig.script->notify(wasapi::PendingKinds::kDevices);
    rig.script->notify(wasapi::PendingKinds::kDefaultRender);
    rig.script->notify(wasapi::PendingKinds::kDefaultCapture);
    rig.script->watch_pause.open();
    std::vector<AudioEventRecord> seen;
    rig.poll_until(
        [&] {
            for (auto& r : rig.events()) seen.push_back(r);
            // Never satisfied on purpose: polling runs for the full 200 ms, so a surplus event
            // would be caught as well.
            return false;
        },
        std::chrono::milliseconds(200));
    // The device list first, then the default capture, then the default render device.
    const std::vector<AudioEventRecord> expected = {ev(1, 1, 0, 0, 0), ev(2, 1, 0, 1, 0), ev(2, 1, 0, 2, 0)};
    EXPECT_EQ(seen, expected) << test::describe(seen);
}

TEST(DeviceWatch, DefaultOutputChangeReopensOnlyTheFollowingSpeaker) {
    EngineRig rig;
    rig.script->add_device(scripted::make_device("spk-2", "Desk Speakers", 0, 2));
    {
        std::lock_guard lock(rig.shared->mutex);
        ASSERT_TRUE(rig.e().attach(1, rig.bridge()));
    }
    ASSERT_TRUE(rig.settle());
    {
        std::lock_guard lock(rig.shared->mutex);
        rig.events();
    }
    rig.script->set_default(false, "spk-2");
    rig.script->notify(wasapi::PendingKinds::kDefaultRender);
    std::vector<AudioEventRecord> seen;
    ASSERT_TRUE(rig.poll_until([&] {
        for (auto& r : rig.events()) seen.push_back(r);
        // Two events are expected, and the engine must also have no prompt work left, so the
        // comparison is made after the reopening has finished.
        return seen.size() >= 2 && !rig.e().wants_prompt_poll();
    }));
    // The opened event has origin 1 because a system change caused it; a reopening after a select
    // call carries 2.
    const std::vector<AudioEventRecord> expected = {ev(2, 1, 0, 2, 0), ev(5, 1, 2, 0, rig.id_of("spk-2"))};
    EXPECT_EQ(seen, expected) << test::describe(seen);
}

TEST(DeviceWatch, DefaultChangeLeavesARoleWithItsOwnSelection) {
    EngineRig rig;
    rig.script->add_device(scripted::make_device("mic-2", "Desk Microphone", 1, 0));
    {
        std::lock_guard lock(rig.shared->mutex);
        ASSERT_TRUE(rig.e().devices());
        // This device is already the default, but choosing it by id is not the same as following
        // the default, and that difference is what the test rests on.
        ASSERT_EQ(rig.e().select(Role::Microphone, rig.id_of("mic-1")), SelectAnswer::Done);
        ASSERT_TRUE(rig.e().attach(1, rig.bridge()));
    }
    ASSERT_TRUE(rig.settle());
    {
        std::lock_guard lock(rig.shared->mutex);
        rig.events();
    }
    rig.script->set_default(true, "mic-2");
    rig.script->notify(wasapi::PendingKinds::kDefaultCapture);
    std::vector<AudioEventRecord> seen;
    rig.poll_until(
        [&] {
            for (auto& r : rig.events()) seen.push_back(r);
            return false;
        },
        std::chrono::milliseconds(200));
    // The change of default is reported, yet no opened event follows within the 200 ms, so the
    // microphone's stream was left alone.
    EXPECT_EQ(seen, (std::vector<AudioEventRecord>{ev(2, 1, 0, 1, 0)})) << test::describe(seen);
    std::lock_guard lock(rig.shared->mutex);
    EXPECT_EQ(rig.e().running_device_id(Role::Microphone), rig.id_of("mic-1"));
}

TEST(DeviceWatch, PollSkipsNotificationsWhileTheBackendIsBusy) {
    EngineRig rig;
    rig.script->enumerate_stall.close();
    {
        std::lock_guard lock(rig.shared->mutex);
        ASSERT_FALSE(rig.e().devices());  // a probe now holds the backend, stuck
        rig.script->notify(wasapi::PendingKinds::kDevices);
        // Time for the notification to reach the engine's side, so that the empty queue below
        // comes from the poll skipping it and not from a late arrival.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        rig.e().poll();
        EXPECT_EQ(rig.e().queued_events(), 0u);
    }
    rig.script->enumerate_stall.open();
    // The probe ends on the backend's own thread: on a busy machine that can take longer than any fixed pause.
    std::vector<AudioEventRecord> seen;
    EXPECT_TRUE(rig.poll_until([&] {
        for (auto& r : rig.events()) seen.push_back(r);
        return !seen.empty();
    }));
    // The skipped notification was kept, not dropped: once the backend is free, a later poll turns
    // it into its event.
    EXPECT_EQ(seen, (std::vector<AudioEventRecord>{ev(1, 1, 0, 0, 0)}));
}

TEST(DeviceEvents, PackAndConvert) {
    // The input of pack_event next to the record it must turn into. Roles count from 0 here and
    // from 1 in the record, where 0 means no role.
    struct Case {
        EventKind kind;
        std::uint8_t role;
        std::uint32_t device;
        Origin origin;
        AudioEventRecord record;
    };
    const Case cases[] = {
        {EventKind::DevicesChanged, 0, 0, Origin::System, ev(1, 1, 0, 0, 0)},
        {EventKind::DefaultChanged, 1, 0, Origin::System, ev(2, 1, 0, 2, 0)},
        {EventKind::SelectionChanged, 2, 7, Origin::Engine, ev(3, 2, 3, 0, 7)},
        {EventKind::DeviceLost, 0, 0xFFFFFFFF, Origin::System, ev(4, 1, 1, 0, 0xFFFFFFFF)},
        {EventKind::Opened, 1, 4, Origin::Engine, ev(5, 2, 2, 0, 4)},
        {EventKind::OpenFailed, 2, 0, Origin::System, ev(6, 1, 3, 0, 0)},
    };
    for (const auto& c : cases) {
        // A default change is the exception for the role: its 1 lands in the fourth field as 2,
        // and the role field stays 0. The case with device 0xFFFFFFFF checks that all 32 bits of
        // an id survive.
        const DeviceEvent e = pack_event(c.kind, c.role, c.device, c.origin);
        EXPECT_EQ(e >> 56, 0u);
        EXPECT_EQ(to_record(e), c.record) << event_debug(e);
    }
    // The layout is fixed here: device 4 fills the low 32 bits, the byte above holds 4 for the
    // kind that the record numbers 5, and the next two bytes hold 1 each for role and origin,
    // which the record shows as 2.
    EXPECT_EQ(pack_event(EventKind::Opened, 1, 4, Origin::Engine), 0x0001'0104'0000'0004ull);
}

}  // namespace
}  // namespace brenvo::audio
