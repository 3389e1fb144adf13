#pragma once
// Tone generation on 16-bit linear audio: the in-band DTMF generator of the
// send path and tone plans (repeating segments of summed sinusoids) such as
// the consent beep. Oscillators are phasors rotated once per sample and
// renormalised, so long tones neither drift in level nor accumulate error.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace brenvo::media {

namespace dsp {
// Linear amplitude of a sine at `dbm0`, with 3.14 dB of headroom.
double dbm0_amplitude(double dbm0) noexcept;
}  // namespace dsp

struct DtmfGenerator {
    std::complex<double> row{1.0, 0.0};
    std::complex<double> column{1.0, 0.0};
    std::complex<double> row_step{1.0, 0.0};
    std::complex<double> column_step{1.0, 0.0};
    double row_amplitude = 0;
    double column_amplitude = 0;
    std::uint32_t tone_length = 0;   // samples
    std::uint32_t total_length = 0;  // tone plus pause
    std::uint32_t position = 0;
    std::uint32_t rate = 8000;
};

namespace dtmf {

// Row and column frequency of an RFC 4733 key code 0..15.
std::optional<std::pair<double, double>> key_frequencies(std::uint8_t key) noexcept;

DtmfGenerator new_generator(std::uint32_t rate) noexcept;
// Starts a digit: `tone_samples` of the two tones followed by `pause_samples`
// of silence, phasors from the start. False (and nothing to render) for a key
// code outside 0..15.
bool start_tone(DtmfGenerator& generator, std::uint8_t key, double row_dbm0, double column_dbm0,
                std::uint32_t tone_samples, std::uint32_t pause_samples) noexcept;
// Writes up to the end of the digit; returns the samples written.
std::size_t render(DtmfGenerator& generator, std::span<std::int16_t> out) noexcept;
inline bool finished(const DtmfGenerator& generator) noexcept {
    return generator.position >= generator.total_length;
}

}  // namespace dtmf

struct ToneSegment {
    std::vector<double> frequencies;  // Hz
    std::uint32_t on = 0;             // samples
    std::uint32_t off = 0;
};

struct ToneOscillator {
    std::complex<double> phasor{1.0, 0.0};
    std::complex<double> step{1.0, 0.0};
    double amplitude = 0;  // 0: silent in this segment
};

struct TonePlan {
    std::vector<ToneSegment> segments;
    std::vector<ToneOscillator> oscillators;  // as many as the largest segment has frequencies
    double amplitude = 0;
    std::size_t segment = 0;
    std::uint32_t position = 0;
    std::uint32_t rate = 8000;
};

namespace dsp {

TonePlan new_tone_plan(std::uint32_t rate, std::vector<ToneSegment> segments, double dbm0);
// One segment: `on_ms` of the frequency, then `off_ms` of silence.
TonePlan new_beep(std::uint32_t rate, double frequency, std::uint32_t on_ms, std::uint32_t off_ms, double dbm0);
// Overwrites the buffer with the plan's next samples.
void tone_render(TonePlan& plan, std::span<std::int16_t> out) noexcept;

}  // namespace dsp
}  // namespace brenvo::media
