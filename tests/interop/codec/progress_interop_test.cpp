// Call-progress cadences made by `sox synth` for every region, greetings
// spoken by espeak-ng, and a sox beep after a greeting.

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "../../media/inband/amd_driver.h"
#include "../../media/inband/progress_driver.h"
#include "media/inband/amd.h"
#include "media/inband/progress.h"
#include "tools.h"

namespace brenvo::media {
namespace {

// Runs audio made by sox and espeak-ng through the call-progress analyser, the answering-machine
// detector and the beep finder, and checks what they report against how the audio was built. synth
// writes the sox arguments with a placeholder for the output path; make fills it in, runs sox and
// reads the samples back. The audio is 8 kHz mono, so one millisecond is 8 samples, and factors of
// 8 in the tests convert between the two. Tests are skipped where a tool they need is absent.
constexpr const char* kRaw = "-r 8000 -c 1 -b 16 -e signed -t raw";

// sox -n with as many channels as tones, mixed down (each at half or a third).
std::string synth(const std::string& file, const std::vector<double>& hz, double seconds, const std::string& tail) {
    std::string tones;
    for (double f : hz) tones += fmt::format(" sine {}", f);
    std::string remix;
    // A single tone is mono already and needs no mixing. sox numbers channels from 1.
    if (hz.size() > 1) {
        remix = " remix 1";
        for (std::size_t c = 2; c <= hz.size(); ++c) remix += fmt::format(",{}", c);
    }
    return fmt::format("-D -r 8000 -c {} -n {} {} synth {}{}{} vol 0.1 {}", hz.size(), kRaw, file, seconds, tones,
                       remix, tail);
}

// args must hold exactly one placeholder, for the path; it is known only at run time, hence
// fmt::runtime. A failed command gives an empty vector, which callers assert against. A repeated
// name overwrites the earlier file, whose samples are in memory by then.
std::vector<std::int16_t> make(const interop::ScratchDir& dir, const std::string& sox, const std::string& args,
                               const std::string& name) {
    const auto path = dir.file(name).string();
    if (!interop::run(fmt::format("{} {}", sox, fmt::format(fmt::runtime(args), path)))) return {};
    return interop::from_le_bytes(interop::read_file(path));
}

TEST(ProgressSox, RegionCadences) {
    const auto sox = interop::tool(BRENVO_SOX);
    if (!sox) GTEST_SKIP() << "sox is not installed";
    interop::ScratchDir dir;
    struct Case {
        const char* name;
        ToneRegion region;
        std::vector<double> hz;
        double seconds;
        const char* tail;  // pad and repeat effects after the tone
        ToneKind kind;
    };
    using R = ToneRegion;
    using K = ToneKind;
    const Case cases[] = {
        {"eu dial", R::Europe, {425}, 3, "", K::Dial},
        {"eu ringback", R::Europe, {425}, 1, "pad 0 4 repeat 1", K::Ringback},
        {"eu busy", R::Europe, {425}, 0.5, "pad 0 0.5 repeat 2", K::Busy},
        {"eu congestion", R::Europe, {425}, 0.25, "pad 0 0.25 repeat 3", K::Congestion},
        {"eu call waiting", R::Europe, {425}, 0.4, "pad 0.2@0.2 4.4@0.4 repeat 1", K::CallWaiting},
        {"na dial", R::NorthAmerica, {350, 440}, 3, "", K::Dial},
        {"na ringback", R::NorthAmerica, {440, 480}, 2, "pad 0 4 repeat 1", K::Ringback},
        {"na busy", R::NorthAmerica, {480, 620}, 0.5, "pad 0 0.5 repeat 2", K::Busy},
        {"na congestion", R::NorthAmerica, {480, 620}, 0.25, "pad 0 0.25 repeat 3", K::Congestion},
        {"na call waiting", R::NorthAmerica, {440}, 0.3, "pad 0 9.7 repeat 1", K::CallWaiting},
        {"uk dial", R::UnitedKingdom, {350, 440}, 3, "", K::Dial},
        {"uk ringback", R::UnitedKingdom, {400, 450}, 0.8, "pad 0.2@0.4 2@0.8 repeat 1", K::Ringback},
        {"uk busy", R::UnitedKingdom, {400}, 0.375, "pad 0 0.375 repeat 2", K::Busy},
        {"uk congestion", R::UnitedKingdom, {400}, 0.625, "pad 0.35@0.4 0.525@0.625 repeat 2", K::Congestion},
        {"uk call waiting", R::UnitedKingdom, {400}, 0.1, "pad 0 2 repeat 1", K::CallWaiting},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto audio = make(dir, *sox, synth("{}", c.hz, c.seconds, c.tail), "tone.raw");
        ASSERT_FALSE(audio.empty());
        auto a = inband::new_analyser(false, inband::tone_table(c.region), {});
        testing::ProgressDriver driver(a);
        // Feeds blocks of 160 samples, 20 ms each, so tones and gaps have to be followed across
        // calls. The last block may be shorter.
        for (std::size_t i = 0; i < audio.size(); i += 160) {
            driver.push(std::span(audio).subspan(i, std::min<std::size_t>(160, audio.size() - i)));
        }
        driver.finish();
        // One report for the whole recording: repeats of the cadence must not be reported again.
        ASSERT_EQ(driver.reports().size(), 1u);
        EXPECT_EQ(driver.reports()[0].report.kind, c.kind);
        // The tone starts at sample 0; 30 * 8 allows 30 ms.
        EXPECT_NEAR(driver.reports()[0].report.at, 0, 30 * 8);
    }
}

// The special information tone with the frequencies of ITU-T E.180's segments.
TEST(ProgressSox, SpecialInformationTone) {
    const auto sox = interop::tool(BRENVO_SOX);
    if (!sox) GTEST_SKIP() << "sox is not installed";
    interop::ScratchDir dir;
    // 100 ms of silence come first, so the tone starts at sample 800, the position expected at the
    // end.
    std::vector<std::int16_t> audio(800, 0);
    const double hz[] = {985.2, 1428.5, 1776.7};
    const double seconds[] = {0.380, 0.276, 0.380};
    for (int i = 0; i < 3; ++i) {
        const auto part = make(dir, *sox, synth("{}", {hz[i]}, seconds[i], ""), fmt::format("sit{}.raw", i));
        ASSERT_FALSE(part.empty());
        audio.insert(audio.end(), part.begin(), part.end());
    }
    // Half a second of silence lets the third segment end. The driver's finish is not called here,
    // so the report has to come from the pushed audio alone.
    audio.resize(audio.size() + 4000, 0);
    auto a = inband::new_analyser(false, inband::tone_table(ToneRegion::Europe), {});
    testing::ProgressDriver driver(a);
    driver.push(audio);
    ASSERT_EQ(driver.reports().size(), 1u);
    const auto& r = driver.reports()[0].report;
    EXPECT_EQ(r.kind, ToneKind::SpecialInformation);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(r.frequencies[i], hz[i], 3) << i;
        EXPECT_NEAR(r.durations_ms[i], seconds[i] * 1000, 8) << i;
    }
    EXPECT_NEAR(r.at, 800, 8 * 8);
}

// Builds call audio piece by piece. It holds the scratch directory by reference, so the directory
// must outlive it. Each call to speak reuses the same two file names and returns the samples in
// memory.
class Greeting {
public:
    Greeting(const interop::ScratchDir& dir, std::string sox) : dir_(dir), sox_(std::move(sox)) {}
    // Speech at 8 kHz, or nothing when espeak-ng fails.
    std::vector<std::int16_t> speak(const std::string& espeak, const std::string& text) {
        const auto wav = dir_.file("speech.wav").string();
        const auto raw = dir_.file("speech.raw").string();
        if (!interop::run(fmt::format("{} -v en -s 160 -w {} \"{}\"", espeak, wav, text))) return {};
        if (!interop::run(fmt::format("{} -D {} {} {}", sox_, wav, kRaw, raw))) return {};
        return interop::from_le_bytes(interop::read_file(raw));
    }
    // Appends silence: 600 ms adds 4800 zero samples.
    void pause(std::vector<std::int16_t>& x, std::size_t ms) { x.resize(x.size() + ms * 8, 0); }
    // A line's noise lies under everything; espeak-ng's own pauses are digital
    // zeros, after which a floor that may only creep up would stay too low.
    void line_noise(std::vector<std::int16_t>& x) {
        std::normal_distribution<double> g(0.0, 20.0);
        // Limits the sum before narrowing, as a loud sample plus noise could pass 32767 and change
        // sign. lround returns long, so the limits are long too.
        for (auto& v : x) v = static_cast<std::int16_t>(std::clamp(std::lround(v + g(rng_)), -32768L, 32767L));
    }

private:
    const interop::ScratchDir& dir_;
    std::string sox_;
    // The fixed seed repeats the same noise on each run.
    std::mt19937 rng_{9};
};

TEST(AnsweringMachineEspeak, ShortAgainstLongGreeting) {
    const auto sox = interop::tool(BRENVO_SOX);
    const auto espeak = interop::tool(BRENVO_ESPEAK);
    if (!sox || !espeak) GTEST_SKIP() << "sox or espeak-ng is not installed";
    interop::ScratchDir dir;
    Greeting g(dir, *sox);

    std::vector<std::int16_t> human;
    g.pause(human, 600);
    const auto hello = g.speak(*espeak, "Hello?");
    ASSERT_FALSE(hello.empty());
    human.insert(human.end(), hello.begin(), hello.end());
    g.pause(human, 3000);
    // Noise goes on after the last piece is appended, because it covers only what the buffer holds
    // at that moment, pauses included.
    g.line_noise(human);
    const auto h = testing::run_amd(human);
    ASSERT_TRUE(h.verdict);
    EXPECT_EQ(*h.verdict, AmdVerdict::Human);
    EXPECT_EQ(h.reason, AmdReason::ShortGreeting);
    EXPECT_NEAR(h.initial_silence_ms, 600, 150);
    EXPECT_EQ(h.words, 1u);

    std::vector<std::int16_t> machine;
    g.pause(machine, 600);
    const auto greeting = g.speak(*espeak,
                                  "Hi, you have reached the voicemail of John Smith. I cannot take your call right "
                                  "now. Please leave a message after the tone.");
    ASSERT_FALSE(greeting.empty());
    machine.insert(machine.end(), greeting.begin(), greeting.end());
    g.pause(machine, 300);
    // Taken before the beep is appended, so it is the exact sample where the beep starts; the
    // verdict and the beep finder are both checked against it.
    const std::size_t beep_at = machine.size();
    const auto beep = make(dir, *sox, synth("{}", {1000}, 0.5, ""), "beep.raw");
    ASSERT_FALSE(beep.empty());
    machine.insert(machine.end(), beep.begin(), beep.end());
    g.pause(machine, 1000);
    g.line_noise(machine);
    const auto m = testing::run_amd(machine);
    ASSERT_TRUE(m.verdict);
    EXPECT_EQ(*m.verdict, AmdVerdict::Machine);
    // Either limit may be reached first, depending on how the speech falls into words.
    EXPECT_TRUE(m.reason == AmdReason::LongGreeting || m.reason == AmdReason::TooManyWords);
    // The verdict has to come from the greeting itself, before the beep begins.
    EXPECT_LT(m.elapsed, beep_at);

    // The beep is the only pure tone: the spoken greeting has none.
    const auto beeps = testing::find_beeps(machine);
    ASSERT_EQ(beeps.size(), 1u);
    EXPECT_NEAR(beeps[0].frequency, 1000, 5);
    // Divides by 8 to turn the sample index into milliseconds.
    EXPECT_NEAR(beeps[0].start_ms, static_cast<double>(beep_at) / 8, 15);
    EXPECT_NEAR(beeps[0].length_ms, 500, 20);
}

}  // namespace
}  // namespace brenvo::media
