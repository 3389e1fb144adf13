#include "ffi/stack/events.h"

#include <cstring>

namespace brenvo::stack {

static_assert(sizeof(brenvo_event_t) == 384);

EventRecord::EventRecord(BrenvoHandle stack, std::uint32_t kind) {
    std::memset(static_cast<void*>(&event_), 0, sizeof event_);
    event_.size = sizeof event_;
    event_.stack = stack;
    event_.kind = kind;
}

void EventRecord::reserve_texts(std::size_t total) { texts_.reserve(total); }

const char* EventRecord::text(std::string_view text, std::size_t& len) {
    len = text.size();
    if (text.empty()) return nullptr;
    // Texts go one after another into one buffer reserved up front; a record
    // that did not reserve enough gets its own buffer per text instead of
    // moving what earlier pointers name.
    if (texts_.capacity() - texts_.size() < text.size()) {
        std::vector<std::uint8_t> own(text.begin(), text.end());
        buffers_.push_back(SharedBytes::adopt(std::move(own)));
        return reinterpret_cast<const char*>(buffers_.back().data());
    }
    const std::size_t at = texts_.size();
    texts_.insert(texts_.end(), text.begin(), text.end());
    return texts_.data() + at;
}

EventOutbox::Admission EventOutbox::admit(EventList& events) {
    Admission out;
    std::lock_guard<std::mutex> guard(mutex_);
    const std::size_t room = queue_.size() >= kCeiling ? 0 : kCeiling - queue_.size();
    const std::size_t taken = std::min(room, events.size());
    for (std::size_t i = 0; i < taken; ++i) queue_.push_back(std::move(events[i]));
    out.dropped = events.size() - taken;
    events.clear();
    if (!delivering_ && !queue_.empty()) {
        delivering_ = true;
        out.deliver = true;
    }
    return out;
}

std::deque<std::unique_ptr<EventRecord>>& EventOutbox::take() {
    batch_.clear();  // what a delivery cut short left behind
    std::lock_guard<std::mutex> guard(mutex_);
    batch_.swap(queue_);
    return batch_;
}

std::size_t EventOutbox::finish_delivery() {
    std::lock_guard<std::mutex> guard(mutex_);
    delivering_ = false;
    return queue_.size();
}

std::size_t EventOutbox::queued() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return queue_.size();
}

}  // namespace brenvo::stack
