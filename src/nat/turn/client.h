/*
 * One plain struct holds all the state, and free functions here and in the permission and
 * transaction code act on it. A TurnRequest is built into bytes with an id from id_pool, queued in
 * transmit_queue, and remembered as a TurnTransaction until it is answered, times out or is
 * dropped. Outcomes reach the owner through event_queue, while a request that cannot start is
 * reported by a result byte. Retransmits and refreshes depend on the owner asking next_deadline
 * and calling handle_timeout by then. The struct has no lock, so calls on one client must not
 * overlap.
 */
#pragma once
// TURN (RFC 8656) client for one local socket and one server: a UDP relay
// allocation, kept alive by Refresh and released with LIFETIME 0. No I/O, no
// clock, no randomness: the owner feeds server messages and the time, keeps the
// transaction-id pool topped up, and drains transmits and events.

#include <array>
#include <cstdint>
#include "base/fifo.h"
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/error_variant.h"
#include "base/ip.h"
#include "base/secret.h"
#include "base/time.h"
#include "nat/stun/integrity.h"
#include "nat/stun/message.h"

namespace brenvo::turn {

enum class TurnState : std::uint8_t { Idle = 0, Allocating = 1, Allocated = 2, Closed = 3 };

// This is the path between client and server. Everything except Udp counts as a stream in
// over_stream(), which replaces the retransmission schedule with one long wait.
enum class TurnTransport : std::uint8_t { Udp = 0, Tcp = 1, Tls = 2 };

// None is not the zero value: a zeroed field would read as ReserveClear, so the absence of a
// request has to be written out.
enum class EvenPortRequest : std::uint8_t { ReserveClear = 0, ReserveNext = 1, None = 2 };

enum class FamilyRequest : std::uint8_t { V4 = 0, V6 = 1, None = 2, Dual = 4 };

// None means the server sent no algorithm list: the key is still derived with MD5 and requests
// carry SHA-1 integrity. Md5 means MD5 was picked from a list, and then requests carry SHA-256
// integrity just as for Sha256. The two must not be merged.
enum class SelectedAlgorithm : std::uint8_t { Md5 = 0, Sha256 = 1, None = 2 };

// The username travels readable in each authenticated request; the password is used to derive the
// long-term key.
struct TurnCredentials {
    std::vector<std::uint8_t> username;
    SecretBytes password;
};

TurnCredentials new_credentials(ByteView username, ByteView password);

struct TurnErrorKinds {
    // The last wait ran out and no answer failed its integrity check under the current transaction
    // id.
    struct NoResponse { friend bool operator==(const NoResponse&, const NoResponse&) = default; };
    // The request timed out like NoResponse, but at least one answer was discarded because its
    // integrity did not verify.
    struct IntegrityFailed { friend bool operator==(const IntegrityFailed&, const IntegrityFailed&) = default; };
    // Covers three cases: a challenge without realm or nonce, a challenge when no credentials are
    // set, and a 401 after credentials were already tried.
    struct CredentialsRefused {
        friend bool operator==(const CredentialsRefused&, const CredentialsRefused&) = default;
    };
    // Stands for code 437, except on a Refresh with lifetime 0, where that code counts as a
    // successful release.
    struct AllocationMismatch {
        friend bool operator==(const AllocationMismatch&, const AllocationMismatch&) = default;
    };
    struct WrongCredentials { friend bool operator==(const WrongCredentials&, const WrongCredentials&) = default; };
    struct QuotaReached { friend bool operator==(const QuotaReached&, const QuotaReached&) = default; };
    struct InsufficientCapacity {
        friend bool operator==(const InsufficientCapacity&, const InsufficientCapacity&) = default;
    };
    struct FamilyNotSupported {
        friend bool operator==(const FamilyNotSupported&, const FamilyNotSupported&) = default;
    };
    struct TransportNotSupported {
        friend bool operator==(const TransportNotSupported&, const TransportNotSupported&) = default;
    };
    struct PeerFamilyMismatch {
        friend bool operator==(const PeerFamilyMismatch&, const PeerFamilyMismatch&) = default;
    };
    struct Forbidden { friend bool operator==(const Forbidden&, const Forbidden&) = default; };
    struct UnknownAttribute { friend bool operator==(const UnknownAttribute&, const UnknownAttribute&) = default; };
    struct Redirected {
        SocketAddress server;
        friend bool operator==(const Redirected&, const Redirected&) = default;
    };
    // The server kept answering 438, either repeating a nonce already tried or going past three
    // different ones.
    struct StaleNonce { friend bool operator==(const StaleNonce&, const StaleNonce&) = default; };
    struct MissingAlgorithms {
        friend bool operator==(const MissingAlgorithms&, const MissingAlgorithms&) = default;
    };
    struct NoCommonAlgorithm {
        friend bool operator==(const NoCommonAlgorithm&, const NoCommonAlgorithm&) = default;
    };
    struct EmptySuccess { friend bool operator==(const EmptySuccess&, const EmptySuccess&) = default; };
    struct UnexpectedFamily { friend bool operator==(const UnexpectedFamily&, const UnexpectedFamily&) = default; };
    struct ChannelMismatch { friend bool operator==(const ChannelMismatch&, const ChannelMismatch&) = default; };
    struct RequestTooLarge { friend bool operator==(const RequestTooLarge&, const RequestTooLarge&) = default; };
    // Holds codes without a kind of their own, and a 300 whose alternate server could not be read.
    // The code is 0 when an error response had no readable ERROR-CODE.
    struct ErrorResponse {
        std::uint16_t code = 0;
        friend bool operator==(const ErrorResponse&, const ErrorResponse&) = default;
    };
    struct ConnectionClosed { friend bool operator==(const ConnectionClosed&, const ConnectionClosed&) = default; };

    using Variant = std::variant<NoResponse, IntegrityFailed, CredentialsRefused, AllocationMismatch, WrongCredentials,
                                 QuotaReached, InsufficientCapacity, FamilyNotSupported, TransportNotSupported,
                                 PeerFamilyMismatch, Forbidden, UnknownAttribute, Redirected, StaleNonce,
                                 MissingAlgorithms, NoCommonAlgorithm, EmptySuccess, UnexpectedFamily, ChannelMismatch,
                                 RequestTooLarge, ErrorResponse, ConnectionClosed>;
};

struct TurnError : ErrorVariant<TurnErrorKinds> {
    using ErrorVariant::ErrorVariant;
};

std::string error_text(const TurnError& error);

struct TurnEventKinds {
    struct Allocated {
        SocketAddress relayed;
        std::optional<SocketAddress> mapped;
        Duration lifetime;
        friend bool operator==(const Allocated&, const Allocated&) = default;
    };
    struct AdditionalRelayedAddress {
        SocketAddress relayed;
        friend bool operator==(const AdditionalRelayedAddress&, const AdditionalRelayedAddress&) = default;
    };
    struct AddressFamilyRefused {
        std::uint16_t code = 0;
        bool ipv6 = false;
        friend bool operator==(const AddressFamilyRefused&, const AddressFamilyRefused&) = default;
    };
    struct Refreshed {
        Duration lifetime;
        friend bool operator==(const Refreshed&, const Refreshed&) = default;
    };
    struct Failed {
        TurnError error;
        friend bool operator==(const Failed&, const Failed&) = default;
    };
    // Also raised when the server answers a release with 437, since the allocation is gone either
    // way.
    struct Released { friend bool operator==(const Released&, const Released&) = default; };
    struct PermissionCreated {
        IpAddress peer;
        friend bool operator==(const PermissionCreated&, const PermissionCreated&) = default;
    };
    // Raised once per peer: a failed CreatePermission naming three peers gives three of these with
    // the same error.
    struct PermissionFailed {
        TurnError error;
        IpAddress peer;
        friend bool operator==(const PermissionFailed&, const PermissionFailed&) = default;
    };
    struct ChannelBound {
        SocketAddress peer;
        std::uint16_t channel = 0;
        friend bool operator==(const ChannelBound&, const ChannelBound&) = default;
    };
    struct ChannelBindFailed {
        SocketAddress peer;
        TurnError error;
        std::uint16_t channel = 0;
        friend bool operator==(const ChannelBindFailed&, const ChannelBindFailed&) = default;
    };

    using Variant = std::variant<Allocated, AdditionalRelayedAddress, AddressFamilyRefused, Refreshed, Failed, Released,
                                 PermissionCreated, PermissionFailed, ChannelBound, ChannelBindFailed>;
};

struct TurnEvent : ErrorVariant<TurnEventKinds> {
    using ErrorVariant::ErrorVariant;
};

// Result bytes of allocate, deallocate and of sending a request.
inline constexpr std::uint8_t kSent = 255;
// Failures count up from 0 and success is 255, so a result must be compared with kSent and never
// tested as a bool.
inline constexpr std::uint8_t kNotIdle = 0;
inline constexpr std::uint8_t kNotAllocated = 1;
// Nothing was queued and no state changed, so the same call can be repeated once ids have been
// supplied.
inline constexpr std::uint8_t kPoolEmpty = 2;
inline constexpr std::uint8_t kTokenWithEvenPort = 3;
inline constexpr std::uint8_t kTokenWithFamily = 4;
inline constexpr std::uint8_t kDualWithReserve = 5;
// The transaction id had already been taken from the pool when this was found, so the attempt
// costs one id.
inline constexpr std::uint8_t kTooLarge = 6;

// These are bare method numbers without the class bits of the STUN message type, because they are
// compared with the method of a parsed message.
inline constexpr std::uint16_t kAllocateMethod = 0x0003;
inline constexpr std::uint16_t kRefreshMethod = 0x0004;
inline constexpr std::uint16_t kSendMethod = 0x0006;
inline constexpr std::uint16_t kDataMethod = 0x0007;
inline constexpr std::uint16_t kCreatePermissionMethod = 0x0008;
inline constexpr std::uint16_t kChannelBindMethod = 0x0009;
// A first send and a resend after a challenge each use up one id; a plain retransmission reuses
// the one it has.
inline constexpr std::size_t kIdPoolCapacity = 8;

enum class TurnRequestKind : std::uint8_t { Allocate = 0, Refresh = 1, CreatePermission = 2, ChannelBind = 3 };

// A copy stays in the transaction, so the message can be built again with a new nonce and key
// after a challenge.
struct TurnRequest {
    TurnRequestKind kind = TurnRequestKind::Allocate;
    // Zero asks the server to release the allocation; an absent value leaves the LIFETIME
    // attribute out.
    std::optional<std::uint32_t> lifetime;  // Refresh only, in seconds
    std::vector<IpAddress> peers;           // CreatePermission only
    SocketAddress channel_peer;             // ChannelBind only
    std::uint16_t channel = 0;              // ChannelBind only
};

// An entry exists from the moment a peer is wanted, before the server knows of it. It is due once
// refresh_at is at or before now.
struct TurnPermission {
    Instant refresh_at;
    std::optional<Instant> expiry;  // present while installed on the server
    IpAddress peer;
};

// The server may hold a binding even while expiry is empty, because a request can arrive without
// its answer coming back. Revoking an unconfirmed channel therefore reckons with a full lifetime.
struct TurnChannel {
    Instant refresh_at;
    std::optional<Instant> expiry;  // present while confirmed
    SocketAddress peer;
    std::uint16_t channel = 0;
};

// Keeps the pairing of a dropped channel number and its peer on record until the server must have
// forgotten the binding.
struct ChannelCooldown {
    Instant until;
    SocketAddress peer;
    std::uint16_t channel = 0;
};

struct TurnFramingErrorKinds {
    struct BadFirstByte {
        std::uint8_t byte = 0;
        friend bool operator==(const BadFirstByte&, const BadFirstByte&) = default;
    };
    struct BadLength {
        std::uint16_t length = 0;
        friend bool operator==(const BadLength&, const BadLength&) = default;
    };
    using Variant = std::variant<BadFirstByte, BadLength>;
};

struct TurnFramingError : ErrorVariant<TurnFramingErrorKinds> {
    using ErrorVariant::ErrorVariant;
};

std::string framing_error_text(const TurnFramingError& error);

// Bytes from the stream connection; `consumed` leading bytes are already taken.
struct TurnStreamBuffer {
    std::vector<std::uint8_t> bytes;
    std::size_t consumed = 0;
    std::optional<TurnFramingError> failed;
};

struct TurnTransaction {
    // Retransmissions send exactly these bytes, id included, so the server can recognise them as
    // the same request.
    std::vector<std::uint8_t> request_bytes;  // as last sent
    // Nonces received in 438 answers. They survive resends and bound the number of rounds a server
    // can force.
    std::vector<std::vector<std::uint8_t>> nonces_tried;
    Instant deadline;
    TurnRequest request;
    stun::TransactionId transaction_id{};
    // Counts sends under the current id, the first included, and starts again at 1 after a resend
    // with a new id.
    std::uint32_t transmissions = 0;
    // Never reset, so one transaction answers at most one 401.
    std::uint32_t retries_401 = 0;
    // Decides how strictly answers are checked: when true, an answer other than a challenge must
    // verify against the key.
    bool sent_with_integrity = false;
    bool integrity_failure_seen = false;
    // Set before a challenged request is sent again. If the id pool is empty it stays set, and the
    // timer then rebuilds the message instead of repeating bytes the server has refused.
    bool resend_pending = false;
};

// What the creators set; the defaults are the media engine's.
struct TurnSettings {
    std::optional<TurnCredentials> credentials;
    std::optional<std::vector<std::uint8_t>> software;
    // With these defaults a UDP request goes out at 0, 0.5, 1.5, 3.5, 7.5, 15.5 and 31.5 seconds,
    // then waits 16 * 0.5 = 8 seconds and fails at 39.5.
    Duration rto = Duration::from_millis(500);
    // Equal to the total of the default UDP schedule, so a request is given up after the same time
    // on either kind of transport.
    Duration stream_timeout = Duration::from_millis(39'500);
    std::optional<Duration> requested_lifetime;
    std::uint32_t max_transmissions = 7;  // Rc
    std::uint32_t last_wait_multiple = 16;  // Rm
    bool fingerprint = true;
    bool use_reservation_token = false;
    std::array<std::uint8_t, 8> reservation_token{};
    bool want_dont_fragment = false;
    TurnTransport transport = TurnTransport::Udp;
    EvenPortRequest even_port = EvenPortRequest::None;
    FamilyRequest family = FamilyRequest::None;
};

struct TurnClient {
    explicit TurnClient(TurnSettings s) : settings(std::move(s)) {}

    Fifo<stun::TransactionId> id_pool;
    Fifo<std::vector<std::uint8_t>> transmit_queue;
    Fifo<TurnEvent> event_queue;
    // Realm, nonce and key come from the latest accepted challenge and are shared by all requests.
    // Requests already in flight keep their old bytes until they are challenged themselves.
    std::vector<std::uint8_t> realm;
    std::vector<std::uint8_t> nonce;
    // The server's list byte for byte, echoed in later requests so that the server can notice if
    // it was altered on the way.
    std::optional<std::vector<std::uint8_t>> password_algorithms;
    SelectedAlgorithm selected_algorithm = SelectedAlgorithm::None;
    // Its presence is what makes build_request add the username, realm, nonce and integrity.
    std::optional<stun::LongTermKey> key;  // wipes itself when replaced or dropped
    // Referred to by index. Ending one shifts those after it, and adding one can move them all.
    std::vector<TurnTransaction> transactions;
    std::vector<SocketAddress> relayed_addresses;
    std::vector<TurnPermission> permissions;
    std::vector<TurnChannel> channels;
    std::vector<ChannelCooldown> cooldowns;
    // Peers whose late answers must not install a permission; wanting the peer again takes it off
    // the list.
    std::vector<IpAddress> revoked_peers;
    TurnStreamBuffer stream;
    TurnSettings settings;
    std::optional<Instant> refresh_at;
    std::optional<SocketAddress> mapped_address;
    std::optional<std::array<std::uint8_t, 8>> reservation_token_received;
    bool retried_without_even_port = false;
    bool retried_without_dont_fragment = false;
    bool dont_fragment_in_effect = false;
    TurnState state = TurnState::Idle;

    bool over_stream() const noexcept { return settings.transport != TurnTransport::Udp; }
};

enum class TurnInputKind : std::uint8_t { NotTurn, Consumed, Data, Icmp };

// What one message from the server was. Data positions index the input given.
struct TurnInput {
    static constexpr TurnInputKind NotTurn = TurnInputKind::NotTurn;
    static constexpr TurnInputKind Consumed = TurnInputKind::Consumed;
    static constexpr TurnInputKind Data = TurnInputKind::Data;
    static constexpr TurnInputKind Icmp = TurnInputKind::Icmp;

    TurnInputKind kind = TurnInputKind::NotTurn;
    SocketAddress peer;            // Data, Icmp
    std::size_t start = 0;         // Data
    std::size_t end = 0;           // Data
    std::uint8_t icmp_type = 0;    // Icmp
    std::uint8_t icmp_code = 0;    // Icmp
    std::uint32_t error_data = 0;  // Icmp

    TurnInput() = default;
    TurnInput(TurnInputKind k) : kind(k) {}  // NOLINT: a bare kind reads as that input
    // Looks at the kind alone, so a Data input equals TurnInput::Data whatever its peer and range.
    // Comparing two TurnInput values checks every field.
    friend bool operator==(const TurnInput& a, TurnInputKind k) noexcept { return a.kind == k; }
    friend bool operator==(const TurnInput&, const TurnInput&) = default;
};

std::uint8_t allocate(TurnClient& client, Instant now);
std::uint8_t deallocate(TurnClient& client, Instant now);
TurnInput receive(TurnClient& client, ByteView datagram, Instant now);
void handle_timeout(TurnClient& client, Instant now);
std::optional<Instant> next_deadline(const TurnClient& client);
std::optional<TurnEvent> poll_event(TurnClient& client);
std::optional<std::vector<std::uint8_t>> poll_transmit(TurnClient& client);
// Ids must be unpredictable and not repeat: an answer goes to the first transaction with its id,
// so a duplicate could settle the wrong request.
void take_transaction_id(TurnClient& client, const stun::TransactionId& id);
std::size_t transaction_ids_wanted(const TurnClient& client) noexcept;
void close_on_stream_loss(TurnClient& client);

// Half the lifetime up to 120 s, else a minute before it ends.
Duration refresh_delay(std::uint32_t lifetime_secs) noexcept;

}  // namespace brenvo::turn
