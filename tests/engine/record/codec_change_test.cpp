// A call recorded to a file while the far end moves it to a codec of another
// rate: the recording goes on in the same file at the file's rate, the tone
// keeps its pitch and the recorded time its length.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../call_media/media_pair.h"
#include "../session/fake_calls.h"
#include "engine/engine.h"
#include "engine/record/recorder.h"
#include "engine/session/create.h"
#include "engine/session/events.h"
#include "record_tools.h"

namespace brenvo::record::test {
namespace {

using engine::session::testing::FakeCalls;
using engine::session::testing::make_session_engine;
namespace session = engine::session;
namespace ev = session::call_events;

const SocketAddress kMedia = *SocketAddress::parse("192.0.2.1:40000");
// The session part of each answer and offer below. It ends in CRLF so that a media line can be
// appended directly, giving a complete body such as kHead + "m=audio 6000 RTP/AVP 0\r\n".
const std::string kHead = "v=0\r\no=- 9 1 IN IP4 198.51.100.5\r\ns=-\r\nc=IN IP4 198.51.100.5\r\nt=0 0\r\n";

session::SipBody sdp_body(const std::string& text) { return {"application/sdp", {text.begin(), text.end()}}; }

// One engine holding one placed call, with the fake call layer and a hand-driven clock.
// Construction leaves the call confirmed; after that the test alternates send_tone() and reoffer()
// on it.
struct RecordedCall {
    engine::Engine engine = make_session_engine();
    FakeCalls calls;
    Instant now = Instant::from_millis(9000);
    std::uint32_t id = 0;
    // Running index into the tone, carried across the codec change. After 8000 samples at 8 kHz
    // the index stands for 600 whole cycles at that rate, 300 at 16 kHz and 100 at 48 kHz, so the
    // sine starts again at zero phase and the switch adds no click.
    std::size_t sent_samples = 0;

    void handle(session::CallEvent e) { session::handle_agent_event(engine, e, calls, now); }
    // Looked up anew by id on each use; at() throws if the call is gone.
    call_media::CallMedia& media() { return *engine.calls.at(id); }

    // A placed call the far end answers with PCMU.
    RecordedCall() {
        session::MediaPolicy p;
        p.config = session::default_codec_config();
        // The far end's bodies here are plain RTP/AVP with neither keys nor candidates, so both
        // features are turned off to match them.
        p.config.srtp = session::SrtpMode::NotOffered;
        p.config.ice = session::IceMode::Off;
        id = *session::create_outgoing(engine, calls, 1, CallOptions{}, kMedia, std::move(p), now);
        calls.directions[id] = 0;
        handle(ev::CallConfirmed{id, true, sdp_body(kHead + "m=audio 6000 RTP/AVP 0\r\n")});
    }
    // The far end re-offers one codec only, and the exchange settles.
    void reoffer(const std::string& media_line) {
        // Two events make one exchange: the first has the engine answer through accept_session,
        // the second hands that same answer back together with the offer. A failed assertion here
        // leaves only this helper, so the caller checks the codec afterwards.
        handle(ev::Reoffer{id, sdp_body(kHead + media_line)});
        const auto* answered = calls.last("accept_session");
        ASSERT_NE(answered, nullptr);
        handle(ev::SessionChanged{id, 0, answered->body, kHead + media_line});
    }
    // `frames` frames of a 600 Hz tone at the call's own rate, sent.
    void send_tone(int frames) {
        // Read on each call of send_tone(), so the tone after a re-offer is generated at the new
        // codec's rate and stays at 600 Hz.
        const std::uint32_t rate = call_media::codec_rate(media().codec);
        for (int f = 0; f < frames; ++f) {
            std::lock_guard<std::mutex> guard(media().mutex);
            const auto frame = sine(rate, 600, 6000, media().frame_samples, sent_samples);
            sent_samples += frame.size();
            auto sent = call_media::capture_frame(media(), frame, now);
            ASSERT_TRUE(sent && *sent);
            // Each frame moves the clock by 20 ms, so 50 frames make one second of call time
            // whatever the codec.
            now = now.saturating_add(Duration::from_millis(20));
        }
    }
};

TEST(RecordingAcrossCodecChange, TheFileKeepsItsRateAndTheToneItsPitch) {
    struct Case {
        const char* name;
        std::string media_line;
        media::CodecKind codec;
        std::optional<std::uint32_t> file_rate;  // none: the first codec's rate
    };
    // Types 8 and 9 are static RTP payload types and need no rtpmap; 111 is dynamic, so its line
    // carries one.
    const Case cases[] = {
        {"G.722 into an 8 kHz file", "m=audio 6000 RTP/AVP 9\r\n", media::CodecKind::G722, std::nullopt},
        {"Opus into an 8 kHz file", "m=audio 6000 RTP/AVP 111\r\na=rtpmap:111 opus/48000/2\r\n", media::CodecKind::Opus,
         std::nullopt},
        {"G.722 into a 16 kHz file", "m=audio 6000 RTP/AVP 9\r\n", media::CodecKind::G722, 16000},
        {"Opus into a 16 kHz file", "m=audio 6000 RTP/AVP 111\r\na=rtpmap:111 opus/48000/2\r\n", media::CodecKind::Opus,
         16000},
        {"PCMA, the same rate", "m=audio 6000 RTP/AVP 8\r\n", media::CodecKind::Pcma, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordedCall call;
        ASSERT_EQ(call.media().codec, media::CodecKind::Pcmu);
        std::vector<std::uint8_t> bytes;
        RecordOptions stereo;
        stereo.layout = kLayoutStereo;
        stereo.sample_rate = c.file_rate;
        ASSERT_TRUE(start_for_call(call.media(), std::make_unique<MemoryWriter>(&bytes), stereo));
        call.send_tone(50);
        call.reoffer(c.media_line);
        ASSERT_EQ(call.media().codec, c.codec);
        call.send_tone(50);

        const std::uint32_t file_rate = c.file_rate.value_or(8000);
        const auto elapsed = recording_elapsed(call.media());
        ASSERT_TRUE(elapsed) << "the recording goes on after the change";
        EXPECT_NEAR(static_cast<double>(elapsed->millis()), 2000.0, 40.0);
        EXPECT_TRUE(call_media::test::events_of<engine::MediaEvent::RecordingStopped>(call.media()).empty());
        ASSERT_TRUE(stop_for_call(call.media()));

        EXPECT_EQ(le32(bytes, 60), file_rate) << "the header keeps the file's rate";
        const auto s = wav_samples(bytes);
        std::vector<std::int16_t> left;
        for (std::size_t i = 0; i + 1 < s.size(); i += 2) left.push_back(s[i]);
        EXPECT_NEAR(static_cast<double>(left.size()), 2.0 * file_rate, file_rate / 25.0);
        // Stops the test before the pointer arithmetic below could leave the vector. At 8000 Hz
        // the window ends at sample 8800 + 6400 = 15200, under the 15680 required here.
        ASSERT_GE(left.size(), std::size_t{2 * file_rate - file_rate / 25});
        // The second second, all after the change: 600 Hz, not the tone written
        // at the old rate's speed.
        const std::int16_t* after = left.data() + file_rate + file_rate / 10;
        const std::size_t span = file_rate * 8 / 10;
        // The pitch that samples at the new rate would have if they were still handled as 8000 Hz
        // input: 600 * 8000 / 16000 = 300 Hz for a 16 kHz codec, 100 Hz for a 48 kHz one. PCMA
        // gives 600 itself, so there is no second frequency to compare.
        const double wrong = 600.0 * 8000 / call_media::codec_rate(c.codec);
        const double tone = goertzel(after, span, 600, file_rate);
        // A clean sine of amplitude 6000 measures 6000² / 4 = 9e6 in goertzel(), so this bound
        // leaves wide room for codec and resampler loss.
        EXPECT_GT(tone, 1e5);
        if (wrong != 600.0) {
            EXPECT_GT(tone, 100 * goertzel(after, span, wrong, file_rate));
        }
    }
}

}  // namespace
}  // namespace brenvo::record::test
