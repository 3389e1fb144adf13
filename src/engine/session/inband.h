#pragma once
// The call's in-band settings kept in its session, handed to its media.

#include <optional>

#include "engine/call_media/call_media.h"
#include "engine/session/call_session.h"

namespace brenvo::engine::session {

// Installs the call-progress detector built from the settings, or removes it
// with none; a detector already there is dropped once the results still waiting
// in its delay line are reported. The media is locked by the caller.
void set_progress_detector(call_media::CallMedia& media, const std::optional<call_media::ProgressConfig>& settings);

// Media just built (or rebuilt) takes the session's detection mode, consent
// tone and progress detection, at the rate it decodes at. The media is locked
// by the caller.
void apply_inband_settings(call_media::CallMedia& media, const CallSession& session);

}  // namespace brenvo::engine::session
