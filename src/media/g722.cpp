/*
 * Splits 16-bit samples into a lower and a higher band with a 24-tap QMF, codes each band as
 * ADPCM, and does the reverse. encode() feeds each sample pair through encode_band() once per band
 * and packs 6 + 2 bits into an octet; decode() unpacks them, calls decode_band() and recombines
 * the bands. Both band functions quantise with the current scale and prediction and then call
 * adapt_band(), which prepares the state for the next sample. Encoder and decoder stay in step
 * because both adapt from the transmitted code alone.
 */
#include "media/g722.h"

#include <algorithm>

namespace brenvo::media::g722 {
namespace {

// Transmit and receive QMF coefficients, units of 2^-13.
constexpr std::array<int, 24> kQmf = {3,    -11, -11,  53,   12,   -156, 32,  362, -210, -805, 951, 3876,
                                      3876, 951, -805, -210, 362,  32,   -156, 12, 53,   -11,  -11, 3};

// Lower-band decision levels (6-bit quantiser), index 1..29 used.
constexpr std::array<int, 30> kQ6 = {0,    35,   72,   110,  150,  190,  233,  276,  323,  370,
                                     422,  473,  530,  587,  650,  714,  786,  858,  940,  1023,
                                     1121, 1219, 1339, 1458, 1612, 1765, 1980, 2195, 2557, 2919};

// Code assignment of the lower-band quantiser by interval index 1..30.
constexpr std::array<std::uint8_t, 31> kIln = {0,  63, 62, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19,
                                               18, 17, 16, 15, 14, 13, 12, 11, 10, 9,  8,  7,  6,  5,  4};
// kIln serves negative differences and kIlp the others. Together they use each code from 4 to 63
// once, so the encoder never emits 0 to 3.
constexpr std::array<std::uint8_t, 31> kIlp = {0,  61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47,
                                               46, 45, 44, 43, 42, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32};
constexpr std::array<std::uint8_t, 3> kIhn = {0, 1, 0};
constexpr std::array<std::uint8_t, 3> kIhp = {0, 3, 2};

// Inverse quantisers.
constexpr std::array<int, 4> kQm2 = {-7408, -1616, 7408, 1616};
// Indexed by the code itself, sign included: kQm4 by the top 4 bits of a lower-band code, kQm5 by
// the top 5, kQm6 by all 6.
constexpr std::array<int, 16> kQm4 = {0,     -20456, -12896, -8968, -6288, -4240, -2584, -1200,
                                      20456, 12896,  8968,   6288,  4240,  2584,  1200,  0};
constexpr std::array<int, 32> kQm5 = {-280,  -280,  -23352, -17560, -14120, -11664, -9752, -8184,
                                      -6864, -5712, -4696,  -3784,  -2960,  -2208,  -1520, -880,
                                      23352, 17560, 14120,  11664,  9752,   8184,   6864,  5712,
                                      4696,  3784,  2960,   2208,   1520,   880,    280,   -280};
constexpr std::array<int, 64> kQm6 = {
    -136,  -136,  -136,  -136,  -24808, -21904, -19008, -16704, -14984, -13512, -12280, -11192, -10232,
    -9360, -8576, -7856, -7192, -6576,  -6000,  -5456,  -4944,  -4464,  -4008,  -3576,  -3168,  -2776,
    -2400, -2032, -1688, -1360, -1040,  -728,   24808,  21904,  19008,  16704,  14984,  13512,  12280,
    11192, 10232, 9360,  8576,  7856,   7192,   6576,   6000,   5456,   4944,   4464,   4008,   3576,
    3168,  2776,  2400,  2032,  1688,   1360,   1040,   728,    432,    136,    -432,   -136};

// Scale-factor adaptation.
constexpr std::array<int, 16> kRil4 = {0, 7, 6, 5, 4, 3, 2, 1, 7, 6, 5, 4, 3, 2, 1, 0};
// Steps added to the log scale factor nb: large quantised differences raise it, small ones lower
// it. kRil4 maps both signs of a magnitude to the same step, e.g. codes 1 and 8 to kWl[7] = 3042.
constexpr std::array<int, 8> kWl = {-60, -30, 58, 172, 334, 538, 1198, 3042};
constexpr std::array<int, 4> kRih2 = {2, 1, 2, 1};
constexpr std::array<int, 3> kWh = {0, -214, 798};
// One octave in 32 steps, 2048 * 2^(i/32).
constexpr std::array<int, 32> kIlb = {2048, 2093, 2139, 2186, 2233, 2282, 2332, 2383, 2435, 2489, 2543,
                                      2599, 2656, 2714, 2774, 2834, 2896, 2960, 3025, 3091, 3158, 3228,
                                      3298, 3371, 3444, 3520, 3597, 3676, 3756, 3838, 3922, 4008};

// det / 4 - 1 for every k = (nb >> 6) (+ 64 in the lower band): a lookup instead of
// a variable shift per sample.
constexpr std::array<std::int16_t, 353> kScale = [] {
    std::array<std::int16_t, 353> t{};
    for (int k = 0; k < 353; ++k) {
        // The octave k / 32 sets the shift; only the last entry, k = 352, shifts left. k = 0 gives
        // 2048 >> 10 = 2, hence det 8, and k = 64 gives 8, hence det 32: the starting values of
        // the two bands.
        const int shift = 10 - k / 32;
        const int v = shift >= 0 ? kIlb[static_cast<std::size_t>(k % 32)] >> shift
                                 : kIlb[static_cast<std::size_t>(k % 32)] << -shift;
        t[static_cast<std::size_t>(k)] = static_cast<std::int16_t>(v - 1);
    }
    return t;
}();

constexpr std::int16_t sat(int v) noexcept { return static_cast<std::int16_t>(std::clamp(v, -32768, 32767)); }
// The shift rounds towards minus infinity, so mul15(-1, 32512) is -1, not 0.
constexpr int mul15(int a, int b) noexcept { return (a * b) >> 15; }
constexpr std::int16_t limit14(int v) noexcept { return static_cast<std::int16_t>(std::clamp(v, -16384, 16383)); }
// (det × QM) >> 15, capped at 32767.
constexpr std::int16_t invq(int det, int qm) noexcept { return static_cast<std::int16_t>(std::min(mul15(det, qm), 32767)); }
constexpr bool negative(int v) noexcept { return v < 0; }

}  // namespace

// Takes the code and its quantised difference d, updates scale factor and predictor, and leaves
// the next sample's estimate in band.s. The order matters: the updates read the old signs,
// differences and estimates, which the later steps overwrite.
void adapt_band(G722Band& band, std::uint8_t code, std::int16_t d) noexcept {
    // LOGSCL / LOGSCH and SCALEL / SCALEH.
    int nb = 0;
    int k = 0;
    if (band.higher != 0) {
        // 32512 / 32768 leaks nb by 1/128 per sample. The upper limit keeps k inside kScale: 22528
        // >> 6 = 352, the last index; in the lower band 18432 >> 6 = 288, plus 64, is 352 too.
        nb = std::clamp<int>(sat(mul15(band.nb, 32512) + kWh[static_cast<std::size_t>(kRih2[code & 3])]), 0, 22528);
        k = nb >> 6;
    } else {
        nb = std::clamp<int>(sat(mul15(band.nb, 32512) + kWl[static_cast<std::size_t>(kRil4[(code >> 2) & 15])]), 0,
                             18432);
        k = (nb >> 6) + 64;
    }
    band.det = static_cast<std::int16_t>(4 * (kScale[static_cast<std::size_t>(k)] + 1));

    // PARREC and RECONS.
    const std::int16_t p = sat(band.sz + d);
    const std::int16_t r = sat(band.s + d);

    // UPZERO.
    for (std::size_t i = 0; i < 6; ++i) {
        int g = 0;
        // Each zero coefficient moves towards the sign agreement between d and the matching past
        // difference; when d is 0 it only leaks.
        if (d != 0) g = negative(d) == negative(band.d[i]) ? 128 : -128;
        band.b[i] = sat(mul15(band.b[i], 32640) + g);
    }

    // UPPOL2.
    const bool sg0 = negative(p), sg1 = negative(band.p1), sg2 = negative(band.p2);
    std::int16_t w = sat(band.a1 + band.a1);
    w = sat(w + w);
    // -32768 has no 16-bit negation, so it becomes 32767.
    if (sg0 == sg1) w = w == -32768 ? std::int16_t{32767} : static_cast<std::int16_t>(-w);
    int a2 = sat(sat((w >> 7) + (sg0 == sg2 ? 128 : -128)) + mul15(band.a2, 32512));
    a2 = std::clamp(a2, -12288, 12288);

    // UPPOL1.
    int a1 = sat(mul15(band.a1, 32640) + (sg0 == sg1 ? 192 : -192));
    // The limit depends on the a2 just computed, so a2 must come first. With a2 within ±12288 the
    // bound stays between 3072 and 27648, which keeps the clamp's range valid.
    const int bound = 15360 - a2;
    a1 = std::clamp(a1, -bound, bound);

    // Delay lines.
    for (std::size_t i = 5; i > 0; --i) band.d[i] = band.d[i - 1];
    band.d[0] = d;
    band.p2 = band.p1;
    band.p1 = p;
    band.r2 = band.r1;
    band.r1 = r;
    band.nb = static_cast<std::int16_t>(nb);
    band.a1 = static_cast<std::int16_t>(a1);
    band.a2 = static_cast<std::int16_t>(a2);

    // FILTEP, FILTEZ and PREDIC.
    const int sp = sat(mul15(band.a1, sat(band.r1 + band.r1)) + mul15(band.a2, sat(band.r2 + band.r2)));
    int sz = 0;
    for (std::size_t i = 0; i < 6; ++i) {
        // Saturates after every term, so the order of summation can affect the result. The cap
        // catches -32768 times -32768, which gives 32768.
        sz = sat(sz + std::min(mul15(band.b[i], sat(band.d[i] + band.d[i])), 32767));
    }
    band.sz = static_cast<std::int16_t>(sz);
    band.s = sat(sp + sz);
}

// Quantises the difference between x and the estimate. In the lower band with det 32, a difference
// of 5 stops at m = 16 and gives code 46; its top 4 bits, 11, select 6288, so dq is 32 * 6288 >>
// 15 = 6.
std::uint8_t encode_band(G722Band& band, std::int16_t x) noexcept {
    const std::int16_t e = sat(x - band.s);
    const bool neg = e < 0;
    // Ones' complement magnitude of a negative difference: -1 gives 0, -32768 gives 32767.
    const int magnitude = neg ? (32767 - e) & 32767 : e;
    std::uint8_t code = 0;
    std::int16_t dq = 0;
    if (band.higher != 0) {
        // QUANTH and INVQAH.
        const int m = magnitude < mul15(band.det, 4512) ? 1 : 2;
        code = neg ? kIhn[static_cast<std::size_t>(m)] : kIhp[static_cast<std::size_t>(m)];
        dq = invq(band.det, kQm2[code]);
    } else {
        // QUANTL and INVQAL on the 4-bit truncated code.
        std::size_t m = 1;
        // Without a break m ends at 30, the outermost interval, which the code tables cover.
        for (; m < 30; ++m) {
            if (std::min((band.det * 8 * kQ6[m]) >> 15, 32767) > magnitude) break;
        }
        code = neg ? kIln[m] : kIlp[m];
        dq = invq(band.det, kQm4[static_cast<std::size_t>(code >> 2)]);
    }
    adapt_band(band, code, dq);
    return code;
}

std::int16_t decode_band(G722Band& band, std::uint8_t code, std::uint8_t mode) noexcept {
    std::int16_t adapt = 0;
    std::int16_t out = 0;
    if (band.higher != 0) {
        adapt = invq(band.det, kQm2[code & 3]);
        out = adapt;
    } else {
        code &= 63;
        // Adaptation uses the top 4 bits in every mode, as encode_band() does, so the low bits
        // affect only the output and never the predictor state.
        adapt = invq(band.det, kQm4[static_cast<std::size_t>(code >> 2)]);
        switch (mode) {
            case 0: out = invq(band.det, kQm6[code]); break;
            case 1: out = invq(band.det, kQm5[static_cast<std::size_t>(code >> 1)]); break;
            default: out = adapt; break;
        }
    }
    // Must precede adapt_band(), which replaces band.s.
    const std::int16_t reconstructed = sat(band.s + out);
    adapt_band(band, code, adapt);
    return limit14(reconstructed);
}

std::size_t encode(G722Encoder& encoder, std::span<const std::int16_t> samples,
                   std::span<std::uint8_t> output) noexcept {
    const std::size_t n = std::min(output.size(), samples.size() / 2);
    auto& q = encoder.qmf;
    for (std::size_t j = 0; j < n; ++j) {
        // Moves the history by two, since each octet consumes two samples; the later sample goes
        // to index 0.
        std::copy_backward(q.begin(), q.end() - 2, q.end());
        q[1] = samples[2 * j];
        q[0] = samples[2 * j + 1];
        int xa = 0, xb = 0;
        for (std::size_t i = 0; i < 12; ++i) {
            xa += kQmf[2 * i] * q[2 * i];
            xb += kQmf[2 * i + 1] * q[2 * i + 1];
        }
        // 16-bit samples enter the sub-bands at half their level (one bit of headroom in
        // the 15-bit bands); the receive QMF doubles again, so a full-scale input keeps
        // its level and the bitstream carries the level every other G.722 end expects.
        const std::int16_t xl = limit14((xa + xb) >> 14);
        const std::int16_t xh = limit14((xa - xb) >> 14);
        const std::uint8_t low = encode_band(encoder.lower, xl);
        const std::uint8_t high = encode_band(encoder.higher, xh);
        output[j] = static_cast<std::uint8_t>(low | (high << 6));
    }
    return n;
}

std::size_t decode(G722Decoder& decoder, std::span<const std::uint8_t> payload,
                   std::span<std::int16_t> output) noexcept {
    const std::size_t n = std::min(payload.size(), output.size() / 2);
    for (std::size_t j = 0; j < n; ++j) {
        const std::int16_t rl = decode_band(decoder.lower, payload[j] & 63, decoder.mode);
        const std::int16_t rh = decode_band(decoder.higher, static_cast<std::uint8_t>(payload[j] >> 6), decoder.mode);
        std::copy_backward(decoder.diff.begin(), decoder.diff.end() - 1, decoder.diff.end());
        std::copy_backward(decoder.sum.begin(), decoder.sum.end() - 1, decoder.sum.end());
        // Both bands are limited to -16384..16383, so difference and sum fit in 16 bits.
        decoder.diff[0] = static_cast<std::int16_t>(rl - rh);
        decoder.sum[0] = static_cast<std::int16_t>(rl + rh);
        int even = 0, odd = 0;
        for (std::size_t i = 0; i < 12; ++i) {
            even += kQmf[2 * i] * decoder.diff[i];
            odd += kQmf[2 * i + 1] * decoder.sum[i];
        }
        // The receive QMF's factor 2 and the doubling back to 16-bit samples.
        output[2 * j] = sat(even >> 11);
        output[2 * j + 1] = sat(odd >> 11);
    }
    return 2 * n;
}

}  // namespace brenvo::media::g722
