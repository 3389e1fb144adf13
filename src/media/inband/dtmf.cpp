#include "media/inband/dtmf.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>

namespace brenvo::media::inband {
namespace {

constexpr std::array<double, 8> kFrequencies{697, 770, 852, 941, 1209, 1336, 1477, 1633};
constexpr std::uint8_t kKeys[4][4] = {{1, 2, 3, 12}, {4, 5, 6, 13}, {7, 8, 9, 14}, {10, 0, 11, 15}};

double power_ratio(double db) { return std::pow(10.0, db / 10.0); }

// Second-harmonic power of a measured tone: the probe at twice its frequency
// less what both tones leak there.
double harmonic_power(const InbandAnalyser& bank, std::span<const MeasuredTone> tones, double frequency,
                      std::complex<double> probed) noexcept {
    const auto leak = leakage(bank, tones, 2 * frequency);
    const double residual = std::abs(probed - leak.expected) / std::max(1.0 - leak.normalisation, 0.1);
    if (bank.hann_sum <= 0) return 0.0;
    const double amplitude = 2 * residual / bank.hann_sum;
    return amplitude * amplitude / 2;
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
    std::int64_t energy = 0;
    for (auto e : bank.hop_energies) energy += e;
    if (static_cast<double>(energy) < 2 * s.min_power * bank.hann_energy * 0.999999999) return std::nullopt;
    analyse(bank);
    const double window_power = bank.window_power;
    if (window_power < 2 * s.min_power) return std::nullopt;
    const auto row = strongest_of_four(bank, 0);
    const auto column = strongest_of_four(bank, 4);
    if (!row || !column || !row->measurement.has_frequency || !column->measurement.has_frequency) return std::nullopt;
    const double row_nominal = kFrequencies[row->index];
    const double column_nominal = kFrequencies[4 + column->index];
    if (std::abs(row->measurement.offset) > s.frequency_tolerance * row_nominal ||
        std::abs(column->measurement.offset) > s.frequency_tolerance * column_nominal) {
        return std::nullopt;
    }
    const double g = row->measurement.power;
    const double u = column->measurement.power;
    if (g < s.min_power || u < s.min_power) return std::nullopt;
    if (u > s.column_over_row * g || g > s.row_over_column * u) return std::nullopt;
    if (g + u < s.signal_over_rest * std::max(window_power - (g + u), 0.0)) return std::nullopt;
    const double row_hz = row_nominal + row->measurement.offset;
    const double column_hz = column_nominal + column->measurement.offset;
    const std::array<MeasuredTone, 2> tones{MeasuredTone{row->index, row_nominal, row_hz},
                                            MeasuredTone{4 + column->index, column_nominal, column_hz}};
    const std::array<double, 2> harmonics{2 * row_hz, 2 * column_hz};
    std::array<std::complex<double>, 2> probed{};
    probes(bank, harmonics, probed);
    if (harmonic_power(bank, tones, row_hz, probed[0]) > s.second_harmonic * g) return std::nullopt;
    if (harmonic_power(bank, tones, column_hz, probed[1]) > s.second_harmonic * u) return std::nullopt;
    return DtmfDetection{row_hz, column_hz, g + u, kKeys[row->index][column->index]};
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
