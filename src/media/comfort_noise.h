#pragma once
// RFC 3389 comfort noise: reading a payload and filling the far end's silence
// with white noise at the level it announced.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace brenvo::media {

struct CnPayload {
    std::uint8_t level = 0;  // -dBov, 0..127
    // Reflection coefficients in Q15; kept for the record, the generator uses
    // only the level.
    std::array<std::int16_t, 16> coefficients{};
    std::uint8_t coefficient_count = 0;
};

struct ComfortNoise {
    static constexpr std::uint64_t kSeed = 0xA5A15A5EED01F00DULL;

    bool active = false;
    std::array<std::int16_t, 16> coefficients{};
    std::uint8_t coefficient_count = 0;
    std::uint8_t level = 0;
    // xorshift64 state; runs on across every frame the generator fills.
    std::uint64_t state = kSeed;
};

namespace cn {

// Nothing for an empty payload, which is then ignored.
std::optional<CnPayload> parse(std::span<const std::uint8_t> payload) noexcept;
// Stores a parsed payload and starts the noise. The caller also resets the
// decoder's loss concealer.
void receive(ComfortNoise& noise, const CnPayload& payload) noexcept;
// 32768 x 10^(-level/20) rounded; levels past 127 count as 127.
std::int32_t level_amplitude(std::uint8_t level) noexcept;
// Noise at the stored level while active, zeros otherwise.
void generate(ComfortNoise& noise, std::span<std::int16_t> out) noexcept;

}  // namespace cn
}  // namespace brenvo::media
