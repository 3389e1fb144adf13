#pragma once
// The per-thread list of media frames a thread is inside, and taking a media's lock
// through it. A thread already inside some media's frame only tries another media's
// lock: two callbacks that each wait for the other's media would otherwise deadlock.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "engine/call_media/call_media.h"

namespace brenvo::call_media {

// False when this thread is already inside that media's frame.
bool enter_frame(const void* media);
void leave_frame(const void* media);
// How many frames this thread is inside.
std::size_t frames_entered();

enum class LockRefusal : std::uint8_t { Reentered, Busy, Ended };

// The media locked with this thread inside its frame; both are undone on destruction.
class LockedMedia {
public:
    LockedMedia(SharedCallMedia media, std::unique_lock<std::mutex> lock) noexcept;
    LockedMedia(LockedMedia&&) noexcept = default;
    LockedMedia& operator=(LockedMedia&&) = delete;
    LockedMedia(const LockedMedia&) = delete;
    LockedMedia& operator=(const LockedMedia&) = delete;
    ~LockedMedia();

    CallMedia& operator*() const noexcept { return *media_; }
    CallMedia* operator->() const noexcept { return media_.get(); }

private:
    SharedCallMedia media_;
    std::unique_lock<std::mutex> lock_;
};

// Enters the frame and takes the lock: waiting for it from outside any frame, only
// trying it from inside another media's frame (Busy). An ended media is refused.
Result<LockedMedia, LockRefusal> lock_media(const SharedCallMedia& media);

// The one order in which any two media are locked together: by their identity
// (the media object itself), whatever handles or calls name them and in
// whichever order. True when `a` is locked before `b`.
bool locks_before(const CallMedia* a, const CallMedia* b) noexcept;

// Two media locked together, in that order; `first` and `second` are the
// media as the caller named them. From outside any frame both locks are
// waited for; from inside another media's frame both are only tried (Busy).
struct LockedPair {
    LockedMedia first;
    LockedMedia second;
};
Result<LockedPair, LockRefusal> lock_pair(const SharedCallMedia& first, const SharedCallMedia& second);

}  // namespace brenvo::call_media

namespace brenvo::engine::session {

// The call's media, locked, for a C interface export; none when the call has no
// media, the thread is inside its frame or cannot wait for it, or the media ended.
std::optional<call_media::LockedMedia> lock_for_call(const std::map<std::uint32_t, call_media::SharedCallMedia>& calls,
                                                     std::uint32_t call_id);

}  // namespace brenvo::engine::session
