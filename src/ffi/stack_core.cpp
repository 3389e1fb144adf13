/*
 * Supplies the thread tokens a StackLock compares, turns an application's now_ms into an instant,
 * and closes an export call. The functions that take a stack's clock leave last_now_ms unchanged,
 * so recording a new reading is the caller's part.
 */
#include "ffi/stack_core.h"

#include <fmt/format.h>
#include <limits>

#include "base/saturating.h"
#include "ffi/status.h"

namespace brenvo::ffi {

// Counting starts at 1 because 0 marks a free lock. Relaxed order is enough, as the tokens need to
// differ but order no other memory.
std::uint64_t StackLock::draw_token() noexcept {
    static std::atomic<std::uint64_t> next{1};
    token_ = next.fetch_add(1, std::memory_order_relaxed);
    return token_;
}

StackCore::StackCore(Instant base, std::shared_ptr<diag::LogSink> sink) : clock_base(base), log(std::move(sink)) {}

StackCore::~StackCore() = default;

}  // namespace brenvo::ffi

namespace brenvo::stack {

Result<Instant, ffi::ApiError> check_now_ms(const ffi::StackCore& stack, std::uint64_t now_ms) {
    // With a last reading of 1000 the floor is 950, so 950 passes and 949 is refused. A last
    // reading of 30 saturates to a floor of 0 instead of wrapping.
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

// The last reading comes in as an argument because the field is guarded by the stack lock, which
// is already released here.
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
