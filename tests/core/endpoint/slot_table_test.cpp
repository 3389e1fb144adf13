// Slot tables against a reference model over seeded random operations, and the
// retirement of a slot whose generation is exhausted.
#include "core/endpoint/slot_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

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

// A walk whose visits change the table: a record removed ahead of the walk is
// not met; records added ahead of it, in a vacated slot or past the end (over
// a new word of marks), are.
TEST(SlotTable, WalkFollowsChangesMadeDuringIt) {
    SlotTable<int> t;
    std::vector<SlotHandle> h;
    for (int i = 0; i < 70; ++i) h.push_back(t.insert(i));
    std::vector<int> met;
    t.for_each([&](SlotHandle, int v) {
        met.push_back(v);
        if (v == 0) {
            ASSERT_TRUE(t.remove(h[63]));
        }
        if (v == 3) {
            // Slot 63 first (the free list), then 70 to 130.
            for (int k = 0; k < 62; ++k) t.insert(1000 + k);
            ASSERT_TRUE(t.remove(h[65]));
        }
    });
    ASSERT_EQ(t.size(), 131u);
    std::vector<int> expected;
    for (int i = 0; i <= 62; ++i) expected.push_back(i);
    expected.push_back(1000);
    expected.push_back(64);
    for (int i = 66; i < 70; ++i) expected.push_back(i);
    for (int k = 1; k < 62; ++k) expected.push_back(1000 + k);
    EXPECT_EQ(met, expected);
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
            // The walk meets exactly the live records, in index order (the model's order).
            std::vector<std::pair<std::pair<std::uint32_t, std::uint32_t>, int>> walked;
            t.for_each([&](SlotHandle h, int v) { walked.push_back({{h.index, h.generation}, v}); });
            ASSERT_EQ(walked, (std::vector<std::pair<std::pair<std::uint32_t, std::uint32_t>, int>>(live.begin(), live.end())))
                << step;
        }
    }
    EXPECT_EQ(t.live(), live.size());
}

// The list of reached slots a reader refreshes what it keeps per record by
// (the endpoint's deadline index): every way to a record that could change it
// lists the slot it reached; looking through a const table, or missing, does not.
TEST(SlotTable, TouchedListNamesEveryWayToChangeARecord) {
    struct Case {
        const char* name;
        // The slot the step reached, when it is one that could change a record.
        std::optional<std::uint32_t> (*step)(SlotTable<int>&, SlotHandle live, SlotHandle gone);
    };
    const Case cases[] = {
        {"insert", [](SlotTable<int>& t, SlotHandle, SlotHandle) -> std::optional<std::uint32_t> { return t.insert(5).index; }},
        {"resolve",
         [](SlotTable<int>& t, SlotHandle live, SlotHandle) -> std::optional<std::uint32_t> {
             *t.resolve(live) = 7;
             return live.index;
         }},
        {"remove",
         [](SlotTable<int>& t, SlotHandle live, SlotHandle) -> std::optional<std::uint32_t> {
             (void)t.remove(live);
             return live.index;
         }},
        {"walk",
         [](SlotTable<int>& t, SlotHandle live, SlotHandle) -> std::optional<std::uint32_t> {
             t.for_each([](SlotHandle, int& v) { ++v; });
             return live.index;
         }},
        {"const resolve",
         [](SlotTable<int>& t, SlotHandle live, SlotHandle) -> std::optional<std::uint32_t> {
             (void)std::as_const(t).resolve(live);
             return std::nullopt;
         }},
        {"const walk",
         [](SlotTable<int>& t, SlotHandle, SlotHandle) -> std::optional<std::uint32_t> {
             std::as_const(t).for_each([](SlotHandle, const int&) {});
             return std::nullopt;
         }},
        {"remove of a stale handle",
         [](SlotTable<int>& t, SlotHandle, SlotHandle gone) -> std::optional<std::uint32_t> {
             (void)t.remove(gone);
             return std::nullopt;
         }},
    };
    for (const Case& c : cases) {
        SlotTable<int> t;
        t.keep_touched();
        const SlotHandle gone = t.insert(1);
        (void)t.remove(gone);
        const SlotHandle live = t.insert(2);
        t.take_touched([](SlotHandle, const int*) {});
        const std::optional<std::uint32_t> reached = c.step(t, live, gone);
        std::vector<std::uint32_t> listed;
        t.take_touched([&](SlotHandle h, const int*) { listed.push_back(h.index); });
        EXPECT_EQ(listed, reached ? std::vector<std::uint32_t>{*reached} : std::vector<std::uint32_t>{}) << c.name;
    }
}

}  // namespace
}  // namespace brenvo::endpoint
