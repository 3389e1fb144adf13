#pragma once
// The four RFC 3261 transaction machines (with the Accepted states of RFC
// 6026). A machine only changes its own record and says what to send and
// whether it ended; the endpoint queues, removes and reports.

#include <cstdint>
#include <optional>
#include <utility>

#include "base/time.h"
#include "core/endpoint/keys.h"
#include "core/endpoint/types.h"

namespace brenvo::transaction {

using endpoint::Destination;
using endpoint::Timers;
using endpoint::TransactionEndReason;
using endpoint::TransactionOutput;

enum class InviteClientState : std::uint8_t { Calling = 0, Proceeding = 1, Accepted = 2, Completed = 3, Terminated = 4 };
enum class NonInviteClientState : std::uint8_t { Trying = 0, Proceeding = 1, Completed = 2, Terminated = 3 };
enum class InviteServerState : std::uint8_t { Proceeding = 0, Accepted = 1, Completed = 2, Confirmed = 3, Terminated = 4 };
enum class NonInviteServerState : std::uint8_t { Trying = 0, Proceeding = 1, Completed = 2, Terminated = 3 };

// What every transaction holds: its key, the request that started it, where its
// messages go, whether that transport is reliable, its timer values and how often
// it has resent.
template <typename Key>
struct TransactionRecord {
    TransactionRecord(Key k, RawMessage r, Destination d)
        : key(std::move(k)), request(std::move(r)), destination(std::move(d)) {}

    Key key;
    RawMessage request;
    Destination destination;
    bool reliable = false;
    Timers timers;
    std::uint32_t resends = 0;
};

struct InviteClient : TransactionRecord<ClientKey> {
    using TransactionRecord::TransactionRecord;
    std::uint32_t backoff = 0;
    InviteClientState state = InviteClientState::Calling;
    std::optional<RawMessage> ack;
    bool cancel_pending = false;
    std::optional<Instant> timer_a, timer_b, timer_d, timer_m;
};

struct NonInviteClient : TransactionRecord<ClientKey> {
    using TransactionRecord::TransactionRecord;
    std::uint32_t backoff = 0;
    NonInviteClientState state = NonInviteClientState::Trying;
    std::optional<Instant> timer_e, timer_f, timer_k;
};

struct InviteServer : TransactionRecord<TransactionKey> {
    using TransactionRecord::TransactionRecord;
    // The key the merge test filed the request under, to take it out at the end.
    std::optional<MergeKey> merge_key;
    // The request's Call-ID and tags, borrowing `request`.
    RequestNames names;
    std::optional<RawMessage> last_response;
    InviteServerState state = InviteServerState::Proceeding;
    bool ack_received = false;
    // A new INVITE whose To already carried a tag that named no dialog: its
    // responses keep that tag, so the dialog it makes has it as the local tag.
    bool keeps_request_tag = false;
    std::uint32_t backoff = 0;
    std::optional<Instant> timer_g, timer_h, timer_i, timer_l;
};

struct NonInviteServer : TransactionRecord<TransactionKey> {
    using TransactionRecord::TransactionRecord;
    // The key the merge test filed the request under, to take it out at the end.
    std::optional<MergeKey> merge_key;
    // The request's Call-ID and tags, borrowing `request`.
    RequestNames names;
    std::optional<RawMessage> last_response;
    NonInviteServerState state = NonInviteServerState::Trying;
    std::optional<Instant> timer_j;
};

// Records in their starting state. The client key or server key is the caller's.
InviteClient invite_client_record(ClientKey key, RawMessage request, Destination destination, const Timers& timers,
                                  Instant now);
NonInviteClient non_invite_client_record(ClientKey key, RawMessage request, Destination destination,
                                         const Timers& timers, Instant now);
// The INVITE server record and the "100 Trying" it starts with (none when it cannot be built).
// `top_via`, when given, is the request's top Via as already read.
InviteServer invite_server_record(TransactionKey key, RawMessage request, Destination destination,
                                  const Timers& timers, const message::header::Via* top_via = nullptr);
NonInviteServer non_invite_server_record(TransactionKey key, RawMessage request, Destination destination,
                                         const Timers& timers);

// A client step on a response: whether it goes up, and what to send.
struct ClientStep {
    bool reported = false;
    TransactionOutput output;
};
ClientStep invite_client_response(InviteClient& t, const RawMessage& response, Instant now);
ClientStep non_invite_client_response(NonInviteClient& t, const RawMessage& response, Instant now);

// The ACK of a 300-699 answer (RFC 3261 17.1.1.3); none when a field it copies is missing.
std::optional<RawMessage> ack_for_failure(const RawMessage& invite, const RawMessage& response);

TransactionOutput invite_server_respond(InviteServer& t, RawMessage response, Instant now);
TransactionOutput non_invite_server_respond(NonInviteServer& t, RawMessage response, Instant now);
// A retransmitted request: the last response again, or nothing.
TransactionOutput invite_server_retransmission(const InviteServer& t);
TransactionOutput non_invite_server_retransmission(const NonInviteServer& t);
TransactionOutput invite_server_ack(InviteServer& t, Instant now);

// The earliest running timer, in the fixed order of each machine; a later one
// replaces it only when strictly earlier.
std::optional<Instant> earliest(const InviteClient& t) noexcept;
std::optional<Instant> earliest(const NonInviteClient& t) noexcept;
std::optional<Instant> earliest(const InviteServer& t) noexcept;
std::optional<Instant> earliest(const NonInviteServer& t) noexcept;

// Fires the one timer that equals the earliest deadline. `retransmission` tells
// whether the output is a resend.
struct TimerStep {
    TransactionOutput output;
    bool retransmission = false;
    char timer = 0;  // 'A', 'B', ... the letter that fired
};
TimerStep fire_timer(InviteClient& t, Instant now);
TimerStep fire_timer(NonInviteClient& t, Instant now);
TimerStep fire_timer(InviteServer& t, Instant now);
TimerStep fire_timer(NonInviteServer& t, Instant now);

// T1 * 2^n, with the multiplier 2^n below 32 and 4294967295 from there on.
Duration backoff_interval(Duration t1, std::uint32_t n) noexcept;

}  // namespace brenvo::transaction
