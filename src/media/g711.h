#pragma once
// G.711 mu-law (PCMU) and A-law (PCMA): stateless, one byte per 16-bit sample.

#include <cstddef>
#include <cstdint>
#include <span>

namespace brenvo::media::g711 {

enum class Law : std::uint8_t { MuLaw, ALaw };

std::uint8_t encode_sample(Law law, std::int16_t sample) noexcept;
std::int16_t decode_sample(Law law, std::uint8_t code) noexcept;

// Encodes min(samples, output) samples; returns how many bytes were written.
std::size_t encode(Law law, std::span<const std::int16_t> samples, std::span<std::uint8_t> output) noexcept;
// Decodes min(payload, output) bytes; every byte value is a valid code.
std::size_t decode(Law law, std::span<const std::uint8_t> payload, std::span<std::int16_t> output) noexcept;

}  // namespace brenvo::media::g711
