#pragma once
// Queued events: one record owns the texts and buffers its BrenvoEvent points
// into, and the outbox holds records between the poll that made them and the
// delivery after the stack lock is released.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "brenvo.h"

namespace brenvo::stack {

inline constexpr std::size_t kEventSize = sizeof(brenvo_event_t);

// One event and everything it points to. Records are handed around by
// pointer, so the event's pointers never move.
class EventRecord {
public:
    // An all-zero event of `kind` about `stack`.
    EventRecord(BrenvoHandle stack, std::uint32_t kind);
    EventRecord(const EventRecord&) = delete;
    EventRecord& operator=(const EventRecord&) = delete;

    brenvo_event_t& event() noexcept { return event_; }
    const brenvo_event_t& event() const noexcept { return event_; }

    // Reserves room for texts of `total` bytes in all, so that text() never
    // moves what earlier calls returned. Call once, before text().
    void reserve_texts(std::size_t total);
    // A copy of `text` in the record's storage and its length; null and 0 for
    // an empty text.
    const char* text(std::string_view text, std::size_t& len);
    // Keeps `shared` alive as long as the record: what the event's pointers name
    // outside its own texts (the agent's event, a statistics record).
    void keep(std::shared_ptr<const void> shared) { kept_.push_back(std::move(shared)); }

private:
    brenvo_event_t event_;
    std::vector<char> texts_;
    std::vector<SharedBytes> buffers_;
    std::vector<std::shared_ptr<const void>> kept_;
};

using EventList = std::vector<std::unique_ptr<EventRecord>>;

// The stack's event outbox, under its own lock (taken after the stack lock).
class EventOutbox {
public:
    static constexpr std::size_t kCeiling = 4096;

    struct Admission {
        std::size_t dropped = 0;
        bool deliver = false;  // this poll set the delivering flag
    };
    // Appends what fits below the ceiling (the newest beyond it are dropped),
    // then claims delivery unless another poll is delivering or nothing is
    // queued (an idle poll takes nothing and leaves the flag alone).
    Admission admit(EventList& events);
    // The records queued now, moved into the delivery batch, leaving the queue
    // empty. Only the poll holding the delivering flag calls it, and it alone
    // touches the batch, which keeps its storage from one delivery to the next
    // (an empty std::deque made afresh allocates).
    std::deque<std::unique_ptr<EventRecord>>& take();
    // Clears the delivering flag; the number of records queued meanwhile.
    std::size_t finish_delivery();
    std::size_t queued() const;

private:
    mutable std::mutex mutex_;
    std::deque<std::unique_ptr<EventRecord>> queue_;
    std::deque<std::unique_ptr<EventRecord>> batch_;  // the delivering poll's, outside the lock
    bool delivering_ = false;
};

}  // namespace brenvo::stack
