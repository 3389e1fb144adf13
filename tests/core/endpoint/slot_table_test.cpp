// Slot tables against a reference model over seeded random operations, and the
// retirement of a slot whose generation is exhausted.
#include "core/endpoint/slot_table.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

namespace brenvo::endpoint {
namespace {

TEST(SlotTable, ReuseAndStaleHandles) {
    SlotTable<std::string> t;
    const SlotHandle a = t.insert("a");
    const SlotHandle b = t.insert("b");
    EXPECT_EQ(a, (SlotHandle{0, 0}));
    EXPECT_EQ(b, (SlotHandle{1, 0}));
    ASSERT_TRUE(t.remove(a));
    EXPECT_FALSE(t.remove(a));  // already vacant
    EXPECT_EQ(t.resolve(a), nullptr);
    const SlotHandle c = t.insert("c");
    EXPECT_EQ(c, (SlotHandle{0, 1}));  // the freed slot, next generation
    EXPECT_EQ(t.resolve(a), nullptr);  // the old handle stays stale
    EXPECT_EQ(*t.resolve(c), "c");
    EXPECT_EQ(t.resolve(SlotHandle{7, 0}), nullptr);
    EXPECT_EQ(t.live(), 2u);
}

TEST(SlotTable, ExhaustedGenerationRetiresTheSlot) {
    SlotTable<int> t;
    const SlotHandle a = t.insert(1);
    t.set_generation_for_test(a.index, 0xFFFFFFFFu);
    const SlotHandle top{a.index, 0xFFFFFFFFu};
    ASSERT_NE(t.resolve(top), nullptr);
    ASSERT_TRUE(t.remove(top));
    EXPECT_EQ(t.live(), 0u);
    const SlotHandle b = t.insert(2);
    EXPECT_EQ(b.index, 1u);  // never slot 0 again
    EXPECT_EQ(t.resolve(top), nullptr);
}

TEST(SlotTable, AgainstAModel) {
    std::mt19937 rng(4111);
    SlotTable<int> t;
    std::map<std::pair<std::uint32_t, std::uint32_t>, int> live;  // handle -> value
    std::vector<SlotHandle> ever;
    for (int step = 0; step < 20000; ++step) {
        if (live.empty() || rng() % 3 != 0) {
            const int v = static_cast<int>(rng());
            const SlotHandle h = t.insert(v);
            ASSERT_FALSE(live.count({h.index, h.generation})) << "handle handed out twice";
            live[{h.index, h.generation}] = v;
            ever.push_back(h);
        } else {
            auto it = live.begin();
            std::advance(it, rng() % live.size());
            ASSERT_EQ(t.remove(SlotHandle{it->first.first, it->first.second}).value(), it->second);
            live.erase(it);
        }
        if (step % 97 == 0) {
            for (const SlotHandle& h : ever) {
                const auto found = live.find({h.index, h.generation});
                const int* r = t.resolve(h);
                ASSERT_EQ(r != nullptr, found != live.end());
                if (r) {
                    ASSERT_EQ(*r, found->second);
                }
            }
        }
    }
    EXPECT_EQ(t.live(), live.size());
}

}  // namespace
}  // namespace brenvo::endpoint
