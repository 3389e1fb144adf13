// Two moments in a call's media the in-band analysis hangs on: the far end's
// answer, from which who answered is judged, and the media's end, after which
// nothing the analysers held is left to report.
#include <gtest/gtest.h>

#include <string>

#include "engine/engine.h"
#include "engine/session/create.h"
#include "engine/session/events.h"
#include "fake_calls.h"

namespace brenvo::engine::session {
namespace {

using testing::FakeCalls;
using testing::make_session_engine;
namespace ev = call_events;

const SocketAddress kMedia = *SocketAddress::parse("192.0.2.1:40000");
// Payload type 0 is 8000 Hz audio, which is what makes 16000 consumed samples two seconds below.
// It carries no ICE or SRTP lines, in keeping with the policy ringing_call sets.
const std::string kAnswer =
    "v=0\r\no=- 9 1 IN IP4 198.51.100.5\r\ns=-\r\nc=IN IP4 198.51.100.5\r\nt=0 0\r\nm=audio 6000 RTP/AVP 0\r\n";
SipBody sdp_body(const std::string& text) { return SipBody{"application/sdp", {text.begin(), text.end()}}; }

// `now` never moves in these tests: time in the media is played by setting the consumed sample
// count by hand.
struct MediaMoments : ::testing::Test {
    Engine engine = make_session_engine();
    FakeCalls calls;
    Instant now = Instant::from_millis(9000);

    void handle(CallEvent e) { handle_agent_event(engine, e, calls, now); }
    // A call placed here, listening for progress, its media built by early media.
    std::uint32_t ringing_call(bool machine_verdict) {
        MediaPolicy p;
        p.config = default_codec_config();
        p.config.srtp = SrtpMode::NotOffered;
        p.config.ice = IceMode::Off;
        const std::uint32_t id = *create_outgoing(engine, calls, 1, CallOptions{}, kMedia, std::move(p), now);
        call_media::ProgressConfig progress;
        // Without a verdict wanted, progress settings are still given, so the progress detector
        // exists but has no answering machine part.
        if (machine_verdict) progress.answering_machine = media::AmdSettings{};
        // Set before the progress event, because that event's SDP builds the media and the
        // detectors with it.
        engine.media_sessions.calls.at(id).progress = progress;
        handle(ev::CallProgress{id, sdp_body(kAnswer)});
        EXPECT_TRUE(engine.calls.contains(id));
        return id;
    }
    call_media::CallMedia& media(std::uint32_t id) { return *engine.calls.at(id); }
};

// The answer moves the start mark to the samples consumed so far: with 16000 consumed, started
// becomes 16000, so none of the ringing counts towards the verdict.
TEST_F(MediaMoments, TheMachineVerdictIsTimedFromTheAnswerNotFromTheRinging) {
    const std::uint32_t id = ringing_call(true);
    call_media::CallMedia& m = media(id);
    ASSERT_TRUE(m.inband.progress && m.inband.progress->amd);
    // Two seconds of ringback analysed, and a verdict already drawn from them.
    m.inband.consumed = 16000;
    m.inband.progress->verdict_given = true;
    handle(ev::CallConfirmed{id, true, sdp_body(kAnswer)});
    const call_media::ProgressDetector& d = *m.inband.progress;
    EXPECT_EQ(d.started, 16000U) << "the verdict counts from the answer";
    EXPECT_FALSE(d.verdict_given) << "a verdict from the ringing does not stand";
    ASSERT_TRUE(d.amd);
}

TEST_F(MediaMoments, WithoutAMachineVerdictTheAnswerDropsItAndAnIncomingCallIsNotMarked) {
    const std::uint32_t id = ringing_call(false);
    call_media::CallMedia& m = media(id);
    // Planted by hand, since the settings asked for none; otherwise finding it gone after the
    // answer would prove nothing.
    m.inband.progress->amd = media::amd::new_detector(false, media::AmdSettings{});
    handle(ev::CallConfirmed{id, true, sdp_body(kAnswer)});
    EXPECT_FALSE(m.inband.progress->amd);

    const std::uint32_t other = ringing_call(true);
    media(other).inband.consumed = 8000;
    // False and no body stand for a call the far end placed. Had the start been marked, it would
    // read 8000 here rather than 0.
    handle(ev::CallConfirmed{other, false, std::nullopt});
    EXPECT_EQ(media(other).inband.progress->started, 0U) << "no response: the far end placed the call";
}

TEST_F(MediaMoments, TheAnalysersAreDroppedWhenTheMediaEnds) {
    const std::uint32_t id = ringing_call(true);
    handle(ev::CallConfirmed{id, true, sdp_body(kAnswer)});
    // A shared pointer of the test's own keeps the media alive once the call has ended, so its
    // state can still be inspected.
    const call_media::SharedCallMedia kept = engine.calls.at(id);
    // One entry in each queue, so that finding them empty afterwards shows they were cleared.
    kept->inband.pending.push_back(call_media::PendingDigit{});
    kept->inband.recent_events.push_back(call_media::EventDigit{});
    const std::uint8_t mode = kept->inband.mode;
    handle(ev::CallEnded{id});
    EXPECT_TRUE(kept->ended);
    EXPECT_FALSE(kept->inband.progress);
    EXPECT_FALSE(kept->inband.dtmf);
    EXPECT_TRUE(kept->inband.pending.empty()) << "a digit still held back is not reported after the end";
    EXPECT_TRUE(kept->inband.recent_events.empty());
    EXPECT_FALSE(kept->inband.configured);
    // Ending drops the detectors and queues but leaves the chosen mode as it was.
    EXPECT_EQ(kept->inband.mode, mode);
}

}  // namespace
}  // namespace brenvo::engine::session
