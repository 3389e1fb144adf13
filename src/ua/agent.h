#pragma once
// The user agent of one stack: it owns the endpoint and everything above it
// (accounts, registrations, calls, subscriptions, publications, referrals,
// flows, WebSocket and keep-alive state) and the queue of events the media
// engine drains. It has no thread and no clock: every entry point takes `now`.
// Records refer to each other by number, never by reference, so any handler
// may remove any record. Every map is ordered, so nothing depends on a hash.

#include <cstdint>
#include "base/fifo.h"
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "core/endpoint/capture.h"
#include "core/endpoint/endpoint.h"
#include "core/sdp/error.h"
#include "ua/account_index.h"
#include "ua/accounts_deadlines.h"
#include "ua/accounts_keys.h"
#include "ua/admission.h"
#include "ua/call/hangup.h"
#include "ua/call/index.h"
#include "ua/call/record.h"
#include "ua/events.h"
#include "ua/records.h"
#include "ua/stir/verify.h"
#include "ua/transport_input.h"
#include "ua/transport_wait.h"
#include "ua/watched_map.h"

// State of the flow, WebSocket, keep-alive, oversize and lifecycle layers:
// each layer defines its record and fills the agent's holder when it first
// needs it.
namespace brenvo::flow {
struct FlowState;
}
namespace brenvo::websocket {
struct WebSocketState;
}
namespace brenvo::keepalive {
struct KeepaliveState;
}
namespace brenvo::oversize {
struct OversizeState;
}
namespace brenvo::lifecycle {
struct Ladder;
}

namespace brenvo::agent {

using endpoint::QueuedTransmit;
using ua::TransportInput;

// An owned record of a layer whose type the agent only names: how it is
// deleted and copied is chosen where the type is complete, by `hold`. A copy
// holds a copy of the record, so that a copied agent shares nothing with its
// original through these.
template <typename T>
class Held {
public:
    using Drop = void (*)(T*);
    using Copy = T* (*)(const T&);

    Held() = default;
    Held(T* owned, Drop drop, Copy copy) : owned_(owned, drop), copy_(copy) {}
    Held(const Held& other)
        : owned_(other.owned_ ? other.copy_(*other.owned_) : nullptr, other.owned_.get_deleter()),
          copy_(other.copy_) {}
    Held(Held&&) noexcept = default;
    Held& operator=(const Held& other) {
        if (this != &other) *this = Held(other);
        return *this;
    }
    Held& operator=(Held&&) noexcept = default;
    ~Held() = default;

    T* get() const noexcept { return owned_.get(); }
    T& operator*() const noexcept { return *owned_; }
    T* operator->() const noexcept { return owned_.get(); }
    explicit operator bool() const noexcept { return owned_ != nullptr; }

private:
    std::unique_ptr<T, Drop> owned_{nullptr, nullptr};
    Copy copy_ = nullptr;
};
template <typename T>
Held<T> hold(std::unique_ptr<T> p) {
    return Held<T>(p.release(), [](T* t) { std::unique_ptr<T>{t}; },
                   [](const T& t) { return std::make_unique<T>(t).release(); });
}
template <typename T>
Held<T> nothing_held() {
    return Held<T>();
}

// The agent's share of the stack configuration.
struct AgentConfig {
    endpoint::EndpointConfig endpoint;
    sdp::SdpLimits description_limits = sdp::kDefaultSdpLimits;
};

// Where the input being handled came from; rewritten by every input.
struct InputContext {
    std::optional<SocketAddress> source;
    std::optional<TransportId> stream_transport;
    std::optional<TransportId> transport;
    std::optional<SocketAddress> local;
    std::optional<Protocol> local_protocol;
};

// The next number of each kind; each starts at 0 and wraps.
struct Numbers {
    AccountId accounts = 0;
    CallHandle calls = 0;  // calls and referrals share it, so they never share a number
    SubscriptionHandle subscriptions = 0;
    std::uint32_t announcements = 0;
    MessageHandle messages = 0;
    ProbeHandle probes = 0;
    PublicationHandle publications = 0;
};

// Takes the counter's value and advances it.
inline std::uint32_t take(std::uint32_t& counter) noexcept { return counter++; }

struct Probe {
    ProbeHandle probe = 0;
    AccountId account = 0;
    Instant sent;
};

// An incoming REFER outside any dialog, held for the application's answer.
struct Referral {
    TransferRecord transfer;
    SlotHandle transaction;
    bool answer_awaited = true;
    Instant answer_deadline;
    AccountId account = 0;
    std::optional<refer::ReferRequest> request;  // held until the application's answer
    std::optional<DialogId> dialog;              // made by the 202
    std::string contact;                         // the Contact of the 202 and of every NOTIFY
};

// A digit of a call's DTMF queue: the key, the tone length and the body format.
enum class DtmfInfoFormat : std::uint8_t { DtmfRelay, Dtmf };
struct QueuedDigit {
    char key = 0;
    std::uint32_t duration_ms = 100;
    DtmfInfoFormat format = DtmfInfoFormat::DtmfRelay;
    friend bool operator==(const QueuedDigit&, const QueuedDigit&) = default;
};

// An incoming call an announcement made later may still claim.
struct RecentCall {
    CallHandle call = 0;
    std::optional<AccountId> account;
    std::optional<uri::Uri> caller;  // the URI of its From
    Instant arrived;
    bool claimed = false;
};

struct MatchedAnnouncement {
    Announcement announcement;
    Instant at;
};

struct PendingVerification {
    Instant deadline;
};

struct OversizeRequest {
    std::uint64_t request_bytes = 0;
    std::uint32_t limit_bytes = 0;
};

// The finished-capture slot: empty, the capture's error, or the capture.
using FinishedSlot = std::variant<std::monostate, capture::CaptureError, capture::FinishedCapture>;

inline constexpr Duration kAnnouncementWait = Duration::from_secs(20);
inline constexpr std::size_t kMaxReferrals = 16;

struct Agent {
    // Taken by reference: a move of the endpoint allocates (each of its
    // queues gives the moved-from one a fresh block), so it is moved once.
    explicit Agent(endpoint::Endpoint&& ep) : endpoint(std::move(ep)) {}

    endpoint::Endpoint endpoint;
    std::optional<capture::SignallingCapture> capture;
    FinishedSlot finished;
    EventQueue events;
    Numbers next;
    // Sends waiting for a stream transport, in the order they failed.
    std::vector<transport_wait::Entry> transport_waits;
    admission::InviteAdmission admission;
    InputContext input;
    std::optional<Instant> clock;  // the latest input or poll

    Held<flow::FlowState> flow = nothing_held<flow::FlowState>();
    Held<websocket::WebSocketState> websocket = nothing_held<websocket::WebSocketState>();
    Held<keepalive::KeepaliveState> keepalive = nothing_held<keepalive::KeepaliveState>();
    Held<oversize::OversizeState> oversize = nothing_held<oversize::OversizeState>();
    Held<lifecycle::Ladder> lifecycle = nothing_held<lifecycle::Ladder>();
    // Messages the agent queued itself (WebSocket handshakes and frames), sent before the endpoint's.
    Fifo<QueuedTransmit> frames;
    // Registrar keep-alives, sent after the endpoint's queue.
    Fifo<QueuedTransmit> keepalive_writes;
    // Registrar keep-alive schedule: account -> (next time, interval), and its
    // times in order; both are kept by ua/keepalive.h.
    std::map<AccountId, std::pair<Instant, Duration>> keepalive_schedule;
    std::set<std::pair<Instant, AccountId>> keepalive_times;

    std::optional<Instant> stream_wait_deadline;
    std::optional<OversizeRequest> last_oversize;
    std::optional<Instant> lifecycle_deadline;

    Duration transaction_timeout;  // 64 * T1
    Duration announcement_wait = kAnnouncementWait;
    sdp::SdpLimits description_limits = sdp::kDefaultSdpLimits;

    // Watched, so that the sweep's per-account steps run only after a change (ua/keepalive.h, ua/flow.h),
    // and indexed, so that an incoming request finds its account by look-up (ua/account_index.h).
    AccountMap accounts;
    // Kept in deadline order as well (ua/accounts_deadlines.h).
    DeadlineMap<AccountId, LocateState, locate_earliest> locate;
    DeadlineMap<AccountId, RegistrationRecord, registration_earliest, registration_marked> registrations;
    // Each knows its account's keys, so that a registration's end drops only its own.
    KeyOwners<RequestKey, AccountId> registrations_by_request;
    std::optional<Instant> cold_start;

    std::map<CallHandle, CallRecord> calls;
    // The call layer's indexes (ua/call/record.h, ua/call/index.h): each also
    // knows the keys naming every call, so that a call's end removes its entries
    // without walking the maps.
    CallIndexed<DialogId, CallHandle> calls_by_dialog;
    CallIndexed<RequestKey, CallHandle> calls_by_invite;
    CallIndexed<SlotHandle, CallHandle> calls_by_invite_server;
    CallIndexed<RequestKey, CallRequest> calls_by_request;
    std::map<RequestKey, AccountId> accounts_by_request;
    CallIndexed<RequestKey, CallHandle> calls_by_session_change;
    // Every call with the INVITE transaction it was placed on (its
    // `invite_transaction`): a call and the siblings forked from it share one.
    std::set<std::pair<RequestKey, CallHandle>> calls_of_invite;
    // Every link by which a call names another (`replaced_call`, `consultation_of`,
    // `consulted_by`) as (named call, call naming it); kept by `call::set_link`,
    // so that a call taking another's place finds who named it without a walk.
    std::set<std::pair<CallHandle, CallHandle>> calls_naming;
    // The server transactions whose 2xx waits for its ACK (each call's `ack_pending`).
    CallIndexed<SlotHandle, CallHandle> calls_by_ack;
    // Holds and resumes waiting for a call's running exchange to end: the hold wanted (0 or 1).
    std::map<CallHandle, std::uint8_t> waiting_holds;
    // Calls that were given a waiting offer on a non-INVITE transaction (UPDATE
    // or PRACK), which the sweep checks for lapsing; entries whose call no
    // longer has one are dropped when the sweep finds them (ua/renegotiate).
    std::set<CallHandle> calls_with_waiting_updates;
    // The change retry deadlines of the calls (each call's `retry_at`), in order; kept by ua/renegotiate.
    std::set<std::pair<Instant, CallHandle>> change_retries;
    std::map<RequestKey, ConfirmedInvite> confirmed_invites;
    CallIndexed<RequestKey, ParkedRequestChallenge> parked_request_challenges;
    std::map<RequestKey, ParkedInviteChallenge> parked_invite_challenges;
    std::map<RequestKey, char> dtmf_digits;
    // Digits waiting behind a call's DTMF INFO in flight (ua/dtmf.h).
    std::map<CallHandle, Fifo<QueuedDigit>> dtmf_queues;
    // Every armed session-timer deadline with its call, earliest first (ua/timers.h).
    std::set<std::pair<Instant, CallHandle>> session_deadlines;
    // Hang-ups answered calls owe until their 2xx is acknowledged (ua/call/hangup.h).
    std::map<CallHandle, call::OwedHangUp> owed_hangups;
    // Identities of ended calls for their quality reports; the order list is oldest first.
    std::map<CallHandle, call::EndedIdentity> ended_identities;
    Fifo<CallHandle> ended_identity_order;

    bool referrals_enabled = false;
    std::map<CallHandle, Referral> referrals;
    // NOTIFYs of referral subscriptions in flight, and the expiry of every live transfer subscription.
    std::map<RequestKey, CallHandle> referral_notifies;
    std::map<CallHandle, Instant> transfer_expiries;

    DeadlineMap<SubscriptionHandle, SubscriptionRecord, subscription_earliest, subscription_marked,
                subscription_group>
        subscriptions;
    // Each knows its subscriptions' keys, so that forgetting one reads only its own.
    KeyOwners<RequestKey, SubscriptionHandle> subscriptions_by_request;
    KeyOwners<DialogId, SubscriptionHandle> subscriptions_by_dialog;

    std::map<MessageHandle, PendingMessage> messages;
    KeyOwners<RequestKey, MessageHandle> messages_by_request;
    std::map<MessageHandle, std::string> message_targets;  // "<" target ">" of each waiting MESSAGE

    DeadlineMap<PublicationHandle, PublicationRecord, publication_earliest, publication_marked> publications;
    KeyOwners<RequestKey, PublicationHandle> publications_by_request;

    std::map<RequestKey, Probe> probes;
    std::set<RequestKey> ignored_challenges;

    std::vector<Announcement> announcements_waiting;
    // Incoming calls of the last announcement window, oldest first (ua/announce.h).
    std::vector<RecentCall> recent_calls;
    std::map<CallHandle, MatchedAnnouncement> announcements_matched;
    std::map<CallHandle, PendingVerification> pending_verifications;
    // Caller verification of incoming calls: the STIR settings and the calls whose verdict waits for a certificate.
    stir::VerificationState verification;
};

// Builds the endpoint first; its error is the agent's.
Result<Agent, endpoint::EndpointConfigError> create(const AgentConfig& config, const endpoint::Identifier& entropy);

// The work pass of one input: capture, WebSocket layer, flows and the endpoint, then the pump.
Result<void, endpoint::ReceiveError> drive(Agent& agent, const TransportInput& input, Instant now);

std::optional<AgentEvent> pop_event(Agent& agent);

// The next message for the application to send: agent frames, then the endpoint's, then keep-alives.
std::optional<QueuedTransmit> poll_transmit(Agent& agent);

// Signalling capture.
void recording_start(Agent& agent, std::optional<ByteView> label);
// Nothing running and nothing kept: none. Otherwise the kept capture or its error, which stays kept.
const FinishedSlot* recording_stop(Agent& agent);
void recording_discard(Agent& agent);

// A new subscription sharing the forked one's Call-ID, local tag, account and description.
std::optional<SubscriptionHandle> fork_subscription(Agent& agent, SubscriptionHandle from);

// A bare response on a non-INVITE server transaction.
void respond_status(Agent& agent, SlotHandle transaction, StatusCode status, Instant now);

// 64 * T1, or the largest time when that overflows.
Duration transaction_timeout_of(const endpoint::Timers& timers) noexcept;

}  // namespace brenvo::agent
