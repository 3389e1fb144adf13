#pragma once
// Mix-minus conference mixer: members push audio at their own rate, the mix is
// formed at 48 kHz in 20 ms ticks on 32-bit accumulators, and each member
// reads back everyone but itself, gained, limited and resampled to its rate.
// An optional tap gives the whole mix to a recorder. Everything a tick touches
// is allocated when the mixer is created or a member added. No lock: the
// owner serialises every call.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/result.h"
#include "media/nway/limiter.h"
#include "media/nway/ring.h"
#include "media/resample.h"

namespace brenvo::media {

inline constexpr std::array<std::uint32_t, 4> nway_rates{8000, 16000, 32000, 48000};
inline constexpr std::size_t nway_mix_frame = 960;  // 20 ms at 48 kHz
inline constexpr std::uint32_t nway_max_slots = 1024;

enum class NwayErrorKind { bad_slot_count, bad_rate, frame_not_usable, full, stale };

struct NwayError {
    NwayErrorKind kind = NwayErrorKind::stale;
    std::uint32_t slot = 0;        // stale: the slot given
    std::uint32_t generation = 0;  // stale: the generation given
    std::uint32_t slot_count = 0;  // full: the mixer's slot count
    friend bool operator==(const NwayError&, const NwayError&) = default;
};

struct NwayHandle {
    std::uint32_t slot = 0;
    std::uint32_t generation = 0;
    friend bool operator==(const NwayHandle&, const NwayHandle&) = default;
};

struct NwayMemberSettings {
    std::int32_t gain_input = 32768;  // Q15
    std::int32_t gain_output = 32768;
    bool muted_input = false;
    bool muted_output = false;
    friend bool operator==(const NwayMemberSettings&, const NwayMemberSettings&) = default;
};

struct NwayMember {
    bool in_use = false;
    std::uint32_t generation = 0;
    std::uint32_t rate_index = 0;
    std::size_t frame = 0;         // F: 20 ms at the member's rate
    std::size_t frame_length = 0;  // A: what the member pushes and reads at a time
    SampleRing input;
    SampleRing output;
    std::optional<Resampler> up;    // member rate -> 48 kHz
    std::optional<Resampler> down;  // 48 kHz -> member rate
    std::vector<std::int32_t> contribution;  // 960
    bool up_has_history = false;
    bool down_has_history = false;
    NwayMemberSettings settings;
    std::int64_t level = 0;  // smoothed mean square
    bool talking = false;
    std::uint32_t hysteresis = 0;
    std::uint64_t talk_changed_tick = 0;
    NwayLimiter limiter;
    bool ever_pushed = false;
    std::uint64_t short_input_ticks = 0;
    std::uint64_t input_dropped = 0;
    std::uint64_t output_dropped = 0;
};

struct NwayTap {
    std::uint32_t rate_index = 0;
    Resampler down;  // 48 kHz -> tap rate
    NwayLimiter limiter;
    SampleRing ring;  // 100 ms
    std::uint64_t dropped = 0;
};

struct NwayMixer {
    std::vector<NwayMember> slots;
    std::uint32_t in_use = 0;
    std::vector<std::int32_t> mix;        // 960
    std::vector<std::int16_t> scratch_a;  // 960
    std::vector<std::int16_t> scratch_b;  // 960
    std::vector<NwayHandle> talkers;      // loudest first
    std::uint64_t tick_count = 0;
    std::optional<NwayTap> tap;
};

namespace nway {

// 20 ms at rate index 0..3, or nothing.
std::optional<std::size_t> frame_at(std::uint32_t rate_index) noexcept;

Result<NwayMixer, NwayError> create(std::uint32_t slot_count);
Result<NwayHandle, NwayError> add_member(NwayMixer& mixer, std::size_t frame_length, std::uint32_t rate_index);
Result<void, NwayError> remove_member(NwayMixer& mixer, NwayHandle member);
Result<void, NwayError> push_input(NwayMixer& mixer, NwayHandle member, std::span<const std::int16_t> samples);
Result<std::size_t, NwayError> read_output(NwayMixer& mixer, NwayHandle member, std::span<std::int16_t> out);
Result<std::size_t, NwayError> output_available(const NwayMixer& mixer, NwayHandle member);
Result<void, NwayError> set_gain_input(NwayMixer& mixer, NwayHandle member, std::int32_t gain);
Result<void, NwayError> set_gain_output(NwayMixer& mixer, NwayHandle member, std::int32_t gain);
Result<void, NwayError> set_muted_input(NwayMixer& mixer, NwayHandle member, bool muted);
Result<void, NwayError> set_muted_output(NwayMixer& mixer, NwayHandle member, bool muted);
Result<NwayMemberSettings, NwayError> member(const NwayMixer& mixer, NwayHandle member);
Result<bool, NwayError> is_talking(const NwayMixer& mixer, NwayHandle member);
// The member's slot for counters and levels; null when stale.
const NwayMember* find(const NwayMixer& mixer, NwayHandle member) noexcept;

void tick(NwayMixer& mixer);

// False (and the old tap kept) for a rate index outside 0..3.
bool start_tap(NwayMixer& mixer, std::uint32_t rate_index);
std::size_t read_tap(NwayMixer& mixer, std::span<std::int16_t> out) noexcept;
void clear_tap(NwayMixer& mixer) noexcept;

}  // namespace nway
}  // namespace brenvo::media
