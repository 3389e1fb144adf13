#pragma once
// Small services of the media sessions: the earliest media deadline, the
// encryption report of a call's audio, two record lookups, the two parties of
// a call for a recording's metadata, and the resampler pair of a recording.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "engine/call_media/statistics.h"
#include "engine/error.h"
#include "engine/session/call_ops.h"
#include "engine/session/call_session.h"
#include "media/resample.h"

namespace brenvo::engine {
struct Engine;
struct AccountMedia;
}

namespace brenvo::engine::session {

std::optional<Instant> earliest_media_deadline(Engine& engine);
// None without media; else exactly one entry for the audio stream.
std::optional<std::vector<call_media::StreamEncryption>> stream_encryption(Engine& engine, std::uint32_t call_id);
const AccountMedia* account_overrides(const Engine& engine, std::uint32_t account);
std::optional<MediaSettings> pending_call_media(const Engine& engine, std::uint32_t call_id);
// Whether any call's record names this media address.
bool pending_media_uses_address(const Engine& engine, const SocketAddress& address);

struct CallParty {
    std::string uri;
    std::optional<std::string> display;
    friend bool operator==(const CallParty&, const CallParty&) = default;
};
// This end's party first: (From, To) for a call placed here, (To, From) otherwise.
std::optional<std::pair<CallParty, CallParty>> call_parties(const CallOperations& calls, std::uint32_t call_id);

struct ResamplerPair {
    media::Resampler sent;
    media::Resampler received;
};
// None for equal rates; RecordingRate with the output rate when the resampler refuses.
Result<std::optional<ResamplerPair>, CallMediaError> new_resampler_pair(std::uint32_t input_hz, std::uint32_t output_hz);

}  // namespace brenvo::engine::session
