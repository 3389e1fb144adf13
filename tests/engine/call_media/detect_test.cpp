// In-band detection on what a call's media receives: digits played as tones
// (spandsp's and this library's own) heard at the far end, a key that came as
// an event and as tones reported once, progress cadences made by sox, who
// answered and a beep, and the consent beep this end hears kept out of the
// recording.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/call_media/call_media.h"
#include "engine/session/inband.h"
#include "media/resample.h"
#include "media_pair.h"
#include "temp_path.h"
#include "spandsp_dtmf.h"

namespace brenvo::call_media::test {
namespace {

using Digit = engine::MediaEventKinds::DigitReceived;
using Progress = engine::MediaEventKinds::Progress;

PairOptions options(media::CodecKind codec, bool events) {
    PairOptions o;
    o.codec = codec;
    if (!events) o.events = std::nullopt;
    return o;
}

// The digits B reported from the given source, in order.
std::string heard(CallMedia& m, engine::DigitSource source) {
    std::string out;
    for (const auto& d : events_of<Digit>(m)) {
        if (d.source == source) out.push_back(d.digit);
    }
    return out;
}

// Sends 8000 Hz audio from A to B frame by frame after 200 ms of silence (the
// far end's playout buffer fills first), resampled to A's codec rate when it
// runs faster, then a second of silence.
void play_a_to_b(MediaPair& pair, const Samples& audio8k) {
    const std::size_t n = frame_at_app_rate(pair.a()).first;
    Samples audio(1600, 0);
    audio.insert(audio.end(), audio8k.begin(), audio8k.end());
    audio.resize((audio.size() + 159) / 160 * 160 + 8000, 0);
    Samples at_rate = audio;
    if (n != 160) {
        auto up = media::resample::create_sized(8000, static_cast<std::uint32_t>(n * 50), audio.size());
        ASSERT_TRUE(up);
        at_rate.assign(audio.size() * (n / 160), 0);
        media::resample::process_fixed(*up, audio, at_rate);
    }
    const Samples silence(n, 0);
    for (std::size_t at = 0; at + n <= at_rate.size(); at += n) {
        pair.frame(Samples(at_rate.begin() + static_cast<std::ptrdiff_t>(at),
                           at_rate.begin() + static_cast<std::ptrdiff_t>(at + n)),
                   silence, nullptr, nullptr);
    }
}

Samples read_raw(const std::string& path) {
    Samples out;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return out;
    std::int16_t block[512];
    for (std::size_t n; (n = std::fread(block, 2, 512, f)) > 0;) out.insert(out.end(), block, block + n);
    std::fclose(f);
    return out;
}

// 8000 Hz audio made by sox from a synth effect chain; empty without sox.
Samples sox(const std::string& effects) {
    const std::string path = brenvo::test::temp_path("detect_sox.raw");
    const std::string command =
        "sox -n -r 8000 -b 16 -c 1 -e signed-integer -t raw " + path + " " + effects + " 2>/dev/null";
    if (std::system(command.c_str()) != 0) return {};
    Samples s = read_raw(path);
    std::remove(path.c_str());
    return s;
}

// espeak-ng's voice saying `text`, at 8000 Hz; empty without espeak-ng or sox.
Samples espeak(const std::string& text) {
    const std::string wav = brenvo::test::temp_path("detect_espeak.wav");
    const std::string raw = brenvo::test::temp_path("detect_espeak.raw");
    const std::string command = "espeak-ng -w " + wav + " \"" + text + "\" 2>/dev/null && sox " + wav +
                                " -r 8000 -b 16 -c 1 -e signed-integer -t raw " + raw + " 2>/dev/null";
    Samples s;
    if (std::system(command.c_str()) == 0) s = read_raw(raw);
    std::remove(wav.c_str());
    std::remove(raw.c_str());
    return s;
}

TEST(InbandDigits, SpandspTonesHeardThroughTheCall) {
    if (!brenvo::test::kHaveSpandsp) GTEST_SKIP() << "spandsp is not installed";
    const std::string keys = "0123456789*#ABCD";
    // G.722 is analysed at its own 16 kHz, Opus through the 48 to 16 kHz resampler.
    for (const auto codec :
         {media::CodecKind::Pcmu, media::CodecKind::Pcma, media::CodecKind::G722, media::CodecKind::Opus}) {
        MediaPair pair(options(codec, false));
        play_a_to_b(pair, brenvo::test::spandsp_tones(keys));
        EXPECT_EQ(heard(pair.b(), engine::DigitSource::InBand), keys) << static_cast<int>(codec);
        for (const auto& d : events_of<Digit>(pair.b())) {
            ASSERT_TRUE(d.held);
            // spandsp holds each key 50 ms.
            EXPECT_GE(d.held->millis(), 30) << d.digit;
            EXPECT_LE(d.held->millis(), 80) << d.digit;
        }
    }
}

TEST(InbandDigits, OurTonesAndEventsEachReportedOnce) {
    // Events agreed and detection always on: the events arrive as events, the
    // tones as in-band digits, and nothing twice.
    MediaPair pair(options(media::CodecKind::Pcmu, true));
    set_dtmf_mode(pair.b(), kDigitsAlways);
    ASSERT_TRUE(pair.b().inband.dtmf);
    ASSERT_TRUE(send_dtmf(pair.a(), "12", Duration::from_millis(100)));
    play_a_to_b(pair, Samples(8000, 0));
    ASSERT_TRUE(queue_digits(pair.a(), "4#7", Duration::from_millis(80)));
    play_a_to_b(pair, Samples(8000, 0));
    EXPECT_EQ(heard(pair.b(), engine::DigitSource::Rtp), "12");
    EXPECT_EQ(heard(pair.b(), engine::DigitSource::InBand), "4#7");
}

TEST(InbandDigits, ModeAndNegotiationDecideTheDetector) {
    struct Case {
        bool events;
        std::uint8_t mode;
        bool detector;
    } cases[] = {
        {true, kDigitsWithoutEvents, false}, {true, kDigitsAlways, true},  {false, kDigitsWithoutEvents, true},
        {false, kDigitsNever, false},        {true, kDigitsNever, false},  {false, kDigitsAlways, true},
    };
    for (const auto& c : cases) {
        MediaPair pair(options(media::CodecKind::Pcmu, c.events));
        set_dtmf_mode(pair.b(), c.mode);
        EXPECT_EQ(pair.b().inband.dtmf.has_value(), c.detector) << c.events << " " << int(c.mode);
    }
    // Switched off mid-call: tones are no longer heard.
    MediaPair pair(options(media::CodecKind::Pcmu, false));
    set_dtmf_mode(pair.b(), kDigitsNever);
    ASSERT_TRUE(queue_digits(pair.a(), "5", Duration::from_millis(100)));
    play_a_to_b(pair, Samples(1600, 0));
    EXPECT_EQ(heard(pair.b(), engine::DigitSource::InBand), "");
}

TEST(InbandDigits, KeyAlreadyReportedAsEventIsDropped) {
    struct Case {
        double start, end;  // seconds of the in-band detection
        bool kept;
    } cases[] = {{1.150, 1.250, false}, {1.170, 1.270, true}, {0.850, 0.950, false}, {0.700, 0.830, true}};
    for (const auto& c : cases) {
        InbandAnalysers in;
        in.rate = 8000;
        in.base = Instant::from_nanos(0);
        in.recent_events.push_back(EventDigit{Instant::from_millis(1000), Instant::from_millis(1100), '5'});
        report_inband_digit(in, 5, c.start * 8000, c.end * 8000);
        EXPECT_EQ(in.pending.size(), c.kept ? 1u : 0u) << c.start;
        // Another key at the same time is always kept.
        report_inband_digit(in, 6, c.start * 8000, c.end * 8000);
        EXPECT_EQ(in.pending.size(), c.kept ? 2u : 1u) << c.start;
    }
}

TEST(InbandDigits, RateChangeKeepsTheClock) {
    MediaPair pair(options(media::CodecKind::Pcmu, false));
    CallMedia& b = pair.b();
    configure_inband(b, 8000, false);
    const Instant start = b.inband.base;
    std::vector<std::int16_t> frame(160, 0);
    for (int i = 0; i < 50; ++i) analyse_received(b, frame);  // one second
    configure_inband(b, 48000, false);
    EXPECT_EQ(b.inband.rate, 16000u);
    EXPECT_EQ(b.inband.consumed, 0u);
    EXPECT_EQ(b.inband.base, start.saturating_add(Duration::from_secs(1)));
    ASSERT_TRUE(b.inband.dtmf);
    EXPECT_EQ(b.inband.dtmf->detector.bank.rate, 16000u);
    std::vector<std::int16_t> wide(960, 0);
    for (int i = 0; i < 50; ++i) analyse_received(b, wide);
    EXPECT_EQ(analysis_instant(b.inband, static_cast<double>(b.inband.consumed)),
              start.saturating_add(Duration::from_secs(2)));
}

ProgressConfig tones_only(media::ToneRegion region) {
    ProgressConfig c;
    c.region = region;
    return c;
}

void install(CallMedia& m, const ProgressConfig& c) {
    configure_inband(m, codec_rate(m.codec), m.events_agreed);
    m.inband.progress = new_progress_detector(m.inband, c);
}

TEST(ProgressDetection, SoxCadencesThroughTheCall) {
    struct Case {
        const char* name;
        media::ToneRegion region;
        std::string effects;
        std::uint8_t tone;  // 2 ringback, 3 busy
    } cases[] = {
        {"europe busy", media::ToneRegion::Europe, "synth 0.5 sine 425 vol 0.1 pad 0 0.5 repeat 3", 3},
        {"europe ringback", media::ToneRegion::Europe, "synth 1 sine 425 vol 0.1 pad 0 4 repeat 2", 2},
        {"north america busy", media::ToneRegion::NorthAmerica,
         "synth 0.5 sine 480 sine 620 remix 1,2 vol 0.1 pad 0 0.5 repeat 3", 3},
        {"north america ringback", media::ToneRegion::NorthAmerica,
         "synth 2 sine 440 sine 480 remix 1,2 vol 0.1 pad 0 4 repeat 2", 2},
    };
    for (const auto& c : cases) {
        const Samples audio = sox(c.effects);
        if (audio.empty()) GTEST_SKIP() << "sox is not installed";
        MediaPair pair(options(media::CodecKind::Pcmu, false));
        install(pair.b(), tones_only(c.region));
        const Instant began = pair.b().inband.base;
        play_a_to_b(pair, audio);
        const auto found = events_of<Progress>(pair.b());
        ASSERT_FALSE(found.empty()) << c.name;
        EXPECT_EQ(found.front().what, engine::ProgressWhat::Tone) << c.name;
        EXPECT_EQ(found.front().tone, c.tone) << c.name;
        // The first burst starts with the audio, after the lead-in (one frame of transit).
        EXPECT_NEAR(static_cast<double>(found.front().at.duration_since(began).millis()), 260, 60) << c.name;
        for (const auto& p : found) EXPECT_EQ(p.tone, c.tone) << c.name;
    }
}

TEST(ProgressDetection, SilenceIsNotSureAndABeepIsMeasured) {
    {
        MediaPair pair(options(media::CodecKind::Pcmu, false));
        ProgressConfig c;
        c.answering_machine = media::AmdSettings{};
        install(pair.b(), c);
        play_a_to_b(pair, Samples(8000 * 4, 0));
        const auto found = events_of<Progress>(pair.b());
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].what, engine::ProgressWhat::AnsweredBy);
        EXPECT_EQ(found[0].verdict, 3);  // not sure
        EXPECT_EQ(found[0].reason, 4);   // initial silence
    }
    const Samples beep = sox("synth 0.5 sine 1000 vol 0.3 pad 1 1");
    if (beep.empty()) GTEST_SKIP() << "sox is not installed";
    MediaPair pair(options(media::CodecKind::Pcmu, false));
    ProgressConfig c;
    c.beep = media::BeepSettings{};
    install(pair.b(), c);
    const Instant began = pair.b().inband.base;
    play_a_to_b(pair, beep);
    const auto found = events_of<Progress>(pair.b());
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].what, engine::ProgressWhat::Beep);
    EXPECT_NEAR(found[0].frequency_hz, 1000, 10);
    EXPECT_NEAR(static_cast<double>(found[0].length.millis()), 500, 30);
    EXPECT_NEAR(static_cast<double>(found[0].at.duration_since(began).millis()), 1260, 60);
}

TEST(ProgressDetection, SitThroughNarrowAndWideCalls) {
    // The three rising segments of a special information tone, 330 ms each, then silence.
    const Samples sit = sox("synth 0.33 sine 985.2 : synth 0.33 sine 1370.6 : synth 0.33 sine 1776.7 : "
                            "synth 0.5 sine 0 vol 0.2");
    if (sit.empty()) GTEST_SKIP() << "sox is not installed";
    for (const auto codec : {media::CodecKind::Pcmu, media::CodecKind::G722, media::CodecKind::Opus}) {
        MediaPair pair(options(codec, false));
        install(pair.b(), tones_only(media::ToneRegion::Europe));
        const Instant began = pair.b().inband.base;
        play_a_to_b(pair, sit);
        const auto found = events_of<Progress>(pair.b());
        ASSERT_EQ(found.size(), 1u) << static_cast<int>(codec);
        EXPECT_EQ(found[0].what, engine::ProgressWhat::SpecialInformation);
        const double hz[] = {985.2, 1370.6, 1776.7};
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_NEAR(found[0].sit_hz[i], hz[i], 4) << i << " " << static_cast<int>(codec);
            EXPECT_NEAR(static_cast<double>(found[0].sit_length[i].millis()), 330, 20) << i;
        }
        // The first segment starts with the audio, after the lead-in (and the codec's delay).
        EXPECT_NEAR(static_cast<double>(found[0].at.duration_since(began).millis()), 260, 60);
    }
}

TEST(ProgressDetection, AnsweringMachineListensFromTheAnswer) {
    struct Case {
        const char* name;
        std::string greeting;
        std::uint8_t verdict;  // 1 human, 2 machine
        bool beep;
    } cases[] = {
        {"short hello", "Hello?", 1, false},
        {"voicemail greeting then a beep",
         "Hello, you have reached the voicemail of John Smith. I am not available right now, please leave "
         "your name, your number and a short message after the tone, and I will call you back.",
         2, true},
    };
    const Samples beep = sox("synth 0.5 sine 1000 vol 0.3 pad 0 1");
    for (const auto& c : cases) {
        const Samples greeting = espeak(c.greeting);
        if (greeting.empty() || beep.empty()) GTEST_SKIP() << "espeak-ng or sox is not installed";
        MediaPair pair(options(media::CodecKind::Pcmu, false));
        ProgressConfig config;
        config.answering_machine = media::AmdSettings{};
        config.beep = media::BeepSettings{};
        install(pair.b(), config);
        // Over four seconds of silent early media before the answer, longer than
        // the initial silence allowed: the detector running since the install
        // has judged that already; the answer starts a fresh one.
        play_a_to_b(pair, Samples(8000 * 3, 0));
        pair.b().outbox.clear();
        progress_answered(pair.b());
        ASSERT_TRUE(pair.b().inband.progress->answered);
        const Instant answer = *pair.b().inband.progress->answered;
        Samples after = greeting;
        after.insert(after.end(), 8000, 0);
        if (c.beep) after.insert(after.end(), beep.begin(), beep.end());
        after.insert(after.end(), 8000 * 5, 0);
        play_a_to_b(pair, after);
        const auto found = events_of<Progress>(pair.b());
        ASSERT_FALSE(found.empty()) << c.name;
        EXPECT_EQ(found[0].what, engine::ProgressWhat::AnsweredBy) << c.name;
        EXPECT_EQ(found[0].verdict, c.verdict) << c.name << " reason " << int(found[0].reason);
        EXPECT_GT(found[0].at, answer) << c.name;
        // A greeting of several words, never the silence before the answer.
        EXPECT_LT(found[0].initial_silence.millis(), 1000) << c.name;
        ASSERT_EQ(found.size(), c.beep ? 2u : 1u) << c.name;
        if (c.beep) {
            EXPECT_EQ(found[1].what, engine::ProgressWhat::Beep);
            EXPECT_NEAR(found[1].frequency_hz, 1000, 10);
            EXPECT_NEAR(static_cast<double>(found[1].length.millis()), 500, 30);
        }
    }
}

// A 300 ms beep at 1000 Hz after 200 ms of silence, sent frame by frame from
// A to B, then silence. Each step notes how many frames B's detector has
// analysed and the progress events B has reported so far.
struct DelayedRun {
    std::vector<std::uint64_t> analysed;  // after each step
    std::vector<std::size_t> reported;    // progress events after each step
    std::vector<Progress> events;
};

DelayedRun run_beep_through_line(std::uint32_t delay_frames, std::optional<std::size_t> stop_after = std::nullopt) {
    MediaPair pair(options(media::CodecKind::Pcmu, false));
    ProgressConfig c;
    c.beep = media::BeepSettings{};
    c.result_delay_frames = delay_frames;
    install(pair.b(), c);
    const std::uint64_t from = pair.b().inband.consumed;
    DelayedRun run;
    const Samples silence(160, 0);
    for (std::size_t step = 0; step < 100; ++step) {
        const bool beeping = step >= 10 && step < 25;
        pair.frame(beeping ? tone(8000, 1000, -12, 160, step * 160) : silence, silence, nullptr, nullptr);
        if (stop_after && step == *stop_after) engine::session::set_progress_detector(pair.b(), std::nullopt);
        run.analysed.push_back((pair.b().inband.consumed - from) / 160);
        run.reported.push_back(events_of<Progress>(pair.b()).size());
    }
    run.events = events_of<Progress>(pair.b());
    return run;
}

// The step at which the first progress event was reported.
std::optional<std::size_t> first_report(const DelayedRun& run) {
    for (std::size_t i = 0; i < run.reported.size(); ++i) {
        if (run.reported[i] > 0) return i;
    }
    return std::nullopt;
}

TEST(ProgressDetection, ResultsWaitInTheDelayLine) {
    // Without a delay the beep is reported in the frame that ends it.
    const DelayedRun direct = run_beep_through_line(0);
    ASSERT_EQ(direct.events.size(), 1u);
    ASSERT_EQ(direct.events[0].what, engine::ProgressWhat::Beep);
    const auto at = first_report(direct);
    ASSERT_TRUE(at);
    const std::uint64_t heard_in = direct.analysed[*at];
    struct Case {
        std::uint32_t delay;
        std::uint64_t reported_in;  // the analysed frame in which the beep is reported
    } cases[] = {
        // The line is full by the time the beep ends: the beep is handed to the
        // frame that leaves, so it is not held back.
        {1, heard_in},
        // Still filling: nothing leaves before the 61st frame, and the beep with it.
        {60, 61},
    };
    ASSERT_LT(heard_in, 61u) << "the beep must end while a 60-frame line fills";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.delay);
        const DelayedRun run = run_beep_through_line(c.delay);
        const auto when = first_report(run);
        ASSERT_TRUE(when);
        EXPECT_EQ(run.analysed[*when], c.reported_in);
        // The same beep, timed where it sounded, and once.
        ASSERT_EQ(run.events.size(), 1u);
        EXPECT_EQ(run.events[0], direct.events[0]);
    }
    // Detection stopped while the beep waits in the line: it is reported then, not lost.
    const std::size_t stop = *at + 5;
    const DelayedRun stopped = run_beep_through_line(60, stop);
    ASSERT_LT(stopped.analysed[stop], 61u);
    EXPECT_EQ(first_report(stopped), stop);
    ASSERT_EQ(stopped.events.size(), 1u);
    EXPECT_EQ(stopped.events[0], direct.events[0]);
}

TEST(ProgressDetection, AWaitingVerdictGivesWayToAStrongerOne) {
    // Silent early media draws a not-sure verdict; after the answer the
    // greeting draws a machine verdict. Reported at once, both are heard; with
    // the line still holding the first when the second comes, only the
    // machine verdict is reported, timed as it was without the line.
    const Samples greeting = espeak(
        "Hello, you have reached the voicemail of John Smith. I am not available right now, please leave "
        "your name, your number and a short message after the tone.");
    if (greeting.empty()) GTEST_SKIP() << "espeak-ng or sox is not installed";
    auto verdicts = [&](std::uint32_t delay) {
        MediaPair pair(options(media::CodecKind::Pcmu, false));
        ProgressConfig config;
        config.answering_machine = media::AmdSettings{};
        config.result_delay_frames = delay;
        install(pair.b(), config);
        play_a_to_b(pair, Samples(8000 * 3, 0));
        progress_answered(pair.b());
        Samples after = greeting;
        after.insert(after.end(), 8000 * 5, 0);
        play_a_to_b(pair, after);
        drain_progress_results(pair.b());
        return events_of<Progress>(pair.b());
    };
    const auto direct = verdicts(0);
    ASSERT_EQ(direct.size(), 2u);
    EXPECT_EQ(direct[0].verdict, 3);  // not sure
    EXPECT_EQ(direct[1].verdict, 2);  // machine
    // 450 frames are 9 s: the line is still filling when the greeting is judged.
    const auto delayed = verdicts(450);
    ASSERT_EQ(delayed.size(), 1u);
    EXPECT_EQ(delayed[0], direct[1]);
}

// Records what the recording tap is handed, per side.
class TapRecorder : public FrameRecorder {
public:
    Samples sent, received;
    Result<void, CallMediaError> push(bool is_sent, std::span<const std::int16_t> samples) override {
        (is_sent ? sent : received).insert((is_sent ? sent : received).end(), samples.begin(), samples.end());
        return {};
    }
    Duration written() const override { return Duration::zero(); }
};

TEST(ConsentBeep, HeardLocallyButNotRecorded) {
    for (const bool local : {true, false}) {
        MediaPair pair(options(media::CodecKind::Pcmu, false));
        auto recorder = std::make_unique<TapRecorder>();
        TapRecorder* tap = recorder.get();
        pair.b().recorder = std::move(recorder);
        ConsentToneSettings s;
        s.local = local;
        s.interval = Duration::from_secs(1);
        ASSERT_TRUE(apply_consent_tone(pair.b(), s));
        Samples heard;
        const Samples silence(160, 0);
        for (int f = 0; f < 25; ++f) pair.frame(silence, silence, &heard, nullptr);
        // The far end sent silence: the recording's received side stays silent.
        EXPECT_LT(rms_dbfs(tap->received, 0), -80);
        if (local) {
            // 200 ms of 1400 Hz at -18 dBm0 (about -21 dBFS) at the start of each second.
            const Samples first(heard.begin(), heard.begin() + 1600);
            EXPECT_NEAR(crossing_frequency(first, 0, 8000), 1400, 15);
            EXPECT_NEAR(rms_dbfs(first, 0), -21.2, 1.0);
            EXPECT_LT(rms_dbfs(Samples(heard.begin() + 1700, heard.end()), 0), -80);
        } else {
            EXPECT_LT(rms_dbfs(heard, 0), -80);
        }
    }
}

TEST(ConsentBeep, SentBeepHeardAtTheFarEndWhileRecording) {
    // A records and plays the beep to B; without a recording nothing is sent.
    for (const bool recording : {true, false}) {
        MediaPair pair(options(media::CodecKind::Pcmu, false));
        TapRecorder* tap = nullptr;
        if (recording) {
            auto recorder = std::make_unique<TapRecorder>();
            tap = recorder.get();
            pair.a().recorder = std::move(recorder);
        }
        ConsentToneSettings s;
        s.local = false;
        s.interval = Duration::from_secs(1);
        ASSERT_TRUE(apply_consent_tone(pair.a(), s));
        Samples heard, heard_at_a;
        const Samples silence(160, 0);
        for (int f = 0; f < 60; ++f) pair.frame(silence, silence, &heard, &heard_at_a);
        // This end asked for no local beep: A hears nothing either way.
        EXPECT_LT(rms_dbfs(heard_at_a, 0), -80) << recording;
        if (!recording) {
            EXPECT_LT(rms_dbfs(heard, 0), -80);
            continue;
        }
        // The first beep reaches B after the transit and B's playout delay.
        std::size_t start = 0;
        while (start < heard.size() && std::abs(heard[start]) < 500) ++start;
        ASSERT_LT(start + 1600, heard.size());
        const Samples beep(heard.begin() + static_cast<std::ptrdiff_t>(start),
                           heard.begin() + static_cast<std::ptrdiff_t>(start + 1440));
        EXPECT_NEAR(crossing_frequency(beep, 0, 8000), 1400, 15);
        EXPECT_NEAR(rms_dbfs(beep, 0), -21.2, 1.5);
        // 200 ms long, then quiet until the next one a second after the first.
        const Samples after(heard.begin() + static_cast<std::ptrdiff_t>(start + 1700),
                            heard.begin() + static_cast<std::ptrdiff_t>(std::min(start + 7800, heard.size())));
        EXPECT_LT(rms_dbfs(after, 0), -60);
        const Samples next(heard.begin() + static_cast<std::ptrdiff_t>(std::min(start + 8000, heard.size())),
                           heard.begin() + static_cast<std::ptrdiff_t>(std::min(start + 9400, heard.size())));
        EXPECT_NEAR(crossing_frequency(next, 0, 8000), 1400, 15);
        // The recording's sent side holds what B was sent: the beep.
        ASSERT_NE(tap, nullptr);
        EXPECT_GT(rms_dbfs(tap->sent, 0), -40);
    }
}

}  // namespace
}  // namespace brenvo::call_media::test
