/*
 * Keeps the heap and the per-slot positions in step. file() adds, moves or removes an entry, and
 * the sifts write through place(), which updates the entry and its position together. due() only
 * reads, so a transaction it reports is reported again until file() moves or clears its deadline.
 */
#include "core/endpoint/deadlines.h"

#include <algorithm>

namespace brenvo::endpoint {

void TransactionDeadlines::file(const TransactionId& id, std::optional<Instant> deadline) {
    auto& positions = positions_[static_cast<std::size_t>(id.kind)];
    const std::size_t index = id.slot.index;
    if (index >= positions.size()) {
        if (!deadline) return;
        positions.resize(index + 1, kNotFiled);
    }
    const std::uint32_t at = positions[index];
    if (at == kNotFiled) {
        if (!deadline) return;
        heap_.push_back(Entry{*deadline, id});
        positions[index] = static_cast<std::uint32_t>(heap_.size() - 1);
        sift_up(heap_.size() - 1);
        return;
    }
    if (!deadline) {
        remove_at(at);
        return;
    }
    Entry& filed = heap_[at];
    // The id is compared too, since the slot may now belong to a later transaction with the same
    // deadline.
    if (filed.deadline == *deadline && filed.id == id) return;
    const bool earlier = Entry{*deadline, id} < filed;
    filed = Entry{*deadline, id};
    // Only one entry changed, so it can be out of order in one direction at most.
    if (earlier) {
        sift_up(at);
    } else {
        sift_down(at);
    }
}

std::optional<Instant> TransactionDeadlines::earliest() const noexcept {
    if (heap_.empty()) return std::nullopt;
    return heap_.front().deadline;
}

void TransactionDeadlines::due(Instant now, std::vector<TransactionId>& out) const {
    // A heap entry is never earlier than its parent: only the subtrees whose
    // root is due can hold due entries.
    found_.clear();
    visit_.clear();
    if (!heap_.empty() && heap_.front().deadline <= now) visit_.push_back(0);
    while (!visit_.empty()) {
        const std::size_t at = visit_.back();
        visit_.pop_back();
        found_.push_back(heap_[at]);
        for (const std::size_t child : {2 * at + 1, 2 * at + 2}) {
            if (child < heap_.size() && heap_[child].deadline <= now) visit_.push_back(static_cast<std::uint32_t>(child));
        }
    }
    // The walk follows heap order, which leaves siblings unordered, so the sort supplies the
    // promised order.
    std::sort(found_.begin(), found_.end());
    for (const Entry& e : found_) out.push_back(e.id);
}

void TransactionDeadlines::place(std::size_t at, const Entry& e) noexcept {
    heap_[at] = e;
    position_of(e.id) = static_cast<std::uint32_t>(at);
}

void TransactionDeadlines::sift_up(std::size_t at) noexcept {
    // A copy is needed because place() overwrites this position as parents move down.
    const Entry e = heap_[at];
    while (at > 0) {
        const std::size_t parent = (at - 1) / 2;
        if (!(e < heap_[parent])) break;
        place(at, heap_[parent]);
        at = parent;
    }
    place(at, e);
}

void TransactionDeadlines::sift_down(std::size_t at) noexcept {
    const Entry e = heap_[at];
    const std::size_t n = heap_.size();
    for (;;) {
        std::size_t child = 2 * at + 1;
        if (child >= n) break;
        // The smaller child moves up, or it would end up below its larger sibling.
        if (child + 1 < n && heap_[child + 1] < heap_[child]) ++child;
        if (!(heap_[child] < e)) break;
        place(at, heap_[child]);
        at = child;
    }
    place(at, e);
}

// Fills the gap with the last entry. In a heap of 1, 10, 2, 11, 12, 3, removing 11 puts 3 under
// 10, so it has to move up, not down.
void TransactionDeadlines::remove_at(std::size_t at) noexcept {
    position_of(heap_[at].id) = kNotFiled;
    const Entry last = heap_.back();
    heap_.pop_back();
    // The removed entry was the last one, so there is no gap to fill.
    if (at == heap_.size()) return;
    heap_[at] = last;
    position_of(last.id) = static_cast<std::uint32_t>(at);
    // The moved entry may belong above or below its new place.
    if (at > 0 && last < heap_[(at - 1) / 2]) {
        sift_up(at);
    } else {
        sift_down(at);
    }
}

}  // namespace brenvo::endpoint
