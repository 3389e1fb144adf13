#pragma once
// Call-progress tone analysis: the progress tones of one region (dial,
// ringback, busy, congestion, call waiting), recognised by their frequencies
// on one analysis bank and by their on/off cadence, and the three-band
// special information tone on a second, faster bank. The caller joins the
// per-hop decisions into segments and hands each finished one to the
// trackers here. Everything is allocated at creation.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "media/inband/analysis.h"

namespace brenvo::media {

enum class ToneKind : std::uint8_t { Dial, Ringback, Busy, Congestion, CallWaiting, SpecialInformation };

enum class ToneRegion : std::uint32_t { Europe = 0, NorthAmerica = 1, UnitedKingdom = 2 };

struct ToneEntry {
    std::vector<double> frequencies;                                  // Hz
    std::vector<std::pair<std::uint32_t, std::uint32_t>> cadence;     // (on ms, off ms); empty: continuous
    ToneKind kind = ToneKind::Dial;
};

// What the call media passes in; only the region and the cycles come from
// the application's configuration.
struct ProgressSettings {
    double min_level_dbm0 = -38.0;
    double over_rest_db = 6.0;
    double spread_db = 10.0;
    double cadence_tolerance = 0.2;
    std::uint32_t cadence_floor_ms = 40;
    double sit_tolerance_hz = 50.0;
    std::uint32_t sit_min_ms = 250;
    std::uint32_t sit_max_ms = 410;
    std::uint32_t sit_gap_ms = 40;
    std::uint32_t continuous_ms = 2500;
    std::uint32_t cycles = 1;  // tone_cycles: 0 means 1, above 4 means 4
};

// A run of positive hops, in samples.
struct ToneBurst {
    std::size_t shape = 0;
    double start = 0;
    double end = 0;
};

struct SitSegment {
    std::size_t band = 0;
    double start = 0;
    double end = 0;
};

struct ProgressReport {
    ToneKind kind = ToneKind::Dial;
    double at = 0;  // samples: start of the first matched burst or SIT segment
    // Special information only.
    std::array<double, 3> frequencies{};
    std::array<std::uint32_t, 3> durations_ms{};
};

// At most one report per table entry per finished segment.
struct ProgressReports {
    std::array<ProgressReport, 5> items{};
    std::size_t count = 0;
    void add(const ProgressReport& r) noexcept {
        if (count < items.size()) items[count++] = r;
    }
};

struct ToneDecision {
    std::size_t index = 0;  // shape, or SIT band 0..2
    double power = 0;
};

struct SegmentHistory {
    static constexpr std::size_t kCapacity = 18;
    std::array<std::pair<double, double>, kCapacity> entries{};  // (start, length), oldest first
    std::size_t size = 0;
    bool had_burst = false;
    double last_end = 0;
};

struct ProgressAnalyser {
    std::vector<ToneEntry> table;
    std::vector<double> frequencies;                 // distinct, first-seen order
    std::vector<std::vector<std::size_t>> shapes;    // sorted frequency indices per shape
    std::vector<std::size_t> entry_shape;
    std::vector<bool> reported;                      // per entry
    std::vector<SegmentHistory> histories;           // per shape
    InbandAnalyser tones;                            // bank A
    InbandAnalyser sit;                              // bank B
    // Derived settings.
    double min_power = 0;
    double over_rest = 0;
    double spread = 0;
    double cadence_tolerance = 0;
    double cadence_floor_ms = 0;
    double sit_tolerance_hz = 0;
    std::uint32_t sit_min_ms = 0, sit_max_ms = 0;
    std::uint32_t cycles = 1;
    double samples_per_ms = 8;
    // The SIT sequence.
    std::size_t sit_seen = 0;
    double sit_first_start = 0;
    double sit_last_end = 0;
    std::array<double, 3> sit_lengths{};
    std::array<double, 3> sit_offset_sum{};
    std::array<std::uint32_t, 3> sit_offset_count{};
    std::optional<std::size_t> sit_current;  // the band bank B passed at its latest hop
};

namespace inband {

// The region's five entries: dial, ringback, busy, congestion, call waiting.
std::vector<ToneEntry> tone_table(ToneRegion region);

ProgressAnalyser new_analyser(bool wideband, std::vector<ToneEntry> table, const ProgressSettings& settings);
// Run after every completed hop of the tone bank and of the SIT bank.
std::optional<ToneDecision> detect_tone(ProgressAnalyser& analyser) noexcept;
std::optional<ToneDecision> detect_sit_band(ProgressAnalyser& analyser) noexcept;
// A new burst of `shape` begins at `time`: records the gap since its last burst.
void push_gap(ProgressAnalyser& analyser, std::size_t shape, double time) noexcept;
void track_cadence(ProgressAnalyser& analyser, const ToneBurst& burst, ProgressReports& out) noexcept;
void track_sit_segment(ProgressAnalyser& analyser, const SitSegment& segment, ProgressReports& out) noexcept;
// Clears the SIT sequence (the caller's gap limit ran out).
void reset(ProgressAnalyser& analyser) noexcept;

// The start of the oldest matched entry when the newest history entries
// follow the cadence (under some rotation) for the analyser's cycles.
std::optional<double> match_cadence(const ProgressAnalyser& analyser, const SegmentHistory& history,
                                    const std::vector<std::pair<std::uint32_t, std::uint32_t>>& cadence) noexcept;

}  // namespace inband
}  // namespace brenvo::media
