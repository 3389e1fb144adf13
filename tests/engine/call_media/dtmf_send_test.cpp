// Digits from the application: the checks that refuse a request whole, the
// queue each way goes to, and the tones as an outside DTMF receiver hears them.
#include <algorithm>

#include <gtest/gtest.h>

#include "engine/call_media/call_media.h"
#include "media_pair.h"
#include "spandsp_dtmf.h"

namespace brenvo::call_media::test {
namespace {

// These tests queue digits on end A of a MediaPair and then look either at the two queues or at
// the audio that comes out. send_dtmf fills event_queue when the pair agreed events and
// tones.queue when it did not, while queue_digits fills tones.queue in both cases. Nothing leaves
// a queue until frames are captured, so the request tests can count entries at leisure. The tone
// tests pull 20 ms frames through capture or MediaPair::frame and check the decoded sound, its
// timing and the order of events and tones.
PairOptions without_events(media::CodecKind codec = media::CodecKind::Pcmu) {
    PairOptions o;
    o.codec = codec;
    o.events = std::nullopt;
    return o;
}

// Copies the codes in playing order and leaves the queue as it is. As the tests below show, 0 to 9
// stand for themselves, * is 10, # is 11 and A to D are 12 to 15.
std::vector<std::uint8_t> tone_codes(const CallMedia& m) {
    std::vector<std::uint8_t> out;
    for (const auto& d : m.tones.queue) out.push_back(d.code);
    return out;
}

TEST(DtmfRequests, EventsWhenAgreedTonesOtherwise) {
    MediaPair with(PairOptions{});
    auto queued = send_dtmf(with.a(), "123#", Duration::from_millis(100));
    ASSERT_TRUE(queued) << queued.error().message();
    EXPECT_EQ(*queued, 4u);
    ASSERT_EQ(with.a().event_queue.size(), 4u);
    // 100 ms on the 8000 Hz RTP clock is 800 ticks, the last argument of each entry.
    const std::vector<std::uint64_t> want{event_entry(0, 1, 800), event_entry(0, 2, 800), event_entry(0, 3, 800),
                                          event_entry(2, 0, 800)};
    EXPECT_EQ(std::vector<std::uint64_t>(with.a().event_queue.begin(), with.a().event_queue.end()), want);
    EXPECT_TRUE(with.a().tones.queue.empty());

    MediaPair plain(without_events());
    queued = send_dtmf(plain.a(), "123#", Duration::from_millis(100));
    ASSERT_TRUE(queued);
    EXPECT_EQ(*queued, 4u);
    EXPECT_TRUE(plain.a().event_queue.empty());
    EXPECT_EQ(tone_codes(plain.a()), (std::vector<std::uint8_t>{1, 2, 3, 11}));
    EXPECT_TRUE(std::all_of(plain.a().tones.queue.begin(), plain.a().tones.queue.end(),
                            [](const ToneDigit& d) { return d.ms == 100; }));

    // queue_digits always plays tones, events agreed or not; letters in either case.
    queued = queue_digits(with.a(), "abcdABCD*", Duration::from_millis(40));
    ASSERT_TRUE(queued);
    // The tone queue was still empty after the first request, so these nine codes come from this
    // call alone. a and A both give 12.
    EXPECT_EQ(tone_codes(with.a()), (std::vector<std::uint8_t>{12, 13, 14, 15, 12, 13, 14, 15, 10}));
}

// Each case runs once as events and once as tones, and the same limits must hold both ways. A
// request is judged as a whole: "12x4" must not leave its valid 1 and 2 behind.
TEST(DtmfRequests, RefusedRequestsQueueNothing) {
    struct Case {
        const char* name;
        std::string digits;
        std::int64_t ms;
        std::size_t already;  // digits waiting before the request
        bool taken;
    };
    // Both duration limits are inclusive, 40 ms and 10 s. At most 32 digits may wait: 30 and 2
    // just fit, 30 and 3 make 33 and are refused. An empty string succeeds and adds nothing.
    const Case cases[] = {
        {"39 ms", "1", 39, 0, false},     {"40 ms", "1", 40, 0, true},
        {"10 s", "1", 10000, 0, true},    {"10 s and 1 ms", "1", 10001, 0, false},
        {"negative", "1", -5, 0, false},  {"30 and 2", "12", 100, 30, true},
        {"30 and 3", "123", 100, 30, false}, {"unknown x", "12x4", 100, 0, false},
        {"ill-formed byte", "1\xff", 100, 0, false}, {"empty", "", 100, 0, true},
    };
    for (const bool events : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (events ? " as events" : " as tones"));
            // A fresh pair for every case, since digits left from an earlier one would count
            // towards the limit of 32.
            MediaPair pair(events ? PairOptions{} : without_events());
            CallMedia& m = pair.a();
            for (std::size_t i = 0; i < c.already; ++i) {
                ASSERT_TRUE(send_dtmf(m, "9", Duration::from_millis(100)));
            }
            // Adding both queues lets one check serve either way of sending, and the difference
            // shows what this request added.
            const std::size_t before = m.event_queue.size() + m.tones.queue.size();
            auto r = send_dtmf(m, c.digits, Duration::from_millis(c.ms));
            const std::size_t after = m.event_queue.size() + m.tones.queue.size();
            EXPECT_EQ(r.has_value(), c.taken);
            if (c.taken) {
                EXPECT_EQ(after, before + c.digits.size());
            } else {
                EXPECT_EQ(after, before);
            }
        }
    }
}

TEST(DtmfRequests, ErrorsNameWhatWasWrong) {
    MediaPair pair(PairOptions{});
    auto r = send_dtmf(pair.a(), "12x4", Duration::from_millis(100));
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().holds<CallMediaError::UnknownDigit>());
    EXPECT_EQ(r.error().get<CallMediaError::UnknownDigit>()->key, U'x');
    // An unknown character wins over a bad duration.
    r = send_dtmf(pair.a(), "1\u00e9", Duration::from_millis(1));
    ASSERT_TRUE(r.error().holds<CallMediaError::UnknownDigit>());
    // The key is the whole code point, not one of the two bytes it takes in UTF-8.
    EXPECT_EQ(r.error().get<CallMediaError::UnknownDigit>()->key, U'\u00e9');
    r = send_dtmf(pair.a(), "1", Duration::from_millis(39));
    ASSERT_TRUE(r.error().holds<CallMediaError::DigitTooShort>());
    // The error carries the limit itself, so a caller can report it without knowing the number.
    EXPECT_EQ(r.error().get<CallMediaError::DigitTooShort>()->least, Duration::from_millis(40));
    r = send_dtmf(pair.a(), "1", Duration::from_millis(10001));
    ASSERT_TRUE(r.error().holds<CallMediaError::DigitTooLong>());
    EXPECT_EQ(r.error().get<CallMediaError::DigitTooLong>()->most, Duration::from_secs(10));
    // The refused requests above queued nothing, so exactly 32 fit here and the next one fails.
    for (int i = 0; i < 32; ++i) ASSERT_TRUE(send_dtmf(pair.a(), "1", Duration::from_millis(100)));
    r = send_dtmf(pair.a(), "1", Duration::from_millis(100));
    EXPECT_TRUE(r.error().holds<CallMediaError::TooManyDigits>());
}

TEST(DtmfRequests, EventDurationFollowsTheRtpClock) {
    PairOptions g722;
    g722.codec = media::CodecKind::G722;  // its RTP clock is 8000 Hz
    MediaPair pair(g722);
    // 40.125 ms at 8000 Hz is 321 ticks. Cutting the duration to whole milliseconds would give
    // 320, and using the 16 kHz audio rate of G.722 would give 642.
    ASSERT_TRUE(send_dtmf(pair.a(), "5", Duration::from_micros(40'125)));
    // The upper 32 bits of an entry hold its duration in RTP ticks.
    EXPECT_EQ(pair.a().event_queue.front() >> 32, 321u);
    PairOptions o;
    o.codec = media::CodecKind::Opus;
    MediaPair opus(o);
    ASSERT_TRUE(send_dtmf(opus.a(), "5", Duration::from_millis(100)));
    // Opus runs on a 48000 Hz RTP clock, so 100 ms is 4800 ticks.
    EXPECT_EQ(opus.a().event_queue.front() >> 32, 4800u);
}

// Plays the queued digits from A to B over PCMU or PCMA; what B heard.
Samples play_digits(MediaPair& pair, std::size_t frames) {
    // 160 samples are 20 ms at 8 kHz. With both microphones silent, the digits are the only sound
    // B can hear.
    const Samples silence(160, 0);
    Samples heard;
    for (std::size_t f = 0; f < frames; ++f) pair.frame(silence, silence, &heard, nullptr);
    return heard;
}

TEST(DtmfTones, OutsideReceiverDecodesEveryKey) {
    if (!brenvo::test::kHaveSpandsp) GTEST_SKIP() << "spandsp (libspandsp-dev) is not installed";
    for (const auto codec : {media::CodecKind::Pcmu, media::CodecKind::Pcma}) {
        SCOPED_TRACE(static_cast<int>(codec));
        MediaPair pair(without_events(codec));
        const std::string keys = "0123456789*#ABCD";
        ASSERT_TRUE(send_dtmf(pair.a(), keys, Duration::from_millis(60)));
        // 16 digits of 60 ms and their 60 ms pauses, and some frames to spare.
        const Samples heard = play_digits(pair, 16 * 6 + 20);
        // Comparing the whole string also catches a digit that is missed, heard twice or out of
        // order.
        EXPECT_EQ(brenvo::test::spandsp_decode(heard), keys);
        EXPECT_FALSE(dialling(pair.a()).dialling);
    }
}

// The same digit is queued twice, so only the pause separates the two tones.
TEST(DtmfTones, ToneLengthPauseAndLevel) {
    MediaPair pair(without_events());
    ASSERT_TRUE(queue_digits(pair.a(), "5", Duration::from_millis(100)));
    ASSERT_TRUE(queue_digits(pair.a(), "5", Duration::from_millis(100)));
    // The frames as the media sends them, decoded straight from the packets.
    Samples sent;
    // 20 frames give 3200 samples. The digits and pauses fill 2560 of them, and the last 640 show
    // that silence follows.
    for (int f = 0; f < 20; ++f) {
        auto packet = capture(pair.a(), Samples(160, 0), pair.now());
        // capture can succeed without giving a packet, so both the result and the optional inside
        // it are checked.
        ASSERT_TRUE(packet && *packet);
        auto header = rtp::parse_header((*packet)->payload);
        ASSERT_TRUE(header);
        // G.711 has one byte per sample, so the payload size is the sample count.
        Samples pcm(header->payload.size());
        ASSERT_TRUE(media::g711::decode(media::g711::Law::MuLaw, header->payload, pcm));
        sent.insert(sent.end(), pcm.begin(), pcm.end());
        pair.advance(Duration::from_millis(20));
    }
    // 100 ms of tone, 60 ms of silence, the second 100 ms tone, 60 ms of silence.
    auto loud = [&](std::size_t from, std::size_t to) {
        return rms_dbfs(Samples(sent.begin() + from, sent.begin() + to), 0) > -20.0;
    };
    auto quiet = [&](std::size_t from, std::size_t to) {
        // Silence need not decode to exact zero: 8 is the first mu-law step beside it.
        return std::all_of(sent.begin() + from, sent.begin() + to, [](std::int16_t s) { return std::abs(s) <= 8; });
    };
    // At 8 kHz a 100 ms tone is 800 samples and a 60 ms pause 480, which puts the second tone at
    // 1280 to 2080.
    EXPECT_TRUE(loud(0, 800));
    EXPECT_TRUE(quiet(800, 1280));
    EXPECT_TRUE(loud(1280, 2080));
    EXPECT_TRUE(quiet(2080, 3200));
    // Each tone at -10 dBm0: two sines of that level sum to about -10 + 3 dB above
    // one, against the 3.14 dB of full scale over 0 dBm0.
    const double level = rms_dbfs(Samples(sent.begin() + 80, sent.begin() + 720), 0);
    // The target is -10.14 dB. The measured samples, 80 to 720, leave out 10 ms at either end of
    // the tone, so its edges do not affect the level.
    EXPECT_NEAR(level, -10.0 - 3.14 + 3.0, 1.0);
}

TEST(DtmfTones, StopDiallingCutsTheToneAtOnce) {
    MediaPair pair(without_events());
    // Each tone lasts ten frames, so the single capture that follows stops in the middle of the
    // first.
    ASSERT_TRUE(queue_digits(pair.a(), "123", Duration::from_millis(200)));
    (void)capture(pair.a(), Samples(160, 0), pair.now());
    EXPECT_EQ(dialling(pair.a()).dialling, true);
    // The digit being played no longer counts as waiting, which leaves 2 and 3.
    EXPECT_EQ(dialling(pair.a()).waiting, 2u);
    stop_dialling(pair.a());
    EXPECT_FALSE(dialling(pair.a()).dialling);
    EXPECT_EQ(dialling(pair.a()).waiting, 0u);
    auto packet = capture(pair.a(), Samples(160, 0), pair.now());
    ASSERT_TRUE(packet && *packet);
    auto header = rtp::parse_header((*packet)->payload);
    Samples pcm(header->payload.size());
    ASSERT_TRUE(media::g711::decode(media::g711::Law::MuLaw, header->payload, pcm));
    // The very next frame must already be silent, with no remainder of the tone.
    EXPECT_TRUE(std::all_of(pcm.begin(), pcm.end(), [](std::int16_t s) { return std::abs(s) <= 8; }));
}

TEST(DtmfTones, TonesWaitForEventsAndAreNotSuppressedAsSilence) {
    MediaPair pair(PairOptions{});
    pair.a().silence_suppression = true;
    ASSERT_TRUE(send_dtmf(pair.a(), "1", Duration::from_millis(40)));
    ASSERT_TRUE(queue_digits(pair.a(), "2", Duration::from_millis(40)));
    std::vector<std::uint8_t> payload_types;
    for (int f = 0; f < 12; ++f) {
        auto packet = capture(pair.a(), Samples(160, 0), pair.now());
        // Only the result is asserted here, because a suppressed frame is a success without a
        // packet.
        ASSERT_TRUE(packet);
        if (*packet) payload_types.push_back(rtp::parse_header((**packet).payload)->payload_type);
        pair.advance(Duration::from_millis(20));
    }
    // The event (its first packet, then the end packet three times), then the
    // tone of 2 and its pause (five frames), every one of them sent although the
    // microphone was silent; then silence is suppressed again.
    ASSERT_GE(payload_types.size(), 4u + 5u);
    EXPECT_EQ(std::vector<std::uint8_t>(payload_types.begin(), payload_types.begin() + 4),
              (std::vector<std::uint8_t>{101, 101, 101, 101}));
    // Payload type 0 is PCMU: the tone travels as ordinary audio, unlike the events on 101.
    EXPECT_TRUE(std::all_of(payload_types.begin() + 4, payload_types.end(), [](auto pt) { return pt == 0; }));
    // Nine packets from twelve frames: the last three frames were suppressed.
    EXPECT_EQ(payload_types.size(), 4u + 5u);
}

}  // namespace
}  // namespace brenvo::call_media::test
