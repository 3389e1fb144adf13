#pragma once
// A three-way talk between the local user and two calls, one frame at a time,
// without a conference: both calls played out, the local user hears their sum,
// and each call is sent the local user with the other call, all at half level.

#include <cstdint>
#include <optional>
#include <span>

#include "base/result.h"
#include "base/time.h"
#include "engine/call_media/call_media.h"
#include "engine/error.h"

namespace brenvo::engine::session {

using PairSend = Result<std::optional<call_media::MediaDatagram>, CallMediaError>;

// What each call's send made of the tick: a packet, nothing to send, or its error.
// Both calls are always sent, so a failure of one never costs the other's packet.
struct PairOutcomes {
    PairSend first;
    PairSend second;
};

// Both media locked by the caller, their frames (`mic`, `local` and each call's
// codec frame) already found equal. `local` is written whatever the sends do.
PairOutcomes mix_pair(call_media::CallMedia& first, call_media::CallMedia& second, std::span<const std::int16_t> mic,
                      std::span<std::int16_t> local, Instant now);

}  // namespace brenvo::engine::session
