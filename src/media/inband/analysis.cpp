#include "media/inband/analysis.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace brenvo::media::inband {
namespace {

constexpr double kTwoPi = 2 * std::numbers::pi;

// Signed Hann kernel; its two removable singularities are given their limits.
double signed_kernel(double bins) noexcept {
    const double x = std::abs(bins);
    if (x < 1e-9) return 1.0;
    if (std::abs(x - 1.0) < 1e-9) return 0.5;
    return std::sin(std::numbers::pi * x) / (std::numbers::pi * x) / (1.0 - bins * bins);
}

// Up to kGroup Goertzel filters side by side over one pass of the samples:
// each filter's recursion is a chain of dependent steps, and running several
// at once (two to a vector register) lets them overlap. Per filter the
// arithmetic is the single filter's, step for step. `window` may be empty
// (samples taken as they are).
constexpr std::size_t kGroup = 8;
using Pair = double __attribute__((vector_size(16)));
constexpr std::size_t kPairs = kGroup / 2;

template <std::size_t Pairs, bool Windowed>
void goertzel_pairs(std::span<const double> x, std::span<const double> window, const Pair (&c)[kPairs],
                    Pair (&s1)[kPairs], Pair (&s2)[kPairs]) noexcept {
    Pair a[Pairs], b[Pairs];
    for (std::size_t k = 0; k < Pairs; ++k) a[k] = b[k] = Pair{0, 0};
    const std::size_t n = x.size();
    for (std::size_t i = 0; i < n; ++i) {
        const double sample = Windowed ? window[i] * x[i] : x[i];
        const Pair v = {sample, sample};
        for (std::size_t k = 0; k < Pairs; ++k) {
            const Pair s = v + c[k] * a[k] - b[k];
            b[k] = a[k];
            a[k] = s;
        }
    }
    for (std::size_t k = 0; k < Pairs; ++k) {
        s1[k] = a[k];
        s2[k] = b[k];
    }
}

template <bool Windowed>
void goertzel_dispatch(std::size_t pairs, std::span<const double> x, std::span<const double> window,
                       const Pair (&c)[kPairs], Pair (&s1)[kPairs], Pair (&s2)[kPairs]) noexcept {
    switch (pairs) {
        case 1: goertzel_pairs<1, Windowed>(x, window, c, s1, s2); break;
        case 2: goertzel_pairs<2, Windowed>(x, window, c, s1, s2); break;
        case 3: goertzel_pairs<3, Windowed>(x, window, c, s1, s2); break;
        default: goertzel_pairs<kPairs, Windowed>(x, window, c, s1, s2); break;
    }
}

void goertzel_group(std::span<const double> x, std::span<const double> window,
                    std::span<const InbandFrequency> frequencies, std::complex<double>* out) noexcept {
    Pair c[kPairs] = {}, s1[kPairs] = {}, s2[kPairs] = {};
    const std::size_t count = std::min(frequencies.size(), kGroup);
    for (std::size_t k = 0; k < count; ++k) c[k / 2][k % 2] = frequencies[k].coeff;
    const std::size_t pairs = (count + 1) / 2;
    if (window.empty()) {
        goertzel_dispatch<false>(pairs, x, window, c, s1, s2);
    } else {
        goertzel_dispatch<true>(pairs, x, window, c, s1, s2);
    }
    for (std::size_t k = 0; k < count; ++k) {
        const double a = s1[k / 2][k % 2], b = s2[k / 2][k % 2];
        out[k] = {a - frequencies[k].cos_w * b, frequencies[k].sin_w * b};
    }
}

// Goertzel at two frequencies over samples taken four apart, one chain per
// phase r = 0..3 of the window (eight independent chains in all).
void goertzel_decimated(std::span<const double> x, std::span<const double, 2> coeff, Pair (&s1)[4],
                        Pair (&s2)[4]) noexcept {
    const Pair c = {coeff[0], coeff[1]};
    for (std::size_t r = 0; r < 4; ++r) s1[r] = s2[r] = Pair{0, 0};
    for (std::size_t m = 0; m + 4 <= x.size(); m += 4) {
        for (std::size_t r = 0; r < 4; ++r) {
            const Pair v = {x[m + r], x[m + r]};
            const Pair s = v + c * s1[r] - s2[r];
            s2[r] = s1[r];
            s1[r] = s;
        }
    }
}

void goertzel_all(std::span<const double> x, std::span<const double> window,
                  std::span<const InbandFrequency> frequencies, std::vector<std::complex<double>>& out) noexcept {
    for (std::size_t first = 0; first < frequencies.size(); first += kGroup) {
        goertzel_group(x, window, frequencies.subspan(first, std::min(kGroup, frequencies.size() - first)),
                       out.data() + first);
    }
}

}  // namespace

double hann_kernel(double bins) noexcept { return std::abs(signed_kernel(bins)); }

InbandAnalyser new_bank(bool wideband, std::uint32_t window_ms, std::uint32_t hop_ms,
                        std::span<const double> frequencies) {
    InbandAnalyser a;
    a.rate = wideband ? 16000 : 8000;
    const std::size_t per_ms = wideband ? 16 : 8;
    a.window = std::size_t{window_ms} * per_ms;
    a.hop = std::max<std::size_t>(std::size_t{hop_ms} * per_ms, 1);
    a.hann.resize(a.window);
    for (std::size_t n = 0; n < a.window; ++n) {
        a.hann[n] = 0.5 - 0.5 * std::cos(kTwoPi * static_cast<double>(n) / static_cast<double>(a.window));
        a.hann_sum += a.hann[n];
        a.hann_energy += a.hann[n] * a.hann[n];
    }
    const double rate = a.rate;
    for (double f : frequencies) {
        const double w = kTwoPi * f / rate;
        const double wb = w * static_cast<double>(a.hop);
        const double wn = w * (static_cast<double>(a.window) - 1);
        a.frequencies.push_back({f, 2 * std::cos(w), std::cos(w), std::sin(w), std::cos(wb), std::sin(wb),
                                 std::cos(wn), std::sin(wn)});
    }
    a.buffer.assign(a.window + a.hop, 0.0);
    a.filling.assign(a.hop, 0.0);
    a.hop_energies.assign(std::max<std::size_t>(a.window / a.hop, 1), 0);
    a.current.assign(frequencies.size(), {});
    a.previous.assign(frequencies.size(), {});
    a.windowed.assign(a.window, 0.0);
    return a;
}

namespace {

void complete_hop(InbandAnalyser& a) noexcept {
    std::copy(a.buffer.begin() + static_cast<std::ptrdiff_t>(a.hop), a.buffer.end(), a.buffer.begin());
    std::copy(a.filling.begin(), a.filling.end(), a.buffer.end() - static_cast<std::ptrdiff_t>(a.hop));
    a.hop_energies[a.hops % a.hop_energies.size()] = a.filling_energy;
    a.last_mean_square = static_cast<double>(a.filling_energy) / static_cast<double>(a.hop);
    ++a.hops;
    a.filled = 0;
    a.filling_energy = 0;
}

}  // namespace

bool push_sample(InbandAnalyser& a, std::int16_t sample) noexcept {
    a.filling[a.filled++] = sample;
    a.filling_energy += std::int64_t{sample} * sample;
    if (a.filled < a.hop) return false;
    complete_hop(a);
    return true;
}

PushResult push_samples(InbandAnalyser& a, std::span<const std::int16_t> samples) noexcept {
    PushResult r;
    const std::size_t take = std::min(samples.size(), a.hop - a.filled);
    std::int64_t energy = 0;
    for (std::size_t i = 0; i < take; ++i) {
        const std::int16_t v = samples[i];
        a.filling[a.filled + i] = v;
        energy += std::int64_t{v} * v;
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

void analyse(InbandAnalyser& a) noexcept {
    if (a.hops == 0 || a.analysed_hop == a.hops) return;
    const bool reuse = a.analysed_hop != 0 && a.analysed_hop + 1 == a.hops;
    // Before the second hop the first N buffered samples are the zeros of
    // creation, not a window of the signal.
    const bool compute_previous = !reuse && a.hops >= 2;
    const std::size_t n = a.window;
    const auto newest = std::span<const double>(a.buffer).subspan(a.hop, n);
    // Four partial sums keep the power's additions from waiting on each other.
    std::array<double, 4> power{};
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        for (std::size_t k = 0; k < 4; ++k) {
            a.windowed[i + k] = a.hann[i + k] * newest[i + k];
            power[k] += a.windowed[i + k] * a.windowed[i + k];
        }
    }
    for (; i < n; ++i) {
        a.windowed[i] = a.hann[i] * newest[i];
        power[0] += a.windowed[i] * a.windowed[i];
    }
    const double total = (power[0] + power[1]) + (power[2] + power[3]);
    a.window_power = a.hann_energy > 0 ? total / a.hann_energy : 0.0;
    if (reuse) {
        std::swap(a.previous, a.current);
    } else if (compute_previous) {
        // The previous window is windowed on the fly; only the current one is kept for probes.
        goertzel_all(std::span<const double>(a.buffer).first(n), a.hann, a.frequencies, a.previous);
    }
    goertzel_all(a.windowed, {}, a.frequencies, a.current);
    a.previous_valid = reuse || compute_previous;
    a.analysed_hop = a.hops;
}

std::optional<InbandMeasurement> measure(const InbandAnalyser& a, std::size_t index) noexcept {
    if (a.analysed_hop == 0 || index >= a.frequencies.size()) return std::nullopt;
    const auto& f = a.frequencies[index];
    const std::complex<double> x = a.current[index];
    InbandMeasurement m;
    m.magnitude = std::hypot(x.real(), x.imag());
    m.phasor = x * std::complex<double>(f.cos_wn, -f.sin_wn);
    const std::complex<double> y = a.previous[index];
    if (!a.previous_valid || !(m.magnitude > 0) || y == std::complex<double>{}) return m;
    const std::complex<double> advance = x * std::conj(y) * std::complex<double>(f.cos_wb, -f.sin_wb);
    const double delta = std::atan2(advance.imag(), advance.real());
    const double rate = a.rate;
    m.has_frequency = true;
    m.offset = delta * rate / (kTwoPi * static_cast<double>(a.hop));
    const double bins = m.offset / (rate / static_cast<double>(a.window));
    const double k = hann_kernel(bins);
    if (a.hann_sum > 0 && k > 0.05) {
        const double amplitude = 2 * m.magnitude / (a.hann_sum * k);
        m.power = amplitude * amplitude / 2;
    }
    return m;
}

std::optional<StrongestTone> strongest_of_four(const InbandAnalyser& a, std::size_t first) noexcept {
    if (a.analysed_hop == 0 || first + 4 > a.frequencies.size()) return std::nullopt;
    // Only the winner needs its frequency and power measured; squared
    // magnitudes order the four as their magnitudes do.
    std::size_t best = 0;
    double best_magnitude = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        const double magnitude = std::norm(a.current[first + i]);
        if (i == 0 || magnitude > best_magnitude) {
            best = i;
            best_magnitude = magnitude;
        }
    }
    const auto m = measure(a, first + best);
    if (!m) return std::nullopt;
    return StrongestTone{best, *m};
}

void probes(const InbandAnalyser& a, std::span<const double> frequencies,
            std::span<std::complex<double>> out) noexcept {
    const std::size_t count = std::min(frequencies.size(), out.size());
    const double n = static_cast<double>(a.window);
    // Windows are whole milliseconds at 8 or 16 samples each, so a multiple of
    // four: X(w) = sum over r of e^(iw(3 - r)) Y_r(4w), with Y_r the Goertzel
    // output over the samples of phase r. Short chains keep a probe from
    // waiting on one long recursion.
    for (std::size_t first = 0; first < count; first += 2) {
        std::array<double, 2> w{}, coeff{};
        for (std::size_t k = 0; k < 2; ++k) {
            w[k] = first + k < count ? kTwoPi * frequencies[first + k] / a.rate : 0.0;
            coeff[k] = 2 * std::cos(4 * w[k]);
        }
        Pair s1[4], s2[4];
        goertzel_decimated(a.windowed, coeff, s1, s2);
        for (std::size_t k = 0; k < 2 && first + k < count; ++k) {
            const std::complex<double> back = std::polar(1.0, -4 * w[k]);
            std::complex<double> x;
            for (std::size_t r = 0; r < 4; ++r) {
                const std::complex<double> y = s1[r][k] - back * s2[r][k];
                x += std::polar(1.0, w[k] * (3.0 - static_cast<double>(r))) * y;
            }
            out[first + k] = x * std::polar(1.0, -w[k] * (n - 1));
        }
    }
}

std::complex<double> probe(const InbandAnalyser& a, double frequency) noexcept {
    std::complex<double> out;
    probes(a, std::span<const double>(&frequency, 1), std::span<std::complex<double>>(&out, 1));
    return out;
}

Leakage leakage(const InbandAnalyser& a, std::span<const MeasuredTone> tones, double probe_frequency) noexcept {
    Leakage out;
    const double rate = a.rate;
    const double n = static_cast<double>(a.window);
    const double bw = rate / n;
    for (const auto& t : tones) {
        const auto m = measure(a, t.index);
        if (!m) continue;
        const double at_nominal = signed_kernel((t.nominal - t.measured) / bw);
        if (std::abs(at_nominal) < 0.05) continue;
        const double c = signed_kernel((probe_frequency - t.measured) / bw) / at_nominal;
        const double theta = std::numbers::pi * n * (t.nominal - probe_frequency) / rate;
        out.expected += c * std::polar(1.0, theta) * m->phasor;
        out.normalisation += c * signed_kernel((t.nominal - probe_frequency) / bw);
    }
    return out;
}

}  // namespace brenvo::media::inband
