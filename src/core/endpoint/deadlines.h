#pragma once
// The running transactions' next deadlines in time order, so that the timer
// pass visits only the due ones and the earliest is read without a walk. Each
// transaction has at most one entry, the earliest of its running timers; the
// endpoint files it again whenever the transaction's record may have changed.
//
// The entries form a binary min-heap ordered by deadline, then transaction
// id, and every slot remembers where its entry stands in the heap: filing
// again moves the entry in place. Once the heap and the per-slot positions
// have grown to the population's high-water mark nothing is allocated.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/time.h"
#include "core/endpoint/types.h"

namespace brenvo::endpoint {

class TransactionDeadlines {
public:
    // Files `deadline` for `id`, replacing whatever was filed for its slot (a
    // slot's earlier transaction included); none leaves nothing filed there.
    void file(const TransactionId& id, std::optional<Instant> deadline);
    std::optional<Instant> earliest() const noexcept;
    // Appends the transactions whose deadline is at or before `now`, earliest
    // (then lowest id) first.
    void due(Instant now, std::vector<TransactionId>& out) const;
    std::size_t size() const noexcept { return heap_.size(); }

private:
    struct Entry {
        Instant deadline;
        TransactionId id;
        friend bool operator<(const Entry& a, const Entry& b) noexcept {
            if (a.deadline != b.deadline) return a.deadline < b.deadline;
            return a.id < b.id;
        }
    };
    static constexpr std::uint32_t kNotFiled = 0xFFFFFFFFu;

    std::uint32_t& position_of(const TransactionId& id) noexcept {
        return positions_[static_cast<std::size_t>(id.kind)][id.slot.index];
    }
    void place(std::size_t at, const Entry& e) noexcept;
    void sift_up(std::size_t at) noexcept;
    void sift_down(std::size_t at) noexcept;
    void remove_at(std::size_t at) noexcept;

    std::vector<Entry> heap_;
    // Where each slot's entry stands in heap_, by transaction kind and slot
    // index; kNotFiled when it has none.
    std::array<std::vector<std::uint32_t>, 4> positions_;
    // due()'s working lists, kept to spare their allocations.
    mutable std::vector<std::uint32_t> visit_;
    mutable std::vector<Entry> found_;
};

}  // namespace brenvo::endpoint
