#pragma once
// The call's in-band settings kept in its session, handed to its media.

#include <optional>

#include "engine/call_media/call_media.h"
#include "engine/session/call_session.h"

namespace brenvo::engine::session {

// Installs the call-progress detector built from the settings, or removes it
// with none; a detector already there is dropped with its results. The media is
// locked by the caller.
void set_progress_detector(call_media::CallMedia& media, const std::optional<call_media::ProgressConfig>& settings);

// The far end answered a call placed here (its dialog is confirmed once): the
// progress detector starts its answering-machine verdict afresh from this
// moment, or drops it when it makes none. The media is locked by the caller.
void mark_answer_instant(call_media::CallMedia& media);

// Media just built (or rebuilt) takes the session's detection mode, consent
// tone and progress detection, at the rate it decodes at. The media is locked
// by the caller.
void apply_inband_settings(call_media::CallMedia& media, const CallSession& session);

}  // namespace brenvo::engine::session
