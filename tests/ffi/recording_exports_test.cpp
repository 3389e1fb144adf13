// brenvo_media_record_* over a real call media, and the local-conference
// exports on a real stack: argument order, the refused second start that
// leaves the running file whole, the tick's frame rules, and the refusal of
// conference exports inside a media frame.

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "export_support.h"

#include "../engine/call_media/media_pair.h"
#include "../engine/record/record_tools.h"
#include "../temp_path.h"
#include "brenvo.h"
#include "stack_config.h"
#include "engine/call_media/frame_guard.h"
#include "ffi/handle.h"
#include "ffi/media/entry.h"

namespace brenvo::ffi {
namespace {

using testing::last_error;

using call_media::test::MediaPair;
using call_media::test::PairOptions;
using call_media::test::Samples;

constexpr std::uint8_t kTag = 0xE6;
// Fills the stack argument of mint, so the recording tests need no running stack. The conference
// tests below create a real one.
const BrenvoHandle kFakeStack = testing::fake_stack(kTag, 4);

BrenvoHandle mint(const call_media::SharedCallMedia& media) {
    return testing::mint_media(media, kTag, kFakeStack);
}

// The zero-initialised fields leave bitrate and sample_rate at 0, meaning no explicit choice. size
// has to be filled in, because the exports refuse a struct that claims to be too small, as the
// 24-byte case below shows.
brenvo_recording_options_t options(std::uint32_t format = 0, std::uint32_t layout = 0) {
    brenvo_recording_options_t o{};
    o.size = sizeof o;
    o.format = format;
    o.layout = layout;
    return o;
}

// Gives -1 when stat fails, so a missing file can't be mistaken for an empty one.
off_t file_size(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// The handle is bad in each case, so a case that reports its own fault shows that its check runs
// ahead of the handle lookup. Only the last row has nothing else wrong and gets as far as the
// handle.
TEST(RecordExports, ArgumentsAreCheckedInOrderBeforeTheHandle) {
    const BrenvoHandle bogus = 12345;
    struct Case {
        const char* path;
        std::size_t len;
        brenvo_recording_options_t o;
        BrenvoStatus status;
        std::string text;
    };
    auto sized = [](std::size_t size) {
        brenvo_recording_options_t o = options();
        o.size = size;
        return o;
    };
    // The expected text names the bitrate, so the 44100 Hz set beside it must not be what gets
    // reported.
    brenvo_recording_options_t bitrate = options(1);
    bitrate.bitrate = 5999;
    bitrate.sample_rate = 44100;
    brenvo_recording_options_t rate = options(0);
    rate.sample_rate = 48001;
    // Rows with two faults pin the order: options(2, 7) is wrong in format and layout and must
    // report the format, while options(1, 7) has a good format and so reports the layout. The
    // first row passes length 0 with a non-empty string, so the length decides, not the
    // terminator.
    const Case cases[] = {
        {"x.wav", 0, options(), 1, "path is required and was not given"},
        {"a\x01", 2, options(), 1, "path carries a control byte at offset 1"},
        {"x.wav", 5, sized(24), 4, "brenvo_recording_options says it is 24 bytes and this build needs at least 32"},
        {"x.wav", 5, options(2, 7), 1, "format is 2; it is 0 for WAV or 1 for Ogg Opus"},
        {"x.wav", 5, options(1, 7), 1, "layout is 7; it is 0 for mixed or 1 for stereo"},
        {"x.wav", 5, bitrate, 1, "an Ogg Opus recording cannot be written at 5999 bit/s"},
        {"x.wav", 5, rate, 1, "a recording in this format cannot be written at 48001 Hz"},
        {"x.wav", 5, options(), 2, "not a handle from this library"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(brenvo_media_record_start_with(bogus, c.path, c.len, &c.o), c.status) << c.text;
        // Compares only as many characters as the expected text has, so a message may go on after
        // it. A message shorter than that still fails.
        EXPECT_EQ(last_error().substr(0, c.text.size()), c.text);
    }
    EXPECT_EQ(brenvo_media_record_start_with(bogus, "x.wav", 5, nullptr), 1);
    EXPECT_EQ(last_error(), "brenvo_recording_options is null");
}

TEST(RecordExports, ASecondStartOnTheSameFileLeavesTheRunningRecordingWhole) {
    MediaPair pair(PairOptions{});
    const BrenvoHandle h = mint(pair.shared_a());
    const std::string path = brenvo::test::temp_path("export_record.wav");
    ASSERT_EQ(brenvo_media_record_start(h, path.data(), path.size()), BRENVO_STATUS_OK) << last_error();
    // Fifty frames of 160 samples are 8000 samples, one second at 8 kHz.
    for (int f = 0; f < 50; ++f) pair.frame(Samples(160, 900), Samples(160, -900), nullptr, nullptr);
    const off_t before = file_size(path);
    // The data length read at the end sits at byte 76 and takes four bytes, so samples start at
    // 80. A larger file proves that audio has reached the disk, without which the size comparison
    // below would say little about truncation.
    ASSERT_GT(before, 80);
    // Both start exports, same path: refused, and the file is neither emptied nor reopened.
    EXPECT_EQ(brenvo_media_record_start(h, path.data(), path.size()), BRENVO_STATUS_WRONG_STATE);
    EXPECT_EQ(last_error(), "this call is already being recorded");
    // Asks for Ogg Opus while a WAV is running: a different format on the same path is refused
    // just the same.
    const auto o = options(1);
    EXPECT_EQ(brenvo_media_record_start_with(h, path.data(), path.size(), &o), BRENVO_STATUS_WRONG_STATE);
    EXPECT_EQ(file_size(path), before);
    // A second batch after the refusals shows that the first recording still takes frames; the
    // duration and data length below count both batches.
    for (int f = 0; f < 50; ++f) pair.frame(Samples(160, 900), Samples(160, -900), nullptr, nullptr);

    // Seeded with 9 so that the values checked below can only come from the call: 100 frames of 20
    // ms make 2000 ms.
    std::uint32_t recording = 9;
    std::uint64_t ms = 9;
    ASSERT_EQ(brenvo_media_record_state(h, &recording, &ms), BRENVO_STATUS_OK);
    EXPECT_EQ(recording, 1u);
    EXPECT_EQ(ms, 2000u);
    // Either result may be left out by passing null.
    EXPECT_EQ(brenvo_media_record_state(h, nullptr, nullptr), BRENVO_STATUS_OK);
    ASSERT_EQ(brenvo_media_record_stop(h), BRENVO_STATUS_OK);
    EXPECT_EQ(brenvo_media_record_stop(h), BRENVO_STATUS_WRONG_STATE);
    EXPECT_EQ(last_error(), "nothing is being recorded on this call");
    // With no recording running, the state query still succeeds and reports zeros; the finished
    // recording's length is not kept.
    ASSERT_EQ(brenvo_media_record_state(h, &recording, &ms), BRENVO_STATUS_OK);
    EXPECT_EQ(recording, 0u);
    EXPECT_EQ(ms, 0u);

    // Read only after the stop. 100 frames of 160 samples at two bytes each are 32000 bytes, in
    // one channel because the default layout is mixed.
    const auto bytes = record::test::read_file(path);
    EXPECT_EQ(record::test::le32(bytes, 76), 2u * 8000 * 2);  // two whole seconds, nothing truncated
    // An independent reader confirms the duration, but only where soxi is installed; the byte
    // count above holds without it.
    if (record::test::have_tool("soxi")) {
        EXPECT_NEAR(std::atof(record::test::run("soxi -D " + path).second.c_str()), 2.0, 1e-6);
    }
    // A path in a missing directory: the platform's reason, the path quoted.
    const std::string missing = ::testing::TempDir() + "no/such/dir/x.wav";
    EXPECT_EQ(brenvo_media_record_start(h, missing.data(), missing.size()), BRENVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "path is \"" + missing + "\", which cannot be written: No such file or directory");
    // The storage full at the start: status 19 with the kind.
    EXPECT_EQ(brenvo_media_record_start(h, "/dev/full", 9), BRENVO_STATUS_RECORDING_FAILED);
    // On Linux /dev/full opens normally and fails each write with "no space", so this error at the
    // start means that starting already writes to the file.
    EXPECT_EQ(last_error(), "recording: no storage space");
    // The two failed starts leave the handle valid, so it can still be released.
    EXPECT_EQ(brenvo_media_release(h), BRENVO_STATUS_OK);
    ::unlink(path.c_str());
}

// A real stack, for the conference exports.
void ignore_event(const brenvo_event_t*, void*) {}

// Gives each test a fresh stack and helpers that fill in the size fields.
class ConferenceExports : public ::testing::Test {
public:
    void SetUp() override {
        // Static storage keeps both arrays alive after SetUp returns, so nothing here depends on
        // whether the stack copies them.
        static const std::uint8_t entropy[32] = {1, 2, 3};
        static const std::uint8_t seed[32] = {9, 8, 7};
        brenvo_stack_config_t c = brenvo::test::udp_stack_config("127.0.0.1:5070", ignore_event,
                nullptr, entropy, seed);
        ASSERT_EQ(brenvo_stack_create(&c, &stack), BRENVO_STATUS_OK) << last_error();
    }
    // The result is dropped because a test may have destroyed the stack itself, as
    // CreateDefaultsRefusalsAndDestroy does.
    void TearDown() override { (void)brenvo_stack_destroy(stack); }

    // Zero in an argument asks for the default: 16 places, this end taking part, 16000 Hz. It uses
    // EXPECT because gtest's ASSERT macros can't be used in a function that returns a value; after
    // a failure the caller gets whatever h holds.
    BrenvoHandle create(std::uint32_t max_members, std::uint32_t local, std::uint32_t rate) {
        brenvo_local_conference_config_t c{};
        c.size = sizeof c;
        c.max_members = max_members;
        c.local = local;
        c.sample_rate = rate;
        BrenvoHandle h = BRENVO_HANDLE_NONE;
        EXPECT_EQ(brenvo_local_conference_create(stack, &c, &h), BRENVO_STATUS_OK) << last_error();
        return h;
    }
    brenvo_local_conference_info_t info(BrenvoHandle h) {
        brenvo_local_conference_info_t i{};
        i.size = sizeof i;
        EXPECT_EQ(brenvo_local_conference_info(h, &i), BRENVO_STATUS_OK) << last_error();
        return i;
    }
    BrenvoHandle stack = BRENVO_HANDLE_NONE;
};

TEST_F(ConferenceExports, CreateDefaultsRefusalsAndDestroy) {
    const BrenvoHandle h = create(0, 0, 0);
    auto i = info(h);
    EXPECT_EQ(i.capacity, 16u);
    EXPECT_EQ(i.members, 1u);
    EXPECT_EQ(i.local, 1u);
    EXPECT_EQ(i.sample_rate, 16000u);
    // 20 ms at 16000 Hz is 320 samples.
    EXPECT_EQ(i.frame_samples, 320u);
    // 1024 is the largest capacity accepted, since 1025 is refused below. With this end switched
    // off, the unsupported 44100 Hz is not refused and info reports 16000.
    const BrenvoHandle off = create(1024, BRENVO_TOGGLE_OFF, 44100);
    i = info(off);
    EXPECT_EQ(i.local, 0u);
    EXPECT_EQ(i.members, 0u);
    EXPECT_EQ(i.sample_rate, 16000u);

    brenvo_local_conference_config_t c{};
    c.size = sizeof c;
    c.max_members = 1025;
    BrenvoHandle out = BRENVO_HANDLE_NONE;
    EXPECT_EQ(brenvo_local_conference_create(stack, &c, &out), BRENVO_STATUS_CONFERENCE_REFUSED);
    EXPECT_EQ(last_error(), "the conference holds 1025 members and has no place left");
    // local is still 0 here, so this end takes part and the same 44100 Hz that passed above is now
    // refused.
    c.max_members = 0;
    c.sample_rate = 44100;
    EXPECT_EQ(brenvo_local_conference_create(stack, &c, &out), BRENVO_STATUS_CONFERENCE_REFUSED);
    EXPECT_EQ(last_error(), "a conference mixes 8, 16, 32 and 48 kHz with frames of up to 60 ms, and this is 44100 Hz "
                            "with frames of 0 samples");
    // Neither refusal wrote to the output handle.
    EXPECT_EQ(out, BRENVO_HANDLE_NONE);
    // Config and output pointer are both null, and the config is the one reported.
    EXPECT_EQ(brenvo_local_conference_create(stack, nullptr, nullptr), BRENVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "brenvo_local_conference_config is null");

    EXPECT_EQ(brenvo_local_conference_destroy(h), BRENVO_STATUS_OK);
    // A destroyed handle is told apart from one that was never valid: it is stale.
    EXPECT_EQ(brenvo_local_conference_destroy(h), BRENVO_STATUS_STALE_HANDLE);
    // A conference outlives its stack, and is destroyed after it.
    ASSERT_EQ(brenvo_stack_destroy(stack), BRENVO_STATUS_OK);
    EXPECT_EQ(info(off).local, 0u);
    EXPECT_EQ(brenvo_local_conference_destroy(off), BRENVO_STATUS_OK);
}

TEST_F(ConferenceExports, TickFramesSpeakerRoomAndTheMembersList) {
    const BrenvoHandle h = create(0, 0, 16000);
    // The speaker buffer starts at 5, so the zeros expected after a good tick must have been
    // written by it.
    std::vector<std::int16_t> mic(320, 100), speaker(320, 5);
    std::uint64_t frame = 0;
    // The microphone frame must be exactly one frame long; half a frame is refused, not padded.
    EXPECT_EQ(brenvo_local_conference_tick(h, 20, mic.data(), 160, speaker.data(), 320, &frame),
              BRENVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "this end's frame in a conference is 320 samples, and 160 were given");
    EXPECT_EQ(brenvo_local_conference_tick(h, 20, mic.data(), 320, speaker.data(), 319, &frame),
              BRENVO_STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(last_error(), "a frame is 320 samples and there is room for 319");
    frame = 0;
    // Passing no speaker buffer works as a size query: the call fails but reports the 320 samples
    // needed. frame is cleared first so the value can't be left over from an earlier call.
    EXPECT_EQ(brenvo_local_conference_tick(h, 20, mic.data(), 320, nullptr, 0, &frame), BRENVO_STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(frame, 320u);
    EXPECT_EQ(brenvo_local_conference_tick(h, 20, mic.data(), 320, speaker.data(), 320, nullptr), BRENVO_STATUS_OK);
    // The microphone carried 100 throughout, so this also shows that this end doesn't hear itself.
    EXPECT_EQ(speaker, std::vector<std::int16_t>(320, 0));  // alone: nobody to hear

    brenvo_local_conference_member_t m{};
    m.size = sizeof m;
    ASSERT_EQ(brenvo_local_conference_member_at(h, 0, &m), BRENVO_STATUS_OK);
    // This end appears in the members list under the conference's own handle, which is why h is
    // passed twice to the gain and mute calls below.
    EXPECT_EQ(m.member, h);
    EXPECT_EQ(m.gain_input, 256u);
    EXPECT_EQ(brenvo_local_conference_member_at(h, 1, &m), BRENVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "index is 1 and there are 1 members");
    // 7 is no conference handle either, yet the direction is what gets reported.
    EXPECT_EQ(brenvo_local_conference_set_gain(7, h, 3, 0), BRENVO_STATUS_INVALID_ARGUMENT);  // before the handle
    EXPECT_EQ(last_error(), "direction is 3; it is 1 for input or 2 for output");
    // A gain above the limit is accepted and clamped: 2000 is stored as 1024.
    ASSERT_EQ(brenvo_local_conference_set_gain(h, h, 1, 2000), BRENVO_STATUS_OK);
    ASSERT_EQ(brenvo_local_conference_member_at(h, 0, &m), BRENVO_STATUS_OK);
    EXPECT_EQ(m.gain_input, 1024u);
    ASSERT_EQ(brenvo_local_conference_set_gain(h, h, 2, 300), BRENVO_STATUS_OK);
    ASSERT_EQ(brenvo_local_conference_set_muted(h, h, 2, 1), BRENVO_STATUS_OK);
    ASSERT_EQ(brenvo_local_conference_member_at(h, 0, &m), BRENVO_STATUS_OK);
    // Muting keeps the gain, so 300 is still there while the output is muted.
    EXPECT_EQ(m.gain_output, 300u);
    EXPECT_EQ(m.muted_output, 1u);
    BrenvoHandle talker = 1;
    EXPECT_EQ(brenvo_local_conference_talker_at(h, 0, &talker), BRENVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "index is 0 and 0 members are talking");

    const BrenvoHandle off = create(0, BRENVO_TOGGLE_OFF, 0);
    // Without this end in the conference there is no microphone frame to give, so null with length
    // 0 is accepted.
    EXPECT_EQ(brenvo_local_conference_tick(off, 20, nullptr, 0, speaker.data(), 320, nullptr), BRENVO_STATUS_OK);
    // The two refusals differ in wording: this one is for the conference's own handle while this
    // end is off, the next for a handle that names no member.
    EXPECT_EQ(brenvo_local_conference_set_muted(off, off, 1, 1), BRENVO_STATUS_WRONG_STATE);
    EXPECT_EQ(last_error(), "that member is not in the conference");
    EXPECT_EQ(brenvo_local_conference_set_muted(off, 99, 1, 1), BRENVO_STATUS_WRONG_STATE);
    EXPECT_EQ(last_error(), "that member is not in this conference");

    std::vector<std::uint8_t> data(2048);
    char to[BRENVO_ADDRESS_BYTES];
    brenvo_media_packet_t p{};
    p.size = sizeof p;
    p.data = data.data();
    p.capacity = data.size();
    p.destination = to;
    p.destination_capacity = sizeof to;
    BrenvoHandle call = 1;
    // Nothing to send is a success with length 0 and no call. call starts at 1 to show that it
    // gets overwritten.
    ASSERT_EQ(brenvo_local_conference_poll_transmit(h, &call, &p), BRENVO_STATUS_OK) << last_error();
    EXPECT_EQ(call, BRENVO_HANDLE_NONE);
    EXPECT_EQ(p.len, 0u);
    // Under the floor the refusal names the room a packet may need; out_call is not written.
    p.capacity = 100;
    call = 1;
    EXPECT_EQ(brenvo_local_conference_poll_transmit(h, &call, &p), BRENVO_STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(last_error(), "a packet buffer is at least 1500 bytes and there is room for 100");
    EXPECT_EQ(p.len, 1500u);
    EXPECT_EQ(call, 1u);
}

TEST_F(ConferenceExports, RecordingTheMixAndASecondStartThatTouchesNoFile) {
    const BrenvoHandle h = create(0, 0, 16000);
    const std::string path = brenvo::test::temp_path("conference_mix.wav");
    const auto stereo = options(0, 1);
    // The stereo layout is refused before the handle, 7, is looked up.
    EXPECT_EQ(brenvo_local_conference_record_start(7, path.data(), path.size(), &stereo), BRENVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "a conference is recorded as one mix, in one channel, not in stereo");
    const auto mono = options();
    ASSERT_EQ(brenvo_local_conference_record_start(h, path.data(), path.size(), &mono), BRENVO_STATUS_OK)
        << last_error();
    std::vector<std::int16_t> speaker(320);
    for (int t = 0; t < 50; ++t) {
        // The offset grows by 320 a tick, so the tone runs on across frame borders instead of
        // restarting in each one.
        const auto mic = record::test::sine(16000, 1000, 5000, 320, t * 320);
        // The time moves on 20 ms a tick, matching 320 samples at 16000 Hz; fifty ticks make one
        // second.
        ASSERT_EQ(brenvo_local_conference_tick(h, 20 * t, mic.data(), 320, speaker.data(), 320, nullptr),
                  BRENVO_STATUS_OK);
    }
    const off_t before = file_size(path);
    EXPECT_EQ(brenvo_local_conference_record_start(h, path.data(), path.size(), &mono), BRENVO_STATUS_WRONG_STATE);
    EXPECT_EQ(last_error(), "this conference is already being recorded");
    EXPECT_EQ(file_size(path), before);
    auto i = info(h);
    EXPECT_EQ(i.recording, 1u);
    EXPECT_NEAR(double(i.recorded_ms), 1000.0, 10.0);  // less the resampler's delay
    ASSERT_EQ(brenvo_local_conference_record_stop(h), BRENVO_STATUS_OK);
    EXPECT_EQ(brenvo_local_conference_record_stop(h), BRENVO_STATUS_WRONG_STATE);
    EXPECT_EQ(last_error(), "nothing is being recorded on this call");
    EXPECT_EQ(info(h).recorded_ms, 0u);
    // At 8000 Hz by default, this end's tone in it.
    if (record::test::have_tool("soxi")) {
        EXPECT_EQ(record::test::run("soxi -r " + path).second, "8000\n");
    }
    const auto samples = record::test::wav_samples(record::test::read_file(path));
    // One second at 8000 Hz, within 80 samples, which is the same 10 ms allowed for recorded_ms.
    // As an ASSERT it also guards the next line, which reads up to sample 6000.
    ASSERT_NEAR(double(samples.size()), 8000.0, 80.0);
    // Measures 1000 Hz over half a second from the middle, samples 2000 to 5999, clear of both
    // ends of the recording.
    EXPECT_GT(record::test::goertzel(samples.data() + 2000, 4000, 1000, 8000), 1e5);
    ::unlink(path.c_str());
}

// The conference has no member from this media pair, so the refusal comes from being inside a
// frame at all, not from a link between the two.
TEST_F(ConferenceExports, InsideAMediaFrameEveryConferenceExportAnswersBusy) {
    const BrenvoHandle h = create(0, 0, 16000);
    MediaPair pair(PairOptions{});
    // As a processor callback runs: inside the media's frame.
    ASSERT_TRUE(call_media::enter_frame(pair.shared_a().get()));
    std::vector<std::int16_t> frame(320);
    // The arguments are otherwise valid, so only the open frame can cause the refusal.
    EXPECT_EQ(brenvo_local_conference_tick(h, 20, frame.data(), 320, frame.data(), 320, nullptr), BRENVO_STATUS_BUSY);
    brenvo_local_conference_info_t i{};
    i.size = sizeof i;
    EXPECT_EQ(brenvo_local_conference_info(h, &i), BRENVO_STATUS_BUSY);
    EXPECT_EQ(brenvo_local_conference_set_gain(h, h, 1, 256), BRENVO_STATUS_BUSY);
    // 5 is no call handle, yet the answer is still busy: the frame check comes before the member
    // is looked at.
    EXPECT_EQ(brenvo_local_conference_add(h, 5), BRENVO_STATUS_BUSY);
    EXPECT_EQ(brenvo_local_conference_destroy(h), BRENVO_STATUS_BUSY);
    brenvo_local_conference_config_t c{};
    c.size = sizeof c;
    BrenvoHandle out = BRENVO_HANDLE_NONE;
    EXPECT_EQ(brenvo_local_conference_create(stack, &c, &out), BRENVO_STATUS_BUSY);
    // The checks above are EXPECTs, so a failed one still gets here and the frame is not left
    // open.
    call_media::leave_frame(pair.shared_a().get());
    // The refused destroy left the conference alive, and the same calls work again once the frame
    // is closed.
    EXPECT_EQ(brenvo_local_conference_info(h, &i), BRENVO_STATUS_OK);
    EXPECT_EQ(brenvo_local_conference_destroy(h), BRENVO_STATUS_OK);
}

}  // namespace
}  // namespace brenvo::ffi
