#pragma once
// Joining two calls' media so that each party hears the other, and undoing it.
// Both media are locked together through lock_pair, in the one order of media
// identity, so a join can never wait on a pair that a mix or another join holds
// the other way round.

#include <cstdint>
#include <map>
#include <string_view>

#include "base/result.h"
#include "engine/call_media/call_media.h"

namespace brenvo::call_media {

enum class JoinError : std::uint8_t { SameCall, AlreadyJoined, NoSuchCall, Unmixable, NotJoined, Busy };

std::string_view message(JoinError error) noexcept;

using MediaCalls = std::map<std::uint32_t, SharedCallMedia>;

// Records each call as joined to the other; both need running media that
// decodes at one rate and cuts frames of one length.
Result<void, JoinError> join(const MediaCalls& calls, std::uint32_t first, std::uint32_t second);
// Undoes the join of `call` on both sides.
Result<void, JoinError> leave(const MediaCalls& calls, std::uint32_t call);

}  // namespace brenvo::call_media
