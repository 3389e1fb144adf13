// The watched map moves its revision on every reach for change and on none
// of the const reads, which the sweep trusts to skip its per-account steps.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

#include "ua/watched_map.h"

namespace {

using brenvo::agent::WatchedMap;
using Map = WatchedMap<int, std::string>;

TEST(WatchedMap, ConstReadsKeepTheRevisionAndEveryMutableReachMovesIt) {
    Map m;
    m.emplace(1, "a");
    m.emplace(2, "b");
    const Map& view = m;
    struct Case {
        const char* name;
        bool moves;
        std::function<void(Map&)> run;
    };
    const Case cases[] = {
        {"const find", false, [&](Map&) { (void)view.find(1); }},
        {"const at", false, [&](Map&) { (void)view.at(2); }},
        {"count", false, [&](Map&) { (void)view.count(1); }},
        {"const walk", false, [&](Map&) { for (const auto& entry : view) (void)entry; }},
        {"as_const walk", false, [](Map& map) { for (const auto& entry : std::as_const(map)) (void)entry; }},
        {"find", true, [](Map& map) { map.find(1)->second = "x"; }},
        {"at", true, [](Map& map) { map.at(2) = "y"; }},
        {"subscript", true, [](Map& map) { map[3] = "c"; }},
        {"walk", true, [](Map& map) { for (auto& entry : map) entry.second += "!"; }},
        {"erase", true, [](Map& map) { map.erase(3); }},
        {"insert_or_assign", true, [](Map& map) { map.insert_or_assign(4, "d"); }},
        {"try_emplace", true, [](Map& map) { map.try_emplace(5, "e"); }},
        {"clear", true, [](Map& map) { map.clear(); }},
    };
    for (const Case& c : cases) {
        const auto before = m.revision();
        c.run(m);
        EXPECT_EQ(m.revision() != before, c.moves) << c.name;
    }
    EXPECT_TRUE(m.empty());
}

}  // namespace
