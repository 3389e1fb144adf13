// The media record's pieces on their own: generator, application rate, frame guard,
// playout of odd payloads, the processor's echo reference, the recorder tap, RTCP
// loss feedback to Opus, recording-server copies, scores and verdicts.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "engine/call_media/frame_guard.h"
#include "media_pair.h"
#include "rtp/rtcp.h"

namespace brenvo::call_media::test {
namespace {

// Seed 0 is the usual reference point for SplitMix64, so a changed constant, shift or step order
// in next() shows in this one value.
TEST(CallMediaGenerator, SplitMixFromZero) {
    SplitMix64 g{0};
    EXPECT_EQ(g.next(), 0xE220A8397B1DCDAFULL);
}

TEST(CallMediaAppRate, RatesResamplersAndFrameSizes) {
    MediaPair pair(PairOptions{});
    CallMedia& m = pair.a();
    // 44100 is refused before anything changes: the resamplers checked below still hold
    // NoOverride, so a caller can report the error and carry on at the rate it had.
    auto refused = set_app_rate(m, 1, 44100);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), CallMediaError{CallMediaError::ApplicationRate{44100}});
    EXPECT_EQ(refused.error().message(), "an application rate of 44100 Hz; it is 8000, 16000, 24000 or 48000");
    EXPECT_TRUE(std::holds_alternative<NoOverride>(m.resamplers));

    ASSERT_TRUE(set_app_rate(m, 1, 24000));
    // A frame is 20 ms at any rate: 24000 / 50 = 480 samples here, against 160 at the codec's 8000
    // Hz.
    EXPECT_EQ(frame_at_app_rate(m).first, 480u);
    ASSERT_NE(app_resamplers(m), nullptr);
    const BuiltResamplers* built = app_resamplers(m);
    ASSERT_TRUE(set_app_rate(m, 1, 24000));  // the same rate keeps what was built
    EXPECT_EQ(app_resamplers(m), built);
    // Capture wants the application frame and still sends one codec frame.
    auto sent = capture(m, tone(24000, 1004, -12, 480), pair.now());
    ASSERT_TRUE(sent && *sent);
    // 12 bytes of RTP header and 160 of G.711, one byte per sample: the 480 captured samples were
    // brought down from 24 kHz to 8 kHz before encoding.
    EXPECT_EQ((*sent)->payload.size(), 12u + 160u);
    Samples out(480, 1);
    // Nothing has reached this end yet, so playback gives silence, and it takes a buffer of the
    // application's 480 samples rather than the codec's 160.
    EXPECT_EQ(playback(m, out), PlayedKind::Silence);

    ASSERT_TRUE(set_app_rate(m, 1, 8000));  // the codec's own rate: nothing to convert
    // An accepted rate does not promise resamplers: the pointer is null when both rates match, so
    // code that converts has to test it first.
    EXPECT_EQ(app_resamplers(m), nullptr);
    EXPECT_EQ(frame_at_app_rate(m).first, 160u);
    // Zeros are the way back to no override, unlike 44100, which is an error.
    ASSERT_TRUE(set_app_rate(m, 0, 0));
    EXPECT_TRUE(std::holds_alternative<NoOverride>(m.resamplers));
}

TEST(CallMediaAppRate, OpusAtSixteenKilohertzTakesAndFillsThreeHundredTwenty) {
    PairOptions o;
    o.codec = media::CodecKind::Opus;
    MediaPair pair(o);
    ASSERT_TRUE(set_app_rate(pair.a(), 1, 16000));
    ASSERT_TRUE(set_app_rate(pair.b(), 1, 16000));
    EXPECT_EQ(frame_at_app_rate(pair.a()).first, 320u);
    Samples heard;
    // The last argument moves on by 320 samples a frame, which keeps the tone's phase continuous.
    // Restarting it at each frame would add jumps and spoil the frequency measured below.
    for (int f = 0; f < 40; ++f) pair.frame(tone(16000, 1000, -12, 320, f * 320), Samples(320, 0), &heard, nullptr);
    // Every frame hands over 320 samples, also the early ones before any speech has come through,
    // so the application's clock never slips.
    EXPECT_EQ(heard.size(), 40u * 320u);
    // The first 15 frames, 4800 samples or 300 ms, are skipped so that start-up does not count as
    // crossings.
    EXPECT_NEAR(crossing_frequency(heard, 15 * 320, 16000), 1000.0, 2.0);
}

TEST(CallMediaFrameGuard, SameThreadReentryIsRefusedUntilItLeaves) {
    int a = 0, b = 0;
    EXPECT_TRUE(enter_frame(&a));
    EXPECT_FALSE(enter_frame(&a));
    EXPECT_TRUE(enter_frame(&b));
    // a leaves while b, which entered later, is still inside: entries are found by address and
    // need not leave in reverse order.
    leave_frame(&a);
    EXPECT_TRUE(enter_frame(&a));
    leave_frame(&a);
    leave_frame(&b);
    leave_frame(&b);  // missing: nothing changes
    // The surplus leave must not take the count below zero or remove some other entry, as
    // lock_media relies on the same bookkeeping.
    EXPECT_EQ(frames_entered(), 0u);
}

// Regression: a callback inside one media's frame waited for another media's lock,
// so two callbacks crossing into each other's media deadlocked.
TEST(CallMediaFrameGuard, InsideAFrameAnotherBusyMediaIsOnlyTried) {
    // The main thread keeps the second media's mutex until after join(). If lock_media waited for
    // it inside a frame, the thread would never end and the test would hang, so a wrong wait shows
    // as a hang and not as a failed comparison.
    MediaPair pair(PairOptions{});
    auto first = pair.shared_a();
    auto second = std::make_shared<CallMedia>(rtp::new_stream(rtp::RtpStreamConfig{}, 0.5));
    std::unique_lock<std::mutex> held(second->mutex);  // another thread is inside the second media
    std::atomic<int> verdict{-1};
    std::thread t([&] {
        auto outer = lock_media(first);
        ASSERT_TRUE(outer);
        // The mutex is already held by this very thread through outer, so waiting would never end.
        // The guard has to refuse before the mutex is touched.
        auto again = lock_media(first);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error(), LockRefusal::Reentered);
        auto inner = lock_media(second);
        // An ASSERT in here leaves only the lambda. verdict then keeps its -1 and the comparison
        // after join() fails too.
        verdict = inner ? 0 : static_cast<int>(inner.error());
    });
    t.join();
    EXPECT_EQ(verdict.load(), static_cast<int>(LockRefusal::Busy));
    // This has to come before the next lock_media: this thread owns the mutex and is in no frame,
    // so the call would wait for itself.
    held.unlock();
    // Outside any frame the lock is waited for, and an ended media is refused.
    second->ended = true;
    auto ended = lock_media(second);
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error(), LockRefusal::Ended);
    // A refusal for an ended media must undo the frame entry as well as the lock. An entry left
    // behind would make this thread look as if it were inside a frame, and later locks would only
    // be tried.
    EXPECT_EQ(frames_entered(), 0u);
    std::map<std::uint32_t, SharedCallMedia> calls{{1, first}, {2, second}};
    // The lock lives in a temporary that ends with the statement, so call 1 is free again on the
    // next line. Call 2 is refused because its media has ended, call 3 because the map has no such
    // key.
    EXPECT_TRUE(engine::session::lock_for_call(calls, 1).has_value());
    EXPECT_FALSE(engine::session::lock_for_call(calls, 2).has_value());
    EXPECT_FALSE(engine::session::lock_for_call(calls, 3).has_value());
    EXPECT_EQ(frames_entered(), 0u);
}

// Feeds a hand-made RTP packet to B (sequence numbers kept in order for the stream's
// probation) and plays one frame.
class PlayoutFixture : public ::testing::Test {
protected:
    PlayoutFixture() : pair(PairOptions{}) {}
    // Sends one packet as if from A and moves the clock on by 20 ms, so arrivals are evenly paced.
    // The timestamp grows by 160 whatever the payload's size, so a short payload still stands for
    // a whole frame. The SSRC stays the same throughout, as a new one would be a new source. An
    // ASSERT failing here returns from feed() only, not from the test.
    void feed(std::uint8_t pt, const Bytes& payload) {
        rtp::RtpHeader h;
        h.payload = payload;
        h.payload_type = pt;
        h.sequence = sequence++;
        h.timestamp = timestamp;
        timestamp += 160;
        h.ssrc = 0xABCDEF01;
        Bytes packet(rtp::header_length(h));
        ASSERT_TRUE(rtp::write_header(h, packet));
        receive(pair.b(), packet, MediaPair::a_address(), pair.now());
        pair.advance(Duration::from_millis(20));
    }
    PlayedKind play(Samples& out) {
        // The buffer is cleared on each call, so samples left from an earlier frame cannot pass
        // for this one's output.
        out.assign(160, 0);
        return playout_frame(pair.b(), out);
    }
    MediaPair pair;
    std::uint16_t sequence = 100;
    std::uint32_t timestamp = 5000;
};

TEST_F(PlayoutFixture, OtherLawDecodesUnlessGuardedAndComfortNoiseKeepsPlaying) {
    // The call runs mu-law, payload type 0; type 8 is A-law in the standard RTP audio profile.
    // Playout therefore has to choose the law from each packet and not from the negotiated codec.
    const Bytes alaw(160, media::g711::encode_sample(media::g711::Law::ALaw, 1000));
    for (int i = 0; i < 6; ++i) feed(8, alaw);
    Samples out;
    PlayedKind k = PlayedKind::Silence;
    // The first frames may be silence while the buffer fills, so up to four are tried. Six packets
    // are fed, more than the tries can use, so the guarded play further down does not depend on an
    // empty buffer.
    for (int i = 0; i < 4 && k == PlayedKind::Silence; ++i) k = play(out);
    EXPECT_EQ(k, PlayedKind::Decoded);
    // G.711 is lossy: around 1000 the A-law levels are 32 apart, so a decoded sample can be 16
    // off. The tolerance of 40 covers that but not a decode with the wrong law.
    EXPECT_NEAR(out[10], 1000, 40);
    // The guard holds the payload type to be refused. The frame is then concealed instead of
    // decoded, so the listener gets no noise from a wrong law.
    pair.b().other_law_guard = 8;
    EXPECT_EQ(play(out), PlayedKind::Concealed);
}

TEST_F(PlayoutFixture, ComfortNoiseBeforeSpeechAndAfterIt) {
    // Payload type 13 is RTP comfort noise, and its single byte gives the noise level as 40 dB
    // below overload. No speech comes before it, so the noise must start without a decoded frame
    // to build on.
    for (int i = 0; i < 6; ++i) feed(13, Bytes{40});
    Samples out;
    PlayedKind k = PlayedKind::Silence;
    for (int i = 0; i < 4 && k == PlayedKind::Silence; ++i) k = play(out);
    EXPECT_EQ(k, PlayedKind::ComfortNoise);
    EXPECT_TRUE(pair.b().comfort_noise.active);
    // Twenty plays are more than the six packets can feed. Noise must go on from the stored state,
    // where missing speech would be concealed.
    for (int i = 0; i < 20; ++i) play(out);  // the buffer runs dry
    EXPECT_EQ(play(out), PlayedKind::ComfortNoise);
    // The kind alone proves little, since a frame of zeros could be reported as comfort noise too.
    EXPECT_TRUE(std::any_of(out.begin(), out.end(), [](std::int16_t s) { return s != 0; }));
}

TEST_F(PlayoutFixture, ShortPacketFillsTheRestWithZeros) {
    // 80 mu-law bytes are 80 samples, 10 ms, which is half of the 160-sample frame that playout
    // has to fill.
    const Bytes half(80, media::g711::encode_sample(media::g711::Law::MuLaw, 2000));
    for (int i = 0; i < 6; ++i) feed(0, half);
    Samples out;
    PlayedKind k = PlayedKind::Silence;
    for (int i = 0; i < 4 && k == PlayedKind::Silence; ++i) k = play(out);
    ASSERT_EQ(k, PlayedKind::Decoded);
    // Index 79 is the last decoded sample and 80 the first filled one, so both checks together pin
    // the boundary. Standard mu-law brings 2000 back as 1980, within the 80 allowed.
    EXPECT_NEAR(out[79], 2000, 80);
    EXPECT_TRUE(std::all_of(out.begin() + 80, out.end(), [](std::int16_t s) { return s == 0; }));
}

class EchoProbe : public FrameProcessor {
public:
    void process(std::span<std::int16_t> near_end, std::span<const std::int16_t> far_end) override {
        // A span owns nothing, so the samples are copied for the test to read after process() has
        // returned.
        far.assign(far_end.begin(), far_end.end());
        for (auto& s : near_end) s = 1234;  // the processor's replacement is what is sent
    }
    void reset() override {}
    Samples far;
};

TEST(CallMediaProcessor, FarSpanIsWhatWasPlayedRenderDelayEarlier) {
    // At 8 kHz a delay of 20 ms is 160 samples. With frames 1, 2, 3 played, no delay gives the
    // newest frame, 3, and 20 ms gives the one before, 2. 500 ms reaches 4000 samples back while
    // only 480 were written, so the processor gets zeros, as it does when nothing was played.
    struct Case {
        std::int64_t delay_ms;
        std::size_t played_frames;
        std::int16_t expect_first;  // the first far-end sample the processor sees
    };
    // Frames played carry 1, 2, 3 ... in every sample.
    for (const Case c : {Case{0, 3, 3}, Case{20, 3, 2}, Case{0, 0, 0}, Case{500, 3, 0}}) {
        MediaPair pair(PairOptions{});
        pair.a().render_delay = Duration::from_millis(c.delay_ms);
        auto probe = std::make_unique<EchoProbe>();
        // Taken before the move, because the media owns the probe afterwards. The pointer is good
        // only while the processor stays attached.
        EchoProbe* seen = probe.get();
        ASSERT_TRUE(attach_processor(pair.a(), std::move(probe)));
        for (std::size_t f = 0; f < c.played_frames; ++f) {
            ProcessorSlot& slot = *pair.a().processor;
            for (int i = 0; i < 160; ++i) {
                // Fills the ring by hand in the way playout does. Sample, index and written count
                // must move together: the count tells how far back real samples reach, and without
                // it a long delay would read slots never filled.
                slot.ring[slot.write_index] = static_cast<std::int16_t>(f + 1);
                slot.write_index = (slot.write_index + 1) % slot.ring.size();
                ++slot.written;
            }
        }
        auto sent = capture(pair.a(), Samples(160, 0), pair.now());
        ASSERT_TRUE(sent && *sent);
        ASSERT_EQ(seen->far.size(), 160u);
        EXPECT_EQ(seen->far.front(), c.expect_first) << c.delay_ms << " ms, " << c.played_frames;
        // First and last sample agree, so the span lies on exactly one played frame and is not
        // shifted across two.
        EXPECT_EQ(seen->far.back(), c.expect_first);
        const auto header = rtp::parse_header((*sent)->payload);
        // The captured frame was all zeros, so an encoded 1234 can only come from the processor:
        // it runs before the encoder and its output is what gets encoded.
        EXPECT_EQ(header->payload[0], media::g711::encode_sample(media::g711::Law::MuLaw, 1234));
        EXPECT_TRUE(pair.a().processor.has_value());
    }
}

TEST(CallMediaProcessor, PlayoutWritesTheRingWhichWrapsAtItsLength) {
    MediaPair pair(PairOptions{});
    ASSERT_TRUE(attach_processor(pair.a(), std::make_unique<EchoProbe>()));
    const std::size_t length = pair.a().processor->ring.size();
    // 4000 samples are 500 ms at 8 kHz, and two frames of 160 come on top, 4320 in all. The
    // longest delay tried above, 4000 samples plus the 160 handed over, needs 4160 and fits.
    EXPECT_EQ(length, 2u * 160u + 4000u);
    Samples out(160);
    // 4320 / 160 + 1 = 28 frames, or 4480 samples, one frame more than the ring holds. The index
    // wraps to 160 while the written count stops at 4320, since no more than that can be read
    // back.
    const std::size_t frames = length / 160 + 1;
    // Nothing was received, yet each frame goes into the ring: silence that was played is part of
    // the echo reference, and leaving it out would shift the delay.
    for (std::size_t f = 0; f < frames; ++f) playout_frame(pair.a(), out);
    EXPECT_EQ(pair.a().processor->written, length);
    EXPECT_EQ(pair.a().processor->write_index, (frames * 160) % length);
    MediaPair bare(PairOptions{});
    playout_frame(bare.a(), out);
    // Playout without a processor must not create a slot for one.
    EXPECT_FALSE(bare.a().processor);
}

class FailingRecorder : public FrameRecorder {
public:
    // Counts the frame before it decides to fail, so the refused push is part of written() as
    // well. The length expected at the end of the test depends on this.
    Result<void, CallMediaError> push(bool sent, std::span<const std::int16_t> samples) override {
        (sent ? sent_frames : received_frames)++;
        first = samples.empty() ? 0 : samples[0];
        if (fail_now) return fail(CallMediaError{CallMediaError::PacketTooLong{1, 0}});
        return {};
    }
    // Adds up both sides at 20 ms per push, so one frame sent and one received count as 40 ms.
    Duration written() const override { return Duration::from_millis(20 * (sent_frames + received_frames)); }
    int sent_frames = 0, received_frames = 0;
    std::int16_t first = 0;
    bool fail_now = false;
};

TEST(CallMediaRecorder, TapsBothSidesZerosWhenNotSendingAndStopsOnFailure) {
    MediaPair pair(PairOptions{});
    auto recorder = std::make_unique<FailingRecorder>();
    FailingRecorder* r = recorder.get();
    pair.a().recorder = std::move(recorder);
    pair.frame(Samples(160, 700), Samples(160, 0), nullptr, nullptr);
    EXPECT_EQ(r->sent_frames, 1);
    EXPECT_EQ(r->received_frames, 1);
    EXPECT_EQ(r->first, 0);  // the received side, played last, is silence
    (void)capture(pair.a(), Samples(160, 700), pair.now());
    EXPECT_EQ(r->first, 700);
    // With SendOnly and then RecvOnly on this media the sent side records zeros in place of the
    // captured 700. The push still takes place, as the total of six at the end shows, so the
    // recording keeps its timing while the audio is withheld.
    pair.a().direction = Direction::SendOnly;
    (void)capture(pair.a(), Samples(160, 700), pair.now());
    EXPECT_EQ(r->first, 0);
    pair.a().direction = Direction::RecvOnly;
    (void)capture(pair.a(), Samples(160, 700), pair.now());
    EXPECT_EQ(r->first, 0);
    pair.a().direction = Direction::SendRecv;
    r->fail_now = true;
    auto sent = capture(pair.a(), Samples(160, 700), pair.now());
    ASSERT_TRUE(sent && *sent);  // the frame still goes out
    // The media has let go of the recorder after its first error, so r must not be read from here
    // on. The length is taken from the event instead.
    EXPECT_FALSE(pair.a().recorder);
    const auto stopped = events_of<MediaEvent::RecordingStopped>(pair.a());
    ASSERT_EQ(stopped.size(), 1u);
    // Two pushes from the full frame, three from the captures that succeeded and the one that
    // failed: 6 x 20 ms = 120 ms.
    EXPECT_EQ(stopped[0].written, Duration::from_millis(20 * 6));
}

// A receiver report from A about B's stream with the given fraction lost.
Bytes receiver_report(std::uint8_t fraction, std::uint32_t last_sr) {
    // The block names the stream reported on, then fraction lost, total lost, highest sequence
    // number, jitter, last-SR time and the delay since it. A last-SR time of 0 means that no
    // sender report has been seen, so no round trip can be worked out.
    const std::array<rtcp::ReportBlock, 1> blocks{rtcp::ReportBlock{0x22222222, fraction, 0, 100, 0, last_sr, 0}};
    const std::string cname = "far";
    // Item type 1 is CNAME, which a compound RTCP packet has to carry. The arrays and the string
    // are named locals so that views of them stay valid until write_compound has run.
    const std::array<rtcp::SdesItem, 1> items{rtcp::SdesItem{1, as_bytes(cname)}};
    const std::array<rtcp::SdesChunk, 1> chunks{rtcp::SdesChunk{0x11111111, items}};
    rtcp::RtcpCompound compound;
    compound.report = rtcp::ReceiverReport{0x11111111, blocks};
    compound.sdes = chunks;
    Bytes out(200);
    auto n = rtcp::write_compound(compound, out);
    // EXPECT and not ASSERT, which cannot be used in a function that returns a value. A failed
    // write yields an empty packet.
    EXPECT_TRUE(n);
    out.resize(n ? *n : 0);
    return out;
}

TEST(CallMediaRtcp, FarLossSetsTheOpusExpectedLoss) {
    struct Case {
        std::uint8_t fraction;
        std::uint32_t current, stored;
    };
    // 1/256 rounds up to 1 %; 255/256 is 100 %, held at 30; a drop from 20 to 4 % goes
    // half way; a run of clean reports steps 5, 2, 1, 0.
    for (const Case c : {Case{1, 0, 1}, Case{255, 5, 30}, Case{10, 20, 12}, Case{0, 5, 2}, Case{0, 2, 1},
                         Case{0, 1, 0}}) {
        PairOptions o;
        o.codec = media::CodecKind::Opus;
        MediaPair pair(o);
        CallMedia& m = pair.b();
        // Set by hand so that each case has its own starting point. A rise is taken over at once,
        // while a fall goes half way and rounds down: 10/256 is 3.9 %, rounded up to 4, and (20 +
        // 4) / 2 = 12. Rounding down is also what lets clean reports reach 0 from 1.
        m.opus_expected_loss = c.current;
        Bytes report = receiver_report(c.fraction, 0x10000);
        EXPECT_EQ(receive(m, report, MediaPair::a_address(), pair.now()), ReceiveOutcome::Rtcp);
        EXPECT_EQ(m.opus_expected_loss, c.stored) << int(c.fraction) << " from " << c.current;
        EXPECT_EQ(m.last_rtcp_arrival, pair.now());
    }
}

// Each new report of the far end moves the Opus expected loss, whether or not it
// lets this end measure a round trip: clean reports step 5, 2, 1, 0. Injected runs
// of reports with and without a last-SR time, then the reports of a running pair.
TEST(CallMediaRtcp, EveryFarReportMovesTheOpusExpectedLoss) {
    struct Case {
        const char* name;
        std::vector<std::uint32_t> last_srs;
    };
    const std::vector<Case> cases = {
        {"no report carries a round trip", {0, 0, 0}},
        {"the first report carries none", {0, 0x10000, 0x10000}},
        {"the round trip comes and goes", {0x10000, 0, 0}},
        {"every report carries one", {0x10000, 0x20000, 0x30000}},
    };
    // One list serves all the cases, because the steps must not depend on which reports carry a
    // last-SR time.
    const std::uint32_t steps[] = {2, 1, 0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PairOptions o;
        o.codec = media::CodecKind::Opus;
        MediaPair pair(o);
        CallMedia& m = pair.b();
        // The steps hold only from a start of 5, so the default is pinned here. A new default
        // needs new steps.
        ASSERT_EQ(m.opus_expected_loss, 5u);
        for (std::size_t i = 0; i < c.last_srs.size(); ++i) {
            pair.advance(Duration::from_secs(5));
            Bytes report = receiver_report(0, c.last_srs[i]);
            EXPECT_EQ(receive(m, report, MediaPair::a_address(), pair.now()), ReceiveOutcome::Rtcp);
            EXPECT_EQ(m.opus_expected_loss, steps[i]) << "after report " << i;
        }
    }

    // Two Opus ends exchanging their own reports without loss.
    PairOptions o;
    o.codec = media::CodecKind::Opus;
    MediaPair pair(o);
    const Samples silence(frame_at_app_rate(pair.a()).first, 0);
    std::vector<std::uint32_t> after_each;
    // 3000 frames of 20 ms are 60 s of call time. The limit makes missing reports fail the
    // comparison instead of looping for ever.
    for (int f = 0; f < 3000 && after_each.size() < 3; ++f) {
        const std::size_t before = pair.outcomes_at_b.size();
        pair.frame(silence, silence, nullptr, nullptr);
        // Only outcomes added by this frame are looked at; starting from 0 would count old reports
        // again.
        for (std::size_t i = before; i < pair.outcomes_at_b.size(); ++i) {
            if (pair.outcomes_at_b[i] == ReceiveOutcome::Rtcp) after_each.push_back(pair.b().opus_expected_loss);
        }
    }
    EXPECT_EQ(after_each, (std::vector<std::uint32_t>{2, 1, 0}));
}

TEST(CallMediaFork, CopiesRenumberFilterAndStayContinuousWhenProtected) {
    RecordingFork fork;
    fork.streams[0].payload_type = 0;
    fork.streams[0].enabled = true;
    fork.streams[0].ssrc = 0xFEEDFACE;
    fork.streams[0].sequence_base = 1000;
    fork.streams[0].timestamp_base = 50000;
    rtp::RtpHeader h;
    const Bytes payload(160, 0x55);
    h.payload_type = 0;
    h.sequence = 7;
    h.timestamp = 800;
    h.ssrc = 1;
    // The first copy fixes the offsets: source 7 becomes 1000, a distance of 993, and timestamp
    // 800 becomes 50000. Later copies keep that distance, which is why source 5 gives 998 below.
    fork_to_recording(fork, 0, h, payload);
    ASSERT_EQ(fork.queue.size(), 1u);
    auto copy = rtp::parse_header(fork.queue.back().packet);
    EXPECT_EQ(copy->sequence, 1000);
    EXPECT_EQ(copy->timestamp, 50000u);
    EXPECT_EQ(copy->ssrc, 0xFEEDFACEu);
    h.payload_type = 101;  // a telephone event is not copied
    fork_to_recording(fork, 0, h, payload);
    EXPECT_EQ(fork.queue.size(), 1u);
    h.payload_type = 0;
    h.sequence = 5;  // late: an unprotected fork copies it with its lower number
    fork_to_recording(fork, 0, h, payload);
    EXPECT_EQ(rtp::parse_header(fork.queue.back().packet)->sequence, 998);
    for (int i = 0; i < 120; ++i) {
        h.sequence = static_cast<std::uint16_t>(10 + i);
        fork_to_recording(fork, 0, h, payload);
    }
    // A full queue drops its oldest copies and takes the new ones. The run numbers its copies 1003
    // to 1122, and with 122 copies made and 22 dropped the limit works out at 100.
    EXPECT_EQ(fork.queue.size(), kForkQueueLimit);
    // 122 copies in all: the first 22 were pushed out; copy 23 is the 21st of the run.
    EXPECT_EQ(rtp::parse_header(fork.queue.front().packet)->sequence, 1003 + 20);

    RecordingFork sealed;
    sealed.protected_leg = true;
    sealed.streams[1] = fork.streams[0];
    // The settings and bases are wanted from the first fork but not its progress. With the old
    // offsets kept, source 20 would become 1013 and not the base, 1000.
    sealed.streams[1].sequence_offset.reset();
    sealed.streams[1].timestamp_offset.reset();
    sealed.streams[1].started = false;
    install_recording_keys(sealed, std::nullopt,
                           std::make_pair(1u, std::optional<srtp::SrtpContext>(srtp::new_context(
                                                  srtp::SrtpParams{}, test_key(srtp::SrtpSuite::AesCm80, 3)))));
    // Regression: a missing sent-audio stream installed nothing for the received one.
    EXPECT_EQ(sealed.streams[1].context_tag, std::optional<std::uint32_t>(1));
    h.sequence = 20;
    h.timestamp = 100;
    fork_to_recording(sealed, 1, h, payload);
    h.sequence = 19;  // late: a protected fork drops it
    fork_to_recording(sealed, 1, h, payload);
    ASSERT_EQ(sealed.queue.size(), 1u);
    // The last 10 bytes are the authentication tag, 80 bits in this SRTP suite, so the copy really
    // was protected.
    EXPECT_EQ(sealed.queue.back().packet.size(), 12u + 160u + 10u);
    h.ssrc = 2;  // the call's source changes: the copy goes on at the next numbers
    h.sequence = 9000;
    h.timestamp = 777777;
    fork_to_recording(sealed, 1, h, payload);
    ASSERT_EQ(sealed.queue.size(), 2u);
    // SRTP leaves the RTP header in clear, so the numbers can be read without the key. The view
    // stops before the tag.
    auto after = rtp::parse_header(ByteView(sealed.queue.back().packet.data(), 12 + 160));
    EXPECT_EQ(after->sequence, 1001);
    EXPECT_EQ(after->timestamp, 50001u);
}

// Regression: a packet the copy leaves out (a telephone event, or the call's new
// codec before the leg moved to it) left a gap in the copy's numbering, which
// the recording server counts as loss.
TEST(CallMediaFork, PacketsLeftOutTakeNoNumberFromTheCopies) {
    struct Row {
        const char* what;
        bool protected_leg;
        std::vector<std::uint8_t> payload_types;  // of source packets 100, 101, 102 ...
        std::vector<std::uint16_t> copies;        // the copies' numbers
    };
    // In the first row sources 100 and 101 become 500 and 501, three events are left out, and 105
    // and 106 become 502 and 503; a fixed offset would give 505 and 506. In the last row the base
    // belongs to the first copy, source 102, and not to the first packet seen.
    const std::vector<Row> rows = {
        {"events in the middle", false, {0, 0, 101, 101, 101, 0, 0}, {500, 501, 502, 503}},
        {"events in the middle, protected", true, {0, 0, 101, 101, 101, 0, 0}, {500, 501, 502, 503}},
        {"the new codec before the leg follows", true, {0, 0, 8, 0}, {500, 501, 502}},
        {"before the first copy nothing is counted", false, {8, 8, 0, 0}, {500, 501}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        RecordingFork fork;
        fork.protected_leg = row.protected_leg;
        ForkStream& s = fork.streams[0];
        s.payload_type = 0;
        s.enabled = true;
        s.ssrc = 0xABCD;
        s.sequence_base = 500;
        // A protected leg needs a context before it can copy. It goes on the first stream, the one
        // this test feeds, where the fork test above keys the second.
        if (row.protected_leg) {
            install_recording_keys(fork,
                                   std::make_pair(1u, std::optional<srtp::SrtpContext>(srtp::new_context(
                                                          srtp::SrtpParams{}, test_key(srtp::SrtpSuite::AesCm80, 4)))),
                                   std::nullopt);
        }
        rtp::RtpHeader h;
        h.ssrc = 9;
        const Bytes payload(160, 0x11);
        for (std::size_t i = 0; i < row.payload_types.size(); ++i) {
            h.payload_type = row.payload_types[i];
            // The source numbers all its packets in one sequence, the skipped ones included, and
            // that is what would leave the gaps.
            h.sequence = static_cast<std::uint16_t>(100 + i);
            h.timestamp = static_cast<std::uint32_t>(160 * i);
            fork_to_recording(fork, 0, h, payload);
        }
        std::vector<std::uint16_t> numbers;
        for (const ForkCopy& c : fork.queue) numbers.push_back(rtp::parse_header(c.packet)->sequence);
        EXPECT_EQ(numbers, row.copies);
    }
}

TEST(CallMediaStatistics, QualityScoreTakesTheWorstTerm) {
    struct Case {
        float loss;
        std::optional<std::int64_t> rtt_ms;
        std::int64_t delay_ms;
        float score;
    };
    // Loss is a fraction: 0.10 alone brings the score to 50 and 0.25 to 0. An unmeasured round
    // trip costs nothing, so a stream without loss or delay keeps 100.
    for (const Case c : {Case{0, 80, 60, 88}, Case{0.10F, std::nullopt, 0, 50}, Case{0.25F, std::nullopt, 0, 0},
                         Case{0, std::nullopt, 0, 100}}) {
        StreamStatistics s;
        s.quality.loss_rate = c.loss;
        if (c.rtt_ms) s.round_trip = Duration::from_millis(*c.rtt_ms);
        s.quality.delay = Duration::from_millis(c.delay_ms);
        EXPECT_NEAR(quality_score(s), c.score, 0.01);
    }
}

TEST(CallMediaStatistics, VoipMetricsCarryScoresOnlyForG711AndSdesIsNeverAuthenticated) {
    PairOptions o;
    o.codec = media::CodecKind::G722;
    o.keyed = Keyed::Sdes;
    MediaPair pair(o);
    pair.tone_a_to_b(10);
    const auto stats = statistics(pair.b(), pair.now());
    ASSERT_TRUE(stats.voip_metrics);
    // 127 is the value RTCP extended reports reserve for an unavailable R factor. G.722 gets no
    // score, but the metrics block itself is still there.
    EXPECT_EQ(stats.voip_metrics->r_factor, 127);
    EXPECT_EQ(stats.codec, media::CodecKind::G722);
    EXPECT_EQ(encryption(pair.b()).front(),
              (StreamEncryption{"audio", srtp::SrtpSuite::AesCm80, KeyExchange::Sdes, true, false, false}));
}

TEST(CallMediaNetworkTest, EchoVerdicts) {
    struct Case {
        std::uint64_t received, lost;
        std::optional<std::int64_t> rtt_ms;
        std::int64_t jitter_ms;
        std::uint8_t at_least, at_most;
    };
    // Higher verdicts are worse. The first two cases differ only in jitter, 10 against 60 ms, and
    // that alone moves the verdict from 1 to 3. The last, 2 % loss with 30 ms of jitter, is
    // allowed to be 2 or 3, so thresholds may move a little without breaking the test.
    for (const Case c : {Case{1000, 5, 40, 10, 1, 1}, Case{1000, 5, 40, 60, 3, 3}, Case{0, 0, std::nullopt, 0, 3, 3},
                         Case{980, 20, 40, 30, 2, 3}}) {
        const auto v = network_test::echo_verdict({c.received, c.lost,
                                                   c.rtt_ms ? std::optional(Duration::from_millis(*c.rtt_ms))
                                                            : std::nullopt,
                                                   Duration::from_millis(c.jitter_ms), Duration::from_millis(40)});
        EXPECT_GE(v.verdict, c.at_least) << c.received << "/" << c.lost << " " << c.jitter_ms;
        EXPECT_LE(v.verdict, c.at_most) << c.received << "/" << c.lost << " " << c.jitter_ms;
    }
    // With nothing received and nothing lost there is no ratio to take; the result is 100 % loss,
    // not a division by zero or a perfect score.
    const auto none = network_test::echo_verdict({0, 0, std::nullopt, {}, {}});
    EXPECT_EQ(none.loss_percent, 100.0);
    // All the numbers are 1, so the 3 comes from the flags. In the next line an absent last value
    // does not make the result worse: the 2 decides.
    EXPECT_EQ(network_test::overall_verdict({1, 1, true, false, 1}), 3);
    EXPECT_EQ(network_test::overall_verdict({1, 2, true, true, std::nullopt}), 2);
    EXPECT_EQ(network_test::overall_verdict({1, 1, false, false, 3}), 3);
}

}  // namespace
}  // namespace brenvo::call_media::test
