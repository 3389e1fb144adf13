/*
 * Decides from the opening audio of a call whether a person or a machine answered. Samples are
 * gathered into 10 ms frames, and each frame is judged speech or quiet against an adaptive noise
 * floor. Runs of speech become words, and word count, greeting length and silence are then tested
 * after every frame. All progress lives in the detector, so audio may arrive in chunks of any
 * size, and the first verdict is final.
 */
#include "media/inband/amd.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "media/mix.h"

namespace brenvo::media {
namespace {

// Keeps the floor above zero; with a floor of 0, an all-zero frame would satisfy 2 * e >= 3 * f
// and pass as speech.
constexpr std::int64_t kFloorMin = 25;

// Rounds up, so 95 ms needs 10 frames; widening first keeps the + 9 from overflowing.
std::uint64_t frames_of(std::uint32_t ms) noexcept { return (std::uint64_t{ms} + 9) / 10; }

std::uint32_t saturate(std::uint64_t v) noexcept {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

namespace dsp {

bool silence_decision(SilenceDetector& d, std::span<const std::int16_t> frame) noexcept {
    const std::size_t n = frame.size();
    if (n < 2) return false;
    const auto count = static_cast<std::int64_t>(n);
    const std::int64_t e = sum_of_squares(frame) / count;
    std::int64_t z = 0;
    for (std::size_t i = 0; i + 1 < n; ++i) z += std::int32_t{frame[i]} * frame[i + 1] < 0 ? 1 : 0;
    const std::int64_t f = std::max(d.floor, kFloorMin);
    // With a floor of 100, an energy of 150 is enough alone; 101 to 149 also needs sign changes in
    // 3/8 of the pairs, 30 of 79 for 80 samples.
    const bool speech_like = 2 * e >= 3 * f || (e > f && 8 * z >= 3 * (count - 1));
    if (speech_like) {
        d.hang = d.hang_length;
        if (!d.initialised) {
            d.floor = std::max(e, kFloorMin);
            d.initialised = true;
        }
        return false;
    }
    // The hangover is counted in samples: with 200 left and 80-sample frames, two quiet frames are
    // still reported as not silent and the third is silence.
    const std::uint32_t before = d.hang;
    const bool silence = before <= n;
    d.hang = before > n ? before - static_cast<std::uint32_t>(n) : 0;
    if (!d.initialised) {
        d.floor = std::max(e, kFloorMin);
        d.initialised = true;
    } else if (n >= before && e != d.floor) {
        // Falls fast toward quieter noise, rises slowly toward louder.
        std::int64_t step = e < d.floor ? (e - d.floor) / 8 : (e - d.floor) / 32;
        // Integer division gives 0 for small gaps, so a minimum step of 1 keeps the floor from
        // stalling short of the energy.
        if (step == 0) step = e < d.floor ? -1 : 1;
        d.floor = std::max(d.floor + step, kFloorMin);
    }
    return silence;
}

}  // namespace dsp

namespace amd {
namespace {

// The order sets priority: machine tests come first, and the timeout applies only when nothing
// else matched. Without a match the decision stays untouched.
void decide(AmdDetector& d) noexcept {
    const auto& s = d.settings;
    // Counts both end frames and any pauses between: first 20 and last 69 give 50 frames, 500 ms.
    const std::uint64_t greeting = d.speech_started ? d.last_speech_frame - d.first_word_frame + 1 : 0;
    auto& out = d.decision;
    if (d.words > s.max_words) {
        out.verdict = AmdVerdict::Machine;
        out.reason = AmdReason::TooManyWords;
    } else if (greeting > frames_of(s.max_greeting_ms)) {
        out.verdict = AmdVerdict::Machine;
        out.reason = AmdReason::LongGreeting;
    } else if (d.words > 0 && d.silence_run >= frames_of(s.silence_after_greeting_ms)) {
        out.verdict = AmdVerdict::Human;
        out.reason = AmdReason::ShortGreeting;
    } else if (!d.speech_started && d.frames >= frames_of(s.max_initial_silence_ms)) {
        out.verdict = AmdVerdict::NotSure;
        out.reason = AmdReason::InitialSilence;
    } else if (d.frames >= frames_of(s.max_decision_ms)) {
        out.verdict = AmdVerdict::NotSure;
        out.reason = AmdReason::Timeout;
    } else {
        return;
    }
    out.elapsed = saturate(d.frames * d.frame_length);
    out.initial_silence_ms = saturate(10 * (d.speech_started ? d.first_word_frame : d.frames));
    out.greeting_ms = saturate(10 * greeting);
    out.words = saturate(d.words);
}

void run_frame(AmdDetector& d, std::span<const std::int16_t> frame) noexcept {
    const std::uint64_t index = d.frames++;
    // Must precede the floor read below, because this call may move the floor.
    const bool quiet = dsp::silence_decision(d.silence, frame);
    const double mean_square = static_cast<double>(dsp::sum_of_squares(frame)) / static_cast<double>(frame.size());
    const double floor = static_cast<double>(std::min<std::int64_t>(d.silence.floor, 2147483647));
    const bool speech = !quiet && mean_square >= d.speech_ratio * floor;
    const auto& s = d.settings;
    if (speech) {
        d.silence_run = 0;
        // Remembers where the run began, so a word confirmed later is still dated from its first
        // frame.
        if (d.speech_run++ == 0) d.run_start = index;
        if (d.in_word) {
            d.last_speech_frame = index;
        } else if (d.speech_run >= std::max<std::uint64_t>(frames_of(s.min_word_ms), 1)) {
            ++d.words;
            d.in_word = true;
            d.last_speech_frame = index;
            if (!d.speech_started) {
                d.speech_started = true;
                d.first_word_frame = d.run_start;
            }
        }
    } else if (++d.silence_run >= frames_of(s.min_word_gap_ms)) {
        d.in_word = false;
        d.speech_run = 0;
    }
    decide(d);
}

}  // namespace

AmdDetector new_detector(bool wideband, const AmdSettings& settings) noexcept {
    AmdDetector d;
    d.settings = settings;
    d.frame_length = wideband ? 160 : 80;
    d.silence.hang_length = 0;
    // Converts decibels to a power ratio: 6 dB gives about 3.98.
    d.speech_ratio = std::pow(10.0, settings.min_speech_above_floor_db / 10.0);
    return d;
}

// A partial frame waits in the detector for the next call; once a verdict exists, further samples
// are ignored and the same decision is returned.
AmdDecision push(AmdDetector& d, std::span<const std::int16_t> samples) noexcept {
    for (const auto x : samples) {
        if (d.decision.verdict) break;
        d.frame[d.filled++] = x;
        if (d.filled == d.frame_length) {
            d.filled = 0;
            run_frame(d, std::span<const std::int16_t>(d.frame).first(d.frame_length));
        }
    }
    return d.decision;
}

}  // namespace amd
}  // namespace brenvo::media
