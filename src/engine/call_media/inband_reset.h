#pragma once
// The in-band analysers let go when a call's media ends.

#include "engine/call_media/call_media.h"

namespace brenvo::call_media {

// Drops the analysers and what they found but did not report; the detection mode stays.
void reset_inband(CallMedia& media);

}  // namespace brenvo::call_media
