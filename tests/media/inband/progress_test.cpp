// Call-progress analysis: the region tables and their shapes, cadence
// matching over exact histories, and the whole path from audio to reports.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "media/inband/progress.h"
#include "media/tone.h"
#include "progress_driver.h"

namespace brenvo::media {
namespace {

using testing::ProgressDriver;

// One sine of a test tone. The level is that of this component alone, so two equal ones together
// carry 3 dB more power than either.
struct Component {
    double hertz;
    double dbm0;
};

// `pattern` alternates on and off lengths in ms; components sound during "on".
std::vector<std::int16_t> cadence(const std::vector<Component>& tone, const std::vector<std::uint32_t>& pattern,
                                  double rate = 8000) {
    std::vector<std::int16_t> out;
    // Counts on through the pauses, so after a pause a component resumes at the phase it would
    // have had if it had kept sounding.
    std::size_t n = 0;
    for (std::size_t p = 0; p < pattern.size(); ++p) {
        // In samples, with a fraction dropped: 500 ms is 4000 samples at 8000 Hz and 8000 at 16000
        // Hz.
        const std::size_t len = static_cast<std::size_t>(pattern[p] * rate / 1000);
        for (std::size_t i = 0; i < len; ++i, ++n) {
            double v = 0;
            if (p % 2 == 0) {
                for (const auto& c : tone) {
                    v += dsp::dbm0_amplitude(c.dbm0) * std::sin(2 * std::numbers::pi * c.hertz * double(n) / rate);
                }
            }
            // Nothing clamps the sum here, so the levels passed in must add up to a peak within 16
            // bits.
            out.push_back(static_cast<std::int16_t>(std::lround(v)));
        }
    }
    return out;
}

// The cycle must have an even number of entries, or on and off would swap places in every second
// copy. A cycle of {500, 500} taken three times ends in its own 500 ms pause, so the last burst is
// closed by the audio itself.
std::vector<std::uint32_t> repeat(const std::vector<std::uint32_t>& cycle, int times) {
    std::vector<std::uint32_t> out;
    for (int i = 0; i < times; ++i) out.insert(out.end(), cycle.begin(), cycle.end());
    return out;
}

// Takes audio through a fresh analyser and driver to the reports. The audio must have been made at
// the bank's rate: 16000 Hz if wideband is set, otherwise 8000 Hz.
std::vector<testing::TimedReport> run(ToneRegion region, const std::vector<std::int16_t>& audio,
                                      std::uint32_t cycles = 1, bool wideband = false) {
    ProgressSettings settings;
    settings.cycles = cycles;
    auto a = inband::new_analyser(wideband, inband::tone_table(region), settings);
    ProgressDriver driver(a);
    // Feeds blocks of 160 samples, 20 ms at 8 kHz, with a shorter last block if the length is no
    // multiple. A block spans several hops of either bank; the driver splits it at the hop ends.
    for (std::size_t i = 0; i < audio.size(); i += 160) {
        driver.push(std::span(audio).subspan(i, std::min<std::size_t>(160, audio.size() - i)));
    }
    // The 200 ms of silence pushed here end a burst or band that lasts up to the end of the audio;
    // without them it would not be handed to the trackers.
    driver.finish();
    return driver.reports();
}

TEST(ProgressTables, ShapesPerRegion) {
    // The entries of a shape index the analyser's frequencies, and entry_shape holds one shape
    // index per table row. Rows with the same frequencies share a shape and differ by cadence:
    // Europe's five rows all use shape 0, and North America's rows 2 and 3 both use {2, 3}, which
    // is 480 and 620 Hz.
    struct Case {
        ToneRegion region;
        std::size_t frequencies;
        std::vector<std::vector<std::size_t>> shapes;
        std::vector<std::size_t> entry_shape;
    };
    const Case cases[] = {
        {ToneRegion::Europe, 1, {{0}}, {0, 0, 0, 0, 0}},
        // 350, 440, 480, 620
        {ToneRegion::NorthAmerica, 4, {{0, 1}, {1, 2}, {2, 3}, {1}}, {0, 1, 2, 2, 3}},
        // 350, 440, 400, 450
        {ToneRegion::UnitedKingdom, 4, {{0, 1}, {2, 3}, {2}}, {0, 1, 2, 2, 2}},
    };
    for (const auto& c : cases) {
        const auto a = inband::new_analyser(false, inband::tone_table(c.region), {});
        EXPECT_EQ(a.frequencies.size(), c.frequencies);
        EXPECT_EQ(a.shapes, c.shapes);
        EXPECT_EQ(a.entry_shape, c.entry_shape);
        // At 8 samples per ms the tone bank has a 50 ms window and a 10 ms hop, the SIT bank 20 ms
        // and 5 ms. The wideband bank below keeps the 50 ms with 800 samples.
        EXPECT_EQ(a.tones.window, 400u);
        EXPECT_EQ(a.tones.hop, 80u);
        EXPECT_EQ(a.sit.window, 160u);
        EXPECT_EQ(a.sit.hop, 40u);
    }
    const auto w = inband::new_analyser(true, inband::tone_table(ToneRegion::Europe), {});
    EXPECT_EQ(w.tones.window, 800u);
    EXPECT_EQ(w.samples_per_ms, 16);
    // Two frequencies within half a hertz are one.
    const auto close =
        inband::new_analyser(false, {{{425}, {}, ToneKind::Dial}, {{425.3, 500}, {}, ToneKind::Busy}}, {});
    // 425.3 falls in with 425 and takes index 0, so 500 becomes index 1 and the second row's shape
    // is {0, 1}.
    EXPECT_EQ(close.frequencies.size(), 2u);
    EXPECT_EQ(close.shapes[1], (std::vector<std::size_t>{0, 1}));
}

// Cycles are clamped to 1..4.
TEST(ProgressTables, CyclesClamped) {
    for (const auto& [given, used] : {std::pair{0u, 1u}, {1u, 1u}, {4u, 4u}, {9u, 4u}}) {
        ProgressSettings s;
        s.cycles = given;
        EXPECT_EQ(inband::new_analyser(false, inband::tone_table(ToneRegion::Europe), s).cycles, used);
    }
}

// Exact histories (ms at 8 samples per ms) against one cadence: the tolerance is
// 20 % of the expected length with a floor of 40 ms, any rotation may start.
TEST(ProgressCadence, MatchTable) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> cadence;
        std::vector<double> lengths_ms;  // burst, gap, burst, ...
        std::uint32_t cycles;
        bool matches;
    };
    // The limits are inclusive. For 500 ms the tolerance is 100 ms, so 600 and 400 pass and 601
    // fails. For 100 ms, 20 % would be 20 ms, so the 40 ms floor applies and 60 to 140 pass. In
    // "wrong order" two long gaps follow each other, which no rotation of the cadence contains.
    const Case cases[] = {
        {"exact", {{500, 500}}, {500, 500, 500}, 1, true},
        {"20 % long", {{500, 500}}, {600, 400, 600}, 1, true},
        {"over 20 %", {{500, 500}}, {601, 500, 500}, 1, false},
        {"floor 40 ms", {{100, 2000}}, {140, 2000, 60}, 1, true},
        {"past floor", {{100, 2000}}, {141, 2000, 100}, 1, false},
        {"too few", {{500, 500}}, {500, 500}, 1, false},
        {"two cycles need five", {{500, 500}}, {500, 500, 500}, 2, false},
        {"two cycles", {{500, 500}}, {500, 500, 500, 500, 500}, 2, true},
        {"rotation 0", {{400, 200}, {400, 2000}}, {400, 200, 400, 2000, 400}, 1, true},
        {"rotation 1", {{400, 200}, {400, 2000}}, {400, 2000, 400, 200, 400}, 1, true},
        {"wrong order", {{200, 200}, {200, 4400}}, {200, 4400, 200, 4400, 200}, 1, false},
        {"only newest count", {{250, 250}}, {900, 900, 250, 250, 250}, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProgressSettings s;
        s.cycles = c.cycles;
        const auto a = inband::new_analyser(false, inband::tone_table(ToneRegion::Europe), s);
        SegmentHistory h;
        // A start other than zero, so that a match returning a zero time cannot pass for the right
        // one.
        double t = 1000;
        for (double ms : c.lengths_ms) {
            // Each entry is a start and a length in samples; bursts sit at even positions and gaps
            // at odd ones, without space between them.
            h.entries[h.size++] = {t, ms * 8};
            t += ms * 8;
        }
        const auto m = inband::match_cadence(a, h, c.cadence);
        ASSERT_EQ(m.has_value(), c.matches);
        if (m) {
            // A burst and a gap per cadence pair and cycle, plus the burst that closes the last
            // gap. The match returns the start of the oldest segment used: in "only newest count"
            // 3 of 5 entries are used, so it is entry 2, at 1000 + 1800 * 8 = 15400.
            const std::size_t used = 2 * c.cadence.size() * c.cycles + 1;
            EXPECT_EQ(*m, h.entries[h.size - used].first);
        }
    }
}

// The bookkeeping around matches: one report per run of matching cadences, a
// failed match re-arms, and the history stays bounded.
TEST(ProgressCadence, ReportOncePerRunAndBoundedHistory) {
    auto a = inband::new_analyser(false, inband::tone_table(ToneRegion::Europe), {});
    double t = 0;
    std::vector<ProgressReport> got;
    auto burst = [&](double on_ms, double off_ms) {
        // The gap has to go in before the burst that ends it, the same order the driver keeps:
        // push_gap when a burst starts, track_cadence when it is over.
        inband::push_gap(a, 0, t);
        ProgressReports out;
        inband::track_cadence(a, ToneBurst{0, t, t + on_ms * 8}, out);
        for (std::size_t i = 0; i < out.count; ++i) got.push_back(out.items[i]);
        // The pause is just a step in time here; it enters the history with the next call's
        // push_gap.
        t += (on_ms + off_ms) * 8;
        EXPECT_LE(a.histories[0].size, SegmentHistory::kCapacity);
    };
    // The second burst completes burst, gap, burst and gives the report, dated to the first burst
    // at 0. The ten that follow match as well but belong to the same run, so they add none.
    for (int i = 0; i < 12; ++i) burst(500, 500);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, ToneKind::Busy);
    EXPECT_EQ(got[0].at, 0);
    burst(1000, 500);  // breaks the cadence
    burst(500, 500);   // its gap-burst pair cannot match yet
    EXPECT_EQ(got.size(), 1u);
    // The newest three segments are now 500, 500, 500 again. The oldest of them began after twelve
    // cycles of 1000 ms and the 1500 ms of the odd one, which is the time expected below.
    burst(500, 500);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].at, (12 * 1000 + 1500) * 8);
    // Fifteen bursts and the fourteen gaps between them are 29 segments; dropping a burst with its
    // gap each time keeps the count odd and the oldest entry a burst.
    EXPECT_EQ(a.histories[0].size, 17u);  // an odd count after drops of two
}

// Audio through the banks: Europe's busy, congestion, and busy with 550/450.
TEST(ProgressAudio, EuropeBusyAndCongestion) {
    struct Case {
        std::vector<std::uint32_t> cycle;
        ToneKind kind;
    };
    for (const auto& c : {Case{{500, 500}, ToneKind::Busy}, Case{{250, 250}, ToneKind::Congestion},
                          Case{{550, 450}, ToneKind::Busy}}) {
        SCOPED_TRACE(c.cycle[0]);
        // The third burst matches again, so a single report also shows that a run is not reported
        // twice.
        const auto audio = cadence({{425, -20}}, repeat(c.cycle, 3));
        const auto reports = run(ToneRegion::Europe, audio);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].report.kind, c.kind);
        EXPECT_NEAR(reports[0].report.at, 0, 20 * 8);
        // Reported when the second burst ends.
        const double second_end = (c.cycle[0] + c.cycle[1] + c.cycle[0]) * 8.0;
        EXPECT_GT(reports[0].when, second_end);
        // The burst is known to be over only when a hop no longer detects it, and the 50 ms window
        // has to slide off the tone first; hence a delay, allowed up to 80 ms.
        EXPECT_LT(reports[0].when, second_end + 80 * 8);
    }
}

// The wideband bank runs at 16 samples per ms; cadences are judged in ms.
TEST(ProgressAudio, WidebandBusy) {
    // The rate must be given here as well: samples made for 8000 Hz would reach the wideband bank
    // at twice the pitch and half the length.
    const auto audio = cadence({{425, -20}}, repeat({500, 500}, 3), 16000);
    const auto reports = run(ToneRegion::Europe, audio, 1, true);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].report.kind, ToneKind::Busy);
    EXPECT_NEAR(reports[0].when, 1500 * 16, 80 * 16);
}

TEST(ProgressAudio, NorthAmericaRingbackCycles) {
    // The bursts end at 2000, 8000 and 14000 ms. One cycle needs three segments and is complete at
    // 8000; two cycles need five and wait until 14000. Both date the tone to the first burst.
    const auto audio = cadence({{440, -19}, {480, -19}}, repeat({2000, 4000}, 3));
    const auto one = run(ToneRegion::NorthAmerica, audio, 1);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].report.kind, ToneKind::Ringback);
    EXPECT_NEAR(one[0].report.at, 0, 20 * 8);
    EXPECT_NEAR(one[0].when, 8000 * 8, 80 * 8);  // end of the second burst
    const auto two = run(ToneRegion::NorthAmerica, audio, 2);
    ASSERT_EQ(two.size(), 1u);
    EXPECT_NEAR(two[0].when, 14000 * 8, 80 * 8);  // needs the third burst
    EXPECT_NEAR(two[0].report.at, 0, 20 * 8);
}

// Either burst of the United Kingdom's double ring may come first.
TEST(ProgressAudio, UnitedKingdomRingbackEitherPhase) {
    // Two pairs in one cycle need five segments, so either order is recognised at the end of the
    // third burst, 3400 ms in.
    for (const auto& pattern : {std::vector<std::uint32_t>{400, 200, 400, 2000, 400, 200, 400, 2000},
                                std::vector<std::uint32_t>{400, 2000, 400, 200, 400, 2000, 400, 200}}) {
        const auto reports = run(ToneRegion::UnitedKingdom, cadence({{400, -20}, {450, -20}}, pattern));
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports[0].report.kind, ToneKind::Ringback);
        EXPECT_NEAR(reports[0].report.at, 0, 20 * 8);
    }
}

// The components of a shape may differ by up to 10 dB; North America's busy at
// 480 Hz -15 and 620 Hz -26 dBm0 is no tone of that region at all.
TEST(ProgressAudio, ComponentSpread) {
    // The stronger component is at -15, so these are spreads of 9 and 11 dB, one on each side of
    // the limit.
    for (const auto& [weak, recognised] : {std::pair{-24.0, true}, std::pair{-26.0, false}}) {
        const auto audio = cadence({{480, -15}, {620, weak}}, repeat({500, 500}, 3));
        ProgressSettings settings;
        auto a = inband::new_analyser(false, inband::tone_table(ToneRegion::NorthAmerica), settings);
        const std::size_t busy_shape = a.entry_shape[2];
        ProgressDriver driver(a);
        // 3200 samples are 40 whole hops, 400 ms, still inside the first 500 ms burst, so the
        // window examined next is filled with tone.
        driver.push(std::span(audio).subspan(0, 3200));
        const auto d = inband::detect_tone(a);
        EXPECT_EQ(d.has_value() && d->index == busy_shape, recognised) << weak;
        driver.push(std::span(audio).subspan(3200));
        driver.finish();
        EXPECT_EQ(!driver.reports().empty(), recognised) << weak;
    }
}

TEST(ProgressAudio, TooQuietOrNoisy) {
    // Below -38 dBm0 nothing is recognised.
    EXPECT_TRUE(run(ToneRegion::Europe, cadence({{425, -41}}, repeat({500, 500}, 3))).empty());
    // 3 dB above the limit, as the case before is 3 dB below it.
    EXPECT_EQ(run(ToneRegion::Europe, cadence({{425, -35}}, repeat({500, 500}, 3))).size(), 1u);
    // Another strong tone beside it leaves it under 6 dB over the rest.
    EXPECT_TRUE(run(ToneRegion::Europe, cadence({{425, -20}, {1000, -20}}, repeat({500, 500}, 3))).empty());
}

TEST(ProgressAudio, ContinuousDialTone) {
    // One burst of 3000 ms without a cadence to match. The report comes from the driver's
    // continuous-tone time of 2500 ms, and its flag prevents another in the remaining 500 ms.
    const auto reports = run(ToneRegion::NorthAmerica, cadence({{350, -17}, {440, -17}}, {3000}));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].report.kind, ToneKind::Dial);
    EXPECT_NEAR(reports[0].when, 2500 * 8, 80 * 8);
}

// Joins the bands without pauses. A band of 0 Hz is silence, since its sine stays at zero, which
// is how the cases put in a lead-in or a break. The 300 ms at the end, made from an empty
// component list, close the last band.
std::vector<std::int16_t> sit(const std::vector<std::pair<double, std::uint32_t>>& bands, double rate = 8000) {
    std::vector<std::int16_t> out;
    for (const auto& [hertz, ms] : bands) {
        const auto part = cadence({{hertz, -24}}, {ms}, rate);
        out.insert(out.end(), part.begin(), part.end());
    }
    const auto tail = cadence({}, {300}, rate);
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

TEST(ProgressSit, Sequences) {
    struct Case {
        const char* name;
        std::vector<std::pair<double, std::uint32_t>> bands;
        bool reported;
        std::array<double, 3> hertz;
    };
    // A band has to last 250 to 410 ms. In "reset then complete" the 200 ms band is too short, so
    // the sequence counts from the 950 Hz band after the break.
    const Case cases[] = {
        {"nominal", {{0, 100}, {950, 330}, {1400, 330}, {1800, 330}}, true, {950, 1400, 1800}},
        // The real tone's frequencies, measured as offsets from the bands.
        {"offsets", {{0, 100}, {985.2, 330}, {1370.6, 330}, {1776.7, 330}}, true, {985.2, 1370.6, 1776.7}},
        {"starts at 1400", {{0, 100}, {1400, 330}, {1800, 330}, {950, 330}}, false, {}},
        {"short band", {{0, 100}, {950, 200}, {1400, 330}, {1800, 330}}, false, {}},
        {"long band", {{0, 100}, {950, 330}, {1400, 450}, {1800, 330}}, false, {}},
        {"reset then complete", {{0, 100}, {950, 200}, {0, 100}, {950, 274}, {1400, 380}, {1800, 330}}, true,
         {950, 1400, 1800}},
        {"too far off", {{0, 100}, {950, 330}, {1460, 330}, {1800, 330}}, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reports = run(ToneRegion::Europe, sit(c.bands));
        // An exact count also shows that the tone bank adds no report of its own for these
        // signals.
        ASSERT_EQ(reports.size(), c.reported ? 1u : 0u);
        if (!c.reported) continue;
        const auto& r = reports[0].report;
        EXPECT_EQ(r.kind, ToneKind::SpecialInformation);
        for (std::size_t b = 0; b < 3; ++b) EXPECT_NEAR(r.frequencies[b], c.hertz[b], 3.0) << b;
        const std::size_t n = c.bands.size();
        // The reported bands are the last three of the case; anything before them is lead-in or a
        // discarded attempt.
        for (std::size_t b = 0; b < 3; ++b) {
            EXPECT_NEAR(r.durations_ms[b], c.bands[n - 3 + b].second, 8) << b;
        }
        double first = 0;
        // Adds up what precedes those three bands: 100 ms in the plain cases, 100 + 200 + 100 =
        // 400 ms, or 3200 samples, in the one with a reset.
        for (std::size_t i = 0; i + 3 < n; ++i) first += c.bands[i].second;
        EXPECT_NEAR(r.at, first * 8, 8 * 8);
    }
}

// A reset keeps the offsets of the band being detected at that moment (its
// segment is still open) and clears the others.
TEST(ProgressSit, ResetKeepsTheCurrentBand) {
    auto a = inband::new_analyser(false, inband::tone_table(ToneRegion::Europe), {});
    // The state is set by hand, with a different value in each slot, so a kept or cleared slot
    // cannot be mistaken for another.
    a.sit_seen = 2;
    a.sit_offset_sum = {10, 20, 30};
    a.sit_offset_count = {1, 2, 3};
    a.sit_current = 1;
    inband::reset(a);
    EXPECT_EQ(a.sit_seen, 0u);
    EXPECT_EQ(a.sit_offset_sum, (std::array<double, 3>{0, 20, 0}));
    EXPECT_EQ(a.sit_offset_count, (std::array<std::uint32_t, 3>{0, 2, 0}));
    // With no band being detected, the slot kept by the first reset is cleared too.
    a.sit_current.reset();
    inband::reset(a);
    EXPECT_EQ(a.sit_offset_count, (std::array<std::uint32_t, 3>{0, 0, 0}));
}

// The tracker alone, with exact segments: lengths at the limits and rounding.
TEST(ProgressSit, TrackerLimits) {
    auto a = inband::new_analyser(false, inband::tone_table(ToneRegion::Europe), {});
    ProgressReports out;
    // Returns the end of the segment, so that the next one can start there without a gap.
    auto seg = [&](std::size_t band, double start, double ms) {
        inband::track_sit_segment(a, SitSegment{band, start, start + ms * 8}, out);
        return start + ms * 8;
    };
    // 250 and 410 ms are both still accepted. The start of 803.4 samples is reported as 803 and
    // the 330.06 ms as 330.
    double t = seg(0, 803.4, 250);
    t = seg(1, t, 410);
    seg(2, t, 330.06);
    ASSERT_EQ(out.count, 1u);
    EXPECT_EQ(out.items[0].durations_ms, (std::array<std::uint32_t, 3>{250, 410, 330}));
    EXPECT_EQ(out.items[0].at, 803);
    EXPECT_EQ(out.items[0].frequencies, (std::array<double, 3>{950, 1400, 1800}));  // nothing measured
    // Just outside the limits resets; after a complete sequence, band 0 starts over.
    out = {};
    // 249.9 ms is too short, and bands 1 and 2 cannot begin a sequence, so the two good lengths
    // after it lead to nothing.
    t = seg(0, 0, 249.9);
    t = seg(1, t, 300);
    t = seg(2, t, 300);
    EXPECT_EQ(out.count, 0u);
    t = seg(0, t, 300);
    // 410.1 ms is too long and drops the band 0 already seen; the full sequence after it then
    // counts from its own band 0.
    t = seg(1, t, 410.1);
    EXPECT_EQ(a.sit_seen, 0u);
    t = seg(0, t, 300);
    t = seg(1, t, 300);
    seg(2, t, 300);
    EXPECT_EQ(out.count, 1u);
}

}  // namespace
}  // namespace brenvo::media
