// The watched map moves its revision on every reach for change and on none
// of the const reads, which the sweep trusts to skip its per-account steps;
// and it tells each reader which records were reached since it last asked,
// which the keep-alive pass and the deadline index trust to look at no other.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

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

// The keys a reader is told of, in order and once each; none for every record.
std::optional<std::vector<int>> taken(const Map& m, Map::Reader reader) {
    std::vector<int> keys;
    if (!m.take_changes(reader, keys)) return std::nullopt;
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

TEST(WatchedMap, EachReachNotesTheRecordsItCouldChange) {
    using Keys = std::optional<std::vector<int>>;
    struct Case {
        const char* name;
        std::function<void(Map&)> run;
        Keys noted;  // none: every record
    };
    const Keys every = std::nullopt;
    const Case cases[] = {
        {"const reads", [](Map& map) {
             const Map& view = map;
             (void)view.find(1);
             (void)view.at(2);
             (void)view.count(3);
             (void)view.lower_bound(1);
             for (const auto& entry : view) (void)entry;
         }, std::vector<int>{}},
        {"find", [](Map& map) { map.find(2)->second = "x"; }, std::vector<int>{2}},
        {"find of an absent key", [](Map& map) { (void)map.find(9); }, std::vector<int>{9}},
        {"at and subscript", [](Map& map) { map.at(1) = "y"; map[4] = "d"; }, std::vector<int>{1, 4}},
        {"emplace", [](Map& map) { map.emplace(5, "e"); }, std::vector<int>{5}},
        {"emplace of a key held", [](Map& map) { map.emplace(1, "e"); }, std::vector<int>{1}},
        {"try_emplace and insert_or_assign", [](Map& map) {
             map.try_emplace(6, "f");
             map.insert_or_assign(2, "g");
         }, std::vector<int>{2, 6}},
        {"insert of a value", [](Map& map) { map.insert(Map::value_type{7, "h"}); }, std::vector<int>{7}},
        {"erase by key and by iterator", [](Map& map) {
             map.erase(1);
             map.erase(std::as_const(map).find(3));
         }, std::vector<int>{1, 3}},
        {"the same key twice", [](Map& map) { map.at(2) = "a"; map.at(2) = "b"; }, std::vector<int>{2}},
        {"a mutable walk", [](Map& map) { for (auto& entry : map) entry.second += "!"; }, every},
        {"lower_bound", [](Map& map) { map.lower_bound(2)->second = "z"; }, every},
        {"a range insert", [](Map& map) {
             const std::vector<Map::value_type> more{{8, "i"}, {9, "j"}};
             map.insert(more.begin(), more.end());
         }, every},
        {"clear", [](Map& map) { map.clear(); }, every},
        {"a key after a walk", [](Map& map) {
             for (auto& entry : map) (void)entry;
             map.at(1) = "k";
         }, every},
    };
    for (const Case& c : cases) {
        Map m;
        m.emplace(1, "a");
        m.emplace(2, "b");
        m.emplace(3, "c");
        const Map::Reader reader = m.watch();
        c.run(m);
        EXPECT_EQ(taken(m, reader), c.noted) << c.name;
        // Once told, the reader hears of nothing more until the next reach.
        EXPECT_EQ(taken(m, reader), std::vector<int>{}) << c.name;
    }
}

// Readers ask at their own times; each hears of every reach since its own last
// question, however the others' questions let the map forget older notes.
// None of them lets 30 reaches go by unasked, well inside the notes kept.
TEST(WatchedMap, ReadersAskingAtRandomTimesHearOfExactlyWhatTheyMissed) {
    std::mt19937 rng(20261216);
    Map m;
    for (int k = 0; k < 16; ++k) m.emplace(k, "v");
    struct Missed {
        Map::Reader reader;
        std::set<int> keys;
        bool every = false;
        int reaches = 0;
    };
    std::vector<Missed> readers;
    for (int r = 0; r < 3; ++r) readers.push_back(Missed{m.watch(), {}, false, 0});
    std::size_t asked_every = 0;
    for (int step = 0; step < 20000; ++step) {
        const int key = static_cast<int>(rng() % 20);
        const unsigned op = rng() % 100;
        if (op < 10) {
            (void)std::as_const(m).find(key);  // notes nothing
        } else {
            if (op < 25) {
                m.erase(key);
            } else if (op < 40) {
                m.insert_or_assign(key, "w");
            } else if (op == 40) {
                for (auto& entry : m) (void)entry;
            } else {
                (void)m.find(key);
            }
            for (Missed& r : readers) {
                if (op == 40) r.every = true;
                r.keys.insert(key);
                ++r.reaches;
            }
        }
        for (std::size_t i = 0; i < readers.size(); ++i) {
            Missed& r = readers[i];
            if (r.reaches < 30 && rng() % 4 != 0) continue;
            const auto heard = taken(m, r.reader);
            if (r.every) {
                ++asked_every;
                EXPECT_FALSE(heard) << "step " << step << " reader " << i;
            } else {
                ASSERT_TRUE(heard) << "step " << step << " reader " << i;
                EXPECT_EQ(*heard, std::vector<int>(r.keys.begin(), r.keys.end())) << "step " << step << " reader " << i;
            }
            r = Missed{r.reader, {}, false, 0};
        }
    }
    EXPECT_GT(asked_every, 100u);
}

// A reader that stops asking costs the map no more than its own size in notes:
// past that the reader is told that every record may have changed.
TEST(WatchedMap, AReaderThatStopsAskingIsToldOfEveryRecord) {
    Map m;
    for (int k = 0; k < 10; ++k) m.emplace(k, "v");
    const Map::Reader idle = m.watch();
    const Map::Reader busy = m.watch();
    std::size_t busy_by_key = 0;
    for (int round = 0; round < 100; ++round) {
        m.at(round % 10) = "w";
        busy_by_key += taken(m, busy) ? 1 : 0;
    }
    EXPECT_FALSE(taken(m, idle));
    // The busy reader was told by key but once, where the idle one's notes gave way.
    EXPECT_EQ(busy_by_key, 99u);
    m.at(3) = "x";
    EXPECT_EQ(taken(m, idle), std::vector<int>{3});
    EXPECT_EQ(taken(m, busy), std::vector<int>{3});
}

}  // namespace
