#pragma once
// The engine's register of joined pairs: two calls of one stack mixed with the
// local user frame by frame (brenvo_media_mix), without a local conference.

#include <cstdint>

#include "base/result.h"
#include "engine/engine.h"

namespace brenvo::call_media {

// Enters a and b as partners in both directions. Each media is locked on its own
// to read its rate and frame length, never both at once, so two joins naming the
// same calls in opposite order cannot wait on each other.
Result<void, CallMediaError> join(engine::Engine& engine, std::uint32_t a, std::uint32_t b);
// Removes the call's pair in both directions; the partner's call id.
Result<std::uint32_t, CallMediaError> leave(engine::Engine& engine, std::uint32_t call);

}  // namespace brenvo::call_media
