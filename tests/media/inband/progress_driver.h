#pragma once
// What the call media does around the progress analyser, reduced for tests:
// pushes samples into both banks, joins positive hops into bursts and SIT
// segments (each hop standing for the middle of its window), applies the
// continuous-tone time and the SIT gap limit, and collects the reports.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "media/inband/progress.h"

namespace brenvo::media::testing {

struct TimedReport {
    ProgressReport report;
    double when = 0;  // samples pushed when it was reported
};

class ProgressDriver {
public:
    explicit ProgressDriver(ProgressAnalyser& analyser) : a_(analyser) {}

    void push(std::span<const std::int16_t> samples) {
        auto x = samples;
        double time = pushed_;
        while (!x.empty()) {
            const auto r = inband::push_samples(a_.tones, x);
            x = x.subspan(r.taken);
            time += static_cast<double>(r.taken);
            if (r.hop_completed) tone_hop(time);
        }
        x = samples;
        time = pushed_;
        while (!x.empty()) {
            const auto r = inband::push_samples(a_.sit, x);
            x = x.subspan(r.taken);
            time += static_cast<double>(r.taken);
            if (r.hop_completed) sit_hop(time);
        }
        pushed_ += static_cast<double>(samples.size());
    }

    // Ends whatever is sounding, as if the audio stopped here.
    void finish() {
        push(std::vector<std::int16_t>(static_cast<std::size_t>(a_.samples_per_ms * 200), 0));
    }

    const std::vector<TimedReport>& reports() const { return reports_; }

private:
    void deliver(const ProgressReports& r, double time) {
        for (std::size_t i = 0; i < r.count; ++i) reports_.push_back({r.items[i], time});
    }

    void tone_hop(double time) {
        const double centre = time - static_cast<double>(a_.tones.window) / 2;
        const double half_hop = static_cast<double>(a_.tones.hop) / 2;
        const auto d = inband::detect_tone(a_);
        if (burst_ && (!d || d->index != *burst_)) {
            ProgressReports out;
            inband::track_cadence(a_, ToneBurst{*burst_, burst_start_, burst_end_}, out);
            deliver(out, time);
            burst_.reset();
        }
        if (!d) return;
        if (!burst_) {
            burst_ = d->index;
            burst_start_ = centre - half_hop;
            continuous_reported_ = false;
            inband::push_gap(a_, d->index, burst_start_);
        }
        burst_end_ = centre + half_hop;
        if (!continuous_reported_ && burst_end_ - burst_start_ >= 2500 * a_.samples_per_ms) {
            for (std::size_t e = 0; e < a_.table.size(); ++e) {
                if (a_.entry_shape[e] == *burst_ && a_.table[e].cadence.empty()) {
                    ProgressReports out;
                    out.add({a_.table[e].kind, burst_start_, {}, {}});
                    deliver(out, time);
                    continuous_reported_ = true;
                }
            }
        }
    }

    void sit_hop(double time) {
        const double centre = time - static_cast<double>(a_.sit.window) / 2;
        // The short SIT window turns positive only once a band fills most of
        // it; a quarter window more on each side puts the edges back.
        const double half_hop = static_cast<double>(a_.sit.hop) / 2 + static_cast<double>(a_.sit.window) / 4;
        const auto d = inband::detect_sit_band(a_);
        if (band_ && (!d || d->index != *band_)) {
            ProgressReports out;
            inband::track_sit_segment(a_, SitSegment{*band_, band_start_, band_end_}, out);
            deliver(out, time);
            last_sit_end_ = band_end_;
            band_.reset();
        }
        if (!d) {
            if (a_.sit_seen > 0 && centre - last_sit_end_ > 40 * a_.samples_per_ms) inband::reset(a_);
            return;
        }
        if (!band_) {
            band_ = d->index;
            band_start_ = centre - half_hop;
        }
        band_end_ = centre + half_hop;
    }

    ProgressAnalyser& a_;
    double pushed_ = 0;
    std::optional<std::size_t> burst_;
    double burst_start_ = 0, burst_end_ = 0;
    bool continuous_reported_ = false;
    std::optional<std::size_t> band_;
    double band_start_ = 0, band_end_ = 0, last_sit_end_ = 0;
    std::vector<TimedReport> reports_;
};

}  // namespace brenvo::media::testing
