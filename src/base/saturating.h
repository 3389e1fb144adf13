#pragma once
// Saturating and checked integer arithmetic for counters, sizes and times that
// input can push to the edge of their range.

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>

namespace brenvo {

constexpr std::uint64_t sat_add_u64(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t r = 0;
    return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}
constexpr std::uint64_t sat_sub_u64(std::uint64_t a, std::uint64_t b) noexcept {
    return a > b ? a - b : 0;
}
constexpr std::uint64_t sat_mul_u64(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t r = 0;
    return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}
constexpr std::uint32_t sat_add_u32(std::uint32_t a, std::uint32_t b) noexcept {
    std::uint32_t r = 0;
    return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::uint32_t>::max() : r;
}
constexpr std::uint32_t sat_sub_u32(std::uint32_t a, std::uint32_t b) noexcept {
    return a > b ? a - b : 0;
}

constexpr std::optional<std::int64_t> checked_add_i64(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t r = 0;
    if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
    return r;
}
constexpr std::optional<std::int64_t> checked_sub_i64(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t r = 0;
    if (__builtin_sub_overflow(a, b, &r)) return std::nullopt;
    return r;
}
// Multiplies in 128 bits where the compiler has them, so the check does not
// depend on how the overflow builtin is lowered.
constexpr std::optional<std::int64_t> checked_mul_i64(std::int64_t a, std::int64_t b) noexcept {
#if defined(__SIZEOF_INT128__)
    __extension__ using i128 = __int128;
    const i128 wide = static_cast<i128>(a) * static_cast<i128>(b);
    if (wide > std::numeric_limits<std::int64_t>::max() ||
        wide < std::numeric_limits<std::int64_t>::min()) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(wide);
#else
    std::int64_t r = 0;
    if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
    return r;
#endif
}

constexpr std::int64_t sat_add_i64(std::int64_t a, std::int64_t b) noexcept {
    if (auto r = checked_add_i64(a, b)) return *r;
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}
constexpr std::int64_t sat_sub_i64(std::int64_t a, std::int64_t b) noexcept {
    if (auto r = checked_sub_i64(a, b)) return *r;
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}
constexpr std::int64_t sat_mul_i64(std::int64_t a, std::int64_t b) noexcept {
    if (auto r = checked_mul_i64(a, b)) return *r;
    return ((a < 0) != (b < 0)) ? std::numeric_limits<std::int64_t>::min()
                                : std::numeric_limits<std::int64_t>::max();
}

// Counter increment that sticks at the maximum instead of wrapping; returns the
// new value.
template <std::unsigned_integral T>
constexpr T sat_inc(T& counter) noexcept {
    if (counter != std::numeric_limits<T>::max()) ++counter;
    return counter;
}

// Adds `n` to a counter, sticking at the maximum; returns the new value.
template <std::unsigned_integral T>
constexpr T sat_add_to(T& counter, T n) noexcept {
    T r{};
    counter = __builtin_add_overflow(counter, n, &r) ? std::numeric_limits<T>::max() : r;
    return counter;
}

// Decrement that stops at zero; returns the new value.
template <std::unsigned_integral T>
constexpr T sat_dec(T& counter) noexcept {
    if (counter != 0) --counter;
    return counter;
}

}  // namespace brenvo
