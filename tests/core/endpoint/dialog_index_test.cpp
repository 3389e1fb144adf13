// The endpoint's hashed dialog index held to an ordered map under
// DialogKeyLess (the index it replaced): random names whose tags differ in
// case, length and bytes around the letters, filed, refiled, removed (by the
// right dialog and by a stale one) and looked up both as DialogKeys and as
// keys borrowed from a request, with the table growing through several sizes
// and its runs broken by removals.
#include "core/endpoint/dialog_index.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace brenvo::endpoint {
namespace {

using dialog::BorrowedKey;
using dialog::DialogKey;
using dialog::DialogKeyLess;
using dialog::make_key;

std::string describe(const DialogKey& k) {
    auto text = [](const SharedText& t) { return t ? *t : std::string("<null>"); };
    return "[" + text(k.call_id) + "][" + text(k.local_tag) + "][" + (k.remote_tag ? text(*k.remote_tag) : "none") +
           "]";
}

std::string describe(const std::optional<DialogId>& d) {
    return d ? std::to_string(d->slot.index) + "." + std::to_string(d->slot.generation) : std::string("none");
}

class Names {
public:
    explicit Names(std::uint32_t seed) : random_(seed) {}

    std::uint32_t pick(std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(random_); }

    // Bytes beside the letters ('@' '[' '`' '{'), letters of both cases and
    // bytes above 0x7f whose low seven bits are letters: the lengths cross the
    // eight-byte words the hash reads.
    std::string text(std::uint32_t max_size) {
        static constexpr std::string_view kBytes = "aAzZmM09@[`{-.\xc1\xda\xe1\xfa";
        std::string t(pick(max_size + 1), ' ');
        for (char& c : t) c = kBytes[pick(kBytes.size())];
        return t;
    }

    // The same text with ASCII letters' case changed at random.
    std::string recase(std::string t) {
        for (char& c : t) {
            if (pick(2) == 0) continue;
            if (c >= 'a' && c <= 'z') {
                c = static_cast<char>(c - 'a' + 'A');
            } else if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        return t;
    }

private:
    std::mt19937 random_;
};

struct Case {
    const char* name;
    std::uint32_t seed;
    std::uint32_t call_ids;  // distinct Call-IDs drawn from
    std::uint32_t tags;      // distinct tags drawn from
    std::uint32_t max_size;  // of each text
    int steps;
    bool keyed;  // the hash keyed from entropy, not zeros
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class DialogIndexModel : public ::testing::TestWithParam<Case> {};

TEST_P(DialogIndexModel, FindsWhatTheOrderedMapFinds) {
    const Case& c = GetParam();
    Names names(c.seed);
    std::vector<std::string> call_ids, tags;
    for (std::uint32_t i = 0; i < c.call_ids; ++i) call_ids.push_back(names.text(c.max_size));
    for (std::uint32_t i = 0; i < c.tags; ++i) tags.push_back(names.text(c.max_size));
    Identifier entropy{};
    for (std::size_t i = 0; i < entropy.size(); ++i) entropy[i] = static_cast<std::uint8_t>(c.seed * 31 + i);
    DialogIndex live = c.keyed ? DialogIndex(entropy) : DialogIndex();
    const DialogIndex& index = live;
    std::map<DialogKey, DialogId, DialogKeyLess> model;

    // A name from the pools, its tags in any case; a quarter without a remote tag.
    auto name = [&] {
        std::string call_id = call_ids[names.pick(c.call_ids)];
        std::string local = names.recase(tags[names.pick(c.tags)]);
        std::optional<std::string> remote;
        if (names.pick(4) != 0) remote = names.recase(tags[names.pick(c.tags)]);
        return std::tuple{call_id, local, remote};
    };
    std::uint32_t next_id = 0;
    std::size_t hits = 0, erased = 0;
    for (int step = 0; step < c.steps; ++step) {
        const auto [call_id, local, remote] = name();
        const DialogKey key = make_key(call_id, local, remote ? std::optional<std::string_view>(*remote) : std::nullopt);
        const std::uint32_t op = names.pick(10);
        if (op < 4) {
            const DialogId id{SlotHandle{next_id++, names.pick(3)}};
            live.assign(key, id);
            model[key] = id;
        } else if (op < 6) {
            // The filed dialog, or now and then one the name no longer names.
            const auto filed = model.find(key);
            DialogId id{SlotHandle{names.pick(next_id + 1), 0}};
            if (filed != model.end() && names.pick(4) != 0) id = filed->second;
            live.erase(key, id);
            if (filed != model.end() && filed->second == id) {
                model.erase(filed);
                ++erased;
            }
        } else {
            const auto filed = model.find(key);
            const std::optional<DialogId> expected =
                filed == model.end() ? std::nullopt : std::optional<DialogId>(filed->second);
            hits += expected ? 1 : 0;
            ASSERT_EQ(describe(index.find(key)), describe(expected)) << "step " << step << " " << describe(key);
            const BorrowedKey borrowed{call_id, message::BorrowedOrOwned(std::string_view(local)),
                                       remote ? std::optional(message::BorrowedOrOwned(std::string_view(*remote)))
                                              : std::nullopt};
            ASSERT_EQ(describe(index.find(borrowed)), describe(expected)) << "step " << step << " " << describe(key);
        }
        ASSERT_EQ(index.size(), model.size()) << "step " << step << " " << describe(key);
    }
    // Every name still filed is found, whatever the order of the removals was.
    for (const auto& [key, id] : model) ASSERT_EQ(describe(index.find(key)), describe(id)) << describe(key);
    // The mix reached every path often.
    EXPECT_GT(hits, static_cast<std::size_t>(c.steps) / 20);
    EXPECT_GT(erased, static_cast<std::size_t>(c.steps) / 50);
}

INSTANTIATE_TEST_SUITE_P(
    Mixes, DialogIndexModel,
    ::testing::Values(
        // Few names: the same name is refiled and removed over and over in a small table.
        Case{"FewNamesShortTexts", 1, 4, 4, 3, 20'000, false},
        Case{"FewNamesKeyed", 2, 4, 6, 10, 20'000, true},
        // Many names: the table grows to thousands of entries with long runs.
        Case{"ManyNamesLongTexts", 3, 400, 12, 24, 120'000, true},
        Case{"ManyNamesUnkeyed", 4, 400, 12, 24, 120'000, false},
        // Empty texts and texts of exactly one word.
        Case{"EmptyAndWordLong", 5, 6, 6, 8, 40'000, true}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brenvo::endpoint
