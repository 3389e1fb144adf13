#include "ffi/stack_core.h"

#include <fmt/format.h>
#include <limits>

#include "base/saturating.h"
#include "ffi/status.h"

namespace brenvo::ffi {
namespace {

std::uint64_t this_thread_token() noexcept {
    static std::atomic<std::uint64_t> next{1};
    thread_local const std::uint64_t token = next.fetch_add(1, std::memory_order_relaxed);
    return token;
}

}  // namespace

bool StackLock::try_lock() noexcept {
    std::uint64_t expected = 0;
    return owner_.compare_exchange_strong(expected, this_thread_token(), std::memory_order_acquire,
                                          std::memory_order_relaxed);
}

void StackLock::unlock() noexcept {
    owner_.store(0, std::memory_order_release);
}

bool StackLock::held_by_this_thread() const noexcept {
    return owner_.load(std::memory_order_relaxed) == this_thread_token();
}

StackCore::StackCore(Instant base, std::shared_ptr<diag::LogSink> sink) : clock_base(base), log(std::move(sink)) {}

StackCore::~StackCore() = default;

}  // namespace brenvo::ffi

namespace brenvo::stack {
namespace {

std::optional<Instant> instant_at(Instant base, std::uint64_t ms) noexcept {
    constexpr auto kMaxMs = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1'000'000);
    if (ms > kMaxMs) {
        return std::nullopt;
    }
    return base.checked_add(Duration::from_millis(static_cast<std::int64_t>(ms)));
}

}  // namespace

Result<Instant, ffi::ApiError> check_now_ms(const ffi::StackCore& stack, std::uint64_t now_ms) {
    const std::uint64_t floor = sat_sub_u64(stack.last_now_ms, kClockSlackMs);
    if (now_ms < floor) {
        return fail(ffi::ApiError(
            BRENVO_STATUS_CLOCK_BEHIND,
            fmt::format("now_ms is {}, more than 50 ms behind this stack's last reading of {}; two threads reading one "
                        "clock can disagree by a little, but not by that much",
                        now_ms, stack.last_now_ms)));
    }
    return instant_after(stack.clock_base, now_ms);
}

Result<Instant, ffi::ApiError> instant_after(Instant base, std::uint64_t now_ms) {
    auto instant = instant_at(base, now_ms);
    if (!instant) {
        return fail(ffi::ApiError(BRENVO_STATUS_INVALID_ARGUMENT,
                                  fmt::format("now_ms is {}, which is further ahead than a clock reaches", now_ms)));
    }
    return *instant;
}

Instant time_stamp(const ffi::StackCore& stack, std::uint64_t ms) noexcept {
    return instant_at(stack.clock_base, ms).value_or(stack.clock_base);
}

void finish_api_call(ffi::StackCore& stack, const ffi::ApiError* failure, std::uint64_t last_now_ms, Instant now) {
    if (failure != nullptr) {
        stack.errors.push(last_now_ms, failure->status(), failure->message());
        if (stack.log) {
            stack.log->write(kApiLineLevel, "api", now, [&] {
                return fmt::format("refused, {}: {}", status::variant_name(failure->status()), failure->message());
            });
        }
    }
    deliver_log(stack);
}

}  // namespace brenvo::stack
