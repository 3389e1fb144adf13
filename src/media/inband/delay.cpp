/*
 * Holds per-lane detections in a ring so that a later, stronger one can replace what earlier
 * frames carry. delay_append stores the newest frame, spreads its strengths backwards and, once
 * more than length frames wait, calls delay_leave, which records in used the slots to read.
 * Calling delay_leave directly empties the line frame by frame.
 */
#include "media/inband/delay.h"

#include <algorithm>

namespace brenvo::media::inband {

DelayCore new_delay_core(std::size_t length, std::size_t lanes) {
    DelayCore core;
    core.length = std::min(length, DelayCore::kMaxLength);
    core.lanes = lanes;
    // At most `length` frames wait when one is appended, so one more slot
    // per lane holds them all.
    core.slots.resize((core.length + 1) * lanes);
    core.strengths.resize(lanes);
    core.used.resize(lanes);
    return core;
}

std::size_t delay_slot(const DelayCore& core, std::uint64_t frame, std::size_t lane) noexcept {
    return static_cast<std::size_t>(frame % (core.length + 1)) * core.lanes + lane;
}

std::size_t delay_waiting(const DelayCore& core) noexcept { return static_cast<std::size_t>(core.next - core.oldest); }

bool delay_append(DelayCore& core) noexcept {
    const std::uint64_t frame = core.next;
    for (std::size_t lane = 0; lane < core.lanes; ++lane) {
        const std::uint8_t strength = core.strengths[lane];
        core.slots[delay_slot(core, frame, lane)] = DelaySlot{strength, frame, false};
        if (strength == 0) continue;
        for (std::uint64_t f = core.oldest; f < frame; ++f) {
            DelaySlot& waiting = core.slots[delay_slot(core, f, lane)];
            // The strict comparison keeps the earlier owner on a tie: with strengths 0, 2, 2 the
            // first frame carries the second's detection, not the third's.
            if (waiting.carried < strength) {
                waiting.carried = strength;
                waiting.owner = frame;
            }
        }
    }
    ++core.next;
    if (delay_waiting(core) <= core.length) return false;
    return delay_leave(core);
}

bool delay_leave(DelayCore& core) noexcept {
    if (core.oldest == core.next) return false;
    const std::uint64_t frame = core.oldest;
    for (std::size_t lane = 0; lane < core.lanes; ++lane) {
        core.used[lane].reset();
        const DelaySlot& slot = core.slots[delay_slot(core, frame, lane)];
        if (slot.carried == 0) continue;
        // The owner is this frame or a later one, so it still waits.
        const std::size_t at = delay_slot(core, slot.owner, lane);
        DelaySlot& owner = core.slots[at];
        // The mark sits in the owner's slot, shared by all frames carrying its detection: with 0,
        // 2, 2 the first frame to leave uses it and the second then yields nothing.
        if (owner.used) continue;
        owner.used = true;
        core.used[lane] = at;
    }
    ++core.oldest;
    return true;
}

}  // namespace brenvo::media::inband
