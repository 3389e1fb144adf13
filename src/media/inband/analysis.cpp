#include "media/inband/analysis.h"

#include <algorithm>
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

std::complex<double> goertzel(std::span<const double> x, double coeff, double cos_w, double sin_w) noexcept {
    double s1 = 0, s2 = 0;
    for (double v : x) {
        const double s = v + coeff * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    return {s1 - cos_w * s2, sin_w * s2};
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

bool push_sample(InbandAnalyser& a, std::int16_t sample) noexcept {
    a.filling[a.filled++] = sample;
    a.filling_energy += std::int64_t{sample} * sample;
    if (a.filled < a.hop) return false;
    std::copy(a.buffer.begin() + static_cast<std::ptrdiff_t>(a.hop), a.buffer.end(), a.buffer.begin());
    std::copy(a.filling.begin(), a.filling.end(), a.buffer.end() - static_cast<std::ptrdiff_t>(a.hop));
    a.hop_energies[a.hops % a.hop_energies.size()] = a.filling_energy;
    a.last_mean_square = static_cast<double>(a.filling_energy) / static_cast<double>(a.hop);
    ++a.hops;
    a.filled = 0;
    a.filling_energy = 0;
    return true;
}

PushResult push_samples(InbandAnalyser& a, std::span<const std::int16_t> samples) noexcept {
    PushResult r;
    while (r.taken < samples.size()) {
        if (push_sample(a, samples[r.taken++])) {
            r.hop_completed = true;
            break;
        }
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
    double power = 0;
    for (std::size_t i = 0; i < n; ++i) {
        a.windowed[i] = a.hann[i] * newest[i];
        power += a.windowed[i] * a.windowed[i];
    }
    a.window_power = a.hann_energy > 0 ? power / a.hann_energy : 0.0;
    for (std::size_t k = 0; k < a.frequencies.size(); ++k) {
        const auto& f = a.frequencies[k];
        if (reuse) {
            a.previous[k] = a.current[k];
        } else if (compute_previous) {
            // The previous window is windowed on the fly; only the current one is kept for probes.
            double s1 = 0, s2 = 0;
            for (std::size_t i = 0; i < n; ++i) {
                const double s = a.hann[i] * a.buffer[i] + f.coeff * s1 - s2;
                s2 = s1;
                s1 = s;
            }
            a.previous[k] = {s1 - f.cos_w * s2, f.sin_w * s2};
        }
        a.current[k] = goertzel(a.windowed, f.coeff, f.cos_w, f.sin_w);
    }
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
    std::optional<StrongestTone> best;
    for (std::size_t i = 0; i < 4; ++i) {
        const auto m = measure(a, first + i);
        if (!m) return std::nullopt;
        if (!best || m->magnitude > best->measurement.magnitude) best = StrongestTone{i, *m};
    }
    return best;
}

std::complex<double> probe(const InbandAnalyser& a, double frequency) noexcept {
    const double w = kTwoPi * frequency / a.rate;
    const auto x = goertzel(a.windowed, 2 * std::cos(w), std::cos(w), std::sin(w));
    const double wn = w * (static_cast<double>(a.window) - 1);
    return x * std::complex<double>(std::cos(wn), -std::sin(wn));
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
