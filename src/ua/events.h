/*
 * Defines the records the agent reports with and the queue they wait in. Code with something to
 * report builds one ev struct and pushes it, which wraps it in AgentEvent; the reader pops it and
 * picks the alternative. Records name calls, accounts and subscriptions by handle, and hold their
 * strings and lists by value. Optional fields stay empty when there is nothing to give. Larger
 * readings sit behind shared_ptr to const, so copies of an event share one object that readers
 * cannot change through it.
 */
#pragma once
// What the user agent tells the media engine: one tagged record per thing
// that happened, queued in order and taken out one at a time. The variant
// order is fixed; readers switch on the index. Documents and verdicts that
// other layers read and write (caller identity, verification verdicts,
// presence, event-package readings, lookups, publication outcomes) travel as
// shared records those layers define.

#include <cstddef>
#include <cstdint>
#include "base/fifo.h"
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/ip.h"
#include "base/time.h"
#include "core/auth/bearer.h"
#include "core/endpoint/types.h"
#include "ua/reason.h"
#include "ua/records.h"

namespace brenvo::stir {
// A declaration is enough because CallerVerified holds only a shared_ptr to it; code that looks
// inside the verdict needs the full type.
struct CallerVerification;
}

namespace brenvo::agent {

// Records of the layers above the core, carried by reference.
struct CallIdentity;
using CallerVerification = stir::CallerVerification;  // the verdict of ua/stir/verdict.h
// These four are likewise held only by shared_ptr, in PresenceChanged, Notified, Publication and
// LookupWanted.
struct Presence;
struct NotifyInfo;
struct PublicationOutcome;
struct DnsQuery;

// Carried whole by CallAnnounced and AnnouncedCallMissing. The second has no call handle, so this
// record is what identifies the announcement there.
struct Announcement {
    std::uint32_t id = 0;
    AccountId account = 0;
    uri::Uri caller;
    Instant at;
};

// The two flags are independent: both may be set at once, and both false means no hold.
struct Hold {
    bool local = false;
    bool remote = false;
};


enum class RegistrationFailure : std::uint8_t { Rejected, BadCredentials, Unreachable, Redirected, UnreachableContact };
enum class DeclineReason : std::uint8_t { NotTheAccountsRealm, NotTheAccountsServer };
// The first seven follow the reason values that RFC 6665 gives for a terminated subscription.
// Unstated is what SubscriptionEnded starts with.
enum class SubscriptionEnd : std::uint8_t {
    Deactivated,
    Probation,
    Rejected,
    Timeout,
    GaveUp,
    NoResource,
    Invariant,
    Unstated,
    Unsubscribed,
    BadEvent,
    Refused,
    Redirected,
    Unreachable,
    NoNotify,
    Expired,
};
enum class ConferenceUpdate : std::uint8_t { Applied, Stale, Resubscribe, AwaitingFullState, Ended };
enum class CallEndCause : std::uint8_t {
    LocalHangup,
    RemoteHangup,
    Refused,
    Cancelled,
    Unreachable,
    ForkLost,
    Abandoned,
    Expired
};
enum class LifecyclePhase : std::uint8_t { Running, Suspending, Recovering, InterfaceLost, ResolutionLost, GaveUp };
enum class RecoveryRung : std::uint8_t { Distrust, Reregister, WantTransport, WantAddress, GiveUp };
enum class RecoveryFailure : std::uint8_t { Unreachable, NoTransport, Unresolved };
enum class LocateFailure : std::uint8_t { NotFound, Unanswered, Unsupported };

namespace probe_outcome {
// First in ProbeOutcome, so a default-built ServerProbed holds Answered with status 0. Code that
// reports a probe has to assign the real outcome.
struct Answered {
    StatusCode status = 0;
    Duration round_trip;
};
struct TimedOut {};
struct TransportFailed {};
}  // namespace probe_outcome
using ProbeOutcome = std::variant<probe_outcome::Answered, probe_outcome::TimedOut, probe_outcome::TransportFailed>;

namespace ev {
struct Registering {
    AccountId account = 0;
};
struct Registered {
    AccountId account = 0;
    Duration expires;
    Duration refresh_in;
    RawMessage response;
    RegistrarInfo info;
};
struct Refreshing {
    AccountId account = 0;
};
// Status, retry_in and response are separate optionals, and nothing in the type ties them
// together, so a reader tests each one it uses. Registered, by contrast, has its response as a
// plain field.
struct RegistrationFailed {
    AccountId account = 0;
    RegistrationFailure reason = RegistrationFailure::Rejected;
    std::optional<StatusCode> status;
    std::optional<Duration> retry_in;
    std::optional<RawMessage> response;
};
struct Unregistered {
    AccountId account = 0;
};
struct Unverified {
    AccountId account = 0;
};
struct CallAnnounced {
    CallHandle call = 0;
    Announcement announcement;
};
struct AnnouncedCallMissing {
    Announcement announcement;
    Duration waited;
};
struct IncomingCall {
    CallHandle call = 0;
    // Empty means no account is named, which is different from account 0.
    std::optional<AccountId> account;
    RawMessage request;
    // Null unless it is set, so it is tested before use; the same holds for the other shared_ptr
    // fields below.
    std::shared_ptr<const CallIdentity> identity;
};
struct CertificateWanted {
    CallHandle call = 0;
    std::string url;
};
struct ChallengeDeclined {
    AccountId account = 0;
    std::string from;
    std::vector<std::string> realms;
    DeclineReason why = DeclineReason::NotTheAccountsRealm;
};
struct TokenRequired {
    AccountId account = 0;
    std::string from;
    auth::BearerChallenge challenge;
};
struct CallerVerified {
    CallHandle call = 0;
    std::optional<AccountId> account;
    std::shared_ptr<const CallerVerification> verification;
    RawMessage request;
};
struct CallProgress {
    CallHandle call = 0;
    CallState state = CallState::Calling;
    StatusCode status = 0;
    RawMessage response;
    bool answer_wanted = false;
};
struct CallForked {
    CallHandle call = 0;
    CallHandle sibling = 0;
};
struct CallConfirmed {
    CallHandle call = 0;
    std::optional<RawMessage> response;
    bool answer_wanted = false;
};
struct SessionChanged {
    CallHandle call = 0;
    Hold hold;
    std::optional<std::string> local;
    std::optional<std::string> remote;
};
struct Reoffer {
    CallHandle call = 0;
    RawMessage request;
};
struct SessionChangeFailed {
    CallHandle call = 0;
    std::optional<StatusCode> status;
    std::optional<Duration> retry_in;
    std::optional<RawMessage> response;
};
struct TransferRequested {
    CallHandle call = 0;
    uri::Uri target;
    bool attended = false;
    RawMessage request;
};
struct TransferProgress {
    CallHandle call = 0;
    StatusCode status = 0;
};
struct TransferDone {
    CallHandle call = 0;
    StatusCode status = 0;
};
// Unlike TransferRequested, this has no field for an existing call: the referral has a CallHandle
// of its own and names an account. ReferralLapsed uses the same handle type.
struct ReferralRequested {
    CallHandle referral = 0;
    AccountId account = 0;
    uri::Uri target;
    bool attended = false;
    std::optional<std::string> referred_by;
    RawMessage request;
};
struct ReferralLapsed {
    CallHandle referral = 0;
    StatusCode status = 0;
};
struct Subscribing {
    SubscriptionHandle subscription = 0;
    AccountId account = 0;
};
struct Subscribed {
    SubscriptionHandle subscription = 0;
    SubscriptionState state = SubscriptionState::Requesting;
    Duration expires;
    Duration refresh_in;
};
struct SubscriptionForked {
    SubscriptionHandle subscription = 0;
    SubscriptionHandle sibling = 0;
};
struct Notified {
    SubscriptionHandle subscription = 0;
    RawMessage request;
    std::shared_ptr<const NotifyInfo> info;
};
struct SubscriptionEnded {
    SubscriptionHandle subscription = 0;
    SubscriptionEnd reason = SubscriptionEnd::Unstated;
    std::optional<StatusCode> status;
    std::optional<Duration> retry_in;
    std::optional<RawMessage> response;
};
// Account and call are optional independently, so the type allows either, both or neither.
struct MessageReceived {
    std::optional<AccountId> account;
    std::optional<CallHandle> call;
    RawMessage request;
};
struct MessageSent {
    MessageHandle message = 0;
    StatusCode status = 0;
    std::optional<RawMessage> response;
};
struct ServerProbed {
    ProbeHandle probe = 0;
    AccountId account = 0;
    ProbeOutcome outcome;
};
struct MessagesWaiting {
    SubscriptionHandle subscription = 0;
    // Kept apart from the four counts, so a true flag with every count at zero is a valid record.
    // A reader should not work out one from the other.
    bool waiting = false;
    std::optional<AccountId> account;
    std::uint32_t new_messages = 0;
    std::uint32_t old_messages = 0;
    std::uint32_t urgent_new = 0;
    std::uint32_t urgent_old = 0;
};
struct ConferenceChanged {
    SubscriptionHandle subscription = 0;
    ConferenceUpdate update = ConferenceUpdate::Applied;
};
struct PresenceChanged {
    SubscriptionHandle subscription = 0;
    std::shared_ptr<const Presence> presence;
};
struct Publication {
    PublicationHandle publication = 0;
    AccountId account = 0;
    std::shared_ptr<const PublicationOutcome> event;
};
struct CallReplaced {
    CallHandle call = 0;
    CallHandle replaced = 0;
};
struct CallEnded {
    CallHandle call = 0;
    // LocalHangup is only the starting value. Code that ends a call for another cause must set
    // this, or the event reads as a local hangup.
    CallEndCause reason = CallEndCause::LocalHangup;
    std::optional<StatusCode> status;
    std::optional<RawMessage> response;
    std::optional<RawMessage> request;
    std::vector<reason::Reason> causes;
};
// One is pushed for each INFO whose outcome is known. A 503 can also mean that a queued digit
// could not be sent, so the status alone does not prove that a response arrived. Digits dropped
// from the queue after a failure get no event of their own.
struct DtmfSent {
    CallHandle call = 0;
    char digit = 0;
    StatusCode status = 0;
};
struct DtmfReceived {
    CallHandle call = 0;
    char digit = 0;
    // Empty when the body gave no duration, which includes every application/dtmf body. A value is
    // in milliseconds and at most 10000, the reader's limit.
    std::optional<std::uint32_t> held_ms;
};
struct Lifecycle {
    LifecyclePhase state = LifecyclePhase::Running;
    // Both this and next_in are optional, so the default record is Running with no rung and no
    // time.
    std::optional<RecoveryRung> rung;
    std::optional<Duration> next_in;
};
struct LookupWanted {
    AccountId account = 0;
    std::shared_ptr<const DnsQuery> query;
};
struct Located {
    AccountId account = 0;
    std::vector<LocatedTarget> targets;
};
struct LocateFailed {
    AccountId account = 0;
    LocateFailure reason = LocateFailure::NotFound;
    Duration retry_in;
};
struct CallAddressWanted {
    CallHandle call = 0;
};
struct RecoveryGaveUp {
    RecoveryRung rung = RecoveryRung::GiveUp;
    RecoveryFailure reason = RecoveryFailure::Unreachable;
    std::uint32_t unverified = 0;
};
struct TransportWanted {
    Protocol protocol = Protocol::Tcp;
    SocketAddress destination;
    std::uint64_t request_bytes = 0;
    std::uint32_t limit_bytes = 0;
};
struct ResolveNeeded {
    DialogId dialog;
    std::string host;
    std::optional<std::uint16_t> port;
    std::optional<Protocol> protocol;
};
struct FlowFailed {
    TransportId transport = 0;
};
struct Overloaded {
    std::uint64_t refused = 0;
};
// Holds the endpoint's event itself, by value, so it can be read after the endpoint has moved on.
struct Unclaimed {
    endpoint::EndpointEvent event;
};
}  // namespace ev

using AgentEvent =
    std::variant<ev::Registering, ev::Registered, ev::Refreshing, ev::RegistrationFailed, ev::Unregistered,
                 ev::Unverified, ev::CallAnnounced, ev::AnnouncedCallMissing, ev::IncomingCall, ev::CertificateWanted,
                 ev::ChallengeDeclined, ev::TokenRequired, ev::CallerVerified, ev::CallProgress, ev::CallForked,
                 ev::CallConfirmed, ev::SessionChanged, ev::Reoffer, ev::SessionChangeFailed, ev::TransferRequested,
                 ev::TransferProgress, ev::TransferDone, ev::ReferralRequested, ev::ReferralLapsed, ev::Subscribing,
                 ev::Subscribed, ev::SubscriptionForked, ev::Notified, ev::SubscriptionEnded, ev::MessageReceived,
                 ev::MessageSent, ev::ServerProbed, ev::MessagesWaiting, ev::ConferenceChanged, ev::PresenceChanged,
                 ev::Publication, ev::CallReplaced, ev::CallEnded, ev::DtmfSent, ev::DtmfReceived, ev::Lifecycle,
                 ev::LookupWanted, ev::Located, ev::LocateFailed, ev::CallAddressWanted, ev::RecoveryGaveUp,
                 ev::TransportWanted, ev::ResolveNeeded, ev::FlowFailed, ev::Overloaded, ev::Unclaimed>;
// Guards the count, so adding or removing a record fails the build until this number is changed
// too. It does not notice a reordering: swapping two alternatives still gives 51 but changes their
// indexes. DtmfSent, for example, is index 38 and Unclaimed, the last, is 50.
static_assert(std::variant_size_v<AgentEvent> == 51);

// The agent's event queue: first in, first out; it never refuses.
class EventQueue {
public:
    // Taken by value and moved in, so a caller passing a temporary record pays for no deep copy of
    // its strings or messages.
    void push(AgentEvent event) { events_.push_back(std::move(event)); }
    // At `position` from the front (at most the length), moving the later ones back.
    void insert(std::size_t position, AgentEvent event);
    // An empty queue gives nullopt, so a reader can loop until that without asking for the size
    // first.
    std::optional<AgentEvent> pop();
    std::size_t size() const noexcept { return events_.size(); }
    bool empty() const noexcept { return events_.empty(); }
    // Gives a reference into the queue and removes nothing. Finish with it before the next push,
    // insert or pop, which may move or remove the event it refers to.
    const AgentEvent& at(std::size_t i) const { return events_.at(i); }

private:
    Fifo<AgentEvent> events_;
};

}  // namespace brenvo::agent
