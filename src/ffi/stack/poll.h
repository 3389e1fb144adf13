#pragma once
// The parts of one poll that run under the stack lock, and the delivery that
// runs after it.

#include <cstdint>
#include <optional>

#include "base/time.h"
#include "ffi/stack/events.h"

namespace brenvo::stack {

struct Stack;

struct PollOutcome {
    EventList events;
    std::size_t unclaimed = 0;
    std::optional<Instant> deadline;
};

// The poll body at `now`, with the stack lock held.
PollOutcome poll_body(Stack& stack, Instant now);
// Whole milliseconds from `now` to the deadline, rounded down; 0 for one not
// after `now`; none without a deadline.
std::optional<std::uint64_t> millis_until(Instant now, std::optional<Instant> deadline);
// Hands every queued record to the callback, in order, with no lock held.
std::size_t deliver_events(Stack& stack);

}  // namespace brenvo::stack
