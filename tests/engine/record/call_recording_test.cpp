// A call's local recording over two real call medias: both directions in the
// file, a second start refused, the storage filling up mid-call, and serials.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "../../temp_path.h"
#include "../call_media/media_pair.h"
#include "engine/record/recorder.h"
#include "record_tools.h"

namespace brenvo::record::test {
namespace {

using call_media::test::MediaPair;
using call_media::test::PairOptions;
using call_media::test::Samples;
using engine::CallMediaError;

TEST(CallRecording, BothDirectionsReachTheFileAndASecondStartIsRefused) {
    MediaPair pair(PairOptions{});
    std::vector<std::uint8_t> bytes;
    RecordOptions stereo;
    stereo.layout = kLayoutStereo;
    ASSERT_TRUE(start_for_call(pair.a(), std::make_unique<MemoryWriter>(&bytes), stereo));
    std::vector<std::uint8_t> second;
    EXPECT_EQ(start_for_call(pair.a(), std::make_unique<MemoryWriter>(&second), RecordOptions{}).error(),
              CallMediaError{CallMediaError::AlreadyRecording{}});
    EXPECT_TRUE(second.empty());
    for (int f = 0; f < 50; ++f) {
        pair.frame(sine(8000, 600, 6000, 160, f * 160), sine(8000, 1400, 6000, 160, f * 160), nullptr, nullptr);
    }
    ASSERT_TRUE(recording_elapsed(pair.a()));
    EXPECT_EQ(recording_elapsed(pair.a())->millis(), 1000);
    ASSERT_TRUE(stop_for_call(pair.a()));
    EXPECT_EQ(stop_for_call(pair.a()).error(), CallMediaError{CallMediaError::NotRecording{}});
    const auto s = wav_samples(bytes);
    std::vector<std::int16_t> left, right;
    for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
        left.push_back(s[i]);
        right.push_back(s[i + 1]);
    }
    ASSERT_EQ(left.size(), 8000u);
    // Left is this end (600 Hz sent), right the far end (1400 Hz played out).
    EXPECT_GT(goertzel(left.data() + 4000, 4000, 600, 8000), 1000 * goertzel(left.data() + 4000, 4000, 1400, 8000));
    EXPECT_GT(goertzel(right.data() + 4000, 4000, 1400, 8000), 1000 * goertzel(right.data() + 4000, 4000, 600, 8000));
}

TEST(CallRecording, StorageFullingUpMidCallStopsTheRecordingWithItsEvent) {
    MediaPair pair(PairOptions{});
    const std::string path = brenvo::test::temp_path("full_mid_call.wav");
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    RecordOptions o;
    o.checkpoint = Duration::from_millis(100);
    ASSERT_TRUE(start_for_call(pair.a(), std::make_unique<FileWriter>(fd), o));
    for (int f = 0; f < 10; ++f) pair.frame(Samples(160, 500), Samples(160, 0), nullptr, nullptr);
    // From here on the descriptor writes to a full device.
    const int full = ::open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    ASSERT_GE(::dup2(full, fd), 0);
    ::close(full);
    for (int f = 0; f < 10; ++f) pair.frame(Samples(160, 500), Samples(160, 0), nullptr, nullptr);
    EXPECT_FALSE(pair.a().recorder);
    const auto stopped = call_media::test::events_of<engine::MediaEvent::RecordingStopped>(pair.a());
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(stopped[0].reason.message(), "recording: no storage space");
    EXPECT_EQ(stopped[0].written, Duration::from_millis(200));
    // The call goes on sending.
    auto sent = call_media::capture(pair.a(), Samples(160, 500), pair.now());
    ASSERT_TRUE(sent && *sent);
    // What reached the file before is readable to its last checkpoint.
    const auto bytes = read_file(path);
    EXPECT_EQ(le32(bytes, 76), 200u * 8 * 2);
    ::unlink(path.c_str());
}

// The consent beep (on by default: 1400 Hz, 200 ms; here every second) is
// heard at both ends while a recording runs and from no other moment: not
// before it starts, not after a stop, not after the recording stopped itself.
TEST(CallRecording, TheConsentBeepPlaysOnlyWhileARecordingRuns) {
    MediaPair pair(PairOptions{});
    call_media::ConsentToneSettings s;
    s.interval = Duration::from_secs(1);
    ASSERT_TRUE(call_media::apply_consent_tone(pair.a(), s));
    const Samples silence(160, 0);
    // Frames of silence both ways; the 1400 Hz power each end heard.
    auto run = [&](int frames) {
        Samples at_b, at_a;
        for (int f = 0; f < frames; ++f) pair.frame(silence, silence, &at_b, &at_a);
        return std::pair{goertzel(at_b.data(), at_b.size(), 1400, 8000), goertzel(at_a.data(), at_a.size(), 1400, 8000)};
    };
    auto [b_before, a_before] = run(50);
    EXPECT_LT(b_before, 1.0);
    EXPECT_LT(a_before, 1.0);

    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(start_for_call(pair.a(), std::make_unique<MemoryWriter>(&bytes), RecordOptions{}));
    auto [b_recording, a_recording] = run(50);
    EXPECT_GT(b_recording, 1e3) << "the far end hears the beep";
    EXPECT_GT(a_recording, 1e3) << "and so does this end";

    ASSERT_TRUE(stop_for_call(pair.a()));
    (void)run(10);  // what was under way plays out
    auto [b_stopped, a_stopped] = run(100);
    EXPECT_LT(b_stopped, 1.0);
    EXPECT_LT(a_stopped, 1.0);

    // A recording whose file fails stops by itself, and the beep with it.
    auto failing = std::make_unique<MemoryWriter>(&bytes);
    failing->fail_after = 80 + 160 * 2 * 4;
    ASSERT_TRUE(start_for_call(pair.a(), std::move(failing), RecordOptions{}));
    (void)run(10);
    ASSERT_FALSE(pair.a().recorder);
    (void)run(10);
    auto [b_failed, a_failed] = run(100);
    EXPECT_LT(b_failed, 1.0);
    EXPECT_LT(a_failed, 1.0);
}

TEST(CallRecording, TwoRecordingsTakeTwoSuccessiveDrawsAsSerials) {
    MediaPair pair(PairOptions{});
    call_media::SplitMix64 expected{pair.a().generator.state};
    RecordOptions ogg;
    ogg.format = kFormatOggOpus;
    for (int i = 0; i < 2; ++i) {
        std::vector<std::uint8_t> bytes;
        ASSERT_TRUE(start_for_call(pair.a(), std::make_unique<MemoryWriter>(&bytes), ogg));
        ASSERT_TRUE(stop_for_call(pair.a()));
        EXPECT_EQ(le32(bytes, 14), static_cast<std::uint32_t>(expected.next() >> 32));
    }
}

}  // namespace
}  // namespace brenvo::record::test
