#pragma once
// One DTLS 1.2 endpoint (client or server) running the DTLS-SRTP handshake. It does
// no I/O, reads no clock and draws no randomness: datagrams and the time come in,
// datagrams and events go out, and randoms and keys are supplied by its creator.

#include <array>
#include <cstdint>
#include "base/fifo.h"
#include <functional>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "base/secret.h"
#include "base/time.h"
#include "crypto/digest.h"
#include "dtls/handshake/certificate.h"
#include "dtls/handshake/keys.h"
#include "dtls/handshake/messages.h"
#include "dtls/handshake/record.h"
#include "dtls/handshake/types.h"

namespace brenvo::dtls {

// A P-256 private scalar with its public point.
struct DtlsPrivateKey {
    SecretBytes scalar;
    std::array<std::uint8_t, 65> public_point{};

    // An invalid scalar is refused.
    static std::optional<DtlsPrivateKey> from_scalar(ByteView scalar32);
    DtlsPrivateKey clone() const { return DtlsPrivateKey{scalar.clone(), public_point}; }
};

struct DtlsConfig {
    std::vector<std::uint8_t> certificate;
    std::vector<CertificateFingerprint> remote_fingerprints;
    std::vector<std::uint16_t> srtp_profiles{8, 7, 1, 2};
    Duration initial_timeout = Duration::from_secs(1);
    Duration max_timeout = Duration::from_secs(60);
    std::uint32_t max_retransmissions = 6;
    DtlsPrivateKey private_key;
    std::uint64_t mtu = 1200;
    std::uint64_t max_message_size = 16384;
    std::uint64_t max_fragment_ranges = 32;
    std::uint64_t max_buffered_bytes = 32768;
    std::uint16_t message_seq_window = 8;
    std::uint8_t role = 0;  // 0 client, 1 server
    bool cookie_exchange = true;
};

struct DtlsEndpoint;

// A configuration validate_config accepted; endpoints are only built from these.
class CheckedConfig {
public:
    const DtlsConfig& config() const noexcept { return config_; }
    DtlsConfig release() && { return std::move(config_); }

private:
    friend Result<CheckedConfig, DtlsErrorCode> validate_config(DtlsConfig config);
    friend Result<DtlsEndpoint, DtlsErrorCode> clone_endpoint(const DtlsEndpoint& endpoint);
    explicit CheckedConfig(DtlsConfig config) : config_(std::move(config)) {}
    DtlsConfig config_;
};

DtlsConfig default_config(std::uint8_t role, DtlsPrivateKey private_key, std::vector<std::uint8_t> certificate,
                          std::vector<CertificateFingerprint> remote_fingerprints);
Result<CheckedConfig, DtlsErrorCode> validate_config(DtlsConfig config);

struct FlightEntry {
    bool change_cipher_spec = false;  // the ChangeCipherSpec marker
    std::vector<std::uint8_t> body;
    std::uint16_t message_seq = 0;
    std::uint8_t type = 0;
};
using Flight = std::vector<FlightEntry>;

enum class ClientState : std::uint8_t {
    AwaitServerHello = 0,
    AwaitCertificate = 1,
    AwaitServerKeyExchange = 2,
    AwaitCertificateRequest = 3,
    AwaitServerHelloDone = 4,
    AwaitFinished = 5,
};

enum class ServerState : std::uint8_t {
    AwaitClientHello,
    AwaitCertificate,
    AwaitClientKeyExchange,
    AwaitCertificateVerify,
    AwaitFinished,
};

struct ClientRole {
    std::optional<SecretBytes> ephemeral;
    ClientHello hello;
    ClientState state = ClientState::AwaitServerHello;
    std::uint8_t hello_verify_count = 0;
    std::array<std::uint8_t, 32> server_random{};
    std::uint16_t profile = 0;
    std::uint16_t suite = 0;
    std::optional<PeerPublicKey> server_key;
    std::vector<std::uint8_t> server_point;
    MasterSecret master;
    std::array<std::uint8_t, 12> expected_server_verify{};
};

struct ServerRole {
    std::optional<SecretBytes> ephemeral;
    std::array<std::uint8_t, 32> random{};
    SecretBytes cookie_key;
    ServerState state = ServerState::AwaitClientHello;
    std::array<std::uint8_t, 32> client_random{};
    std::uint16_t profile = 0;
    std::optional<PeerPublicKey> client_key;
    MasterSecret master;
};

using HandshakeRole = std::variant<std::monostate, ClientRole, ServerRole>;

struct DtlsEndpoint {
    explicit DtlsEndpoint(CheckedConfig checked);

    // record layer
    std::optional<RecordCipher> write_cipher;
    Fifo<std::vector<std::uint8_t>> transmit_queue;
    std::uint64_t epoch0_next_sequence = 0;
    std::vector<std::uint8_t> current_datagram;
    std::uint64_t mtu = 1200;
    bool protected_alerts = false;
    std::optional<RecordCipher> read_cipher;
    std::optional<ReplayWindow> replay;  // present once a protected record opened
    Fifo<DtlsEvent> events;
    // retransmission timer
    Duration initial_timeout;
    Duration max_timeout;
    std::uint32_t max_retransmissions = 6;
    Duration current_timeout;
    std::optional<Instant> deadline;
    std::uint32_t resend_count = 0;
    std::optional<Instant> last_transmission;
    DtlsConfig config;
    // handshake layer
    HandshakeReassembly reassembly;
    std::vector<std::vector<std::uint8_t>> held_records;
    std::optional<Flight> stored_flight;
    digest::Sha256 transcript;
    std::uint32_t flight_mark = 0;
    std::uint16_t next_send_seq = 0;
    DtlsState state = DtlsState::Handshaking;
    HandshakeRole role_state;

    bool is_server() const noexcept { return config.role == 1; }
    // A server that has not accepted a ClientHello yet.
    bool awaiting_client_hello() const noexcept;
};

// 32 random bytes per call, from the call's random source.
using RandomSource = std::function<void(std::span<std::uint8_t, 32>)>;

// ---- endpoint entry points ----
DtlsEndpoint new_endpoint(CheckedConfig checked);
// Prepares the client's or the server's handshake state (randoms, ephemeral key,
// ClientHello or cookie key) for the configured role; Internal when no valid
// ephemeral scalar came in 32 draws or the extensions cannot be built.
Result<void, DtlsFailure> prepare_handshake(DtlsEndpoint& endpoint, const RandomSource& random);
Result<void, DtlsFailure> connect(DtlsEndpoint& endpoint, Instant now);
void handle_datagram(DtlsEndpoint& endpoint, ByteView datagram, Instant now);
void handle_timeout(DtlsEndpoint& endpoint, Instant now);
std::optional<std::vector<std::uint8_t>> poll_transmit(DtlsEndpoint& endpoint);
std::optional<DtlsEvent> poll_event(DtlsEndpoint& endpoint);
void close(DtlsEndpoint& endpoint);
std::optional<Instant> next_deadline(const DtlsEndpoint& endpoint) noexcept;
DtlsState state(const DtlsEndpoint& endpoint) noexcept;
// An endpoint in the same state, secrets and cipher contexts copied, that goes on
// exactly as the original would (a fuzzer restarts from a reached stage this
// way); Internal when a cipher context cannot be copied.
Result<DtlsEndpoint, DtlsErrorCode> clone_endpoint(const DtlsEndpoint& endpoint);

// ---- record layer ----
void handle_protected_record(DtlsEndpoint& endpoint, const DtlsRecord& record, Instant now);
Result<void, DtlsErrorCode> send_record(DtlsEndpoint& endpoint, bool protect, std::uint8_t content_type,
                                        ByteView fragment);
void flush_datagram(DtlsEndpoint& endpoint);
Result<void, DtlsErrorCode> send_alert(DtlsEndpoint& endpoint, std::uint8_t level, std::uint8_t description);
void on_alert(DtlsEndpoint& endpoint, std::uint8_t level, std::uint8_t description);
void fail(DtlsEndpoint& endpoint, DtlsErrorCode code, std::uint8_t detail);
void set_state(DtlsEndpoint& endpoint, DtlsState state);

// ---- handshake layer ----
void handle_handshake_record(DtlsEndpoint& endpoint, std::uint16_t epoch, std::uint64_t record_sequence,
                             ByteView fragment, Instant now);
Result<FlightEntry, DtlsErrorCode> frame_message(DtlsEndpoint& endpoint, std::uint8_t type, ByteView body);
void push_flight_entry(Flight& flight, FlightEntry entry);
Result<void, DtlsFailure> start_flight(DtlsEndpoint& endpoint, Flight flight, bool arm_timer, Instant now);
Result<void, DtlsFailure> transmit_flight(DtlsEndpoint& endpoint, Instant now);
Result<void, DtlsFailure> send_client_hello(DtlsEndpoint& endpoint, Instant now);
std::array<std::uint8_t, 32> transcript_hash(const DtlsEndpoint& endpoint);

// ---- state machine ----
void handshake_step(DtlsEndpoint& endpoint, Instant now);
// The server's checks of an accepted ClientHello and its first flight.
void process_client_hello(DtlsEndpoint& endpoint, const ClientHello& hello, Instant now);
Result<PeerPublicKey, DtlsErrorCode> check_peer_certificate(std::span<const CertificateFingerprint> fingerprints,
                                                            std::span<const std::vector<std::uint8_t>> certificates);
bool verify_signed(const PeerPublicKey& key, std::uint8_t hash, std::uint8_t signature_algorithm, ByteView content,
                   ByteView signature);
// DER ECDSA P-256 signature over a SHA-256 digest with the configured key.
std::optional<std::vector<std::uint8_t>> sign_digest(const DtlsPrivateKey& key, ByteView digest32);

// ---- key schedule on the endpoint ----
Result<void, DtlsFailure> expand_keys(DtlsEndpoint& endpoint, const MasterSecret& master);
Result<void, DtlsFailure> report_connected(DtlsEndpoint& endpoint, const MasterSecret& master, std::uint16_t profile);

}  // namespace brenvo::dtls
