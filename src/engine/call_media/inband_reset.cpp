// The in-band analysers let go when a call's media ends.
#include "engine/call_media/inband_reset.h"

namespace brenvo::call_media {

void reset_inband(CallMedia& media) {
    InbandAnalysers& in = media.inband;
    in.dtmf.reset();
    in.progress.reset();
    in.recent_events.clear();
    in.pending.clear();
    in.resampler.reset();
    in.analysed.clear();
    in.analysed.shrink_to_fit();
    in.beep_frame.clear();
    in.beep_frame.shrink_to_fit();
    in.consumed = 0;
    in.configured = false;
}

}  // namespace brenvo::call_media
