// The delay line the progress results pass through: sequences of per-frame
// results through lines of several lengths, what leaves each frame and what a
// drain lets out, and long random runs against a plain list model of the rule
// that also cover the ring wrapping many times.

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "media/inband/delay.h"

namespace brenvo::media {
namespace {

using Line = DelayLine<char>;

// A frame as text: two characters per lane, a value and its strength ("w1"),
// or ".." for no detection.
std::vector<LaneResult<char>> frame_of(const std::string& text) {
    std::vector<LaneResult<char>> out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        if (text[i] == '.') {
            out.push_back({});
        } else {
            out.push_back({static_cast<std::uint8_t>(text[i + 1] - '0'), text[i]});
        }
    }
    return out;
}

// What left, one character per lane ('.' nothing to use); "~" while filling.
std::string shown(const std::optional<std::span<const std::optional<char>>>& left) {
    if (!left) return "~";
    std::string s;
    for (const auto& v : *left) s.push_back(v ? *v : '.');
    return s;
}

TEST(DelayResults, SequencesThroughTheLine) {
    struct Case {
        const char* name;
        std::size_t length;
        std::vector<std::string> frames;
        std::vector<std::string> left;     // after each frame
        std::vector<std::string> drained;  // then, until the line is empty
    };
    const Case cases[] = {
        {"length 0 passes each frame straight through", 0, {"..", "a1", "..", "b1", "c2"}, {".", "a", ".", "b", "c"},
         {}},
        {"length 1 holds one frame, and a detection pulls the one ahead", 1, {"..", "..", "a1", ".."},
         {"~", ".", "a", "."}, {"."}},
        {"a detection pulls every earlier frame that has none, and is used once", 3,
         {"..", "..", "a1", "..", "..", ".."}, {"~", "~", "~", "a", ".", "."}, {".", ".", "."}},
        {"a stronger detection takes over a weaker one still waiting", 3, {"w1", "S2", "..", ".."},
         {"~", "~", "~", "S"}, {".", ".", "."}},
        {"a weaker detection leaves a stronger one alone and follows it", 3, {"S2", "w1", "..", "..", ".."},
         {"~", "~", "~", "S", "w"}, {".", ".", "."}},
        {"an equal detection does not take over", 3, {"a1", "b1", "..", "..", ".."}, {"~", "~", "~", "a", "b"},
         {".", ".", "."}},
        // The middle one takes the weak frame and the empty one behind the
        // strong one at the front, leaves the strong one alone, and is still
        // used only once; the weak one is never used.
        {"a detection takes what waits behind a stronger one", 3, {"S3", "w1", "..", "m2", "..", ".."},
         {"~", "~", "~", "S", "m", "."}, {".", ".", "."}},
        {"draining lets out what is still waiting", 2, {"..", "a1"}, {"~", "~"}, {"a", "."}},
        {"an empty line drains nothing", 4, {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Line line = inband::new_delay_line<char>(c.length, 1);
        ASSERT_EQ(c.frames.size(), c.left.size());
        for (std::size_t i = 0; i < c.frames.size(); ++i) {
            const auto frame = frame_of(c.frames[i]);
            EXPECT_EQ(shown(inband::delay_results(line, std::span<const LaneResult<char>>(frame))), c.left[i])
                << "frame " << i;
        }
        std::vector<std::string> drained;
        while (const auto left = inband::drain_results(line)) drained.push_back(shown(left));
        EXPECT_EQ(drained, c.drained);
        EXPECT_EQ(inband::delay_waiting(line.core), 0u);
    }
}

TEST(DelayResults, LanesAreIndependent) {
    // Lane 0 waits with a weak finding while lane 1 finds a strong one: lane
    // 1's detection reaches back only in its own lane, and a frame that gives
    // fewer results than the line has lanes gives none in the rest.
    Line line = inband::new_delay_line<char>(2, 3);
    const std::vector<std::string> frames = {"w1....", "..S2", "......", "......", "......"};
    const std::vector<std::string> left = {"~", "~", "wS.", "...", "..."};
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto frame = frame_of(frames[i]);
        EXPECT_EQ(shown(inband::delay_results(line, std::span<const LaneResult<char>>(frame))), left[i]) << i;
    }
    // Results for lanes the line does not have are ignored.
    const auto wide = frame_of("......x1");
    EXPECT_EQ(shown(inband::delay_results(line, std::span<const LaneResult<char>>(wide))), "...");
    EXPECT_EQ(shown(inband::drain_results(line)), "...");
    EXPECT_EQ(shown(inband::drain_results(line)), "...");
    EXPECT_EQ(shown(inband::drain_results(line)), "~");
}

TEST(DelayResults, LengthIsBounded) {
    // The ring is allocated once for the length: an absurd one is cut, not allocated.
    Line line = inband::new_delay_line<char>(std::size_t{1} << 40, 1);
    EXPECT_EQ(line.core.length, DelayCore::kMaxLength);
    EXPECT_EQ(line.values.size(), DelayCore::kMaxLength + 1);
    const auto none = frame_of("..");
    for (std::size_t i = 0; i < DelayCore::kMaxLength; ++i) {
        ASSERT_FALSE(inband::delay_results(line, std::span<const LaneResult<char>>(none))) << i;
    }
    EXPECT_TRUE(inband::delay_results(line, std::span<const LaneResult<char>>(none)));
}

// The rule on a plain list: every frame is kept with the number of the frame
// whose detection it carries, and a used set of frame numbers.
struct ListModel {
    struct Entry {
        std::uint8_t carried = 0;
        std::size_t owner = 0;
    };
    std::size_t length;
    std::deque<Entry> waiting;
    std::vector<char> values;
    std::vector<bool> used;

    std::optional<char> leave() {
        const Entry e = waiting.front();
        waiting.pop_front();
        if (e.carried == 0 || used[e.owner]) return std::nullopt;
        used[e.owner] = true;
        return values[e.owner];
    }
    // None while filling; else what the frame that left gives.
    std::optional<std::optional<char>> push(std::uint8_t strength, char value) {
        const std::size_t id = values.size();
        values.push_back(value);
        used.push_back(false);
        if (strength > 0) {
            for (Entry& e : waiting) {
                if (e.carried < strength) e = Entry{strength, id};
            }
        }
        waiting.push_back(Entry{strength, id});
        if (waiting.size() <= length) return std::nullopt;
        return leave();
    }
};

TEST(DelayResults, RandomRunsMatchTheListModel) {
    std::mt19937 rng(20261216);
    for (std::size_t length : {0u, 1u, 2u, 5u, 17u}) {
        for (int run = 0; run < 20; ++run) {
            SCOPED_TRACE(::testing::Message() << "length " << length << " run " << run);
            Line line = inband::new_delay_line<char>(length, 1);
            ListModel model{length, {}, {}, {}};
            // Sparse detections of three strengths, so frames wait both empty and carrying.
            std::uniform_int_distribution<int> pick(0, 9);
            for (int f = 0; f < 300; ++f) {
                const int r = pick(rng);
                const std::uint8_t strength = r < 7 ? 0 : static_cast<std::uint8_t>(r - 6);
                const char value = static_cast<char>('A' + f % 26);
                const LaneResult<char> frame[1] = {{strength, value}};
                const auto got = inband::delay_results(line, std::span<const LaneResult<char>>(frame));
                const auto want = model.push(strength, value);
                ASSERT_EQ(got.has_value(), want.has_value()) << "frame " << f;
                if (got) {
                    ASSERT_EQ((*got)[0], *want) << "frame " << f;
                }
            }
            while (!model.waiting.empty()) {
                const auto got = inband::drain_results(line);
                ASSERT_TRUE(got);
                ASSERT_EQ((*got)[0], model.leave());
            }
            EXPECT_FALSE(inband::drain_results(line));
        }
    }
}

}  // namespace
}  // namespace brenvo::media
