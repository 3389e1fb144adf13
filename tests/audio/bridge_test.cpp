/*
 * Exercises the bridge between the audio pump and one call's media, using a fake port in place of
 * the media and a sink that counts packets. The tests change the port's state first, then call the
 * bridge and look at its answer, the port's counters and the sink. A variant result reports
 * finished media as Ended, while the operations returning bool report it as true and a call that
 * goes on as false. Several tests also check that the media's lock and its per-thread frame mark
 * are released at the right moment.
 */
#include <gtest/gtest.h>

#include "audio/bridge.h"
#include "fakes.h"

namespace brenvo::audio {
namespace {

using test::FakePort;

// Counts before calling the hook, so `sent` already includes the current packet while `on_send`
// runs. A test that needs just the count leaves the hook empty.
struct CountingSink final : PacketSink {
    std::function<void(std::uint64_t, const Packet&)> on_send;
    int sent = 0;
    void send(std::uint64_t key, const Packet& p) override {
        ++sent;
        if (on_send) on_send(key, p);
    }
};

// Dropping the test's pointer is enough to end the media, which shows that the bridge doesn't keep
// its port alive.
TEST(CallBridge, ReleasedMediaAnswersEndedToEveryOperation) {
    auto port = std::make_shared<FakePort>();
    CallBridge bridge(port);
    port.reset();
    std::vector<std::int16_t> frame(160);
    CountingSink sink;
    EXPECT_TRUE(std::holds_alternative<Ended>(bridge.codec_rate()));
    EXPECT_TRUE(std::holds_alternative<Ended>(bridge.frame_samples()));
    EXPECT_TRUE(std::holds_alternative<Ended>(bridge.capture(frame, {})));
    EXPECT_TRUE(bridge.playout(frame));
    EXPECT_TRUE(bridge.capture_and_send(1, frame, {}, sink));
    // Returns nothing to check; the call just has to cope with a port that is gone.
    bridge.set_render_delay(Duration::from_millis(10));
    EXPECT_EQ(sink.sent, 0);
}

// Runs the same calls against two causes, media flagged as ended and a frame this thread has
// already entered, because the bridge must answer both alike: report Ended or true, and neither
// capture, play out nor store a delay.
TEST(CallBridge, EndedMediaAndReenteredFrameLeaveTheMediaUntouched) {
    for (bool reentered : {false, true}) {
        auto port = std::make_shared<FakePort>();
        CallBridge bridge(port);
        if (reentered) {
            ASSERT_TRUE(port->enter_frame());  // a processor of this call runs further down the stack
        } else {
            port->ended_flag = true;
        }
        std::vector<std::int16_t> frame(160);
        CountingSink sink;
        EXPECT_TRUE(std::holds_alternative<Ended>(bridge.codec_rate()));
        EXPECT_TRUE(bridge.playout(frame));
        EXPECT_TRUE(bridge.capture_and_send(1, frame, {}, sink));
        bridge.set_render_delay(Duration::from_millis(30));
        EXPECT_EQ(port->captures, 0u);
        EXPECT_EQ(port->playouts, 0u);
        EXPECT_TRUE(port->render_delay.is_zero());
        if (reentered) {
            // The frame this thread was already in is still its own.
            EXPECT_FALSE(port->enter_frame());
            port->leave_frame();
        }
        // Nothing the bridge did left the lock held.
        EXPECT_TRUE(port->mutex.try_lock());
        port->mutex.unlock();
    }
}

// The port's frame is fixed at 320 samples for each codec, so the second check shows that the
// frame length is read from the port and not worked out from the codec's rate.
TEST(CallBridge, CodecRatesFollowTheCodec) {
    const std::pair<media::CodecKind, std::uint32_t> cases[] = {
        {media::CodecKind::Pcmu, 8000},  {media::CodecKind::Pcma, 8000},           {media::CodecKind::G722, 16000},
        {media::CodecKind::G729, 8000},  {media::CodecKind::Opus, 48000},          {media::CodecKind::L16Narrowband, 8000},
        {media::CodecKind::L16Wideband, 16000}};
    for (auto [codec, rate] : cases) {
        auto port = std::make_shared<FakePort>(codec, 320);
        CallBridge bridge(port);
        EXPECT_EQ(std::get<std::uint32_t>(bridge.codec_rate()), rate);
        EXPECT_EQ(std::get<std::size_t>(bridge.frame_samples()), 320u);
    }
}

// One requested delay and its outcome. `samples` is compared just when `stored` is true; for a
// refused delay the test expects the port's earlier values instead.
struct DelayCase {
    media::CodecKind codec;
    Duration delay;
    bool stored;
    std::uint64_t samples;
};

// The echo delay is the render delay times the codec rate, rounded down: 40 ms at 8000 Hz is 320
// samples and at 48000 Hz 1920. At 16000 Hz, 999 ns is about 0.016 samples and gives 0, while 63
// us is 1.008 and gives 1. Exactly 500 ms is still accepted; one nanosecond more is ignored, not
// clamped.
TEST(CallBridge, RenderDelayUpToHalfASecondIsStoredWithItsEchoSamples) {
    const DelayCase cases[] = {
        {media::CodecKind::Pcmu, Duration::from_millis(40), true, 320},
        {media::CodecKind::Opus, Duration::from_millis(40), true, 1920},
        {media::CodecKind::Pcmu, Duration::from_millis(500), true, 4000},
        {media::CodecKind::Pcmu, Duration::from_millis(500).saturating_add(Duration::from_nanos(1)), false, 0},
        {media::CodecKind::Pcmu, Duration::from_secs(1), false, 0},
        {media::CodecKind::G722, Duration::from_nanos(999), true, 0},
        {media::CodecKind::G722, Duration::from_micros(63), true, 1},
    };
    for (const auto& c : cases) {
        auto port = std::make_shared<FakePort>(c.codec);
        port->echo_reference = true;
        // Starting values that no case asks for, so an untouched port can be told from an updated
        // one. They also make the 999 ns case meaningful: its 0 must have been written over the
        // 56.
        port->render_delay = Duration::from_millis(7);
        port->echo_delay = 56;
        CallBridge bridge(port);
        bridge.set_render_delay(c.delay);
        if (c.stored) {
            EXPECT_EQ(port->render_delay, c.delay) << c.delay.debug();
            EXPECT_EQ(port->echo_delay, c.samples) << c.delay.debug();
        } else {
            EXPECT_EQ(port->render_delay, Duration::from_millis(7)) << c.delay.debug();
            EXPECT_EQ(port->echo_delay, 56u);
        }
    }
    auto plain = std::make_shared<FakePort>();
    CallBridge bridge(plain);
    bridge.set_render_delay(Duration::from_millis(40));
    EXPECT_EQ(plain->render_delay, Duration::from_millis(40));
    EXPECT_EQ(plain->echo_delay, 0u);  // no echo reference: only the delay
}

TEST(CallBridge, EncodingErrorSendsNothingAndKeepsTheCall) {
    auto port = std::make_shared<FakePort>();
    // Makes the first capture fail and the next succeed, so the same bridge is seen to recover.
    // Both calls return false, since a failed encoding is not the end of the call.
    port->fail_captures = 1;
    CallBridge bridge(port);
    std::vector<std::int16_t> frame(160, 100);
    CountingSink sink;
    EXPECT_FALSE(bridge.capture_and_send(9, frame, {}, sink));
    EXPECT_EQ(sink.sent, 0);
    EXPECT_FALSE(bridge.capture_and_send(9, frame, {}, sink));
    EXPECT_EQ(sink.sent, 1);
}

// The application's transmit callback may call straight back into the same
// call's media: the sink runs with the lock released and the frame left.
TEST(CallBridge, SinkRunsOutsideTheMediaLockAndFrame) {
    auto port = std::make_shared<FakePort>();
    CallBridge bridge(port);
    std::vector<std::int16_t> frame(160, 100);
    CountingSink sink;
    bool could_lock = false;
    bool could_enter = false;
    std::uint64_t key_seen = 0;
    std::size_t payload = 0;
    sink.on_send = [&](std::uint64_t key, const Packet& p) {
        key_seen = key;
        payload = p.payload.size();
        could_lock = port->mutex.try_lock();
        // Lock and frame are given back before the second bridge is used: inside an entered frame
        // its codec_rate would answer Ended, and the std::get below would throw.
        if (could_lock) port->mutex.unlock();
        could_enter = port->enter_frame();
        if (could_enter) port->leave_frame();
        // Re-entry through another bridge of the same call is served too.
        CallBridge again(port);
        EXPECT_EQ(std::get<std::uint32_t>(again.codec_rate()), 8000u);
    };
    EXPECT_FALSE(bridge.capture_and_send(42, frame, {}, sink));
    // Both flags start false, so these checks also fail if the sink was never called.
    EXPECT_TRUE(could_lock);
    EXPECT_TRUE(could_enter);
    EXPECT_EQ(key_seen, 42u);
    // 12 bytes of RTP header, then one PCMU byte for each of the 160 samples.
    EXPECT_EQ(payload, 12u + 160u);
}

TEST(CallBridge, CaptureGivesAnOwnedCopyOfThePacket) {
    auto port = std::make_shared<FakePort>();
    CallBridge bridge(port);
    std::vector<std::int16_t> frame(160, 0);
    auto r = bridge.capture(frame, MediaTime{5, 0});
    auto& packet = std::get<std::optional<Packet>>(r);
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->payload.size(), 172u);
    // Capacity equal to size shows that the copy was allocated to fit, with no spare room carried
    // over from a larger working buffer.
    EXPECT_EQ(packet->payload.capacity(), 172u);
    EXPECT_EQ(packet->destination.to_string(), "192.0.2.2:4000");
    // The low seven bits of the second RTP byte are the payload type; the mask drops the marker
    // bit, which may be set or not.
    EXPECT_EQ(packet->payload[1] & 0x7F, 0);  // PCMU
}

TEST(CallBridge, PlayoutFillsTheBufferItIsGiven) {
    auto port = std::make_shared<FakePort>();
    port->playout_value = 77;
    CallBridge bridge(port);
    // A codec change just made the call's frame longer; the pump's buffer is
    // still the old length and is filled whole.
    {
        // The lock lives in its own block so that it is released before playout needs the media.
        std::lock_guard lock(port->mutex);
        port->set_frame(320);
    }
    std::vector<std::int16_t> buffer(160, 0);
    EXPECT_FALSE(bridge.playout(buffer));
    // The buffer started as zeros, so a sample left unfilled shows up as 0 instead of 77; ASSERT
    // stops at the first one rather than reporting up to 160 failures.
    for (auto s : buffer) ASSERT_EQ(s, 77);
}

}  // namespace
}  // namespace brenvo::audio
