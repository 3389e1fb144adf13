#pragma once
// One stream's encryption report as the C interface shows it, for the
// encryption exports and for the media events that carry it.

#include "brenvo.h"
#include "engine/call_media/call_media.h"

namespace brenvo::media {

brenvo_stream_encryption_t encryption_record(const call_media::StreamEncryption& e);

}  // namespace brenvo::media
