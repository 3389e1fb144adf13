#pragma once
// The DTMF decision read plainly, as the oracle for the detector's fast paths:
// every hop the window's DFTs are summed term by term from the whole signal
// (zeros before its start), every quantity is computed where the decision
// reads it, and no shortcut skips a check. `compare_dtmf` runs a signal
// through both and reports the first hop where they part, the digits and
// their edge times.

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "media/inband/dtmf.h"
#include "media/inband/fused.h"

namespace brenvo::media::oracle {

inline constexpr double kDtmfHz[8] = {697, 770, 852, 941, 1209, 1336, 1477, 1633};
inline constexpr std::uint8_t kDtmfKeys[4][4] = {{1, 2, 3, 12}, {4, 5, 6, 13}, {7, 8, 9, 14}, {10, 0, 11, 15}};

class PlainDtmf {
public:
    // The detector's default settings unless others are given.
    explicit PlainDtmf(bool wideband, const std::optional<DtmfSettings>& settings = std::nullopt)
        : settings_(settings ? *settings : inband::new_dtmf_detector(wideband).settings),
          rate_(wideband ? 16000 : 8000),
          window_(wideband ? 320 : 160),
          hop_(wideband ? 80 : 40) {
        for (std::size_t n = 0; n < window_; ++n) {
            hann_.push_back(0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(n) / double(window_)));
            hann_sum_ += hann_.back();
            hann_energy_ += hann_.back() * hann_.back();
        }
    }

    // The decision of every hop completed by `x`.
    std::vector<std::optional<DtmfDetection>> push(std::span<const std::int16_t> x) {
        std::vector<std::optional<DtmfDetection>> out;
        for (const std::int16_t v : x) {
            signal_.push_back(v);
            if (signal_.size() % hop_ == 0) out.push_back(decide());
        }
        return out;
    }

    std::int64_t hop_energy(std::size_t hop) const {
        std::int64_t e = 0;
        for (std::size_t i = hop * hop_; i < (hop + 1) * hop_ && i < signal_.size(); ++i) {
            e += std::int64_t{signal_[i]} * signal_[i];
        }
        return e;
    }

private:
    struct Measured {
        bool has_frequency = false;
        double offset = 0, power = 0, magnitude = 0;
        std::complex<double> dft;
    };

    double sample(std::ptrdiff_t i) const { return i < 0 ? 0.0 : double(signal_[std::size_t(i)]); }

    // sum over the window ending at `end` of h[n] x[n] e^(-2 pi i f n / rate)
    std::complex<double> dft(std::size_t end, double hz) const {
        std::complex<double> sum;
        const auto first = std::ptrdiff_t(end) - std::ptrdiff_t(window_);
        for (std::size_t n = 0; n < window_; ++n) {
            sum += hann_[n] * sample(first + std::ptrdiff_t(n)) *
                   std::polar(1.0, -2 * std::numbers::pi * hz * double(n) / double(rate_));
        }
        return sum;
    }

    static double kernel(double bins) {
        const double x = std::abs(bins);
        if (x < 1e-9) return 1.0;
        if (std::abs(x - 1.0) < 1e-9) return 0.5;
        return std::sin(std::numbers::pi * x) / (std::numbers::pi * x) / (1.0 - bins * bins);
    }

    Measured measure(std::size_t end, std::size_t index, std::size_t hops) const {
        Measured m;
        const double f = kDtmfHz[index];
        m.dft = dft(end, f);
        m.magnitude = std::abs(m.dft);
        if (hops < 2) return m;  // the window a hop earlier would start before the signal's first hop
        const std::complex<double> before = dft(end - hop_, f);
        if (!(m.magnitude > 0) || before == std::complex<double>{}) return m;
        const std::complex<double> advance =
            m.dft * std::conj(before) * std::polar(1.0, -2 * std::numbers::pi * f * double(hop_) / double(rate_));
        m.has_frequency = true;
        m.offset = std::arg(advance) * double(rate_) / (2 * std::numbers::pi * double(hop_));
        const double k = std::abs(kernel(m.offset / (double(rate_) / double(window_))));
        if (k > 0.05) m.power = std::pow(2 * m.magnitude / (hann_sum_ * k), 2) / 2;
        return m;
    }

    std::size_t strongest(std::size_t end, std::size_t first) const {
        double size[4];
        for (std::size_t i = 0; i < 4; ++i) size[i] = std::abs(dft(end, kDtmfHz[first + i]));
        std::size_t best = 0;
        for (std::size_t i = 1; i < 4; ++i) {
            if (size[i] > size[best]) best = i;
        }
        return best;
    }

    // Power left at twice `hz` once both tones' leakage there is taken away.
    double harmonic(std::size_t end, double hz, const double (&nominal)[2], const double (&measured)[2],
                    const std::complex<double> (&dfts)[2]) const {
        const double probe = 2 * hz;
        const double bw = double(rate_) / double(window_);
        std::complex<double> expected;
        double normalisation = 0;
        for (int t = 0; t < 2; ++t) {
            const double at_nominal = kernel((nominal[t] - measured[t]) / bw);
            if (std::abs(at_nominal) < 0.05) continue;
            const double c = kernel((probe - measured[t]) / bw) / at_nominal;
            const double theta = std::numbers::pi * double(window_) * (nominal[t] - probe) / double(rate_);
            expected += c * std::polar(1.0, theta) * dfts[t];
            normalisation += c * kernel((nominal[t] - probe) / bw);
        }
        const double residual = std::abs(dft(end, probe) - expected) / std::max(1.0 - normalisation, 0.1);
        return std::pow(2 * residual / hann_sum_, 2) / 2;
    }

    std::optional<DtmfDetection> decide() const {
        const auto& s = settings_;
        const std::size_t end = signal_.size();
        const std::size_t hops = end / hop_;
        double windowed = 0;
        const auto first = std::ptrdiff_t(end) - std::ptrdiff_t(window_);
        for (std::size_t n = 0; n < window_; ++n) windowed += std::pow(hann_[n] * sample(first + std::ptrdiff_t(n)), 2);
        const double window_power = windowed / hann_energy_;
        if (window_power < 2 * s.min_power) return std::nullopt;
        const std::size_t r = strongest(end, 0), c = strongest(end, 4);
        const Measured row = measure(end, r, hops), column = measure(end, 4 + c, hops);
        if (!row.has_frequency || !column.has_frequency) return std::nullopt;
        const double nominal[2] = {kDtmfHz[r], kDtmfHz[4 + c]};
        if (std::abs(row.offset) > s.frequency_tolerance * nominal[0] ||
            std::abs(column.offset) > s.frequency_tolerance * nominal[1]) {
            return std::nullopt;
        }
        const double g = row.power, u = column.power;
        if (g < s.min_power || u < s.min_power) return std::nullopt;
        if (u > s.column_over_row * g || g > s.row_over_column * u) return std::nullopt;
        if (g + u < s.signal_over_rest * std::max(window_power - (g + u), 0.0)) return std::nullopt;
        const double measured[2] = {nominal[0] + row.offset, nominal[1] + column.offset};
        const std::complex<double> dfts[2] = {row.dft, column.dft};
        if (harmonic(end, measured[0], nominal, measured, dfts) > s.second_harmonic * g) return std::nullopt;
        if (harmonic(end, measured[1], nominal, measured, dfts) > s.second_harmonic * u) return std::nullopt;
        return DtmfDetection{measured[0], measured[1], g + u, kDtmfKeys[r][c]};
    }

    DtmfSettings settings_;
    std::uint32_t rate_;
    std::size_t window_, hop_;
    std::vector<double> hann_;
    double hann_sum_ = 0, hann_energy_ = 0;
    std::vector<std::int16_t> signal_;
};

// A digit as a receiver reports it: the key, and its edges in samples.
struct Digit {
    std::uint8_t key = 0;
    double start = 0, end = 0;
    bool operator==(const Digit&) const = default;
};

// Digits from per-hop decisions: a run of at least four consistent hops of one
// key, its edges refined by the energies of the hops at either end.
inline std::vector<Digit> receive(bool wideband, std::span<const std::optional<DtmfDetection>> hops,
                                  std::span<const std::int64_t> energies, std::size_t hop) {
    auto tracker = inband::new_dtmf_detector(wideband);
    std::vector<Digit> out;
    std::optional<std::uint8_t> key;
    std::size_t first = 0, run = 0;
    auto energy = [&](std::size_t h) { return h < energies.size() ? double(energies[h]) : 0.0; };
    auto fraction = [&](std::size_t h, std::size_t other) {
        const double e = energy(h), o = energy(other);
        return e + o > 0 ? e / (e + o) : 0.0;
    };
    const double length = double(hop);
    auto close = [&](std::size_t last) {
        if (key && run >= 4) {
            const double start = inband::onset_edge(double(first) * length, length, fraction(first, first + 1),
                                                    first > 0 ? fraction(first - 1, first) : 0.0);
            const double end = inband::offset_edge(double(last + 1) * length, length, fraction(last, last - 1),
                                                   fraction(last + 1, last));
            out.push_back({*key, start, end});
        }
        key.reset();
        run = 0;
    };
    for (std::size_t h = 0; h < hops.size(); ++h) {
        const auto& hit = hops[h];
        if (!hit || !inband::dtmf_consistent(tracker, *hit) || (key && *key != hit->key)) {
            if (key) close(h - 1);
        }
        inband::track_dtmf(tracker, hit);
        if (hit) {
            if (!key) first = h;
            key = hit->key;
            ++run;
        }
    }
    if (key) close(hops.size() - 1);
    return out;
}

struct Comparison {
    std::string mismatch;  // empty when the two agree on every hop
    std::vector<Digit> digits;
    std::size_t hops = 0, detections = 0;
};

// The vector paths the detector can take here: every width, with its chains
// fused where the processor has fused multiply-add and stepped as without it
// (as a processor with SSE2 or AVX alone runs them).
struct VectorSetting {
    unsigned lanes;
    bool fused;
};
inline constexpr VectorSetting kVectorSettings[] = {{0, true}, {4, true}, {2, true}, {0, false}, {4, false}, {2, false}};

// Runs `x` through the detector (in frames of `frame` samples) and the plain
// reading and compares every hop's decision, the measured frequencies and
// power, and the digits with their edge times; both with `settings` where
// given. The detector runs once for each of the vector settings above; the
// first that parts from the plain reading is the one reported.
inline Comparison compare_dtmf(std::span<const std::int16_t> x, bool wideband = false, std::size_t frame = 160,
                               const std::optional<DtmfSettings>& settings = std::nullopt) {
    Comparison c;
    PlainDtmf plain(wideband, settings);
    const auto plain_hops = plain.push(x);
    // The widest vectors, fused, again afterwards, however the comparison ends.
    struct Restore {
        ~Restore() {
            inband::limit_vector_lanes(0);
            inband::allow_fused_multiply_add(true);
        }
    } restore;
    for (const auto& v : kVectorSettings) {
        inband::limit_vector_lanes(v.lanes);
        inband::allow_fused_multiply_add(v.fused);
        const std::string where = fmt::format("lanes {}{}: ", v.lanes, v.fused ? "" : " unfused");
        auto fast = inband::new_dtmf_detector(wideband);
        if (settings) fast.settings = *settings;
        std::vector<std::optional<DtmfDetection>> fast_hops;
        std::vector<std::int64_t> energies;
        for (std::size_t at = 0; at < x.size(); at += frame) {
            auto rest = x.subspan(at, std::min(frame, x.size() - at));
            while (!rest.empty()) {
                const auto r = inband::push_samples(fast.bank, rest);
                rest = rest.subspan(r.taken);
                if (!r.hop_completed) continue;
                fast_hops.push_back(inband::detect_dtmf(fast));
                energies.push_back(fast.bank.hop_energies[(fast.bank.hops - 1) % fast.bank.hop_energies.size()]);
            }
        }
        c = Comparison{};
        c.hops = fast_hops.size();
        if (plain_hops.size() != fast_hops.size()) {
            c.mismatch = fmt::format("{}{} hops against {}", where, fast_hops.size(), plain_hops.size());
            return c;
        }
        for (std::size_t h = 0; h < fast_hops.size(); ++h) {
            const auto& a = fast_hops[h];
            const auto& b = plain_hops[h];
            if (energies[h] != plain.hop_energy(h)) {
                c.mismatch = fmt::format("{}hop {}: energy {} against {}", where, h, energies[h], plain.hop_energy(h));
                return c;
            }
            if (a.has_value() != b.has_value() || (a && a->key != b->key)) {
                c.mismatch =
                    fmt::format("{}hop {}: key {} against {}", where, h, a ? int(a->key) : -1, b ? int(b->key) : -1);
                return c;
            }
            if (!a) continue;
            ++c.detections;
            if (std::abs(a->row - b->row) > 1e-6 || std::abs(a->column - b->column) > 1e-6 ||
                std::abs(a->power - b->power) > 1e-9 * b->power) {
                c.mismatch = fmt::format("{}hop {}: {} + {} Hz, {} against {} + {} Hz, {}", where, h, a->row, a->column,
                                         a->power, b->row, b->column, b->power);
                return c;
            }
        }
        const std::size_t hop = wideband ? 80 : 40;
        c.digits = receive(wideband, fast_hops, energies, hop);
        const auto plain_digits = receive(wideband, plain_hops, energies, hop);
        if (c.digits != plain_digits) {
            c.mismatch = fmt::format("{}{} digits against {}", where, c.digits.size(), plain_digits.size());
            return c;
        }
    }
    return c;
}

}  // namespace brenvo::media::oracle
