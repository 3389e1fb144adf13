#pragma once
// What a call-media handle names: the call's media as the engine holds it, seen
// from any thread without the stack. One entry per handle; several handles may
// name one media.

#include <cstdint>
#include <memory>

#include "base/result.h"
#include "base/time.h"
#include "brenvo.h"
#include "engine/call_media/call_media.h"
#include "ffi/error.h"

namespace brenvo::ffi {

// Never changed after minting, so exports read it without a lock.
struct CallMediaEntry {
    BrenvoHandle stack = BRENVO_HANDLE_NONE;  // pushed onto the thread's FrameSet while an export works
    Instant clock_origin;                     // what now_ms 0 stands for, copied from the stack
    std::weak_ptr<call_media::CallMedia> media;  // the engine owns the media
    bool device_mode = false;                 // the stack's audio engine takes the call's frames
};

}  // namespace brenvo::ffi

namespace brenvo::media {

// Puts `entry` into the process's call-media registry under the minting stack's
// tag; status 7 "no room for another media handle" when the registry is full.
// Never called with a stack's lock held.
Result<BrenvoHandle, ffi::ApiError> mint_call_media(ffi::CallMediaEntry entry, std::uint8_t tag);

}  // namespace brenvo::media
