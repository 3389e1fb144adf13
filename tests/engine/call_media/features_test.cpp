// Processors, joins, the pair mix and real-time text on call media.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "../engine_test_support.h"
#include "engine/call_media/call_media.h"
#include "engine/session/mix_pair.h"
#include "media_pair.h"

namespace brenvo::call_media::test {
namespace {

// ---- processors ----

struct Recorded {
    int frames = 0;
    int resets = 0;
    std::vector<Samples> far_ends;
};

class RecordingProcessor : public FrameProcessor {
public:
    explicit RecordingProcessor(Recorded& r) : r_(r) {}
    void process(std::span<std::int16_t> near_end, std::span<const std::int16_t> far_end) override {
        ++r_.frames;
        r_.far_ends.emplace_back(far_end.begin(), far_end.end());
        std::fill(near_end.begin(), near_end.end(), std::int16_t{0});
    }
    void reset() override { ++r_.resets; }

private:
    Recorded& r_;
};

TEST(CallMediaProcessor, DetachAndResetAnswerWhetherOneWasAttached) {
    MediaPair pair(PairOptions{});
    EXPECT_FALSE(detach_processor(pair.a()));
    EXPECT_FALSE(reset_processor(pair.a()));
    Recorded rec;
    ASSERT_TRUE(attach_processor(pair.a(), std::make_unique<RecordingProcessor>(rec)));
    // 8 kHz, 20 ms: two frames and half a second.
    EXPECT_EQ(pair.a().processor->ring.size(), 2u * 160 + 4000);
    // The far end plays a tone to A, which fills A's history.
    for (int f = 0; f < 5; ++f) pair.frame(Samples(160, 0), tone(8000, 700, -6, 160, f * 160u), nullptr, nullptr);
    ASSERT_GT(rec.frames, 0);
    EXPECT_GT(pair.a().processor->written, 0u);
    EXPECT_TRUE(reset_processor(pair.a()));
    EXPECT_EQ(rec.resets, 1);
    EXPECT_EQ(pair.a().processor->written, 0u);
    EXPECT_EQ(pair.a().processor->write_index, 0u);
    EXPECT_TRUE(std::all_of(pair.a().processor->ring.begin(), pair.a().processor->ring.end(),
                            [](std::int16_t s) { return s == 0; }));
    // Right after the reset the far end reads as silence.
    rec.far_ends.clear();
    (void)capture(pair.a(), Samples(160, 0), pair.now());
    ASSERT_EQ(rec.far_ends.size(), 1u);
    EXPECT_TRUE(std::all_of(rec.far_ends[0].begin(), rec.far_ends[0].end(), [](std::int16_t s) { return s == 0; }));
    EXPECT_TRUE(detach_processor(pair.a()));
    EXPECT_FALSE(pair.a().processor.has_value());
    const int frames = rec.frames;
    (void)capture(pair.a(), Samples(160, 0), pair.now());
    EXPECT_EQ(rec.frames, frames);
    EXPECT_EQ(rec.resets, 1);  // detaching does not call the processor
}

// ---- joins ----

struct TwoPairs {
    MediaPair first;
    MediaPair second;
    engine::Engine engine = engine::testing::make_test_engine();
    TwoPairs(const PairOptions& a, const PairOptions& b) : first(a), second(b) {
        engine.calls[1] = first.shared_a();
        engine.calls[2] = second.shared_a();
    }
};

PairOptions codec_options(media::CodecKind kind, std::uint32_t frame_ms = 20) {
    PairOptions o;
    o.codec = kind;
    o.frame_ms = frame_ms;
    return o;
}

// ---- pair mixing ----

TEST(CallMediaMix, AverageOfFullScaleFarEndsDoesNotOverflow) {
    TwoPairs calls(codec_options(media::CodecKind::Pcmu), codec_options(media::CodecKind::Pcmu));
    // Both far ends send full-scale positive audio.
    const Samples loud(160, 32000);
    Samples local(160);
    std::vector<std::int16_t> last;
    for (int f = 0; f < 10; ++f) {
        for (MediaPair* p : {&calls.first, &calls.second}) {
            if (auto d = capture(p->b(), loud, p->now()); d && *d) p->deliver(false, **d);
            p->advance(Duration::from_millis(20));
        }
        auto outcomes = engine::session::mix_pair(calls.first.a(), calls.second.a(), Samples(160, 0), local,
                                                  calls.first.now());
        EXPECT_TRUE(outcomes.first && *outcomes.first);
        EXPECT_TRUE(outcomes.second && *outcomes.second);
    }
    // Their average, never wrapped to negative.
    EXPECT_TRUE(std::all_of(local.begin() + 40, local.end(), [](std::int16_t s) { return s > 25000; }));
}

// The second call's send fails (a 60 ms L16 wideband frame does not fit one RTP
// packet); the first call's packet of the same tick still comes back.
TEST(CallMediaMix, OneCallsFailureKeepsTheOthersPacket) {
    TwoPairs calls(codec_options(media::CodecKind::G722, 60), codec_options(media::CodecKind::L16Wideband, 60));
    const std::size_t n = calls.first.a().frame_samples;
    ASSERT_EQ(n, calls.second.a().frame_samples);
    Samples local(n);
    for (const bool swapped : {false, true}) {
        CallMedia& x = swapped ? calls.second.a() : calls.first.a();
        CallMedia& y = swapped ? calls.first.a() : calls.second.a();
        auto outcomes = engine::session::mix_pair(x, y, tone(16000, 500, -10, n), local, calls.first.now());
        auto& good = swapped ? outcomes.second : outcomes.first;
        auto& bad = swapped ? outcomes.first : outcomes.second;
        ASSERT_TRUE(good);
        ASSERT_TRUE(*good);
        EXPECT_GT((*good)->payload.size(), 12u);
        ASSERT_FALSE(bad);
        EXPECT_TRUE(bad.error().holds<CallMediaError::PacketTooLong>());
    }
}

// ---- real-time text ----

SocketAddress text_address(std::uint8_t host) { return media_address(host, host == 1 ? 4002 : 5002); }

TextDescription text_to(std::uint8_t far_host, bool redundancy = true) {
    TextDescription d;
    d.remote = text_address(far_host);
    d.send = TextPayloadTypes{98, redundancy, 100};
    d.receive = d.send;
    return d;
}

struct TextCall {
    MediaPair pair{PairOptions{}};
    std::mt19937 loss{11};
    double loss_rate = 0;
    std::function<bool(std::uint16_t sequence)> drop_sequence;
    std::string received;
    std::uint32_t missing = 0;
    int events = 0;

    TextCall(bool redundancy = true) {
        configure_text(pair.a(), text_to(2, redundancy), pair.now());
        configure_text(pair.b(), text_to(1, redundancy), pair.now());
    }
    void collect() {
        for (const auto& e : events_of<MediaEvent::TextReceived>(pair.b())) {
            received += e.text;
            missing += e.missing;
            ++events;
        }
        pair.b().outbox.clear();
    }
    // One poll of A every 100 ms for `ms`, each datagram carried to B unless lost.
    void run(std::int64_t ms) {
        for (std::int64_t t = 0; t < ms; t += 100) {
            while (auto d = poll_text(pair.a(), pair.now())) {
                EXPECT_EQ(d->destination, text_address(2));
                const auto header = rtp::parse_header(d->payload);
                bool lost = std::uniform_real_distribution<double>(0, 1)(loss) < loss_rate;
                if (drop_sequence && header && drop_sequence(header->sequence)) lost = true;
                if (!lost) {
                    EXPECT_TRUE(receive_text(pair.b(), d->payload, text_address(1), pair.now()));
                }
            }
            (void)text_timers(pair.b(), pair.now());
            collect();
            pair.advance(Duration::from_millis(100));
        }
    }
};

TEST(CallMediaText, RedundancyRepairsTenPercentLoss) {
    TextCall call;
    call.loss_rate = 0.10;
    std::string typed;
    for (int i = 0; i < 40; ++i) {
        const std::string word = "word" + std::to_string(i) + " ";
        ASSERT_TRUE(send_text(call.pair.a(), as_bytes(word)));
        typed += word;
        call.run(400);
    }
    call.run(3000);
    EXPECT_EQ(call.received, typed);
    EXPECT_EQ(call.missing, 0u);
    EXPECT_GT(call.events, 1);
}

TEST(CallMediaText, UnrecoverableGapGivesReplacementAndMissingOne) {
    TextCall call;
    std::optional<std::uint16_t> first;
    // Three packets in a row lost: more than two redundant generations can mend.
    call.drop_sequence = [&](std::uint16_t s) {
        if (!first) first = s;
        const std::uint16_t k = static_cast<std::uint16_t>(s - *first);
        return k >= 1 && k <= 3;
    };
    for (const char* piece : {"ab", "cd", "ef", "gh", "ij"}) {
        ASSERT_TRUE(send_text(call.pair.a(), as_bytes(std::string_view(piece))));
        call.run(400);
    }
    call.run(3000);
    EXPECT_EQ(call.missing, 1u);
    EXPECT_NE(call.received.find("\xEF\xBF\xBD"), std::string::npos);
    EXPECT_EQ(call.received.substr(0, 2), "ab");
    EXPECT_EQ(call.received.substr(call.received.size() - 2), "ij");
}

TEST(CallMediaText, LatchesOnlyTheDescribedOrAudioHostAndOnlyOnce) {
    TextCall call;
    ASSERT_TRUE(send_text(call.pair.a(), as_bytes(std::string_view("hello"))));
    auto d = poll_text(call.pair.a(), call.pair.now());
    ASSERT_TRUE(d);
    const Bytes packet(d->payload.begin(), d->payload.end());
    // A forged copy from a host the call knows nothing of is not taken, and latches nothing.
    const SocketAddress stranger = *SocketAddress::parse("203.0.113.5:5002");
    EXPECT_FALSE(receive_text(call.pair.b(), packet, stranger, call.pair.now()));
    EXPECT_FALSE(call.pair.b().text->latched);
    EXPECT_TRUE(events_of<MediaEvent::TextReceived>(call.pair.b()).empty());
    // From the audio peer's host, another port: taken and latched.
    const SocketAddress moved = media_address(1, 4444);
    EXPECT_TRUE(receive_text(call.pair.b(), packet, moved, call.pair.now()));
    EXPECT_EQ(call.pair.b().text->latched, moved);
    const auto texts = events_of<MediaEvent::TextReceived>(call.pair.b());
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].text, "hello");
    EXPECT_EQ(texts[0].missing, 0u);
    // The same datagram again: taken, nothing new.
    EXPECT_TRUE(receive_text(call.pair.b(), packet, moved, call.pair.now()));
    EXPECT_EQ(events_of<MediaEvent::TextReceived>(call.pair.b()).size(), 1u);
    // Once latched, the described address itself is another source.
    EXPECT_FALSE(receive_text(call.pair.b(), packet, text_address(1), call.pair.now()));
    // B's text now goes to the latched source.
    ASSERT_TRUE(send_text(call.pair.b(), as_bytes(std::string_view("x"))));
    auto reply = poll_text(call.pair.b(), call.pair.now());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->destination, moved);
    // A renegotiation that moves the far end's text forgets the latch.
    TextDescription elsewhere = text_to(1);
    elsewhere.remote = media_address(7, 6000);
    configure_text(call.pair.b(), elsewhere, call.pair.now());
    EXPECT_FALSE(call.pair.b().text->latched);
    // Audio RTP fed as text is not taken.
    auto audio = capture(call.pair.a(), Samples(160, 0), call.pair.now());
    ASSERT_TRUE(audio && *audio);
    const Bytes audio_bytes((*audio)->payload.begin(), (*audio)->payload.end());
    EXPECT_FALSE(receive_text(call.pair.b(), audio_bytes, media_address(7, 6000), call.pair.now()));
}

TEST(CallMediaText, QueueBoundIsWholeOrNothing) {
    TextCall call;
    CallMedia& a = call.pair.a();
    ASSERT_TRUE(send_text(a, as_bytes(std::string(4000, 'x'))));
    auto full = send_text(a, as_bytes(std::string(100, 'y')));
    ASSERT_FALSE(full);
    ASSERT_TRUE(full.error().holds<CallMediaError::TextBufferFull>());
    EXPECT_EQ(full.error().get<CallMediaError::TextBufferFull>()->room, 96u);
    EXPECT_EQ(a.text->sender.queue.size(), 4000u);
    EXPECT_TRUE(send_text(a, as_bytes(std::string(96, 'y'))));
    // A CR ending one text and an LF starting the next make one line separator.
    TextCall lines;
    ASSERT_TRUE(send_text(lines.pair.a(), as_bytes(std::string_view("a\r"))));
    ASSERT_TRUE(send_text(lines.pair.a(), as_bytes(std::string_view("\nb"))));
    EXPECT_EQ(std::u32string(lines.pair.a().text->sender.queue.begin(), lines.pair.a().text->sender.queue.end()),
              U"a\u2028b");
}

TEST(CallMediaText, WithoutAStreamOrMayNotSend) {
    MediaPair pair(PairOptions{});
    EXPECT_TRUE(send_text(pair.a(), as_bytes(std::string_view("x"))).error().holds<CallMediaError::NoText>());
    EXPECT_FALSE(poll_text(pair.a(), pair.now()));
    EXPECT_FALSE(receive_text(pair.a(), Bytes{0x80, 98, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, text_address(2), pair.now()));
    // RED numbered as T.140: no stream, and the application learns it by a Failed event.
    TextDescription bad = text_to(2);
    bad.send.red = bad.send.t140;
    configure_text(pair.a(), bad, pair.now());
    EXPECT_FALSE(pair.a().text);
    const auto failed = events_of<MediaEvent::Failed>(pair.a());
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_TRUE(failed[0].error.holds<CallMediaError::NoText>());
    // Receive only: nothing to send, the characters wait.
    TextDescription listen = text_to(2);
    listen.direction = Direction::RecvOnly;
    configure_text(pair.a(), listen, pair.now());
    ASSERT_TRUE(pair.a().text);
    ASSERT_TRUE(send_text(pair.a(), as_bytes(std::string_view("wait"))));
    EXPECT_FALSE(poll_text(pair.a(), pair.now()));
    EXPECT_EQ(pair.a().text->sender.queue.size(), 4u);
    configure_text(pair.a(), std::nullopt, pair.now());
    EXPECT_FALSE(pair.a().text);
}


// ---- consent beeps ----

TEST(CallMediaConsent, ChecksInOrderAndARefusalChangesNothing) {
    struct Case {
        const char* name;
        std::uint32_t hz;
        std::int32_t dbm0;
        std::int64_t length_ns;
        std::int64_t interval_ns;
        std::string_view reason;  // empty: accepted
    };
    const std::int64_t ms = 1'000'000;
    const Case cases[] = {
        {"edges", 3400, -3, 200 * ms, 15000 * ms, {}},
        {"frequency", 3401, -3, 200 * ms, 15000 * ms, engine::consent_reason::kFrequency},
        {"level", 1400, -2, 200 * ms, 15000 * ms, engine::consent_reason::kLevel},
        {"frequency wins", 299, -41, 200 * ms, 15000 * ms, engine::consent_reason::kFrequency},
        {"two seconds", 1400, -18, 2000 * ms, 15000 * ms, {}},
        {"over two seconds", 1400, -18, 2000 * ms + 1, 15000 * ms, engine::consent_reason::kLength},
        {"under 50 ms", 1400, -18, 49 * ms, 15000 * ms, engine::consent_reason::kLength},
        {"interval equal", 1400, -18, 200 * ms, 200 * ms, engine::consent_reason::kInterval},
        {"ten minutes", 1400, -18, 200 * ms, 600000 * ms, {}},
        {"over ten minutes", 1400, -18, 200 * ms, 600000 * ms + 1, engine::consent_reason::kInterval},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConsentToneSettings s;
        s.frequency_hz = c.hz;
        s.level_dbm0 = c.dbm0;
        s.length = Duration::from_nanos(c.length_ns);
        s.interval = Duration::from_nanos(c.interval_ns);
        MediaPair pair(PairOptions{});
        start_consent_beeps(pair.a());
        auto r = apply_consent_tone(pair.a(), s);
        if (c.reason.empty()) {
            EXPECT_TRUE(r);
            EXPECT_EQ(pair.a().consent.settings.frequency_hz, c.hz);
        } else {
            ASSERT_FALSE(r);
            ASSERT_TRUE(r.error().holds<CallMediaError::ConsentTone>());
            EXPECT_EQ(r.error().get<CallMediaError::ConsentTone>()->reason, c.reason);
            // Refused whole: the settings and the running beep are those from before.
            EXPECT_EQ(pair.a().consent.settings.frequency_hz, 1400u);
            EXPECT_TRUE(pair.a().consent.sent);
        }
    }
    // A tone that is off is never checked.
    ConsentToneSettings off;
    off.length = std::nullopt;
    off.frequency_hz = 0;
    EXPECT_TRUE(check_consent_tone(off));
}

// The default beep, 1400 Hz at -18 dBm0 for 200 ms every 15 s, as the far end hears it.
TEST(CallMediaConsent, FarEndHearsTheBeepEveryFifteenSeconds) {
    MediaPair pair(PairOptions{});
    start_consent_beeps(pair.a());
    Samples heard;
    const Samples silence(160, 0);
    for (int f = 0; f < 16 * 50; ++f) pair.frame(silence, silence, &heard, nullptr);
    // Find where the first beep starts at B (after the jitter buffer's delay).
    std::size_t start = 0;
    while (start < heard.size() && std::abs(heard[start]) < 500) ++start;
    ASSERT_LT(start, 8000u);
    const auto span = [&](std::size_t from, std::size_t count) {
        return Samples(heard.begin() + static_cast<std::ptrdiff_t>(from),
                       heard.begin() + static_cast<std::ptrdiff_t>(from + count));
    };
    for (const std::size_t beep : {start, start + 15 * 8000}) {
        ASSERT_LE(beep + 1600, heard.size());
        const Samples on = span(beep + 80, 1440);  // well inside the 200 ms
        EXPECT_NEAR(rms_dbfs(on, 0), -18.0 - 3.14, 1.0);
        EXPECT_NEAR(crossing_frequency(on, 0, 8000), 1400.0, 10.0);
    }
    // Silence between the beeps, and the beep lasts 200 ms.
    EXPECT_LT(rms_dbfs(span(start + 1600 + 160, 8000), 0), -60.0);
    // (up to a frame short of the next, which the far end's playout may move)
    EXPECT_LT(rms_dbfs(span(start + 14 * 8000, 7200), 0), -60.0);
    stop_consent_beeps(pair.a());
    Samples after;
    for (int f = 0; f < 15 * 50; ++f) pair.frame(silence, silence, &after, nullptr);
    EXPECT_LT(rms_dbfs(after, 800), -60.0);
}

}  // namespace
}  // namespace brenvo::call_media::test
