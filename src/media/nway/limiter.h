#pragma once
// Peak limiter with a soft knee for the conference mix: an envelope follower
// (fast attack, slow release, Q8) scales the signal down to a 24576 ceiling,
// and a knee above that bends what the envelope has not yet caught towards
// full scale instead of clipping it hard.

#include <cstdint>

namespace brenvo::media {

struct NwayLimiter {
    std::int64_t envelope = 0;       // Q8 magnitude
    std::int64_t attack = 48;        // divisor of the rise per sample
    std::int64_t release = 3840;     // divisor of the fall per sample
};

namespace nway {

inline constexpr std::int64_t limiter_ceiling = 24576;

// One sample through the limiter; updates the envelope.
std::int16_t limit(NwayLimiter& limiter, std::int32_t x) noexcept;
// The soft knee alone, for |x| at or above the ceiling (sign kept).
std::int64_t soft_knee(std::int64_t x) noexcept;
inline void reset(NwayLimiter& limiter) noexcept { limiter.envelope = 0; }

}  // namespace nway
}  // namespace brenvo::media
