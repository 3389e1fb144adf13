/*
 * Mixes conference members at 48 kHz and gives each one the sum without its own contribution. A
 * tick takes a frame from the input ring of each member in use, resamples it and adds it to a
 * shared 32-bit mix, then feeds the optional tap, and last limits, resamples and queues an output
 * per member. The inputs must all be in the mix before the first output is made. Callers name
 * members by slot and generation, and exchange audio with the ticks through rings. The scratch
 * buffers are shared and carry nothing from one member to the next.
 */
#include "media/nway/mixer.h"

#include <algorithm>
#include <limits>

#include "base/saturating.h"
#include "media/mix.h"

namespace brenvo::media::nway {

namespace {

constexpr std::int64_t i32_min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t i32_max = std::numeric_limits<std::int32_t>::max();
// Both levels are squares of sample values: 26896 is 164 squared and 107583 is one less than 328
// squared, so talking starts from an RMS of 328.
constexpr std::int64_t talk_stop_level = 26896;    // mean square below which talking may end
constexpr std::int64_t talk_start_level = 107583;  // mean square above which talking may start
// At 20 ms per tick this is 400 ms of quiet to stop and 40 ms of sound to start.
constexpr std::uint32_t talk_stop_ticks = 20;
constexpr std::uint32_t talk_start_ticks = 2;

std::int32_t clamp32(std::int64_t v) noexcept { return static_cast<std::int32_t>(std::clamp(v, i32_min, i32_max)); }

NwayError stale(NwayHandle h) { return NwayError{NwayErrorKind::stale, h.slot, h.generation, 0}; }

// Casting const away is valid because m itself is not const here.
NwayMember* lookup(NwayMixer& m, NwayHandle h) noexcept {
    return const_cast<NwayMember*>(find(m, h));
}

// Runs apply on a live member; a stale handle returns the error and changes nothing.
template <typename F>
Result<void, NwayError> with_member(NwayMixer& m, NwayHandle h, F&& apply) {
    NwayMember* member = lookup(m, h);
    if (member == nullptr) return fail(stale(h));
    apply(*member);
    return {};
}

// The count must be unbroken: a talking member with 19 ticks below the stop level and then one at
// or above it starts again from 0.
void update_talk(NwayMember& member, std::int64_t d, std::uint64_t tick) noexcept {
    const bool toward_change = member.talking ? d < talk_stop_level : d > talk_start_level;
    member.hysteresis = toward_change ? member.hysteresis + 1 : 0;
    if (member.hysteresis >= (member.talking ? talk_stop_ticks : talk_start_ticks)) {
        member.talking = !member.talking;
        member.hysteresis = 0;
        member.talk_changed_tick = tick;
    }
}

// The level is measured on the gained samples before the mute is looked at, so a muted member's
// talking state stays current although rebuild_talkers leaves it out.
void gather_input(NwayMixer& m, NwayMember& member) {
    const std::span<std::int16_t> frame(m.scratch_a.data(), member.frame);
    const std::size_t got = ring::pop(member.input, frame);
    if (got < frame.size()) {
        std::fill(frame.begin() + static_cast<std::ptrdiff_t>(got), frame.end(), std::int16_t{0});
        // Padding is not counted as short input until the member has pushed for the first time.
        if (member.ever_pushed) ++member.short_input_ticks;
    }

    const std::int32_t gain = member.settings.gain_input;
    std::int64_t sum = 0;
    for (std::int16_t s : frame) {
        const std::int64_t g = dsp::q15_product(s, gain);
        sum = sat_add_i64(sum, sat_mul_i64(g, g));
    }
    const std::int64_t d = sum / static_cast<std::int64_t>(frame.size());
    // Moves a quarter of the way to the new mean square: from 0 with d = 1000 the level goes to
    // 250, then to 437.
    member.level += (d - member.level) / 4;
    update_talk(member, d, m.tick_count);

    if (member.settings.muted_input) {
        // Without this, deliver_output would subtract audio that is no longer in the mix.
        std::fill(member.contribution.begin(), member.contribution.end(), 0);
        // The flag limits the reset to the first muted tick after audio was processed.
        if (member.up_has_history) {
            resample::reset(*member.up);
            member.up_has_history = false;
        }
        return;
    }
    resample::process_fixed(*member.up, frame, m.scratch_b);
    member.up_has_history = true;
    for (std::size_t i = 0; i < nway_mix_frame; ++i) {
        const std::int32_t c = clamp32(dsp::q15_product(m.scratch_b[i], gain));
        // The clamped value is both stored and added, so that deliver_output subtracts the same
        // number.
        member.contribution[i] = c;
        m.mix[i] = clamp32(std::int64_t{m.mix[i]} + c);
    }
}

// A muted output still queues a frame of silence per tick, so the ring fills at the same pace
// either way.
void deliver_output(NwayMixer& m, NwayMember& member) {
    const std::span<std::int16_t> out(m.scratch_b.data(), member.frame);
    if (member.settings.muted_output) {
        std::fill(out.begin(), out.end(), std::int16_t{0});
        if (member.down_has_history) {
            resample::reset(*member.down);
            reset(member.limiter);
            member.down_has_history = false;
        }
    } else {
        const std::int32_t gain = member.settings.gain_output;
        for (std::size_t i = 0; i < nway_mix_frame; ++i) {
            // The member's own part goes before the gain and the limiter, so its own loud voice
            // does not turn down what it hears of the others.
            const std::int32_t y = clamp32(std::int64_t{m.mix[i]} - member.contribution[i]);
            const std::int32_t z = clamp32(dsp::q15_product(y, gain));
            m.scratch_a[i] = limit(member.limiter, z);
        }
        resample::process_fixed(*member.down, m.scratch_a, out);
        member.down_has_history = true;
    }
    member.output_dropped += ring::push(member.output, out);
}

void rebuild_talkers(NwayMixer& m) {
    m.talkers.clear();
    for (std::uint32_t i = 0; i < m.slots.size(); ++i) {
        const NwayMember& member = m.slots[i];
        if (member.in_use && member.talking && !member.settings.muted_input) {
            m.talkers.push_back(NwayHandle{i, member.generation});
        }
    }
    // Loudest first; equal levels go to the member whose talking state changed earlier, then to
    // the lower slot, so ties have a fixed order.
    std::sort(m.talkers.begin(), m.talkers.end(), [&](NwayHandle a, NwayHandle b) {
        const NwayMember& x = m.slots[a.slot];
        const NwayMember& y = m.slots[b.slot];
        if (x.level != y.level) return x.level > y.level;
        if (x.talk_changed_tick != y.talk_changed_tick) return x.talk_changed_tick < y.talk_changed_tick;
        if (a.slot != b.slot) return a.slot < b.slot;
        return a.generation < b.generation;
    });
}

// The tap gets the whole mix with no member taken out, and follows it with a limiter of its own.
void feed_tap(NwayMixer& m) {
    NwayTap& tap = *m.tap;
    for (std::size_t i = 0; i < nway_mix_frame; ++i) m.scratch_a[i] = limit(tap.limiter, m.mix[i]);
    const std::span<std::int16_t> out(m.scratch_b.data(), *frame_at(tap.rate_index));
    resample::process_fixed(tap.down, m.scratch_a, out);
    tap.dropped += ring::push(tap.ring, out);
}

}  // namespace

// One fiftieth of a second, or 20 ms: a rate of 8000 gives 160 samples.
std::optional<std::size_t> frame_at(std::uint32_t rate_index) noexcept {
    if (rate_index >= nway_rates.size()) return std::nullopt;
    return nway_rates[rate_index] / 50;
}

const NwayMember* find(const NwayMixer& m, NwayHandle h) noexcept {
    if (h.slot >= m.slots.size()) return nullptr;
    const NwayMember& member = m.slots[h.slot];
    // The generation separates successive members of one slot, so a handle kept after removal does
    // not reach the slot's next member.
    if (!member.in_use || member.generation != h.generation) return nullptr;
    return &member;
}

Result<NwayMixer, NwayError> create(std::uint32_t slot_count) {
    if (slot_count < 1 || slot_count > nway_max_slots) {
        return fail(NwayError{NwayErrorKind::bad_slot_count, 0, 0, slot_count});
    }
    NwayMixer m;
    m.slots.resize(slot_count);
    m.mix.assign(nway_mix_frame, 0);
    m.scratch_a.assign(nway_mix_frame, 0);
    m.scratch_b.assign(nway_mix_frame, 0);
    m.talkers.reserve(slot_count);  // so a tick does not grow it
    return m;
}

// Accepts a length that divides the tick frame f or is two or three times it: for f = 160, the
// values 80, 320 and 480 pass and 240 fails. The slot is written after the rate, length, free slot
// and resamplers have been checked, so these failures leave the mixer as it was.
Result<NwayHandle, NwayError> add_member(NwayMixer& m, std::size_t a, std::uint32_t rate_index) {
    const auto frame = frame_at(rate_index);
    if (!frame) return fail(NwayError{NwayErrorKind::bad_rate, 0, 0, 0});
    const std::size_t f = *frame;
    // Zero must be tested first, as f % a would divide by it.
    if (a == 0 || (f % a != 0 && a != 2 * f && a != 3 * f)) {
        return fail(NwayError{NwayErrorKind::frame_not_usable, 0, 0, 0});
    }
    const auto free_slot = std::find_if(m.slots.begin(), m.slots.end(), [](const NwayMember& s) { return !s.in_use; });
    if (free_slot == m.slots.end()) {
        return fail(NwayError{NwayErrorKind::full, 0, 0, static_cast<std::uint32_t>(m.slots.size())});
    }
    const std::uint32_t rate = nway_rates[rate_index];
    auto up = resample::create_sized(rate, 48000, f);
    auto down = resample::create_sized(48000, rate, nway_mix_frame);
    if (!up || !down) return fail(NwayError{NwayErrorKind::bad_rate, 0, 0, 0});

    NwayMember fresh;
    fresh.in_use = true;
    fresh.generation = free_slot->generation + 1;
    fresh.rate_index = rate_index;
    fresh.frame = f;
    fresh.frame_length = a;
    // One tick frame plus the larger of the two lengths: f = 160 with a = 480 gives 640 samples.
    fresh.input = ring::create(f + std::max(a, f));
    fresh.output = ring::create(f + std::max(a, f));
    fresh.up = std::move(up);
    fresh.down = std::move(down);
    fresh.contribution.assign(nway_mix_frame, 0);
    fresh.talk_changed_tick = m.tick_count;
    *free_slot = std::move(fresh);
    ++m.in_use;
    return NwayHandle{static_cast<std::uint32_t>(free_slot - m.slots.begin()), free_slot->generation};
}

Result<void, NwayError> remove_member(NwayMixer& m, NwayHandle h) {
    NwayMember* member = lookup(m, h);
    if (member == nullptr) return fail(stale(h));
    NwayMember freed;
    // The emptied slot keeps its generation, from which add_member counts on; starting over would
    // let old handles match a later member.
    freed.generation = member->generation;
    *member = std::move(freed);
    --m.in_use;
    // The list is otherwise rebuilt by tick, and would name the removed member until then.
    std::erase(m.talkers, h);
    return {};
}

Result<void, NwayError> push_input(NwayMixer& m, NwayHandle h, std::span<const std::int16_t> samples) {
    return with_member(m, h, [&](NwayMember& member) {
        // Overflow is not an error to the caller; what the ring returns is added to the drop
        // count.
        member.input_dropped += ring::push(member.input, samples);
        member.ever_pushed = true;
    });
}

Result<std::size_t, NwayError> read_output(NwayMixer& m, NwayHandle h, std::span<std::int16_t> out) {
    NwayMember* member = lookup(m, h);
    if (member == nullptr) return fail(stale(h));
    return ring::pop(member->output, out);
}

Result<std::size_t, NwayError> output_available(const NwayMixer& m, NwayHandle h) {
    const NwayMember* member = find(m, h);
    if (member == nullptr) return fail(stale(h));
    return ring::available(member->output);
}

// Like the other setters, this stores a value that the next tick reads; the resampler and limiter
// resets that go with muting also happen there.
Result<void, NwayError> set_gain_input(NwayMixer& m, NwayHandle h, std::int32_t gain) {
    return with_member(m, h, [&](NwayMember& member) { member.settings.gain_input = gain; });
}
Result<void, NwayError> set_gain_output(NwayMixer& m, NwayHandle h, std::int32_t gain) {
    return with_member(m, h, [&](NwayMember& member) { member.settings.gain_output = gain; });
}
Result<void, NwayError> set_muted_input(NwayMixer& m, NwayHandle h, bool muted) {
    return with_member(m, h, [&](NwayMember& member) { member.settings.muted_input = muted; });
}
Result<void, NwayError> set_muted_output(NwayMixer& m, NwayHandle h, bool muted) {
    return with_member(m, h, [&](NwayMember& member) { member.settings.muted_output = muted; });
}

Result<NwayMemberSettings, NwayError> member(const NwayMixer& m, NwayHandle h) {
    const NwayMember* found = find(m, h);
    if (found == nullptr) return fail(stale(h));
    return found->settings;
}

Result<bool, NwayError> is_talking(const NwayMixer& m, NwayHandle h) {
    const NwayMember* found = find(m, h);
    if (found == nullptr) return fail(stale(h));
    return found->talking;
}

void tick(NwayMixer& m) {
    std::fill(m.mix.begin(), m.mix.end(), 0);
    for (NwayMember& member : m.slots) {
        if (member.in_use) gather_input(m, member);
    }
    rebuild_talkers(m);
    if (m.tap) feed_tap(m);
    for (NwayMember& member : m.slots) {
        if (member.in_use) deliver_output(m, member);
    }
    // Counted last, so a talk change made during this tick carries the number of ticks finished
    // before it.
    ++m.tick_count;
}

// A running tap is replaced together with its unread audio, but not before the new resampler
// exists, so a bad rate leaves the old tap in place.
bool start_tap(NwayMixer& m, std::uint32_t rate_index) {
    const auto frame = frame_at(rate_index);
    if (!frame) return false;
    auto down = resample::create_sized(48000, nway_rates[rate_index], nway_mix_frame);
    if (!down) return false;
    // The ring is sized for five tap frames, 100 ms of audio.
    m.tap.emplace(NwayTap{rate_index, std::move(*down), NwayLimiter{}, ring::create(*frame * 5), 0});
    return true;
}

// Without a tap the result is 0 and out is left untouched.
std::size_t read_tap(NwayMixer& m, std::span<std::int16_t> out) noexcept {
    return m.tap ? ring::pop(m.tap->ring, out) : 0;
}

void clear_tap(NwayMixer& m) noexcept { m.tap.reset(); }

}  // namespace brenvo::media::nway
