#pragma once
// The steps a call export runs when this stack writes the call's description
// and runs its media: the call's overrides over the settings it starts from,
// the media socket's fit in the stack's RTP range, the set-up records the
// session left, and the stack's bookkeeping of the calls whose media it runs.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/ip.h"
#include "base/result.h"
#include "base/time.h"
#include "engine/session/codec_config.h"
#include "engine/session/create.h"
#include "ffi/error.h"
#include "ffi/stack/call_config.h"
#include "ffi/stack/stack.h"

namespace brenvo::ffi::call_export {

// The call's own choices over `start` (the account's settings, or a pending
// call's), with the account's SRTP policy as the floor: none when the call
// names nothing; status 18 for a call asking less than a mandatory floor.
Result<std::optional<engine::session::CodecConfig>, ApiError> call_overrides(
    const engine::session::CodecConfig& start, std::optional<engine::session::SrtpMode> floor,
    const stack::CallMediaToggles& toggles, const std::optional<std::vector<std::string>>& codecs);

// The account's own SRTP policy, when it set one.
std::optional<engine::session::SrtpMode> account_srtp(const stack::Stack& stack, std::uint32_t account);

// The media socket's readiness before a call's media is made on it: with an
// RTP port range on the stack, the port must be one it hands out (even, at or
// above the range's first even port, below its end); and, on a stack with NAT traversal, status 9 while the
// socket's mapping, TURN stream or relay is still on its way. The public
// mapping and the allocated relay the stack holds for the socket go into
// `policy`; true when either did, so the session must be made from the policy.
// A refusal takes nothing.
Result<bool, ApiError> take_nat_readiness(stack::Stack& stack, const SocketAddress& media,
                                          engine::session::MediaPolicy& policy);

// Once a call's media session is made on `media`, the stack's NAT state stops
// probing the socket for itself (the call took its mapping and relay).
void hand_over_media_socket(stack::Stack& stack, const SocketAddress& media, Instant now);

// Right after a call's session set-up: every relay the set-up gave back is the
// stack's again (nat::take_back_relays).
void drain_setup_records(stack::Stack& stack, Instant now);

// The call's media is this stack's from now on.
void remember_media_call(stack::Stack& stack, std::uint32_t call);
// The call's identity, when the call logic can read one, replaces any kept.
void remember_call_identity(stack::Stack& stack, std::uint32_t call);

}  // namespace brenvo::ffi::call_export
