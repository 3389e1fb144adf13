#pragma once
// Packet-loss concealment for the codecs without their own (G.711, G.722,
// L16): repeats the latest pitch period of the decoded audio, joins each
// repetition to the last, fades to silence 480 samples into the loss and
// cross-fades back into the audio that follows. Pure integer arithmetic, no
// allocation; all lengths are samples at the codec's own rate.

#include <array>
#include <cstdint>
#include <span>

namespace brenvo::media {

// One decoder's concealment state. Fields are public so the call media can
// reset it (plc::reset) and tests can read the chosen period; only the plc
// functions change them otherwise.
struct Concealer {
    static constexpr std::size_t kHistory = 320;
    static constexpr std::size_t kMaxPeriod = 160;
    static constexpr std::uint32_t kFadeLength = 480;

    enum Mode : std::uint8_t { Concealing = 0, ConcealingRestart = 1, Idle = 2 };

    // The latest decoded samples, oldest first.
    std::array<std::int16_t, kHistory> history{};
    std::uint16_t history_count = 0;

    // Pitch estimate: lag in samples and how many fundamental periods it spans.
    bool has_pitch = false;
    std::uint16_t pitch_lag = 0;
    std::uint16_t pitch_divisor = 1;

    std::uint8_t mode = Idle;

    // The waveform being repeated and the position in it.
    std::array<std::int16_t, kMaxPeriod> period{};
    std::uint16_t period_length = 0;
    std::uint32_t position = 0;
    std::uint32_t overlap = 0;
    std::uint32_t produced = 0;   // samples since the loss began
    std::int32_t seam_delta = 0;  // last history sample minus the one a period earlier
    std::int32_t gain = 0;        // Q15, this pass
    std::int32_t previous_gain = 0;
};

namespace plc {

// 3u^2 - 2u^3 for u = x / 32768, in Q15, rising from 0 to 32768.
std::int32_t smoothstep(std::int64_t x) noexcept;

// Back to a new concealer's state (a comfort-noise payload arrived).
void reset(Concealer& concealer) noexcept;

// Records a decoded frame; right after a concealment, first cross-fades the
// frame's start (in place) from the concealment into it.
void good_frame(Concealer& concealer, std::span<std::int16_t> frame) noexcept;

// Writes out.size() concealment samples.
void conceal(Concealer& concealer, std::span<std::int16_t> out) noexcept;
// The same, and the audio after this gap starts a fresh history instead of
// being joined to the audio before it.
void conceal_restart(Concealer& concealer, std::span<std::int16_t> out) noexcept;
void conceal_core(Concealer& concealer, std::span<std::int16_t> out, bool restart) noexcept;

// One more sample of the running concealment.
std::int16_t next_sample(Concealer& concealer) noexcept;

}  // namespace plc
}  // namespace brenvo::media
