/*
 * Decodes comfort-noise payloads and fills frames with noise at the level they announce. A payload
 * goes through parse, receive copies it into the ComfortNoise and marks it active, and generate
 * then draws samples from the state kept there. Nothing here clears active, so ending the noise is
 * left to the owner of that struct.
 */
#include "media/comfort_noise.h"

#include <algorithm>
#include <cmath>

namespace brenvo::media::cn {

namespace {

struct LevelTable {
    std::array<std::int32_t, 128> amplitude{};
    LevelTable() noexcept {
        for (std::size_t l = 0; l < amplitude.size(); ++l) {
            amplitude[l] = static_cast<std::int32_t>(std::lround(32768.0 * std::pow(10.0, -static_cast<double>(l) / 20)));
        }
    }
};

}  // namespace

std::optional<CnPayload> parse(std::span<const std::uint8_t> payload) noexcept {
    if (payload.empty()) return std::nullopt;
    CnPayload p;
    p.level = payload[0] & 0x7F;
    const auto coefficients = payload.subspan(1, std::min<std::size_t>(payload.size() - 1, p.coefficients.size()));
    for (std::uint8_t b : coefficients) {
        // Byte 0 gives -32766, 127 gives 0 and 254 gives 32766; 255 would give 33024, beyond 16
        // bits, and is stored as 0.
        p.coefficients[p.coefficient_count++] = static_cast<std::int16_t>(b == 255 ? 0 : 258 * b - 32766);
    }
    return p;
}

void receive(ComfortNoise& noise, const CnPayload& payload) noexcept {
    noise.active = true;
    noise.level = payload.level;
    noise.coefficients = payload.coefficients;
    noise.coefficient_count = payload.coefficient_count;
}

std::int32_t level_amplitude(std::uint8_t level) noexcept {
    static const LevelTable table;
    return table.amplitude[std::min<std::size_t>(level, 127)];
}

void generate(ComfortNoise& noise, std::span<std::int16_t> out) noexcept {
    if (!noise.active) {
        std::fill(out.begin(), out.end(), std::int16_t{0});
        return;
    }
    const std::int64_t a = level_amplitude(noise.level);
    std::uint64_t s = noise.state;
    for (auto& sample : out) {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        const std::int64_t r = static_cast<std::int64_t>(s >> 48) - 32768;
        const std::int64_t v = a * r;
        // Adding half the divisor to the magnitude rounds both signs alike, halves away from zero.
        // At level 20 the amplitude is 3277, so r = -32768 gives -3277.
        const std::int64_t q = v >= 0 ? (v + 16384) / 32768 : -((-v + 16384) / 32768);
        sample = static_cast<std::int16_t>(std::clamp<std::int64_t>(q, -32768, 32767));
    }
    noise.state = s;
}

}  // namespace brenvo::media::cn
