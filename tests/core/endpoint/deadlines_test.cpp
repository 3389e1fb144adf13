// The deadline index on its own: held to an ordered set of (deadline,
// transaction id) under random filing, and shown to allocate nothing once it
// has grown to its population.
#include "core/endpoint/deadlines.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "../../allocation_counter.h"

namespace brenvo::endpoint {
namespace {

using Kind = TransactionId::Kind;

// The plain index: what each slot holds, and all of it in order.
struct Model {
    std::set<std::pair<Instant, TransactionId>> order;
    std::map<std::pair<Kind, std::uint32_t>, std::pair<Instant, TransactionId>> by_slot;

    void file(const TransactionId& id, std::optional<Instant> deadline) {
        const auto slot = std::make_pair(id.kind, id.slot.index);
        if (auto found = by_slot.find(slot); found != by_slot.end()) {
            order.erase(found->second);
            by_slot.erase(found);
        }
        if (!deadline) return;
        order.emplace(*deadline, id);
        by_slot.emplace(slot, std::make_pair(*deadline, id));
    }
    std::optional<Instant> earliest() const {
        if (order.empty()) return std::nullopt;
        return order.begin()->first;
    }
    std::vector<TransactionId> due(Instant now) const {
        std::vector<TransactionId> out;
        for (auto it = order.begin(); it != order.end() && it->first <= now; ++it) out.push_back(it->second);
        return out;
    }
};

// Few distinct instants and slots, so that ties on the deadline (broken by
// kind, slot and generation), refiling at the same instant, moving earlier
// and later, a slot's newer generation replacing its older one and clearing
// all come up often. The due lists are compared whole, order included.
TEST(TransactionDeadlines, AgainstAnOrderedSetModel) {
    for (const std::uint32_t seed : {1u, 5u, 99u, 20260101u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        auto pick = [&](std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(random); };
        // Slots up to 200 and deadlines up to 40 ms, or 3 slots and 3 instants.
        for (const auto& [slots, instants] : {std::pair{200u, 40u}, std::pair{3u, 3u}}) {
            TransactionDeadlines index;
            Model model;
            for (int step = 0; step < 20'000; ++step) {
                const TransactionId id{static_cast<Kind>(pick(4)), SlotHandle{pick(slots), pick(3)}};
                const std::optional<Instant> deadline =
                    pick(4) == 0 ? std::nullopt : std::optional<Instant>(Instant::from_millis(pick(instants)));
                index.file(id, deadline);
                model.file(id, deadline);
                ASSERT_EQ(index.earliest(), model.earliest()) << "step " << step;
                ASSERT_EQ(index.size(), model.order.size()) << "step " << step;
                if (step % 7 == 0) {
                    const Instant now = Instant::from_millis(pick(instants + 1));
                    std::vector<TransactionId> due{TransactionId{Kind::InviteServer, SlotHandle{9999, 9}}};
                    index.due(now, due);
                    std::vector<TransactionId> expected = model.due(now);
                    expected.insert(expected.begin(), due.front());  // due() appends
                    ASSERT_EQ(due, expected) << "step " << step;
                }
            }
        }
    }
}

#ifndef BRENVO_NO_ALLOCATION_COUNTER
// Regression: every refile freed one tree node and allocated another.
TEST(TransactionDeadlines, RefilingAllocatesNothingOnceGrown) {
    TransactionDeadlines index;
    std::mt19937 random(3);
    auto pick = [&](std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(random); };
    constexpr std::uint32_t kSlots = 1000;
    auto id_of = [](std::uint32_t i, std::uint32_t generation) {
        return TransactionId{static_cast<Kind>(i % 4), SlotHandle{i / 4, generation}};
    };
    for (std::uint32_t i = 0; i < kSlots; ++i) index.file(id_of(i, 0), Instant::from_millis(pick(100'000)));
    std::vector<TransactionId> due;
    index.due(Instant::from_millis(100'000), due);  // the pass's own lists grown once, as a pass at load would
    const std::size_t before = allocations.load();
    for (std::uint32_t step = 0; step < 50'000; ++step) {
        const std::uint32_t i = pick(kSlots);
        // Moved, cleared and filed again, or taken over by the slot's next transaction.
        switch (pick(4)) {
            case 0: index.file(id_of(i, 0), std::nullopt); break;
            case 1: index.file(id_of(i, 1), Instant::from_millis(pick(100'000))); break;
            default: index.file(id_of(i, 0), Instant::from_millis(pick(100'000))); break;
        }
        if (step % 100 == 0) {
            due.clear();
            index.due(Instant::from_millis(pick(1'000)), due);
        }
    }
    EXPECT_EQ(allocations.load() - before, 0u);
    EXPECT_GT(index.size(), kSlots / 2);
}
#endif

}  // namespace
}  // namespace brenvo::endpoint
