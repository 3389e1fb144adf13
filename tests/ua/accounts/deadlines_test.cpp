// The accounts' deadline index: the earliest deadline and the records due stay
// right whichever way a record was reached and changed.

#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "ua/accounts_deadlines.h"

namespace brenvo::agent {
namespace {

struct Rec {
    std::optional<Instant> at;
};
std::optional<Instant> rec_at(const Rec& r) noexcept { return r.at; }
using Map = DeadlineMap<int, Rec, rec_at>;

Instant s(std::int64_t seconds) { return Instant::from_millis(seconds * 1000); }

TEST(DeadlineIndex, FollowsEveryWayARecordIsReachedAndChanged) {
    struct Case {
        const char* name;
        std::function<void(Map&)> change;
        std::optional<Instant> earliest;
        std::vector<int> due_at_25;
    };
    const std::vector<Case> cases = {
        {"through find", [](Map& m) { m.find(2)->second.at = s(5); }, s(5), {2, 1}},
        {"through at", [](Map& m) { m.at(1).at.reset(); }, s(20), {2}},
        {"through []", [](Map& m) { m[4].at = s(1); }, s(1), {4, 1, 2}},
        {"emplace", [](Map& m) { m.emplace(7, Rec{s(2)}); }, s(2), {7, 1, 2}},
        {"insert_or_assign", [](Map& m) { m.insert_or_assign(3, Rec{s(3)}); }, s(3), {3, 1, 2}},
        {"erase by key", [](Map& m) { m.erase(2); }, s(10), {1}},
        {"erase by iterator", [](Map& m) { m.erase(m.find(1)); }, s(20), {2}},
        {"a walk that changes all", [](Map& m) { for (auto& [k, r] : m) r.at = s(100 - k); }, s(97), {}},
        {"clear", [](Map& m) { m.clear(); }, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        Map m;
        m.emplace(1, Rec{s(10)});
        m.emplace(2, Rec{s(20)});
        m.emplace(3, Rec{std::nullopt});
        ASSERT_EQ(m.earliest(), s(10)) << c.name;
        c.change(m);
        EXPECT_EQ(m.earliest(), c.earliest) << c.name;
        EXPECT_EQ(m.due(s(25)), c.due_at_25) << c.name;
    }
}

TEST(DeadlineIndex, ReadOnlyWalksAndManyReachesStayExact) {
    Map m;
    for (int i = 0; i < 200; ++i) m.emplace(i, Rec{s(1000 + i)});
    EXPECT_EQ(m.earliest(), s(1000));
    // A const walk notes nothing and changes nothing.
    std::size_t with = 0;
    for (const auto& [k, r] : std::as_const(m)) with += r.at ? 1 : 0;
    EXPECT_EQ(with, 200u);
    // More reaches than records fall back to looking at every record.
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 200; ++i) m.at(i).at = s(2000 - i - round);
    }
    EXPECT_EQ(m.earliest(), s(2000 - 199 - 2));
    EXPECT_EQ(m.due(s(2000 - 198 - 2)), (std::vector<int>{199, 198}));
}

}  // namespace
}  // namespace brenvo::agent
