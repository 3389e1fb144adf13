#pragma once
// Beep detection: whether a 10 ms block is one pure tone, and its frequency.
// A sinusoid satisfies x[k] + x[k-2L] = 2 cos(wL) x[k-L] at every lag L, so
// the least-squares residual of that prediction at two lags measures how
// pure the block is and the fitted coefficient gives the frequency.

#include <array>
#include <cstddef>
#include <cstdint>

namespace brenvo::media {

struct BeepSettings {
    double lowest_hz = 400;
    double highest_hz = 2000;
    double min_level_dbm0 = -35;
    double purity_db = 15;
    double stability = 0.02;  // relative frequency change allowed between blocks
    std::uint32_t min_ms = 120;
    std::uint32_t max_ms = 3000;
};

struct BeepBlock {
    bool tone = false;
    double frequency = 0;  // Hz, when measurable
};

struct BeepDetector {
    BeepSettings settings;
    double rate = 8000;
    std::size_t block = 80;
    std::size_t lag = 2;
    double min_power = 0;
    double purity = 0;
    std::array<std::int32_t, 8> history{};  // the last 2L samples, newest first
    std::size_t in_block = 0;
    // Block sums: x^2, s1^2, s1 t1, t1^2, s2^2, s2 t2, t2^2 (lags 1 and L).
    std::array<std::int64_t, 7> sums{};
};

namespace beep {

BeepDetector new_detector(bool wideband, const BeepSettings& settings) noexcept;
// Adds one sample to the block; true when the block is complete.
bool update(BeepDetector& detector, std::int16_t sample) noexcept;
// The decision over the block so far; the sums restart.
BeepBlock decide(BeepDetector& detector) noexcept;

}  // namespace beep
}  // namespace brenvo::media
