#pragma once
// What every stack has that the export frame touches: the try-only lock, the
// clock reading, the ring of recent failures and the log sink. The full stack
// derives from StackCore and is what the stack registry holds.

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>

#include "base/result.h"
#include "base/saturating.h"
#include "base/time.h"
#include "brenvo.h"
#include "diag/log_sink.h"
#include "ffi/error.h"

namespace brenvo::ffi {

// A lock that exports only ever try. It knows its holder, so a second try from
// the holding thread (a callback re-entering its stack) fails like any other
// instead of deadlocking or succeeding.
class StackLock {
public:
    StackLock() = default;
    StackLock(const StackLock&) = delete;
    StackLock& operator=(const StackLock&) = delete;

    bool try_lock() noexcept {
        std::uint64_t expected = 0;
        return owner_.compare_exchange_strong(expected, this_thread_token(), std::memory_order_acquire,
                                              std::memory_order_relaxed);
    }
    void unlock() noexcept { owner_.store(0, std::memory_order_release); }
    bool held_by_this_thread() const noexcept {
        return owner_.load(std::memory_order_relaxed) == this_thread_token();
    }

private:
    // This thread's token, never 0, drawn on its first use.
    static std::uint64_t this_thread_token() noexcept {
        const std::uint64_t token = token_;
        return token != 0 ? token : draw_token();
    }
    static std::uint64_t draw_token() noexcept;
    static inline thread_local std::uint64_t token_ = 0;

    std::atomic<std::uint64_t> owner_{0};  // the holder's thread token, 0 when free
};

// Holds a StackLock taken by try_lock until unlock() or destruction.
class StackLockGuard {
public:
    explicit StackLockGuard(StackLock& lock) noexcept : lock_(lock), held_(lock.try_lock()) {}
    StackLockGuard(const StackLockGuard&) = delete;
    StackLockGuard& operator=(const StackLockGuard&) = delete;
    ~StackLockGuard() { unlock(); }

    bool owns_lock() const noexcept { return held_; }
    void unlock() noexcept {
        if (held_) {
            held_ = false;
            lock_.unlock();
        }
    }

private:
    StackLock& lock_;
    bool held_;
};

struct StackCore {
    StackCore(Instant clock_base, std::shared_ptr<diag::LogSink> log);
    StackCore(const StackCore&) = delete;
    StackCore& operator=(const StackCore&) = delete;
    virtual ~StackCore();

    StackLock lock;
    std::uint64_t last_now_ms = 0;  // guarded by `lock`
    const Instant clock_base;       // what now_ms 0 stands for
    LastErrorRing errors;
    const std::shared_ptr<diag::LogSink> log;
};

}  // namespace brenvo::ffi

namespace brenvo::stack {

inline constexpr std::uint32_t kApiLineLevel = 4;
inline constexpr std::uint64_t kClockSlackMs = 50;

// base + ms, or none beyond what an instant can hold.
inline std::optional<Instant> instant_at(Instant base, std::uint64_t ms) noexcept {
    constexpr auto kMaxMs = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1'000'000);
    if (ms > kMaxMs) {
        return std::nullopt;
    }
    return base.checked_add(Duration::from_millis(static_cast<std::int64_t>(ms)));
}

// Step 5 of the frame: the instant for `now_ms`, or status 24 when it is more
// than 50 ms behind the stack's last reading, or status 1 when it lies beyond
// what an instant can hold.
Result<Instant, ffi::ApiError> check_now_ms(const ffi::StackCore& stack, std::uint64_t now_ms);

// Step 5 when it passes, without building a result: none when check_now_ms
// has a refusal to give.
inline std::optional<Instant> instant_if_current(const ffi::StackCore& stack, std::uint64_t now_ms) noexcept {
    if (now_ms < sat_sub_u64(stack.last_now_ms, kClockSlackMs)) {
        return std::nullopt;
    }
    return instant_at(stack.clock_base, now_ms);
}

// base + now_ms without the stack's clock check (the media exports), or status 1
// when it lies beyond what an instant can hold.
Result<Instant, ffi::ApiError> instant_after(Instant base, std::uint64_t now_ms);

// The instant clock_base + ms, or clock_base itself where that cannot be held.
Instant time_stamp(const ffi::StackCore& stack, std::uint64_t ms) noexcept;

// Step 9, after the stack lock is released. On failure: the ring entry and, when
// the log level admits 4, the rate-limited "api" line. Always: log delivery.
void finish_api_call(ffi::StackCore& stack, const ffi::ApiError* failure, std::uint64_t last_now_ms, Instant now);

// Log delivery at the end of an export. A sink at level 0 has no callback and
// nothing queued (turning the log off drops the queue, and nothing is queued
// at level 0), so it is passed over without taking the sink's lock.
inline void deliver_log(ffi::StackCore& stack) {
    if (stack.log && stack.log->level() != 0) {
        diag::deliver_log_lines(*stack.log);
    }
}

}  // namespace brenvo::stack
