// The accounts' deadline index: the earliest deadline and the records due stay
// right whichever way a record was reached and changed.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ua/accounts_deadlines.h"
#include "ua/accounts_keys.h"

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

// The marked set and the text groups, kept from the same noted reaches.
struct Sub {
    std::optional<Instant> at;
    bool parked = false;
    std::optional<std::string> group;
};
std::optional<Instant> sub_at(const Sub& r) noexcept { return r.at; }
bool sub_marked(const Sub& r) noexcept { return r.parked; }
std::optional<std::string> sub_group(const Sub& r) { return r.group; }
using Viewed = DeadlineMap<int, Sub, sub_at, sub_marked, sub_group>;

std::vector<int> marked_keys(const Viewed& m) {
    std::vector<int> out;
    m.for_marked([&](int k, const Sub& r) {
        EXPECT_TRUE(r.parked) << k;
        out.push_back(k);
    });
    return out;
}

// The keys of group `text`, gathered into a list whose place holds `N` keys
// (a larger group spills past it) that held a stale key before.
template <std::size_t N>
std::vector<int> group_keys(const Viewed& m, std::string_view text) {
    KeyList<int, N> list;
    list.push_back(-1);
    m.in_group(text, list);
    return std::vector<int>(list.begin(), list.end());
}

TEST(DeadlineIndex, MarkedSetAndGroupsFollowEveryWayARecordChanges) {
    struct Case {
        const char* name;
        std::function<void(Viewed&)> change;
        std::vector<int> marked;
        std::vector<int> in_a;  // group "a"
        std::vector<int> in_b;
    };
    const std::vector<Case> cases = {
        {"nothing", [](Viewed&) {}, {2}, {1, 2}, {3}},
        {"marked through at", [](Viewed& m) { m.at(3).parked = true; }, {2, 3}, {1, 2}, {3}},
        {"unmarked through find", [](Viewed& m) { m.find(2)->second.parked = false; }, {}, {1, 2}, {3}},
        {"moved to another group", [](Viewed& m) { m.at(1).group = "b"; }, {2}, {2}, {1, 3}},
        {"left every group", [](Viewed& m) { m[2].group.reset(); }, {2}, {1}, {3}},
        {"erased", [](Viewed& m) { m.erase(2); }, {}, {1}, {3}},
        {"emplaced", [](Viewed& m) { m.emplace(0, Sub{std::nullopt, true, "a"}); }, {0, 2}, {0, 1, 2}, {3}},
        {"a walk that changes all",
         [](Viewed& m) {
             for (auto& [k, r] : m) {
                 r.parked = k != 2;
                 r.group = "b";
             }
         },
         {1, 3, 4},
         {},
         {1, 2, 3, 4}},
        {"the same record reached again and again",
         [](Viewed& m) {
             for (int i = 0; i < 10; ++i) m.at(1).parked = i % 2 == 0;
         },
         {2},
         {1, 2},
         {3}},
        {"clear", [](Viewed& m) { m.clear(); }, {}, {}, {}},
    };
    for (const auto& c : cases) {
        Viewed m;
        m.emplace(1, Sub{s(10), false, "a"});
        m.emplace(2, Sub{s(20), true, "a"});
        m.emplace(3, Sub{std::nullopt, false, "b"});
        m.emplace(4, Sub{s(5), false, std::nullopt});
        ASSERT_EQ(marked_keys(m), (std::vector<int>{2})) << c.name;
        c.change(m);
        EXPECT_EQ(marked_keys(m), c.marked) << c.name;
        EXPECT_EQ(m.any_marked([](const Sub&) { return true; }), !c.marked.empty()) << c.name;
        // Gathered in place, and into a list of one place that the groups here outgrow.
        EXPECT_EQ(group_keys<8>(m, "a"), c.in_a) << c.name;
        EXPECT_EQ(group_keys<8>(m, "b"), c.in_b) << c.name;
        EXPECT_EQ(group_keys<1>(m, "a"), c.in_a) << c.name;
        EXPECT_EQ(group_keys<1>(m, "b"), c.in_b) << c.name;
        EXPECT_TRUE(group_keys<8>(m, "c").empty()) << c.name;
        // A group text is matched whole, not by its start.
        EXPECT_TRUE(group_keys<8>(m, "").empty()) << c.name;
    }
}

// A long run of mixed changes, with the views read at random times, against
// the same views worked out afresh from the records. Most changes move a
// deadline and keep the group text, as a NOTIFY does, so that refiling a
// record by what changed is exercised as much as refiling it whole.
TEST(DeadlineIndex, ViewsAgreeWithTheRecordsAfterEveryMixOfChanges) {
    std::mt19937 draw(1104);
    Viewed m;
    const std::optional<std::string> groups[] = {"a", "b", "ab", std::nullopt};
    for (int step = 0; step < 6000; ++step) {
        const int key = static_cast<int>(draw() % 24);
        const std::uint32_t value = draw();
        const std::optional<Instant> at = value % 5 == 0 ? std::nullopt : std::optional<Instant>(s(value % 50));
        switch (draw() % 10) {
            case 0: m.erase(key); break;
            case 1: m.insert_or_assign(key, Sub{at, value % 3 == 0, groups[value % 4]}); break;
            case 2: m[key].group = groups[value % 4]; break;
            case 3: m[key].parked = value % 2 == 0; break;
            case 4:
                if (value % 20 == 0) {
                    for (auto& [k, r] : m) r.at = s(k + 1);
                }
                break;
            default:
                if (const auto it = m.find(key); it != m.end()) it->second.at = at;
                break;
        }
        if (draw() % 3 != 0) continue;
        std::optional<Instant> earliest;
        std::vector<std::pair<Instant, int>> due;
        std::vector<int> marked;
        std::map<std::string, std::vector<int>> grouped;
        for (const auto& [k, r] : std::as_const(m)) {
            if (r.at && (!earliest || *r.at < *earliest)) earliest = r.at;
            if (r.at && *r.at <= s(20)) due.emplace_back(*r.at, k);
            if (r.parked) marked.push_back(k);
            if (r.group) grouped[*r.group].push_back(k);
        }
        std::sort(due.begin(), due.end());
        std::vector<int> due_keys;
        for (const auto& [when, k] : due) due_keys.push_back(k);
        ASSERT_EQ(m.earliest(), earliest) << "step " << step;
        ASSERT_EQ(m.due(s(20)), due_keys) << "step " << step;
        ASSERT_EQ(marked_keys(m), marked) << "step " << step;
        for (const auto& g : groups) {
            if (g) {
                // Gathered into a list with room for every key there is, and into one whose
                // place holds two keys and spills the rest.
                ASSERT_EQ(group_keys<24>(m, *g), grouped[*g]) << "step " << step << " group " << *g;
                ASSERT_EQ(group_keys<2>(m, *g), grouped[*g]) << "step " << step << " group " << *g;
            }
        }
    }
}

// A NOTIFY's lookup key, built in place or (beyond its room) in a string, reads as the record's group text.
TEST(SubscriptionGroupKey, ReadsAsTheRecordsGroupText) {
    const std::string long_id(300, 'c');
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"a84b4c76e66710@pc33.example.com", "1928301774"}, {std::string(255, 'c'), ""},
        {std::string(254, 'c'), "t"}, {std::string(255, 'c'), "t"}, {long_id, "tag"}, {"id", long_id},
    };
    for (const auto& [call_id, tag] : cases) {
        const SubscriptionGroupKey key(call_id, tag);
        EXPECT_EQ(key.view(), subscription_group_text(call_id, tag)) << call_id.size() << " + " << tag.size();
    }
}

// The keys-by-owner view of `KeyOwners` agrees with the plain map after every
// kind of change, and dropping an owner's keys leaves the others' alone.
using Keys = KeyOwners<int, int>;

void expect_agrees(const Keys& k, const std::map<int, int>& model, const std::string& where) {
    ASSERT_EQ(k.size(), model.size()) << where;
    std::map<int, std::vector<int>> owned;
    for (const auto& [key, owner] : model) {
        const auto found = k.find(key);
        ASSERT_NE(found, k.end()) << where << " key " << key;
        EXPECT_EQ(found->second, owner) << where << " key " << key;
        owned[owner].push_back(key);
    }
    EXPECT_EQ(k.owners(), owned.size()) << where;
    for (int owner = 0; owner < 8; ++owner) EXPECT_EQ(k.keys_of(owner), owned[owner]) << where << " owner " << owner;
}

TEST(KeyOwners, EachOwnersKeysFollowEveryChange) {
    struct Case {
        const char* name;
        std::function<void(Keys&)> change;
        std::map<int, int> after;
    };
    const std::map<int, int> start = {{10, 1}, {11, 1}, {20, 2}};
    const std::vector<Case> cases = {
        {"a new key", [](Keys& k) { k.insert_or_assign(30, 3); }, {{10, 1}, {11, 1}, {20, 2}, {30, 3}}},
        {"a key given to another owner", [](Keys& k) { k.insert_or_assign(11, 2); }, {{10, 1}, {11, 2}, {20, 2}}},
        {"a key assigned to its own owner again", [](Keys& k) { k.insert_or_assign(10, 1); }, start},
        {"emplace of a held key changes nothing", [](Keys& k) { EXPECT_FALSE(k.emplace(20, 1)); }, start},
        {"emplace of a free key", [](Keys& k) { EXPECT_TRUE(k.emplace(21, 2)); }, {{10, 1}, {11, 1}, {20, 2}, {21, 2}}},
        {"one key erased", [](Keys& k) { EXPECT_TRUE(k.erase(10)); }, {{11, 1}, {20, 2}}},
        {"an unknown key erased", [](Keys& k) { EXPECT_FALSE(k.erase(99)); }, start},
        {"the last key of an owner erased", [](Keys& k) { EXPECT_TRUE(k.erase(20)); }, {{10, 1}, {11, 1}}},
        {"an owner's keys dropped", [](Keys& k) { k.erase_owner(1); }, {{20, 2}}},
        {"an owner without keys dropped", [](Keys& k) { k.erase_owner(5); }, start},
        {"a key moved, then its old owner dropped",
         [](Keys& k) {
             k.insert_or_assign(11, 2);
             k.erase_owner(1);
         },
         {{11, 2}, {20, 2}}},
    };
    for (const auto& c : cases) {
        Keys k;
        for (const auto& [key, owner] : start) k.insert_or_assign(key, owner);
        c.change(k);
        expect_agrees(k, c.after, c.name);
    }
    // A long mixed run against the plain map.
    Keys k;
    std::map<int, int> model;
    std::mt19937 draw(7);
    for (int step = 0; step < 4000; ++step) {
        const int key = static_cast<int>(draw() % 40);
        const int owner = static_cast<int>(draw() % 8);
        switch (draw() % 4) {
            case 0: k.insert_or_assign(key, owner); model.insert_or_assign(key, owner); break;
            case 1: EXPECT_EQ(k.emplace(key, owner), model.emplace(key, owner).second); break;
            case 2: EXPECT_EQ(k.erase(key), model.erase(key) == 1); break;
            default:
                k.erase_owner(owner);
                std::erase_if(model, [&](const auto& e) { return e.second == owner; });
                break;
        }
        if (step % 97 == 0) expect_agrees(k, model, "step " + std::to_string(step));
    }
    expect_agrees(k, model, "the end");
}

}  // namespace
}  // namespace brenvo::agent
