/*
 * Implements insertion and removal for the agent's event queue.
 */
#include "ua/events.h"

#include <algorithm>

namespace brenvo::agent {

void EventQueue::insert(std::size_t position, AgentEvent event) {
    // A position past the end becomes the length, so the event is appended.
    const auto at = static_cast<std::ptrdiff_t>(std::min(position, events_.size()));
    events_.insert(events_.begin() + at, std::move(event));
}

std::optional<AgentEvent> EventQueue::pop() {
    if (events_.empty()) return std::nullopt;
    AgentEvent front = std::move(events_.front());
    events_.pop_front();
    return front;
}

}  // namespace brenvo::agent
