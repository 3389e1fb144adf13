#include "base/fifo.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "allocation_counter.h"

namespace brenvo {
namespace {

// An element that owns heap memory (so a leak or a double destruction shows
// under the sanitizers) and counts itself, so that a test can show every
// element made was destroyed exactly once.
struct Census {
    int made = 0;
    int destroyed = 0;
    int live() const { return made - destroyed; }
};
Census census;

class Tracked {
public:
    explicit Tracked(int v) : value_(std::make_unique<int>(v)) { ++census.made; }
    Tracked(const Tracked& other) : value_(std::make_unique<int>(*other.value_)) { ++census.made; }
    Tracked(Tracked&& other) noexcept : value_(std::move(other.value_)) { ++census.made; }
    Tracked& operator=(const Tracked& other) {
        value_ = std::make_unique<int>(*other.value_);
        return *this;
    }
    Tracked& operator=(Tracked&& other) noexcept {
        value_ = std::move(other.value_);
        return *this;
    }
    ~Tracked() { ++census.destroyed; }
    int value() const { return value_ ? *value_ : -1; }  // -1: moved from

private:
    std::unique_ptr<int> value_;
};

std::vector<int> values(const Fifo<Tracked>& fifo) {
    std::vector<int> out;
    for (const Tracked& t : fifo) out.push_back(t.value());
    return out;
}
std::vector<int> values(const std::deque<int>& model) { return {model.begin(), model.end()}; }

// One step of a script: the letter names the operation, the number is its value or position.
//   p: push_back   e: emplace_back   f: pop_front   b: pop_back    c: clear
//   x: erase at    i: insert at      r: erase [n, n + 2)            m: move away and back
//   k: copy        a: copy-assign over a longer queue               s: reserve n
//   u: push_front  w: emplace_front  g: insert three at n            v: erase every element equal to n
struct Step {
    char op;
    int n;
};

void apply(Fifo<Tracked>& fifo, std::deque<int>& model, Step step) {
    const auto at = [](auto& q, int n) { return q.begin() + std::min<std::ptrdiff_t>(n, std::ssize(q)); };
    switch (step.op) {
        case 'p':
            fifo.push_back(Tracked(step.n));
            model.push_back(step.n);
            break;
        case 'e':
            EXPECT_EQ(fifo.emplace_back(step.n).value(), step.n);
            model.push_back(step.n);
            break;
        case 'f':
            if (model.empty()) return;
            fifo.pop_front();
            model.pop_front();
            break;
        case 'b':
            if (model.empty()) return;
            fifo.pop_back();
            model.pop_back();
            break;
        case 'c':
            fifo.clear();
            model.clear();
            break;
        case 'x':
            if (model.empty()) return;
            {
                const int i = step.n % static_cast<int>(model.size());
                const auto next = fifo.erase(fifo.begin() + i);
                model.erase(model.begin() + i);
                EXPECT_EQ(next - fifo.begin(), i);
            }
            break;
        case 'i': {
            const auto it = fifo.insert(at(fifo, step.n), Tracked(100 + step.n));
            EXPECT_EQ(it->value(), 100 + step.n);
            model.insert(at(model, step.n), 100 + step.n);
            break;
        }
        case 'r': {
            const int first = std::min<int>(step.n, static_cast<int>(model.size()));
            const int last = std::min<int>(first + 2, static_cast<int>(model.size()));
            fifo.erase(fifo.begin() + first, fifo.begin() + last);
            model.erase(model.begin() + first, model.begin() + last);
            break;
        }
        case 'm': {
            Fifo<Tracked> elsewhere(std::move(fifo));
            EXPECT_TRUE(fifo.empty());
            EXPECT_EQ(fifo.capacity(), 0u);
            fifo = std::move(elsewhere);
            break;
        }
        case 'k': {
            const Fifo<Tracked> copy(fifo);
            EXPECT_EQ(values(copy), values(model));
            fifo = copy;
            break;
        }
        case 'a': {
            Fifo<Tracked> longer;
            for (int v = 0; v < 9; ++v) longer.push_back(Tracked(v));
            longer = fifo;
            fifo = std::move(longer);
            break;
        }
        case 'u':
            fifo.push_front(Tracked(step.n));
            model.push_front(step.n);
            break;
        case 'w':
            EXPECT_EQ(fifo.emplace_front(step.n).value(), step.n);
            model.push_front(step.n);
            break;
        case 'g': {
            const std::vector<Tracked> more{Tracked(200), Tracked(201), Tracked(202)};
            const auto it = fifo.insert(at(fifo, step.n), more.begin(), more.end());
            EXPECT_EQ(it->value(), 200);
            model.insert(at(model, step.n), {200, 201, 202});
            break;
        }
        case 'v': {
            const std::size_t erased = brenvo::erase_if(fifo, [&](const Tracked& t) { return t.value() == step.n; });
            EXPECT_EQ(erased, std::erase(model, step.n));
            break;
        }
        case 's':
            fifo.reserve(static_cast<std::size_t>(step.n));
            EXPECT_GE(fifo.capacity(), static_cast<std::size_t>(step.n));
            break;
        default:
            FAIL() << "no operation " << step.op;
    }
}

// After every step the queue holds what std::deque holds, front to back, seen
// through iteration, indexing, front and back, and only its elements are alive.
void check_against_model(const Fifo<Tracked>& fifo, const std::deque<int>& model) {
    ASSERT_EQ(fifo.size(), model.size());
    EXPECT_EQ(fifo.empty(), model.empty());
    EXPECT_EQ(values(fifo), values(model));
    for (std::size_t i = 0; i < model.size(); ++i) EXPECT_EQ(fifo[i].value(), model[i]);
    if (!model.empty()) {
        EXPECT_EQ(fifo.front().value(), model.front());
        EXPECT_EQ(fifo.back().value(), model.back());
    }
    EXPECT_EQ(census.live(), static_cast<int>(model.size()));
}

std::vector<Step> script(std::string_view text) {
    std::vector<Step> steps;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        Step step{text[i++], 0};
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') step.n = step.n * 10 + (text[i++] - '0');
        steps.push_back(step);
    }
    return steps;
}

TEST(Fifo, FollowsDequeThroughOperationSequences) {
    const struct {
        const char* name;
        const char* steps;
    } cases[] = {
        {"fill, then drain from the front", "p1 p2 p3 p4 p5 f f f f f"},
        {"grow while the ring is wrapped", "p1 p2 p3 p4 f f p5 p6 p7 p8 p9 p10 f p11"},
        {"wrap many times at one capacity", "p1 p2 p3 f p4 f p5 f p6 f p7 f p8 f p9 f"},
        {"drain to empty, then refill", "p1 p2 f f p3 p4 p5 p6 p7 f p8"},
        {"emplace next to push", "e1 p2 e3 f e4 e5 e6"},
        {"pop from both ends", "p1 p2 p3 p4 p5 b f b p6 b b b"},
        {"clear keeps working", "p1 p2 p3 f p4 p5 c p6 p7 c c p8"},
        {"erase front, middle and back while wrapped", "p1 p2 p3 p4 f f p5 p6 x0 x1 x9 p7"},
        {"insert at front, middle and end while wrapped", "p1 p2 p3 p4 f f p5 i0 i2 i99 i3 p6"},
        {"erase ranges", "p1 p2 p3 p4 p5 p6 p7 r1 r0 r5 r2"},
        {"move away and back, full and empty", "m p1 p2 p3 p4 f p5 m p6 f m c m p7"},
        {"copies of a wrapped queue", "p1 p2 p3 p4 f f p5 k p6 k a f a"},
        {"copy of an empty queue", "k a p1 f k a"},
        {"reserve before and after wrapping", "s3 p1 p2 f p3 p4 s20 p5 f s1 p6"},
        {"push at the front into an empty, a wrapped and a full ring", "u1 p2 u3 w4 f f u5 u6 w7 u8 b f"},
        {"put back at the front after taking it", "p1 p2 p3 f u1 f u1 p4 p5 f w1"},
        {"insert a range at front, middle and end, growing", "p1 p2 f p3 g0 g2 g99 f g1"},
        {"erase by value, repeated and absent", "p1 p2 p1 p3 f p1 p1 v1 v9 p2 v2 v3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        census = {};
        {
            Fifo<Tracked> fifo;
            std::deque<int> model;
            for (const Step step : script(c.steps)) {
                SCOPED_TRACE(::testing::Message() << step.op << step.n);
                apply(fifo, model, step);
                check_against_model(fifo, model);
            }
        }
        EXPECT_EQ(census.live(), 0) << "made " << census.made << ", destroyed " << census.destroyed;
    }
}

TEST(Fifo, FollowsDequeThroughSeededRandomSequences) {
    const char ops[] = "ppppeeffffbcxirmkasuwgv";
    for (std::uint32_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE(seed);
        census = {};
        std::mt19937 rng(seed);
        {
            Fifo<Tracked> fifo;
            std::deque<int> model;
            for (int i = 0; i < 400; ++i) {
                Step step{ops[rng() % (sizeof ops - 1)], static_cast<int>(rng() % 24)};
                if (step.op == 'c' && rng() % 4 != 0) step.op = 'p';  // clears rarely, so queues get long
                apply(fifo, model, step);
                check_against_model(fifo, model);
                if (::testing::Test::HasFailure()) return;
            }
        }
        EXPECT_EQ(census.live(), 0);
    }
}

#ifndef BRENVO_NO_ALLOCATION_COUNTER
// What the container is for: the per-stack and per-call queues are made,
// moved and copied far more often than they hold anything.
TEST(Fifo, EmptyAndMovedQueuesAllocateNothing) {
    const std::size_t before = allocations.load();
    Fifo<std::string> empty;
    Fifo<std::string> moved(std::move(empty));
    Fifo<std::string> assigned;
    assigned = std::move(moved);
    const Fifo<std::string> copied(assigned);
    EXPECT_TRUE(copied.empty());
    EXPECT_EQ(allocations.load(), before);

    Fifo<std::string> full;
    full.push_back("a");
    full.push_back("b");
    const std::size_t filled = allocations.load();
    Fifo<std::string> taken(std::move(full));
    Fifo<std::string> again;
    again = std::move(taken);
    EXPECT_EQ(allocations.load(), filled);
    EXPECT_TRUE(full.empty());
    EXPECT_TRUE(taken.empty());
    EXPECT_EQ(again.front(), "a");
    EXPECT_EQ(again.back(), "b");

    // A moved-from queue is empty and usable.
    full.push_back("c");
    EXPECT_EQ(full.size(), 1u);
    EXPECT_EQ(full.front(), "c");
}

TEST(Fifo, DrainedQueueRefillsWithinItsBufferWithoutAllocating) {
    Fifo<int> fifo;
    for (int i = 0; i < 8; ++i) fifo.push_back(i);
    while (!fifo.empty()) fifo.pop_front();
    const std::size_t before = allocations.load();
    for (int round = 0; round < 100; ++round) {
        for (int i = 0; i < 5; ++i) fifo.push_back(round + i);
        fifo.pop_front();
        fifo.pop_front();
        fifo.push_back(round);
        while (fifo.size() > 1) fifo.pop_front();
        fifo.clear();
    }
    EXPECT_EQ(allocations.load(), before);
    EXPECT_EQ(fifo.capacity(), 8u);
}
#endif

// A peak leaves no big buffer behind once the queue drains, by pops or by a
// clear; up to 4 KiB stays for the next burst.
TEST(Fifo, DrainedQueueKeepsOnlyASmallBuffer) {
    const struct {
        const char* name;
        int pushed;
        bool by_clear;
        std::size_t kept;
    } cases[] = {
        {"1024 ints popped", 1024, false, 1024},
        {"1025 ints popped", 1025, false, 0},
        {"1025 ints cleared", 1025, true, 0},
        {"5 ints cleared", 5, true, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fifo<int> fifo;
        for (int i = 0; i < c.pushed; ++i) fifo.push_back(i);
        if (c.by_clear) {
            fifo.clear();
        } else {
            for (int i = 0; i < c.pushed; ++i) {
                ASSERT_EQ(fifo.front(), i);
                fifo.pop_front();
            }
        }
        EXPECT_TRUE(fifo.empty());
        EXPECT_EQ(fifo.capacity(), c.kept);
        fifo.push_back(7);  // and it serves again
        EXPECT_EQ(fifo.front(), 7);
    }
}

// The new element is made before the old ones move: pushing a copy of an
// element of the same queue must see it intact even when that push grows the buffer.
TEST(Fifo, PushOfItsOwnElementSurvivesGrowth) {
    census = {};
    {
        Fifo<Tracked> fifo;
        for (int i = 0; i < 4; ++i) fifo.push_back(Tracked(i));
        fifo.pop_front();
        fifo.push_back(Tracked(4));  // wrapped and full
        ASSERT_EQ(fifo.size(), fifo.capacity());
        fifo.push_back(fifo.front());
        fifo.emplace_back(fifo.back());
        EXPECT_EQ(values(fifo), (std::vector<int>{1, 2, 3, 4, 1, 1}));
    }
    EXPECT_EQ(census.live(), 0);
}

// An element whose copy can fail and whose move may throw: growth copies, so
// a failure part way leaves the queue as it was and leaks nothing.
struct Fragile {
    static inline int copies_left = 1000;
    explicit Fragile(int v) : value(std::make_unique<int>(v)) {}
    Fragile(const Fragile& other) : value(std::make_unique<int>(*other.value)) {
        if (copies_left-- == 0) throw std::runtime_error("copy failed");
    }
    Fragile(Fragile&& other) noexcept(false) : value(std::move(other.value)) {}
    std::unique_ptr<int> value;
};

TEST(Fifo, FailedGrowthLeavesTheQueueAsItWas) {
    for (int fail_at = 0; fail_at < 5; ++fail_at) {
        SCOPED_TRACE(fail_at);
        Fifo<Fragile> fifo;
        for (int i = 0; i < 4; ++i) fifo.emplace_back(i);
        fifo.pop_front();
        fifo.pop_front();
        fifo.emplace_back(4);
        fifo.emplace_back(5);  // 2..5, wrapped, and the next push grows
        ASSERT_EQ(fifo.size(), fifo.capacity());
        const Fragile extra(8);
        Fragile::copies_left = fail_at;  // the new element's copy, then the moves that copy
        EXPECT_THROW(fifo.push_back(extra), std::runtime_error);
        Fragile::copies_left = 1000;
        std::vector<int> kept;
        for (const Fragile& f : fifo) kept.push_back(*f.value);
        EXPECT_EQ(kept, (std::vector<int>{2, 3, 4, 5}));
        EXPECT_EQ(fifo.capacity(), 4u);
        fifo.push_back(extra);
        EXPECT_EQ(*fifo.back().value, 8);
        EXPECT_EQ(fifo.size(), 5u);
    }
}

TEST(Fifo, IteratorsServeTheStandardAlgorithms) {
    Fifo<int> fifo;
    for (int i = 0; i < 6; ++i) fifo.push_back(i);
    fifo.pop_front();
    fifo.pop_front();
    for (int i = 6; i < 10; ++i) fifo.push_back(i);  // 2..9 across the wrap
    static_assert(std::random_access_iterator<Fifo<int>::iterator>);
    static_assert(std::random_access_iterator<Fifo<int>::const_iterator>);

    const Fifo<int>& view = fifo;
    Fifo<int>::const_iterator c = fifo.begin();  // iterator to const_iterator
    EXPECT_EQ(*c, 2);
    EXPECT_EQ(*std::find(view.begin(), view.end(), 7), 7);
    EXPECT_EQ(std::find(view.begin(), view.end(), 7) - view.begin(), 5);
    EXPECT_EQ(*std::prev(view.end()), 9);
    EXPECT_EQ(std::vector<int>(std::make_reverse_iterator(view.end()), std::make_reverse_iterator(view.begin())),
              (std::vector<int>{9, 8, 7, 6, 5, 4, 3, 2}));
    EXPECT_EQ(view.begin()[3], 5);

    EXPECT_EQ(brenvo::erase_if(fifo, [](int v) { return v % 3 == 0; }), 3u);  // 3, 6, 9
    EXPECT_EQ(std::vector<int>(fifo.begin(), fifo.end()), (std::vector<int>{2, 4, 5, 7, 8}));
    for (int& v : fifo) v *= 10;
    EXPECT_EQ(fifo, (Fifo<int>{20, 40, 50, 70, 80}));
    EXPECT_NE(fifo, (Fifo<int>{20, 40, 50, 70}));
    fifo.push_back(40);
    EXPECT_EQ(brenvo::erase(fifo, 40), 2u);
    EXPECT_EQ(brenvo::erase(fifo, 41), 0u);
    EXPECT_EQ(fifo, (Fifo<int>{20, 50, 70, 80}));

    EXPECT_EQ(fifo.at(3), 80);
    EXPECT_THROW((void)fifo.at(4), std::out_of_range);
    EXPECT_THROW((void)Fifo<int>().at(0), std::out_of_range);
}

// A pop leaves the other elements where they are (a push may not).
TEST(Fifo, PopsKeepReferencesToTheOtherElements) {
    Fifo<std::string> fifo{"first", "second", "third", "fourth"};
    const std::string* second = &fifo[1];
    const std::string* third = &fifo[2];
    fifo.pop_front();
    fifo.pop_back();
    EXPECT_EQ(second, &fifo.front());
    EXPECT_EQ(third, &fifo.back());
}

}  // namespace
}  // namespace brenvo
