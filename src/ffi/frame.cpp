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

bool FrameSet::contains(BrenvoHandle handle) noexcept {
    const ThreadFrames* f = frames();
    return f != nullptr && std::find(f->handles.begin(), f->handles.end(), handle) != f->handles.end();
}

bool FrameSet::empty() noexcept {
    const ThreadFrames* f = frames();
    return f == nullptr || f->handles.empty();
}

std::size_t FrameSet::size() noexcept {
    const ThreadFrames* f = frames();
    return f != nullptr ? f->handles.size() : 0;
}

void FrameSet::enter(BrenvoHandle handle) {
    if (ThreadFrames* f = frames()) {
        f->handles.push_back(handle);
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
        return;
    }
    for (auto it = h.rbegin(); it != h.rend(); ++it) {
        if (*it == handle) {
            h.erase(std::next(it).base());
            return;
        }
    }
}

namespace detail {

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
