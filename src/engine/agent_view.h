#pragma once
// What the engine needs of the user agent, and no more: the agent's event queue,
// the handles and states of its accounts and calls, and the endpoint's
// diagnostic recorder. The engine reaches the agent only through AgentView;
// UserAgentView is that view over the stack's own agent.
//
// AgentEvent and AgentError below are the engine's reading of the agent's own
// types. Each kind keeps the agent's tag (0 to 50, declared order) and carries
// only the members the engine reads; every other kind travels with its tag
// alone. Beside them each event holds the agent's event itself, shared, so that
// the media sessions and the stack's event records read whatever else it carries.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/time.h"
#include "ua/events.h"

namespace brenvo::diag {
struct DiagnosticRecorder;
}
namespace brenvo::agent {
struct Agent;
}

namespace brenvo::engine::agent {

enum class AgentEventKind : std::uint8_t {
    Registering,
    Registered,
    Refreshing,
    RegistrationFailed,
    Unregistered,
    Unverified,
    CallAnnounced,
    AnnouncedCallMissing,
    IncomingCall,
    CertificateWanted,
    ChallengeDeclined,
    TokenRequired,
    CallerVerified,
    CallProgress,
    CallForked,
    CallConfirmed,
    SessionChanged,
    Reoffer,
    SessionChangeFailed,
    TransferRequested,
    TransferProgress,
    TransferDone,
    ReferralRequested,
    ReferralLapsed,
    Subscribing,
    Subscribed,
    SubscriptionForked,
    Notified,
    SubscriptionEnded,
    MessageReceived,
    MessageSent,
    ServerProbed,
    MessagesWaiting,
    ConferenceChanged,
    PresenceChanged,
    Publication,
    CallReplaced,
    CallEnded,
    DtmfSent,
    DtmfReceived,
    Lifecycle,
    LookupWanted,
    Located,
    LocateFailed,
    CallAddressWanted,
    RecoveryGaveUp,
    TransportWanted,
    ResolveNeeded,
    FlowFailed,
    Overloaded,
    Unclaimed,
};
inline constexpr std::size_t kAgentEventKinds = 51;

// "Registering" … "Unclaimed".
std::string_view agent_event_kind_name(AgentEventKind kind) noexcept;

// The agent's identifiers; their debug text is the type name and the number in
// parentheses, which is what log lines reduce to digits.
struct AccountId {
    std::uint32_t value = 0;
    std::string debug() const;
    friend bool operator==(const AccountId&, const AccountId&) = default;
};
struct CallHandle {
    std::uint32_t value = 0;
    std::string debug() const;
    friend bool operator==(const CallHandle&, const CallHandle&) = default;
};

enum class RegistrationFailure : std::uint8_t { Rejected, BadCredentials, Unreachable, Redirected, UnreachableContact };
enum class EndReason : std::uint8_t { LocalHangup, RemoteHangup, Refused, Cancelled, Unreachable, ForkLost, Abandoned, Expired };
std::string_view registration_failure_name(RegistrationFailure reason) noexcept;
std::string_view end_reason_name(EndReason reason) noexcept;

// The caller-verification record of CallerVerified, as the engine reads it.
struct CallerVerification {
    std::uint8_t verdict = 2;         // 0 Valid, 1 Invalid, 2 Absent
    std::uint8_t attestation = 255;   // 0 A, 1 B, 2 C, 255 none
    std::uint8_t failure = 255;       // 0 to 7, 255 none
    std::optional<std::uint16_t> status;
    std::uint8_t refused = 0;         // 1: the call was refused for it
    friend bool operator==(const CallerVerification&, const CallerVerification&) = default;
};

namespace events {
struct Registered {
    AccountId account;
    Duration expires;
    Duration refresh_in;
};
struct RegistrationFailed {
    AccountId account;
    RegistrationFailure reason = RegistrationFailure::Rejected;
    std::optional<std::uint16_t> status;
    std::optional<Duration> retry_in;
};
struct Unregistered {
    AccountId account;
};
struct IncomingCall {
    CallHandle call;
    std::optional<AccountId> account;
};
struct CallerVerified {
    CallHandle call;
    CallerVerification verification;
};
struct CallConfirmed {
    CallHandle call;
};
struct CallEnded {
    CallHandle call;
    EndReason reason = EndReason::LocalHangup;
    std::optional<std::uint16_t> status;
};
struct DtmfReceived {
    CallHandle call;
    char32_t digit = 0;
    std::optional<std::uint8_t> event;  // the RFC 4733 event code
    std::uint32_t held_ms = 0;
};
}  // namespace events

struct AgentEvent {
    AgentEventKind kind = AgentEventKind::Registering;
    // The members of the kinds the engine reads; monostate for every other kind.
    std::variant<std::monostate, events::Registered, events::RegistrationFailed, events::Unregistered,
                 events::IncomingCall, events::CallerVerified, events::CallConfirmed, events::CallEnded,
                 events::DtmfReceived>
        members;

    // A kind that carries nothing the engine reads.
    static AgentEvent plain(AgentEventKind kind) { return AgentEvent{kind, std::monostate{}, nullptr}; }
    static AgentEvent of(events::Registered e) { return {AgentEventKind::Registered, e, nullptr}; }
    static AgentEvent of(events::RegistrationFailed e) { return {AgentEventKind::RegistrationFailed, e, nullptr}; }
    static AgentEvent of(events::Unregistered e) { return {AgentEventKind::Unregistered, e, nullptr}; }
    static AgentEvent of(events::IncomingCall e) { return {AgentEventKind::IncomingCall, e, nullptr}; }
    static AgentEvent of(events::CallerVerified e) { return {AgentEventKind::CallerVerified, e, nullptr}; }
    static AgentEvent of(events::CallConfirmed e) { return {AgentEventKind::CallConfirmed, e, nullptr}; }
    static AgentEvent of(events::CallEnded e) { return {AgentEventKind::CallEnded, e, nullptr}; }
    static AgentEvent of(events::DtmfReceived e) { return {AgentEventKind::DtmfReceived, e, nullptr}; }

    // The agent's event this one was read from; null for one made up here.
    std::shared_ptr<const ::brenvo::agent::AgentEvent> source;

    template <typename T>
    const T* get() const noexcept { return std::get_if<T>(&members); }

    // The kind's name followed by its members, as the agent writes it.
    std::string debug() const;
};

// The agent's error as the Signalling variant of CallMediaError holds it: its
// kind (0 to 26 in the agent's order) and the sentence the agent writes for it.
struct AgentError {
    std::uint8_t kind = 0;
    std::string sentence;
    const std::string& message() const noexcept { return sentence; }
    friend bool operator==(const AgentError&, const AgentError&) = default;
};

// The narrow view of the user agent. Every call is made under the stack's lock.
class AgentView {
public:
    virtual ~AgentView() = default;
    // Removes and returns the oldest event of the agent's queue.
    virtual std::optional<AgentEvent> pop_event() = 0;
    // Live calls' handles, ascending.
    virtual std::vector<std::uint32_t> call_handles() const = 0;
    // The call's BrenvoCallState byte, 255 when the call is unknown.
    virtual std::uint8_t call_state(std::uint32_t call) const = 0;
    // Account ids, ascending.
    virtual std::vector<std::uint32_t> account_handles() const = 0;
    // The account record's identifying text; null when the record is gone.
    virtual std::shared_ptr<const std::string> account_text(std::uint32_t account) const = 0;
    // The account's BrenvoRegistrationState byte, 255 when unknown.
    virtual std::uint8_t registration_state(std::uint32_t account) const = 0;
    // The endpoint's diagnostic recorder; null when there is none.
    virtual const diag::DiagnosticRecorder* diagnostics() const = 0;
};

inline constexpr std::uint8_t kUnknownState = 255;

// The engine's reading of one of the agent's events, which it keeps as `source`.
AgentEvent read_agent_event(::brenvo::agent::AgentEvent event);

// The BrenvoRegistrationState byte of a registration state (Idle 1 ... NotRegistering 10).
std::uint8_t registration_state_byte(::brenvo::agent::RegistrationState state) noexcept;

// AgentView over the stack's own user agent, for the length of one poll.
class UserAgentView final : public AgentView {
public:
    explicit UserAgentView(::brenvo::agent::Agent& agent) noexcept : agent_(agent) {}
    std::optional<AgentEvent> pop_event() override;
    std::vector<std::uint32_t> call_handles() const override;
    // The agent keeps no call state below the call layer: every call it holds
    // reads as unknown until that layer reports one.
    std::uint8_t call_state(std::uint32_t call) const override;
    std::vector<std::uint32_t> account_handles() const override;
    // The account's address of record.
    std::shared_ptr<const std::string> account_text(std::uint32_t account) const override;
    std::uint8_t registration_state(std::uint32_t account) const override;
    const diag::DiagnosticRecorder* diagnostics() const override;

private:
    ::brenvo::agent::Agent& agent_;
};

}  // namespace brenvo::engine::agent
