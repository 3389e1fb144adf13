#pragma once
// Recording a call to a recording server (RFC 7866): the recording leg's record,
// its offer of two send-only streams labelled "1" (this end's audio) and "2"
// (the far end's), the SDES keys of each stream, the metadata a hold trims,
// and the server's answer read into stream targets and keys.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/ip.h"
#include "base/result.h"
#include "base/time.h"
#include "core/sdp/model.h"
#include "engine/call_media/call_media.h"
#include "engine/error.h"
#include "engine/session/call_ops.h"
#include "engine/session/codec_config.h"
#include "engine/session/events.h"
#include "engine/session/sdes.h"
#include "ua/recording_metadata.h"

namespace brenvo::engine {

struct Engine;

// What the engine knows of one recording leg (the leg itself is an ordinary call).
struct RecordingLeg {
    struct Configuration {
        std::string server_uri;
        std::optional<std::string> destination;  // host:port
        std::uint32_t transport = 0;             // read only with a destination
        SocketAddress local;                     // stream "1" leaves from here
        SocketAddress far;                       // stream "2"
    };
    struct StreamStart {
        std::uint32_t ssrc = 0;
        std::uint32_t timestamp = 0;
        std::uint16_t sequence = 0;
    };
    std::uint32_t recorded_call = 0;
    Configuration configuration;
    RecordingMetadata metadata;
    std::optional<std::array<std::vector<session::SdesKey>, 2>> keys;
    std::uint64_t sdp_session_id = 0;
    std::array<StreamStart, 2> starts{};
    std::uint8_t offered_payload_type = 0;
    bool in_clear = false;
    bool keys_exposed = false;
    std::uint8_t hold = 0;
    bool metadata_pending = false;
    std::optional<sdp::SessionDescription> answer;
    std::array<std::optional<SocketAddress>, 2> targets{};
    // A recording tap kept while no media holds it (a replaced call's, or one
    // taken out while the leg may not carry the call's audio).
    std::optional<call_media::RecordingFork> parked;
};

// Brings the recorded call's recording tap in line with the leg: installed or
// updated (the parked one reused) when the leg may carry the call's audio,
// else taken out and parked in the leg. `rekey` installs the keys derived
// from the server's answer also into a tap that already has its own.
void sync_recording_fork(Engine& engine, std::uint32_t leg_id, bool rekey);

}  // namespace brenvo::engine

namespace brenvo::siprec {

using engine::CallMediaError;
using engine::RecordingLeg;
namespace session = engine::session;

// The keys one stream offers: a new offer's when the call runs no known suite,
// else every suite of the order at least as strong (key and tag length) as the
// running one, or the running one alone.
std::vector<session::SdesKey> sdes_keys(endpoint::IdentifierGenerator& keys, const session::CodecConfig& settings,
                                        std::optional<srtp::SrtpSuite> running);
sdp::SessionDescription write_offer(const session::PayloadFormat& format, const RecordingLeg::Configuration& config,
                                    std::uint64_t session_id, const std::optional<std::array<std::vector<session::SdesKey>, 2>>& keys);
// The metadata with the streams a hold silences taken out of every association.
RecordingMetadata metadata_for_hold(const RecordingMetadata& metadata, std::uint8_t hold);
// The keys stream 0 or 1 sends with: the server's first crypto line on a live
// secure section whose tag names one offered key of the same suite accepts
// that key, and the stream sends with this end's own key of that tag (the
// server's line keys what the server would send). The tag with the keys.
std::optional<std::pair<std::uint32_t, session::SrtpKeys>> recording_stream_keys(
    const sdp::SessionDescription& answer, const std::vector<session::SdesKey>& offered, std::size_t stream);

// Places the recording leg for a call whose media runs: the server is offered
// two send-only streams of the call's codec with the metadata document; the
// leg's call id. Nothing is left behind on failure.
Result<std::uint32_t, CallMediaError> start(engine::Engine& engine, session::CallOperations& calls,
                                            std::uint32_t call_id, RecordingLeg::Configuration config, Instant now);
// When the recorded call sends another codec than the leg offers, the leg is
// re-offered with it and the tap forwards the new payload types.
void follow_codec(engine::Engine& engine, std::uint32_t call_id, session::CallOperations& calls, Instant now);
// The recording tap taken out of a call's media.
std::optional<call_media::RecordingFork> take_tap(engine::Engine& engine, std::uint32_t call_id);

std::optional<std::uint32_t> leg_of(const engine::Engine& engine, std::uint32_t call_id);
// Stores the server's answer: the stream targets, each only with its keys when keys were offered.
void apply_answer(engine::Engine& engine, std::uint32_t leg_id, const std::optional<sdp::SessionDescription>& answer);
Result<void, CallMediaError> stop(engine::Engine& engine, session::CallOperations& calls, std::uint32_t call_id,
                                  Instant now);

// The recording server's description in a response body: an application/sdp
// body, or the first application/sdp part of a multipart one; none without a
// Content-Type or when nothing reads.
std::optional<sdp::SessionDescription> answer_in_body(const session::SipBody& body);
// Sends the leg's metadata for its hold state when it is pending; it stays
// pending only while the leg's dialog has another offer under way.
void push_metadata(engine::Engine& engine, session::CallOperations& calls, std::uint32_t leg_id, Instant now);
// What the recordings do with a call event once the call's own session has
// followed it: a leg's answers, the recorded call's hold state in the
// metadata, and the end of either call.
void follow_event(engine::Engine& engine, const session::CallEvent& event, session::CallOperations& calls,
                  Instant now);

}  // namespace brenvo::siprec
