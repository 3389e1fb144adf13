#pragma once
// The running transactions' next deadlines in time order, so that the timer
// pass visits only the due ones and the earliest is read without a walk. Each
// transaction has at most one entry, the earliest of its running timers; the
// endpoint files it again whenever the transaction's record may have changed.

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <utility>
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
    // Appends the transactions whose deadline is at or before `now`.
    void due(Instant now, std::vector<TransactionId>& out) const;
    std::size_t size() const noexcept { return order_.size(); }

private:
    struct Filed {
        Instant deadline;
        std::uint32_t generation = 0;
    };
    std::set<std::pair<Instant, TransactionId>> order_;
    // What is filed for each slot, by transaction kind and slot index.
    std::array<std::vector<std::optional<Filed>>, 4> filed_;
};

}  // namespace brenvo::endpoint
