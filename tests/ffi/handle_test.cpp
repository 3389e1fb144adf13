// Handle layout, stack tags, per-stack tables and the process-wide registries.

#include "ffi/handle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace brenvo::handle {
namespace {

// Checks that a 64-bit handle packs and unpacks exactly, and that a stale, foreign or malformed
// one is refused with the right reason. A claimed lease supplies a tag and a generation floor,
// tables mint handles from both, and the highest generation minted decides where the tag's next
// holder starts. The per-stack table is also run in step with a plain model over random
// operations. Registries hold shared objects rather than keys, take the tag at insertion, and are
// tested for lifetime under pins and threads. Most tests build their own tag table or registry,
// since the process-wide ones keep state between tests.
HandleFields fields(BrenvoHandle h) { return decode_fields(h); }

TEST(HandleCodec, BitLayout) {
    // Each field gets a distinctive value, so a wrong shift or mask shows in the hex. From the
    // top: 28 bits of generation (0xFFFFFFF), 4 of kind (8), 8 of tag (0xAB) and 24 of index
    // (0xFFFFFF).
    const BrenvoHandle h = encode(kLastGeneration, HandleKind::LocalConference, 0xAB, 0xFFFFFF);
    EXPECT_EQ(h, 0xFFFFFFF8ABFFFFFFull);
    const HandleFields f = fields(h);
    EXPECT_EQ(f.index, 0xFFFFFFu);
    EXPECT_EQ(f.tag, 0xAB);
    EXPECT_EQ(f.kind, 8);
    EXPECT_EQ(f.generation, kLastGeneration);
    // The smallest handle in use: with kind, tag and index all zero, only the generation's lowest
    // bit at position 36 is set. Starting generations at 1 is what keeps a minted handle from
    // being 0.
    EXPECT_EQ(encode(1, HandleKind::Stack, 0, 0), 1ull << 36);
}

// Status 2 covers handles that are wrong for the place they were passed to, status 3 one whose
// object has gone. The texts are compared literally, so rewording a message means changing it here
// too.
TEST(HandleErrors, StatusesAndTexts) {
    struct Case {
        HandleError error;
        BrenvoStatus status;
        const char* text;
    };
    // A WrongKind error carries the kind found in the handle, not the one the callee wanted, and
    // the message is built from it.
    const Case cases[] = {
        {{HandleFailure::NotOurs}, 2, "not a handle from this library"},
        {{HandleFailure::WrongKind, HandleKind::Call}, 2,
         "this handle names a call, and that is not what was asked for here"},
        {{HandleFailure::WrongKind, HandleKind::PendingDialog}, 2,
         "this handle names a dialog waiting to be resolved, and that is not what was asked for here"},
        {{HandleFailure::OtherStack}, 2,
         "the handle was minted by another stack, and a handle names something only on the stack that minted it"},
        {{HandleFailure::Gone}, 3, "what the handle named is gone"},
    };
    for (const Case& c : cases) {
        const ffi::ApiError e = to_api_error(c.error);
        EXPECT_EQ(e.status(), c.status);
        EXPECT_EQ(e.message(), c.text);
    }
    // Ordered by the numeric value of HandleKind, since the loop below uses the same number for
    // the cast and the array index. A new kind needs its word here at the matching position, or
    // the loop would read past the end.
    const char* words[] = {"a stack", "an account", "a call", "a call's media", "a subscription",
                           "an announced call", "a dialog waiting to be resolved", "a message send",
                           "a local conference"};
    for (std::uint8_t k = 0; k < kKindCount; ++k) {
        EXPECT_EQ(kind_word(static_cast<HandleKind>(k)), words[k]);
    }
}

// ---------------------------------------------------------------------------
// Stack tags

TEST(StackTags, ThePredefinedTableRunsOutAfter256) {
    std::vector<std::shared_ptr<StackTagLease>> held;
    // Claims from the process-wide table until it refuses. The bound asserted after each push
    // stops the loop if the refusal never comes.
    for (;;) {
        auto lease = claim_stack_tag();
        if (!lease) {
            EXPECT_EQ(lease.error().status(), 7u);
            EXPECT_EQ(lease.error().message(),
                      "no stack tag is free: a process has 256, and a stack holds one from its creation until it is "
                      "destroyed and no poll is still running on it");
            break;
        }
        held.push_back(std::move(*lease));
        ASSERT_LE(held.size(), 256u);
    }
    EXPECT_EQ(held.size(), 256u);  // nothing else in this process holds a tag
    // A set drops duplicates, so 256 entries mean that every possible 8-bit tag was given out
    // exactly once.
    std::set<int> tags;
    for (const auto& l : held) {
        tags.insert(l->tag());
    }
    EXPECT_EQ(tags.size(), 256u);

    // Releasing one frees exactly that one, and the next claim takes it.
    const std::uint8_t freed = held[17]->tag();
    held.erase(held.begin() + 17);
    auto again = claim_stack_tag();
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->tag(), freed);
}

// Follows one tag through two holders. A client may keep a handle from the first stack, and only
// the generation floor tells it apart from a handle of the second, as tag, kind and index can all
// be equal.
TEST(StackTags, AReusedTagStartsAboveEveryGenerationItHandedOut) {
    auto table = StackTagTable::create();
    // Declared outside the block so that the handle outlives the lease and table it came from.
    BrenvoHandle old_account = 0;
    {
        auto lease = table->claim();
        ASSERT_TRUE(lease);
        EXPECT_EQ((*lease)->tag(), 0);
        EXPECT_EQ((*lease)->floor(), 1u);
        // Before anything is minted, highest is one below the floor, here 1 - 1 = 0.
        EXPECT_EQ((*lease)->highest(), 0u);
        HandleTable accounts(HandleKind::Account, *lease);
        // Key 7 takes slot 0 and key 8 slot 1, both at generation 1. Releasing the second moves
        // slot 1 to generation 2, which key 9 then takes, so highest becomes 2 although slot 0 is
        // still at 1.
        old_account = *accounts.mint(7);
        const BrenvoHandle second = *accounts.mint(8);
        ASSERT_TRUE(accounts.release(second));
        (void)*accounts.mint(9);  // reuses the slot at generation 2
        EXPECT_EQ((*lease)->highest(), 2u);
        EXPECT_EQ(table->state(0), StackTagTable::TagState::Held);
    }  // the stack and its tables are gone: the tag goes back
    EXPECT_EQ(table->state(0), StackTagTable::TagState::Free);
    // One above the highest generation minted under the tag in any slot: 2 + 1 = 3.
    EXPECT_EQ(table->next_generation(0), 3u);

    auto lease = table->claim();
    ASSERT_TRUE(lease);
    EXPECT_EQ((*lease)->tag(), 0);
    EXPECT_EQ((*lease)->floor(), 3u);
    HandleTable accounts(HandleKind::Account, *lease);
    const BrenvoHandle fresh = *accounts.mint(7);
    // Same index and same key as before, but generation 3 instead of 1, so the two handles differ.
    EXPECT_EQ(fields(fresh).index, fields(old_account).index);
    EXPECT_NE(fresh, old_account);
    auto decoded = accounts.decode(old_account);
    ASSERT_FALSE(decoded);
    // Generation 1 lies below the new floor of 3, so the handle is judged to come from an earlier
    // holder of the tag. Gone would wrongly say that this stack once minted it.
    EXPECT_EQ(decoded.error().failure, HandleFailure::OtherStack);
}

// Claiming and dropping a lease must not use up generations. With highest still at 39, one below
// the floor, the next floor works out as 40 again.
TEST(StackTags, ALeaseThatMintedNothingKeepsTheFloor) {
    auto table = StackTagTable::create(40);
    { auto lease = table->claim(); ASSERT_TRUE(lease); }
    EXPECT_EQ(table->state(0), StackTagTable::TagState::Free);
    EXPECT_EQ(table->next_generation(0), 40u);
}

TEST(StackTags, ATagWhoseGenerationsAreUsedUpRetires) {
    // Starting at the last generation lets a single mint exhaust the tag, instead of needing
    // hundreds of millions of releases.
    auto table = StackTagTable::create(kLastGeneration);
    {
        auto lease = table->claim();
        ASSERT_TRUE(lease);
        HandleTable calls(HandleKind::Call, *lease);
        const auto h = calls.mint(1);
        ASSERT_TRUE(h);
        EXPECT_EQ(fields(*h).generation, kLastGeneration);
        // Its slot cannot be reused either: the release leaves it empty.
        ASSERT_TRUE(calls.release(*h));
        const auto next = calls.mint(2);
        ASSERT_TRUE(next);
        // Slot 0 has no higher generation to move to, so the second mint has to open slot 1, which
        // starts at the same floor.
        EXPECT_EQ(fields(*next).index, 1u);
    }
    // The next floor would lie past the last generation, so the tag leaves circulation for good
    // and the following claim skips to tag 1.
    EXPECT_EQ(table->state(0), StackTagTable::TagState::Retired);
    auto lease = table->claim();
    ASSERT_TRUE(lease);
    EXPECT_EQ((*lease)->tag(), 1);
}

// Here the claim itself succeeds; it is minting that refuses, through both entry points. A
// generation past the last would not fit in its 28 bits.
TEST(StackTags, AFloorBeyondTheGenerationSpaceMintsNothing) {
    auto table = StackTagTable::create(kGenerationLimit);
    auto lease = table->claim();
    ASSERT_TRUE(lease);
    HandleTable accounts(HandleKind::Account, *lease);
    EXPECT_FALSE(accounts.mint(1));
    EXPECT_FALSE(accounts.find_or_mint(1));
}

// ---------------------------------------------------------------------------
// Per-stack tables against a reference model

// What a table promises, kept the simple way: every slot with its generation
// and state, a LIFO of free slots, and every handle ever handed out.
class TableModel {
public:
    // The floor is the generation of every newly opened slot, and the limit caps how many slots
    // are ever opened, including those that can no longer be reused.
    TableModel(HandleKind kind, std::uint8_t tag, std::uint32_t floor, std::uint32_t limit)
        : kind_(kind), tag_(tag), floor_(floor), limit_(limit) {}

    // Free slots come first, the latest freed before the others, and neither the floor nor the
    // limit is consulted for them. The key is not looked up, so minting the same key twice gives
    // two live handles.
    std::optional<BrenvoHandle> mint(std::uint32_t key) {
        if (!free_.empty()) {
            const std::uint32_t i = free_.back();
            free_.pop_back();
            slots_[i].live = true;
            slots_[i].key = key;
            return issue(i);
        }
        if (floor_ > kLastGeneration || slots_.size() >= limit_) {
            return std::nullopt;
        }
        slots_.push_back({true, key, floor_});
        return issue(static_cast<std::uint32_t>(slots_.size() - 1));
    }

    // Scans from slot 0, so when plain mint has put one key in several live slots, the lowest
    // index wins. The real table is compared handle for handle and has to settle duplicates the
    // same way.
    std::optional<BrenvoHandle> find_or_mint(std::uint32_t key) {
        for (std::uint32_t i = 0; i < slots_.size(); ++i) {
            if (slots_[i].live && slots_[i].key == key) {
                return encode(slots_[i].generation, kind_, tag_, i);
            }
        }
        return mint(key);
    }

    // The key a handle names, or none when it names nothing live.
    std::optional<std::uint32_t> live_key(BrenvoHandle h) const {
        // Looking up the whole handle covers kind, tag, index and generation at once: a stale
        // handle differs in its generation bits and is simply not found.
        auto it = live_.find(h);
        if (it == live_.end()) return std::nullopt;
        return slots_[it->second].key;
    }

    bool release(BrenvoHandle h) {
        auto it = live_.find(h);
        if (it == live_.end()) return false;
        const std::uint32_t i = it->second;
        live_.erase(it);
        slots_[i].live = false;
        // The generation moves on at release, not at the next mint, so the slot is ready to issue
        // as it stands. A slot at the last generation is neither live nor free afterwards, yet
        // still counts against the limit, which is how a small table can run dry.
        if (slots_[i].generation < kLastGeneration) {
            ++slots_[i].generation;
            free_.push_back(i);
        }
        return true;
    }

    const std::vector<BrenvoHandle>& issued() const { return issued_; }
    std::uint32_t highest() const { return highest_; }

private:
    struct Slot {
        bool live;
        std::uint32_t key;
        std::uint32_t generation;
    };

    // Expects the slot to be marked live and to carry its final generation already, as both are
    // frozen into the handle here. Callers must have set key and generation first.
    BrenvoHandle issue(std::uint32_t i) {
        const BrenvoHandle h = encode(slots_[i].generation, kind_, tag_, i);
        live_[h] = i;
        if (std::find(issued_.begin(), issued_.end(), h) == issued_.end()) {
            issued_.push_back(h);
        }
        highest_ = std::max(highest_, slots_[i].generation);
        return h;
    }

    HandleKind kind_;
    std::uint8_t tag_;
    std::uint32_t floor_;
    std::uint32_t limit_;
    std::vector<Slot> slots_;
    std::vector<std::uint32_t> free_;
    // Holds live handles only, each mapped to its slot index.
    std::map<BrenvoHandle, std::uint32_t> live_;
    // Released handles stay in this list on purpose: random releases and decodes draw from it and
    // so hit stale handles as well as live ones.
    std::vector<BrenvoHandle> issued_;
    // Never goes down, since a release does not take back a generation that was handed out.
    std::uint32_t highest_ = 0;
};

// Applies each random operation to the table and the model and compares the answers at once, so a
// failure points to the step where they parted. Returns void because the ASSERT macros need it; a
// failed one leaves only this function, and the trace names the seed to rerun.
void run_random_sequence(std::uint32_t first_generation, std::uint32_t slot_limit, unsigned seed) {
    SCOPED_TRACE(::testing::Message() << "first generation " << first_generation << ", seed " << seed);
    auto tags = StackTagTable::create(first_generation);
    auto lease = tags->claim();
    ASSERT_TRUE(lease);
    HandleTable table(HandleKind::Subscription, *lease, slot_limit);
    TableModel model(HandleKind::Subscription, (*lease)->tag(), first_generation, slot_limit);
    std::set<BrenvoHandle> ever;

    std::mt19937 rng(seed);
    // Uniform over 0 to n - 1, both included. With n = 0 the upper bound would wrap around, which
    // is why the cases below leave early while no handle has been issued.
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    for (int step = 0; step < 4000; ++step) {
        // Only 12 keys for thousands of steps, so find_or_mint often meets a key that is already
        // live. The key is drawn on every step, even for operations that ignore it.
        const std::uint32_t key = static_cast<std::uint32_t>(pick(12));
        switch (pick(5)) {
            case 0: {
                const auto got = table.mint(key);
                const auto want = model.mint(key);
                // Compares the optionals themselves, so a refusal must happen in both at the same
                // step, and a success must agree on index and generation.
                ASSERT_EQ(got, want) << "mint at step " << step;
                if (got) {
                    // A handle is never handed out twice for two different lives.
                    ASSERT_TRUE(ever.insert(*got).second) << "reissued at step " << step;
                }
                break;
            }
            case 1: {
                const auto got = table.find_or_mint(key);
                const auto want = model.find_or_mint(key);
                ASSERT_EQ(got, want) << "find_or_mint at step " << step;
                // An existing handle is a proper answer here, so a repeat is no error. Recording
                // it still matters: a later mint that returned the same handle would be caught.
                if (got) ever.insert(*got);
                break;
            }
            case 2:
            // Two of the five draws release and two may mint, which keeps slots turning over
            // instead of only filling up.
            case 3: {
                if (model.issued().empty()) break;
                const BrenvoHandle h = model.issued()[pick(model.issued().size())];
                // Asked before the releases, since the model forgets the handle as soon as it is
                // released there.
                const bool live = model.live_key(h).has_value();
                auto got = table.release(h);
                ASSERT_EQ(static_cast<bool>(got), model.release(h)) << "release at step " << step;
                if (!got) {
                    // Gone is the only refusal possible here: the handle was issued by this very
                    // table, so kind, tag, floor and index all pass and only the generation can be
                    // out of date.
                    EXPECT_EQ(got.error().failure, HandleFailure::Gone);
                } else {
                    EXPECT_TRUE(live);
                }
                break;
            }
            case 4: {
                if (model.issued().empty()) break;
                const BrenvoHandle h = model.issued()[pick(model.issued().size())];
                auto got = table.decode(h);
                const auto want = model.live_key(h);
                ASSERT_EQ(static_cast<bool>(got), want.has_value()) << "decode at step " << step;
                if (got) {
                    EXPECT_EQ(*got, *want);
                } else {
                    EXPECT_EQ(got.error().failure, HandleFailure::Gone);
                }
                break;
            }
        }
        // The model's count starts at 0 while the lease starts one below its floor, so the larger
        // of the two is the expected value until the first mint.
        ASSERT_EQ((*lease)->highest(), std::max(model.highest(), first_generation - 1));
    }
}

TEST(HandleTable, MatchesTheReferenceModelOnRandomSequences) {
    for (unsigned seed : {1u, 2u, 3u}) {
        run_random_sequence(1, 16, seed);
    }
    // Near the end of the generation space, slots retire and the table runs dry.
    for (unsigned seed : {4u, 5u}) {
        // Each slot can serve four generations, from the last minus 3 up to the last. Six slots
        // therefore give at most 24 handles, after which mint must refuse in both table and model.
        run_random_sequence(kLastGeneration - 3, 6, seed);
    }
}

// Several of these handles are wrong in more than one way, so the error shows which check ran
// first: generation 0, then kind number, expected kind, tag or floor, index, and last the slot's
// generation.
TEST(HandleTable, DecodingChecksInOrder) {
    // A floor of 5 leaves room for a nonzero generation below it, so the "below the floor" case is
    // not caught by the generation 0 check.
    auto tags = StackTagTable::create(5);
    auto lease = tags->claim();
    ASSERT_TRUE(lease);
    const std::uint8_t tag = (*lease)->tag();
    HandleTable accounts(HandleKind::Account, *lease);
    const BrenvoHandle live = *accounts.mint(42);
    EXPECT_EQ(live, encode(5, HandleKind::Account, tag, 0));
    EXPECT_EQ(*accounts.decode(live), 42u);

    struct Case {
        const char* label;
        BrenvoHandle handle;
        HandleError error;
    };
    // The labels say which check should win. With another tag and index 99, for instance, the
    // answer is OtherStack: an index means nothing until the handle is known to belong to this
    // stack.
    const Case cases[] = {
        {"zero", 0, {HandleFailure::NotOurs}},
        {"generation 0, other bits set", encode(0, HandleKind::Account, tag, 0) | 0xFFFFFFFFFull, {HandleFailure::NotOurs}},
        {"kind 9", (live & ~(0xFull << 32)) | (9ull << 32), {HandleFailure::NotOurs}},
        {"kind 15 before tag", (5ull << 36) | (15ull << 32) | (0x77ull << 24), {HandleFailure::NotOurs}},
        {"wrong kind before tag", encode(5, HandleKind::Call, tag + 1, 0), {HandleFailure::WrongKind, HandleKind::Call}},
        {"other tag", encode(5, HandleKind::Account, static_cast<std::uint8_t>(tag + 1), 0), {HandleFailure::OtherStack}},
        {"below the floor", encode(4, HandleKind::Account, tag, 0), {HandleFailure::OtherStack}},
        {"other tag before index", encode(5, HandleKind::Account, static_cast<std::uint8_t>(tag + 1), 99), {HandleFailure::OtherStack}},
        {"index beyond the slots", encode(5, HandleKind::Account, tag, 1), {HandleFailure::NotOurs}},
        {"later generation", encode(6, HandleKind::Account, tag, 0), {HandleFailure::Gone}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto got = accounts.decode(c.handle);
        ASSERT_FALSE(got);
        // Compares the whole error, so for WrongKind the reported kind must match too.
        EXPECT_EQ(got.error(), c.error);
    }

    // Released, then the slot refilled: the old handle is gone, the new one differs only in generation.
    ASSERT_EQ(*accounts.release(live), 42u);
    EXPECT_EQ(accounts.decode(live).error().failure, HandleFailure::Gone);
    EXPECT_EQ(accounts.release(live).error().failure, HandleFailure::Gone);
    const BrenvoHandle next = *accounts.mint(43);
    // The same bits as the "later generation" case above, which was refused as Gone. Nothing but
    // the slot's current generation decides whether they name something.
    EXPECT_EQ(next, encode(6, HandleKind::Account, tag, 0));
    EXPECT_EQ(accounts.decode(live).error().failure, HandleFailure::Gone);
}

// Both words make up the key: (1, 2) and (1, 3) must be separate entries, while asking for (1, 2)
// again must return the first handle. A lookup on the first word alone would merge them.
TEST(HandleTable, PendingDialogsAreKeyedByTwoWords) {
    auto tags = StackTagTable::create();
    auto lease = tags->claim();
    ASSERT_TRUE(lease);
    HandleTable pending(HandleKind::PendingDialog, *lease);
    const BrenvoHandle a = *pending.find_or_mint(1, 2);
    const BrenvoHandle b = *pending.find_or_mint(1, 3);
    EXPECT_NE(a, b);
    EXPECT_EQ(*pending.find_or_mint(1, 2), a);
    // The _keys variants return both words as a pair, in the order they were given.
    EXPECT_EQ(*pending.decode_keys(b), std::make_pair(1u, 3u));
    EXPECT_EQ(*pending.release_keys(a), std::make_pair(1u, 2u));
    const BrenvoHandle c = *pending.find_or_mint(1, 2);
    EXPECT_NE(c, a);  // a new life in the same slot
    EXPECT_EQ(fields(c).index, fields(a).index);
}

// Slots must keep their numbering while storage grows underneath: the i-th mint gets index i,
// without gaps or repeats.
TEST(HandleTable, GrowsByDoublingFromFour) {
    auto tags = StackTagTable::create();
    auto lease = tags->claim();
    ASSERT_TRUE(lease);
    HandleTable calls(HandleKind::Call, *lease);
    std::set<BrenvoHandle> handles;
    for (std::uint32_t i = 0; i < 100; ++i) {
        auto h = calls.mint(i);
        ASSERT_TRUE(h);
        EXPECT_NE(*h, 0u);
        EXPECT_EQ(fields(*h).index, i);
        handles.insert(*h);
    }
    EXPECT_EQ(handles.size(), 100u);
    // Counts slots handed out, not room reserved; doubling from 4 would pass through 64 and 128
    // but never 100.
    EXPECT_EQ(calls.slot_count(), 100u);
}

// ---------------------------------------------------------------------------
// Registries

struct Dummy {
    int value;
};

TEST(HandleRegistry, InsertLookupRemove) {
    for (HandleKind kind : {HandleKind::Stack, HandleKind::CallMedia, HandleKind::LocalConference}) {
        SCOPED_TRACE(static_cast<int>(kind));
        HandleRegistry<Dummy> registry(kind);
        auto object = std::make_shared<Dummy>(Dummy{5});
        // Observes the object's lifetime without extending it. Once the local pointer is reset,
        // the registry holds the only strong reference.
        std::weak_ptr<Dummy> watch = object;
        const BrenvoHandle h = *registry.insert(object, 9);
        object.reset();
        EXPECT_EQ(h, encode(1, kind, 9, 0));

        auto found = registry.lookup(h);
        ASSERT_TRUE(found);
        EXPECT_EQ((*found)->value, 5);

        const HandleKind other = kind == HandleKind::Stack ? HandleKind::Call : HandleKind::Stack;
        EXPECT_EQ(registry.lookup(encode(1, other, 9, 0)).error(), (HandleError{HandleFailure::WrongKind, other}));
        EXPECT_EQ(registry.lookup(0).error().failure, HandleFailure::NotOurs);
        EXPECT_EQ(registry.lookup(encode(1, kind, 9, 1)).error().failure, HandleFailure::NotOurs);
        EXPECT_EQ(registry.lookup(encode(2, kind, 9, 0)).error().failure, HandleFailure::Gone);
        // A wrong tag is NotOurs in a registry, where a per-stack table says OtherStack. The
        // registry serves all stacks, so there is no single owner to compare with, only the tag
        // stored in the slot.
        EXPECT_EQ(registry.lookup(encode(1, kind, 8, 0)).error().failure, HandleFailure::NotOurs);

        auto removed = registry.remove(h);
        ASSERT_TRUE(removed);
        EXPECT_EQ(registry.lookup(h).error().failure, HandleFailure::Gone);
        EXPECT_EQ(registry.remove(h).error().failure, HandleFailure::Gone);
        // A reference taken before the removal keeps the object alive.
        found = Result<std::shared_ptr<Dummy>, HandleError>(std::shared_ptr<Dummy>{});
        // The looked-up reference has just been dropped, so the one handed back by remove is the
        // last. Overwriting that too must destroy the object, which shows that the registry kept
        // none of its own.
        EXPECT_FALSE(watch.expired());
        removed = Result<std::shared_ptr<Dummy>, HandleError>(std::shared_ptr<Dummy>{});
        EXPECT_TRUE(watch.expired());

        // The slot comes back with the next generation and the new object's tag.
        const BrenvoHandle again = *registry.insert(std::make_shared<Dummy>(Dummy{6}), 3);
        EXPECT_EQ(again, encode(2, kind, 3, 0));
        EXPECT_EQ((*registry.lookup(again))->value, 6);
        EXPECT_EQ(registry.lookup(h).error().failure, HandleFailure::Gone);
    }
}

// A visit that skipped one of lookup's checks would read a released or foreign slot.
TEST(HandleRegistry, VisitAnswersEveryHandleAsLookupDoes) {
    HandleRegistry<Dummy> registry(HandleKind::CallMedia);
    // Slot 0 ends up reused at generation 2 with tag 4, and slot 1 stays live at generation 1 with
    // tag 5. The handles below are chosen against exactly this state.
    const BrenvoHandle first = *registry.insert(std::make_shared<Dummy>(Dummy{1}), 4);
    const BrenvoHandle second = *registry.insert(std::make_shared<Dummy>(Dummy{2}), 5);
    ASSERT_TRUE(registry.remove(first));
    const BrenvoHandle reused = *registry.insert(std::make_shared<Dummy>(Dummy{3}), 4);
    const BrenvoHandle handles[] = {
        second,
        reused,
        first,                                          // released, its slot reused
        encode(1, HandleKind::CallMedia, 5, 2),         // index never handed out
        encode(1, HandleKind::Stack, 5, 1),             // another kind
        encode(1, static_cast<HandleKind>(12), 5, 1),   // no kind of ours
        encode(1, HandleKind::CallMedia, 4, 1),         // the other slot's tag
        encode(0, HandleKind::CallMedia, 5, 1),         // generation 0
        encode(3, HandleKind::CallMedia, 4, 0),         // a generation not yet minted
        BRENVO_HANDLE_NONE,
    };
    for (const BrenvoHandle h : handles) {
        SCOPED_TRACE(h);
        const auto looked = registry.lookup(h);
        // The callback returns the value by copy, so the result stays valid after the visit has
        // ended.
        const auto visited = registry.visit(h, [](const Dummy& d) { return d.value; });
        ASSERT_EQ(static_cast<bool>(visited), static_cast<bool>(looked));
        if (looked) {
            EXPECT_EQ(*visited, (*looked)->value);
        } else {
            // Full errors are compared, so visit must agree with lookup on the reason and the
            // reported kind, not only on refusing.
            EXPECT_EQ(visited.error(), looked.error());
        }
    }
    ASSERT_TRUE(registry.remove(second));
    EXPECT_EQ(registry.visit(second, [](const Dummy& d) { return d.value; }).error().failure, HandleFailure::Gone);
}

// The limit of 2 counts slots. A refused insert must leave the registry usable: after one removal
// the next insert succeeds in slot 0, and the snapshot lists the two live objects.
TEST(HandleRegistry, FullRegistryRefusesUntilASlotIsFree) {
    HandleRegistry<Dummy> registry(HandleKind::CallMedia, 2);
    const BrenvoHandle a = *registry.insert(std::make_shared<Dummy>(Dummy{1}), 0);
    ASSERT_TRUE(registry.insert(std::make_shared<Dummy>(Dummy{2}), 0));
    EXPECT_FALSE(registry.insert(std::make_shared<Dummy>(Dummy{3}), 0));
    ASSERT_TRUE(registry.remove(a));
    const auto c = registry.insert(std::make_shared<Dummy>(Dummy{3}), 0);
    ASSERT_TRUE(c);
    EXPECT_EQ(fields(*c).index, 0u);
    EXPECT_EQ(registry.snapshot().size(), 2u);
}

// Slots live in chunks of 32, 64, 128, ... : a handle at either side of a
// chunk's edge must reach its own slot and no other.
TEST(HandleRegistry, EverySlotAnswersAcrossChunkEdges) {
    HandleRegistry<Dummy> registry(HandleKind::CallMedia);
    std::vector<BrenvoHandle> handles;
    for (int i = 0; i < 230; ++i) {
        // The value equals the index, and tags run through 0 to 6 so that neighbouring slots never
        // share one. A lookup that lands one slot off is then refused or returns a visibly
        // different value.
        handles.push_back(*registry.insert(std::make_shared<Dummy>(Dummy{i}), static_cast<std::uint8_t>(i % 7)));
    }
    // The first and last slot, plus both sides of each boundary: chunks of 32, 64 and 128 end
    // after 32, 96 and 224 slots, so index 224 opens the fourth chunk.
    const int edges[] = {0, 31, 32, 95, 96, 223, 224, 229};
    for (const int i : edges) {
        SCOPED_TRACE(i);
        EXPECT_EQ(fields(handles[i]).index, static_cast<std::uint32_t>(i));
        EXPECT_EQ((*registry.lookup(handles[i]))->value, i);
        // The same slot under the neighbour's tag is not ours; the next index is another object.
        EXPECT_EQ(registry.lookup(encode(1, HandleKind::CallMedia, static_cast<std::uint8_t>((i + 1) % 7),
                                         static_cast<std::uint32_t>(i)))
                      .error()
                      .failure,
                  HandleFailure::NotOurs);
    }
    // Just past the last slot handed out, inside an allocated chunk, and far beyond.
    EXPECT_EQ(registry.lookup(encode(1, HandleKind::CallMedia, 0, 230)).error().failure, HandleFailure::NotOurs);
    // The largest index a handle can carry falls in a chunk that was never allocated, so it must
    // be turned away before any slot is read.
    EXPECT_EQ(registry.lookup(encode(1, HandleKind::CallMedia, 0, kIndexLimit - 1)).error().failure,
              HandleFailure::NotOurs);
    for (const int i : edges) {
        ASSERT_TRUE(registry.remove(handles[i]));
    }
    // Freed slots come back, last freed first, one generation on.
    for (auto it = std::rbegin(edges); it != std::rend(edges); ++it) {
        SCOPED_TRACE(*it);
        const BrenvoHandle again = *registry.insert(std::make_shared<Dummy>(Dummy{1000 + *it}), 3);
        EXPECT_EQ(again, encode(2, HandleKind::CallMedia, 3, static_cast<std::uint32_t>(*it)));
        EXPECT_EQ(registry.lookup(handles[*it]).error().failure, HandleFailure::Gone);
    }
    EXPECT_EQ(registry.snapshot().size(), 230u);
}

// Reports its own destruction through a shared counter and a flag. The counter is held by
// reference and has to outlive every instance, so the tests declare it before the registry.
struct Watched {
    explicit Watched(std::atomic<int>& freed) : freed(freed) {}
    ~Watched() {
        alive = false;
        freed.fetch_add(1);
    }
    std::atomic<int>& freed;
    // Atomic because readers on other threads load it while the destructor may be running
    // elsewhere.
    std::atomic<bool> alive{true};
};

// A remove while a reader holds a pin: the handle is stale at once, the object
// stays until the pin goes, and only then is the slot handed out again.
TEST(HandleRegistry, APinKeepsARemovedObjectUntilItIsLetGo) {
    std::atomic<int> freed{0};
    HandleRegistry<Watched> registry(HandleKind::Stack);
    const BrenvoHandle h = *registry.insert(std::make_shared<Watched>(freed), 2);
    auto pin = registry.pin(h);
    ASSERT_TRUE(pin);
    EXPECT_EQ(registry.pins(h), 1u);
    {
        // Pins are counted, not exclusive: both point to the same object, and leaving the block
        // gives back only the second.
        auto second = registry.pin(h);
        ASSERT_TRUE(second);
        EXPECT_EQ(second->get(), pin->get());
        EXPECT_EQ(registry.pins(h), 2u);
    }
    EXPECT_EQ(registry.pins(h), 1u);

    ASSERT_TRUE(registry.remove(h));  // its reference dropped at once
    EXPECT_EQ(registry.lookup(h).error().failure, HandleFailure::Gone);
    EXPECT_EQ(registry.pin(h).error().failure, HandleFailure::Gone);
    EXPECT_EQ(registry.remove(h).error().failure, HandleFailure::Gone);
    EXPECT_EQ(freed.load(), 0);
    EXPECT_TRUE((*pin)->alive.load());
    // The slot is not reused while pinned.
    const BrenvoHandle other = *registry.insert(std::make_shared<Watched>(freed), 2);
    // Index 1 shows that slot 0 was held back, although its handle is already stale.
    EXPECT_EQ(fields(other).index, 1u);

    // Letting go of the last pin destroys the object right here, without any further call to the
    // registry, and returns the slot to the free ones.
    pin->reset();
    EXPECT_EQ(freed.load(), 1);
    EXPECT_EQ(registry.pins(h), 0u);
    const BrenvoHandle reused = *registry.insert(std::make_shared<Watched>(freed), 4);
    // Back in slot 0 at generation 2, with the tag of the new insertion rather than the old one.
    EXPECT_EQ(reused, encode(2, HandleKind::Stack, 4, 0));
    EXPECT_EQ(registry.lookup(h).error().failure, HandleFailure::Gone);
}

// Readers pinning and reading while another thread removes and inserts: a
// reader must never see a freed object, every object is freed exactly once,
// and a removed handle never pins again. Run under ASan and TSan.
TEST(HandleRegistry, RemovalsRacingLockFreeReadersNeverFreeUnderAReader) {
    std::atomic<int> freed{0};
    HandleRegistry<Watched> registry(HandleKind::Stack);
    constexpr int kRounds = 3000;
    constexpr int kReaders = 3;
    // The handle the readers go for. The writer stores with release and readers load with acquire,
    // so a reader that sees a handle also sees the insertion behind it.
    std::atomic<BrenvoHandle> current{*registry.insert(std::make_shared<Watched>(freed), 1)};
    std::atomic<bool> done{false};
    std::atomic<long> pinned_reads{0};
    std::atomic<long> dead_reads{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        // The reader's number is captured by value because the loop variable changes and ends
        // while the thread runs. Added to the shared read count, it also spreads the readers over
        // the three access paths.
        readers.emplace_back([&, r] {
            while (!done.load(std::memory_order_acquire)) {
                const BrenvoHandle h = current.load(std::memory_order_acquire);
                // Alternately the three ways in: a pin, a visit and a counted reference.
                switch ((pinned_reads.load(std::memory_order_relaxed) + r) % 3) {
                    case 0:
                        // The handle may have been removed since it was loaded, so a refusal is
                        // normal and the loop just tries the next one. A pin that was obtained
                        // lasts to the end of the if, covering the read of the flag.
                        if (auto pin = registry.pin(h)) {
                            if (!(*pin)->alive.load()) dead_reads.fetch_add(1);
                            pinned_reads.fetch_add(1, std::memory_order_relaxed);
                        }
                        break;
                    case 1:
                        if (auto alive = registry.visit(h, [](const Watched& w) { return w.alive.load(); })) {
                            if (!*alive) dead_reads.fetch_add(1);
                            pinned_reads.fetch_add(1, std::memory_order_relaxed);
                        }
                        break;
                    default:
                        // A counted reference can outlive the removal, in which case this reader
                        // is the one that destroys the object when it lets go.
                        if (auto ref = registry.lookup(h)) {
                            if (!(*ref)->alive.load()) dead_reads.fetch_add(1);
                            pinned_reads.fetch_add(1, std::memory_order_relaxed);
                        }
                        break;
                }
            }
        });
    }
    // On a loaded machine the readers may not run before the rounds are over:
    // the rounds start once one of them has read.
    while (pinned_reads.load() == 0) std::this_thread::yield();
    std::set<BrenvoHandle> removed;
    for (int round = 0; round < kRounds; ++round) {
        const BrenvoHandle h = current.load();
        // Insert, publish, then remove: new readers are sent to the replacement before the old
        // object is withdrawn, so they mostly race with a live handle. Removing first would leave
        // them spending much of their time on refusals.
        const BrenvoHandle next = *registry.insert(std::make_shared<Watched>(freed), 1);
        current.store(next, std::memory_order_release);
        // Holds the registry's former reference until the end of the round. The object dies then,
        // or later with the last reader still using it.
        auto taken = registry.remove(h);
        ASSERT_TRUE(taken);
        removed.insert(h);
        EXPECT_EQ(registry.pin(h).error().failure, HandleFailure::Gone);
        if (round % 16 == 0) std::this_thread::yield();
    }
    done.store(true, std::memory_order_release);
    // Once the threads have been joined, no pin or reference is left and the counters are final,
    // so the checks below can ask for exact numbers.
    for (auto& t : readers) t.join();

    EXPECT_EQ(dead_reads.load(), 0);
    EXPECT_GT(pinned_reads.load(), 0);
    EXPECT_EQ(freed.load(), kRounds);  // every removed object, once; the current one lives
    EXPECT_EQ(registry.snapshot().size(), 1u);
    for (const BrenvoHandle h : removed) {
        ASSERT_FALSE(registry.lookup(h)) << h;
        EXPECT_EQ(registry.pins(h), 0u);
    }
    // Slots were handed back: two objects at a time never need more than a few.
    EXPECT_LT(fields(current.load()).index, 2u + kReaders);
}

// These registries are shared by the whole process, so the lookup below depends on no other test
// here inserting into them.
TEST(HandleRegistry, ProcessRegistriesHaveTheirKinds) {
    EXPECT_EQ(stack_registry().kind(), HandleKind::Stack);
    EXPECT_EQ(call_media_registry().kind(), HandleKind::CallMedia);
    EXPECT_EQ(local_conference_registry().kind(), HandleKind::LocalConference);
    // Nothing has been put in the media registries: a well-formed handle names nothing.
    EXPECT_EQ(call_media_registry().lookup(encode(1, HandleKind::CallMedia, 0, 0)).error().failure,
              HandleFailure::NotOurs);
    // Even with nothing ever inserted the answer is WrongKind, because the kind is checked before
    // the index.
    EXPECT_EQ(local_conference_registry().remove(encode(1, HandleKind::CallMedia, 0, 0)).error(),
              (HandleError{HandleFailure::WrongKind, HandleKind::CallMedia}));
}

}  // namespace
}  // namespace brenvo::handle
