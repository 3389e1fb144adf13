// Taking the application's processor off a call's media and resetting it; the
// slot itself is built by attach_processor.
#include <algorithm>

#include "engine/call_media/call_media.h"

namespace brenvo::call_media {

bool detach_processor(CallMedia& media) noexcept {
    const bool attached = media.processor && media.processor->processor;
    media.processor.reset();
    return attached;
}

bool reset_processor(CallMedia& media) {
    if (!media.processor || !media.processor->processor) return false;
    ProcessorSlot& slot = *media.processor;
    slot.processor->reset();
    // The processor may have been detached or replaced from inside its own reset;
    // the history cleared is then that of whatever slot is in place.
    if (!media.processor) return true;
    std::fill(media.processor->ring.begin(), media.processor->ring.end(), std::int16_t{0});
    media.processor->write_index = 0;
    media.processor->written = 0;
    return true;
}

}  // namespace brenvo::call_media
