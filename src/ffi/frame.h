#pragma once
// The frame every export runs in: the thread's set of object frames, and the
// fixed order of checks, locking, work and epilogue written once as wrappers.
// Nothing unwinds through an export: every wrapper catches what its work throws
// and reports it as status 8.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "base/time.h"
#include "brenvo.h"
#include "diag/log_sink.h"
#include "ffi/error.h"
#include "ffi/handle.h"
#include "ffi/stack_core.h"

namespace brenvo::ffi {

inline constexpr std::string_view kInsideStackFrameText =
    "this thread is inside a frame of a call on this stack, and the stack's work may need that call's media: call "
    "into the stack once the frame is done";
inline constexpr std::string_view kStackBusyText = "this stack is in use by a call on another thread";

// The handles whose frame this thread is inside, in the order entered.
class FrameSet {
public:
    // Nearly every export asks this of an empty set: answered inline then.
    static bool contains(BrenvoHandle handle) noexcept { return depth_ != 0 && contains_entered(handle); }
    static bool empty() noexcept { return depth_ == 0; }
    static std::size_t size() noexcept { return depth_; }

private:
    friend class FrameEntry;
    static bool contains_entered(BrenvoHandle handle) noexcept;
    static void enter(BrenvoHandle handle);
    // Enters `handle` only when the set is empty; false, entering nothing, when not.
    static bool enter_first(BrenvoHandle handle);
    static void leave(BrenvoHandle handle) noexcept;  // removes the last equal entry

    // How many handles the set holds. Trivially destructible, so it stays
    // readable while the thread's storage is torn down; it counts only what
    // the set kept.
    static inline thread_local std::uint32_t depth_ = 0;
};

// Code that runs something on behalf of an object holds one of these for the
// duration, so the object's own exports refuse to re-enter it from this thread.
class FrameEntry {
public:
    explicit FrameEntry(BrenvoHandle handle) : handle_(handle) { FrameSet::enter(handle); }
    // Entered only when this thread is inside no frame at all (the media
    // exports' rule), in one look at the set; `entered()` says whether it was.
    struct FirstOnly {};
    FrameEntry(BrenvoHandle handle, FirstOnly) : handle_(handle), entered_(FrameSet::enter_first(handle)) {}
    FrameEntry(const FrameEntry&) = delete;
    FrameEntry& operator=(const FrameEntry&) = delete;
    ~FrameEntry() {
        if (entered_) FrameSet::leave(handle_);
    }

    bool entered() const noexcept { return entered_; }

private:
    BrenvoHandle handle_;
    bool entered_ = true;
};

// What the work of a stack-bound export is handed.
struct StackCall {
    StackCore* stack;  // the frame holds the reference for the whole call
    std::optional<std::uint64_t> now_ms;
    std::optional<Instant> now;  // set for exports that take now_ms
    // Runs after the epilogue, only when the work succeeded: for copying a text
    // into a caller's buffer, whose failure reaches the thread's last error but
    // not the ring or the log.
    std::function<Result<void, ApiError>()> after_epilogue;

    template <class S>
    S& as() const {
        return static_cast<S&>(*stack);
    }
};

enum class Epilogue : std::uint8_t {
    Full,          // ring entry and "api" line on failure, then log delivery
    DeliveryOnly,  // the poll, counters and settings: failures stay out of the ring and the log
};

struct StackFrameOptions {
    std::optional<std::uint64_t> now_ms;   // exports that take now_ms
    bool raise_clock_before_work = false;  // the poll raises last_now_ms once the clock check passes
    Epilogue epilogue = Epilogue::Full;
};

inline StackFrameOptions with_now(std::uint64_t now_ms) {
    StackFrameOptions options;
    options.now_ms = now_ms;
    return options;
}

namespace detail {

// The status-8 ending of a caught fault: no ring entry and no "api" line; the
// lines already queued are still delivered.
BrenvoStatus conclude_panic(std::exception_ptr fault, StackCore* stack) noexcept;

inline Result<void, ApiError> no_arguments() { return {}; }

// The refusals of steps 2 to 4, out of the way of the call that passes them.
BrenvoStatus conclude_literal(BrenvoStatus status, std::string_view text) noexcept;
BrenvoStatus conclude_handle_failure(const handle::HandleError& error) noexcept;

// A failure in step 5 or 6: the time stamp taken and the stack unlocked, then
// the epilogue and the thread's last error. Can throw as the epilogue can; the
// frame catches it.
BrenvoStatus finish_refused(StackCore& stack, StackLockGuard& guard, const ApiError& failure, Epilogue epilogue);

}  // namespace detail

// An export without a stack: its argument checks and work in `work`
// (returning Result<void, ApiError>), then the thread's last error cleared or set.
template <class Work>
BrenvoStatus run_query(Work&& work) noexcept {
    try {
        Result<void, ApiError> done = std::forward<Work>(work)();
        return last_error::conclude(done ? nullptr : &done.error());
    } catch (...) {
        return detail::conclude_panic(std::current_exception(), nullptr);
    }
}

// The rest of an export whose frame has already succeeded, and so already
// cleared the thread's last error (writing results into the caller's records):
// a failure sets the error as `run_query` would, success leaves it alone.
template <class Work>
BrenvoStatus run_after_frame(Work&& work) noexcept {
    try {
        Result<void, ApiError> done = std::forward<Work>(work)();
        if (!done) {
            return last_error::conclude(&done.error());
        }
        return BRENVO_STATUS_OK;
    } catch (...) {
        return detail::conclude_panic(std::current_exception(), nullptr);
    }
}

// A lookup that touches no thread-local state (name tables): `fallback` if the
// work throws.
template <class T, class Work>
T run_untracked(T fallback, Work&& work) noexcept {
    try {
        return std::forward<Work>(work)();
    } catch (...) {
        return fallback;
    }
}

// An export bound to a stack, in the fixed order:
//  1. `check_arguments()`: null pointers, records, texts (no stack touched);
//  2. the frame check and 3. the registry lookup (a pin on the stack's slot);
//  4. one try of the stack lock;
//  5. now_ms against the stack's clock, when the export takes it;
//  6. `work(call)`: decoding the object's handle, then the work itself;
//  7. last_now_ms raised on success; 8. the call's time stamp, then unlock;
//  9. the epilogue (stack::finish_api_call), then the stack's pin let go;
// 10. the thread's last error cleared or set, and the status returned.
// Failures in 1 to 4 reach only the thread's last error.
//
// The stack is held by a pin on its registry slot, not a counted reference: a
// brenvo_stack_destroy meanwhile makes the handle stale at once, and the stack
// is freed when this frame lets go. A successful call builds no error and
// touches the thread's last error only when it holds a text.
template <class Args, class Work>
BrenvoStatus run_stack_export(BrenvoHandle stack_handle, const StackFrameOptions& options, Args&& check_arguments,
                              Work&& work) noexcept {
    handle::StackPin pin;  // outside the try, so a caught fault still has the stack
    try {
        {
            Result<void, ApiError> checked = std::forward<Args>(check_arguments)();
            if (!checked) [[unlikely]] {
                return last_error::conclude(&checked.error());
            }
        }
        if (FrameSet::contains(stack_handle)) [[unlikely]] {
            return detail::conclude_literal(BRENVO_STATUS_BUSY, kInsideStackFrameText);
        }
        {
            auto pinned = handle::stack_registry().pin(stack_handle);
            if (!pinned) [[unlikely]] {
                return detail::conclude_handle_failure(pinned.error());
            }
            pin = std::move(*pinned);
        }
        StackCore& stack = *pin;
        StackCall call{&stack, options.now_ms, std::nullopt, {}};
        {
            StackLockGuard guard(stack.lock);
            if (!guard.owns_lock()) [[unlikely]] {
                pin.reset();
                return detail::conclude_literal(BRENVO_STATUS_BUSY, kStackBusyText);
            }
            if (options.now_ms) {
                call.now = stack::instant_if_current(stack, *options.now_ms);
                if (!call.now) [[unlikely]] {
                    return detail::finish_refused(stack, guard, stack::check_now_ms(stack, *options.now_ms).error(),
                                                  options.epilogue);
                }
                if (options.raise_clock_before_work) {
                    stack.last_now_ms = std::max(stack.last_now_ms, *options.now_ms);
                }
            }
            Result<void, ApiError> done = work(call);
            if (!done) [[unlikely]] {
                return detail::finish_refused(stack, guard, done.error(), options.epilogue);
            }
            if (options.now_ms) {
                stack.last_now_ms = std::max(stack.last_now_ms, *options.now_ms);
            }
        }
        stack::deliver_log(stack);
        if (call.after_epilogue) {
            Result<void, ApiError> after = call.after_epilogue();
            if (!after) {
                pin.reset();
                return last_error::conclude(&after.error());
            }
        }
        pin.reset();
        return last_error::conclude(nullptr);
    } catch (...) {
        return detail::conclude_panic(std::current_exception(), pin.get());
    }
}

template <class Work>
BrenvoStatus run_stack_export(BrenvoHandle stack_handle, const StackFrameOptions& options, Work&& work) noexcept {
    return run_stack_export(stack_handle, options, detail::no_arguments, std::forward<Work>(work));
}

}  // namespace brenvo::ffi

namespace brenvo::media {

// Whether this thread is inside the frame of `handle`.
bool inside_frame(BrenvoHandle handle) noexcept;

}  // namespace brenvo::media
