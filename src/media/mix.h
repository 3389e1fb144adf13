#pragma once
// Helpers on 16-bit linear audio: a saturating add of one buffer into another
// and a mix of several buffers with Q15 gains, both reporting how much clipping
// they did so callers can log or adapt; a frame's energy.

#include <cstddef>
#include <cstdint>
#include <span>

namespace brenvo::media {

struct ClipReport {
    std::size_t clipped = 0;       // samples that had to be clamped
    std::uint64_t largest = 0;     // largest magnitude among them before the clamp
    friend bool operator==(const ClipReport&, const ClipReport&) = default;
};

namespace dsp {

// x * gain / 32768 with the quotient rounded half away from zero.
std::int64_t q15_product(std::int64_t x, std::int64_t gain) noexcept;

// destination += source over the shorter of the two, clamped to 16 bits.
ClipReport mix_saturating(std::span<std::int16_t> destination, std::span<const std::int16_t> source) noexcept;

// destination[i] = sum of input_j[i] x gain_j (Q15, 32768 unity; a missing gain
// is unity, a short input adds nothing past its end). No inputs: silence.
ClipReport mix_weighted(std::span<std::int16_t> destination, std::span<const std::span<const std::int16_t>> inputs,
                        std::span<const std::int32_t> gains) noexcept;

// destination[i] = x[i] / 2 + y[i] / 2, each half rounded on its own as
// mix_weighted rounds it: the mix of a joined pair.
ClipReport mix_halves(std::span<std::int16_t> destination, std::span<const std::int16_t> x,
                      std::span<const std::int16_t> y) noexcept;

// The sum of the squared samples.
std::int64_t sum_of_squares(std::span<const std::int16_t> x) noexcept;

// Whether a frame's mean energy is under 10, about -55 dBov: silence to the
// sender's suppression and to the playout buffer's delay changes. An empty frame
// is quiet.
bool quiet_frame(std::span<const std::int16_t> x) noexcept;

}  // namespace dsp
}  // namespace brenvo::media
