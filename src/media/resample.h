#pragma once
// Polyphase FIR resampler for mono 16-bit streams: a Blackman-windowed sinc in
// Q15, designed once for the ratio in lowest terms. History is kept between
// calls, so cutting a stream into blocks does not change the output.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace brenvo::media {

struct Resampler {
    std::uint32_t input_rate = 0;
    std::uint32_t output_rate = 0;
    std::uint32_t phases = 1;  // L = output rate / gcd
    std::uint32_t step = 1;    // M = input rate / gcd
    std::uint32_t taps = 1;    // T, per phase
    std::vector<std::int16_t> coefficients;  // Q15, phase by phase, T each; empty for equal rates
    std::vector<std::int16_t> buffer;        // T - 1 + 512 samples
    std::size_t fill = 0;                    // pending input in the buffer
    std::size_t skip = 0;                    // input still to pass over
    std::uint32_t phase = 0;
    std::vector<std::int16_t> sized_output;  // only for the sized form

    // Output room a block of `n` input samples needs.
    std::size_t output_needed(std::size_t n) const noexcept;
};

namespace resample {

// Refused when a rate is 0, when downsampling by more than 8, or when the
// table would exceed 65536 coefficients.
std::optional<Resampler> create(std::uint32_t input_rate, std::uint32_t output_rate);
// With an owned output buffer for input blocks of `block` samples.
std::optional<Resampler> create_sized(std::uint32_t input_rate, std::uint32_t output_rate, std::size_t block);

// Output samples written, or nothing (and no state change) when `output` is
// shorter than the block can produce.
std::optional<std::size_t> process(Resampler& resampler, std::span<const std::int16_t> input,
                                   std::span<std::int16_t> output) noexcept;
// Writes exactly output.size() samples, right-aligned: a shortfall is padded
// with zeros at the front.
void process_fixed(Resampler& resampler, std::span<const std::int16_t> input,
                   std::span<std::int16_t> output) noexcept;
void reset(Resampler& resampler) noexcept;

// The filter design, exposed for tests: Q30 sine of pi * a / b.
std::int64_t sin_q30(std::int64_t a, std::int64_t b) noexcept;

}  // namespace resample
}  // namespace brenvo::media
