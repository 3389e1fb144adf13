/*
 * Gathers samples into blocks and judges whether each is a single tone. new_detector derives the
 * rate, lag and thresholds, update adds each sample's products to running sums until it returns
 * true, and decide turns the sums into a verdict and clears them. The history outlives decide, so
 * a block's first predictions use the previous block's samples.
 */
#include "media/inband/beep.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "media/tone.h"

namespace brenvo::media::beep {

BeepDetector new_detector(bool wideband, const BeepSettings& settings) noexcept {
    BeepDetector d;
    d.settings = settings;
    d.rate = wideband ? 16000 : 8000;
    d.block = wideband ? 160 : 80;
    d.lag = wideband ? 4 : 2;
    const double a = dsp::dbm0_amplitude(settings.min_level_dbm0);
    d.min_power = a * a / 2;
    d.purity = std::pow(10.0, settings.purity_db / 10.0);
    return d;
}

bool update(BeepDetector& d, std::int16_t sample) noexcept {
    const std::int64_t x = sample;
    const std::int64_t s1 = d.history[0];
    const std::int64_t t1 = x + d.history[1];
    const std::int64_t s2 = d.history[d.lag - 1];
    const std::int64_t t2 = x + d.history[2 * d.lag - 1];
    auto& s = d.sums;
    s[0] += x * x;
    s[1] += s1 * s1;
    s[2] += s1 * t1;
    s[3] += t1 * t1;
    s[4] += s2 * s2;
    s[5] += s2 * t2;
    s[6] += t2 * t2;
    std::copy_backward(d.history.begin(), d.history.begin() + static_cast<std::ptrdiff_t>(2 * d.lag - 1),
                       d.history.begin() + static_cast<std::ptrdiff_t>(2 * d.lag));
    d.history[0] = sample;
    return ++d.in_block >= d.block;
}

BeepBlock decide(BeepDetector& d) noexcept {
    std::array<double, 7> s{};
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<double>(d.sums[i]);
    const std::size_t n = d.in_block;
    d.sums = {};
    d.in_block = 0;
    BeepBlock out;
    if (n == 0 || s[0] / static_cast<double>(n) < d.min_power) return out;
    if (!(s[1] > 0) || !(s[4] > 0)) return out;
    // The best fit t = c s leaves sum(tt) - sum(st)^2 / sum(ss); rounding can push a pure tone
    // slightly below zero, hence the floor.
    const double residual1 = std::max(s[3] - s[2] * s[2] / s[1], 0.0);
    const double residual2 = std::max(s[6] - s[5] * s[5] / s[4], 0.0);
    if (s[0] < d.purity * residual1 || s[0] < d.purity * residual2) return out;
    // The lag 1 coefficient is 2 cos w: at rate 8000, 1000 Hz gives 1.414, whose half has
    // arccosine pi/4, which scales back to 1000.
    out.frequency = std::acos(std::clamp(s[2] / s[1] / 2, -1.0, 1.0)) * d.rate / (2 * std::numbers::pi);
    out.tone = out.frequency >= d.settings.lowest_hz && out.frequency <= d.settings.highest_hz;
    return out;
}

}  // namespace brenvo::media::beep
