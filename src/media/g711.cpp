#include "media/g711.h"

#include <algorithm>
#include <array>

namespace brenvo::media::g711 {
namespace {

std::uint8_t encode_mulaw(std::int16_t x) noexcept {
    const bool negative = x < 0;
    int magnitude = negative ? (x == -32768 ? 32767 : -static_cast<int>(x)) : x;
    magnitude = std::min(magnitude, 32635) + 132;
    int segment = 0;
    for (int s = 7; s >= 1; --s) {
        if (magnitude > (1 << (s + 7)) - 1) {
            segment = s;
            break;
        }
    }
    const int mantissa = (magnitude >> (segment + 3)) & 15;
    const int byte = (negative ? 0x80 : 0) | (segment << 4) | mantissa;
    return static_cast<std::uint8_t>(~byte);
}

std::uint8_t encode_alaw(std::int16_t x) noexcept {
    const int sign = x >= 0 ? 0x80 : 0;
    const unsigned m = x >= 0 ? static_cast<unsigned>(x) : static_cast<std::uint16_t>(-static_cast<int>(x));
    const unsigned clipped = std::min(m, 32767u);
    int segment = 0;
    for (int s = 7; s >= 2; --s) {
        if (m > (1u << (s + 7)) - 1) {
            segment = s;
            break;
        }
    }
    if (segment == 0 && m >= 256) segment = 1;
    const unsigned mantissa = segment == 0 ? (clipped >> 4) & 15 : (clipped >> (segment + 3)) & 15;
    return static_cast<std::uint8_t>((sign | (segment << 4) | static_cast<int>(mantissa)) ^ 0x55);
}

std::int16_t decode_mulaw(std::uint8_t b) noexcept {
    const int u = static_cast<std::uint8_t>(~b);
    const int t = (((u & 15) << 3) + 132) << ((u >> 4) & 7);
    return static_cast<std::int16_t>((b & 0x80) ? t - 132 : 132 - t);
}

std::int16_t decode_alaw(std::uint8_t b) noexcept {
    const int a = b ^ 0x55;
    const int e = (a >> 4) & 7;
    const int m = (a & 15) << 4;
    const int t = e == 0 ? m + 8 : (m + 264) << (e - 1);
    return static_cast<std::int16_t>((b & 0x80) ? t : -t);
}

// Decoding is a lookup; built once from the per-byte rules above.
struct DecodeTables {
    std::array<std::int16_t, 256> mulaw{};
    std::array<std::int16_t, 256> alaw{};
    DecodeTables() noexcept {
        for (int i = 0; i < 256; ++i) {
            mulaw[static_cast<std::size_t>(i)] = decode_mulaw(static_cast<std::uint8_t>(i));
            alaw[static_cast<std::size_t>(i)] = decode_alaw(static_cast<std::uint8_t>(i));
        }
    }
};

const DecodeTables& tables() noexcept {
    static const DecodeTables t;
    return t;
}

}  // namespace

std::uint8_t encode_sample(Law law, std::int16_t sample) noexcept {
    switch (law) {
        case Law::MuLaw: return encode_mulaw(sample);
        case Law::ALaw: return encode_alaw(sample);
    }
    return 0;
}

std::int16_t decode_sample(Law law, std::uint8_t code) noexcept {
    switch (law) {
        case Law::MuLaw: return decode_mulaw(code);
        case Law::ALaw: return decode_alaw(code);
    }
    return 0;
}

std::size_t encode(Law law, std::span<const std::int16_t> samples, std::span<std::uint8_t> output) noexcept {
    const std::size_t n = std::min(samples.size(), output.size());
    for (std::size_t i = 0; i < n; ++i) output[i] = encode_sample(law, samples[i]);
    return n;
}

std::size_t decode(Law law, std::span<const std::uint8_t> payload, std::span<std::int16_t> output) noexcept {
    const std::size_t n = std::min(payload.size(), output.size());
    const std::array<std::int16_t, 256>* table = nullptr;
    switch (law) {
        case Law::MuLaw: table = &tables().mulaw; break;
        case Law::ALaw: table = &tables().alaw; break;
    }
    for (std::size_t i = 0; i < n; ++i) output[i] = (*table)[payload[i]];
    return n;
}

}  // namespace brenvo::media::g711
