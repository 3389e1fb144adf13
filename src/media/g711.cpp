#include "media/g711.h"

#include <algorithm>
#include <array>
#include <bit>

namespace brenvo::media::g711 {
namespace {

// The segment is the position of the magnitude's top bit, found without a
// search so a frame encodes without branches.
constexpr std::uint8_t encode_mulaw(std::int16_t x) noexcept {
    const bool negative = x < 0;
    const int v = x;
    int magnitude = negative ? -v : v;
    magnitude = std::min(magnitude, 32635) + 132;  // 132..32767
    const int segment = std::bit_width(static_cast<unsigned>(magnitude)) - 8;
    const int mantissa = (magnitude >> (segment + 3)) & 15;
    const int byte = (negative ? 0x80 : 0) | (segment << 4) | mantissa;
    return static_cast<std::uint8_t>(~byte);
}

// A negative sample's magnitude is its ones' complement (-x - 1), as G.711
// and the G.191 reference take it, so -32768 needs no clipping and every
// negative input codes as the peers code it.
constexpr std::uint8_t encode_alaw(std::int16_t x) noexcept {
    const int v = x;
    const int sign = v >= 0 ? 0x80 : 0;
    const unsigned m = static_cast<unsigned>(v >= 0 ? v : ~v);  // 0..32767
    const int segment = std::max(static_cast<int>(std::bit_width(m)) - 8, 0);
    const int shift = segment == 0 ? 4 : segment + 3;
    const unsigned mantissa = (m >> shift) & 15;
    return static_cast<std::uint8_t>((sign | (segment << 4) | static_cast<int>(mantissa)) ^ 0x55);
}

constexpr std::int16_t decode_mulaw(std::uint8_t b) noexcept {
    const int u = static_cast<std::uint8_t>(~b);
    const int t = (((u & 15) << 3) + 132) << ((u >> 4) & 7);
    return static_cast<std::int16_t>((b & 0x80) ? t - 132 : 132 - t);
}

constexpr std::int16_t decode_alaw(std::uint8_t b) noexcept {
    const int a = b ^ 0x55;
    const int e = (a >> 4) & 7;
    const int m = (a & 15) << 4;
    const int t = e == 0 ? m + 8 : (m + 264) << (e - 1);
    return static_cast<std::int16_t>((b & 0x80) ? t : -t);
}

// Decoding is a lookup; built by the compiler from the per-byte rules above, so
// no thread ever sees the tables being filled. Encoding a block looks up segment
// and mantissa by the magnitude's significant bits (mu-law: (|x| + 132) >> 3,
// A-law: magnitude >> 4), built from the same rules.
struct Tables {
    std::array<std::int16_t, 256> mulaw{};
    std::array<std::int16_t, 256> alaw{};
    std::array<std::uint8_t, 4096> mulaw_magnitude{};
    std::array<std::uint8_t, 2048> alaw_magnitude{};
    constexpr Tables() noexcept {
        for (int i = 0; i < 256; ++i) {
            mulaw[static_cast<std::size_t>(i)] = decode_mulaw(static_cast<std::uint8_t>(i));
            alaw[static_cast<std::size_t>(i)] = decode_alaw(static_cast<std::uint8_t>(i));
        }
        // Index i stands for the biased magnitude 8i (the low three bits never matter).
        for (int i = 132 >> 3; i < 4096; ++i) {
            const auto x = static_cast<std::int16_t>(std::clamp((i << 3) - 132, 0, 32767));
            mulaw_magnitude[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(~encode_mulaw(x) & 0x7F);
        }
        for (int i = 0; i < 2048; ++i) {
            const auto x = static_cast<std::int16_t>(i << 4);
            alaw_magnitude[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>((encode_alaw(x) ^ 0x55) & 0x7F);
        }
    }
};

constexpr Tables kTables{};

const Tables& tables() noexcept { return kTables; }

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
    const Tables& t = tables();
    switch (law) {
        case Law::MuLaw:
            for (std::size_t i = 0; i < n; ++i) {
                const int v = samples[i];
                const int magnitude = std::min(v < 0 ? -v : v, 32635) + 132;
                const int sign = v < 0 ? 0x80 : 0;
                const int code = t.mulaw_magnitude[static_cast<unsigned>(magnitude) >> 3];
                output[i] = static_cast<std::uint8_t>(~(sign | code));
            }
            break;
        case Law::ALaw:
            for (std::size_t i = 0; i < n; ++i) {
                const int v = samples[i];
                const unsigned m = static_cast<unsigned>(v >= 0 ? v : ~v);
                const int sign = v >= 0 ? 0x80 : 0;
                output[i] = static_cast<std::uint8_t>((sign | t.alaw_magnitude[m >> 4]) ^ 0x55);
            }
            break;
    }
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
