#pragma once
// Durations and monotonic instants as plain values. Nothing here reads a clock:
// time comes in as an argument from the C boundary.

#include <compare>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "base/saturating.h"

namespace brenvo {

// Signed nanoseconds. Constructors and arithmetic saturate at the int64 range
// unless they are the checked_ forms.
class Duration {
public:
    constexpr Duration() noexcept = default;

    static constexpr Duration zero() noexcept { return Duration(0); }
    static constexpr Duration max() noexcept { return Duration(std::numeric_limits<std::int64_t>::max()); }
    static constexpr Duration min() noexcept { return Duration(std::numeric_limits<std::int64_t>::min()); }

    static constexpr Duration from_nanos(std::int64_t n) noexcept { return Duration(n); }
    static constexpr Duration from_micros(std::int64_t us) noexcept { return Duration(sat_mul_i64(us, 1'000)); }
    static constexpr Duration from_millis(std::int64_t ms) noexcept { return Duration(sat_mul_i64(ms, 1'000'000)); }
    static constexpr Duration from_secs(std::int64_t s) noexcept { return Duration(sat_mul_i64(s, 1'000'000'000)); }

    // Truncating toward zero.
    constexpr std::int64_t nanos() const noexcept { return ns_; }
    constexpr std::int64_t micros() const noexcept { return ns_ / 1'000; }
    constexpr std::int64_t millis() const noexcept { return ns_ / 1'000'000; }
    constexpr std::int64_t secs() const noexcept { return ns_ / 1'000'000'000; }

    constexpr bool is_zero() const noexcept { return ns_ == 0; }
    constexpr bool is_negative() const noexcept { return ns_ < 0; }

    constexpr std::optional<Duration> checked_add(Duration d) const noexcept { return wrap(checked_add_i64(ns_, d.ns_)); }
    constexpr std::optional<Duration> checked_sub(Duration d) const noexcept { return wrap(checked_sub_i64(ns_, d.ns_)); }
    constexpr std::optional<Duration> checked_mul(std::int64_t k) const noexcept { return wrap(checked_mul_i64(ns_, k)); }
    constexpr Duration saturating_add(Duration d) const noexcept { return Duration(sat_add_i64(ns_, d.ns_)); }
    constexpr Duration saturating_sub(Duration d) const noexcept { return Duration(sat_sub_i64(ns_, d.ns_)); }
    constexpr Duration saturating_mul(std::int64_t k) const noexcept { return Duration(sat_mul_i64(ns_, k)); }

    friend constexpr auto operator<=>(Duration, Duration) noexcept = default;

    // "1500000ns" style, for traces.
    std::string debug() const;

private:
    constexpr explicit Duration(std::int64_t ns) noexcept : ns_(ns) {}
    static constexpr std::optional<Duration> wrap(std::optional<std::int64_t> v) noexcept {
        if (!v) return std::nullopt;
        return Duration(*v);
    }

    std::int64_t ns_ = 0;
};

// A point on a monotonic clock: unsigned nanoseconds since an arbitrary epoch
// (the application's clock origin).
class Instant {
public:
    constexpr Instant() noexcept = default;

    static constexpr Instant from_nanos(std::uint64_t ns) noexcept { return Instant(ns); }
    static constexpr Instant from_millis(std::uint64_t ms) noexcept { return Instant(sat_mul_u64(ms, 1'000'000)); }
    // The far future, for "no deadline".
    static constexpr Instant max() noexcept { return Instant(std::numeric_limits<std::uint64_t>::max()); }

    constexpr std::uint64_t nanos() const noexcept { return ns_; }
    constexpr std::uint64_t millis() const noexcept { return ns_ / 1'000'000; }

    // A negative duration moves backwards; none when the result leaves the range.
    constexpr std::optional<Instant> checked_add(Duration d) const noexcept {
        const std::int64_t n = d.nanos();
        if (n >= 0) {
            const auto step = static_cast<std::uint64_t>(n);
            if (ns_ > std::numeric_limits<std::uint64_t>::max() - step) return std::nullopt;
            return Instant(ns_ + step);
        }
        const std::uint64_t back = magnitude(n);
        if (back > ns_) return std::nullopt;
        return Instant(ns_ - back);
    }
    constexpr std::optional<Instant> checked_sub(Duration d) const noexcept {
        const std::int64_t n = d.nanos();
        if (n >= 0) {
            const auto back = static_cast<std::uint64_t>(n);
            if (back > ns_) return std::nullopt;
            return Instant(ns_ - back);
        }
        const std::uint64_t step = magnitude(n);
        if (ns_ > std::numeric_limits<std::uint64_t>::max() - step) return std::nullopt;
        return Instant(ns_ + step);
    }
    // Clamps to the epoch and to max().
    constexpr Instant saturating_add(Duration d) const noexcept {
        if (auto r = checked_add(d)) return *r;
        return d.is_negative() ? Instant(0) : max();
    }
    constexpr Instant saturating_sub(Duration d) const noexcept {
        if (auto r = checked_sub(d)) return *r;
        return d.is_negative() ? max() : Instant(0);
    }

    // Time elapsed since `earlier`; none when `earlier` is later than this or
    // the gap does not fit a Duration.
    constexpr std::optional<Duration> checked_duration_since(Instant earlier) const noexcept {
        if (earlier.ns_ > ns_) return std::nullopt;
        const std::uint64_t gap = ns_ - earlier.ns_;
        if (gap > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return Duration::from_nanos(static_cast<std::int64_t>(gap));
    }
    // Zero when `earlier` is in fact later (a clock that stepped back), and
    // Duration::max() for a gap beyond its range.
    constexpr Duration duration_since(Instant earlier) const noexcept {
        if (earlier.ns_ >= ns_) return Duration::zero();
        if (auto d = checked_duration_since(earlier)) return *d;
        return Duration::max();
    }

    friend constexpr auto operator<=>(Instant, Instant) noexcept = default;

    std::string debug() const;

private:
    constexpr explicit Instant(std::uint64_t ns) noexcept : ns_(ns) {}
    // |n| for a negative n, including INT64_MIN.
    static constexpr std::uint64_t magnitude(std::int64_t n) noexcept {
        return static_cast<std::uint64_t>(-(n + 1)) + 1;
    }

    std::uint64_t ns_ = 0;
};

}  // namespace brenvo
