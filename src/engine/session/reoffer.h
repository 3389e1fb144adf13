#pragma once
// This end's re-offers on a call that already has an agreed description: an
// ICE restart, a new codec order that keeps payload numbers stable, and a new
// local address for a call without ICE. Each works on a copy of the last local
// description and records what the answer must confirm only once the call
// logic has taken the offer.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/ip.h"
#include "base/result.h"
#include "base/time.h"
#include "engine/error.h"
#include "engine/session/call_ops.h"

namespace brenvo::engine {
struct Engine;
}

namespace brenvo::engine::session {

Result<void, CallMediaError> restart_ice(Engine& engine, CallOperations& calls, std::uint32_t call_id, Instant now);
Result<void, CallMediaError> change_codecs(Engine& engine, CallOperations& calls, std::uint32_t call_id,
                                           std::span<const std::string> codec_names, Instant now);
Result<void, CallMediaError> readdress(Engine& engine, CallOperations& calls, std::uint32_t call_id,
                                       const std::optional<SocketAddress>& media_address,
                                       const std::optional<SocketAddress>& advertised, Instant now);

}  // namespace brenvo::engine::session
