/*
 * Keeps a per-thread list of the media a thread is inside and ties it to each media's mutex.
 * Taking a media enters its frame first, then locks it, then checks that it has not ended; a
 * failure undoes the steps already done. The resulting handle unlocks and leaves the frame when
 * destroyed. Whether a lock is waited for or tried depends on the list being empty beforehand, and
 * pairs are locked in pointer order.
 */
#include "engine/call_media/frame_guard.h"

#include <functional>

#include <algorithm>
#include <vector>

#include "base/thread_local.h"

namespace brenvo::call_media {
namespace {

using FrameList = std::vector<const void*>;

FrameList* frames() { return TeardownSafeThreadLocal<FrameList>::get(); }

}  // namespace

// False also when the thread's list cannot be had, which take() then reports as Reentered.
bool enter_frame(const void* media) {
    FrameList* list = frames();
    if (!list) return false;
    if (std::find(list->begin(), list->end(), media) != list->end()) return false;
    list->push_back(media);
    return true;
}

// Fills the gap with the last entry, so order is not kept: leaving A in [A, B, C] gives [C, B].
// Lookups need membership and count alone.
void leave_frame(const void* media) {
    FrameList* list = frames();
    if (!list) return;
    for (auto it = list->rbegin(); it != list->rend(); ++it) {
        if (*it == media) {
            *it = list->back();
            list->pop_back();
            return;
        }
    }
}

std::size_t frames_entered() {
    FrameList* list = frames();
    return list ? list->size() : 0;
}

LockedMedia::LockedMedia(SharedCallMedia media, std::unique_lock<std::mutex> lock) noexcept
    : media_(std::move(media)), lock_(std::move(lock)) {}

// A moved-from handle has a null media_ and undoes nothing.
LockedMedia::~LockedMedia() {
    if (!media_) return;
    if (lock_.owns_lock()) lock_.unlock();
    leave_frame(media_.get());
}

namespace {

// Enters the media's frame and takes its lock, waiting for it or only trying it.
Result<LockedMedia, LockRefusal> take(const SharedCallMedia& media, bool wait) {
    // Comes before the lock, because locking a std::mutex this thread already holds is undefined.
    if (!enter_frame(media.get())) return fail(LockRefusal::Reentered);
    std::unique_lock<std::mutex> lock(media->mutex, std::defer_lock);
    if (!wait) {
        if (!lock.try_lock()) {
            leave_frame(media.get());
            return fail(LockRefusal::Busy);
        }
    } else {
        lock.lock();
    }
    // The flag is read under the mutex, after any wait, since the media may end meanwhile.
    if (media->ended) {
        lock.unlock();
        leave_frame(media.get());
        return fail(LockRefusal::Ended);
    }
    return LockedMedia(media, std::move(lock));
}

}  // namespace

Result<LockedMedia, LockRefusal> lock_media(const SharedCallMedia& media) {
    return take(media, frames_entered() == 0);
}

// std::less gives a total order even for pointers to unrelated objects, which the built-in < does
// not promise.
bool locks_before(const CallMedia* a, const CallMedia* b) noexcept { return std::less<const CallMedia*>{}(a, b); }

Result<LockedPair, LockRefusal> lock_pair(const SharedCallMedia& first, const SharedCallMedia& second) {
    // Decided before the first take, which itself enters a frame: asked afterwards, the count
    // would be at least 1 and the second lock would only be tried.
    const bool wait = frames_entered() == 0;
    const bool swapped = locks_before(second.get(), first.get());
    const SharedCallMedia& early = swapped ? second : first;
    const SharedCallMedia& late = swapped ? first : second;
    auto one = take(early, wait);
    if (!one) return fail(one.error());
    // Waiting here is safe: every thread that holds two media took the earlier one first.
    auto two = take(late, wait);
    // Returning destroys `one`, which releases the earlier media.
    if (!two) return fail(two.error());
    // Puts the handles back in the caller's order, whichever was locked first.
    if (swapped) return LockedPair{std::move(*two), std::move(*one)};
    return LockedPair{std::move(*one), std::move(*two)};
}

}  // namespace brenvo::call_media

namespace brenvo::engine::session {

std::optional<call_media::LockedMedia> lock_for_call(const std::map<std::uint32_t, call_media::SharedCallMedia>& calls,
                                                     std::uint32_t call_id) {
    const auto it = calls.find(call_id);
    if (it == calls.end()) return std::nullopt;
    auto locked = call_media::lock_media(it->second);
    if (!locked) return std::nullopt;
    return std::optional<call_media::LockedMedia>(std::move(*locked));
}

}  // namespace brenvo::engine::session
