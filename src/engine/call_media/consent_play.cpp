// The consent beep this end hears: mixed into the far end's audio after the
// recording took it, so the recording keeps the far end without the beep.
#include "engine/call_media/call_media.h"
#include "media/mix.h"

namespace brenvo::call_media {

void add_local_beep(CallMedia& media, std::span<std::int16_t> frame) {
    ConsentBeeps& c = media.consent;
    if (!c.local || frame.empty()) return;
    std::vector<std::int16_t>& buffer = media.inband.beep_frame;
    buffer.resize(frame.size());  // the frame's length is fixed: no allocation after the first
    media::dsp::tone_render(*c.local, buffer);
    (void)media::dsp::mix_saturating(frame, buffer);
}

}  // namespace brenvo::call_media
