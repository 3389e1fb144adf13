/*
 * Answers questions about a call from three sources: its live media in engine.calls, its session
 * record in media_sessions.calls, and the signalling side through CallOperations. A missing call
 * or account comes back as none or a null pointer, not as an error. new_resampler_pair stands
 * apart: it builds state instead of looking it up.
 */
#include "engine/session/lookups.h"

#include "base/utf8.h"
#include "engine/call_media/routing.h"
#include "engine/engine.h"

namespace brenvo::engine::session {

std::optional<Instant> earliest_media_deadline(Engine& engine) { return next_media_deadline(engine); }

std::optional<std::vector<call_media::StreamEncryption>> stream_encryption(Engine& engine, std::uint32_t call_id) {
    const auto it = engine.calls.find(call_id);
    if (it == engine.calls.end()) return std::nullopt;
    // Takes the media's own mutex, which is not recursive, so a caller must not already hold it.
    std::lock_guard<std::mutex> guard(it->second->mutex);
    return call_media::encryption(*it->second);
}

// The pointer leads into the engine's map and must not be kept once that account's entry may have
// gone.
const AccountMedia* account_overrides(const Engine& engine, std::uint32_t account) {
    const auto it = engine.account_media.find(account);
    return it == engine.account_media.end() ? nullptr : &it->second;
}

std::optional<MediaSettings> pending_call_media(const Engine& engine, std::uint32_t call_id) {
    const auto it = engine.media_sessions.calls.find(call_id);
    if (it == engine.media_sessions.calls.end()) return std::nullopt;
    return it->second.media_settings;
}

bool pending_media_uses_address(const Engine& engine, const SocketAddress& address) {
    for (const auto& [id, s] : engine.media_sessions.calls) {
        // A record with no media address yet equals no address, so it never matches.
        if (s.media_address == address) return true;
    }
    return false;
}

std::optional<std::pair<CallParty, CallParty>> call_parties(const CallOperations& calls, std::uint32_t call_id) {
    const auto identity = calls.identity(call_id);
    if (!identity) return std::nullopt;
    CallParty from{utf8::decode_lossy(identity->from_uri), std::nullopt};
    // Only the From party gets a display name, and an empty one becomes none, not an empty string.
    if (!identity->from_display.empty()) from.display = utf8::decode_lossy(identity->from_display);
    CallParty to{utf8::decode_lossy(identity->to_uri), std::nullopt};
    if (calls.direction(call_id) == 0) return std::make_pair(std::move(from), std::move(to));
    return std::make_pair(std::move(to), std::move(from));
}

Result<std::optional<ResamplerPair>, CallMediaError> new_resampler_pair(std::uint32_t input_hz, std::uint32_t output_hz) {
    // Equal rates succeed with no pair, which is not a failure: 8000 to 8000 gives none, 8000 to
    // 16000 gives two resamplers, one for each direction.
    if (input_hz == output_hz) return std::optional<ResamplerPair>{};
    auto first = media::resample::create(input_hz, output_hz);
    if (!first) return fail(CallMediaError{CallMediaError::RecordingRate{output_hz}});
    auto second = media::resample::create(input_hz, output_hz);
    if (!second) return fail(CallMediaError{CallMediaError::RecordingRate{output_hz}});
    return std::optional<ResamplerPair>(ResamplerPair{std::move(*first), std::move(*second)});
}

}  // namespace brenvo::engine::session
