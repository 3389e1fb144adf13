#pragma once
// The in-band analysis bank: a sliding, Hann-windowed bank of Goertzel filters
// at fixed frequencies, advanced hop by hop. Each frequency is measured for
// its magnitude, its exact frequency (from the phase advance between two
// windows one hop apart) and its sine power. Digit and call-progress
// detectors stand on it. Everything is allocated at creation.

#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace brenvo::media {

struct InbandFrequency {
    double frequency = 0;  // Hz
    double coeff = 0;      // 2 cos w
    double cos_w = 0, sin_w = 0;
    double cos_wb = 0, sin_wb = 0;  // w times the hop length
    double cos_wn = 0, sin_wn = 0;  // w times (window length - 1)
};

// What every bank of one rate, window, hop and frequency list has in common:
// the Hann window and the filters' constants. Computed once per such bank
// shape and shared, never changed, by every analyser built to it.
struct InbandTables {
    std::uint32_t rate = 8000;
    std::size_t window = 0;
    std::size_t hop = 0;
    std::vector<double> nominal;  // the frequencies as the bank was asked for them
    std::vector<double> hann;
    double hann_sum = 0;
    double hann_energy = 0;
    std::vector<InbandFrequency> frequencies;
    // N / 2B when that is a whole number of at most four (the window's
    // response at a measured offset then follows from the phase advance), else 0.
    std::size_t half_window_hops = 0;
    double bins_per_radian = 0;  // N / (2 pi B): a phase advance's offset in bins
    // Each filter runs as kPhases chains, chain r over samples r, r + P, ...
    // at P w. Side by side, eight filters to a group: 2 cos Pw, the turn of
    // each chain into the window's frame, and e^(-iPw).
    static constexpr std::size_t kPhases = 6;
    struct Group {
        double coeff[8];
        double phase_re[kPhases][8], phase_im[kPhases][8];
        double cos_wp[8], sin_wp[8];
    };
    std::vector<Group> groups;
    // Windows of four hops are summed from their hops instead (see `analyse`):
    // the Hann window is 1/2 - e^(ibn)/4 - e^(-ibn)/4 (b = 2 pi / N), so a
    // window's DFT at w is that of its plain samples at w and w -+ b, and
    // those are the sums of the four hops' own DFTs, turned by where each hop
    // sits. Each hop's DFTs are worked out once, when a window first needs
    // them, and serve the four windows it is part of. `block_hops` is four on
    // that path, 0 on the other.
    std::size_t block_hops = 0;
    // Filters at w - b, w, w + b for every frequency (three rows of the
    // frequencies, padded to whole passes), each as two chains over the hop's
    // even and odd samples at 2w: 2 cos 2w, and the chains' ends turned into
    // the hop's DFT: X = sum over the chains of alpha s1 + gamma s2.
    std::vector<double> block_coeff;
    std::vector<double> block_coeff_pairs;  // each twice in a row, for the two-lane path
    // [part][filter]: alpha's real and imaginary parts for chains 0 and 1, then
    // gamma's, each already weighted as the Hann window weighs its filter (1/2
    // at w, 1/4 at w -+ b).
    std::vector<double> block_ends;
    // [part][frequency]: e^(-iwBj) for j = 1..3, real then imaginary parts,
    // rows of `block_stride` (the frequencies rounded up to pairs).
    std::vector<double> block_turns;
    std::size_t block_stride = 0;
};

struct InbandAnalyser {
    std::uint32_t rate = 8000;
    std::size_t window = 0;  // N samples
    std::size_t hop = 0;     // B samples
    std::shared_ptr<const InbandTables> tables;
    double hann_sum = 0;
    double hann_energy = 0;
    // N + B samples from `start`: the newest window is the last N, the one a
    // hop earlier the first N; the hop being filled follows them. The span
    // moves a hop along the buffer per hop and back to its start when the
    // buffer's spare hops are used up.
    std::vector<double> buffer;
    std::size_t start = 0;
    std::size_t filled = 0;
    std::int64_t filling_energy = 0;
    std::vector<std::int64_t> hop_energies;  // ring of N / B sums of squares
    std::size_t energy_slot = 0;             // hops mod the ring's size, kept without dividing
    std::int64_t window_energy = 0;          // the ring's sum
    std::uint64_t hops = 0;
    double last_mean_square = 0;
    std::vector<std::complex<double>> current;
    std::vector<std::complex<double>> previous;
    bool previous_valid = false;
    std::uint64_t analysed_hop = 0;  // 0: never analysed (hops count from 1)
    std::vector<double> windowed;
    double window_power = 0;  // mean windowed power of the current window
    // The energy of the hop that left the window with the latest hop.
    std::int64_t left_energy = 0;
    // On the hop-sum path: the DFTs of the last five hops, each already
    // weighted and turned for each of the four places it takes in a window
    // ([slot][place][part][frequency], rows of the tables' `block_stride`),
    // and the hop each slot holds (0: none; hops count from 1).
    std::vector<double> block_values;
    std::vector<std::uint64_t> block_of;
};

struct InbandMeasurement {
    bool has_frequency = false;
    double offset = 0;  // Hz from the bank frequency
    double magnitude = 0;
    double power = 0;  // sine power A^2 / 2
    std::complex<double> phasor;  // X rotated by e^(-iw(N-1))
    double kernel = 0;  // the window's response at the measured offset
};

struct PushResult {
    std::size_t taken = 0;
    bool hop_completed = false;
};

struct StrongestTone {
    std::size_t index = 0;  // 0..3 within the group
    InbandMeasurement measurement;
};

// A tone already measured, for predicting its leakage into another frequency.
struct MeasuredTone {
    std::size_t index = 0;  // in the bank
    double nominal = 0;     // Hz
    double measured = 0;    // Hz
};

struct Leakage {
    std::complex<double> expected;
    double normalisation = 0;
};

namespace inband {

// `window_ms` must be a whole number of hops. The tables come from
// `shared_tables`: banks of one shape share them.
InbandAnalyser new_bank(bool wideband, std::uint32_t window_ms, std::uint32_t hop_ms,
                        std::span<const double> frequencies);
// The tables of that bank shape, built on first use and kept for the next
// banks (a bounded number of shapes is kept; others get tables of their own).
std::shared_ptr<const InbandTables> shared_tables(bool wideband, std::uint32_t window_ms, std::uint32_t hop_ms,
                                                  std::span<const double> frequencies);
// Takes samples up to the end of the current hop only; the caller loops until
// its frame is consumed and runs its decision after every completed hop.
PushResult push_samples(InbandAnalyser& analyser, std::span<const std::int16_t> samples) noexcept;
bool push_sample(InbandAnalyser& analyser, std::int16_t sample) noexcept;
// DFTs of the current window (and of the previous one when not already known)
// and the window's power; nothing when no hop completed since the last call.
// The DFTs are in the window's own frame: sum of h[n] x[n] e^(-iwn), n from
// the window's first sample.
void analyse(InbandAnalyser& analyser) noexcept;
std::optional<InbandMeasurement> measure(const InbandAnalyser& analyser, std::size_t index) noexcept;
// The same measurement written into `out`; false (and `out` untouched) where measure gives none.
bool measure_into(const InbandAnalyser& analyser, std::size_t index, InbandMeasurement& out) noexcept;
std::optional<StrongestTone> strongest_of_four(const InbandAnalyser& analyser, std::size_t first) noexcept;
// Which of the four from `first` is strongest (0..3), without measuring it; 4
// where strongest_of_four gives none.
std::size_t strongest_in_four(const InbandAnalyser& analyser, std::size_t first) noexcept;
// DFT of the current windowed samples at any frequency, rotated like a measurement.
std::complex<double> probe(const InbandAnalyser& analyser, double frequency) noexcept;
// Several probes in one pass over the window.
void probes(const InbandAnalyser& analyser, std::span<const double> frequencies,
            std::span<std::complex<double>> out) noexcept;
// Probes before their turn into the measurement frame: the same sizes, and
// multiplied by `probe_turn` of their frequency the probes above.
void probes_unturned(const InbandAnalyser& analyser, std::span<const double> frequencies,
                     std::span<std::complex<double>> out) noexcept;
// The probes of two frequencies given e^(iw) of each (w = 2 pi f / rate, of
// size one) instead of the frequencies, unturned: what a caller that has the
// turns at hand would otherwise have worked out again from f.
std::array<std::complex<double>, 2> probe_pair_unturned(const InbandAnalyser& analyser,
                                                        const std::complex<double> (&turn)[2]) noexcept;
std::complex<double> probe_turn(const InbandAnalyser& analyser, double frequency) noexcept;
Leakage leakage(const InbandAnalyser& analyser, std::span<const MeasuredTone> tones, double probe_frequency) noexcept;
// The same with the tones' measurements already at hand (one per tone).
Leakage leakage(const InbandAnalyser& analyser, std::span<const MeasuredTone> tones,
                std::span<const InbandMeasurement> measured, double probe_frequency) noexcept;

// The widest vectors the analysis may use (2, 4 or 8 lanes; 0: the widest the
// processor has). Every width computes the same bits; tests compare them.
void limit_vector_lanes(unsigned lanes) noexcept;

// Hann kernel: the window's amplitude response `bins` away from a tone, relative to its peak.
double hann_kernel(double bins) noexcept;

}  // namespace inband
}  // namespace brenvo::media
