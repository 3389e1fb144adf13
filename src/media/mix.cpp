/*
 * Adds and scales 16-bit samples in wider integers and narrows the result at the end. mix_halves
 * goes through mix_weighted, which scales its inputs with q15_product; a sum outside the 16-bit
 * range counts as one clipped sample, and note_clip keeps the largest magnitude. quiet_frame rests
 * on sum_of_squares.
 */
#include "media/mix.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>

#include "base/saturating.h"

namespace brenvo::media::dsp {

namespace {

void note_clip(ClipReport& report, std::int64_t value) noexcept {
    ++report.clipped;
    // Adding 1 before the negation keeps the most negative 64-bit value from overflowing: -32769
    // becomes 32768 + 1.
    const std::uint64_t magnitude =
        value < 0 ? static_cast<std::uint64_t>(-(value + 1)) + 1 : static_cast<std::uint64_t>(value);
    report.largest = std::max(report.largest, magnitude);
}

}  // namespace

std::int64_t q15_product(std::int64_t x, std::int64_t gain) noexcept {
    const std::int64_t v = sat_mul_i64(x, gain);
    // Division truncates towards zero, so the remainder decides the rounding: 3 at gain 16384 is
    // 49152, quotient 1 and remainder 16384, giving 2; -3 gives -2.
    if (v >= 0) return v / 32768 + (v % 32768 >= 16384 ? 1 : 0);
    return v / 32768 - (-(v % 32768) >= 16384 ? 1 : 0);
}

ClipReport mix_saturating(std::span<std::int16_t> destination, std::span<const std::int16_t> source) noexcept {
    ClipReport report;
    const std::size_t n = std::min(destination.size(), source.size());
    for (std::size_t i = 0; i < n; ++i) {
        const std::int32_t sum = std::int32_t{destination[i]} + source[i];
        if (sum > 32767 || sum < -32768) note_clip(report, sum);
        destination[i] = static_cast<std::int16_t>(std::clamp(sum, -32768, 32767));
    }
    return report;
}

ClipReport mix_weighted(std::span<std::int16_t> destination, std::span<const std::span<const std::int16_t>> inputs,
                        std::span<const std::int32_t> gains) noexcept {
    ClipReport report;
    for (std::size_t i = 0; i < destination.size(); ++i) {
        std::int64_t sum = 0;
        for (std::size_t j = 0; j < inputs.size(); ++j) {
            if (i >= inputs[j].size()) continue;
            const std::int64_t gain = j < gains.size() ? gains[j] : 32768;
            sum = sat_add_i64(sum, q15_product(inputs[j][i], gain));
        }
        sum = std::clamp<std::int64_t>(sum, std::numeric_limits<std::int32_t>::min(),
                                       std::numeric_limits<std::int32_t>::max());
        if (sum > 32767 || sum < -32768) note_clip(report, sum);
        // Written after the inputs were read at i, so the destination buffer may itself be one of
        // the inputs.
        destination[i] = static_cast<std::int16_t>(std::clamp<std::int64_t>(sum, -32768, 32767));
    }
    return report;
}

// Two samples of 32767 each round up to 16384, so their sum of 32768 is clamped and counted as a
// clip.
ClipReport mix_halves(std::span<std::int16_t> destination, std::span<const std::int16_t> x,
                      std::span<const std::int16_t> y) noexcept {
    constexpr std::int32_t half = 16384;  // Q15
    const std::array<std::span<const std::int16_t>, 2> inputs{x, y};
    const std::array<std::int32_t, 2> gains{half, half};
    return mix_weighted(destination, inputs, gains);
}

std::int64_t sum_of_squares(std::span<const std::int16_t> x) noexcept {
    std::int64_t e = 0;
    for (const std::int16_t v : x) e += std::int64_t{v} * v;
    return e;
}

bool quiet_frame(std::span<const std::int16_t> x) noexcept {
    // The empty test comes first because the mean divides by the size.
    return x.empty() || sum_of_squares(x) / static_cast<std::int64_t>(x.size()) < 10;
}

}  // namespace brenvo::media::dsp
