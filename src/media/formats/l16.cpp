/*
 * Converts interleaved 16-bit samples to and from big-endian bytes, stopping when either side runs
 * out of whole channel groups.
 */
#include "media/formats/l16.h"

#include <algorithm>

namespace brenvo::media::l16 {

std::size_t encode(std::uint8_t channels, std::span<const std::int16_t> samples,
                   std::span<std::uint8_t> output) noexcept {
    // A channel count of 0 is taken as 1, which keeps the divisions below from dividing by zero.
    const std::size_t c = std::max<std::size_t>(channels, 1);
    const std::size_t n = c * std::min(output.size() / (2 * c), samples.size() / c);
    for (std::size_t i = 0; i < n; ++i) {
        const auto v = static_cast<std::uint16_t>(samples[i]);
        output[2 * i] = static_cast<std::uint8_t>(v >> 8);
        output[2 * i + 1] = static_cast<std::uint8_t>(v & 0xFF);
    }
    return n;
}

std::size_t decode(std::uint8_t channels, std::span<const std::uint8_t> payload,
                   std::span<std::int16_t> output) noexcept {
    const std::size_t c = std::max<std::size_t>(channels, 1);
    // With two channels, 7 payload bytes and room for 10 samples, min(5, 1) leaves one group: n is
    // 2.
    const std::size_t n = c * std::min(output.size() / c, payload.size() / (2 * c));
    for (std::size_t i = 0; i < n; ++i) {
        const auto v = static_cast<std::uint16_t>((payload[2 * i] << 8) | payload[2 * i + 1]);
        output[i] = static_cast<std::int16_t>(v);
    }
    return n;
}

}  // namespace brenvo::media::l16
