#pragma once
// L16 (RFC 3551): 16-bit linear samples in network byte order, channels interleaved.

#include <cstddef>
#include <cstdint>
#include <span>

namespace brenvo::media::l16 {

// Writes whole channel groups only; returns the number of samples written
// (the payload is twice that many bytes). `channels` is at least 1.
std::size_t encode(std::uint8_t channels, std::span<const std::int16_t> samples,
                   std::span<std::uint8_t> output) noexcept;
// Reads whole channel groups only; a trailing odd byte or partial group is ignored.
std::size_t decode(std::uint8_t channels, std::span<const std::uint8_t> payload,
                   std::span<std::int16_t> output) noexcept;

}  // namespace brenvo::media::l16
