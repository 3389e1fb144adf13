/*
 * Every setter here follows the same path: find the call's session, store the setting there, then
 * look for running media and pass the same value on under its mutex. A missing session is an
 * error, while missing media is not, because media built later reads the stored value. The two
 * lookups use separate maps, so a call can have one entry without the other.
 */
#include "engine/call_media/detect.h"

#include <mutex>

#include "engine/engine.h"
#include "engine/session/inband.h"

namespace brenvo::call_media {
namespace {

// Points at the map's own entry, so a write through it is what stays stored. Do not keep the
// pointer past a removal of the call.
engine::session::CallSession* session_of(engine::Engine& engine, std::uint32_t call_id) {
    auto it = engine.media_sessions.calls.find(call_id);
    return it == engine.media_sessions.calls.end() ? nullptr : &it->second;
}

SharedCallMedia running_media(engine::Engine& engine, std::uint32_t call_id) {
    auto it = engine.calls.find(call_id);
    return it == engine.calls.end() ? nullptr : it->second;
}

}  // namespace

Result<void, CallMediaError> start_consent_tone(engine::Engine& engine, std::uint32_t call_id,
                                                const ConsentToneSettings& settings) {
    if (auto checked = check_consent_tone(settings); !checked) return checked;
    engine::session::CallSession* s = session_of(engine, call_id);
    if (s == nullptr) return fail(CallMediaError{CallMediaError::NoSuchCall{}});
    s->consent_tone = settings;
    // The handle is declared outside the guard's scope, so the mutex is unlocked before the handle
    // is dropped.
    if (SharedCallMedia media = running_media(engine, call_id)) {
        std::lock_guard<std::mutex> guard(media->mutex);
        return apply_consent_tone(*media, settings);
    }
    return {};
}

Result<void, CallMediaError> dtmf_detection(engine::Engine& engine, std::uint32_t call_id, std::uint8_t mode) {
    engine::session::CallSession* s = session_of(engine, call_id);
    if (s == nullptr) return fail(CallMediaError{CallMediaError::NoSuchCall{}});
    s->media_settings.digit_detection = mode;
    if (SharedCallMedia media = running_media(engine, call_id)) {
        std::lock_guard<std::mutex> guard(media->mutex);
        set_dtmf_mode(*media, mode);
    }
    return {};
}

Result<void, CallMediaError> detect_progress(engine::Engine& engine, std::uint32_t call_id,
                                             const std::optional<ProgressConfig>& config) {
    engine::session::CallSession* s = session_of(engine, call_id);
    if (s == nullptr) return fail(CallMediaError{CallMediaError::NoSuchCall{}});
    // An empty config is stored too, which clears an earlier one.
    s->progress = config;
    if (SharedCallMedia media = running_media(engine, call_id)) {
        std::lock_guard<std::mutex> guard(media->mutex);
        engine::session::set_progress_detector(*media, config);
    }
    return {};
}

}  // namespace brenvo::call_media
