#include "engine/session/inband.h"

namespace brenvo::engine::session {

void set_progress_detector(call_media::CallMedia& media, const std::optional<call_media::ProgressConfig>& settings) {
    call_media::InbandAnalysers& in = media.inband;
    if (!in.configured) call_media::configure_inband(media, call_media::codec_rate(media.codec), media.events_agreed);
    in.progress.reset();
    if (settings) in.progress = call_media::new_progress_detector(in, *settings);
}

void mark_answer_instant(call_media::CallMedia& media) {
    call_media::InbandAnalysers& in = media.inband;
    if (!in.progress) return;
    call_media::ProgressDetector& d = *in.progress;
    if (d.config.answering_machine) {
        d.amd = media::amd::new_detector(in.rate == 16000, *d.config.answering_machine);
        d.verdict_given = false;
        d.started = in.consumed;
    } else {
        d.amd.reset();
    }
}

void apply_inband_settings(call_media::CallMedia& media, const CallSession& session) {
    media.inband.mode = session.media_settings.digit_detection;
    call_media::configure_inband(media, call_media::codec_rate(media.codec), media.events_agreed);
    if (session.consent_tone) (void)call_media::apply_consent_tone(media, *session.consent_tone);
    if (session.progress) set_progress_detector(media, session.progress);
}

}  // namespace brenvo::engine::session
