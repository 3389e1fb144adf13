#pragma once
// The engine's side of a call's in-band controls: each setting is kept in the
// call's session, so media built later starts with it, and applied at once to
// the media when it runs. Called under the stack's lock from outside any media
// frame; each takes the one media lock it needs and releases it.

#include <cstdint>
#include <optional>

#include "base/result.h"
#include "engine/call_media/call_media.h"

namespace brenvo::engine {
struct Engine;
}

namespace brenvo::call_media {

// Settings that are on are checked first; a refusal stores nothing.
Result<void, CallMediaError> start_consent_tone(engine::Engine& engine, std::uint32_t call_id,
                                                const ConsentToneSettings& settings);
// 0 never, 1 only without telephone events, 2 always.
Result<void, CallMediaError> dtmf_detection(engine::Engine& engine, std::uint32_t call_id, std::uint8_t mode);
// None stops listening.
Result<void, CallMediaError> detect_progress(engine::Engine& engine, std::uint32_t call_id,
                                             const std::optional<ProgressConfig>& config);

}  // namespace brenvo::call_media
