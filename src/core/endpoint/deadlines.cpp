#include "core/endpoint/deadlines.h"

namespace brenvo::endpoint {

void TransactionDeadlines::file(const TransactionId& id, std::optional<Instant> deadline) {
    auto& slots = filed_[static_cast<std::size_t>(id.kind)];
    const std::size_t index = id.slot.index;
    if (index >= slots.size()) {
        if (!deadline) return;
        slots.resize(index + 1);
    }
    std::optional<Filed>& filed = slots[index];
    if (filed) {
        if (deadline && filed->deadline == *deadline && filed->generation == id.slot.generation) return;
        order_.erase({filed->deadline, TransactionId{id.kind, SlotHandle{id.slot.index, filed->generation}}});
        filed.reset();
    }
    if (!deadline) return;
    order_.emplace(*deadline, id);
    filed = Filed{*deadline, id.slot.generation};
}

std::optional<Instant> TransactionDeadlines::earliest() const noexcept {
    if (order_.empty()) return std::nullopt;
    return order_.begin()->first;
}

void TransactionDeadlines::due(Instant now, std::vector<TransactionId>& out) const {
    for (auto it = order_.begin(); it != order_.end() && it->first <= now; ++it) out.push_back(it->second);
}

}  // namespace brenvo::endpoint
