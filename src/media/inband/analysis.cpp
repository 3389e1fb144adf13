#include "media/inband/analysis.h"
#include "media/inband/fused.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <mutex>
#include <numbers>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

// Every lane and every instruction set rounds the same steps the same way:
// no multiply and add fused into one, but for the DTMF bank's chains and the
// two-frequency probes' chains where the processor has fused multiply-add,
// and those at every width alike (see pass_step).
#if defined(__clang__)
#pragma clang fp contract(off)
#endif

namespace brenvo::media::inband {
namespace {

constexpr double kTwoPi = 2 * std::numbers::pi;

// Signed Hann kernel; its two removable singularities are given their limits.
double signed_kernel(double bins) noexcept {
    const double x = std::abs(bins);
    if (x < 1e-9) return 1.0;
    if (std::abs(x - 1.0) < 1e-9) return 0.5;
    return std::sin(std::numbers::pi * x) / ((std::numbers::pi * x) * (1.0 - bins * bins));
}

std::atomic<unsigned> g_widest_lanes{0};
// Read only where the wider vector paths are built (not on Windows).
[[maybe_unused]] unsigned widest_lanes() noexcept { return g_widest_lanes.load(std::memory_order_relaxed); }
std::atomic<bool> g_fused_allowed{true};
[[maybe_unused]] bool fused_allowed() noexcept { return g_fused_allowed.load(std::memory_order_relaxed); }

// Goertzel filters side by side, each split into P chains over the samples
// of phase r = 0..P-1 (every P-th sample, at Pw): X(w) = sum over r of
// e^(iw(N - 1 - L_r)) Y_r(Pw), L_r the last sample of chain r. A chain is a
// run of dependent steps; many of them at once keep the arithmetic units busy
// instead of waiting on one long recursion. The bank runs six chains a filter
// (all the registers hold at four lanes); the probes four, which windows of
// whole milliseconds (8 or 16 samples each) divide evenly. `window` may be
// empty (samples taken as they are).
constexpr std::size_t kPhases = 4;

// Samples as they are or windowed on the fly.
enum class Input { raw, windowed };

template <class V, std::size_t Lanes, std::size_t Groups, Input In, std::size_t P = kPhases>
[[gnu::always_inline]] inline void goertzel_phased(const double* x, const double* window, std::size_t n,
                                                   const double* coeff, double* s1, double* s2) noexcept {
    constexpr bool Windowed = In == Input::windowed;
    V c[Groups], a[P][Groups], b[P][Groups];
    for (std::size_t g = 0; g < Groups; ++g) {
        for (std::size_t l = 0; l < Lanes; ++l) c[g][l] = coeff[g * Lanes + l];
        for (std::size_t r = 0; r < P; ++r) a[r][g] = b[r][g] = V{} ;
    }
    // One step of every chain at sample block m: the new state goes into
    // `older` (s = x + c newer - older), so two steps in turn with the roles
    // swapped move no state between registers.
    const auto step = [&](std::size_t m, V (&newer)[P][Groups], V (&older)[P][Groups])
                          __attribute__((always_inline)) {
        for (std::size_t r = 0; r < P; ++r) {
            const double sample = Windowed ? window[m + r] * x[m + r] : x[m + r];
            const V v = sample - V{};  // every lane the sample: one broadcast, x - 0 is x
            for (std::size_t g = 0; g < Groups; ++g) {
                V p = c[g] * newer[r][g];
                // Where the instruction set has a fused multiply-add the
                // compiler may not fuse this product: every path rounds alike
                // (clang is held by the contract pragma above).
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__) && !defined(__clang__)
                asm("" : "+x"(p));
#endif
                older[r][g] = (v - older[r][g]) + p;
            }
        }
    };
    std::size_t m = 0;
    for (; m + 2 * P <= n; m += 2 * P) {
        step(m, a, b);
        step(m + P, b, a);
    }
    if (m + P <= n) {
        // An odd block last: its state lands in b, so the two change places.
        step(m, a, b);
        for (std::size_t r = 0; r < P; ++r) {
            for (std::size_t g = 0; g < Groups; ++g) std::swap(a[r][g], b[r][g]);
        }
        m += P;
    }
    // Fewer than P samples left: the first chains take one step more.
    for (std::size_t r = 0; m + r < n; ++r) {
        const double sample = Windowed ? window[m + r] * x[m + r] : x[m + r];
        const V v = sample - V{};
        for (std::size_t g = 0; g < Groups; ++g) {
            V p = c[g] * a[r][g];
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__) && !defined(__clang__)
            asm("" : "+x"(p));
#endif
            const V t = (v - b[r][g]) + p;
            b[r][g] = a[r][g];
            a[r][g] = t;
        }
    }
    for (std::size_t r = 0; r < P; ++r) {
        for (std::size_t g = 0; g < Groups; ++g) {
            for (std::size_t l = 0; l < Lanes; ++l) {
                s1[r * Groups * Lanes + g * Lanes + l] = a[r][g][l];
                s2[r * Groups * Lanes + g * Lanes + l] = b[r][g][l];
            }
        }
    }
}

// A turn's parts, filled without being zeroed first.
struct Turn {
    double re, im;
};

// Chains over eight phases (every eighth sample, at 8w) for frequencies
// `First` to `First + Count - 1` of two: a chain holds `Lanes` consecutive
// phases of one frequency, so its samples are one plain load, shared by the
// frequencies. The ends land in `sa` and `sb` at [frequency][phase].
template <class V, std::size_t Lanes, std::size_t First, std::size_t Count, bool Fused = false>
[[gnu::always_inline]] inline void goertzel_two_run(const double* x, std::size_t n, const Turn (&turns)[2][9],
                                                    double* sa, double* sb) noexcept {
    constexpr std::size_t kPer = 8 / Lanes;  // chains per frequency
    V c[Count], a[Count][kPer], b[Count][kPer];
    for (std::size_t k = 0; k < Count; ++k) {
        for (std::size_t l = 0; l < Lanes; ++l) c[k][l] = 2 * turns[First + k][8].re;
        for (std::size_t h = 0; h < kPer; ++h) a[k][h] = b[k][h] = V{};
    }
    // As in goertzel_phased: the new state replaces the older one, and two
    // blocks in turn swap the roles back.
    const auto step = [&](std::size_t m, V (&newer)[Count][kPer], V (&older)[Count][kPer])
                          __attribute__((always_inline)) {
        for (std::size_t h = 0; h < kPer; ++h) {
            V v;
            __builtin_memcpy(&v, x + m + h * Lanes, sizeof v);
            for (std::size_t k = 0; k < Count; ++k) {
                if constexpr (Fused) {
                    // As the bank's fused chains step (see pass_step).
                    older[k][h] = c[k] * newer[k][h] + (v - older[k][h]);
                } else {
                    V p = c[k] * newer[k][h];
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__) && !defined(__clang__)
                    asm("" : "+x"(p));
#endif
                    older[k][h] = (v - older[k][h]) + p;
                }
            }
        }
    };
    std::size_t m = 0;
    for (; m + 16 <= n; m += 16) {
        step(m, a, b);
        step(m + 8, b, a);
    }
    if (m + 8 <= n) {
        step(m, a, b);
        for (std::size_t k = 0; k < Count; ++k) {
            for (std::size_t h = 0; h < kPer; ++h) std::swap(a[k][h], b[k][h]);
        }
    }
    // The chains' ends go to memory once, whole, for the scalar sums.
    for (std::size_t k = 0; k < Count; ++k) {
        for (std::size_t h = 0; h < kPer; ++h) {
            __builtin_memcpy(sa + (First + k) * 8 + h * Lanes, &a[k][h], sizeof(V));
            __builtin_memcpy(sb + (First + k) * 8 + h * Lanes, &b[k][h], sizeof(V));
        }
    }
}

// Two frequencies at once over eight phases: the chains of twenty steps (for
// a window of 160) replace one of 160 per frequency. Per frequency and phase
// the steps are the same at every width. `turns` holds e^(ipw) for p = 0..8
// of each frequency; `sa` and `sb` get the chains' ends at [frequency][phase].
template <class V, std::size_t Lanes, bool Fused = false>
[[gnu::always_inline]] inline void goertzel_two_phased(const double* x, std::size_t n, const Turn (&turns)[2][9],
                                                       double* sa, double* sb) noexcept {
    if constexpr (Lanes == 2) {
        // One frequency to a pass: eight chains' states with the constants and
        // the samples are more than sixteen registers, and their spills cost
        // more than a second read of the samples.
        goertzel_two_run<V, Lanes, 0, 1, Fused>(x, n, turns, sa, sb);
        goertzel_two_run<V, Lanes, 1, 1, Fused>(x, n, turns, sa, sb);
    } else {
        goertzel_two_run<V, Lanes, 0, 2, Fused>(x, n, turns, sa, sb);
    }
}

// Eight filters at most per pass; `s1` and `s2` hold [phase][filter].
constexpr std::size_t kGroup = 8;
using Pair = double __attribute__((vector_size(16)));

// [phase][filter] of two passes of four filters into that of eight.
template <std::size_t P>
void interleave(const double* lo1, const double* lo2, const double* hi1, const double* hi2, double* s1,
                double* s2) noexcept {
    for (std::size_t r = 0; r < P; ++r) {
        for (std::size_t k = 0; k < 4; ++k) {
            s1[r * kGroup + k] = lo1[r * 4 + k];
            s2[r * kGroup + k] = lo2[r * 4 + k];
            s1[r * kGroup + 4 + k] = hi1[r * 4 + k];
            s2[r * kGroup + 4 + k] = hi2[r * 4 + k];
        }
    }
}

// The bank's chains two lanes wide another way: a register holds chains r
// and r + 1 of one filter, so the samples of a block are P / 2 plain loads
// that the pass's F filters share, where the filters-in-lanes form loads and
// broadcasts every sample once per pair of filters. Every chain takes the
// steps goertzel_phased gives it (the same blocks, the same tail, the same
// operations in the same order), so the bits are those of every other width.
// `n` is even; the ends land at [phase][filter] from filter `first`.
constexpr std::size_t kPhasePairFilters = 2;

template <Input In, std::size_t P, std::size_t F>
[[gnu::always_inline]] inline void goertzel_phase_pairs(const double* x, const double* window, std::size_t n,
                                                        const double* coeff, std::size_t first, double* s1,
                                                        double* s2) noexcept {
    constexpr bool Windowed = In == Input::windowed;
    constexpr std::size_t H = P / 2;  // pairs of chains per filter
    Pair c[F], a[F][H], b[F][H];
    for (std::size_t f = 0; f < F; ++f) {
        c[f] = Pair{coeff[f], coeff[f]};
        for (std::size_t h = 0; h < H; ++h) a[f][h] = b[f][h] = Pair{};
    }
    const auto samples = [&](std::size_t at, Pair& v) __attribute__((always_inline)) {
        __builtin_memcpy(&v, x + at, sizeof v);
        if constexpr (Windowed) {
            Pair w;
            __builtin_memcpy(&w, window + at, sizeof w);
            v = w * v;
        }
    };
    const auto step = [&](std::size_t m, Pair (&newer)[F][H], Pair (&older)[F][H]) __attribute__((always_inline)) {
        for (std::size_t h = 0; h < H; ++h) {
            Pair v;
            samples(m + 2 * h, v);
            for (std::size_t f = 0; f < F; ++f) {
                Pair p = c[f] * newer[f][h];
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__) && !defined(__clang__)
                asm("" : "+x"(p));
#endif
                older[f][h] = (v - older[f][h]) + p;
            }
        }
    };
    std::size_t m = 0;
    for (; m + 2 * P <= n; m += 2 * P) {
        step(m, a, b);
        step(m + P, b, a);
    }
    if (m + P <= n) {
        step(m, a, b);
        for (std::size_t f = 0; f < F; ++f) {
            for (std::size_t h = 0; h < H; ++h) std::swap(a[f][h], b[f][h]);
        }
        m += P;
    }
    // Fewer than P samples left, an even number: the first pairs of chains take one step more.
    for (std::size_t h = 0; m + 2 * h < n; ++h) {
        Pair v;
        samples(m + 2 * h, v);
        for (std::size_t f = 0; f < F; ++f) {
            Pair p = c[f] * a[f][h];
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__) && !defined(__clang__)
            asm("" : "+x"(p));
#endif
            const Pair t = (v - b[f][h]) + p;
            b[f][h] = a[f][h];
            a[f][h] = t;
        }
    }
    for (std::size_t f = 0; f < F; ++f) {
        for (std::size_t h = 0; h < H; ++h) {
            for (std::size_t l = 0; l < 2; ++l) {
                s1[(2 * h + l) * kGroup + first + f] = a[f][h][l];
                s2[(2 * h + l) * kGroup + first + f] = b[f][h][l];
            }
        }
    }
}

template <Input In, std::size_t P>
void goertzel_eight_pairs(const double* x, const double* window, std::size_t n, const double* coeff, double* s1,
                          double* s2) noexcept {
    if constexpr (P <= 4) {
        // Two passes of four filters: at four phases, eight chains of pairs fit the sixteen registers.
        double lo1[P * 4], lo2[P * 4], hi1[P * 4], hi2[P * 4];
        goertzel_phased<Pair, 2, 2, In, P>(x, window, n, coeff, lo1, lo2);
        goertzel_phased<Pair, 2, 2, In, P>(x, window, n, coeff + 4, hi1, hi2);
        interleave<P>(lo1, lo2, hi1, hi2, s1, s2);
    } else {
        if (P % 2 == 0 && n % 2 == 0) {
            // Neighbouring phases side by side: each sample is loaded once per
            // pass, shared by the pass's filters, with no broadcast.
            for (std::size_t q = 0; q < kGroup; q += kPhasePairFilters) {
                goertzel_phase_pairs<In, P, kPhasePairFilters>(x, window, n, coeff + q, q, s1, s2);
            }
            return;
        }
        // Four passes of two filters: more chains of pairs than eight would not
        // fit the sixteen registers, and spilling their states to memory on
        // every step costs more than reading the samples four times. Each lane
        // takes the same steps as in any other grouping.
        double t1[4][P * 2], t2[4][P * 2];
        for (std::size_t q = 0; q < 4; ++q) goertzel_phased<Pair, 2, 1, In, P>(x, window, n, coeff + 2 * q, t1[q], t2[q]);
        for (std::size_t r = 0; r < P; ++r) {
            for (std::size_t q = 0; q < 4; ++q) {
                for (std::size_t k = 0; k < 2; ++k) {
                    s1[r * kGroup + 2 * q + k] = t1[q][r * 2 + k];
                    s2[r * kGroup + 2 * q + k] = t2[q][r * 2 + k];
                }
            }
        }
    }
}

#if defined(__x86_64__) && (!defined(_WIN32) || defined(BRENVO_UNALIGNED_VECTOR_MOVES)) && \
    (defined(__GNUC__) || defined(__clang__))
// The same steps four lanes wide where the processor has AVX (no fused
// multiply-add, so every lane rounds as the pairs do).
using Quad = double __attribute__((vector_size(32)));

template <Input In, std::size_t P>
[[gnu::target("avx")]] void goertzel_eight_quads(const double* x, const double* window, std::size_t n,
                                                 const double* coeff, double* s1, double* s2) noexcept {
    // One pass per four filters: up to six chains (two states each) fit the
    // registers beside their constant and the sample; eight would not.
    double lo1[P * 4], lo2[P * 4], hi1[P * 4], hi2[P * 4];
    goertzel_phased<Quad, 4, 1, In, P>(x, window, n, coeff, lo1, lo2);
    goertzel_phased<Quad, 4, 1, In, P>(x, window, n, coeff + 4, hi1, hi2);
    interleave<P>(lo1, lo2, hi1, hi2, s1, s2);
}

// Eight lanes: all eight filters in one register.
using Octet = double __attribute__((vector_size(64)));

template <Input In, std::size_t P>
[[gnu::target("avx512f")]] void goertzel_eight_octets(const double* x, const double* window, std::size_t n,
                                                      const double* coeff, double* s1, double* s2) noexcept {
    goertzel_phased<Octet, 8, 1, In, P>(x, window, n, coeff, s1, s2);
}

[[gnu::target("avx")]] void goertzel_two_quads(const double* x, std::size_t n, const Turn (&turns)[2][9],
                                               double* sa, double* sb) noexcept {
    goertzel_two_phased<Quad, 4>(x, n, turns, sa, sb);
}

bool has_avx() noexcept {
    static const bool avx = __builtin_cpu_supports("avx");
    return avx && (widest_lanes() == 0 || widest_lanes() >= 4);
}

// Every processor with AVX-512 has fused multiply-add: where the steps are
// to be taken as without it, there are no eight lanes either.
bool has_avx512() noexcept {
    static const bool avx512 = __builtin_cpu_supports("avx512f");
    return avx512 && (widest_lanes() == 0 || widest_lanes() >= 8) && fused_allowed();
}

#define BRENVO_INBAND_AVX 1
#endif

template <Input In, std::size_t P = kPhases>
void goertzel_eight(const double* x, const double* window, std::size_t n, const double* coeff, double* s1,
                    double* s2) noexcept {
#ifdef BRENVO_INBAND_AVX
    if (has_avx512()) {
        goertzel_eight_octets<In, P>(x, window, n, coeff, s1, s2);
        return;
    }
    if (has_avx()) {
        goertzel_eight_quads<In, P>(x, window, n, coeff, s1, s2);
        return;
    }
#endif
    goertzel_eight_pairs<In, P>(x, window, n, coeff, s1, s2);
}

// Windows `n` samples (a multiple of four) into `out` and returns their
// power. Sixteen partial sums, sample i adding to sum i mod 16, keep the
// additions from waiting on each other; they are combined in one fixed order,
// so every width gives the same bits.
template <class V, std::size_t Lanes>
[[gnu::always_inline]] inline double window_phased(const double* hann, const double* x, double* out,
                                                   std::size_t n) noexcept {
    constexpr std::size_t kPer = 16 / Lanes;  // vectors of partial sums
    const auto windowed = [&](std::size_t i, V& y) __attribute__((always_inline)) {
        V w, v;
        __builtin_memcpy(&w, hann + i, sizeof w);
        __builtin_memcpy(&v, x + i, sizeof v);
        y = w * v;
        __builtin_memcpy(out + i, &y, sizeof y);
    };
    double p[16];
    std::size_t i = 0;
    if (n >= 16) {
        // The first block starts the sums (0 + y^2 is y^2: a square is never -0).
        V power[kPer];
        for (std::size_t h = 0; h < kPer; ++h) {
            V y;
            windowed(h * Lanes, y);
            power[h] = y * y;
        }
        for (i = 16; i + 16 <= n; i += 16) {
            for (std::size_t h = 0; h < kPer; ++h) {
                V y;
                windowed(i + h * Lanes, y);
                V square = y * y;
                // As in the chains: no fused multiply-add where the instruction set has one.
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__) && !defined(__clang__)
                asm("" : "+x"(square));
#endif
                power[h] += square;
            }
        }
        for (std::size_t h = 0; h < kPer; ++h) __builtin_memcpy(p + h * Lanes, &power[h], sizeof(V));
    } else {
        for (double& q : p) q = 0;
    }
    // The last samples, fewer than sixteen, continue the same sums one by one.
    for (std::size_t k = 0; i + k < n; ++k) {
        const double y = hann[i + k] * x[i + k];
        out[i + k] = y;
        double square = y * y;
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__) && !defined(__clang__)
        asm("" : "+x"(square));
#endif
        p[k] += square;
    }
    double phase[4];
    for (std::size_t r = 0; r < 4; ++r) phase[r] = (p[r] + p[r + 4]) + (p[r + 8] + p[r + 12]);
    return (phase[0] + phase[1]) + (phase[2] + phase[3]);
}

#ifdef BRENVO_INBAND_AVX
[[gnu::target("avx")]] double window_quads(const double* hann, const double* x, double* out, std::size_t n) noexcept {
    return window_phased<Quad, 4>(hann, x, out, n);
}

[[gnu::target("avx512f")]] double window_octets(const double* hann, const double* x, double* out,
                                                std::size_t n) noexcept {
    return window_phased<Octet, 8>(hann, x, out, n);
}
#endif

double window_samples(const double* hann, const double* x, double* out, std::size_t n) noexcept {
#ifdef BRENVO_INBAND_AVX
    if (has_avx512()) return window_octets(hann, x, out, n);
    if (has_avx()) return window_quads(hann, x, out, n);
#endif
    return window_phased<Pair, 2>(hann, x, out, n);
}

// X(w) of up to eight frequencies from their chains `s1` and `s2`
// ([phase][filter]), in the frame of the single-chain Goertzel output (the
// window's last sample at phase zero). Y_r = s1_r - e^(-Piw) s2_r for every
// phase, so X = A - e^(-Piw) B with A and B the turned sums of s1 and s2.
// `Lanes` filters at a time: each lane takes the steps a single filter's sums
// would, in the same order, so every width gives the same bits.
template <class V, std::size_t Lanes>
[[gnu::always_inline]] inline void combine_chains(const double* s1, const double* s2, const InbandTables::Group& k,
                                                  std::size_t count, std::complex<double>* out) noexcept {
    constexpr std::size_t P = InbandTables::kPhases;
    // Filled in place: a vector returned by value would cross a function's ABI.
    const auto load = [](V& v, const double* p) __attribute__((always_inline)) { __builtin_memcpy(&v, p, sizeof v); };
    for (std::size_t f = 0; f < count; f += Lanes) {
        V ar{}, ai{}, br{}, bi{};
        for (std::size_t r = 0; r < P; ++r) {
            V a, b, pr, pi;
            load(a, s1 + r * kGroup + f);
            load(b, s2 + r * kGroup + f);
            load(pr, k.phase_re[r] + f);
            load(pi, k.phase_im[r] + f);
            ar = ar + pr * a;
            ai = ai + pi * a;
            br = br + pr * b;
            bi = bi + pi * b;
        }
        // e^(-Piw) B = (c br + s bi) + i (c bi - s br)
        V c, sn;
        load(c, k.cos_wp + f);
        load(sn, k.sin_wp + f);
        const V re = ar - (c * br + sn * bi), im = ai - (c * bi - sn * br);
        // Each result is stored whole, as the readers load it (a complex is
        // its two parts in a row).
        double* parts = reinterpret_cast<double*>(out + f);
        for (std::size_t l = 0; l < Lanes && f + l < count; ++l) {
            const Pair part = {re[l], im[l]};
            __builtin_memcpy(parts + 2 * l, &part, sizeof part);
        }
    }
}

#ifdef BRENVO_INBAND_AVX
// Four filters at a time where the processor has AVX (no fused multiply-add,
// so every lane rounds as the pairs do).
[[gnu::target("avx")]] void combine_quads(const double* s1, const double* s2, const InbandTables::Group& k,
                                          std::size_t count, std::complex<double>* out) noexcept {
    combine_chains<Quad, 4>(s1, s2, k, count, out);
}
#endif

void goertzel_group(std::span<const double> x, std::span<const double> window, const InbandTables::Group& k,
                    std::size_t count, std::complex<double>* out) noexcept {
    constexpr std::size_t P = InbandTables::kPhases;
    double s1[P * kGroup], s2[P * kGroup];
    if (window.empty()) {
        goertzel_eight<Input::raw, P>(x.data(), nullptr, x.size(), k.coeff, s1, s2);
    } else {
        goertzel_eight<Input::windowed, P>(x.data(), window.data(), x.size(), k.coeff, s1, s2);
    }
#ifdef BRENVO_INBAND_AVX
    if (has_avx()) {
        combine_quads(s1, s2, k, count, out);
        return;
    }
#endif
    combine_chains<Pair, 2>(s1, s2, k, count, out);
}

void goertzel_all(std::span<const double> x, std::span<const double> window, const InbandTables& tables,
                  std::vector<std::complex<double>>& out) noexcept {
    const std::size_t total = tables.frequencies.size();
    for (std::size_t g = 0; g < tables.groups.size(); ++g) {
        goertzel_group(x, window, tables.groups[g], std::min(kGroup, total - g * kGroup), out.data() + g * kGroup);
    }
}

// Turns the single-chain Goertzel outputs of the other path into the
// window's frame, as the measurements read them.
void to_window_frame(const InbandTables& tables, std::vector<std::complex<double>>& x) noexcept {
    for (std::size_t i = 0; i < tables.frequencies.size(); ++i) {
        const auto& f = tables.frequencies[i];
        const double re = x[i].real(), im = x[i].imag();
        x[i] = {re * f.cos_wn + im * f.sin_wn, im * f.cos_wn - re * f.sin_wn};
    }
}

// ---- the hop-sum path ----

// Filters a pass over a hop, each as two chains (its even and odd samples).
constexpr std::size_t kBlockPass = 24;
constexpr std::size_t kBlockPhases = 2;
constexpr std::size_t kBlockPlaces = 4;
// Banks of at most this many frequencies take the path (three filters each).
constexpr std::size_t kBlockFrequencies = 16;
constexpr std::size_t kBlockFilters = (3 * kBlockFrequencies + kBlockPass - 1) / kBlockPass * kBlockPass;

// Fused: the eight-frequency (DTMF) bank's chains where the processor has
// fused multiply-add. The step is then s = c s1 + (x - s2), the product
// rounded once with its sum: one addition a step fewer, on the units the
// chains are short of. Built only into functions compiled for FMA, where the
// compiler fuses that form; every width takes the same fused steps, so the
// widths still agree bit for bit (clang, held by the contract pragma above,
// fuses nowhere and agrees as well).
//
// One step of a pass's chains (three vectors of filters, both phases): the
// samples at m and m + 1 into the older states. The constants' address is
// hidden from the compiler at each step, so it reads them as operands rather
// than keeping them in registers.
template <class V, std::size_t Lanes, bool Fused = false>
[[gnu::always_inline]] inline void pass_step(const double* x, std::size_t m, const double*& c,
                                             V (&newer)[kBlockPhases][3], V (&older)[kBlockPhases][3]) noexcept {
    asm("" : "+r"(c));
    for (std::size_t r = 0; r < kBlockPhases; ++r) {
        const V v = x[m + r] - V{};
        for (std::size_t g = 0; g < 3; ++g) {
            V k;
            __builtin_memcpy(&k, c + g * Lanes, sizeof k);
            if constexpr (Fused) {
                older[r][g] = k * newer[r][g] + (v - older[r][g]);
            } else {
                V p = k * newer[r][g];
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__) && !defined(__clang__)
                asm("" : "+x"(p));
#endif
                older[r][g] = (v - older[r][g]) + p;
            }
        }
    }
}

// A pass's chain ends, at [phase * stride + filter of the pass].
template <class V, std::size_t Lanes>
[[gnu::always_inline]] inline void store_pass(const V (&a)[kBlockPhases][3], const V (&b)[kBlockPhases][3], double* s1,
                                              double* s2, std::size_t stride, std::size_t q) noexcept {
    for (std::size_t r = 0; r < kBlockPhases; ++r) {
        for (std::size_t g = 0; g < 3; ++g) {
            __builtin_memcpy(s1 + r * stride + q + g * Lanes, &a[r][g], sizeof(V));
            __builtin_memcpy(s2 + r * stride + q + g * Lanes, &b[r][g], sizeof(V));
        }
    }
}

// A pass's chains, three vectors of filters (six chains) a call: their
// states, the sample and a product fill the sixteen registers of two and four
// lanes, so the constants are read from memory at every step instead of
// pushing states out (eight lanes take the whole pass in one call). Each lane
// takes the same steps at every width. Ends at [phase * stride + filter of the pass].
template <class V, std::size_t Lanes, bool Fused = false>
[[gnu::always_inline]] inline void block_pass(const double* x, std::size_t n, const double* coeff, double* s1,
                                              double* s2, std::size_t stride) noexcept {
    constexpr std::size_t G = 3;
    constexpr std::size_t P = kBlockPhases;
    constexpr std::size_t kPer = G * Lanes;
    static_assert(kBlockPass % kPer == 0);
    for (std::size_t q = 0; q < kBlockPass; q += kPer) {
        V a[P][G], b[P][G];
        for (std::size_t r = 0; r < P; ++r) {
            for (std::size_t g = 0; g < G; ++g) a[r][g] = b[r][g] = V{};
        }
        const double* c = coeff + q;
        // n is a multiple of 2P: the blocks go in pairs, the state roles swapped.
        for (std::size_t m = 0; m + 2 * P <= n; m += 2 * P) {
            pass_step<V, Lanes, Fused>(x, m, c, a, b);
            pass_step<V, Lanes, Fused>(x, m + P, c, b, a);
        }
        store_pass<V, Lanes>(a, b, s1, s2, stride, q);
    }
}

// block_pass with the newest window's samples windowed (into `wout`) and
// their squares summed in the chains' steps: the chains wait on their
// recursion, and the window's work fills the units meanwhile. One vector of
// the window a step, and two of its `16 / Lanes` vectors of partial sums a
// pass, one after the other (so a pass holds one at a time): sum k takes the
// squares of samples k, k + 16, ... in order, the first alone, as
// window_phased sums them, so the power has its bits. The window is four
// hops of a multiple of eight samples; `p` gets the sixteen partial sums.
template <class V, std::size_t Lanes, bool Fused = false>
[[gnu::always_inline]] inline void block_pass_windowed(const double* x, std::size_t n, const double* coeff,
                                                       double* s1, double* s2, std::size_t stride,
                                                       const double* hann, const double* wx, double* wout,
                                                       double* p) noexcept {
    constexpr std::size_t G = 3;
    constexpr std::size_t P = kBlockPhases;
    constexpr std::size_t kPer = G * Lanes;
    constexpr std::size_t kSums = 16 / Lanes;  // vectors of partial sums
    static_assert(kBlockPass % kPer == 0 && kSums == 2 * (kBlockPass / kPer) && P == 2);
    const std::size_t per_sum = n / 4;  // vectors each partial sum takes: a window of 4n, 16 samples a round
    for (std::size_t q = 0; q < kBlockPass; q += kPer) {
        V a[P][G], b[P][G];
        for (std::size_t r = 0; r < P; ++r) {
            for (std::size_t g = 0; g < G; ++g) a[r][g] = b[r][g] = V{};
        }
        const double* c = coeff + q;
        const auto step = [&](std::size_t m, V (&newer)[P][G], V (&older)[P][G]) __attribute__((always_inline)) {
            pass_step<V, Lanes, Fused>(x, m, c, newer, older);
        };
        // The window's vector `i` (in vectors), its square into `sum`.
        const auto square = [&](std::size_t i, V& sum, bool first) __attribute__((always_inline)) {
            V w, y;
            __builtin_memcpy(&w, hann + i * Lanes, sizeof w);
            __builtin_memcpy(&y, wx + i * Lanes, sizeof y);
            y = w * y;
            __builtin_memcpy(wout + i * Lanes, &y, sizeof y);
            V sq = y * y;
            // Held apart before the first square too, which the next one's
            // sum would otherwise take into a fused multiply-add.
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__) && !defined(__clang__)
            asm("" : "+x"(sq));
#endif
            if (first) {
                sum = sq;
                return;
            }
            sum = sum + sq;
        };
        std::size_t m = 0;
        for (std::size_t h = 2 * (q / kPer); h < 2 * (q / kPer) + 2; ++h) {
            V sum;
            step(m, a, b);
            square(h, sum, true);
            step(m + P, b, a);
            square(h + kSums, sum, false);
            m += 2 * P;
            for (std::size_t j = 2; j < per_sum; j += 2, m += 2 * P) {
                step(m, a, b);
                square(h + kSums * j, sum, false);
                step(m + P, b, a);
                square(h + kSums * (j + 1), sum, false);
            }
            __builtin_memcpy(p + h * Lanes, &sum, sizeof sum);
        }
        store_pass<V, Lanes>(a, b, s1, s2, stride, q);
    }
}

// One step of the phase-pair chains of a pass's six filters: the pair of
// samples at m, read whole, into the older states (fused as pass_step is).
template <bool Fused = false>
[[gnu::always_inline]] inline void phase_pair_step(const double* x, std::size_t m, const double*& c, Pair (&newer)[6],
                                                   Pair (&older)[6]) noexcept {
    asm("" : "+r"(c));
    Pair v;
    __builtin_memcpy(&v, x + m, sizeof v);
    for (std::size_t f = 0; f < 6; ++f) {
        Pair k;
        __builtin_memcpy(&k, c + 2 * f, sizeof k);
        if constexpr (Fused) {
            older[f] = k * newer[f] + (v - older[f]);
        } else {
            Pair p = k * newer[f];
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__) && !defined(__clang__)
            asm("" : "+x"(p));
#endif
            older[f] = (v - older[f]) + p;
        }
    }
}

// The phase-pair chain ends of a pass, at [phase * stride + filter of the pass].
[[gnu::always_inline]] inline void store_phase_pairs(const Pair (&a)[6], const Pair (&b)[6], double* s1, double* s2,
                                                     std::size_t stride, std::size_t q) noexcept {
    for (std::size_t f = 0; f < 6; ++f) {
        for (std::size_t r = 0; r < kBlockPhases; ++r) {
            s1[r * stride + q + f] = a[f][r];
            s2[r * stride + q + f] = b[f][r];
        }
    }
}

// The two-lane pass another way: a register holds both chains (even and odd
// samples) of one filter, so each step's two samples are one plain load
// shared by the pass's six filters, and each constant is a pair read whole
// from the tables; no sample is broadcast. Every chain takes the steps
// block_pass gives it, so the bits are those of every other width.
template <bool Fused = false>
[[gnu::always_inline]] inline void block_pass_phase_pairs(const double* x, std::size_t n, const double* pairs,
                                                          double* s1, double* s2, std::size_t stride) noexcept {
    constexpr std::size_t F = 6;
    static_assert(kBlockPhases == 2 && kBlockPass % F == 0);
    for (std::size_t q = 0; q < kBlockPass; q += F) {
        Pair a[F], b[F];
        for (std::size_t f = 0; f < F; ++f) a[f] = b[f] = Pair{};
        const double* c = pairs + 2 * q;
        for (std::size_t m = 0; m + 2 * kBlockPhases <= n; m += 2 * kBlockPhases) {
            phase_pair_step<Fused>(x, m, c, a, b);
            phase_pair_step<Fused>(x, m + kBlockPhases, c, b, a);
        }
        store_phase_pairs(a, b, s1, s2, stride, q);
    }
}

// block_pass_phase_pairs with the newest window windowed and its squares
// summed in the chains' steps, as block_pass_windowed does it at the wider
// widths: eight vectors of partial sums, two a pass one after the other, one
// vector of the window a step. Every chain and sum takes the steps
// block_pass_phase_pairs and window_phased give it.
template <bool Fused = false>
[[gnu::always_inline]] inline void block_pass_phase_pairs_windowed(const double* x, std::size_t n, const double* pairs,
                                                                   double* s1, double* s2, std::size_t stride,
                                                                   const double* hann, const double* wx, double* wout,
                                                                   double* p) noexcept {
    constexpr std::size_t F = 6;
    constexpr std::size_t kSums = 8;
    static_assert(kBlockPhases == 2 && kBlockPass % F == 0 && kSums == 2 * (kBlockPass / F));
    const std::size_t per_sum = n / 4;
    const auto square = [&](std::size_t i, Pair& sum, bool first) __attribute__((always_inline)) {
        Pair w, y;
        __builtin_memcpy(&w, hann + i * 2, sizeof w);
        __builtin_memcpy(&y, wx + i * 2, sizeof y);
        y = w * y;
        __builtin_memcpy(wout + i * 2, &y, sizeof y);
        Pair sq = y * y;
        // Held apart before the first square too (see block_pass_windowed).
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__) && !defined(__clang__)
        asm("" : "+x"(sq));
#endif
        if (first) {
            sum = sq;
            return;
        }
        sum = sum + sq;
    };
    for (std::size_t q = 0; q < kBlockPass; q += F) {
        Pair a[F], b[F];
        for (std::size_t f = 0; f < F; ++f) a[f] = b[f] = Pair{};
        const double* c = pairs + 2 * q;
        const auto step = [&](std::size_t m, Pair (&newer)[F], Pair (&older)[F]) __attribute__((always_inline)) {
            phase_pair_step<Fused>(x, m, c, newer, older);
        };
        std::size_t m = 0;
        for (std::size_t h = 2 * (q / F); h < 2 * (q / F) + 2; ++h) {
            Pair sum;
            step(m, a, b);
            square(h, sum, true);
            step(m + 2, b, a);
            square(h + kSums, sum, false);
            m += 4;
            for (std::size_t j = 2; j < per_sum; j += 2, m += 4) {
                step(m, a, b);
                square(h + kSums * j, sum, false);
                step(m + 2, b, a);
                square(h + kSums * (j + 1), sum, false);
            }
            __builtin_memcpy(p + h * 2, &sum, sizeof sum);
        }
        store_phase_pairs(a, b, s1, s2, stride, q);
    }
}

#ifdef BRENVO_INBAND_AVX
[[gnu::target("avx")]] void block_pass_quads(const double* x, std::size_t n, const double* coeff, double* s1,
                                             double* s2, std::size_t stride) noexcept {
    block_pass<Quad, 4>(x, n, coeff, s1, s2, stride);
}

[[gnu::target("avx512f")]] void block_pass_octets(const double* x, std::size_t n, const double* coeff, double* s1,
                                                  double* s2, std::size_t stride) noexcept {
    block_pass<Octet, 8>(x, n, coeff, s1, s2, stride);
}
#endif

void block_chains(const double* x, std::size_t n, const double* coeff, const double* pairs, double* s1, double* s2,
                  std::size_t stride) noexcept {
#ifdef BRENVO_INBAND_AVX
    if (has_avx512()) {
        block_pass_octets(x, n, coeff, s1, s2, stride);
        return;
    }
    if (has_avx()) {
        block_pass_quads(x, n, coeff, s1, s2, stride);
        return;
    }
#else
    (void)coeff;  // only the wide paths read the filters' coefficients as they stand
#endif
    block_pass_phase_pairs(x, n, pairs, s1, s2, stride);
}

// Turns a hop's chain ends ([phase][filter]) into its DFTs at every
// frequency for each place it takes in a window, `out` at [place][part][frequency].
// `Count` frequencies when not 0 (the sizes then fold into the addressing),
// else the tables'. Outside the vector paths and two frequencies at a time
// at every width, so every width finishes alike.
template <std::size_t Count>
[[gnu::always_inline]] inline void finish_block(const InbandTables& t, const double* e1, const double* e2,
                                                double* out) noexcept {
    const std::size_t count = Count != 0 ? Count : t.frequencies.size();
    const std::size_t filters =
        Count != 0 ? (3 * Count + kBlockPass - 1) / kBlockPass * kBlockPass : t.block_coeff.size();
    const std::size_t stride = Count != 0 ? (Count + 1) / 2 * 2 : t.block_stride;
    const auto load = [](const double* at) __attribute__((always_inline)) {
        Pair v;
        __builtin_memcpy(&v, at, sizeof v);
        return v;
    };
    const double* ends = t.block_ends.data();
    // The DFT at filters f and f + 1: the sum over both chains of alpha s1 + gamma s2.
    const auto end = [&](std::size_t f, Pair& re, Pair& im) __attribute__((always_inline)) {
        const Pair a0 = load(e1 + f), a1 = load(e1 + filters + f);
        const Pair b0 = load(e2 + f), b1 = load(e2 + filters + f);
        re = (load(ends + f) * a0 + load(ends + filters + f) * a1) +
             (load(ends + 4 * filters + f) * b0 + load(ends + 5 * filters + f) * b1);
        im = (load(ends + 2 * filters + f) * a0 + load(ends + 3 * filters + f) * a1) +
             (load(ends + 6 * filters + f) * b0 + load(ends + 7 * filters + f) * b1);
    };
    const double* turns = t.block_turns.data();
    for (std::size_t i = 0; i < count; i += 2) {
        // The ends come out already weighted: X(w) / 2 and X(w -+ b) / 4 (the
        // tables' constants carry the powers of two, which round alike either way).
        Pair lr, li, hr, hi, ur, ui;
        end(i, lr, li);              // at w - b
        end(count + i, hr, hi);      // at w
        end(2 * count + i, ur, ui);  // at w + b
        // The hop at place j of a window: e^(-iwBj) (X(w) / 2 - (i^j X(w - b) + (-i)^j X(w + b)) / 4).
        const Pair sr = lr + ur, si = li + ui;
        const Pair dr = ui - li, di = lr - ur;  // i (X(w - b) - X(w + b)) / 4
        const Pair qr[kBlockPlaces] = {hr - sr, hr - dr, hr + sr, hr + dr};
        const Pair qi[kBlockPlaces] = {hi - si, hi - di, hi + si, hi + di};
        __builtin_memcpy(out + i, &qr[0], sizeof(Pair));
        __builtin_memcpy(out + stride + i, &qi[0], sizeof(Pair));
        for (std::size_t j = 1; j < kBlockPlaces; ++j) {
            const Pair tr = load(turns + (j - 1) * stride + i), ti = load(turns + (j + 2) * stride + i);
            Pair pr = qr[j] * tr, pi = qr[j] * ti;
            Pair mr = qi[j] * ti, mi = qi[j] * tr;
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__) && !defined(__clang__)
            asm("" : "+x"(pr), "+x"(pi), "+x"(mr), "+x"(mi));
#endif
            const Pair re = pr - mr, im = pi + mi;
            __builtin_memcpy(out + (2 * j) * stride + i, &re, sizeof(Pair));
            __builtin_memcpy(out + (2 * j + 1) * stride + i, &im, sizeof(Pair));
        }
    }
}

// The sixteen partial sums of the window's squares in window_phased's order.
double partial_sums_total(const double (&p)[16]) noexcept {
    double phase[4];
    for (std::size_t r = 0; r < 4; ++r) phase[r] = (p[r] + p[r + 4]) + (p[r + 8] + p[r + 12]);
    return (phase[0] + phase[1]) + (phase[2] + phase[3]);
}

#ifdef BRENVO_INBAND_AVX
// A bank of eight frequencies (the DTMF bank: one pass, its three rows of
// filters whole vectors) finished `Lanes` frequencies at a time, with the
// chains and their ends in one function. Every lane takes the steps
// finish_block takes, in its order; where the instruction set could fuse a
// product into its sum, the product is held apart, so the bits are the pairs'.
template <class V, std::size_t Lanes>
[[gnu::always_inline]] inline void finish_eight(const InbandTables& t, const double* e1, const double* e2,
                                                double* out) noexcept {
    constexpr std::size_t kCount = 8, kFilters = 3 * kCount, kStride = kCount;
    static_assert(kFilters == kBlockPass && kCount % Lanes == 0);
    const auto load = [](V& v, const double* at) __attribute__((always_inline)) { __builtin_memcpy(&v, at, sizeof v); };
    const auto store = [](double* at, const V& v) __attribute__((always_inline)) { __builtin_memcpy(at, &v, sizeof v); };
    const auto times = [&](const double* k, const V& v, V& p) __attribute__((always_inline)) {
        load(p, k);
        p = p * v;
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__) && !defined(__clang__)
        asm("" : "+x"(p));
#endif
    };
    const double* ends = t.block_ends.data();
    const auto end = [&](std::size_t f, V& re, V& im) __attribute__((always_inline)) {
        V a0, a1, b0, b1;
        load(a0, e1 + f);
        load(a1, e1 + kFilters + f);
        load(b0, e2 + f);
        load(b1, e2 + kFilters + f);
        V p0, p1, p4, p5, p2, p3, p6, p7;
        times(ends + f, a0, p0);
        times(ends + kFilters + f, a1, p1);
        times(ends + 4 * kFilters + f, b0, p4);
        times(ends + 5 * kFilters + f, b1, p5);
        re = (p0 + p1) + (p4 + p5);
        times(ends + 2 * kFilters + f, a0, p2);
        times(ends + 3 * kFilters + f, a1, p3);
        times(ends + 6 * kFilters + f, b0, p6);
        times(ends + 7 * kFilters + f, b1, p7);
        im = (p2 + p3) + (p6 + p7);
    };
    const double* turns = t.block_turns.data();
    for (std::size_t i = 0; i < kCount; i += Lanes) {
        V lr, li, hr, hi, ur, ui;
        end(i, lr, li);
        end(kCount + i, hr, hi);
        end(2 * kCount + i, ur, ui);
        const V sr = lr + ur, si = li + ui;
        const V dr = ui - li, di = lr - ur;
        const V qr[kBlockPlaces] = {hr - sr, hr - dr, hr + sr, hr + dr};
        const V qi[kBlockPlaces] = {hi - si, hi - di, hi + si, hi + di};
        store(out + i, qr[0]);
        store(out + kStride + i, qi[0]);
        for (std::size_t j = 1; j < kBlockPlaces; ++j) {
            const double* tr = turns + (j - 1) * kStride + i;
            const double* ti = turns + (j + 2) * kStride + i;
            V pr, pi, mr, mi;
            times(tr, qr[j], pr);
            times(ti, qr[j], pi);
            times(ti, qi[j], mr);
            times(tr, qi[j], mi);
            store(out + (2 * j) * kStride + i, pr - mr);
            store(out + (2 * j + 1) * kStride + i, pi + mi);
        }
    }
}

// The DTMF bank's chains fused where the processor has FMA (see pass_step),
// at every width: eight lanes always (every processor with AVX-512 has it),
// four and two where it says so. finish_eight holds its products apart, so
// only the chains' steps fuse.
bool has_fma() noexcept {
    static const bool fma = __builtin_cpu_supports("fma");
    return fma && fused_allowed();
}

template <bool Fused>
[[gnu::always_inline]] inline void block_values_eight_quads_as(const InbandTables& t, const double* x,
                                                               double* out) noexcept {
    double e1[kBlockPhases * kBlockPass], e2[kBlockPhases * kBlockPass];
    block_pass<Quad, 4, Fused>(x, t.hop, t.block_coeff.data(), e1, e2, kBlockPass);
    finish_eight<Quad, 4>(t, e1, e2, out);
}

[[gnu::target("avx")]] void block_values_eight_quads(const InbandTables& t, const double* x, double* out) noexcept {
    block_values_eight_quads_as<false>(t, x, out);
}

[[gnu::target("avx,fma")]] void block_values_eight_quads_fused(const InbandTables& t, const double* x,
                                                               double* out) noexcept {
    block_values_eight_quads_as<true>(t, x, out);
}

[[gnu::target("avx512f,fma")]] void block_values_eight_octets(const InbandTables& t, const double* x,
                                                              double* out) noexcept {
    double e1[kBlockPhases * kBlockPass], e2[kBlockPhases * kBlockPass];
    block_pass<Octet, 8, true>(x, t.hop, t.block_coeff.data(), e1, e2, kBlockPass);
    finish_eight<Octet, 8>(t, e1, e2, out);
}

// The newest hop's values (its samples the last hop of `wx`) with the
// window `wx` windowed into `wout`; returns the window's power as
// window_samples gives it.
template <bool Fused>
[[gnu::always_inline]] inline double block_values_window_quads_as(const InbandTables& t, const double* wx,
                                                                  double* wout, double* out) noexcept {
    double e1[kBlockPhases * kBlockPass], e2[kBlockPhases * kBlockPass], p[16];
    block_pass_windowed<Quad, 4, Fused>(wx + 3 * t.hop, t.hop, t.block_coeff.data(), e1, e2, kBlockPass,
                                        t.hann.data(), wx, wout, p);
    finish_eight<Quad, 4>(t, e1, e2, out);
    return partial_sums_total(p);
}

[[gnu::target("avx")]] double block_values_window_quads(const InbandTables& t, const double* wx, double* wout,
                                                        double* out) noexcept {
    return block_values_window_quads_as<false>(t, wx, wout, out);
}

[[gnu::target("avx,fma")]] double block_values_window_quads_fused(const InbandTables& t, const double* wx,
                                                                  double* wout, double* out) noexcept {
    return block_values_window_quads_as<true>(t, wx, wout, out);
}

[[gnu::target("avx512f,fma")]] double block_values_window_octets(const InbandTables& t, const double* wx,
                                                                 double* wout, double* out) noexcept {
    double e1[kBlockPhases * kBlockPass], e2[kBlockPhases * kBlockPass], p[16];
    block_pass_windowed<Octet, 8, true>(wx + 3 * t.hop, t.hop, t.block_coeff.data(), e1, e2, kBlockPass,
                                        t.hann.data(), wx, wout, p);
    finish_eight<Octet, 8>(t, e1, e2, out);
    return partial_sums_total(p);
}

// The two-lane chains of the DTMF bank, fused; their ends are finished by
// the callers, outside these functions, so nothing there fuses.
[[gnu::target("fma")]] void block_pass_phase_pairs_fused(const double* x, std::size_t n, const double* pairs,
                                                         double* s1, double* s2, std::size_t stride) noexcept {
    block_pass_phase_pairs<true>(x, n, pairs, s1, s2, stride);
}

[[gnu::target("fma")]] void block_pass_phase_pairs_windowed_fused(const double* x, std::size_t n, const double* pairs,
                                                                  double* s1, double* s2, std::size_t stride,
                                                                  const double* hann, const double* wx, double* wout,
                                                                  double* p) noexcept {
    block_pass_phase_pairs_windowed<true>(x, n, pairs, s1, s2, stride, hann, wx, wout, p);
}

// The harmonic probes' chains fused alike where the processor has FMA, at
// every width (four lanes where there are eight, as unfused); their ends are
// summed by the caller, outside, so nothing there fuses.
[[gnu::target("fma")]] void goertzel_two_pairs_fused(const double* x, std::size_t n, const Turn (&turns)[2][9],
                                                     double* sa, double* sb) noexcept {
    goertzel_two_phased<Pair, 2, true>(x, n, turns, sa, sb);
}

[[gnu::target("avx,fma")]] void goertzel_two_quads_fused(const double* x, std::size_t n, const Turn (&turns)[2][9],
                                                         double* sa, double* sb) noexcept {
    goertzel_two_phased<Quad, 4, true>(x, n, turns, sa, sb);
}
#endif

// Whether the newest hop's values and the window's power can be worked out
// together (block_values_window): the DTMF bank, hops of a multiple of eight samples.
bool windowed_block(const InbandTables& t) noexcept { return t.frequencies.size() == 8 && t.hop % 8 == 0; }

// Where windowed_block allows: the newest hop's values into `out` and the
// window `wx` windowed into `wout`; the window's power sum as window_samples gives it.
double block_values_window(const InbandTables& t, const double* wx, double* wout, double* out) noexcept {
    double e1[kBlockPhases * kBlockPass], e2[kBlockPhases * kBlockPass], p[16];
#ifdef BRENVO_INBAND_AVX
    if (has_avx512()) return block_values_window_octets(t, wx, wout, out);
    if (has_avx()) {
        return has_fma() ? block_values_window_quads_fused(t, wx, wout, out) : block_values_window_quads(t, wx, wout, out);
    }
    if (has_fma()) {
        block_pass_phase_pairs_windowed_fused(wx + 3 * t.hop, t.hop, t.block_coeff_pairs.data(), e1, e2, kBlockPass,
                                              t.hann.data(), wx, wout, p);
        finish_block<8>(t, e1, e2, out);
        return partial_sums_total(p);
    }
#endif
    block_pass_phase_pairs_windowed(wx + 3 * t.hop, t.hop, t.block_coeff_pairs.data(), e1, e2, kBlockPass,
                                    t.hann.data(), wx, wout, p);
    finish_block<8>(t, e1, e2, out);
    return partial_sums_total(p);
}

// One hop's DFTs at every frequency for each place it takes in a window, into `out`.
void block_values(const InbandTables& t, const double* x, double* out) noexcept {
    const std::size_t filters = t.block_coeff.size();
    // The eight DTMF frequencies are the common bank.
    const bool eight = t.frequencies.size() == 8;
#ifdef BRENVO_INBAND_AVX
    if (eight && has_avx512()) {
        block_values_eight_octets(t, x, out);
        return;
    }
    if (eight && has_avx()) {
        if (has_fma()) {
            block_values_eight_quads_fused(t, x, out);
        } else {
            block_values_eight_quads(t, x, out);
        }
        return;
    }
#endif
    // Chain ends, [phase][filter].
    double e1[kBlockPhases * kBlockFilters], e2[kBlockPhases * kBlockFilters];
#ifdef BRENVO_INBAND_AVX
    if (eight && has_fma()) {
        // One pass: the eight frequencies' three rows are the pass's filters.
        static_assert(3 * 8 == kBlockPass);
        block_pass_phase_pairs_fused(x, t.hop, t.block_coeff_pairs.data(), e1, e2, filters);
        finish_block<8>(t, e1, e2, out);
        return;
    }
#endif
    for (std::size_t p = 0; p < filters; p += kBlockPass) {
        block_chains(x, t.hop, t.block_coeff.data() + p, t.block_coeff_pairs.data() + 2 * p, e1 + p, e2 + p, filters);
    }
    if (eight) {
        finish_block<8>(t, e1, e2, out);
    } else {
        finish_block<0>(t, e1, e2, out);
    }
}

InbandFrequency frequency_constants(double f, double rate, std::size_t hop, std::size_t window) noexcept {
    const double w = kTwoPi * f / rate;
    const double wb = w * static_cast<double>(hop);
    const double wn = w * (static_cast<double>(window) - 1);
    InbandFrequency c;
    c.frequency = f;
    c.coeff = 2 * std::cos(w);
    c.cos_w = std::cos(w);
    c.sin_w = std::sin(w);
    c.cos_wb = std::cos(wb);
    c.sin_wb = std::sin(wb);
    c.cos_wn = std::cos(wn);
    c.sin_wn = std::sin(wn);
    return c;
}

}  // namespace

double hann_kernel(double bins) noexcept { return std::abs(signed_kernel(bins)); }

void limit_vector_lanes(unsigned lanes) noexcept { g_widest_lanes.store(lanes, std::memory_order_relaxed); }

void allow_fused_multiply_add(bool allowed) noexcept { g_fused_allowed.store(allowed, std::memory_order_relaxed); }

namespace {
// Hops the buffer holds beyond the span and the hop being filled: the span
// moves back once per this many hops.
constexpr std::size_t kSpareHops = 15;
}  // namespace

namespace {

// Distinct bank shapes whose tables are kept: every detector the library
// builds uses one of a handful. Past this, shapes no bank holds are let go,
// and a shape that still finds no room gets tables of its own.
constexpr std::size_t kKeptTables = 16;

// A bank's rate and its window and hop in samples.
struct Shape {
    std::uint32_t rate;
    std::size_t window, hop;
};

Shape shape_of(bool wideband, std::uint32_t window_ms, std::uint32_t hop_ms) noexcept {
    const std::size_t per_ms = wideband ? 16 : 8;
    return {wideband ? 16000u : 8000u, std::size_t{window_ms} * per_ms,
            std::max<std::size_t>(std::size_t{hop_ms} * per_ms, 1)};
}

InbandTables build_tables(const Shape& shape, std::span<const double> frequencies) {
    InbandTables t;
    t.rate = shape.rate;
    t.window = shape.window;
    t.hop = shape.hop;
    t.nominal.assign(frequencies.begin(), frequencies.end());
    t.hann.resize(t.window);
    for (std::size_t n = 0; n < t.window; ++n) {
        t.hann[n] = 0.5 - 0.5 * std::cos(kTwoPi * static_cast<double>(n) / static_cast<double>(t.window));
        t.hann_sum += t.hann[n];
        t.hann_energy += t.hann[n] * t.hann[n];
    }
    if (t.window % (2 * t.hop) == 0 && t.window / (2 * t.hop) <= 4) t.half_window_hops = t.window / (2 * t.hop);
    t.bins_per_radian = static_cast<double>(t.window) / (kTwoPi * static_cast<double>(t.hop));
    const double rate = t.rate;
    for (double f : frequencies) t.frequencies.push_back(frequency_constants(f, rate, t.hop, t.window));
    // Unused lanes of the last group hold zeros: their chains stay at zero.
    t.groups.assign((t.frequencies.size() + kGroup - 1) / kGroup, InbandTables::Group{});
    for (std::size_t i = 0; i < t.frequencies.size(); ++i) {
        // Chain r takes samples r, r + P, ...; its output is turned by
        // e^(iw(N - 1 - its last sample)) into the window's frame.
        constexpr std::size_t P = InbandTables::kPhases;
        const double w = kTwoPi * frequencies[i] / rate;
        auto& g = t.groups[i / kGroup];
        const std::size_t l = i % kGroup;
        g.coeff[l] = 2 * std::cos(static_cast<double>(P) * w);
        for (std::size_t r = 0; r < P; ++r) {
            const std::size_t lead = t.window > r ? (t.window - 1 - r) % P : 0;
            const auto turn = std::polar(1.0, w * static_cast<double>(lead));
            g.phase_re[r][l] = turn.real();
            g.phase_im[r][l] = turn.imag();
        }
        g.cos_wp[l] = std::cos(static_cast<double>(P) * w);
        g.sin_wp[l] = std::sin(static_cast<double>(P) * w);
    }
    const std::size_t count = frequencies.size();
    if (t.window == kBlockPlaces * t.hop && t.hop % (2 * kBlockPhases) == 0 && count > 0 && count <= kBlockFrequencies) {
        t.block_hops = kBlockPlaces;
        const double b = kTwoPi / static_cast<double>(t.window);
        const std::size_t filters = (3 * count + kBlockPass - 1) / kBlockPass * kBlockPass;
        t.block_coeff.assign(filters, 0.0);
        t.block_coeff_pairs.assign(2 * filters, 0.0);
        t.block_ends.assign(8 * filters, 0.0);
        const double steps = static_cast<double>(t.hop / kBlockPhases);  // L, per chain
        for (std::size_t f = 0; f < 3 * count; ++f) {
            const double w = kTwoPi * frequencies[f % count] / rate + (static_cast<double>(f / count) - 1) * b;
            t.block_coeff[f] = 2 * std::cos(static_cast<double>(kBlockPhases) * w);
            t.block_coeff_pairs[2 * f] = t.block_coeff_pairs[2 * f + 1] = t.block_coeff[f];
            for (std::size_t r = 0; r < kBlockPhases; ++r) {
                // Chain r's samples r + Pq, q < L: e^(-iw(r + P(L - 1))) s1 - e^(-iw(r + PL)) s2.
                const double lead = static_cast<double>(r);
                // The Hann weights of the three filters, 1/2 at w and 1/4 at w -+ b, in the constants.
                const double weight = f / count == 1 ? 0.5 : 0.25;
                const auto alpha = weight * std::polar(1.0, -w * (lead + kBlockPhases * (steps - 1)));
                const auto gamma = -weight * std::polar(1.0, -w * (lead + kBlockPhases * steps));
                t.block_ends[r * filters + f] = alpha.real();
                t.block_ends[(2 + r) * filters + f] = alpha.imag();
                t.block_ends[(4 + r) * filters + f] = gamma.real();
                t.block_ends[(6 + r) * filters + f] = gamma.imag();
            }
        }
        t.block_stride = (count + 1) / 2 * 2;
        t.block_turns.assign(6 * t.block_stride, 0.0);
        for (std::size_t i = 0; i < count; ++i) {
            const double w = kTwoPi * frequencies[i] / rate;
            for (std::size_t j = 1; j < kBlockPlaces; ++j) {
                const auto turn = std::polar(1.0, -w * static_cast<double>(t.hop * j));
                t.block_turns[(j - 1) * t.block_stride + i] = turn.real();
                t.block_turns[(j + 2) * t.block_stride + i] = turn.imag();
            }
        }
    }
    return t;
}

}  // namespace

std::shared_ptr<const InbandTables> shared_tables(bool wideband, std::uint32_t window_ms, std::uint32_t hop_ms,
                                                  std::span<const double> frequencies) {
    const Shape shape = shape_of(wideband, window_ms, hop_ms);
    static std::mutex mutex;
    static std::vector<std::shared_ptr<const InbandTables>> kept;
    const std::lock_guard<std::mutex> lock(mutex);
    for (const auto& t : kept) {
        if (t->rate == shape.rate && t->window == shape.window && t->hop == shape.hop &&
            std::equal(t->nominal.begin(), t->nominal.end(), frequencies.begin(), frequencies.end())) {
            return t;
        }
    }
    auto built = std::make_shared<const InbandTables>(build_tables(shape, frequencies));
    if (kept.size() >= kKeptTables) {
        // Full: shapes no bank holds any more make room first.
        std::erase_if(kept, [](const std::shared_ptr<const InbandTables>& t) { return t.use_count() == 1; });
    }
    if (kept.size() < kKeptTables) kept.push_back(built);
    return built;
}

InbandAnalyser new_bank(bool wideband, std::uint32_t window_ms, std::uint32_t hop_ms,
                        std::span<const double> frequencies) {
    InbandAnalyser a;
    a.tables = shared_tables(wideband, window_ms, hop_ms, frequencies);
    a.rate = a.tables->rate;
    a.window = a.tables->window;
    a.hop = a.tables->hop;
    a.hann_sum = a.tables->hann_sum;
    a.hann_energy = a.tables->hann_energy;
    a.buffer.assign(a.window + a.hop * (kSpareHops + 1), 0.0);
    a.hop_energies.assign(std::max<std::size_t>(a.window / a.hop, 1), 0);
    a.current.assign(frequencies.size(), {});
    a.previous.assign(frequencies.size(), {});
    a.windowed.assign(a.window, 0.0);
    if (a.tables->block_hops != 0) {
        a.block_values.assign((kBlockPlaces + 1) * kBlockPlaces * 2 * a.tables->block_stride, 0.0);
        a.block_of.assign(kBlockPlaces + 1, 0);
    }
    return a;
}

namespace {

void complete_hop(InbandAnalyser& a) noexcept {
    a.start += a.hop;
    const std::size_t span = a.window + a.hop;
    if (a.start + span + a.hop > a.buffer.size()) {
        std::copy(a.buffer.begin() + static_cast<std::ptrdiff_t>(a.start),
                  a.buffer.begin() + static_cast<std::ptrdiff_t>(a.start + span), a.buffer.begin());
        a.start = 0;
    }
    a.left_energy = a.hop_energies[a.energy_slot];
    a.hop_energies[a.energy_slot] = a.filling_energy;
    a.window_energy += a.filling_energy - a.left_energy;
    if (++a.energy_slot == a.hop_energies.size()) a.energy_slot = 0;
    a.last_mean_square = static_cast<double>(a.filling_energy) / static_cast<double>(a.hop);
    ++a.hops;
    a.filled = 0;
    a.filling_energy = 0;
}

}  // namespace

bool push_sample(InbandAnalyser& a, std::int16_t sample) noexcept {
    a.buffer[a.start + a.window + a.hop + a.filled++] = sample;
    a.filling_energy += std::int64_t{sample} * sample;
    if (a.filled < a.hop) return false;
    complete_hop(a);
    return true;
}

namespace {

#ifdef BRENVO_INBAND_AVX
// Sixteen samples at a time where the processor has AVX2, then eight: each
// is widened to 32 bits once, and four go to doubles in one conversion. The
// doubles and the energy are exact, as on the narrower path. Returns how many
// samples it took (whole eights) and adds their squares to `energy`.
[[gnu::target("avx2")]] std::size_t fill_quads(const std::int16_t* samples, std::size_t take, double* fill,
                                               std::int64_t& energy) noexcept {
    __m256i sums = _mm256_setzero_si256();
    std::size_t i = 0;
    for (; i + 16 <= take; i += 16) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(samples + i));
        // Neighbours' squares summed into 32 bits (at most 2^31: unsigned), widened to 64.
        const __m256i squares = _mm256_madd_epi16(v, v);
        sums = _mm256_add_epi64(sums, _mm256_cvtepu32_epi64(_mm256_castsi256_si128(squares)));
        sums = _mm256_add_epi64(sums, _mm256_cvtepu32_epi64(_mm256_extracti128_si256(squares, 1)));
        const __m256i lo = _mm256_cvtepi16_epi32(_mm256_castsi256_si128(v));
        const __m256i hi = _mm256_cvtepi16_epi32(_mm256_extracti128_si256(v, 1));
        _mm256_storeu_pd(fill + i, _mm256_cvtepi32_pd(_mm256_castsi256_si128(lo)));
        _mm256_storeu_pd(fill + i + 4, _mm256_cvtepi32_pd(_mm256_extracti128_si256(lo, 1)));
        _mm256_storeu_pd(fill + i + 8, _mm256_cvtepi32_pd(_mm256_castsi256_si128(hi)));
        _mm256_storeu_pd(fill + i + 12, _mm256_cvtepi32_pd(_mm256_extracti128_si256(hi, 1)));
    }
    if (i + 8 <= take) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(samples + i));
        const __m128i squares = _mm_madd_epi16(v, v);
        sums = _mm256_add_epi64(sums, _mm256_cvtepu32_epi64(squares));
        const __m256i wide = _mm256_cvtepi16_epi32(v);
        _mm256_storeu_pd(fill + i, _mm256_cvtepi32_pd(_mm256_castsi256_si128(wide)));
        _mm256_storeu_pd(fill + i + 4, _mm256_cvtepi32_pd(_mm256_extracti128_si256(wide, 1)));
        i += 8;
    }
    std::uint64_t parts[4];
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(parts), sums);
    energy += static_cast<std::int64_t>((parts[0] + parts[1]) + (parts[2] + parts[3]));
    return i;
}

bool has_avx2() noexcept {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2 && (widest_lanes() == 0 || widest_lanes() >= 4);
}
#endif

}  // namespace

PushResult push_samples(InbandAnalyser& a, std::span<const std::int16_t> samples) noexcept {
    PushResult r;
    const std::size_t take = std::min(samples.size(), a.hop - a.filled);
    std::int64_t energy = 0;
    double* fill = a.buffer.data() + a.start + a.window + a.hop + a.filled;
    std::size_t i = 0;
#ifdef BRENVO_INBAND_AVX
    if (take >= 8 && has_avx2()) i = fill_quads(samples.data(), take, fill, energy);
#endif
#if defined(__SSE2__)
    // Eight samples at a time: pmaddwd sums the squares of neighbours into
    // 32 bits (at most 2^31, so unsigned), widened to 64 before adding.
    __m128i sums = _mm_setzero_si128();
    const __m128i zero = _mm_setzero_si128();
    for (; i + 8 <= take; i += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(samples.data() + i));
        const __m128i squares = _mm_madd_epi16(v, v);
        sums = _mm_add_epi64(sums, _mm_unpacklo_epi32(squares, zero));
        sums = _mm_add_epi64(sums, _mm_unpackhi_epi32(squares, zero));
        const __m128i lo = _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16);
        const __m128i hi = _mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16);
        _mm_storeu_pd(fill + i, _mm_cvtepi32_pd(lo));
        _mm_storeu_pd(fill + i + 2, _mm_cvtepi32_pd(_mm_shuffle_epi32(lo, 0xee)));
        _mm_storeu_pd(fill + i + 4, _mm_cvtepi32_pd(hi));
        _mm_storeu_pd(fill + i + 6, _mm_cvtepi32_pd(_mm_shuffle_epi32(hi, 0xee)));
    }
    std::uint64_t parts[2];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(parts), sums);
    energy += static_cast<std::int64_t>(parts[0] + parts[1]);
#endif
    for (; i < take; ++i) {
        // A 16-bit sample's square fits 32 bits unsigned (at most 2^30): squares
        // that narrow are what lets the compiler run this loop several samples wide.
        const std::int32_t v = samples[i];
        fill[i] = v;
        energy += static_cast<std::uint32_t>(v * v);
    }
    a.filled += take;
    a.filling_energy += energy;
    r.taken = take;
    if (a.filled == a.hop) {
        complete_hop(a);
        r.hop_completed = true;
    }
    return r;
}

namespace {

// The weighted and turned DFTs of hop `h` (the `q`-th hop of the span),
// worked out unless a slot already holds them.
const double* hop_values(InbandAnalyser& a, std::uint64_t h, std::size_t q) noexcept {
    const std::size_t slot = h % (kBlockPlaces + 1);
    const std::size_t size = kBlockPlaces * 2 * a.tables->block_stride;
    double* values = a.block_values.data() + slot * size;
    if (a.block_of[slot] == h) return values;
    block_values(*a.tables, a.buffer.data() + a.start + q * a.hop, values);
    a.block_of[slot] = h;
    return values;
}

#ifdef BRENVO_INBAND_AVX
// The sums of sum_window for a bank of eight frequencies, four at a time: the
// same additions in the same order in every lane, so the same bits.
[[gnu::target("avx")]] void sum_eight_quads(const double* const (&place)[kBlockPlaces], std::size_t used,
                                            std::complex<double>* out) noexcept {
#if !defined(__clang__)
    using Index = long long __attribute__((vector_size(32)));
#endif
    for (std::size_t i = 0; i < 8; i += 4) {
        Quad re{}, im{};
        for (std::size_t u = 0; u < used; ++u) {
            Quad r, m;
            __builtin_memcpy(&r, place[u] + i, sizeof r);
            __builtin_memcpy(&m, place[u] + 8 + i, sizeof m);
            re += r;
            im += m;
        }
        // Complex values are their parts in a row.
#if defined(__clang__)
        const Quad lo = __builtin_shufflevector(re, im, 0, 4, 1, 5);
        const Quad hi = __builtin_shufflevector(re, im, 2, 6, 3, 7);
#else
        const Quad lo = __builtin_shuffle(re, im, Index{0, 4, 1, 5});
        const Quad hi = __builtin_shuffle(re, im, Index{2, 6, 3, 7});
#endif
        __builtin_memcpy(reinterpret_cast<double*>(out + i), &lo, sizeof lo);
        __builtin_memcpy(reinterpret_cast<double*>(out + i + 2), &hi, sizeof hi);
    }
}
#endif

// The window of the span's hops q0 .. q0 + 3, summed from their places.
// `energies` are the span's five hops'.
void sum_window(InbandAnalyser& a, std::size_t q0, const std::int64_t (&energies)[kBlockPlaces + 1],
                std::vector<std::complex<double>>& out) noexcept {
    const std::size_t count = out.size();
    const std::size_t stride = a.tables->block_stride;
    const double* place[kBlockPlaces];
    std::size_t used = 0;
    for (std::size_t j = 0; j < kBlockPlaces; ++j) {
        const std::size_t q = q0 + j;
        // Span hop q is hop number hops - 4 + q; those before the first are
        // the zeros the buffer starts with, and silent hops add nothing.
        if (a.hops + q <= kBlockPlaces || energies[q] == 0) continue;
        place[used++] = hop_values(a, a.hops + q - kBlockPlaces, q) + 2 * j * stride;
    }
#ifdef BRENVO_INBAND_AVX
    if (count == 8 && has_avx()) {
        sum_eight_quads(place, used, out.data());
        return;
    }
#endif
    // Two frequencies at a time (the rows are whole pairs), each lane adding as one alone would.
    for (std::size_t i = 0; i < count; i += 2) {
        Pair re{}, im{};
        for (std::size_t u = 0; u < used; ++u) {
            Pair r, m;
            __builtin_memcpy(&r, place[u] + i, sizeof r);
            __builtin_memcpy(&m, place[u] + stride + i, sizeof m);
            re += r;
            im += m;
        }
        out[i] = {re[0], im[0]};
        if (i + 1 < count) out[i + 1] = {re[1], im[1]};
    }
}

}  // namespace

void analyse(InbandAnalyser& a) noexcept {
    if (a.hops == 0 || a.analysed_hop == a.hops) return;
    const bool reuse = a.analysed_hop != 0 && a.analysed_hop + 1 == a.hops;
    // Before the second hop the first N buffered samples are the zeros of
    // creation, not a window of the signal.
    const bool compute_previous = !reuse && a.hops >= 2;
    const std::size_t n = a.window;
    const auto span = std::span<const double>(a.buffer).subspan(a.start, n + a.hop);
    const auto newest = span.subspan(a.hop, n);
    if (reuse) std::swap(a.previous, a.current);
    double total = 0;
    bool windowed = false;
    if (a.tables->block_hops != 0) {
        // The span's five hops: the one that left the window, then the window's four.
        std::int64_t energies[kBlockPlaces + 1];
        energies[0] = a.left_energy;
        for (std::size_t q = 0; q < kBlockPlaces; ++q) {
            const std::size_t slot = a.energy_slot + q;
            energies[q + 1] = a.hop_energies[slot < kBlockPlaces ? slot : slot - kBlockPlaces];
        }
        if (compute_previous) sum_window(a, 0, energies, a.previous);
        // The newest hop is never one a slot holds yet (each hop is analysed
        // once at most); where it is not silent, its chains can carry the
        // window's power along.
        if (energies[kBlockPlaces] != 0 && windowed_block(*a.tables)) {
            const std::size_t slot = a.hops % (kBlockPlaces + 1);
            const std::size_t size = kBlockPlaces * 2 * a.tables->block_stride;
            if (a.block_of[slot] != a.hops) {
                total = block_values_window(*a.tables, newest.data(), a.windowed.data(),
                                            a.block_values.data() + slot * size);
                a.block_of[slot] = a.hops;
                windowed = true;
            }
        }
        sum_window(a, 1, energies, a.current);
    } else {
        if (compute_previous) {
            // The previous window is windowed on the fly; only the current one is kept for probes.
            goertzel_all(span.first(n), a.tables->hann, *a.tables, a.previous);
            to_window_frame(*a.tables, a.previous);
        }
    }
    if (!windowed) total = window_samples(a.tables->hann.data(), newest.data(), a.windowed.data(), n);
    a.window_power = a.hann_energy > 0 ? total / a.hann_energy : 0.0;
    if (a.tables->block_hops == 0) {
        goertzel_all(a.windowed, {}, *a.tables, a.current);
        to_window_frame(*a.tables, a.current);
    }
    a.previous_valid = reuse || compute_previous;
    a.analysed_hop = a.hops;
}

bool measure_into(const InbandAnalyser& a, std::size_t index, InbandMeasurement& m) noexcept {
    if (a.analysed_hop == 0 || index >= a.current.size()) return false;
    const auto& f = a.tables->frequencies[index];
    // The complex products are written out part by part, in the order the
    // complex type multiplies (re = ac - bd, im = ad + bc): the same values,
    // without passing the parts through memory as pairs.
    const auto mul = [](double ar, double ai, double br, double bi, double& re, double& im) {
        re = ar * br - ai * bi;
        im = ar * bi + ai * br;
    };
    const double xr = a.current[index].real(), xi = a.current[index].imag();
    m = InbandMeasurement{};
    m.magnitude = std::sqrt(xr * xr + xi * xi);  // parts bounded by 32768 times the window: no overflow
    m.phasor = {xr, xi};
    const double yr = a.previous[index].real(), yi = a.previous[index].imag();
    if (!a.previous_valid || !(m.magnitude > 0) || (yr == 0 && yi == 0)) return true;
    double tr, ti, vr, vi;
    mul(xr, xi, yr, -yi, tr, ti);
    mul(tr, ti, f.cos_wb, -f.sin_wb, vr, vi);
    const std::complex<double> advance(vr, vi);
    const double delta = std::atan2(vi, vr);
    const double rate = a.rate;
    m.has_frequency = true;
    m.offset = delta * rate / (kTwoPi * static_cast<double>(a.hop));
    // The offset in bins straight from the advance, beside the offset in hertz
    // rather than after it.
    const double bins = delta * a.tables->bins_per_radian;
    double k = 0;
    double amplitude = -1;  // below zero: from k
    const std::size_t turns = a.tables->half_window_hops;
    if (turns != 0 && std::abs(std::abs(bins) - 1.0) >= 1e-9 && std::abs(bins) >= 1e-9) {
        // pi times the bins is the phase advance times N / 2B, a whole number:
        // its sine is that power of the advance's direction.
        const double lobe = (std::numbers::pi * bins) * (1.0 - bins * bins);
        if (turns == 2) {
            // The square of the direction needs no root: Im(v^2) / |v|^2 = 2 Re v Im v / |v|^2.
            // k and the amplitude 2|X| / (sum h k) are two quotients side by side.
            const double sine = std::abs(2 * vr * vi), scale = std::abs((vr * vr + vi * vi) * lobe);
            k = sine / scale;
            if (sine > 0 && a.hann_sum > 0) amplitude = 2 * m.magnitude * scale / (a.hann_sum * sine);
        } else {
            const std::complex<double> u = advance / std::sqrt(std::norm(advance));
            std::complex<double> power = u;
            for (std::size_t p = 1; p < turns; ++p) power *= u;
            k = std::abs(power.imag() / lobe);
        }
    } else {
        k = hann_kernel(bins);
    }
    m.kernel = k;
    if (a.hann_sum > 0 && k > 0.05) {
        if (amplitude < 0) amplitude = 2 * m.magnitude / (a.hann_sum * k);
        m.power = amplitude * amplitude / 2;
    }
    return true;
}

std::optional<InbandMeasurement> measure(const InbandAnalyser& a, std::size_t index) noexcept {
    InbandMeasurement m;
    if (!measure_into(a, index, m)) return std::nullopt;
    return m;
}

std::size_t strongest_in_four(const InbandAnalyser& a, std::size_t first) noexcept {
    if (a.analysed_hop == 0 || first + 4 > a.current.size()) return 4;
    // Squared magnitudes order the four as their magnitudes do.
    std::size_t best = 0;
    double best_magnitude = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        const double magnitude = std::norm(a.current[first + i]);
        if (i == 0 || magnitude > best_magnitude) {
            best = i;
            best_magnitude = magnitude;
        }
    }
    return best;
}

std::optional<StrongestTone> strongest_of_four(const InbandAnalyser& a, std::size_t first) noexcept {
    // Only the winner needs its frequency and power measured.
    const std::size_t best = strongest_in_four(a, first);
    if (best == 4) return std::nullopt;
    StrongestTone t;
    t.index = best;
    if (!measure_into(a, first + best, t.measurement)) return std::nullopt;
    return t;
}

std::complex<double> probe_turn(const InbandAnalyser& a, double frequency) noexcept {
    return std::polar(1.0, -kTwoPi * frequency / a.rate * (static_cast<double>(a.window) - 1));
}

void probes(const InbandAnalyser& a, std::span<const double> frequencies,
            std::span<std::complex<double>> out) noexcept {
    probes_unturned(a, frequencies, out);
    const std::size_t count = std::min(frequencies.size(), out.size());
    for (std::size_t k = 0; k < count; ++k) out[k] *= probe_turn(a, frequencies[k]);
}

namespace {

// The eight-phase chains of two frequencies from e^(iw) of each: the turns
// e^(ipw) for p = 0..8 in three rounds of products rather than seven in a
// row, and the chains' ends summed into X(w), both frequencies side by side
// in the lanes of a pair. Each lane takes the steps one frequency alone would,
// in the same order (re = ac - bd, im = ad + bc for every product), so the
// bits are those of working the two out one after the other.
std::array<std::complex<double>, 2> probe_pair_from_turns(const InbandAnalyser& a, const double (&cos_w)[2],
                                                          const double (&sin_w)[2]) noexcept {
    struct Turns {
        Pair re, im;
    };
    const auto times = [](const Turns& x, const Turns& y) __attribute__((always_inline)) {
        return Turns{x.re * y.re - x.im * y.im, x.re * y.im + x.im * y.re};
    };
    Turns t[9];
    t[0] = {Pair{1.0, 1.0}, Pair{0.0, 0.0}};
    t[1] = {Pair{cos_w[0], cos_w[1]}, Pair{sin_w[0], sin_w[1]}};
    t[2] = times(t[1], t[1]);
    t[3] = times(t[2], t[1]);
    t[4] = times(t[2], t[2]);
    t[5] = times(t[4], t[1]);
    t[6] = times(t[4], t[2]);
    t[7] = times(t[4], t[3]);
    t[8] = times(t[4], t[4]);
    // The chains read only e^(8iw)'s real part, for their 2 cos 8w.
    Turn turns[2][9];
    for (std::size_t k = 0; k < 2; ++k) turns[k][8] = {t[8].re[k], t[8].im[k]};
    double sa[16], sb[16];
#ifdef BRENVO_INBAND_AVX
    // Four lanes even where there are eight: eight phases of one frequency
    // to a register leave two chains in flight, which wait on the recursion
    // longer than four lanes' four chains take.
    if (has_fma()) {
        if (has_avx()) {
            goertzel_two_quads_fused(a.windowed.data(), a.window, turns, sa, sb);
        } else {
            goertzel_two_pairs_fused(a.windowed.data(), a.window, turns, sa, sb);
        }
    } else if (has_avx()) {
        goertzel_two_quads(a.windowed.data(), a.window, turns, sa, sb);
    } else {
        goertzel_two_phased<Pair, 2>(a.windowed.data(), a.window, turns, sa, sb);
    }
#else
    goertzel_two_phased<Pair, 2>(a.windowed.data(), a.window, turns, sa, sb);
#endif
    // X(w) = A - e^(-8iw) B, A and B the turned sums of the chains' ends.
    Pair ar{}, ai{}, br{}, bi{};
    for (std::size_t r = 0; r < 8; ++r) {
        const Pair u{sa[r], sa[8 + r]}, v{sb[r], sb[8 + r]};
        const Turns& turn = t[7 - r];
        ar += turn.re * u;
        ai += turn.im * u;
        br += turn.re * v;
        bi += turn.im * v;
    }
    const Pair cr = t[8].re, ci = t[8].im;
    const Pair re = ar - (cr * br + ci * bi), im = ai - (cr * bi - ci * br);
    return {std::complex<double>{re[0], im[0]}, std::complex<double>{re[1], im[1]}};
}

}  // namespace

std::array<std::complex<double>, 2> probe_pair_unturned(const InbandAnalyser& a,
                                                        const std::complex<double> (&turn)[2]) noexcept {
    if (a.window % 8 != 0) {
        // Other windows go by the frequencies the turns stand for.
        const double frequencies[2] = {std::arg(turn[0]) * a.rate / kTwoPi, std::arg(turn[1]) * a.rate / kTwoPi};
        std::array<std::complex<double>, 2> out;
        probes_unturned(a, frequencies, out);
        return out;
    }
    const double cos_w[2] = {turn[0].real(), turn[1].real()}, sin_w[2] = {turn[0].imag(), turn[1].imag()};
    return probe_pair_from_turns(a, cos_w, sin_w);
}

void probes_unturned(const InbandAnalyser& a, std::span<const double> frequencies,
                     std::span<std::complex<double>> out) noexcept {
    const std::size_t count = std::min(frequencies.size(), out.size());
    if (count <= 2 && a.window % 8 == 0) {
        double cos_w[2], sin_w[2];
        for (std::size_t k = 0; k < 2; ++k) {
            const double w = kTwoPi * (k < count ? frequencies[k] : 0.0) / a.rate;
            cos_w[k] = std::cos(w);
            sin_w[k] = std::sin(w);
        }
        const auto x = probe_pair_from_turns(a, cos_w, sin_w);
        for (std::size_t k = 0; k < count; ++k) out[k] = x[k];
        return;
    }
    for (std::size_t first = 0; first < count; first += kGroup) {
        const std::size_t group = std::min(kGroup, count - first);
        // e^(iw) once per frequency; its powers give the chains' constants.
        std::complex<double> turn[kGroup][kPhases];
        double coeff[kGroup] = {}, s1[kPhases * kGroup], s2[kPhases * kGroup];
        for (std::size_t k = 0; k < group; ++k) {
            const std::complex<double> e1 = std::polar(1.0, kTwoPi * frequencies[first + k] / a.rate);
            const std::complex<double> e2 = e1 * e1;
            turn[k][0] = e2 * e1;
            turn[k][1] = e2;
            turn[k][2] = e1;
            turn[k][3] = e2 * e2;  // e^(4iw); phase 3 turns by one
            coeff[k] = 2 * turn[k][3].real();
        }
        if (group <= 2) {
            // One pair of filters: four chains, nothing wasted on empty lanes.
            double p1[kPhases * 2], p2[kPhases * 2];
            goertzel_phased<Pair, 2, 1, Input::raw>(a.windowed.data(), nullptr, a.window, coeff, p1, p2);
            for (std::size_t r = 0; r < kPhases; ++r) {
                for (std::size_t k = 0; k < 2; ++k) {
                    s1[r * kGroup + k] = p1[r * 2 + k];
                    s2[r * kGroup + k] = p2[r * 2 + k];
                }
            }
        } else {
            goertzel_eight<Input::raw>(a.windowed.data(), nullptr, a.window, coeff, s1, s2);
        }
        for (std::size_t k = 0; k < group; ++k) {
            const std::complex<double> e4 = turn[k][3];
            std::complex<double> x;
            for (std::size_t r = 0; r < kPhases; ++r) {
                const double u = s1[r * kGroup + k], v = s2[r * kGroup + k];
                const std::complex<double> y(u - e4.real() * v, e4.imag() * v);
                x += (r == 3 ? std::complex<double>(1.0) : turn[k][r]) * y;
            }
            out[first + k] = x;
        }
    }
}

std::complex<double> probe(const InbandAnalyser& a, double frequency) noexcept {
    std::complex<double> out;
    probes(a, std::span<const double>(&frequency, 1), std::span<std::complex<double>>(&out, 1));
    return out;
}

namespace {

// The signed kernel at x bins where theta = pi x and its sine are known.
double kernel_at(double x, double theta, double sin_theta) noexcept {
    const double ax = std::abs(x);
    if (ax < 1e-9) return 1.0;
    if (std::abs(ax - 1.0) < 1e-9) return 0.5;
    return sin_theta / (theta * (1.0 - x * x));
}

}  // namespace

Leakage leakage(const InbandAnalyser& a, std::span<const MeasuredTone> tones,
                std::span<const InbandMeasurement> measured, double probe_frequency) noexcept {
    Leakage out;
    const double rate = a.rate;
    const double n = static_cast<double>(a.window);
    const double bw = rate / n;
    for (std::size_t t = 0; t < tones.size() && t < measured.size(); ++t) {
        const auto& tone = tones[t];
        const auto& m = measured[t];
        // Inside the main lobe this is the kernel the measurement already took.
        const double off = (tone.nominal - tone.measured) / bw;
        const double at_nominal = std::abs(off) < 1 && m.has_frequency ? m.kernel : signed_kernel(off);
        if (std::abs(at_nominal) < 0.05) continue;
        const double c = signed_kernel((probe_frequency - tone.measured) / bw) / at_nominal;
        // The phase turn and the kernel at the nominal frequency share one angle.
        const double x = (tone.nominal - probe_frequency) / bw;
        const double theta = std::numbers::pi * n * (tone.nominal - probe_frequency) / rate;
        const double sin_theta = std::sin(theta), cos_theta = std::cos(theta);
        out.expected += c * std::complex<double>(cos_theta, sin_theta) * m.phasor;
        out.normalisation += c * kernel_at(x, theta, sin_theta);
    }
    return out;
}

Leakage leakage(const InbandAnalyser& a, std::span<const MeasuredTone> tones, double probe_frequency) noexcept {
    Leakage out;
    for (const auto& t : tones) {
        const auto m = measure(a, t.index);
        if (!m) continue;
        const auto one = leakage(a, std::span(&t, 1), std::span(&*m, 1), probe_frequency);
        out.expected += one.expected;
        out.normalisation += one.normalisation;
    }
    return out;
}

}  // namespace brenvo::media::inband
