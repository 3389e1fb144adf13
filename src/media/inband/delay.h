#pragma once
// The delay line the in-band analysers' results pass through before they are
// used. Each analysed frame leaves one result per lane (a lane is one kind of
// finding: one progress tone, the answering-machine verdict, the beep). A
// result that carries a detection is handed to every frame still waiting
// ahead of it whose lane holds no detection or a weaker one, so within the
// line's reach the stronger finding wins. Once the line holds `length` frames
// besides the newest, the oldest leaves and is used. Several frames may carry
// the same detection; it is used once, when the first of them leaves, so a
// finding never reaches the application twice.
//
// Everything is allocated when the line is made; appending and leaving only
// copy values.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace brenvo::media {

// One lane's result of one frame: strength 0 is no detection, and a higher
// strength beats a lower one.
template <class T>
struct LaneResult {
    std::uint8_t strength = 0;
    T value{};
};

// The line's bookkeeping, the same for every kind of value.
struct DelaySlot {
    std::uint8_t carried = 0;  // strength of the detection this frame's lane carries; 0 none
    std::uint64_t owner = 0;   // the frame whose own detection that is
    bool used = false;         // this frame's own detection has been used
};

struct DelayCore {
    static constexpr std::size_t kMaxLength = 512;  // frames; a longer length is cut to this
    std::size_t length = 0;                         // frames a result waits
    std::size_t lanes = 0;
    std::vector<DelaySlot> slots;  // (length + 1) frames × lanes, a ring by frame number
    std::uint64_t next = 0;        // the number of the next frame appended
    std::uint64_t oldest = 0;      // the number of the oldest frame waiting
    std::vector<std::uint8_t> strengths;           // the frame being appended, by lane
    std::vector<std::optional<std::size_t>> used;  // the frame that left, by lane: the slot to use
};

template <class T>
struct DelayLine {
    DelayCore core;
    std::vector<T> values;              // each slot's own result
    std::vector<std::optional<T>> out;  // the frame that left last, by lane
};

namespace inband {

DelayCore new_delay_core(std::size_t length, std::size_t lanes);
// Where a frame's lane lives in the ring.
std::size_t delay_slot(const DelayCore& core, std::uint64_t frame, std::size_t lane) noexcept;
std::size_t delay_waiting(const DelayCore& core) noexcept;
// Appends the frame whose strengths are in `core.strengths` (its values the
// caller keeps at `delay_slot(core, core.next, lane)`), hands its detections
// to the frames waiting ahead of it, and lets the oldest leave once the line
// is full. True when a frame left: `core.used` says what to use.
bool delay_append(DelayCore& core) noexcept;
// The oldest frame leaves without a newer one behind it; false when none waits.
bool delay_leave(DelayCore& core) noexcept;

template <class T>
DelayLine<T> new_delay_line(std::size_t length, std::size_t lanes) {
    DelayLine<T> line;
    line.core = new_delay_core(length, lanes);
    line.values.resize(line.core.slots.size());
    line.out.resize(line.core.lanes);
    return line;
}

template <class T>
std::span<const std::optional<T>> delay_output(DelayLine<T>& line) {
    for (std::size_t lane = 0; lane < line.core.lanes; ++lane) {
        line.out[lane].reset();
        if (const auto slot = line.core.used[lane]) line.out[lane] = line.values[*slot];
    }
    return line.out;
}

// Appends one frame's results, one per lane (lanes past the line's are
// ignored, missing ones have none). Answers the frame that left, by lane the
// value to use now, or none while the line is still filling.
template <class T>
std::optional<std::span<const std::optional<T>>> delay_results(DelayLine<T>& line,
                                                                std::span<const LaneResult<T>> frame) {
    DelayCore& core = line.core;
    for (std::size_t lane = 0; lane < core.lanes; ++lane) {
        const bool given = lane < frame.size();
        core.strengths[lane] = given ? frame[lane].strength : 0;
        line.values[delay_slot(core, core.next, lane)] = given ? frame[lane].value : T{};
    }
    if (!delay_append(core)) return std::nullopt;
    return delay_output(line);
}

// Lets the oldest waiting frame leave, as when the analysers stop; none once
// the line is empty.
template <class T>
std::optional<std::span<const std::optional<T>>> drain_results(DelayLine<T>& line) {
    if (!delay_leave(line.core)) return std::nullopt;
    return delay_output(line);
}

}  // namespace inband
}  // namespace brenvo::media
