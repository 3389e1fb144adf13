#pragma once
// G.722 sub-band ADPCM at 64 kbit/s: 16 kHz linear samples, one octet per pair.
// 16-bit fixed point with saturating arithmetic, block by block as the ITU-T
// Recommendation lays it out; the state carries across calls, so frames must be
// passed in order.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace brenvo::media {

struct G722Band {
    std::int16_t s = 0;   // signal estimate
    std::int16_t sz = 0;  // zero-section estimate
    std::int16_t det = 0;
    std::int16_t nb = 0;
    std::int16_t a1 = 0;
    std::int16_t a2 = 0;
    std::array<std::int16_t, 6> b{};
    std::array<std::int16_t, 6> d{};  // newest first
    std::int16_t p1 = 0, p2 = 0;
    std::int16_t r1 = 0, r2 = 0;
    std::uint8_t higher = 0;

    static G722Band lower_band() noexcept {
        G722Band band;
        band.det = 32;
        return band;
    }
    static G722Band higher_band() noexcept {
        G722Band band;
        band.det = 8;
        band.higher = 1;
        return band;
    }
    friend bool operator==(const G722Band&, const G722Band&) = default;
};

struct G722Encoder {
    std::array<std::int16_t, 24> qmf{};  // newest at 0
    G722Band lower = G722Band::lower_band();
    G722Band higher = G722Band::higher_band();
    friend bool operator==(const G722Encoder&, const G722Encoder&) = default;
};

struct G722Decoder {
    std::array<std::int16_t, 12> diff{};  // lower - higher, newest at 0
    std::array<std::int16_t, 12> sum{};   // lower + higher, newest at 0
    G722Band lower = G722Band::lower_band();
    G722Band higher = G722Band::higher_band();
    // 0: 64 kbit/s (all 6 bits), 1: 56 kbit/s (5 bits), other: 48 kbit/s (4 bits).
    std::uint8_t mode = 0;
    friend bool operator==(const G722Decoder&, const G722Decoder&) = default;
};

namespace g722 {

// Codes min(output, samples / 2) pairs; an odd last sample is dropped.
std::size_t encode(G722Encoder& encoder, std::span<const std::int16_t> samples,
                   std::span<std::uint8_t> output) noexcept;
// Decodes min(payload, output / 2) octets; returns the samples written.
std::size_t decode(G722Decoder& decoder, std::span<const std::uint8_t> payload,
                   std::span<std::int16_t> output) noexcept;

std::uint8_t encode_band(G722Band& band, std::int16_t x) noexcept;
std::int16_t decode_band(G722Band& band, std::uint8_t code, std::uint8_t mode) noexcept;
void adapt_band(G722Band& band, std::uint8_t code, std::int16_t d) noexcept;

}  // namespace g722
}  // namespace brenvo::media
