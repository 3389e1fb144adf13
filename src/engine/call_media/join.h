#pragma once
// Joining two calls' media so that each party hears the other, and undoing it.
// Both media are locked together through lock_pair, in the one order of media
// identity, so a join can never wait on a pair that a mix or another join holds
// the other way round.

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "engine/call_media/call_media.h"

namespace brenvo::engine {
struct Engine;
}

namespace brenvo::call_media {

enum class JoinError : std::uint8_t { SameCall, AlreadyJoined, NoSuchCall, Unmixable, NotJoined, Busy };

std::string_view message(JoinError error) noexcept;

// Records each call as joined to the other, in the engine's register both
// ways and in each media (read by the frame paths); both need running media
// that decodes at one rate and cuts frames of one length. Under the stack's lock.
Result<void, JoinError> join(engine::Engine& engine, std::uint32_t first, std::uint32_t second);
// Undoes the join of `call` on both sides; the partner's call id.
Result<std::uint32_t, JoinError> leave(engine::Engine& engine, std::uint32_t call);
// A call of a pair ended: its partner leaves the pair and gets Unjoined.
// Nothing when the call was not joined.
void drop_join_of_ended(engine::Engine& engine, std::uint32_t call);

}  // namespace brenvo::call_media

namespace brenvo::engine {

// The call the given one is joined with in a pair, or none.
std::optional<std::uint32_t> joined_partner(const Engine& engine, std::uint32_t call);

}  // namespace brenvo::engine
