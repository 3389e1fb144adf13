#pragma once
// The engine's side of the calls' media: the per-call poll, the earliest deadline,
// routing a datagram that arrived on a stack socket, and the description rules that
// look at a running call's keying.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/ip.h"
#include "base/time.h"
#include "core/sdp/model.h"
#include "engine/call_media/call_media.h"
#include "engine/engine.h"

namespace brenvo::engine {

// A weak reference to the call's media, for looking at it later without keeping it alive.
std::weak_ptr<call_media::CallMedia> media_session_weak(const Engine& engine, std::uint32_t call_id);

// Each call's timers in call-id order, one media lock at a time; then the pending
// full agents.
void poll_call_media(Engine& engine, Instant now);
// The earliest instant any call's media or pending agent wants polling.
std::optional<Instant> next_media_deadline(Engine& engine);

struct RouteResult {
    std::uint8_t verdict = 2;  // 0 a call's media, 1 a pending ICE state, 2 nobody
    call_media::SharedCallMedia media;
};
RouteResult route_media_datagram(Engine& engine, const SocketAddress& local, const SocketAddress& source,
                                 ByteView datagram);
call_media::SharedCallMedia find_call_for_datagram(const std::vector<call_media::SharedCallMedia>& calls,
                                                   const SocketAddress& source, ByteView datagram,
                                                   std::uint8_t wanted);

enum class KeyingKind : std::uint8_t { None, Sdes, DtlsSrtp };
// The keying a description's first active audio section describes; none when it
// does not read.
std::optional<KeyingKind> description_keying(ByteView body);
bool description_changes_keying(const std::map<std::uint32_t, call_media::SharedCallMedia>& calls,
                                std::uint32_t call_id, ByteView body);

}  // namespace brenvo::engine

namespace brenvo::engine::session {

// A fresh key under the tag in use for the first active audio section of a re-offer.
bool rekey_sdes_offer(engine::Engine& engine, std::uint32_t call_id, std::vector<sdp::MediaDescription>& sections);

}  // namespace brenvo::engine::session
