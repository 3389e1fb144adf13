/*
 * Keeps, per thread, the handles whose frames the thread is inside, and holds the endings the
 * export wrappers fall into when a call is refused, fails or throws. The handles sit in a vector
 * in thread storage with depth_ as its inline count, so a change to one must be matched in the
 * other. The endings all close by storing the failure as the thread's last error.
 */
#include "ffi/frame.h"

#include <vector>

#include "base/thread_local.h"
#include "ffi/status.h"

namespace brenvo::ffi {
namespace {

struct ThreadFrames {
    std::vector<BrenvoHandle> handles;
};

ThreadFrames* frames() noexcept { return TeardownSafeThreadLocal<ThreadFrames>::get(); }

}  // namespace

bool FrameSet::contains_entered(BrenvoHandle handle) noexcept {
    const ThreadFrames* f = frames();
    return f != nullptr && std::find(f->handles.begin(), f->handles.end(), handle) != f->handles.end();
}

// The count goes up after the push, so an allocation that throws leaves both unchanged. Once the
// thread's storage is torn down neither moves.
void FrameSet::enter(BrenvoHandle handle) {
    if (ThreadFrames* f = frames()) {
        f->handles.push_back(handle);
        ++depth_;
    }
}

bool FrameSet::enter_first(BrenvoHandle handle) {
    ThreadFrames* f = frames();
    if (f == nullptr) {
        return true;  // torn down: nothing is kept, as enter keeps nothing
    }
    if (!f->handles.empty()) {
        return false;
    }
    f->handles.push_back(handle);
    ++depth_;
    return true;
}

void FrameSet::leave(BrenvoHandle handle) noexcept {
    ThreadFrames* f = frames();
    if (f == nullptr) {
        return;
    }
    auto& h = f->handles;
    if (!h.empty() && h.back() == handle) {
        h.pop_back();  // frames end in the reverse of their order: the usual case
        --depth_;
        return;
    }
    // Out of order, the last equal entry goes: with handles 5, 7, 5, 9, leaving 5 removes the
    // third and keeps the first.
    for (auto it = h.rbegin(); it != h.rend(); ++it) {
        if (*it == handle) {
            h.erase(std::next(it).base());
            --depth_;
            return;
        }
    }
}

namespace detail {

BrenvoStatus conclude_literal(BrenvoStatus status, std::string_view text) noexcept {
    const ApiError error = ApiError::literal(status, text);
    return last_error::conclude(&error);
}

BrenvoStatus conclude_handle_failure(const handle::HandleError& error) noexcept {
    // Building the error may throw, and this function is noexcept, so an escaping exception would
    // end the process.
    try {
        const ApiError api = handle::to_api_error(error);
        return last_error::conclude(&api);
    } catch (...) {
        return conclude_panic(std::current_exception(), nullptr);
    }
}

BrenvoStatus finish_refused(StackCore& stack, StackLockGuard& guard, const ApiError& failure, Epilogue epilogue) {
    // Both are taken under the lock, as another thread may move the stack's clock once it is
    // released; the epilogue then runs unlocked.
    const std::uint64_t last_now_ms = stack.last_now_ms;
    const Instant stamp = stack::time_stamp(stack, last_now_ms);
    guard.unlock();
    switch (epilogue) {
        case Epilogue::Full:
            stack::finish_api_call(stack, &failure, last_now_ms, stamp);
            break;
        case Epilogue::DeliveryOnly:
            stack::deliver_log(stack);
            break;
    }
    return last_error::conclude(&failure);
}

BrenvoStatus conclude_panic(std::exception_ptr fault, StackCore* stack) noexcept {
    if (stack != nullptr && stack->log) {
        try {
            diag::deliver_log_lines(*stack->log);
        } catch (...) {
            // A throwing log callback must not turn one fault into two.
        }
    }
    try {
        const ApiError error = status::from_panic(fault);
        return last_error::conclude(&error);
    } catch (...) {
        // Reached when turning the fault into an error itself throws; a literal needs no owned
        // text.
        const ApiError error = ApiError::literal(BRENVO_STATUS_PANIC, status::kPanicWithoutText);
        return last_error::conclude(&error);
    }
}

}  // namespace detail
}  // namespace brenvo::ffi

namespace brenvo::media {

bool inside_frame(BrenvoHandle handle) noexcept {
    return ffi::FrameSet::contains(handle);
}

}  // namespace brenvo::media
