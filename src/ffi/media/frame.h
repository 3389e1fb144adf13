#pragma once
// The frame every brenvo_media_ export runs in: the handle resolved through the
// process's call-media registry, re-entry refused, the media entered and
// locked, now_ms turned into an instant with the entry's clock origin, the work,
// then everything undone in reverse and the thread's last error set. Media
// exports never take a stack's lock.

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "base/time.h"
#include "brenvo.h"
#include "engine/call_media/call_media.h"
#include "engine/call_media/frame_guard.h"
#include "ffi/error.h"
#include "ffi/frame.h"
#include "ffi/media/entry.h"
#include "ffi/stack_core.h"

namespace brenvo::media {

inline constexpr std::string_view kInsideMediaFrameText =
    "this thread is inside a frame of a call's media (a processor, or a local conference's tick), and a media entry "
    "point called from there could wait on a frame that is waiting on this one; call it once the frame has returned";
inline constexpr std::string_view kMediaEndedText =
    "this call's media has ended: the call is over or its stack was destroyed, and all that is left to do with the "
    "handle is release it";
inline constexpr std::string_view kAlreadyInsideText =
    "this thread is already inside this call's media, further down its own call stack";
inline constexpr std::string_view kDeviceModeText =
    "this stack runs its audio in device mode, where the audio engine and not the application takes the call's "
    "frames";

struct MediaFrameOptions {
    std::optional<std::uint64_t> now_ms;  // exports that take now_ms
    bool refuse_device_mode = false;      // brenvo_media_set_app_rate only
};

inline MediaFrameOptions media_now(std::uint64_t now_ms) {
    MediaFrameOptions options;
    options.now_ms = now_ms;
    return options;
}

// What the work of a media export is handed: the locked media and the instant
// (the entry's clock origin when the export takes no now_ms).
struct MediaCall {
    call_media::CallMedia& media;
    Instant now;
};

// The entry a handle names, with one more reference (frame step 2).
Result<std::shared_ptr<ffi::CallMediaEntry>, ffi::ApiError> lookup_entry(BrenvoHandle handle);

// Frame step 2 as one export takes it: the entry's members read under the
// registry's lock, and with `with_media` a reference to its media taken there
// too (step 5's, null when the engine has let the media go), so no reference to
// the entry itself is counted up and down. Without `with_media` the media is
// left alone: a thread inside a frame is refused at step 3 and never needs it.
struct ResolvedEntry {
    BrenvoHandle stack = BRENVO_HANDLE_NONE;
    Instant clock_origin;
    bool device_mode = false;
    std::shared_ptr<call_media::CallMedia> media;
};
Result<ResolvedEntry, ffi::ApiError> resolve_entry(BrenvoHandle handle, bool with_media);

// A media entered into this thread's media frame guard for as long as this lives.
class MediaGuard {
public:
    MediaGuard() = default;
    MediaGuard(const MediaGuard&) = delete;
    MediaGuard& operator=(const MediaGuard&) = delete;
    ~MediaGuard() {
        if (media_ != nullptr) call_media::leave_frame(media_);
    }
    // False when this thread is already inside that media's frame.
    bool enter(const call_media::CallMedia* media) {
        if (!call_media::enter_frame(media)) return false;
        media_ = media;
        return true;
    }

private:
    const call_media::CallMedia* media_ = nullptr;
};

// One media taken through frame steps 5 to 8; its members are undone in the
// reverse of their order here (lock, guard, reference).
struct EnteredMedia {
    std::shared_ptr<call_media::CallMedia> media;
    MediaGuard guard;
    std::unique_lock<std::mutex> lock;
};

// Steps 5 to 8 for one entry, into `out` (which undoes whatever was done when it goes).
Result<void, ffi::ApiError> enter_media(const ffi::CallMediaEntry& entry, EnteredMedia& out);
// Steps 6 to 8 for the media step 5 already put in `out.media` (null: ended).
Result<void, ffi::ApiError> enter_resolved_media(EnteredMedia& out);

inline Result<void, ffi::ApiError> nothing_after() { return {}; }

// The frame, in its fixed order:
//  1. `check_arguments()` (nothing of the registry or the media touched);
//  2. the handle looked up; 3. refused inside any frame; 4. the stack handle
//     onto the FrameSet; 5. the media resolved; 6. the media frame guard;
//  7. the media lock, waited for; 8. the ended check; 9. device mode, for
//     the export that refuses it; 10. now_ms into an instant;
// 11. `work(MediaCall&)`; 12. unlock, leave the guard, drop the media, leave
//     the FrameSet, drop the entry; 13. `after()`, on success only, writes
//     the caller's results; 14. the thread's last error cleared or set.
template <class Args, class Work, class After>
BrenvoStatus run_media_export(BrenvoHandle handle, const MediaFrameOptions& options, Args&& check_arguments,
                              Work&& work, After&& after) noexcept {
    try {
        std::optional<ffi::ApiError> failure;
        {
            Result<void, ffi::ApiError> checked = std::forward<Args>(check_arguments)();
            if (!checked) return ffi::last_error::conclude(&checked.error());
        }
        {
            auto found = resolve_entry(handle, ffi::FrameSet::empty());
            if (!found) return ffi::last_error::conclude(&found.error());
            ResolvedEntry& entry = *found;
            const ffi::FrameEntry frame(entry.stack, ffi::FrameEntry::FirstOnly{});
            if (!frame.entered()) {
                const ffi::ApiError busy = ffi::ApiError::literal(BRENVO_STATUS_BUSY, kInsideMediaFrameText);
                return ffi::last_error::conclude(&busy);
            }
            EnteredMedia entered;
            entered.media = std::move(entry.media);
            if (auto done = enter_resolved_media(entered); !done) {
                failure.emplace(std::move(done.error()));
            } else if (options.refuse_device_mode && entry.device_mode) {
                failure.emplace(ffi::ApiError::literal(BRENVO_STATUS_WRONG_STATE, kDeviceModeText));
            } else {
                Instant now = entry.clock_origin;
                if (options.now_ms) {
                    auto instant = stack::instant_after(entry.clock_origin, *options.now_ms);
                    if (!instant) {
                        failure.emplace(std::move(instant.error()));
                    } else {
                        now = *instant;
                    }
                }
                if (!failure) {
                    MediaCall call{*entered.media, now};
                    Result<void, ffi::ApiError> done = work(call);
                    if (!done) failure.emplace(std::move(done.error()));
                }
            }
        }
        if (!failure) {
            Result<void, ffi::ApiError> written = std::forward<After>(after)();
            if (!written) failure.emplace(std::move(written.error()));
        }
        return ffi::last_error::conclude(failure ? &*failure : nullptr);
    } catch (...) {
        return ffi::detail::conclude_panic(std::current_exception(), nullptr);
    }
}

template <class Args, class Work>
BrenvoStatus run_media_export(BrenvoHandle handle, const MediaFrameOptions& options, Args&& check_arguments,
                              Work&& work) noexcept {
    return run_media_export(handle, options, std::forward<Args>(check_arguments), std::forward<Work>(work),
                            nothing_after);
}

}  // namespace brenvo::media
