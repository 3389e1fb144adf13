#pragma once
// A call's media session comes into being: the ICE terms its descriptions
// carry, the DTLS-SRTP terms, this end's offer or answer handed to the call
// logic, and on success the call's record with its ICE agent or relay handed
// to the engine. Every relay the operation still holds at the end goes back
// through the engine's returned-relay queue.

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "base/ip.h"
#include "base/result.h"
#include "base/time.h"
#include "engine/error.h"
#include "engine/session/call_ops.h"
#include "engine/session/call_session.h"
#include "engine/session/offer.h"
#include "nat/ice/agent.h"

namespace brenvo::engine {
struct Engine;
}

namespace brenvo::engine::session {

// What one call's media starts from, assembled before its session exists.
struct MediaPolicy {
    MediaSettings settings;
    CodecConfig config;
    std::optional<MediaRelay> relay;
    std::optional<SocketAddress> mapped;
    std::optional<SocketAddress> text_address;
};

// The builder step that puts a relay into a policy (a relay already there is dropped).
MediaPolicy set_media_setup(MediaPolicy policy, MediaRelay relay);

// The path a set-up in progress holds until the call has an id.
struct ReleaseRelay {
    MediaRelay relay;
};
struct PathSlot {
    std::optional<MediaRelay> relay;
    std::variant<std::monostate, std::unique_ptr<call_media::FullIce>, ReleaseRelay> path;
    SocketAddress relay_local;  // the socket an agent's relay belongs to
};

// Fresh credentials from one identifier: 8 characters of ufrag, 24 of password.
Result<ice::IceCredentials, CallMediaError> base64_token(endpoint::IdentifierGenerator& generator);

Result<std::optional<LocalIceParameters>, CallMediaError> local_ice_parameters(
    Engine& engine, bool reuse, std::uint32_t call_id, IceMode mode, const SocketAddress& media,
    const std::optional<SocketAddress>& advertised, bool offers, Instant now);
Result<std::optional<LocalIceParameters>, CallMediaError> setup_ice(Engine& engine, bool answering,
                                                                     std::uint32_t call_id, IceMode mode,
                                                                     const SocketAddress& media,
                                                                     const std::optional<SocketAddress>& advertised,
                                                                     PathSlot& slot, bool offers, Instant now);
void start_call_path(Engine& engine, std::uint32_t call_id, PathSlot& slot, Instant now);
// The full ICE agent a branch of a forked call checks its own far end with
// before its media exists, over the relay its family shares; none when the
// family has no allocated relay or the branch runs no full ICE.
Result<std::optional<call_media::CallIce>, CallMediaError> build_early_ice_agent(Engine& engine, std::uint32_t call_id,
                                                                                Instant now);
void return_relays(Engine& engine, PathSlot& slot);
// Every relay an ICE agent alone still holds, allocated and not retired, goes
// back as a call set-up record with `local`, its media socket; the agent keeps
// none. A relay another agent (a fork's branch) or the shared relay map still
// holds stays where it is.
void give_back_agent_relays(Engine& engine, ice::IceAgent& agent, const SocketAddress& local);

// This end's fingerprint and setup value, when the mode prepares DTLS-SRTP.
struct DtlsTerms {
    DtlsTexts texts;
    SharedCertificate identity;
};
// `running_role` is the DTLS role of the call's running media (0 client, 1
// server) when the answer must keep it.
Result<std::optional<DtlsTerms>, CallMediaError> dtls_terms(Engine& engine, const CodecConfig& config, bool answering,
                                                            const sdp::SessionDescription* far_end,
                                                            std::optional<std::uint8_t> running_role,
                                                            std::uint32_t call_id, Instant now);
// The once-per-call line about SDES keys in unencrypted signalling.
void warn_sdes_in_clear(Engine& engine, std::uint32_t call_id, Instant now);

// Placing: the new call's id.
Result<std::uint32_t, CallMediaError> create_outgoing(Engine& engine, CallOperations& calls, std::uint32_t account,
                                                     CallOptions options, const SocketAddress& media,
                                                     MediaPolicy policy, Instant now);
Result<std::uint32_t, CallMediaError> prepare_outgoing(Engine& engine, CallOperations& calls, std::uint32_t account,
                                                      CallOptions options, const SocketAddress& media, Instant now);
Result<std::uint32_t, CallMediaError> create_transferred(Engine& engine, CallOperations& calls, std::uint32_t referral,
                                                        CallOptions options, const SocketAddress& media,
                                                        MediaPolicy policy, Instant now);
Result<std::uint32_t, CallMediaError> prepare_transferred(Engine& engine, CallOperations& calls,
                                                         std::uint32_t referral, CallOptions options,
                                                         const SocketAddress& media, Instant now);
// Answering and ringing with media an incoming call whose record exists.
Result<void, CallMediaError> answer_offer(Engine& engine, CallOperations& calls, std::uint32_t call_id,
                                          const SocketAddress& media, MediaPolicy policy, Instant now);
Result<void, CallMediaError> prepare_answer(Engine& engine, CallOperations& calls, std::uint32_t call_id,
                                            const SocketAddress& media, Instant now);
Result<void, CallMediaError> ring_media(Engine& engine, CallOperations& calls, std::uint32_t call_id,
                                        const SocketAddress& media, MediaPolicy policy, Instant now);
Result<void, CallMediaError> prepare_ring_media(Engine& engine, CallOperations& calls, std::uint32_t call_id,
                                                const SocketAddress& media, Instant now);

// Keeps the engine's own view of a call's record (its media address and ICE
// credentials, which STUN routing reads) in step with the record.
void sync_setup_record(Engine& engine, std::uint32_t call_id);
// Inserts (replacing) a record and its engine view.
void insert_session(Engine& engine, std::uint32_t call_id, CallSession session);

}  // namespace brenvo::engine::session
