/*
 * Value types that carry a message through the endpoint and its outcome back up. A transaction
 * record holds a Destination and Timers, each machine step answers with a TransactionOutput, and
 * bytes bound for the network travel as a QueuedTransmit. What the user agent learns arrives as
 * one alternative of EndpointEvent, which names transactions and dialogs by slot handle instead of
 * pointing at their records. Several defaulted comparisons depend on the order in which members
 * are declared, so reordering those members changes how keys sort.
 */
#pragma once
// The plain records the endpoint hands in and out: configuration, handles of
// transactions and dialogs, destinations, queued transmits, transaction step
// outputs and the events reported to the user agent.

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/bytes.h"
#include "base/ip.h"
#include "base/time.h"
#include "core/auth/bearer.h"
#include "core/auth/digest.h"
#include "core/endpoint/slot_table.h"
#include "core/message/parser.h"
#include "core/message/raw_message.h"
#include "core/transport/protocol.h"

namespace brenvo::endpoint {

using transport::Protocol;
using TransportId = std::uint32_t;
using message::RawMessage;
using SharedText = std::shared_ptr<const std::string>;
using SharedBuffer = std::shared_ptr<const std::vector<std::uint8_t>>;

// The defaults are the RFC 3261 values. Resend intervals double from t1, so with 500 ms they run
// 500 ms, 1 s, 2 s and so on.
struct Timers {
    Duration t1 = Duration::from_millis(500);
    Duration t2 = Duration::from_secs(4);
    Duration t4 = Duration::from_secs(5);
};

struct EndpointConfig {
    Timers timers;
    // Empty and zero are different settings here: zero has its own error, ZeroKeepalive.
    std::optional<Duration> keepalive_interval = Duration::from_secs(25);
    std::uint64_t max_server_transactions = 256;
    std::uint64_t max_dialogs = 128;
    std::uint64_t diagnostic_decisions = 64;
    std::uint64_t diagnostic_records = 32;
    message::ParseLimits parse_limits = message::kDefaultParseLimits;
    bool crlf_required = false;
    std::optional<std::uint32_t> path_mtu;
    std::optional<std::uint32_t> datagram_without_stream_bytes;
    // The two numbers of the RFC 3261 18.1.1 size rule: a request within 200 bytes of a known path
    // MTU, or above 1300 bytes when the MTU is unknown, belongs on a congestion-controlled
    // transport. For an MTU of 1500 both give 1300.
    std::uint32_t mtu_headroom = 200;
    std::uint32_t unknown_mtu_limit = 1300;
    std::uint8_t compaction = 1;
    bool rport = true;
};

// A zero t1 stays zero however often it is doubled, so resends would have no pause between them.
enum class EndpointConfigError : std::uint8_t { ZeroTimer, ZeroKeepalive };
std::string_view to_string(EndpointConfigError e) noexcept;

// A transaction named by its table and slot.
struct TransactionId {
    enum class Kind : std::uint8_t { InviteClient = 0, NonInviteClient = 1, InviteServer = 2, NonInviteServer = 3 };
    Kind kind = Kind::InviteClient;
    SlotHandle slot;

    bool is_client() const noexcept { return kind == Kind::InviteClient || kind == Kind::NonInviteClient; }
    // Compares kind first, then slot, so the ids of one table sort together. Equal slots in two
    // tables are still different transactions.
    friend constexpr auto operator<=>(const TransactionId&, const TransactionId&) = default;
};
// "INVITE client#3.0"
std::string debug(const TransactionId& id);

// A type of its own, so a bare transaction slot is not mistaken for a dialog when overloads or
// fields are chosen.
struct DialogId {
    SlotHandle slot;
    friend constexpr auto operator<=>(const DialogId&, const DialogId&) = default;
};

struct ProvisionalId {
    DialogId dialog;
    SlotHandle record;
    std::uint32_t rseq = 0;
    // The RSeq takes part in equality, so an id with another number does not match even when
    // dialog and record slot are the same.
    friend constexpr auto operator<=>(const ProvisionalId&, const ProvisionalId&) = default;
};

enum class FailureReason : std::uint8_t { Timeout = 0, TransportFailed = 1, Refused = 2 };
// The numbering differs from FailureReason, so convert by name and not by cast: TimedOut is 1
// here, while 1 there means TransportFailed.
enum class TransactionEndReason : std::uint8_t { Completed = 0, TimedOut = 1, TransportFailed = 2 };
enum class DialogEndReason : std::uint8_t {
    LocalBye = 0,
    RemoteBye = 1,
    Refused = 2,
    Abandoned = 3,
    Failed = 4,
    Gone = 5,
    Closed = 6
};

// Where one message goes.
struct Destination {
    SocketAddress address;
    std::optional<SocketAddress> source;  // the local address a request arrived on
    TransportId transport = 0;
    Protocol protocol = Protocol::Udp;
    // Where a received request's packet came from; its responses' top Via
    // records it (RFC 3261 18.2.1, RFC 3581). None for what this end starts.
    std::optional<SocketAddress> request_source = std::nullopt;
    // Compares every member, request_source included: two destinations with the same address and
    // transport differ when their packets came from different places.
    friend bool operator==(const Destination&, const Destination&) = default;
};

// One record of the transmit queue: the wire bytes and where they go.
struct QueuedTransmit {
    SocketAddress address;
    std::optional<SocketAddress> source;
    // Copies of the record share one immutable buffer, so copying a queued message does not copy
    // its bytes.
    SharedBuffer bytes;
    TransportId transport = 0;
    Protocol protocol = Protocol::Udp;

    // The view borrows the buffer and is valid only while some owner keeps it alive. A null buffer
    // reads as empty text.
    std::string_view text() const noexcept {
        return bytes ? std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()) : std::string_view();
    }
};

// Key of the endpoint timer queue: deadline, then the order of arming.
struct TimerKey {
    Instant deadline;
    std::uint64_t sequence = 0;
    // The deadline decides and the sequence only breaks ties: (90 ms, 9) comes before (100 ms, 7),
    // which comes before (100 ms, 8). Distinct sequences also keep timers with equal deadlines
    // apart as keys.
    friend constexpr auto operator<=>(const TimerKey&, const TimerKey&) = default;
};

// The result of one step of a transaction machine.
struct TransactionOutput {
    std::optional<RawMessage> message;
    bool ends = false;
    // Has meaning only when ends is true. none() and send() leave it at Completed although nothing
    // has completed, so test ends first.
    TransactionEndReason cause = TransactionEndReason::Completed;

    static TransactionOutput none() { return {}; }
    static TransactionOutput send(RawMessage m) { return {std::move(m), false, TransactionEndReason::Completed}; }
    static TransactionOutput end(TransactionEndReason why) { return {std::nullopt, true, why}; }
};

// Result code of endpoint::transmit when the step did not end the transaction.
inline constexpr std::uint8_t kNotEnded = 255;

// The events, in variant order.
namespace event {
struct Provisional {
    SlotHandle invite;
    // Can be empty because a provisional response without a To tag, such as a plain 100, creates
    // no dialog.
    std::optional<DialogId> dialog;
    std::uint16_t status = 0;
    RawMessage response;
};
struct ReliableProvisional {
    SlotHandle invite;
    // Not optional, unlike in Provisional: a reliable provisional is acknowledged by a PRACK,
    // which is sent inside the dialog.
    DialogId dialog;
    ProvisionalId provisional;
    std::uint16_t status = 0;
    RawMessage response;
};
struct Established {
    SlotHandle invite;
    DialogId dialog;
    std::uint16_t status = 0;
    RawMessage response;
};
struct Failed {
    SlotHandle invite;
    // Optional, like the response below, because a timeout or a transport failure brings no answer
    // from the peer.
    std::optional<std::uint16_t> status;
    FailureReason reason = FailureReason::Timeout;
    std::optional<RawMessage> response;
};
struct ReinviteProgress {
    SlotHandle invite;
    DialogId dialog;
    std::uint16_t status = 0;
    std::optional<ProvisionalId> provisional;
    RawMessage response;
};
struct ReinviteAnswered {
    SlotHandle invite;
    DialogId dialog;
    std::uint16_t status = 0;
    RawMessage response;
};
struct ReinviteFailed {
    SlotHandle invite;
    DialogId dialog;
    std::optional<std::uint16_t> status;
    FailureReason reason = FailureReason::Timeout;
    std::optional<RawMessage> response;
};
struct ReinviteGlare {
    SlotHandle invite;
    DialogId dialog;
    // A length of time and not an Instant, so the receiver has to add its own starting point.
    Duration retry_in;
    RawMessage response;
};
// A CANCEL is a transaction of its own, so there are two handles. They belong to different tables,
// INVITE client and non-INVITE client, and must not be swapped.
struct CancelSent {
    SlotHandle invite;
    SlotHandle cancel;
};
struct Cancelled {
    SlotHandle invite;
};
// A CANCEL has no effect on an INVITE that already got its 2xx. The call therefore exists as a
// dialog, and ending it takes a BYE.
struct CancelLostRace {
    SlotHandle invite;
    DialogId dialog;
};
struct IncomingInvite {
    SlotHandle transaction;
    RawMessage request;
};
struct IncomingReinvite {
    SlotHandle transaction;
    DialogId dialog;
    RawMessage request;
};
struct IncomingCancel {
    SlotHandle invite;
    RawMessage request;
};
// Carries no transaction handle because an ACK is never answered.
struct IncomingAck {
    DialogId dialog;
    RawMessage request;
};
struct IncomingPrack {
    SlotHandle transaction;
    ProvisionalId provisional;
    RawMessage request;
};
struct IncomingBye {
    SlotHandle transaction;
    DialogId dialog;
    RawMessage request;
};
struct IncomingInDialog {
    SlotHandle transaction;
    DialogId dialog;
    RawMessage request;
};
struct Challenged {
    TransactionId transaction;
    SharedText realm;
    bool proxy = false;
    auth::DigestAlgorithm algorithm = auth::DigestAlgorithm::Md5;
    // In digest authentication a stale challenge means that only the nonce was out of date, so the
    // same password can be used again.
    bool stale = false;
};
struct TokenChallenged {
    TransactionId transaction;
    auth::BearerChallenge challenge;
};
struct DialogTerminated {
    DialogId dialog;
    DialogEndReason reason = DialogEndReason::Closed;
};
struct Response {
    SlotHandle transaction;
    std::uint16_t status = 0;
    RawMessage response;
};
struct RequestFailed {
    SlotHandle transaction;
    FailureReason reason = FailureReason::Timeout;
};
struct IncomingOutOfDialog {
    SlotHandle transaction;
    RawMessage request;
};
struct TransactionTerminated {
    TransactionId transaction;
    TransactionEndReason reason = TransactionEndReason::Completed;
};
struct ResolveNeeded {
    DialogId dialog;
    std::string host;
    // Absence matters here and in protocol: under RFC 3263 an explicit port or transport changes
    // which DNS lookups are made, so do not fill in a default early.
    std::optional<std::uint16_t> port;
    std::optional<Protocol> protocol;
};
struct FlowFailed {
    TransportId transport = 0;
};
struct Overloaded {
    std::uint64_t refused = 0;
};
struct TransportWanted {
    Protocol protocol = Protocol::Tcp;
    SocketAddress destination;
    std::uint64_t request_bytes = 0;
    std::uint32_t limit_bytes = 0;
};
}  // namespace event

using EndpointEvent =
    std::variant<event::Provisional, event::ReliableProvisional, event::Established, event::Failed,
                 event::ReinviteProgress, event::ReinviteAnswered, event::ReinviteFailed, event::ReinviteGlare,
                 event::CancelSent, event::Cancelled, event::CancelLostRace, event::IncomingInvite,
                 event::IncomingReinvite, event::IncomingCancel, event::IncomingAck, event::IncomingPrack,
                 event::IncomingBye, event::IncomingInDialog, event::Challenged, event::TokenChallenged,
                 event::DialogTerminated, event::Response, event::RequestFailed, event::IncomingOutOfDialog,
                 event::TransactionTerminated, event::ResolveNeeded, event::FlowFailed, event::Overloaded,
                 event::TransportWanted>;
// Catches an event added or removed without a look at code that relies on the variant index.
// Swapping two alternatives keeps the count at 29 and passes, so the order has to be watched by
// hand.
static_assert(std::variant_size_v<EndpointEvent> == 29);

}  // namespace brenvo::endpoint
