#include "ffi/media/frame.h"

#include "ffi/handle.h"
#include "ffi/status.h"

namespace brenvo::media {

Result<std::shared_ptr<ffi::CallMediaEntry>, ffi::ApiError> lookup_entry(BrenvoHandle handle) {
    auto found = handle::call_media_registry().lookup(handle);
    if (!found) return fail(handle::to_api_error(found.error()));
    return std::move(*found);
}

Result<ResolvedEntry, ffi::ApiError> resolve_entry(BrenvoHandle handle, bool with_media) {
    auto found = handle::call_media_registry().visit(handle, [&](const ffi::CallMediaEntry& entry) {
        return ResolvedEntry{entry.stack, entry.clock_origin, entry.device_mode,
                             with_media ? entry.media.lock() : nullptr};
    });
    if (!found) return fail(handle::to_api_error(found.error()));
    return std::move(*found);
}

Result<void, ffi::ApiError> enter_media(const ffi::CallMediaEntry& entry, EnteredMedia& out) {
    out.media = entry.media.lock();
    return enter_resolved_media(out);
}

Result<void, ffi::ApiError> enter_resolved_media(EnteredMedia& out) {
    if (!out.media) return fail(ffi::ApiError::literal(BRENVO_STATUS_WRONG_STATE, kMediaEndedText));
    if (!out.guard.enter(out.media.get())) {
        return fail(ffi::ApiError::literal(BRENVO_STATUS_BUSY, kAlreadyInsideText));
    }
    // Waited for: media exports on one media run one after another, never "busy".
    out.lock = std::unique_lock<std::mutex>(out.media->mutex);
    if (out.media->ended) return fail(ffi::ApiError::literal(BRENVO_STATUS_WRONG_STATE, kMediaEndedText));
    return {};
}

Result<BrenvoHandle, ffi::ApiError> mint_call_media(ffi::CallMediaEntry entry, std::uint8_t tag) {
    auto handle = handle::call_media_registry().insert(std::make_shared<ffi::CallMediaEntry>(std::move(entry)), tag);
    if (!handle) return fail(handle::exhausted(handle::kNoRoomForMedia));
    return *handle;
}

}  // namespace brenvo::media

using brenvo::Result;
using brenvo::ffi::ApiError;

// Registry only: the media is neither resolved nor locked, so release works from
// any thread, inside a processor callback, and on media that has ended.
extern "C" BRENVO_API BrenvoStatus brenvo_media_release(BrenvoHandle media) {
    return brenvo::ffi::run_query([&]() -> Result<void, ApiError> {
        std::shared_ptr<brenvo::ffi::CallMediaEntry> taken;
        {
            auto removed = brenvo::handle::call_media_registry().remove(media);
            if (!removed) return brenvo::fail(brenvo::handle::to_api_error(removed.error()));
            taken = std::move(*removed);
        }
        taken.reset();  // after the registry's lock; the entry goes with the last export holding it
        return {};
    });
}
