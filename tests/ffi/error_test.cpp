// ApiError, the ring of recent failures and the status tables' variant names.

#include "ffi/error.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "ffi/status.h"

namespace brenvo::ffi {
namespace {

// The borrowed case compares data() pointers, because equal text would pass for a copy as well.
// The owned case asks only for ownership and the right characters.
TEST(ApiError, LiteralsAreBorrowedFormattedTextsOwned) {
    static constexpr std::string_view kText = "fixed";
    const ApiError fixed = ApiError::literal(6, kText);
    EXPECT_FALSE(fixed.owns_message());
    EXPECT_EQ(fixed.message().data(), kText.data());
    const ApiError owned(1, std::string("made"));
    EXPECT_TRUE(owned.owns_message());
    EXPECT_EQ(owned.message(), "made");
    EXPECT_EQ(null_argument("out_stack").message(), "out_stack is null");
    EXPECT_EQ(null_argument("out_stack").status(), 1u);
}

TEST(LastErrorRing, KeepsEightOldestFirst) {
    LastErrorRing ring;
    EXPECT_TRUE(ring.entries().empty());
    // Eleven pushes go through a ring of eight, so both the filling and the overwriting are seen:
    // the size follows min(i + 1, 8) and the newest entry is last. After i = 10 the entries 0, 1
    // and 2 are gone, which makes "m3" with status 3 the front.
    for (std::uint64_t i = 0; i < 11; ++i) {
        ring.push(i * 10, static_cast<BrenvoStatus>(i), "m" + std::to_string(i));
        const auto entries = ring.entries();
        ASSERT_EQ(entries.size(), std::min<std::size_t>(i + 1, 8));
        EXPECT_EQ(entries.back().message, "m" + std::to_string(i));
        EXPECT_EQ(entries.back().time_ms, i * 10);
    }
    const auto entries = ring.entries();
    EXPECT_EQ(entries.front().message, "m3");
    EXPECT_EQ(entries.front().status, 3u);
    // The cached state text lives under the same lock.
    ring.locked([](LastErrorRing::State& s) { s.state_text = StateTextCache{"snapshot", 500}; });
    // A failure recorded after the cache was set must leave the cached text and its time alone.
    ring.push(1, 1, "later");
    // The lambda returns by value, so the copy is made inside locked() and can be read afterwards.
    const auto cached = ring.locked([](LastErrorRing::State& s) { return s.state_text; });
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->text(), "snapshot");
    EXPECT_EQ(cached->now_ms(), 500u);
}

// Owned texts give their buffers back for reuse (the thread's spare buffer,
// the ring's slots): what is written into a recycled buffer carries nothing of
// the longer text it held, and a moved message keeps its text.
TEST(ApiError, RecycledBuffersCarryNothingOver) {
    // Two hundred characters do not fit a string's inline storage, so a heap buffer is really
    // handed on.
    const std::string long_text(200, 'x');
    std::optional<ApiError> moved;
    {
        // The moved-from error is destroyed at the end of this block, and that must not disturb
        // the text now held by moved.
        ApiError first(1, std::string(long_text));
        moved.emplace(std::move(first));
    }
    EXPECT_EQ(moved->message(), long_text);
    moved.reset();  // its buffer is now the thread's spare
    EXPECT_EQ(format_text("short {}", 7), "short 7");
    EXPECT_EQ(ApiError(1, format_text("{}:{}", "a", 2)).message(), "a:2");

    LastErrorRing ring;
    // The first round fills all eight slots with the long text and the second overwrites each of
    // them. Anything left of the old text would show up as x's after "s0" to "s7".
    for (std::uint64_t i = 0; i < 8; ++i) ring.push(i, 1, long_text);
    for (std::uint64_t i = 0; i < 8; ++i) ring.push(100 + i, 2, "s" + std::to_string(i));
    const auto entries = ring.entries();
    ASSERT_EQ(entries.size(), 8u);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].message, "s" + std::to_string(i)) << i;
        EXPECT_EQ(entries[i].status, 2u) << i;
        EXPECT_EQ(entries[i].time_ms, 100 + i) << i;
    }
}

TEST(StatusTable, VariantNames) {
    const char* variants[] = {"Ok", "InvalidArgument", "InvalidHandle", "StaleHandle", "UnsupportedVersion",
                              "BufferTooSmall", "Busy", "Exhausted", "Panic", "WrongState", "NotSent", "NotSupported",
                              "StreamBroken", "NoSuchDevice", "DeviceUnusable", "DeviceTimedOut", "LimitReached", "",
                              "SecurityPolicy", "RecordingFailed", "NotNegotiated", "NotAFocus", "TransportDown",
                              "ConferenceRefused", "ClockBehind", "CertificateRefused", "UnreachableAddress"};
    // Code 17 is a gap in the table: find gives null for it and its name is empty. Code 27 is the
    // first past the end and also gets an empty name.
    for (BrenvoStatus code = 0; code < 27; ++code) {
        EXPECT_EQ(status::variant_name(code), variants[code]) << code;
        EXPECT_EQ(status::find(code) == nullptr, code == 17) << code;
    }
    EXPECT_EQ(status::variant_name(27), "");
}

TEST(StatusFromPanic, TextWhenTheFaultCarriesOne) {
    // The value is really thrown, and from_panic is called inside the handler, because
    // std::current_exception is null once the handler is left.
    auto of = [](auto thrown) {
        try {
            throw thrown;
        } catch (...) {
            return status::from_panic(std::current_exception());
        }
    };
    EXPECT_EQ(of(std::out_of_range("slot 3")).message(), "panic: slot 3");
    EXPECT_EQ(of(std::string("owned")).message(), "panic: owned");
    EXPECT_EQ(of("literal").message(), "panic: literal");
    EXPECT_EQ(of(7).message(), "panic with a payload that is not a string");
    EXPECT_EQ(of(7).status(), 8u);
    // A null exception pointer must be accepted and gets the same text as a payload without one,
    // such as the 7 above.
    EXPECT_EQ(status::from_panic(nullptr).message(), "panic with a payload that is not a string");
}

}  // namespace
}  // namespace brenvo::ffi
