/*
 * Changes the rate of 16-bit audio with a filter table designed in 64-bit integers, so no result
 * depends on floating point. `create` reduces the ratio, fills the table through `design_filter`
 * and primes the buffer with zeros. `process` then appends input to that buffer, takes one dot
 * product per output and moves the unread tail to the front. Buffer, fill and phase carry the
 * position between calls, so one Resampler serves one stream until `reset`. `dot_for` picks the
 * form of the dot product for each block; the forms differ in speed, not in their sums.
 */
#include "media/resample.h"

#include <algorithm>
#include <cstdlib>
#include <numeric>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (!defined(_WIN32) || defined(BRENVO_UNALIGNED_VECTOR_MOVES)) && \
    (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define BRENVO_RESAMPLE_AVX2 1
#endif

namespace brenvo::media {

namespace {

constexpr std::int64_t kOne = std::int64_t{1} << 30;
constexpr std::int64_t kPi = 3373259426;  // pi in Q30
// Free room that `create` adds to the buffer beyond the T - 1 samples that can stay pending, so
// each pass of `process` can take in up to this much input.
constexpr std::size_t kBlock = 512;

// Q30 sine (or cosine) of pi * a / b with the angle in half-turns.
std::int64_t trig_q30(std::int64_t a, std::int64_t b, bool cosine) noexcept {
    // Reduced to one turn, x lies below 2^31 with kOne as a half-turn. The cosine is the sine a
    // quarter-turn on, and the mask wraps that addition. For a = 3, b = 2, x is 1.5 kOne, f is
    // kOne / 2, theta is pi / 2 and the sign flip returns about -1.
    std::int64_t r = a % (2 * b);
    if (r < 0) r += 2 * b;
    std::int64_t x = (r << 30) / b;
    if (cosine) x += kOne / 2;
    x &= (std::int64_t{1} << 31) - 1;
    std::int64_t f = x < kOne ? x : x - kOne;
    // Folding at the quarter-turn keeps theta at or below pi / 2, so theta * theta fits in 64 bits
    // and the nested Taylor series, which ends at the eleventh power, stays accurate.
    if (f > kOne / 2) f = kOne - f;
    const std::int64_t theta = (f * kPi) >> 30;
    const std::int64_t u = (theta * theta) >> 30;
    const std::int64_t q5 = kOne - u / 110;
    const std::int64_t q4 = kOne - ((q5 * u) >> 30) / 72;
    const std::int64_t q3 = kOne - ((q4 * u) >> 30) / 42;
    const std::int64_t q2 = kOne - ((q3 * u) >> 30) / 20;
    const std::int64_t q1 = kOne - ((q2 * u) >> 30) / 6;
    const std::int64_t s = (q1 * theta) >> 30;
    return x >= kOne ? -s : s;
}

// Rounds towards minus infinity where C++ division truncates towards zero: -7 / 2 gives q = -3
// with a remainder, the signs differ, and the result is -4.
std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
    const std::int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// a / b rounded to nearest, halves away from zero (b > 0).
std::int64_t round_div(std::int64_t a, std::int64_t b) noexcept {
    // Working on the magnitude makes the rounding symmetric, so a waveform and its negative
    // resample to exact mirror images: 3 / 2 gives (6 + 2) / 4 = 2, and -3 / 2 gives -2.
    const std::int64_t q = (2 * (a < 0 ? -a : a) + b) / (2 * b);
    return a < 0 ? -q : q;
}

// Blackman window times sinc at distance h from the filter's centre, in Q30. The two constants are
// 0.42 and 0.08 in Q30 and the shift halves the first cosine, so at h = 0 the parts add up to
// about kOne. The early return matters because the cosines would repeat beyond the half-width n.
std::int64_t weight(std::int64_t h, std::int64_t k, std::int64_t n) noexcept {
    if (h >= n || h <= -n) return 0;
    const std::int64_t window = 450971566 + (trig_q30(h, n, true) >> 1) + ((85899346 * trig_q30(2 * h, n, true)) >> 30);
    std::int64_t sinc = kOne;
    if (h != 0) {
        // The multiplier is 914 * kPi, which makes den the sine's argument, pi * 0.914 * h / k, in
        // Q30. The factor 0.914 puts the cutoff a little below half the lower of the two rates,
        // leaving room for the filter's slope.
        const std::int64_t den = floor_div(h * 3083159115364, 1000 * k);
        if (den != 0) sinc = (trig_q30(914 * h, 1000 * k, false) << 30) / den;
    }
    return (sinc * window) >> 30;
}

void design_filter(Resampler& r, std::vector<std::int16_t>& table) {
    const std::int64_t l = r.phases, t = r.taps;
    // Distances count in steps of 1 / L input sample. The larger of L and M sets the cutoff by the
    // lower rate: when downsampling the filter gets wider, which removes what the output rate
    // cannot carry.
    const std::int64_t k = std::max<std::int64_t>(r.phases, r.step);
    const std::int64_t n = 32 * k;
    table.assign(static_cast<std::size_t>(l * t), 0);
    std::vector<std::int64_t> w(static_cast<std::size_t>(t));
    for (std::int64_t p = 0; p < l; ++p) {
        std::int64_t sum = 0;
        for (std::int64_t j = 0; j < t; ++j) {
            // Output phase p lies p / L after the input sample under tap t / 2 - 1. With 64 taps
            // and phase 0, tap 31 has h = 0 and is the centre; `create` primes the buffer to
            // match.
            w[static_cast<std::size_t>(j)] = weight(l * (j + 1 - t / 2) - p, k, n);
            sum += w[static_cast<std::size_t>(j)];
        }
        // Keeps the divisor positive, as `round_div` requires.
        if (sum < 2) sum = 1;
        // Rounds the running total and stores differences, so a phase adds up to exactly 32768,
        // unless the clamp acts, and a constant signal keeps its level. Three equal weights give
        // totals 10923, 21845, 32768 and so coefficients 10923, 10922, 10923; rounded one by one
        // they would add up to 32769.
        std::int64_t running = 0, previous = 0;
        for (std::int64_t j = 0; j < t; ++j) {
            running += w[static_cast<std::size_t>(j)];
            const std::int64_t target = round_div(running * 32768, sum);
            table[static_cast<std::size_t>(p * t + j)] =
                static_cast<std::int16_t>(std::clamp<std::int64_t>(target - previous, -32768, 32767));
            previous = target;
        }
    }
}

// Products summed in 32-bit lanes: an instruction multiplies eight pairs and
// adds them two by two into four lanes, and a lane only ever takes the
// positions of one class i mod 8 / 2 (the wider form's lanes take subsets of
// them). Where every class of every phase has a sum of |coefficient| times
// 32768 below 2^31, no lane can overflow whatever the input, and integer sums
// being exact, the output is the 64-bit sum's to the bit.
bool lanes_fit_32(const Resampler& r) noexcept {
    // Taps after the last full group of eight are left out because `finish` adds them in 64 bits.
    // A class passes with a sum of up to 65535, since 65536 * 32768 is already 2^31.
    const std::size_t t = r.taps, vector_part = t - t % 8;
    for (std::size_t p = 0; p + t <= r.coefficients.size(); p += t) {
        std::int64_t sum[4] = {};
        for (std::size_t j = 0; j < vector_part; ++j) sum[(j % 8) / 2] += std::abs(std::int64_t{r.coefficients[p + j]});
        for (const std::int64_t s : sum) {
            if (s * 32768 > 2147483647) return false;
        }
    }
    return true;
}

std::int64_t dot_wide(const std::int16_t* c, const std::int16_t* x, std::size_t t) noexcept {
    std::int64_t acc = 0;
    for (std::size_t i = 0; i < t; ++i) acc += std::int64_t{c[i]} * x[i];
    return acc;
}

// Four 32-bit class sums widened and added, then the last taps one by one.
std::int64_t finish(const std::int32_t (&lanes)[4], const std::int16_t* c, const std::int16_t* x, std::size_t from,
                    std::size_t t) noexcept {
    std::int64_t acc = std::int64_t{lanes[0]} + lanes[1] + lanes[2] + lanes[3];
    for (std::size_t i = from; i < t; ++i) acc += std::int64_t{c[i]} * x[i];
    return acc;
}

#if defined(__SSE2__)
// Valid only after `lanes_fit_32` has passed: the multiply-add wraps without notice. Both
// accumulators hold the same four classes, so adding them stays within the checked bound.
std::int64_t dot_narrow(const std::int16_t* c, const std::int16_t* x, std::size_t t) noexcept {
    __m128i a0 = _mm_setzero_si128(), a1 = _mm_setzero_si128();
    std::size_t i = 0;
    for (; i + 16 <= t; i += 16) {
        const __m128i c0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i));
        const __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i));
        const __m128i c1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i + 8));
        const __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i + 8));
        a0 = _mm_add_epi32(a0, _mm_madd_epi16(c0, x0));
        a1 = _mm_add_epi32(a1, _mm_madd_epi16(c1, x1));
    }
    for (; i + 8 <= t; i += 8) {
        const __m128i c0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i));
        const __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i));
        a0 = _mm_add_epi32(a0, _mm_madd_epi16(c0, x0));
    }
    std::int32_t lanes[4];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), _mm_add_epi32(a0, a1));
    return finish(lanes, c, x, i, t);
}
#else
std::int64_t dot_narrow(const std::int16_t* c, const std::int16_t* x, std::size_t t) noexcept {
    std::int32_t lanes[4] = {};
    std::size_t i = 0;
    for (; i + 8 <= t; i += 8) {
        for (std::size_t j = 0; j < 8; ++j) lanes[j / 2] += std::int32_t{c[i + j]} * x[i + j];
    }
    return finish(lanes, c, x, i, t);
}
#endif

#ifdef BRENVO_RESAMPLE_AVX2
// Compiled for AVX2 by its own attribute, so it may be called only when `has_avx2` is true.
// Positions 8 apart fall into the same class, so adding the upper half to the lower gives the four
// classes of the narrower form. Up to 15 last taps go to `finish`.
[[gnu::target("avx2")]] std::int64_t dot_narrow_avx2(const std::int16_t* c, const std::int16_t* x,
                                                     std::size_t t) noexcept {
    __m256i a0 = _mm256_setzero_si256(), a1 = _mm256_setzero_si256();
    std::size_t i = 0;
    for (; i + 32 <= t; i += 32) {
        const __m256i c0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + i));
        const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i));
        const __m256i c1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + i + 16));
        const __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i + 16));
        a0 = _mm256_add_epi32(a0, _mm256_madd_epi16(c0, x0));
        a1 = _mm256_add_epi32(a1, _mm256_madd_epi16(c1, x1));
    }
    for (; i + 16 <= t; i += 16) {
        const __m256i c0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + i));
        const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i));
        a0 = _mm256_add_epi32(a0, _mm256_madd_epi16(c0, x0));
    }
    a0 = _mm256_add_epi32(a0, a1);
    std::int32_t lanes[4];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes),
                     _mm_add_epi32(_mm256_castsi256_si128(a0), _mm256_extracti128_si256(a0, 1)));
    return finish(lanes, c, x, i, t);
}

bool has_avx2() noexcept {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
}
#endif

using Dot = std::int64_t (*)(const std::int16_t*, const std::int16_t*, std::size_t) noexcept;

// The lanes' check reads every coefficient once: it is made only for blocks
// of at least eight outputs per phase, which it costs an eighth of.
Dot dot_for(const Resampler& r, std::size_t outputs) noexcept {
    // The cheap test comes first, so short blocks skip the scan. From 44100 to 48000 there are 160
    // phases, and the scan starts at 1280 outputs.
    if (outputs < 8 * std::size_t{r.phases} || !lanes_fit_32(r)) return dot_wide;
#ifdef BRENVO_RESAMPLE_AVX2
    if (has_avx2()) return dot_narrow_avx2;
#endif
    return dot_narrow;
}

}  // namespace

// An upper bound: the extra one covers an output whose fraction was carried over from earlier
// blocks. 441 samples from 44100 to 48000 give 441 * 160 / 147 + 1 = 481, although 480 is the
// usual yield.
std::size_t Resampler::output_needed(std::size_t n) const noexcept {
    if (input_rate == output_rate) return n;
    return n * phases / step + 1;
}

namespace resample {

std::int64_t sin_q30(std::int64_t a, std::int64_t b) noexcept { return trig_q30(a, b, false); }

std::optional<Resampler> create(std::uint32_t input_rate, std::uint32_t output_rate) {
    if (input_rate == 0 || output_rate == 0) return std::nullopt;
    if (static_cast<std::uint64_t>(input_rate) > 8 * static_cast<std::uint64_t>(output_rate)) return std::nullopt;
    const std::uint32_t g = std::gcd(input_rate, output_rate);
    const std::uint64_t l = output_rate / g, m = input_rate / g;
    std::uint64_t t = 1;
    if (output_rate > input_rate) {
        t = 64;
    } else if (output_rate < input_rate) {
        // Rounded up to an even count that spans 32 output periods on either side: 48000 to 16000
        // gives 2 * 96 = 192 taps.
        t = 2 * ((32 * static_cast<std::uint64_t>(input_rate) + output_rate - 1) / output_rate);
    }
    // Tested before the table is allocated. Rates with a small common divisor fail here: 44101 to
    // 48000 has 48000 phases of 64 taps.
    if (input_rate != output_rate && l * t > 65536) return std::nullopt;

    std::optional<Resampler> out(std::in_place);
    Resampler& s = *out;
    s.input_rate = input_rate;
    s.output_rate = output_rate;
    s.phases = static_cast<std::uint32_t>(l);
    s.step = static_cast<std::uint32_t>(m);
    s.taps = static_cast<std::uint32_t>(t);
    if (input_rate != output_rate) {
        design_filter(s, s.coefficients);
        s.buffer.assign(static_cast<std::size_t>(t - 1) + kBlock, 0);
    }
    // Counts t / 2 - 1 zeros as already received, which puts the first real sample under the
    // centre tap, so output 0 lines up with input 0.
    s.fill = static_cast<std::size_t>((t - 1) / 2);
    return out;
}

std::optional<Resampler> create_sized(std::uint32_t input_rate, std::uint32_t output_rate, std::size_t block) {
    auto r = create(input_rate, output_rate);
    if (r) r->sized_output.assign(r->output_needed(block), 0);
    return r;
}

std::optional<std::size_t> process(Resampler& r, std::span<const std::int16_t> input,
                                   std::span<std::int16_t> output) noexcept {
    if (r.input_rate == r.output_rate) {
        if (output.size() < input.size()) return std::nullopt;
        std::copy(input.begin(), input.end(), output.begin());
        return input.size();
    }
    // Must stay ahead of any change to the state, so that a refused block can be offered again
    // with a larger output.
    if (output.size() < r.output_needed(input.size())) return std::nullopt;
    const std::size_t t = r.taps;
    const Dot dot = dot_for(r, r.output_needed(input.size()));
    const std::uint32_t whole_steps = r.step / r.phases, step_rest = r.step % r.phases;
    std::size_t pos = 0, written = 0;
    while (pos < input.size()) {
        const std::size_t passed = std::min(r.skip, input.size() - pos);
        pos += passed;
        r.skip -= passed;
        const std::size_t take = std::min(r.buffer.size() - r.fill, input.size() - pos);
        std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(pos), take,
                    r.buffer.begin() + static_cast<std::ptrdiff_t>(r.fill));
        pos += take;
        r.fill += take;

        std::size_t read = 0;
        while (read + t <= r.fill && written < output.size()) {
            const std::int16_t* c = r.coefficients.data() + static_cast<std::size_t>(r.phase) * t;
            const std::int16_t* x = r.buffer.data() + read;
            const std::int64_t acc = dot(c, x, t);
            // The coefficients' magnitudes can add up to more than 32768, so loud input can
            // overshoot the 16-bit range and has to be clamped.
            output[written++] = static_cast<std::int16_t>(std::clamp<std::int64_t>(round_div(acc, 32768), -32768, 32767));
            // (step + phase) / L and its remainder, phase < L, without a division per output.
            read += whole_steps;
            // Both terms are below L, so one subtraction is enough. With L = 147 and M = 160 the
            // phase grows by 13; from 143 it reaches 156, wraps to 9, and the read position moves
            // 2 instead of 1.
            r.phase += step_rest;
            if (r.phase >= r.phases) {
                r.phase -= r.phases;
                ++read;
            }
        }
        if (passed == 0 && take == 0 && read == 0) break;  // output exhausted; cannot happen within the bound
        if (read < r.fill) {
            std::copy(r.buffer.begin() + static_cast<std::ptrdiff_t>(read),
                      r.buffer.begin() + static_cast<std::ptrdiff_t>(r.fill), r.buffer.begin());
            r.fill -= read;
        } else {
            r.skip += read - r.fill;
            r.fill = 0;
        }
    }
    return written;
}

void process_fixed(Resampler& r, std::span<const std::int16_t> input, std::span<std::int16_t> output) noexcept {
    // The owned output grows to the block it is given (a resampler made by
    // `create`, or a block longer than the one it was sized for), once; an
    // output too short would make `process` refuse the block and every frame
    // come out as silence.
    if (const std::size_t needed = r.output_needed(input.size()); r.sized_output.size() < needed) {
        r.sized_output.resize(needed, 0);
    }
    // The first block comes up short because the filter waits for 32 samples or more of lookahead.
    // From 8000 to 16000, 160 samples first give 256 outputs, so 64 zeros lead; later blocks give
    // the full 320.
    const std::size_t produced = process(r, input, r.sized_output).value_or(0);
    const std::size_t n = std::min(produced, output.size());
    const std::size_t pad = output.size() - n;
    std::fill_n(output.begin(), pad, std::int16_t{0});
    std::copy_n(r.sized_output.begin(), n, output.begin() + static_cast<std::ptrdiff_t>(pad));
}

void reset(Resampler& r) noexcept {
    // Restores the state `create` left, keeping the table. The zeros are needed because the first
    // `fill` samples count as received input.
    std::fill(r.buffer.begin(), r.buffer.end(), std::int16_t{0});
    r.fill = (r.taps - 1) / 2;
    r.skip = 0;
    r.phase = 0;
}

}  // namespace resample
}  // namespace brenvo::media
