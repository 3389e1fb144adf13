#pragma once
// The SIP protocol core of one stack. A pure state machine: bytes, transport
// changes and the application's `now` go in; events, queued transmits and the
// next deadline come out. No clock, no socket, and no randomness but the
// identifier generator seeded from the stack's entropy. Every container is
// ordered or, like the dialog index, never iterated, so nothing that comes
// out depends on a hash seed.

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "core/auth/cache.h"
#include "core/endpoint/deadlines.h"
#include "core/endpoint/decision.h"
#include "core/endpoint/dialog.h"
#include "core/endpoint/dialog_index.h"
#include "core/endpoint/identifier.h"
#include "core/endpoint/keys.h"
#include "core/endpoint/reliable.h"
#include "core/endpoint/send_error.h"
#include "core/endpoint/slot_table.h"
#include "core/endpoint/transactions.h"
#include "core/endpoint/types.h"
#include "core/locate/failover.h"
#include "core/message/framing.h"
#include "core/message/request.h"
#include "core/message/validate.h"

namespace brenvo::endpoint {

struct EndpointTimer {
    enum class Kind : std::uint32_t {
        KeepAlive = 0,
        PongWait = 1,
        ProvisionalRetransmit = 2,
        AnswerDeadline = 3,
        ReconnectWait = 4,  // an unanswered INVITE server transaction whose connection ended
    };
    Kind kind = Kind::KeepAlive;
    std::uint32_t id = 0;
    std::uint32_t generation = 0;
    friend bool operator==(const EndpointTimer&, const EndpointTimer&) = default;
};

struct TransportEntry {
    std::optional<message::StreamBuffer> framer;  // TCP and TLS only
    std::optional<TimerKey> keepalive_timer;
    std::optional<TimerKey> pong_timer;
    SocketAddress local;
    std::optional<SocketAddress> remote;
    std::optional<std::string> sent_by_host;
    bool ping_answered = false;
    Protocol protocol = Protocol::Udp;
};

struct TransportInfo {
    Protocol protocol = Protocol::Udp;
    SocketAddress local;
};

struct StreamTraceRecord {
    std::optional<SocketAddress> source;
    std::vector<std::uint8_t> bytes;
};

struct Counters {
    std::uint64_t requests_refused_at_limit = 0;
    std::uint64_t requests_retransmitted = 0;
    std::uint64_t responses_retransmitted = 0;
    std::uint64_t transactions_timed_out = 0;
};

enum class RetransmissionCounter : std::uint8_t { Requests, Responses };

// One slot of the dialog table. The state lives here for a dialog this end
// answered into being, or in the InviteDialogSet of the INVITE that created it.
struct DialogSlot {
    std::vector<SocketAddress> alternates;
    std::variant<dialog::DialogState, SlotHandle> state;
    std::optional<std::uint32_t> confirmed_cseq;
    std::optional<std::uint32_t> acked_cseq;
    std::optional<Destination> destination;
    std::optional<Destination> ack_destination;
    dialog::DialogKey key;
    std::uint64_t open_requests = 0;
    std::optional<SlotHandle> confirming_transaction;
    bool call_id_ours = false;  // made by this end's request, so this end chose the Call-ID
};

// Copies of a dialog's identity for Replaces and transfers.
struct DialogIdentity {
    std::optional<std::uint32_t> local_seq;
    std::optional<std::uint32_t> remote_seq;
    uri::Uri remote_target;
    dialog::DialogKey key;
    std::vector<uri::Uri> route_set;
    bool secure = false;
    dialog::State state = dialog::State::Early;
};

// One input from the network or about a transport.
namespace input {
struct Datagram {
    SocketAddress source;
    SocketAddress local;
    ByteView data;
    TransportId transport = 0;
};
struct Stream {
    ByteView data;
    TransportId transport = 0;
};
struct Closed {
    TransportId transport = 0;
};
struct Bound {
    SocketAddress local;
    std::optional<SocketAddress> remote;
    TransportId transport = 0;
    Protocol protocol = Protocol::Udp;
};
struct Failed {
    TransportId transport = 0;
};
}  // namespace input
using TransportInput = std::variant<input::Datagram, input::Stream, input::Closed, input::Bound, input::Failed>;

struct ReceiveError {
    enum class Kind : std::uint8_t { Malformed, NoSuchTransport, WrongTransportKind };
    Kind kind = Kind::Malformed;
    message::ParseError error = {};
    // "malformed message: ...", "no such transport", "wrong kind of transport"
    std::string message() const;
};

// Open non-INVITE server transactions one dialog may hold before it refuses more.
inline constexpr std::uint64_t kOpenInDialogRequests = 16;

bool is_stream_protocol(Protocol p) noexcept;
// The message's one Call-ID, trimmed; none when it has none or several. Decisions are filed under it.
std::optional<std::string_view> call_id_of(const RawMessage& m);
// The wire bytes of a message, for a transmit record.
SharedBuffer bytes_of_message(const RawMessage& m);

// A request ready to go and where it goes.
struct BuiltRequest {
    RawMessage message;
    Destination destination;
};

// Why a challenged request was not sent again with credentials.
struct ResendFailure {
    std::variant<auth::ResendError, SendError> error;
    std::string message() const;
};

// An INVITE this end sent inside a dialog, beside its client transaction.
struct ReinviteRecord {
    DialogId dialog;
    std::optional<RawMessage> ack;  // the ACK of the 2xx, once the application sent it
    std::optional<Destination> ack_destination;
    RawMessage request;
    bool answered = false;  // a 2xx was reported
    bool finished = false;  // a final response was reported
};

// What the endpoint reads of a received request once, on arrival, and hands to
// every step that needs it: the request check's fields (Vias, Call-ID, CSeq,
// tags), the server key under the transaction method (INVITE for an ACK) and,
// for a CANCEL, the key of the INVITE it cancels. They borrow the request.
struct RequestReadings {
    message::RequestFields fields;
    transaction::TransactionKey key;
    std::optional<transaction::TransactionKey> cancelled_key;
};

// A started transaction and the output of its first step.
struct Started {
    TransactionId id;
    TransactionOutput output;
};

class Endpoint {
public:
    static Result<Endpoint, EndpointConfigError> create(const EndpointConfig& config, const Identifier& entropy);

    const EndpointConfig& config() const noexcept { return config_; }
    std::optional<Instant> now() const noexcept { return now_; }
    void set_now(Instant now) noexcept;
    const Counters& counters() const noexcept { return counters_; }
    const diag::DiagnosticRecorder& recorder() const noexcept { return recorder_; }

    // Identifiers.
    std::string new_identifier() { return identifier_hex(identifiers_); }
    std::string new_branch() { return endpoint::new_branch(identifiers_); }
    Identifier next_identifier() noexcept { return endpoint::next_identifier(identifiers_); }
    Identifier reseed_identifiers() noexcept;

    // Events and the endpoint timer queue.
    void push_event(EndpointEvent event) { events_.push_back(std::move(event)); }
    std::optional<EndpointEvent> pop_event();
    TimerKey schedule_timer(Instant deadline, EndpointTimer timer);
    void cancel_timer(const TimerKey& key) { timers_.erase(key); }
    const std::map<TimerKey, EndpointTimer>& timer_queue() const noexcept { return timers_; }
    std::optional<Instant> next_deadline() const;

    // Transports.
    std::optional<TransportInfo> transport_info(TransportId id) const;
    // Moves on whenever a transport is bound, bound again or lost.
    std::uint64_t transports_revision() const noexcept { return transports_revision_; }
    const TransportEntry* transport(TransportId id) const;
    std::optional<TransportId> find_transport(Protocol protocol, const SocketAddress& address) const;
    std::optional<SocketAddress> first_transport_address() const;
    bool set_sent_by_host(TransportId id, std::string_view text);
    // False for a zero interval, which changes nothing.
    bool set_keepalive_interval(TransportId id, std::optional<Duration> interval, Instant now);
    std::string via_value(TransportId id, Protocol protocol, const SocketAddress& address, std::string_view branch) const;
    void transport_bound(TransportId id, Protocol protocol, const SocketAddress& local,
                         std::optional<SocketAddress> remote, Instant now);
    void transport_lost(TransportId id);
    void arm_keepalives(Instant now);
    // now + I - floor(floor(I/5) * r / (2^32 - 1)), computed in 128 bits.
    static Instant keepalive_due(Instant now, Duration interval, std::uint32_t r) noexcept;

    // Transactions.
    Result<Started, message::FieldError> start_invite_client(RawMessage request, Destination destination);
    Result<Started, message::FieldError> start_non_invite_client(RawMessage request, Destination destination);
    Result<Started, message::FieldError> start_invite_server(RawMessage request, Destination destination);
    Result<Started, message::FieldError> start_non_invite_server(RawMessage request, Destination destination);
    transaction::InviteClient* invite_client(SlotHandle h) { return invite_clients_.resolve(h); }
    transaction::NonInviteClient* non_invite_client(SlotHandle h) { return non_invite_clients_.resolve(h); }
    transaction::InviteServer* invite_server(SlotHandle h) { return invite_servers_.resolve(h); }
    transaction::NonInviteServer* non_invite_server(SlotHandle h) { return non_invite_servers_.resolve(h); }
    // Looking without the means to change: the record is not filed again.
    const transaction::InviteClient* invite_client(SlotHandle h) const { return invite_clients_.resolve(h); }
    const transaction::NonInviteClient* non_invite_client(SlotHandle h) const {
        return non_invite_clients_.resolve(h);
    }
    const transaction::InviteServer* invite_server(SlotHandle h) const { return invite_servers_.resolve(h); }
    const transaction::NonInviteServer* non_invite_server(SlotHandle h) const {
        return non_invite_servers_.resolve(h);
    }
    bool transaction_exists(const TransactionId& id) const;
    std::optional<TransactionId> find_server(const transaction::TransactionKey& key) const;
    std::optional<TransactionId> find_client(const transaction::ClientKey& key) const;
    std::optional<TransactionId> find_cancel_target(const RawMessage& request) const;
    bool is_merged_request(const RawMessage& request) const {
        return transaction::is_merged_request(merged_requests_, request);
    }
    std::uint64_t live_server_transactions() const noexcept {
        return invite_servers_.live() + non_invite_servers_.live();
    }
    // The state number of a server transaction (InviteServerState or
    // NonInviteServerState); 255 when the handle names none, a client kind included.
    std::uint8_t server_transaction_state(const TransactionId& id) const noexcept {
        if (id.kind == TransactionId::Kind::InviteServer) {
            const auto* t = invite_servers_.resolve(id.slot);
            return t ? static_cast<std::uint8_t>(t->state) : std::uint8_t{255};
        }
        if (id.kind == TransactionId::Kind::NonInviteServer) {
            const auto* t = non_invite_servers_.resolve(id.slot);
            return t ? static_cast<std::uint8_t>(t->state) : std::uint8_t{255};
        }
        return 255;
    }
    // Runs the respond step of a server transaction and queues what it gives.
    void server_respond(const TransactionId& id, RawMessage response, const Destination& destination);
    // The respond step of a non-INVITE server transaction. A final response
    // closes the request in its dialog's count of open requests, though the
    // transaction lives on over UDP to repeat it to retransmissions.
    TransactionOutput non_invite_respond(SlotHandle server, transaction::NonInviteServer& t, RawMessage response,
                                         Instant now);

    // Side tables.
    std::string local_tag(const TransactionId& id);
    void set_local_tag(const TransactionId& id, std::string tag) { local_tags_[id] = std::move(tag); }
    std::optional<std::string> stored_local_tag(const TransactionId& id) const;
    bool is_cancelled(SlotHandle invite) const { return cancelled_invites_.count(invite) != 0; }
    void mark_cancelled(SlotHandle invite) { cancelled_invites_.insert(invite); }
    void set_transaction_dialog(const TransactionId& t, DialogId d) { transaction_dialogs_[t] = d; }
    std::optional<DialogId> transaction_dialog(const TransactionId& t) const;
    void count_retransmission(RetransmissionCounter which, const TransactionId& id);
    std::optional<Destination> transaction_destination(const TransactionId& id) const;
    // The dialog's target when a dialog is named and has one, else the transaction's destination.
    std::optional<Destination> destination_of(std::optional<DialogId> dialog, const TransactionId& id) const;
    void forget_server_transaction_keys(const TransactionId& id);
    void set_pending_reinvite(DialogId d, SlotHandle invite) { pending_reinvites_[d] = invite; }
    void set_pending_update(DialogId d, SlotHandle update) { pending_updates_[d] = update; }
    std::optional<SlotHandle> pending_reinvite(DialogId d) const;
    std::optional<SlotHandle> pending_update(DialogId d) const;
    // The 64*T1 answer deadline of a non-INVITE server transaction.
    void arm_answer_deadline(SlotHandle non_invite_server, Instant now);
    void add_awaiting_stream(const SocketAddress& a) { awaiting_stream_.insert(a); }
    const std::set<SocketAddress>& awaiting_stream() const noexcept { return awaiting_stream_; }
    const std::set<SocketAddress>& streamless() const noexcept { return streamless_; }
    bool release_awaiting_stream();
    void set_stream_trace(bool on);
    std::vector<StreamTraceRecord> take_stream_trace();
    void trace_stream_message(std::optional<SocketAddress> source, ByteView bytes);

    // Diagnostics.
    void record_message_decision(const RawMessage& message, diag::DecisionKind kind, bool outgoing,
                                 const std::optional<Destination>& destination);
    void record_decision(const RawMessage& message, diag::DecisionKind kind, Instant now);
    void record_failure(const RawMessage& message, FailureReason reason);
    void record_general(diag::DiagnosticEntry entry) { diag::record_decision(recorder_, std::nullopt, std::move(entry)); }
    std::optional<SharedText> transaction_call_id(const TransactionId& id) const;

    // Transmit queue.
    std::uint8_t transmit(TransactionOutput output, const Destination& destination, const TransactionId& id,
                          bool retransmission);
    void transmit_and_finish(TransactionOutput output, const Destination& destination, const TransactionId& id);
    void push_transmit(QueuedTransmit record) { transmits_.push_back(std::move(record)); }
    std::optional<QueuedTransmit> pop_transmit();
    static QueuedTransmit transmit_with_bytes(QueuedTransmit record, SharedBuffer bytes);
    std::size_t queued_transmits() const noexcept { return transmits_.size(); }

    // Dialogs.
    SlotHandle new_invite_dialog_set(SlotHandle invite, RawMessage invite_sent, bool over_tls);
    dialog::InviteDialogSet* dialog_set(SlotHandle set) { return dialog_sets_.resolve(set); }
    std::optional<SlotHandle> dialog_set_of(SlotHandle invite) const;
    // A dialog whose state is kept in its slot (this end answered the request).
    DialogId insert_dialog(dialog::DialogState state, std::optional<Destination> destination);
    // A dialog whose state is the fork of `set` with `key`.
    DialogId insert_set_dialog(SlotHandle set, const dialog::DialogKey& key, std::optional<Destination> destination);
    DialogSlot* dialog_slot(DialogId d) { return dialogs_.resolve(d.slot); }
    dialog::DialogState* dialog_state(DialogId d);
    std::optional<DialogIdentity> dialog_identity(DialogId d);
    std::optional<DialogId> find_dialog(const dialog::DialogKey& key) const;
    std::optional<DialogId> find_dialog(const dialog::BorrowedKey& key) const;
    Result<void, dialog::DialogError> store_dialog_ack(DialogId d, RawMessage ack, const Destination& destination);
    std::uint64_t live_dialogs() const noexcept { return dialogs_.live(); }
    std::uint64_t outgoing_invites_in_setup() const noexcept { return outgoing_setup_; }
    std::uint64_t offered_invites() const noexcept { return offered_invites_.size(); }
    void offer_invite(SlotHandle invite_server) { offered_invites_.insert(invite_server); }
    // Live dialogs, unanswered incoming INVITEs and outgoing INVITEs being set up, saturating.
    std::uint64_t call_count() const noexcept;
    // The early dialog of an INVITE server transaction: Call-ID, local tag and From tag.
    std::optional<DialogId> dialog_of_server_transaction(SlotHandle invite_server);

    // Reliable provisional responses of both directions.
    reliable::ProvisionalStore& provisionals() noexcept { return provisionals_; }
    void remove_provisional(SlotHandle record);
    // A provisional response sent reliably (RFC 3262): RSeq, Require: 100rel, retransmitted until PRACKed.
    Result<ProvisionalId, RespondError> send_reliable(SlotHandle invite_server, const builder::ResponseSpec& spec,
                                                      Instant now);
    // Answers a PRACK; a refusal puts the provisional back to retransmission.
    Result<void, RespondError> answer_prack(SlotHandle prack_server, ProvisionalId provisional,
                                            const builder::ResponseSpec& spec, Instant now);
    void arm_retransmission(SlotHandle record);
    // The PRACK of a reliable provisional this end received; the record goes once it is sent.
    Result<SlotHandle, PrackError> send_prack(ProvisionalId provisional, std::optional<SharedBytes> sdp, Instant now);
    // Marks every reliable provisional of the transaction finished and stops its timer.
    void stop_reliable(SlotHandle invite_server);

    // Where a dialog's requests go: the next hop, looked up by the application when it is a name.
    void check_dialog_target(DialogId d);
    void check_dialog_target_if_changed(DialogId d, std::optional<std::string_view> old_target);
    void target_resolved(DialogId d, const std::vector<SocketAddress>& addresses, std::optional<Protocol> protocol);
    void dialog_target_failed(DialogId d, const Destination& failed);

    // Dialogs this end's answers create.
    std::optional<DialogId> dialog_from_request(const RawMessage& request, std::string_view local_tag,
                                                std::uint16_t status, const Destination& destination) {
        return dialog_from_request(request, transaction::request_names(request), local_tag, status, destination);
    }
    // The same with the request's names as its server transaction read them.
    std::optional<DialogId> dialog_from_request(const RawMessage& request, const transaction::RequestNames& names,
                                                std::string_view local_tag, std::uint16_t status,
                                                const Destination& destination);
    std::optional<DialogId> dialog_for_answered_request(SlotHandle non_invite_server);
    std::optional<DialogId> dialog_from_tagged_request(SlotHandle non_invite_server, bool raise_seq,
                                                       std::uint32_t seq);

    // Ends.
    void end_dialog(DialogId d, DialogEndReason reason);
    void end_set_dialogs(SlotHandle set, DialogEndReason reason);
    void drop_dialog(DialogId d);
    void terminate_transaction(const TransactionId& id, TransactionEndReason reason);
    void invite_failed(SlotHandle invite, std::optional<DialogId> dialog, FailureReason reason,
                       std::optional<SharedText> call_id);

    // The receive path and inbound dispatch.
    Result<void, ReceiveError> receive(const TransportInput& input, Instant now);
    void handle_request(const RawMessage& request, const Destination& destination, Instant now);
    // The same with the request check already run on it.
    void handle_request(const RawMessage& request, const Destination& destination, Instant now,
                        Result<message::RequestFields, message::InvalidField> checked);
    void handle_response(const RawMessage& response, TransportId transport, Protocol protocol,
                         const SocketAddress& local, Instant now);
    // The stateless answer to a request that did not parse (400 or 513).
    void answer_malformed(ByteView bytes, const message::ParseError& error, const SocketAddress& source,
                          const SocketAddress& local, TransportId transport, Protocol protocol);
    // Answers a non-INVITE server transaction with a bare status through the transaction.
    void respond_status(const TransactionId& id, std::uint16_t status);
    bool refuse_at_limit(const RawMessage& request, const Destination& destination,
                         const std::optional<DialogId>& dialog, bool cancel_target_exists);

    // The datagram size rule: compaction, then keep, promote to a stream transport or ask for one.
    std::uint32_t datagram_limit() const noexcept;
    Result<RawMessage, SendError> compact_for_datagram(const Destination& destination, const RawMessage& message);
    struct Promotion {
        Destination destination;
        SocketAddress local;
    };
    // None: send it as it is. A promotion names the TCP transport to rebuild on.
    Result<std::optional<Promotion>, SendError> fit_datagram(const Destination& destination, std::uint64_t size,
                                                             std::optional<std::string_view> call_id);
    bool keep_datagram_allowed(const Destination& destination, std::uint64_t size,
                               std::optional<std::string_view> call_id);
    Result<TransportId, SendError> want_stream(const SocketAddress& destination, std::uint64_t size,
                                               std::optional<std::string_view> call_id);
    void record_promotion(std::optional<std::string_view> call_id, const Destination& destination, std::uint64_t size);
    // Where a stored message goes again: its own destination while its transport lives, else the fallback's fit.
    std::optional<Destination> destination_for_resend(const Destination& stored, const Destination& fallback,
                                                      const RawMessage& message);

    // Outgoing requests.
    // With credentials, a challenge this account already answered for the To URI and next hop is answered at once.
    Result<BuiltRequest, SendError> build_request(const builder::RequestSpec& spec,
                                                  const auth::AuthCredentials* credentials = nullptr);
    Result<BuiltRequest, SendError> build_in_dialog(const builder::DialogRequestTemplate& dialog,
                                                    const builder::DialogRequestSpec* spec,
                                                    const Destination& destination);
    void queue_outgoing(const RawMessage& message, const Destination& destination);
    // A request of a dialog, ACK included (`transaction` none for an ACK). On a
    // stream connection it is kept until answered, so that if the connection
    // ends first it goes again over a new one to the same place; one whose
    // connection is already gone waits for a new one (RFC 3261 18.1.1).
    void queue_dialog_request(const RawMessage& message, const Destination& destination,
                              std::optional<TransactionId> transaction);
    // The destination itself while its transport is bound, else another bound
    // transport of its protocol to its address; none when no such one is open.
    std::optional<Destination> live_destination(const Destination& destination) const;
    // Requests of dialogs waiting for a connection.
    std::size_t awaiting_connection() const noexcept { return awaiting_connection_.size(); }
    std::optional<TransportId> transport_for(Protocol protocol, const SocketAddress& address) const {
        return find_transport(protocol, address);
    }

    // Sending.
    Result<SlotHandle, SendError> send_request(const builder::RequestSpec& spec, Instant now);
    Result<SlotHandle, SendError> send_request_with_credentials(const builder::RequestSpec& spec,
                                                                const auth::AuthCredentials& credentials, Instant now);
    Result<SlotHandle, SendError> send_invite(const builder::RequestSpec& spec, Instant now);
    Result<SlotHandle, SendError> send_in_dialog(DialogId dialog, const builder::DialogRequestSpec& spec, Instant now);
    Result<SlotHandle, SendError> send_bye(DialogId dialog, const builder::DialogRequestSpec& spec, Instant now);
    // An INVITE inside the dialog: refreshes the target, so the request needs a Contact.
    Result<SlotHandle, SendError> send_reinvite(DialogId dialog, const builder::DialogRequestSpec& spec, Instant now);
    // The ACK of a 2xx to a re-INVITE; sent again whenever that 2xx comes again.
    Result<void, AckError> ack_response(SlotHandle reinvite, std::optional<SharedBytes> body, Instant now);
    void remember_reinvite(SlotHandle invite, DialogId dialog, RawMessage request);
    const ReinviteRecord* reinvite_record(SlotHandle invite) const;
    // RFC 3261 14.1: an INVITE of the dialog without final answer, or a 2xx not yet acknowledged.
    bool invite_in_progress(DialogId dialog) const;
    // The ACK of a 2xx to this end's INVITE, outside any transaction.
    Result<void, AckError> send_ack(DialogId dialog, std::optional<SharedBytes> body, Instant now);
    Result<void, CancelError> cancel(SlotHandle invite, Instant now);
    Result<void, CancelError> cancel_with_text(SlotHandle invite, std::string_view text, Instant now);
    Result<void, RespondError> respond(SlotHandle non_invite_server, const builder::ResponseSpec& spec, Instant now);
    // Any response to an incoming INVITE sent unreliably; the dialog it made or updated.
    Result<std::optional<DialogId>, RespondError> respond_invite(SlotHandle invite_server,
                                                                 const builder::ResponseSpec& spec, Instant now);

    // The timer pass.
    void handle_timeout(Instant now);

    // Failover: the requests that may go to the next located target.
    std::optional<locate::FailoverInfo> failover_info(const TransactionId& id) const {
        return failover_candidates_.info(id);
    }
    bool drop_failover(const TransactionId& id) { return failover_candidates_.drop(id); }
    // The stored request on a new client transaction to `target`, without credentials.
    Result<TransactionId, SendError> retry_failover(const TransactionId& id, const SocketAddress& target, Instant now);
    // A request outside a dialog whose stream connection ended before any
    // response, for the user agent to send when no other located target is
    // left: the same bytes, Via and branch included, on a new client
    // transaction to the same place, so that the far end's server transaction
    // takes it as a repeat (RFC 3261 17.2.3). It goes on an open connection
    // there, else waits for a new one (the transport-wanted event); its Timer
    // B or F runs on from the lost transaction's, and it may go again while
    // connections keep ending until then. UnknownTransport when the
    // transaction lost no connection before its first response, or its timer
    // has run out.
    Result<TransactionId, SendError> retry_on_new_connection(const TransactionId& id, Instant now);
    const locate::FailoverCandidates& failover_candidates() const noexcept { return failover_candidates_; }

    // Challenges: what a 401/407 left pending under its client transaction, and the user agent's answers.
    const auth::AuthState& auth_state() const noexcept { return auth_; }
    Result<TransactionId, ResendFailure> resend_with_credentials(const TransactionId& challenged,
                                                                 const auth::AuthCredentials& credentials, Instant now);
    std::optional<auth::PendingSummary> pending_summary(const TransactionId& id) const {
        return auth::pending_summary(auth_, id);
    }
    std::optional<auth::BearerChallenge> token_challenge(const TransactionId& id,
                                                         const auth::AuthCredentials* credentials) const {
        return auth::token_challenge(auth_, id, credentials);
    }
    bool decline_pending(const TransactionId& id);
    bool forget_credentials(const TransactionId& id) { return auth::forget_credentials(auth_, id); }
    // The request a challenge left pending, taken out so the user agent can
    // change it (a shortened body) and put back before answering the challenge.
    std::optional<auth::PendingChallenge> take_pending_challenge(const TransactionId& id) {
        return auth_.cache.take_pending(id);
    }
    void put_back_pending_challenge(const TransactionId& id, auth::PendingChallenge entry) {
        auth_.cache.cache_credentials(id, std::move(entry));
    }

private:
    Endpoint(const EndpointConfig& config, const Identifier& entropy);

    // A client transaction of `kind` for `request`, its record made by `make`
    // and kept in `table`, indexed by the request's key.
    template <class Record>
    Result<Started, message::FieldError> start_client(
        TransactionId::Kind kind, SlotTable<Record>& table,
        Record (*make)(transaction::ClientKey, RawMessage, Destination, const transaction::Timers&, Instant),
        RawMessage request, Destination destination);

    std::optional<Duration> keepalive_interval_of(TransportId id) const;
    void run_endpoint_timer(const EndpointTimer& timer, Instant now);
    void keepalive_fired(TransportId id, Instant now);
    void pong_wait_fired(TransportId id);
    void answer_deadline_fired(SlotHandle server, Instant now);
    void answer_with_timeout(SlotHandle server, Instant now);
    // Brings the deadline index up to date with the records touched since it last was.
    void file_deadlines() const;
    // Runs one due transaction timer; false when nothing fired.
    void fire_transaction_timer(const TransactionId& id, Instant now);
    void client_timed_out(const TransactionId& id, TransactionOutput output);
    void server_timed_out(const TransactionId& id, TransactionOutput output);
    void send_stateless(const RawMessage& request, const Destination& destination, std::uint16_t status,
                        std::optional<std::string_view> reason, std::optional<std::uint32_t> retry_after);
    void transmit_started(Result<Started, message::FieldError>& started);
    // Gives a response to a server transaction with its local tag; false when it was not sent.
    bool respond_through(const TransactionId& id, std::uint16_t status, std::optional<std::uint32_t> retry_after,
                         std::optional<std::string_view> reason = std::nullopt);
    std::uint32_t retry_later_seconds() noexcept { return next_u32(identifiers_) % 11; }
    bool take_dialog_ack(const RawMessage& ack, const message::RequestFields& fields);
    // True when the request was out of order and answered 500.
    bool take_in_dialog_request(DialogId dialog, const TransactionId& id, const RawMessage& request);
    void end_cancelled_dialog(SlotHandle invite_server);
    // The key in `readings` moves into the transaction each starts.
    void handle_cancel(const RawMessage& cancel, const Destination& destination, std::optional<DialogId> dialog,
                       RequestReadings& readings);
    void handle_invite(const RawMessage& invite, const Destination& destination, std::optional<DialogId> dialog,
                       RequestReadings& readings);
    void handle_other(const RawMessage& request, const Destination& destination, std::optional<DialogId> dialog,
                      Instant now, RequestReadings& readings);
    // The starts of server transactions under a key and merge key already read.
    Started start_invite_server_keyed(RawMessage request, Destination destination, transaction::TransactionKey key,
                                      std::optional<transaction::MergeKey> merge_key,
                                      transaction::RequestNames names);
    Started start_non_invite_server_keyed(RawMessage request, Destination destination,
                                          transaction::TransactionKey key,
                                          std::optional<transaction::MergeKey> merge_key,
                                          transaction::RequestNames names);
    // find_cancel_target under the key the CANCEL's INVITE would have.
    std::optional<TransactionId> find_cancel_target_keyed(const transaction::TransactionKey& invite_key) const;
    bool via_is_ours(const RawMessage& response, TransportId transport, Protocol protocol,
                     const SocketAddress& local) const;
    void report_invite_response(SlotHandle invite, const RawMessage& response);
    // Builds and sends the CANCEL of an INVITE client transaction in Proceeding.
    Result<void, builder::CancelError> send_cancel(SlotHandle invite);
    // A repeated 2xx: the stored ACK goes out again, outside any transaction, where it can go now.
    // The dialog of a re-INVITE client transaction, from its re-INVITE record.
    std::optional<DialogId> reinvite_dialog_of(const TransactionId& id) const;
    void resend_ack(const RawMessage& ack, const Destination& stored, const Destination& fallback);
    void provisional_fired(SlotHandle record, Instant now);
    // A request of a dialog on a stream connection, from the moment it is queued.
    struct DialogRequest {
        RawMessage message;
        Destination destination;
        std::optional<TransactionId> transaction;  // none for an ACK
        Instant since;
        bool carried = false;  // already given a connection of its own after its first one ended
        // Outside a dialog: it goes with its Via as it is, so that the far end's
        // server transaction matches it; a later loss is weighed again then.
        bool keep_via = false;
    };
    // Whether a request the connection took may not have reached the far end: an
    // ACK for 64*T1 after it went, a transaction's request until its first response.
    bool may_be_lost(const DialogRequest& request, Instant now) const;
    // The requests of dialogs on the lost `id` that may not have arrived wait for a new connection.
    void carry_dialog_requests(TransportId id);
    void await_connection(DialogRequest request);
    // Sends what waits for `protocol` to `remote` (for any peer: all of `protocol`) on the connection `id` just bound.
    void release_awaiting(TransportId id, Protocol protocol, const std::optional<SocketAddress>& remote);
    // An INVITE server transaction on the lost stream `id` before its final
    // response waits for the request's repeat, or a connection to the address
    // RFC 3261 18.2.2 names, up to 64*T1; it fails with its transport then.
    void keep_unanswered_server(SlotHandle invite_server);
    void reconnect_wait_fired(SlotHandle invite_server);
    // Fails a transaction whose transport was lost (transport_lost's rule).
    void fail_with_transport(const TransactionId& id);
    // A repeat of a server transaction's request over another connection, its
    // own being gone: its responses go over the new one. True when it moved.
    bool move_server_transaction(const TransactionId& id, const Destination& arrived);
    // RFC 3261 18.2.2: a response of an INVITE server transaction whose
    // connection is gone goes over another one open to the request's source
    // address at its Via's sent-by port, or waits for one. Its destination.
    Destination reply_destination_of(SlotHandle invite_server);
    // The INVITE server transactions waiting for a connection to their 18.2.2 address get `id`.
    void release_waiting_servers(TransportId id, Protocol protocol, const std::optional<SocketAddress>& remote);
    // Whether a response that arrived on `transport` carries the sent-by of the
    // request of the client transaction it names, which went over that
    // transport with its Via kept (RFC 3261 18.1.2).
    bool sent_by_of_carried_request(const RawMessage& response, TransportId transport) const;
    // True when the transaction's request was still waiting for a connection; it waits no more.
    // `answered`: the far end answered it, so the ACKs sent ahead of it on its connection arrived.
    bool forget_awaiting(const TransactionId& id, bool answered = false);
    void match_prack(const TransactionId& id, const RawMessage& prack, std::optional<DialogId> dialog);
    // The UAC side: a new reliable provisional on `dialog`, or none for a repeat or a gap.
    std::optional<ProvisionalId> accept_reliable(const RawMessage& response, DialogId dialog,
                                                 const Destination& destination);

    // Hooks for the parts that land later: failover candidates and datagram compaction.
    // A client transaction that got a 503, timed out or lost its transport may be retried elsewhere.
    void failover_after_failure(const TransactionId& id, const Destination& destination);
    // A 401/407 final response of a client transaction: the challenge is stored and reported.
    void challenge_hook(const TransactionId& id, const RawMessage& response);
    Result<SlotHandle, SendError> start_request(const builder::RequestSpec& spec,
                                                const auth::AuthCredentials* credentials, Instant now);
    // Starts the client transaction of a complete request and queues it.
    Result<TransactionId, SendError> start_client_transaction(const RawMessage& request,
                                                              const Destination& destination,
                                                              std::optional<DialogId> dialog);
    void report_reinvite_response(SlotHandle invite, const RawMessage& response);
    void forget_reinvite(SlotHandle invite);
    void forget_dialog_reinvites(DialogId dialog);
    // Compaction for a datagram, or none when it changed nothing or failed.
    std::optional<RawMessage> compact_for_destination(const RawMessage& message, const Destination& destination);

    EndpointConfig config_;
    IdentifierGenerator identifiers_;
    IdentifierGenerator seeds_;
    std::optional<Instant> now_;
    Counters counters_;
    diag::DiagnosticRecorder recorder_;

    std::deque<EndpointEvent> events_;
    std::deque<QueuedTransmit> transmits_;
    std::map<TimerKey, EndpointTimer> timers_;
    std::uint64_t timer_sequence_ = 0;

    std::map<TransportId, TransportEntry> transports_;
    std::uint64_t transports_revision_ = 0;
    std::map<TransportId, Duration> keepalive_intervals_;

    SlotTable<transaction::InviteClient> invite_clients_;
    SlotTable<transaction::NonInviteClient> non_invite_clients_;
    SlotTable<transaction::InviteServer> invite_servers_;
    SlotTable<transaction::NonInviteServer> non_invite_servers_;
    // Each transaction's earliest timer, filed again for the records the
    // tables list as touched before anyone reads it (file_deadlines).
    mutable TransactionDeadlines deadlines_;
    std::map<transaction::TransactionKey, TransactionId> server_index_;
    std::map<transaction::ClientKey, TransactionId> client_index_;
    transaction::MergedRequests merged_requests_;

    std::map<TransactionId, std::string> local_tags_;
    std::set<SlotHandle> cancelled_invites_;
    std::map<SlotHandle, std::string> cancel_texts_;
    friend class CancelAdapter;
    std::map<TransactionId, DialogId> transaction_dialogs_;
    std::map<DialogId, SlotHandle> pending_reinvites_;
    std::map<DialogId, SlotHandle> pending_updates_;
    std::set<SlotHandle> offered_invites_;
    std::map<SlotHandle, TimerKey> answer_deadlines_;
    std::set<SocketAddress> awaiting_stream_;
    std::set<SocketAddress> streamless_;
    std::optional<std::deque<StreamTraceRecord>> stream_trace_;
    // Requests of dialogs on live stream connections, and those waiting for a
    // new connection because theirs ended. Both bounded: the oldest goes first.
    static constexpr std::size_t kDialogRequestsKept = 256;
    std::deque<DialogRequest> dialog_requests_;
    std::deque<DialogRequest> awaiting_connection_;
    // Out-of-dialog client transactions whose connection ended before any
    // response, with the Timer B/F deadline a retry on a new connection keeps.
    std::map<TransactionId, Instant> reconnectable_;
    // Unanswered INVITE server transactions whose connection ended: the wait for the repeat.
    std::map<SlotHandle, TimerKey> reconnect_waits_;
    // INVITE server transactions with a response for the 18.2.2 address and no connection there yet.
    std::map<SlotHandle, std::pair<Protocol, SocketAddress>> servers_awaiting_;

    auth::AuthState auth_;
    locate::FailoverCandidates failover_candidates_;
    std::map<SlotHandle, ReinviteRecord> reinvites_;
    std::map<DialogId, SlotHandle> dialog_reinvites_;

    reliable::ProvisionalStore provisionals_;
    std::map<SlotHandle, std::uint32_t> rseq_next_;
    std::map<DialogId, std::uint32_t> rseq_seen_;

    SlotTable<DialogSlot> dialogs_;
    DialogIndex dialog_index_;
    SlotTable<dialog::InviteDialogSet> dialog_sets_;
    std::map<SlotHandle, SlotHandle> invite_dialog_sets_;
    std::uint64_t outgoing_setup_ = 0;

    std::vector<message::HeaderSpan> scratch_spans_;

    std::vector<TransactionId> due_;   // reused by the timer pass
    std::vector<TransactionId> lost_;  // reused by transport loss
};

}  // namespace brenvo::endpoint
