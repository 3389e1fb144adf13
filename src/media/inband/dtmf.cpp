#include "media/inband/dtmf.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <numbers>

namespace brenvo::media::inband {
namespace {

constexpr std::array<double, 8> kFrequencies{697, 770, 852, 941, 1209, 1336, 1477, 1633};
constexpr std::uint8_t kKeys[4][4] = {{1, 2, 3, 12}, {4, 5, 6, 13}, {7, 8, 9, 14}, {10, 0, 11, 15}};

double power_ratio(double db) { return std::pow(10.0, db / 10.0); }

// Second-harmonic power of a measured tone: the probe at twice its frequency
// less what both tones leak there.
double harmonic_power(const InbandAnalyser& bank, std::span<const MeasuredTone> tones,
                      std::span<const InbandMeasurement> measured, double frequency,
                      std::complex<double> probed) noexcept {
    const auto leak = leakage(bank, tones, measured, 2 * frequency);
    const double residual = std::sqrt(std::norm(probed - leak.expected)) / std::max(1.0 - leak.normalisation, 0.1);
    if (bank.hann_sum <= 0) return 0.0;
    const double amplitude = 2 * residual / bank.hann_sum;
    return amplitude * amplitude / 2;
}

// An upper bound of the Hann kernel's size `bins` away from a tone without
// its sine: at most one, and 1 / (pi |x| (x^2 - 1)) outside the main lobe.
double kernel_bound(double bins) noexcept {
    const double x = std::abs(bins);
    if (x <= 1.0) return 1.0;
    return std::min(1.0, 1.0 / (std::numbers::pi * x * (x * x - 1.0)));
}

// e^(iw) at twice each measured tone, w = 2 pi 2 (f + offset) / rate: the
// square of the bank frequency's own e^(iw0), turned by the offset's small
// angle t = 4 pi offset / rate. Within the tolerance |t| is a few hundredths,
// where the sine's and cosine's series to t^11 and t^12 are exact to a
// double's rounding: two libm calls saved on every window that gets as far as
// its harmonic checks, the two tones side by side in a pair's lanes. Larger
// offsets (a wider tolerance) take the library's sine and cosine.
void harmonic_turns(const InbandAnalyser& bank, const std::array<MeasuredTone, 2>& tones,
                    const std::array<InbandMeasurement, 2>& measured, std::complex<double> (&out)[2]) noexcept {
    using Pair = double __attribute__((vector_size(16)));
    const auto& f0 = bank.tables->frequencies[tones[0].index];
    const auto& f1 = bank.tables->frequencies[tones[1].index];
    const double turn = 4 * std::numbers::pi / bank.rate;
    const Pair t{turn * measured[0].offset, turn * measured[1].offset};
    Pair c, sn;
    if (std::abs(t[0]) < 0.125 && std::abs(t[1]) < 0.125) {
        // The series' coefficients, 1 / k! with their signs, in pairs of
        // terms (Estrin's scheme) so that fewer products wait on each other.
        constexpr double s3 = -1.0 / 6, s5 = 1.0 / 120, s7 = -1.0 / 5040, s9 = 1.0 / 362880, s11 = -1.0 / 39916800;
        constexpr double c2 = -1.0 / 2, c4 = 1.0 / 24, c6 = -1.0 / 720, c8 = 1.0 / 40320, c10 = -1.0 / 3628800,
                         c12 = 1.0 / 479001600;
        const Pair t2 = t * t;
        const Pair t4 = t2 * t2;
        const Pair t8 = t4 * t4;
        const Pair sin_low = (s3 + t2 * s5) + t4 * (s7 + t2 * s9);
        const Pair sin_tail = sin_low + t8 * s11;
        sn = t + t * (t2 * sin_tail);
        const Pair cos_low = (c2 + t2 * c4) + t4 * (c6 + t2 * c8);
        const Pair cos_tail = cos_low + t8 * (c10 + t2 * c12);
        c = 1.0 + t2 * cos_tail;
    } else {
        c = Pair{std::cos(t[0]), std::cos(t[1])};
        sn = Pair{std::sin(t[0]), std::sin(t[1])};
    }
    // e^(2iw0) = (cos w0 + i sin w0)^2
    const Pair cw{f0.cos_w, f1.cos_w}, sw{f0.sin_w, f1.sin_w};
    const Pair r2 = cw * cw - sw * sw, i2 = 2.0 * cw * sw;
    const Pair re = r2 * c - i2 * sn, im = r2 * sn + i2 * c;
    out[0] = {re[0], im[0]};
    out[1] = {re[1], im[1]};
}

// Whether the second harmonic of either tone is stronger than its limit
// (`limits` in the tones' order), the row's decided first. Most tones are far
// below it: a bound of the residual from the sizes alone (|probe| plus what
// the tones can leak at most, over the least the normalisation can leave)
// settles those without the leakage's trigonometry; only a bound near or over
// the limit takes the exact value. The two bounds share what depends on the
// tones alone (whether they can be bounded, the reciprocals of their
// kernels) and are worked out side by side: each is the value it would be
// alone, and the exact check still runs only where its bound does not settle.
bool harmonics_too_strong(const InbandAnalyser& bank, const std::array<MeasuredTone, 2>& tones,
                          const std::array<InbandMeasurement, 2>& measured,
                          const std::array<std::complex<double>, 2>& probed,
                          const std::array<double, 2>& limits) noexcept {
    if (bank.hann_sum <= 0) return 0.0 > limits[0] || 0.0 > limits[1];
    // Bins per hertz: the bound's offsets are products, not quotients.
    const double per_hz = static_cast<double>(bank.window) / static_cast<double>(bank.rate);
    bool bounded = true;
    double reciprocal[2] = {0, 0};
    for (std::size_t t = 0; t < 2; ++t) {
        const double off = (tones[t].nominal - tones[t].measured) * per_hz;
        const double at_nominal = measured[t].kernel;
        if (!(std::abs(off) < 1) || !measured[t].has_frequency || !(at_nominal >= 0.05)) {
            bounded = false;
            break;
        }
        reciprocal[t] = 1.0 / at_nominal;
    }
    bool settled[2] = {false, false};
    if (bounded) {
        for (std::size_t k = 0; k < 2; ++k) {
            const double probe = 2 * tones[k].measured;
            double leak = 0, normalisation = 0;
            for (std::size_t t = 0; t < 2; ++t) {
                const double c = kernel_bound((probe - tones[t].measured) * per_hz) * reciprocal[t];
                leak += c * measured[t].magnitude;
                normalisation += c * kernel_bound((tones[t].nominal - probe) * per_hz);
            }
            // `probed` is unturned: only its size counts here. The residual
            // (|probe| + leak) / d gives the power (2 residual / sum h)^2 / 2
            // compared without dividing: 2 (|probe| + leak)^2 against limit (d sum h)^2.
            const double residual = std::sqrt(std::norm(probed[k])) + leak;
            const double scale = std::max(1.0 - normalisation, 0.1) * bank.hann_sum;
            // The margin covers the rounding of the bound against the exact value's.
            settled[k] = 2 * residual * residual * (1 + 1e-9) < limits[k] * (scale * scale);
        }
    }
    for (std::size_t k = 0; k < 2; ++k) {
        if (settled[k]) continue;
        const double frequency = tones[k].measured;
        if (harmonic_power(bank, tones, measured, frequency, probed[k] * probe_turn(bank, 2 * frequency)) > limits[k]) {
            return true;
        }
    }
    return false;
}

// The least response the window can give a tone of bank frequency `index`
// within the tolerance: the Hann kernel falls from the centre to the first
// null, so it is its value at the tolerance's edge, lowered by a margin that
// covers the rounding of the measured response against the exact one. 0
// where the edge reaches the null.
double least_response(const InbandAnalyser& bank, double tolerance, std::size_t index) noexcept {
    const double bins = tolerance * kFrequencies[index] * static_cast<double>(bank.window) /
                        static_cast<double>(bank.rate) * (1 + 1e-9);
    if (!(bins < 1.9)) return 0.0;
    return hann_kernel(bins) * (1 - 1e-6);
}

// Whether the window is refused whatever its tones' measured offsets: if both
// lie within the tolerance (else it is refused for that), the tones' powers
// are at most 2 |X|^2 / (sum h k)^2 with k no less than the least response,
// and powers that high would still fall short of the weakest level or of the
// rest of the window. Every check this stands for refuses at least as much at
// lower powers, so the decision is the one the measurements would give, with
// neither phase advance (an arctangent each) worked out.
bool hopeless(DtmfDetector& d, std::size_t row, std::size_t column, double window_power) noexcept {
    const auto& bank = d.bank;
    const auto& s = d.settings;
    if (d.kernel_tolerance != s.frequency_tolerance) {
        for (std::size_t i = 0; i < kFrequencies.size(); ++i) d.least_kernel[i] = least_response(bank, s.frequency_tolerance, i);
        d.kernel_tolerance = s.frequency_tolerance;
    }
    const double kr = d.least_kernel[row], kc = d.least_kernel[column];
    if (!(kr > 0) || !(kc > 0) || !(bank.hann_sum > 0)) return false;
    // The margin covers the rounding of |X| and of the powers' own arithmetic.
    const auto most = [&](std::size_t index, double k) {
        const double scale = bank.hann_sum * k;
        return 2 * std::norm(bank.current[index]) / (scale * scale) * (1 + 1e-6);
    };
    const double g = most(row, kr), u = most(column, kc);
    if (g < s.min_power || u < s.min_power) return true;
    return g + u < s.signal_over_rest * std::max(window_power - (g + u), 0.0);
}

}  // namespace

DtmfDetector new_dtmf_detector(bool wideband) {
    DtmfDetector d;
    d.bank = new_bank(wideband, 20, 5, kFrequencies);
    const std::uint32_t per_ms = wideband ? 16 : 8;
    auto& s = d.settings;
    s.frequency_tolerance = 0.025;
    s.column_over_row = power_ratio(4.0);
    s.row_over_column = power_ratio(8.0);
    const double amplitude = std::pow(10.0, (-30.0 - 3.14) / 20.0) * 32768.0;
    s.min_power = amplitude * amplitude / 2;
    s.signal_over_rest = power_ratio(10.0);
    s.second_harmonic = power_ratio(-15.0);
    s.min_tone = 32 * per_ms;
    s.min_gap = 25 * per_ms;
    s.drift_limit = 10 * 0.025 / 32;
    return d;
}

std::optional<DtmfDetection> detect_dtmf(DtmfDetector& d) noexcept {
    auto& bank = d.bank;
    const auto& s = d.settings;
    const std::int64_t energy = bank.window_energy;
    if (static_cast<double>(energy) < 2 * s.min_power * bank.hann_energy * 0.999999999) return std::nullopt;
    // No frequency is measured without the window a hop earlier: before the
    // second hop, or when that window was silent (its DFTs all zero). The
    // decision is then none, and nothing needs working out.
    const std::int64_t newest = bank.hop_energies[bank.energy_slot == 0 ? bank.hop_energies.size() - 1
                                                                        : bank.energy_slot - 1];
    if (bank.hops < 2 || energy - newest + bank.left_energy == 0) return std::nullopt;
    analyse(bank);
    const double window_power = bank.window_power;
    if (window_power < 2 * s.min_power) return std::nullopt;
    // The two winners are measured straight into the pair the harmonic checks read.
    const std::size_t row_index = strongest_in_four(bank, 0);
    const std::size_t column_index = strongest_in_four(bank, 4);
    if (row_index == 4 || column_index == 4) return std::nullopt;
    if (hopeless(d, row_index, 4 + column_index, window_power)) return std::nullopt;
    std::array<InbandMeasurement, 2> measured;
    if (!measure_into(bank, row_index, measured[0]) || !measure_into(bank, 4 + column_index, measured[1])) {
        return std::nullopt;
    }
    const InbandMeasurement& row = measured[0];
    const InbandMeasurement& column = measured[1];
    if (!row.has_frequency || !column.has_frequency) return std::nullopt;
    const double row_nominal = kFrequencies[row_index];
    const double column_nominal = kFrequencies[4 + column_index];
    if (std::abs(row.offset) > s.frequency_tolerance * row_nominal ||
        std::abs(column.offset) > s.frequency_tolerance * column_nominal) {
        return std::nullopt;
    }
    const double g = row.power;
    const double u = column.power;
    if (g < s.min_power || u < s.min_power) return std::nullopt;
    if (u > s.column_over_row * g || g > s.row_over_column * u) return std::nullopt;
    if (g + u < s.signal_over_rest * std::max(window_power - (g + u), 0.0)) return std::nullopt;
    const double row_hz = row_nominal + row.offset;
    const double column_hz = column_nominal + column.offset;
    const std::array<MeasuredTone, 2> tones{MeasuredTone{row_index, row_nominal, row_hz},
                                            MeasuredTone{4 + column_index, column_nominal, column_hz}};
    std::complex<double> turns[2];
    harmonic_turns(bank, tones, measured, turns);
    const auto probed = probe_pair_unturned(bank, turns);
    if (harmonics_too_strong(bank, tones, measured, probed, {s.second_harmonic * g, s.second_harmonic * u})) {
        return std::nullopt;
    }
    return DtmfDetection{row_hz, column_hz, g + u, kKeys[row_index][column_index]};
}

bool dtmf_consistent(const DtmfDetector& d, const DtmfDetection& detection) noexcept {
    if (!d.tracked_key || *d.tracked_key != detection.key) return true;
    // Key codes map back to their nominal pair through the table above.
    double row_nominal = 0, column_nominal = 0;
    for (std::size_t r = 0; r < 4; ++r) {
        for (std::size_t c = 0; c < 4; ++c) {
            if (kKeys[r][c] == detection.key) {
                row_nominal = kFrequencies[r];
                column_nominal = kFrequencies[4 + c];
            }
        }
    }
    const double limit = d.settings.drift_limit;
    return std::abs(detection.row - d.tracked_row) <= limit * row_nominal &&
           std::abs(detection.column - d.tracked_column) <= limit * column_nominal;
}

void track_dtmf(DtmfDetector& d, const std::optional<DtmfDetection>& detection) noexcept {
    if (!detection) {
        d.tracked_key.reset();
        return;
    }
    d.tracked_key = detection->key;
    d.tracked_row = detection->row;
    d.tracked_column = detection->column;
}

double onset_edge(double time, double length, double fraction, double previous) noexcept {
    const double f = std::clamp(fraction, 0.0, 1.0);
    const double p = std::clamp(previous, 0.0, 0.5);
    return time + (1 - f) * length - p * length;
}

double offset_edge(double time, double length, double fraction, double previous) noexcept {
    const double f = std::clamp(fraction, 0.0, 1.0);
    const double p = std::clamp(previous, 0.0, 0.5);
    return time - (1 - f) * length + p * length;
}

}  // namespace brenvo::media::inband
