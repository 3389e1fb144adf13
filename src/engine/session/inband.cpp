/*
 * Carries a session's in-band settings into a media's analysers: apply_inband_settings stores the
 * mode and reconfigures, then goes through set_progress_detector, so the detector is built last.
 */
#include "engine/session/inband.h"

namespace brenvo::engine::session {

void set_progress_detector(call_media::CallMedia& media, const std::optional<call_media::ProgressConfig>& settings) {
    call_media::InbandAnalysers& in = media.inband;
    // Configures only when that has not happened yet, so changing the detector alone leaves
    // configured analysers as they are.
    if (!in.configured) call_media::configure_inband(media, call_media::codec_rate(media.codec), media.events_agreed);
    call_media::drain_progress_results(media);
    in.progress.reset();
    if (settings) in.progress = call_media::new_progress_detector(in, *settings);
}

void apply_inband_settings(call_media::CallMedia& media, const CallSession& session) {
    media.inband.mode = session.media_settings.digit_detection;
    call_media::configure_inband(media, call_media::codec_rate(media.codec), media.events_agreed);
    if (session.consent_tone) (void)call_media::apply_consent_tone(media, *session.consent_tone);
    if (session.progress) set_progress_detector(media, session.progress);
}

}  // namespace brenvo::engine::session
