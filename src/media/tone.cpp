/*
 * Generates sine tones by rotating one unit phasor per frequency and adding up the imaginary
 * parts. A DTMF digit is set up by `start_tone` and drawn by successive `render` calls until its
 * total length is reached. A tone plan is built by `new_tone_plan`, after which `tone_render`
 * walks its segments in a ring and calls `enter_segment` at each change to set the oscillators.
 * Positions and phasors live in the caller's struct, so a tone continues seamlessly across buffers
 * of any size.
 */
#include "media/tone.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace brenvo::media {

namespace {

std::complex<double> rotation(double frequency, std::uint32_t rate) noexcept {
    const double w = 2 * std::numbers::pi * frequency / static_cast<double>(rate);
    return {std::cos(w), std::sin(w)};
}

// One step of an oscillator, pulled back onto the unit circle.
void advance(std::complex<double>& p, std::complex<double> step) noexcept {
    p *= step;
    // A Newton step towards length 1 that needs no square root: a length of 1.001 gives a factor
    // of 0.9989995 and comes back as 0.9999985. It relies on the length already being close to 1.
    p *= 1.5 - std::norm(p) / 2;
}

std::int16_t to_sample(double v) noexcept {
    // std::clamp lets NaN through, and converting NaN to an integer is undefined.
    if (std::isnan(v)) return 0;
    return static_cast<std::int16_t>(std::clamp(std::round(v), -32768.0, 32767.0));
}

bool same_step(std::complex<double> a, std::complex<double> b) noexcept {
    return std::abs(a.real() - b.real()) <= 1e-12 && std::abs(a.imag() - b.imag()) <= 1e-12;
}

// Sets the oscillators for `plan.segment`: a frequency still sounding keeps
// its phase, anything else starts afresh; the rest fall silent.
void enter_segment(TonePlan& plan, bool first) noexcept {
    const auto& freqs = plan.segments[plan.segment].frequencies;
    for (std::size_t i = 0; i < plan.oscillators.size(); ++i) {
        ToneOscillator& o = plan.oscillators[i];
        if (i >= freqs.size()) {
            o.amplitude = 0;
            continue;
        }
        const auto step = rotation(freqs[i], plan.rate);
        // Compares slot by slot: going from {440, 480} to {480, 620} restarts both, since 480 has
        // changed slots. A slot that was silent restarts too.
        if (!first && o.amplitude != 0 && same_step(step, o.step)) continue;
        o = {{1.0, 0.0}, step, plan.amplitude};
    }
}

}  // namespace

// 3.14 dBm0 maps to full scale, 32768, and 0 dBm0 to about 22827.
double dsp::dbm0_amplitude(double dbm0) noexcept { return 32768.0 * std::pow(10.0, (dbm0 - 3.14) / 20); }

namespace dtmf {

std::optional<std::pair<double, double>> key_frequencies(std::uint8_t key) noexcept {
    constexpr std::array<double, 4> rows = {697, 770, 852, 941};
    constexpr std::array<double, 4> columns = {1209, 1336, 1477, 1633};
    // Row and column index per key code: 0..9, *, #, A..D.
    constexpr std::array<std::pair<int, int>, 16> keys = {{
        {3, 1}, {0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}, {2, 0},
        {2, 1}, {2, 2}, {3, 0}, {3, 2}, {0, 3}, {1, 3}, {2, 3}, {3, 3},
    }};
    // The bound guards the table lookup below. Key 10 (*) finds {3, 0}, which is 941 and 1209 Hz.
    if (key >= keys.size()) return std::nullopt;
    return std::pair{rows[static_cast<std::size_t>(keys[key].first)],
                     columns[static_cast<std::size_t>(keys[key].second)]};
}

DtmfGenerator new_generator(std::uint32_t rate) noexcept {
    DtmfGenerator g;
    g.rate = rate;
    return g;
}

bool start_tone(DtmfGenerator& g, std::uint8_t key, double row_dbm0, double column_dbm0, std::uint32_t tone_samples,
                std::uint32_t pause_samples) noexcept {
    g.position = 0;
    const auto f = key_frequencies(key);
    if (!f) {
        // Zero lengths make `finished` true and `render` write nothing, so a digit still playing
        // is dropped as well.
        g.tone_length = 0;
        g.total_length = 0;
        return false;
    }
    g.row = g.column = {1.0, 0.0};
    g.row_step = rotation(f->first, g.rate);
    g.column_step = rotation(f->second, g.rate);
    g.row_amplitude = dsp::dbm0_amplitude(row_dbm0);
    g.column_amplitude = dsp::dbm0_amplitude(column_dbm0);
    g.tone_length = tone_samples;
    // Saturates instead of wrapping; a wrapped total could end the digit before its tone does.
    g.total_length = tone_samples + std::min(pause_samples, UINT32_MAX - tone_samples);
    return true;
}

std::size_t render(DtmfGenerator& g, std::span<std::int16_t> out) noexcept {
    // The inner minimum keeps the unsigned subtraction from wrapping. Samples of `out` past the
    // digit's end are left untouched, so the caller must use the returned count.
    const std::size_t n = std::min<std::size_t>(out.size(), g.total_length - std::min(g.position, g.total_length));
    for (std::size_t i = 0; i < n; ++i, ++g.position) {
        if (g.position >= g.tone_length) {
            out[i] = 0;
            continue;
        }
        advance(g.row, g.row_step);
        advance(g.column, g.column_step);
        out[i] = to_sample(g.row_amplitude * g.row.imag() + g.column_amplitude * g.column.imag());
    }
    return n;
}

}  // namespace dtmf

namespace dsp {

TonePlan new_tone_plan(std::uint32_t rate, std::vector<ToneSegment> segments, double dbm0) {
    TonePlan plan;
    plan.rate = rate;
    plan.amplitude = dbm0_amplitude(dbm0);
    plan.segments = std::move(segments);
    // Sized here for the widest segment, so `enter_segment` finds a slot for each frequency and
    // rendering never allocates.
    std::size_t widest = 0;
    for (const auto& s : plan.segments) widest = std::max(widest, s.frequencies.size());
    plan.oscillators.resize(widest);
    if (!plan.segments.empty()) enter_segment(plan, true);
    return plan;
}

TonePlan new_beep(std::uint32_t rate, double frequency, std::uint32_t on_ms, std::uint32_t off_ms, double dbm0) {
    // Whole samples per millisecond, rounded down: at 44100 this is 44, so 100 ms becomes 4400
    // samples.
    const std::uint64_t per_ms = rate / 1000;
    auto samples = [&](std::uint32_t ms) {
        return static_cast<std::uint32_t>(std::min<std::uint64_t>(per_ms * ms, UINT32_MAX));
    };
    return new_tone_plan(rate, {ToneSegment{{frequency}, samples(on_ms), samples(off_ms)}}, dbm0);
}

void tone_render(TonePlan& plan, std::span<std::int16_t> out) noexcept {
    if (plan.segments.empty()) {
        std::fill(out.begin(), out.end(), std::int16_t{0});
        return;
    }
    for (auto& sample : out) {
        const ToneSegment& seg = plan.segments[plan.segment];
        // Phasors stand still during the off part, so a frequency that goes on in the next segment
        // resumes at the phase where it stopped.
        if (plan.position < seg.on) {
            double v = 0;
            for (auto& o : plan.oscillators) {
                if (o.amplitude == 0) continue;
                advance(o.phasor, o.step);
                v += o.amplitude * o.phasor.imag();
            }
            sample = to_sample(v);
        } else {
            sample = 0;
        }
        ++plan.position;
        // Added in 64 bits because on + off can exceed 32. Testing after the sample is written
        // means that a segment of zero length still yields one silent sample.
        if (std::uint64_t{plan.position} >= std::uint64_t{seg.on} + seg.off) {
            plan.position = 0;
            plan.segment = (plan.segment + 1) % plan.segments.size();
            enter_segment(plan, false);
        }
    }
}

}  // namespace dsp
}  // namespace brenvo::media
