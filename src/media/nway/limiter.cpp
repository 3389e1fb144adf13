/*
 * Scales a sample down by how far the envelope exceeds the ceiling, then bends whatever still lies
 * above it.
 */
#include "media/nway/limiter.h"

#include <algorithm>

namespace brenvo::media::nway {

namespace {
constexpr std::int64_t ceiling_q8 = limiter_ceiling * 256;
}

// With d = |x| - 24576 the fraction equals 8191 * d / (d + 8191), so the result nears 32767
// without reaching it: 32767 becomes 28671.
std::int64_t soft_knee(std::int64_t x) noexcept {
    const std::int64_t a = x < 0 ? -x : x;
    if (a < limiter_ceiling + 1) return x;
    const std::int64_t bent = limiter_ceiling + (8191 * a - 201302016) / (a - 16385);
    return x < 0 ? -bent : bent;
}

std::int16_t limit(NwayLimiter& l, std::int32_t x) noexcept {
    std::int64_t value = x;
    const std::int64_t v = (value < 0 ? -value : value) * 256;
    std::int64_t& e = l.envelope;
    if (e < v) {
        // Rounds up so that the envelope reaches v instead of stalling just below it.
        e += (v - e + l.attack - 1) / l.attack;
    } else {
        e -= (e - v) / l.release;
    }
    if (e > ceiling_q8) value = value * ceiling_q8 / e;
    value = soft_knee(value);
    return static_cast<std::int16_t>(std::clamp<std::int64_t>(value, -32768, 32767));
}

}  // namespace brenvo::media::nway
