/*
 * Checks the saturating and checked integer helpers, then the Duration and Instant types, at the
 * edges of their ranges. Duration is a signed 64-bit count of nanoseconds and Instant an unsigned
 * one, so their limits differ and mixed arithmetic has its own edge cases. Checked operations
 * report a result that does not fit as nullopt, while saturating ones clamp to the nearest bound.
 * Most cases come in pairs, the last value that fits and the first that does not, so an off-by-one
 * in a limit shows up.
 */
#include "base/time.h"

#include <cstdint>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

#include "base/saturating.h"

namespace brenvo {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
// Its magnitude is one larger than kMax, so negating it overflows; many of the cases below rest on
// that asymmetry.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::uint64_t kUMax = std::numeric_limits<std::uint64_t>::max();

TEST(Saturating, UnsignedHelpersClampAtTheEdges) {
    // Lands exactly on the maximum without clamping; the next line is the first sum that has to
    // clamp.
    EXPECT_EQ(sat_add_u64(kUMax - 1, 1), kUMax);
    EXPECT_EQ(sat_add_u64(kUMax, 1), kUMax);
    EXPECT_EQ(sat_add_u64(kUMax, kUMax), kUMax);
    EXPECT_EQ(sat_sub_u64(3, 5), 0u);
    EXPECT_EQ(sat_sub_u64(5, 3), 2u);
    EXPECT_EQ(sat_mul_u64(std::uint64_t{1} << 32, std::uint64_t{1} << 31), std::uint64_t{1} << 63);
    // The product is 2^64, one more than the type holds; unclamped it would wrap to 0.
    EXPECT_EQ(sat_mul_u64(std::uint64_t{1} << 32, std::uint64_t{1} << 32), kUMax);
    EXPECT_EQ(sat_mul_u64(0, kUMax), 0u);
    EXPECT_EQ(sat_add_u32(0xFFFFFFF0u, 0x10u), 0xFFFFFFFFu);
    // 0xFFFFFFF0 + 0x0F reaches the maximum exactly, whereas adding 0x10 above would wrap to 0.
    EXPECT_EQ(sat_add_u32(0xFFFFFFF0u, 0x0Fu), 0xFFFFFFFFu);
    EXPECT_EQ(sat_add_u32(0xFFFFFFF0u, 0x0Eu), 0xFFFFFFFEu);
    EXPECT_EQ(sat_sub_u32(0, 1), 0u);
}

TEST(Saturating, CountersStickAtTheirBounds) {
    std::uint8_t c8 = 254;
    // The helper changes its argument and returns the new value: 254 goes to 255, and the second
    // call leaves it there instead of wrapping to 0.
    EXPECT_EQ(sat_inc(c8), 255);
    EXPECT_EQ(sat_inc(c8), 255);
    std::uint16_t c16 = 0xFFFF;
    EXPECT_EQ(sat_inc(c16), 0xFFFF);
    std::uint64_t c64 = kUMax - 2;
    // Two steps remain below the maximum, so adding 5 clamps; a wrapped sum would be 2.
    EXPECT_EQ(sat_add_to(c64, std::uint64_t{5}), kUMax);
    std::uint32_t d = 1;
    EXPECT_EQ(sat_dec(d), 0u);
    EXPECT_EQ(sat_dec(d), 0u);
}

TEST(Saturating, SignedMultiplyUsesTheFullProduct) {
    struct Case {
        std::int64_t a, b;
        // Holds nullopt when the exact product is outside the signed range; saturated then holds
        // the bound on the side of the product's sign.
        std::optional<std::int64_t> product;
        std::int64_t saturated;
    };
    const Case cases[] = {
        {3037000499, 3037000499, 9223372030926249001, 9223372030926249001},  // floor(sqrt(2^63-1))^2 fits
        {3037000500, 3037000500, std::nullopt, kMax},
        {-3037000500, 3037000500, std::nullopt, kMin},
        {kMin, 1, kMin, kMin},
        {kMin, -1, std::nullopt, kMax},  // -2^63 * -1 = 2^63 does not fit
        {-1, kMin, std::nullopt, kMax},
        {kMax, -1, -kMax, -kMax},
        {kMax, 2, std::nullopt, kMax},
        {kMin, 2, std::nullopt, kMin},
        {kMin, 0, 0, 0},
        {std::int64_t{1} << 32, std::int64_t{1} << 31, std::nullopt, kMax},   // 2^63
        {-(std::int64_t{1} << 32), std::int64_t{1} << 31, kMin, kMin},        // -2^63 fits exactly
        {std::int64_t{1} << 62, -2, kMin, kMin},
        {std::int64_t{1} << 62, 2, std::nullopt, kMax},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.a << " * " << c.b);
        EXPECT_EQ(checked_mul_i64(c.a, c.b), c.product);
        // Swapping the factors must not matter, which puts kMin and the negative values on both
        // sides of the checked multiply.
        EXPECT_EQ(checked_mul_i64(c.b, c.a), c.product);
        EXPECT_EQ(sat_mul_i64(c.a, c.b), c.saturated);
    }
}

TEST(Saturating, SignedAddAndSubtract) {
    EXPECT_EQ(checked_add_i64(kMax, 1), std::nullopt);
    EXPECT_EQ(checked_add_i64(kMax, -1), kMax - 1);
    EXPECT_EQ(checked_add_i64(kMin, -1), std::nullopt);
    EXPECT_EQ(sat_add_i64(kMax, kMax), kMax);
    EXPECT_EQ(sat_add_i64(kMin, kMin), kMin);
    // Opposite extremes cancel to -1, so no clamping may happen although both operands are at
    // their limits.
    EXPECT_EQ(sat_add_i64(kMin, kMax), -1);
    EXPECT_EQ(checked_sub_i64(kMin, 1), std::nullopt);
    EXPECT_EQ(checked_sub_i64(0, kMin), std::nullopt);  // -(-2^63)
    // -1 + 2^63 is exactly kMax. An implementation that negated kMin first would overflow although
    // the result fits.
    EXPECT_EQ(checked_sub_i64(-1, kMin), kMax);
    EXPECT_EQ(sat_sub_i64(0, kMin), kMax);
    EXPECT_EQ(sat_sub_i64(kMin, kMax), kMin);
}

TEST(Duration, UnitConstructorsSaturate) {
    struct Case {
        Duration d;
        std::int64_t nanos;
    };
    // The limit is about 9,223,372,036.85 seconds, so 9,223,372,036 converts exactly and one
    // second more clamps to kMax. The millisecond and microsecond rows straddle the same limit in
    // their own units.
    const Case cases[] = {
        {Duration::from_secs(9'223'372'036), 9'223'372'036'000'000'000},
        {Duration::from_secs(9'223'372'037), kMax},
        {Duration::from_secs(-9'223'372'036), -9'223'372'036'000'000'000},
        {Duration::from_secs(-9'223'372'037), kMin},
        {Duration::from_secs(kMax), kMax},
        {Duration::from_secs(kMin), kMin},
        {Duration::from_millis(9'223'372'036'854), 9'223'372'036'854'000'000},
        {Duration::from_millis(9'223'372'036'855), kMax},
        {Duration::from_millis(-9'223'372'036'855), kMin},
        {Duration::from_micros(9'223'372'036'854'775), 9'223'372'036'854'775'000},
        {Duration::from_micros(9'223'372'036'854'776), kMax},
        {Duration::from_micros(-9'223'372'036'854'776), kMin},
        {Duration::from_nanos(kMin), kMin},
        {Duration::from_millis(1500), 1'500'000'000},
    };
    for (const auto& c : cases) EXPECT_EQ(c.d.nanos(), c.nanos) << c.d.debug();
}

TEST(Duration, UnitReadersTruncateTowardZero) {
    struct Case {
        std::int64_t nanos, micros, millis, secs;
    };
    // Negative values tell truncation from flooring: -1,999,999,999 ns reads as -1 s, where
    // flooring would give -2. Anything shorter than a unit reads as 0 in that unit, whatever its
    // sign.
    const Case cases[] = {
        {1'999'999'999, 1'999'999, 1'999, 1},
        {-1'999'999'999, -1'999'999, -1'999, -1},
        {999'999, 999, 0, 0},
        {-999'999, -999, 0, 0},
        {kMin, kMin / 1000, -9'223'372'036'854, -9'223'372'036},
        {kMax, kMax / 1000, 9'223'372'036'854, 9'223'372'036},
    };
    for (const auto& c : cases) {
        const auto d = Duration::from_nanos(c.nanos);
        EXPECT_EQ(d.micros(), c.micros) << c.nanos;
        EXPECT_EQ(d.millis(), c.millis) << c.nanos;
        EXPECT_EQ(d.secs(), c.secs) << c.nanos;
    }
}

TEST(Duration, CheckedAndSaturatingArithmetic) {
    const auto max = Duration::max();
    const auto min = Duration::min();
    const auto one = Duration::from_nanos(1);
    EXPECT_EQ(max.checked_add(one), std::nullopt);
    EXPECT_EQ(max.saturating_add(one), max);
    EXPECT_EQ(min.checked_sub(one), std::nullopt);
    EXPECT_EQ(min.saturating_sub(one), min);
    // The exact answer is 2^63 ns, one more than max, so it clamps; negating min before adding
    // would overflow.
    EXPECT_EQ(Duration::zero().saturating_sub(min), max);
    EXPECT_EQ(min.saturating_add(max), Duration::from_nanos(-1));
    EXPECT_EQ(Duration::from_millis(20).checked_add(Duration::from_micros(500)), Duration::from_micros(20'500));

    // Timer back-off doubles (T1 * 2^n) and must clamp instead of wrapping.
    const auto t1 = Duration::from_millis(500);
    // 500 ms * 64 is 32 s. With 2^40 the product is about 5.5 * 10^20 ns, far over the limit of
    // about 9.2 * 10^18, so the checked form fails and the saturating ones clamp by sign.
    EXPECT_EQ(t1.checked_mul(64), Duration::from_secs(32));
    EXPECT_EQ(t1.checked_mul(std::int64_t{1} << 40), std::nullopt);
    EXPECT_EQ(t1.saturating_mul(std::int64_t{1} << 40), max);
    EXPECT_EQ(t1.saturating_mul(-(std::int64_t{1} << 40)), min);
    EXPECT_EQ(min.checked_mul(-1), std::nullopt);
    EXPECT_EQ(min.saturating_mul(-1), max);
    EXPECT_EQ(Duration::from_secs(-3).saturating_mul(-2), Duration::from_secs(6));

    EXPECT_LT(min, Duration::zero());
    // Durations built from different units compare by length: 999,000 ns against 1,000,000 ns.
    EXPECT_LT(Duration::from_micros(999), Duration::from_millis(1));
    EXPECT_TRUE(Duration::from_nanos(-1).is_negative());
    EXPECT_TRUE(Duration().is_zero());
}

TEST(Instant, ArithmeticStaysInsideTheClockRange) {
    const auto t = Instant::from_millis(1000);
    EXPECT_EQ(t.nanos(), 1'000'000'000u);
    EXPECT_EQ(Instant::from_millis(kUMax), Instant::max());
    // In nanoseconds this is 18,446,744,073,709,000,000, just under 2^64 - 1. One millisecond more
    // passes that limit and clamps to max.
    EXPECT_EQ(Instant::from_millis(18'446'744'073'709), Instant::from_nanos(18'446'744'073'709'000'000u));
    EXPECT_EQ(Instant::from_millis(18'446'744'073'710), Instant::max());

    EXPECT_EQ(t.checked_add(Duration::from_millis(250)), Instant::from_millis(1250));
    EXPECT_EQ(t.checked_add(Duration::from_millis(-250)), Instant::from_millis(750));
    // 1000 ms minus 1001 ms falls before the clock's origin: the checked form gives nullopt and
    // the saturating one stops at the origin, which is a default Instant.
    EXPECT_EQ(t.checked_add(Duration::from_millis(-1001)), std::nullopt);
    EXPECT_EQ(t.saturating_add(Duration::from_millis(-1001)), Instant());
    EXPECT_EQ(t.checked_add(Duration::min()), std::nullopt);
    // Stepping back by 2^63 from 2^64 - 1 leaves 2^63 - 1. The magnitude of Duration::min() does
    // not fit a signed 64-bit value, so it has to be handled as unsigned.
    EXPECT_EQ(Instant::max().checked_add(Duration::min()), Instant::from_nanos(kUMax - (std::uint64_t{1} << 63)));
    EXPECT_EQ(Instant::max().checked_add(Duration::from_nanos(1)), std::nullopt);
    EXPECT_EQ(Instant::max().saturating_add(Duration::max()), Instant::max());
    EXPECT_EQ(Instant::from_nanos(kUMax - 5).checked_add(Duration::from_nanos(5)), Instant::max());

    EXPECT_EQ(t.checked_sub(Duration::from_millis(1000)), Instant());
    EXPECT_EQ(t.checked_sub(Duration::from_nanos(1'000'000'001)), std::nullopt);
    EXPECT_EQ(t.saturating_sub(Duration::max()), Instant());
    // Subtracting a negative duration moves forward in time, here from 1000 ms to 1005 ms.
    EXPECT_EQ(t.checked_sub(Duration::from_millis(-5)), Instant::from_millis(1005));
    EXPECT_EQ(Instant::max().saturating_sub(Duration::min()), Instant::max());
    // Subtracting min from the origin gives 2^63 ns, which is beyond Duration's range but fits an
    // Instant.
    EXPECT_EQ(Instant::from_nanos(0).checked_sub(Duration::min()), Instant::from_nanos(std::uint64_t{1} << 63));
}

TEST(Instant, DurationSinceNeverGoesNegative) {
    const auto a = Instant::from_millis(100);
    const auto b = Instant::from_millis(350);
    EXPECT_EQ(b.duration_since(a), Duration::from_millis(250));
    EXPECT_EQ(b.checked_duration_since(a), Duration::from_millis(250));
    // A clock reading from before the earlier one gives zero, not a wrap.
    EXPECT_EQ(a.duration_since(b), Duration::zero());
    // The checked form tells a backwards reading apart from equal instants, which give zero;
    // duration_since returns zero for both.
    EXPECT_EQ(a.checked_duration_since(b), std::nullopt);
    EXPECT_EQ(a.duration_since(a), Duration::zero());
    EXPECT_EQ(a.checked_duration_since(a), Duration::zero());
    // Gaps beyond the Duration range.
    const auto far = Instant::max();
    const auto origin = Instant();
    EXPECT_EQ(far.checked_duration_since(origin), std::nullopt);
    EXPECT_EQ(far.duration_since(origin), Duration::max());
    // A gap of 2^63 - 1 ns is the longest a Duration can hold; the next line makes it one
    // nanosecond longer, and the checked form gives nullopt.
    EXPECT_EQ(Instant::from_nanos(static_cast<std::uint64_t>(kMax)).checked_duration_since(origin), Duration::max());
    EXPECT_EQ(Instant::from_nanos(std::uint64_t{1} << 63).checked_duration_since(origin), std::nullopt);

    EXPECT_LT(a, b);
    EXPECT_LT(b, Instant::max());
    EXPECT_EQ(a.millis(), 100u);
}

}  // namespace
}  // namespace brenvo
