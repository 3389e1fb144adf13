#pragma once
// A call's offer/answer record and the per-call maps and packet queues the
// media sessions keep beside the engine's own: the session map, the fork map,
// the queues of packets a call's media sockets send outside the media's own
// transmit path, and the cached DTLS-SRTP identity.

#include <cstddef>
#include <cstdint>
#include "base/fifo.h"
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/ip.h"
#include "base/time.h"
#include "core/endpoint/identifier.h"
#include "core/sdp/model.h"
#include "core/sdp/negotiate.h"
#include "engine/call_media/call_media.h"
#include "engine/call_media/codecs.h"
#include "engine/session/codec_config.h"
#include "engine/session/sdes.h"
#include "nat/ice/relay.h"
#include "nat/ice/types.h"
#include "nat/turn/client.h"

namespace brenvo::engine::session {

// The stack's media settings a call starts from.
struct MediaSettings {
    std::optional<std::string> cname;  // none: "brenvo@" and the local IP
    Duration render_delay;
    std::optional<Duration> stall_timeout;
    double rtcp_bandwidth = 500.0;
    bool silence_suppression = false;
    std::uint8_t digit_detection = 1;  // 0 never, 1 without telephone events, 2 always
    std::uint8_t held_audio = 0;       // a held party is sent: 0 or 1 silence, 2 the application's frames
    friend bool operator==(const MediaSettings&, const MediaSettings&) = default;
};

// The ICE terms this end's descriptions carry.
struct LocalIceParameters {
    ice::IceCredentials credentials;
    std::vector<ice::IceCandidate> candidates;
    std::optional<SocketAddress> advertised;
    std::uint64_t tie_breaker = 0;
    bool controlling = false;
    bool lite = false;
    friend bool operator==(const LocalIceParameters&, const LocalIceParameters&) = default;
};

struct SessionNumbers {
    std::uint64_t random_state = 0;  // 48 bits
    std::uint32_t ssrc = 0;
    std::uint32_t timestamp = 0;
    std::uint16_t sequence = 0;  // 15 bits
    std::uint64_t session_id = 0;
    friend bool operator==(const SessionNumbers&, const SessionNumbers&) = default;
};

// Reads fixed digit positions of one fresh 32-digit identifier.
SessionNumbers session_numbers_from_hex(std::string_view hex) noexcept;
SessionNumbers draw_session_numbers(endpoint::IdentifierGenerator& generator);

// The shared DTLS-SRTP identity with its fingerprint.
struct DtlsCertificate {
    std::shared_ptr<const call_media::DtlsIdentity> identity;
    dtls::CertificateFingerprint fingerprint;
    std::string fingerprint_text;  // "sha-256 AB:…"
    std::uint64_t not_after = 0;   // Unix seconds
};
using SharedCertificate = std::shared_ptr<const DtlsCertificate>;

struct PendingCodecChange {
    CodecConfig config;
    std::vector<std::string> formats;
};

struct CallSession {
    MediaSettings media_settings;
    CodecConfig codec_config;
    std::optional<sdp::SessionDescription> local;
    std::optional<sdp::SessionDescription> far_end;
    std::optional<LocalIceParameters> local_ice;
    std::optional<LocalIceParameters> pending_ice;
    std::optional<PendingCodecChange> pending_codec_change;
    bool answered = false;
    std::optional<std::string> setup;
    std::optional<SocketAddress> media_address;
    std::optional<SocketAddress> text_address;
    std::optional<SocketAddress> advertised_address;
    SessionNumbers numbers;
    std::uint64_t version = 1;
    SharedCertificate dtls_identity;
    PayloadTypes payload_map;
    std::optional<SdesKey> previous_answer_key;
    bool forked = false;
    bool srtp_refused = false;
    bool answered_early = false;
    bool sdes_warned = false;
    // What the call's media was last built or updated with.
    std::optional<sdp::NegotiatedStream> running_stream;
    std::vector<CodecCandidate> candidates;
    // The consent tone and progress detection the application set for the call;
    // its media takes them whenever it is built.
    std::optional<call_media::ConsentToneSettings> consent_tone;
    std::optional<call_media::ProgressConfig> progress;

    // The copy a forked branch starts from: everything but fresh numbers.
    CallSession branch(const SessionNumbers& fresh) const;
};

// The description version plus one, stopping at the largest value.
std::uint64_t next_version(std::uint64_t version) noexcept;

// One packet a call's media sockets must send.
struct OutgoingPacket {
    SocketAddress destination;
    std::uint8_t transport = 0;  // 0 UDP; 1 TCP and 2 TLS go on the TURN server's connection
    std::vector<std::uint8_t> payload;
};

struct OutgoingDatagram {
    SocketAddress destination;
    std::uint32_t call_id = 0;
    std::vector<std::uint8_t> payload;
};

struct StreamRelayRecord {
    std::uint32_t call_id = 0;
    std::vector<std::uint8_t> payload;
    SocketAddress local;
    SocketAddress destination;
    std::uint8_t transport = 1;
};

inline constexpr std::size_t kOutgoingDatagramLimit = 256;

// A TURN relay the stack holds for one local media socket.
struct MediaRelay {
    turn::TurnClient client;
    SocketAddress local;
    SocketAddress server;
};

// Everything the media sessions keep in the engine, under the stack's lock.
struct SessionState {
    std::map<std::uint32_t, CallSession> calls;
    std::map<std::uint32_t, std::uint32_t> forks;  // sibling to root
    // The TURN relay a family of forked calls shares, under the root's id.
    std::map<std::uint32_t, ice::SharedRelayRef> shared_relays;
    Fifo<OutgoingDatagram> datagrams;
    std::uint64_t datagrams_dropped = 0;
    Fifo<StreamRelayRecord> stream_relays;
    SharedCertificate certificate;                        // the cache
    std::map<std::uint32_t, SharedCertificate> answering;  // an incoming call's identity, once made
};

}  // namespace brenvo::engine::session
