// Silence decisions with their noise floor, the answering-machine verdicts
// over synthetic greetings, and the beep detector's tone blocks.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

#include "../test_signals.h"
#include "amd_driver.h"
#include "media/inband/amd.h"
#include "media/inband/beep.h"

namespace brenvo::media {
namespace {

// A frame of one repeated value has mean energy v * v and no sign changes, so the expected floors
// below can be worked out by hand: 100 gives 10000.
std::vector<std::int16_t> constant(std::int16_t v, std::size_t n = 80) { return std::vector<std::int16_t>(n, v); }

// The hang counts samples and runs down by one 80-sample frame at a time. A zero frame is expected
// to be silent once 80 or fewer are left: from 200 the frames meet 200, 120 and 40, so the third
// is the first silent one.
TEST(SilenceDecision, HangAfterLoudFrame) {
    struct Case {
        std::uint32_t hang;
        std::vector<bool> zeros_silent;  // decisions for the zero frames after one loud frame
    };
    const Case cases[] = {
        {0, {true, true, true}},
        {80, {true, true, true}},
        {160, {false, true, true}},
        {200, {false, false, true, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hang);
        SilenceDetector d;
        d.hang_length = c.hang;
        EXPECT_FALSE(dsp::silence_decision(d, constant(3000)));
        // The loud frame loads the full hang; the zero frames then use it up.
        EXPECT_EQ(d.hang, c.hang);
        const std::int64_t loud_floor = d.floor;
        for (std::size_t i = 0; i < c.zeros_silent.size(); ++i) {
            // Taken before the call, because the decision itself runs the hang down and the floor
            // check depends on what the frame found.
            const auto before = d.hang;
            EXPECT_EQ(dsp::silence_decision(d, constant(0)), c.zeros_silent[i]) << i;
            // The floor waits until the hang has run out.
            if (before > 80) {
                EXPECT_EQ(d.floor, loud_floor) << i;
            }
        }
    }
}

TEST(SilenceDecision, FloorFallsFastRisesSlowly) {
    SilenceDetector d;
    EXPECT_FALSE(dsp::silence_decision(d, constant(100)));  // first frame: speech-like, floor = E
    EXPECT_EQ(d.floor, 10000);
    EXPECT_TRUE(dsp::silence_decision(d, constant(0)));
    // The floor falls by an eighth of its distance to the frame's energy: 10000 / 8 = 1250.
    EXPECT_EQ(d.floor, 10000 - 1250);
    EXPECT_TRUE(dsp::silence_decision(d, constant(0)));
    // 8750 / 8 = 1093.75, cut to 1093, which leaves 7657.
    EXPECT_EQ(d.floor, 8750 - 1093);  // truncated toward zero
    // Louder noise (under 1.5 times the floor, no sign changes) pulls it up by 1/32.
    EXPECT_TRUE(dsp::silence_decision(d, constant(100)));  // E = 10000
    // 2343 / 32 is cut to 73, so the floor becomes 7730. The frame still counts as silence because
    // 10000 is below 1.5 * 7657.
    EXPECT_EQ(d.floor, 7657 + (10000 - 7657) / 32);
    // At least one unit, never below 25.
    SilenceDetector q;
    EXPECT_TRUE(dsp::silence_decision(q, constant(5)));  // first frame: E = 25, quiet
    EXPECT_EQ(q.floor, 25);
    EXPECT_TRUE(dsp::silence_decision(q, constant(6)));  // E = 36: rises by (36 - 25) / 32 -> 1
    EXPECT_EQ(q.floor, 26);
    EXPECT_TRUE(dsp::silence_decision(q, constant(0)));
    // An eighth of 26 is 3, which would give 23; the lower limit holds the floor at 25.
    EXPECT_EQ(q.floor, 25);
    // Too short to judge: not silence, nothing changes.
    EXPECT_FALSE(dsp::silence_decision(q, constant(0, 1)));
    EXPECT_EQ(q.floor, 25);
}

// Sign changes make a frame only a little louder than the floor speech-like.
TEST(SilenceDecision, ZeroCrossings) {
    SilenceDetector d;
    ASSERT_FALSE(dsp::silence_decision(d, constant(10)));  // first frame: floor 100
    std::vector<std::int16_t> alternating(80);
    // With 79 crossings 8z is 632, far over 3(n-1) = 237, so the frame is speech-like although 121
    // is under 1.5 times the floor of 100.
    for (std::size_t i = 0; i < 80; ++i) alternating[i] = i % 2 ? 11 : -11;  // E = 121 > floor, 79 crossings
    EXPECT_FALSE(dsp::silence_decision(d, alternating));
    EXPECT_TRUE(dsp::silence_decision(d, constant(11)));  // the same energy without crossings
    // A fresh detector puts the floor back at 100, so the frames judged before cannot affect this
    // one.
    SilenceDetector e;
    ASSERT_FALSE(dsp::silence_decision(e, constant(10)));
    // Runs of four equal samples make 20 runs and 19 crossings: 8 * 19 = 152 is under 237.
    for (std::size_t i = 0; i < 80; ++i) alternating[i] = (i / 4) % 2 ? 11 : -11;  // 19 crossings: 8z < 3(n-1)
    EXPECT_TRUE(dsp::silence_decision(e, alternating));
}

// Builds a test signal by appending sections, each call returning the object so that calls chain.
// The generator has a fixed seed and carries on from section to section, so the same chain of
// calls gives the same samples on each run, while adding or reordering noisy sections changes the
// noise in those after them.
class Audio {
public:
    explicit Audio(double rate = 8000) : rate_(rate) {}
    Audio& noise(std::uint32_t ms, double sigma = 30) {
        std::normal_distribution<double> g(0.0, sigma);
        for (std::size_t i = 0; i < n(ms); ++i) x_.push_back(static_cast<std::int16_t>(std::lround(g(rng_))));
        return *this;
    }
    Audio& speech(std::uint32_t ms, unsigned seed = 7) {
        const auto s = media::testing::speech_like(n(ms), rate_, 9000, seed);
        x_.insert(x_.end(), s.begin(), s.end());
        return *this;
    }
    Audio& sine(std::uint32_t ms, double hertz, double amplitude, double noise_sigma = 30) {
        std::normal_distribution<double> g(0.0, noise_sigma);
        for (std::size_t i = 0; i < n(ms); ++i) {
            // The phase comes from the position in the whole signal, not in this section, so a
            // sine seldom starts at zero and two sections of one frequency stay in phase.
            const double v = amplitude * std::sin(2 * std::numbers::pi * hertz * double(x_.size()) / rate_) + g(rng_);
            x_.push_back(static_cast<std::int16_t>(std::lround(v)));
        }
        return *this;
    }
    const std::vector<std::int16_t>& samples() const { return x_; }

private:
    // Fractions of a sample are cut off; at 8000 Hz each millisecond is exactly 8 samples.
    std::size_t n(std::uint32_t ms) const { return static_cast<std::size_t>(ms * rate_ / 1000); }
    double rate_;
    std::mt19937 rng_{5};
    std::vector<std::int16_t> x_;
};

// Runs each greeting at both rates and checks the verdict, its reason, the time it fell and the
// measured parts. Speech cases allow 30 ms of slack for where the detector places word edges; the
// silence-only cases must be exact. Times add up from the sections: the fifth word starts at 300 +
// 4 * 250 = 1300 ms, and the verdict is due 120 ms into it.
TEST(AnsweringMachine, Verdicts) {
    // Both limits lie beyond the 6000 ms total, so endless talk can end only by timeout and not as
    // a long greeting.
    AmdSettings patient;
    patient.max_greeting_ms = 10000;
    patient.silence_after_greeting_ms = 10000;
    // Without the raised limit, pure silence would end at 3000 ms, as in the "nobody" case, and
    // never reach the timeout.
    AmdSettings late_silence;
    late_silence.max_initial_silence_ms = 10000;
    struct Case {
        const char* name;
        Audio audio;
        AmdSettings settings;
        AmdVerdict verdict;
        AmdReason reason;
        double after_ms;  // when decided
        std::uint32_t initial_ms, greeting_ms, words;
        double slack_ms;
    };
    const Case cases[] = {
        {"hello and wait", Audio().noise(500).speech(400).noise(2000), {}, AmdVerdict::Human, AmdReason::ShortGreeting,
         1600, 500, 400, 1, 30},
        {"long greeting", Audio().noise(300).speech(2500).noise(1000), {}, AmdVerdict::Machine,
         AmdReason::LongGreeting, 1910, 300, 1610, 1, 30},
        {"five words", Audio().noise(300).speech(150, 1).noise(100).speech(150, 2).noise(100).speech(150, 3)
                           .noise(100).speech(150, 4).noise(100).speech(150, 5).noise(1000),
         {}, AmdVerdict::Machine, AmdReason::TooManyWords, 300 + 4 * 250 + 120, 300, 4 * 250 + 120, 5, 30},
        {"nobody", Audio().noise(4000), {}, AmdVerdict::NotSure, AmdReason::InitialSilence, 3000, 3000, 0, 0, 0},
        {"endless talk", Audio().noise(200).speech(7000), patient, AmdVerdict::NotSure, AmdReason::Timeout, 6000,
         200, 5800, 1, 30},
        {"silence past the initial limit", Audio().noise(7000), late_silence, AmdVerdict::NotSure,
         AmdReason::Timeout, 6000, 6000, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool wideband : {false, true}) {
            SCOPED_TRACE(wideband);
            // The wideband run hears the same audio at twice the rate.
            std::vector<std::int16_t> x = c.audio.samples();
            if (wideband) {
                std::vector<std::int16_t> up;
                // Repeating each sample doubles the rate but keeps durations and mean energy, so
                // one table of expected times serves both runs.
                for (auto v : x) up.insert(up.end(), {v, v});
                x = up;
            }
            // run_amd goes on pushing after the verdict and returns the last decision, so this
            // also relies on a verdict staying as it was first given.
            const auto d = testing::run_amd(x, c.settings, wideband);
            ASSERT_TRUE(d.verdict.has_value());
            EXPECT_EQ(*d.verdict, c.verdict);
            EXPECT_EQ(d.reason, c.reason);
            // Elapsed time is counted in samples, 16 to the millisecond in wideband.
            const double per_ms = wideband ? 16 : 8;
            EXPECT_NEAR(d.elapsed / per_ms, c.after_ms, c.slack_ms);
            // A decision can fall only at the end of a 10 ms frame.
            EXPECT_EQ(d.elapsed % (wideband ? 160 : 80), 0u);
            EXPECT_NEAR(d.initial_silence_ms, c.initial_ms, c.slack_ms);
            EXPECT_NEAR(d.greeting_ms, c.greeting_ms, c.slack_ms);
            EXPECT_EQ(d.words, c.words);
        }
    }
}

// Speech must stand the configured margin over the noise floor: a steady
// tone 4.5 dB over the noise is speech at a 3 dB margin and not at 6 dB.
TEST(AnsweringMachine, MarginOverFloor) {
    // The tone's power is 57 * 57 / 2 = 1624.5 and the noise's 30 * 30 = 900; together they are
    // 2.8 times the noise alone, or 4.5 dB. The trailing 3000 ms let the second run pass its
    // initial silence limit if the tone goes unheard.
    const auto audio = Audio().noise(500).sine(300, 300, 57).noise(3000).samples();
    AmdSettings three;
    three.min_speech_above_floor_db = 3;
    const auto human = testing::run_amd(audio, three);
    ASSERT_TRUE(human.verdict);
    EXPECT_EQ(*human.verdict, AmdVerdict::Human);
    const auto none = testing::run_amd(audio, {});
    ASSERT_TRUE(none.verdict);
    EXPECT_EQ(*none.verdict, AmdVerdict::NotSure);
    EXPECT_EQ(none.reason, AmdReason::InitialSilence);
}

TEST(AnsweringMachine, DecidesOnce) {
    auto d = amd::new_detector(false, {});
    const auto audio = Audio().noise(500).speech(300).noise(1000).samples();
    // The whole signal goes in at once, where run_amd feeds pieces of 160 samples.
    const auto first = amd::push(d, audio);
    ASSERT_TRUE(first.verdict);
    const auto frames = d.frames;
    // Three more seconds of speech must change nothing, not even the frame count.
    const auto again = amd::push(d, Audio().speech(3000).samples());
    EXPECT_EQ(d.frames, frames);
    EXPECT_EQ(again.verdict, first.verdict);
    EXPECT_EQ(again.elapsed, first.elapsed);
    EXPECT_EQ(again.words, first.words);
    // A partial frame waits for the rest.
    auto p = amd::new_detector(false, {});
    // One sample short of a narrowband frame of 80; the next push completes it.
    amd::push(p, std::vector<std::int16_t>(79, 0));
    EXPECT_EQ(p.frames, 0u);
    amd::push(p, std::vector<std::int16_t>(1, 0));
    EXPECT_EQ(p.frames, 1u);
}

// Feeds samples one by one and asks for a decision only when update reports a full block, giving
// one entry per 10 ms. Samples of an unfinished last block yield none.
std::vector<BeepBlock> blocks(const std::vector<std::int16_t>& x, bool wideband = false) {
    auto d = beep::new_detector(wideband, {});
    std::vector<BeepBlock> out;
    for (auto v : x) {
        if (beep::update(d, v)) out.push_back(beep::decide(d));
    }
    return out;
}

// Checks single blocks, before any joining into beeps: the frequency range, the level limit, and
// how pure the tone must be against noise or a second tone.
TEST(BeepDetector, ToneBlocks) {
    struct Case {
        const char* name;
        std::vector<std::pair<double, double>> tones;  // Hz, dBm0
        double noise_dbm0;                             // white noise level; 0: none
        bool wideband;
        bool tone;
    };
    const Case cases[] = {
        {"1 kHz", {{1000, -20}}, 0, false, true},
        {"1 kHz wideband", {{1000, -20}}, 0, true, true},
        {"low edge", {{420, -20}}, 0, false, true},
        {"high edge", {{1950, -20}}, 0, false, true},
        {"too low", {{300, -20}}, 0, false, false},
        {"too high", {{2500, -20}}, 0, false, false},
        {"quiet but enough", {{1000, -32}}, 0, false, true},
        {"too quiet", {{1000, -38}}, 0, false, false},
        {"white noise", {}, -20, false, false},
        {"two tones", {{1000, -20}, {1400, -20}}, 0, false, false},
        {"noise 25 dB under", {{1000, -20}}, -45, false, true},
        {"noise 10 dB under", {{1000, -20}}, -30, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const double rate = c.wideband ? 16000 : 8000;
        std::mt19937 rng(3);
        std::normal_distribution<double> g(0.0, 1.0);
        // Dividing a sine's peak by the square root of 2 gives its RMS, so noise at a given dBm0
        // has the power of a sine at that level, and -45 against -20 is a ratio of 25 dB.
        const double sigma = c.noise_dbm0 != 0 ? testing::dbm0_amplitude(c.noise_dbm0) / std::sqrt(2.0) : 0.0;
        std::vector<std::int16_t> x(static_cast<std::size_t>(rate / 2));
        for (std::size_t i = 0; i < x.size(); ++i) {
            double v = sigma * g(rng);
            for (const auto& [hz, dbm0] : c.tones) {
                v += testing::dbm0_amplitude(dbm0) * std::sin(2 * std::numbers::pi * hz * double(i) / rate + 0.4);
            }
            x[i] = static_cast<std::int16_t>(std::lround(v));
        }
        const auto b = blocks(x, c.wideband);
        // Half a second in 10 ms blocks, at either rate.
        ASSERT_EQ(b.size(), 50u);
        // The first block after creation meets a history of zeros, which no
        // sinusoid continues; whether it passes depends on the phase.
        for (std::size_t i = 1; i < b.size(); ++i) {
            ASSERT_EQ(b[i].tone, c.tone) << i << " at " << b[i].frequency;
            if (c.tone) {
                // tones[0] exists here because each case that expects a tone lists one.
                EXPECT_NEAR(b[i].frequency, c.tones[0].first, c.tones[0].first * 0.01) << i;
            }
        }
    }
}

// Sections last whole multiples of 10 ms, so each starts on a block boundary. The 700 Hz and 1400
// Hz tones touch without a gap, and only the stability limit in find_beeps can part them.
TEST(BeepDetector, JoinedIntoBeeps) {
    const auto x = Audio().noise(300).sine(500, 1000, testing::dbm0_amplitude(-20)).noise(300)
                       .sine(80, 1000, testing::dbm0_amplitude(-20)).noise(300)
                       .sine(200, 700, testing::dbm0_amplitude(-20)).sine(200, 1400, testing::dbm0_amplitude(-20))
                       .noise(300).samples();
    const auto beeps = testing::find_beeps(x);
    ASSERT_EQ(beeps.size(), 3u);  // the 80 ms beep is too short; a jump in frequency splits
    EXPECT_NEAR(beeps[0].frequency, 1000, 5);
    // Allows the first block to be missed, since it follows noise rather than the same tone.
    EXPECT_NEAR(beeps[0].start_ms, 300, 10);
    // Lengths come in steps of 10 ms, so this allows two blocks more or less.
    EXPECT_NEAR(beeps[0].length_ms, 500, 20);
    EXPECT_NEAR(beeps[1].frequency, 700, 5);
    EXPECT_NEAR(beeps[2].frequency, 1400, 7);
}

}  // namespace
}  // namespace brenvo::media
