#pragma once
// Test signals and measures shared by the codec and resampler tests.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <span>
#include <vector>

namespace brenvo::media::testing {

// Peak amplitude of a sine at `dbm0` (3.14 dB of headroom over full scale).
inline double dbm0_amplitude(double dbm0) { return 32768.0 * std::pow(10.0, (dbm0 - 3.14) / 20.0); }

inline std::vector<std::int16_t> tone(double hertz, double dbm0, std::size_t n, double rate, double phase = 0) {
    std::vector<std::int16_t> out(n);
    const double a = dbm0_amplitude(dbm0);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<std::int16_t>(
            std::lround(a * std::sin(2 * std::numbers::pi * hertz * static_cast<double>(i) / rate + phase)));
    }
    return out;
}

// A voiced/unvoiced mixture with speech's spectral shape and syllable rhythm:
// a jittered glottal pulse train through three moving formant resonators,
// noise bursts for fricatives, a 4 Hz envelope; scaled to a peak of `peak`.
inline std::vector<std::int16_t> speech_like(std::size_t n, double rate, double peak, unsigned seed = 7) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> uni(-1.0, 1.0);
    std::vector<double> x(n, 0.0);
    struct Resonator {
        double y1 = 0, y2 = 0;
        double run(double in, double f, double bw, double fs) {
            const double r = std::exp(-std::numbers::pi * bw / fs);
            const double c = 2 * r * std::cos(2 * std::numbers::pi * f / fs);
            const double y = (1 - r) * in + c * y1 - r * r * y2;
            y2 = y1;
            y1 = y;
            return y;
        }
    } f1, f2, f3;
    const double formants[4][3] = {{700, 1220, 2600}, {300, 2300, 3000}, {500, 900, 2400}, {400, 1900, 2550}};
    double next_pulse = 0;
    double fric_hp = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / rate;
        const std::size_t syllable = static_cast<std::size_t>(t * 4);
        const auto& f = formants[syllable % 4];
        const bool voiced = syllable % 3 != 2;
        double excitation = 0;
        if (voiced && static_cast<double>(i) >= next_pulse) {
            excitation = 1.0;
            next_pulse = static_cast<double>(i) + rate / (120 + 25 * std::sin(t * 3.1) + 4 * uni(rng));
        }
        double v = f1.run(excitation * 40, f[0], 90, rate) + 0.6 * f2.run(excitation * 40, f[1], 120, rate) +
                   0.3 * f3.run(excitation * 40, f[2], 180, rate);
        if (!voiced) {
            const double w = uni(rng);
            v = 0.4 * (w - fric_hp);  // first difference: a high-tilted hiss
            fric_hp = w;
        }
        const double envelope = 0.15 + 0.85 * std::pow(std::sin(std::numbers::pi * std::fmod(t * 4, 1.0)), 2);
        x[i] = v * envelope;
    }
    double top = 1e-9;
    for (double v : x) top = std::max(top, std::abs(v));
    std::vector<std::int16_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::int16_t>(std::lround(x[i] / top * peak));
    return out;
}

// Mean over frames of the per-frame SNR in dB (each clamped to -10..80), of
// `test` against `ref` delayed by `lag`; frames of the reference quieter than
// `floor` RMS are left out, as in the usual segmental measure.
inline double segmental_snr(std::span<const std::int16_t> ref, std::span<const std::int16_t> test, std::size_t lag,
                            std::size_t frame = 320, double floor = 30.0, std::size_t skip = 640) {
    double total = 0;
    int frames = 0;
    for (std::size_t start = skip; start + frame + lag <= std::min(test.size(), ref.size() + lag); start += frame) {
        double es = 0, en = 0;
        for (std::size_t i = start; i < start + frame; ++i) {
            const double s = ref[i - lag];
            const double e = static_cast<double>(test[i]) - s;
            es += s * s;
            en += e * e;
        }
        if (std::sqrt(es / static_cast<double>(frame)) < floor) continue;
        total += std::clamp(10 * std::log10(es / std::max(en, 1e-9)), -10.0, 80.0);
        ++frames;
    }
    return frames > 0 ? total / frames : -100.0;
}

// The delay (0..max_lag) at which `test` best matches `ref`.
inline std::size_t best_lag(std::span<const std::int16_t> ref, std::span<const std::int16_t> test,
                            std::size_t max_lag = 64) {
    std::size_t best = 0;
    double best_err = 1e300;
    for (std::size_t lag = 0; lag <= max_lag; ++lag) {
        double err = 0;
        for (std::size_t i = 1000; i + lag < test.size() && i < ref.size(); ++i) {
            const double e = static_cast<double>(test[i + lag]) - ref[i];
            err += e * e;
        }
        if (err < best_err) {
            best_err = err;
            best = lag;
        }
    }
    return best;
}

// Root mean square.
inline double rms(std::span<const std::int16_t> x) {
    double s = 0;
    for (auto v : x) s += double(v) * v;
    return x.empty() ? 0 : std::sqrt(s / static_cast<double>(x.size()));
}

// Frequency of a clean tone by counting upward zero crossings with linear interpolation.
inline double measured_frequency(std::span<const std::int16_t> x, double rate) {
    double first = -1, last = -1;
    int crossings = 0;
    for (std::size_t i = 1; i < x.size(); ++i) {
        if (x[i - 1] < 0 && x[i] >= 0) {
            const double pos = static_cast<double>(i - 1) + double(-x[i - 1]) / (double(x[i]) - x[i - 1]);
            if (first < 0) first = pos;
            last = pos;
            ++crossings;
        }
    }
    if (crossings < 2) return 0;
    return (crossings - 1) * rate / (last - first);
}

}  // namespace brenvo::media::testing
