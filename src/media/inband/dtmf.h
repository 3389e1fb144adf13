#pragma once
// DTMF digit decision over the in-band analysis bank: the row and column
// tones (ITU-T Q.23) must be close to their nominal frequencies, loud enough,
// within the twist limits, clear of the rest of the window's power and free of
// strong second harmonics (which speech has and keypads do not).

#include <array>
#include <cstdint>
#include <optional>

#include "media/inband/analysis.h"

namespace brenvo::media {

struct DtmfSettings {
    double frequency_tolerance = 0.025;
    double column_over_row = 0;  // power ratios
    double row_over_column = 0;
    double min_power = 0;  // sine power of the weakest tone accepted
    double signal_over_rest = 0;
    double second_harmonic = 0;
    std::uint32_t min_tone = 0;  // samples
    std::uint32_t min_gap = 0;   // samples
    double drift_limit = 0;      // relative, hop to hop
};

struct DtmfDetection {
    double row = 0;     // measured Hz
    double column = 0;  // measured Hz
    double power = 0;   // both tones
    std::uint8_t key = 0;  // RFC 4733 event code
};

struct DtmfDetector {
    InbandAnalyser bank;
    DtmfSettings settings;
    std::optional<std::uint8_t> tracked_key;
    double tracked_row = 0;
    double tracked_column = 0;
    // The least window response a tone within the frequency tolerance can
    // have, per bank frequency (0: none known), and the tolerance it was
    // worked out for; worked out again when the settings' tolerance changes.
    std::array<double, 8> least_kernel{};
    double kernel_tolerance = -1;
};

namespace inband {

DtmfDetector new_dtmf_detector(bool wideband);
// The decision for the latest completed hop.
std::optional<DtmfDetection> detect_dtmf(DtmfDetector& detector) noexcept;
// Another key than the tracked one is consistent (it starts a new key); the
// tracked key is consistent only while its tones stay within the drift limit.
bool dtmf_consistent(const DtmfDetector& detector, const DtmfDetection& detection) noexcept;
// Makes a detection the tracked key, or clears the tracking with none.
void track_dtmf(DtmfDetector& detector, const std::optional<DtmfDetection>& detection) noexcept;

// Edge refinement of a digit's start and end inside a hop starting at `time`
// of `length` samples; `fraction` of the hop's energy is the tone's and
// `previous` that of the hop before.
double onset_edge(double time, double length, double fraction, double previous) noexcept;
double offset_edge(double time, double length, double fraction, double previous) noexcept;

}  // namespace inband
}  // namespace brenvo::media
