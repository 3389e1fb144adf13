#pragma once
// Speech/silence decisions against a self-adapting noise floor, and the
// answering-machine detector built on them, which tells who answered a call
// from the timing of words and silences. Integer energies throughout, so a
// decision depends on nothing but the samples.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace brenvo::media {

struct SilenceDetector {
    std::uint32_t hang_length = 0;  // samples; 0 for answering-machine detection
    std::uint32_t hang = 0;         // samples left
    std::int64_t floor = 25;        // noise energy, never below 25
    bool initialised = false;
};

enum class AmdVerdict : std::uint8_t { Human, Machine, NotSure };
enum class AmdReason : std::uint8_t { ShortGreeting, TooManyWords, LongGreeting, InitialSilence, Timeout };

// In milliseconds unless named otherwise; each is used as ceil(ms / 10) frames.
struct AmdSettings {
    std::uint32_t max_initial_silence_ms = 3000;
    std::uint32_t max_greeting_ms = 1600;
    std::uint32_t silence_after_greeting_ms = 700;
    std::uint32_t max_words = 4;
    std::uint32_t min_word_ms = 120;
    std::uint32_t min_word_gap_ms = 60;
    std::uint32_t max_decision_ms = 6000;
    std::uint32_t min_speech_above_floor_db = 6;
};

struct AmdDecision {
    std::optional<AmdVerdict> verdict;  // none while pending
    AmdReason reason = AmdReason::Timeout;
    std::uint32_t elapsed = 0;          // samples up to the decision
    std::uint32_t initial_silence_ms = 0;
    std::uint32_t greeting_ms = 0;
    std::uint32_t words = 0;
};

struct AmdDetector {
    AmdSettings settings;
    std::size_t frame_length = 80;  // 10 ms
    std::array<std::int16_t, 160> frame{};
    std::size_t filled = 0;
    SilenceDetector silence;
    double speech_ratio = 0;  // power ratio over the floor
    std::uint64_t frames = 0;
    std::uint64_t speech_run = 0;
    std::uint64_t silence_run = 0;
    std::uint64_t words = 0;
    bool speech_started = false;
    std::uint64_t run_start = 0;         // frame index where the speech run began
    std::uint64_t first_word_frame = 0;  // frame index where the first word's run began
    std::uint64_t last_speech_frame = 0;
    bool in_word = false;
    AmdDecision decision;
};

namespace dsp {

// True when the frame is silence; frames of fewer than two samples are not
// and change nothing.
bool silence_decision(SilenceDetector& detector, std::span<const std::int16_t> frame) noexcept;

}  // namespace dsp

namespace amd {

AmdDetector new_detector(bool wideband, const AmdSettings& settings) noexcept;
// Once decided, further samples are ignored and the same decision returned.
AmdDecision push(AmdDetector& detector, std::span<const std::int16_t> samples) noexcept;

}  // namespace amd
}  // namespace brenvo::media
