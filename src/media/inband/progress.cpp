/*
 * Turns the measurements of two analysis banks into call-progress reports. A decision from
 * detect_tone or detect_sit_band covers one hop; the caller joins runs of them into bursts and SIT
 * segments and hands these back as they finish. Bursts and the gaps between them go into one
 * history per shape, which match_cadence compares with the cadences in the table, while SIT
 * segments advance a three-step sequence. A gap must be recorded with push_gap before its
 * following burst reaches track_cadence, because matching relies on histories that alternate
 * between burst and gap.
 */
#include "media/inband/progress.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "media/tone.h"

namespace brenvo::media::inband {
namespace {

constexpr std::array<double, 3> kSitBands{950, 1400, 1800};

// Decibels of power, not amplitude: 6 dB gives about 3.98 and 10 dB gives 10.
double power_ratio(double db) noexcept { return std::pow(10.0, db / 10.0); }

// A full history loses its two oldest entries, a burst and the gap after it, so that the oldest
// one left is again a burst.
void append(SegmentHistory& h, double start, double length) noexcept {
    if (h.size > SegmentHistory::kCapacity - 1) {
        std::move(h.entries.begin() + 2, h.entries.begin() + static_cast<std::ptrdiff_t>(h.size), h.entries.begin());
        h.size -= 2;
    }
    h.entries[h.size++] = {start, length};
}

// Sine power from a raw magnitude, without correcting for the frequency offset.
double raw_power(const InbandAnalyser& bank, double magnitude) noexcept {
    if (bank.hann_sum <= 0) return 0.0;
    const double a = 2 * magnitude / bank.hann_sum;
    return a * a / 2;
}

std::uint32_t rounded_ms(double samples, double per_ms) noexcept {
    const double ms = std::round(samples / per_ms);
    // Written as a negated test so that NaN ends here too.
    if (!(ms > 0)) return 0;
    // Converting a double beyond the integer's range is undefined behaviour, so large values stop
    // at the maximum first.
    if (ms >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
        return std::numeric_limits<std::uint32_t>::max();
    }
    return static_cast<std::uint32_t>(ms);
}

}  // namespace

std::vector<ToneEntry> tone_table(ToneRegion region) {
    using K = ToneKind;
    switch (region) {
        case ToneRegion::Europe:
            return {{{425}, {}, K::Dial},
                    {{425}, {{1000, 4000}}, K::Ringback},
                    {{425}, {{500, 500}}, K::Busy},
                    {{425}, {{250, 250}}, K::Congestion},
                    {{425}, {{200, 200}, {200, 4400}}, K::CallWaiting}};
        case ToneRegion::NorthAmerica:
            return {{{350, 440}, {}, K::Dial},
                    {{440, 480}, {{2000, 4000}}, K::Ringback},
                    {{480, 620}, {{500, 500}}, K::Busy},
                    {{480, 620}, {{250, 250}}, K::Congestion},
                    {{440}, {{300, 9700}}, K::CallWaiting}};
        case ToneRegion::UnitedKingdom:
            return {{{350, 440}, {}, K::Dial},
                    {{400, 450}, {{400, 200}, {400, 2000}}, K::Ringback},
                    {{400}, {{375, 375}}, K::Busy},
                    {{400}, {{400, 350}, {225, 525}}, K::Congestion},
                    {{400}, {{100, 2000}}, K::CallWaiting}};
    }
    // Reached by a value outside the enumeration; an analyser built from the empty table has no
    // shapes and detects no progress tones.
    return {};
}

// Entries with the same set of frequencies share a shape and hence a history. Europe's five
// entries collapse into one shape; North America's give four, with busy and congestion sharing 480
// + 620 Hz and told apart by cadence alone.
ProgressAnalyser new_analyser(bool wideband, std::vector<ToneEntry> table, const ProgressSettings& settings) {
    ProgressAnalyser a;
    a.table = std::move(table);
    for (const auto& entry : a.table) {
        std::vector<std::size_t> shape;
        for (double f : entry.frequencies) {
            auto it = std::find_if(a.frequencies.begin(), a.frequencies.end(),
                                   [f](double g) { return std::abs(g - f) < 0.5; });
            if (it == a.frequencies.end()) it = a.frequencies.insert(a.frequencies.end(), f);
            shape.push_back(static_cast<std::size_t>(it - a.frequencies.begin()));
        }
        // Makes the order in which an entry lists its frequencies irrelevant to the comparison of
        // shapes.
        std::sort(shape.begin(), shape.end());
        shape.erase(std::unique(shape.begin(), shape.end()), shape.end());
        auto found = std::find(a.shapes.begin(), a.shapes.end(), shape);
        if (found == a.shapes.end()) found = a.shapes.insert(a.shapes.end(), std::move(shape));
        a.entry_shape.push_back(static_cast<std::size_t>(found - a.shapes.begin()));
    }
    a.reported.assign(a.table.size(), false);
    a.histories.assign(a.shapes.size(), {});
    a.tones = new_bank(wideband, 50, 10, a.frequencies);
    a.sit = new_bank(wideband, 20, 5, kSitBands);
    const double amplitude = dsp::dbm0_amplitude(settings.min_level_dbm0);
    a.min_power = amplitude * amplitude / 2;
    a.over_rest = power_ratio(settings.over_rest_db);
    a.spread = power_ratio(settings.spread_db);
    a.cadence_tolerance = settings.cadence_tolerance;
    a.cadence_floor_ms = settings.cadence_floor_ms;
    a.sit_tolerance_hz = settings.sit_tolerance_hz;
    a.sit_min_ms = settings.sit_min_ms;
    a.sit_max_ms = settings.sit_max_ms;
    // Four cycles of a two-pair cadence need 2 * 2 * 4 + 1 = 17 entries, which a history of 18
    // still holds after dropping a pair and adding one.
    a.cycles = std::clamp<std::uint32_t>(settings.cycles, 1, 4);
    a.samples_per_ms = wideband ? 16 : 8;
    return a;
}

// Picks the strongest shape that stands out from the rest of the window and whose frequencies are
// close in level. With the default 6 dB, the lone 440 Hz shape fails during an equal-level 440 +
// 480 Hz tone: the rest equals its own power, and it needs about 3.98 times the rest.
std::optional<ToneDecision> detect_tone(ProgressAnalyser& a) noexcept {
    analyse(a.tones);
    const double window_power = a.tones.window_power;
    std::optional<ToneDecision> best;
    for (std::size_t s = 0; s < a.shapes.size(); ++s) {
        double total = 0, strongest = 0, weakest = std::numeric_limits<double>::infinity();
        bool measured = true;
        for (std::size_t index : a.shapes[s]) {
            const auto m = measure(a.tones, index);
            if (!m) {
                measured = false;
                break;
            }
            const double p = raw_power(a.tones, m->magnitude);
            total += p;
            strongest = std::max(strongest, p);
            weakest = std::min(weakest, p);
        }
        if (!measured || a.shapes[s].empty()) continue;
        // The rest is floored at zero because separately measured tones can add up to more than
        // the window's power.
        if (total < a.min_power || total < a.over_rest * std::max(window_power - total, 0.0) ||
            strongest > a.spread * weakest) {
            continue;
        }
        if (!best || total >= best->power) best = ToneDecision{s, total};
    }
    return best;
}

// Judges the band with the largest magnitude; if it misses the limits, no other band is tried. An
// accepted hop adds its frequency offset to the band's sum, from which track_sit_segment takes the
// mean.
std::optional<ToneDecision> detect_sit_band(ProgressAnalyser& a) noexcept {
    analyse(a.sit);
    // Cleared ahead of the early returns, since reset spares the sums of the band named here.
    a.sit_current.reset();
    const double window_power = a.sit.window_power;
    std::optional<std::pair<std::size_t, InbandMeasurement>> best;
    for (std::size_t b = 0; b < kSitBands.size(); ++b) {
        const auto m = measure(a.sit, b);
        if (!m || !m->has_frequency) continue;
        if (!best || m->magnitude >= best->second.magnitude) best = std::pair{b, *m};
    }
    if (!best) return std::nullopt;
    const auto& [band, m] = *best;
    if (std::abs(m.offset) > a.sit_tolerance_hz || m.power < a.min_power ||
        m.power < a.over_rest * std::max(window_power - m.power, 0.0)) {
        return std::nullopt;
    }
    a.sit_offset_sum[band] += m.offset;
    ++a.sit_offset_count[band];
    a.sit_current = band;
    return ToneDecision{band, m.power};
}

void push_gap(ProgressAnalyser& a, std::size_t shape, double time) noexcept {
    if (shape >= a.histories.size()) return;
    auto& h = a.histories[shape];
    // The first burst of a shape has no earlier end to measure from, so it records no gap.
    if (h.had_burst) append(h, h.last_end, time - h.last_end);
}

// Compares the newest 2 * n * cycles + 1 entries, which begin and end with a burst, against the
// cadence started at each of its n pairs. For 400/200/400/2000 and one cycle that is five entries:
// rotation 0 expects 400, 200, 400, 2000, 400 and rotation 1 expects 400, 2000, 400, 200, 400.
std::optional<double> match_cadence(const ProgressAnalyser& a, const SegmentHistory& h,
                                    const std::vector<std::pair<std::uint32_t, std::uint32_t>>& cadence) noexcept {
    const std::size_t n = cadence.size();
    if (n == 0) return std::nullopt;
    const std::size_t m = 2 * n * a.cycles + 1;
    if (h.size < m) return std::nullopt;
    const std::size_t first = h.size - m;
    for (std::size_t r = 0; r < n; ++r) {
        bool all = true;
        for (std::size_t j = 0; j < m && all; ++j) {
            const std::size_t position = (j + 2 * r) % (2 * n);
            const auto& pair = cadence[position / 2];
            const double expected = position % 2 == 0 ? pair.first : pair.second;
            const double length_ms = h.entries[first + j].second / a.samples_per_ms;
            // With the defaults, 500 ms accepts 400 to 600 and 250 ms accepts 200 to 300; below
            // 200 ms the 40 ms floor takes over, so 100 ms accepts 60 to 140.
            all = std::abs(length_ms - expected) <= std::max(a.cadence_tolerance * expected, a.cadence_floor_ms);
        }
        if (all) return h.entries[first].first;
    }
    return std::nullopt;
}

// An entry reports once when its cadence begins to match and stays silent while the match lasts; a
// burst that breaks the match rearms it. Entries without a cadence are skipped.
void track_cadence(ProgressAnalyser& a, const ToneBurst& burst, ProgressReports& out) noexcept {
    if (burst.shape >= a.histories.size()) return;
    auto& h = a.histories[burst.shape];
    append(h, burst.start, burst.end - burst.start);
    h.had_burst = true;
    h.last_end = burst.end;
    for (std::size_t e = 0; e < a.table.size(); ++e) {
        if (a.entry_shape[e] != burst.shape || a.table[e].cadence.empty()) continue;
        const auto start = match_cadence(a, h, a.table[e].cadence);
        if (!start) {
            a.reported[e] = false;
        } else if (!a.reported[e]) {
            a.reported[e] = true;
            out.add(ProgressReport{a.table[e].kind, *start, {}, {}});
        }
    }
}

void track_sit_segment(ProgressAnalyser& a, const SitSegment& segment, ProgressReports& out) noexcept {
    const double length = segment.end - segment.start;
    // With the defaults at 8 samples per ms, lengths from 2000 to 3280 samples pass.
    if (length < a.sit_min_ms * a.samples_per_ms || length > a.sit_max_ms * a.samples_per_ms) {
        reset(a);
        return;
    }
    // After a complete sequence sit_seen is 3, which matches none of the bands, so the next
    // segment lands here as well. One of band 0 can open a new sequence at once.
    if (segment.band != a.sit_seen) {
        reset(a);
        if (segment.band != 0) return;
    }
    if (a.sit_seen == 0) a.sit_first_start = segment.start;
    a.sit_lengths[a.sit_seen] = length;
    a.sit_last_end = segment.end;
    if (++a.sit_seen < 3) return;
    ProgressReport r;
    r.kind = ToneKind::SpecialInformation;
    for (std::size_t b = 0; b < 3; ++b) {
        r.frequencies[b] = kSitBands[b];
        // An offset sum of 24 Hz over 8 hops moves 950 to 953 Hz; with no hops counted the nominal
        // frequency stands.
        if (a.sit_offset_count[b] > 0) r.frequencies[b] += a.sit_offset_sum[b] / a.sit_offset_count[b];
        r.durations_ms[b] = rounded_ms(a.sit_lengths[b], a.samples_per_ms);
    }
    r.at = a.sit_first_start > 0 ? std::round(a.sit_first_start) : 0.0;
    out.add(r);
}

void reset(ProgressAnalyser& a) noexcept {
    a.sit_seen = 0;
    a.sit_first_start = 0;
    a.sit_last_end = 0;
    a.sit_lengths = {};
    for (std::size_t b = 0; b < 3; ++b) {
        // The band of the latest hop may belong to a segment still growing, whose offsets are
        // needed for the mean when it ends.
        if (a.sit_current && *a.sit_current == b) continue;
        a.sit_offset_sum[b] = 0;
        a.sit_offset_count[b] = 0;
    }
}

}  // namespace brenvo::media::inband
