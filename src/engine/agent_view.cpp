/*
 * Translates the user agent's events and states into the engine's own smaller types, and gives
 * those types their text for logs. UserAgentView pops an event from the agent's queue and hands it
 * to read_agent_event, which copies out the members the engine reads and keeps the whole event as
 * a shared source. The other view methods look up the agent's account and call tables at the time
 * of the call and return copies. Several conversions are plain casts or array lookups, so the
 * order of the enums, the name tables and the agent's own types must stay in step.
 */
#include "engine/agent_view.h"

#include <array>

#include <fmt/format.h>

namespace brenvo::engine::agent {

namespace {

// Indexed by the enum's value, so the order must match AgentEventKind: CallEnded is 37 in both.
// Too few names would still compile and leave empty ones at the end.
constexpr std::array<std::string_view, kAgentEventKinds> kKindNames = {
    "Registering",       "Registered",        "Refreshing",         "RegistrationFailed", "Unregistered",
    "Unverified",        "CallAnnounced",     "AnnouncedCallMissing", "IncomingCall",     "CertificateWanted",
    "ChallengeDeclined", "TokenRequired",     "CallerVerified",     "CallProgress",       "CallForked",
    "CallConfirmed",     "SessionChanged",    "Reoffer",            "SessionChangeFailed", "TransferRequested",
    "TransferProgress",  "TransferDone",      "ReferralRequested",  "ReferralLapsed",     "Subscribing",
    "Subscribed",        "SubscriptionForked", "Notified",          "SubscriptionEnded",  "MessageReceived",
    "MessageSent",       "ServerProbed",      "MessagesWaiting",    "ConferenceChanged",  "PresenceChanged",
    "Publication",       "CallReplaced",      "CallEnded",          "DtmfSent",           "DtmfReceived",
    "Lifecycle",         "LookupWanted",      "Located",            "LocateFailed",       "CallAddressWanted",
    "RecoveryGaveUp",    "TransportWanted",   "ResolveNeeded",      "FlowFailed",         "Overloaded",
    "Unclaimed",
};

// Same order as RegistrationFailure.
constexpr std::array<std::string_view, 5> kFailureNames = {"Rejected", "BadCredentials", "Unreachable", "Redirected",
                                                           "UnreachableContact"};
// Same order as EndReason.
constexpr std::array<std::string_view, 8> kEndNames = {"LocalHangup", "RemoteHangup", "Refused",  "Cancelled",
                                                       "Unreachable", "ForkLost",     "Abandoned", "Expired"};

}  // namespace

// The index isn't checked, so kind must be one of the 51 enumerators; the two lookups below have
// the same precondition.
std::string_view agent_event_kind_name(AgentEventKind kind) noexcept {
    return kKindNames[static_cast<std::size_t>(kind)];
}

std::string_view registration_failure_name(RegistrationFailure reason) noexcept {
    return kFailureNames[static_cast<std::size_t>(reason)];
}

std::string_view end_reason_name(EndReason reason) noexcept { return kEndNames[static_cast<std::size_t>(reason)]; }

std::string AccountId::debug() const { return fmt::format("AccountId({})", value); }
std::string CallHandle::debug() const { return fmt::format("CallHandle({})", value); }

// The name comes from kind and the fields from whichever member struct is held. An ended call
// reads "CallEnded { call: CallHandle(7), reason: RemoteHangup }", the doubled braces being fmt's
// escape for single ones. SIP status, retry time and the DTMF digit are left out of the text.
std::string AgentEvent::debug() const {
    const std::string_view name = agent_event_kind_name(kind);
    if (const auto* e = get<events::Registered>()) {
        return fmt::format("{} {{ account: {}, expires: {}, refresh_in: {} }}", name, e->account.debug(),
                           e->expires.debug(), e->refresh_in.debug());
    }
    if (const auto* e = get<events::RegistrationFailed>()) {
        return fmt::format("{} {{ account: {}, reason: {} }}", name, e->account.debug(),
                           registration_failure_name(e->reason));
    }
    if (const auto* e = get<events::Unregistered>()) return fmt::format("{} {{ account: {} }}", name, e->account.debug());
    if (const auto* e = get<events::IncomingCall>()) return fmt::format("{} {{ call: {} }}", name, e->call.debug());
    if (const auto* e = get<events::CallerVerified>()) return fmt::format("{} {{ call: {} }}", name, e->call.debug());
    if (const auto* e = get<events::CallConfirmed>()) return fmt::format("{} {{ call: {} }}", name, e->call.debug());
    if (const auto* e = get<events::CallEnded>()) {
        return fmt::format("{} {{ call: {}, reason: {} }}", name, e->call.debug(), end_reason_name(e->reason));
    }
    if (const auto* e = get<events::DtmfReceived>()) return fmt::format("{} {{ call: {} }}", name, e->call.debug());
    return std::string(name);
}

}  // namespace brenvo::engine::agent

// ---- the view over the stack's user agent ----

#include "rtp/telephone_event.h"
#include "ua/agent.h"

namespace brenvo::engine::agent {

namespace {

namespace ua_ev = ::brenvo::agent::ev;

// The RFC 4733 event code of a keypad character; none for another one.
std::optional<std::uint8_t> event_code_of(char digit) noexcept {
    // Searches the RTP layer's own table backwards, so the mapping between keys and codes is kept
    // in one place.
    for (std::uint8_t code = 0; code < 16; ++code) {
        const std::optional<char> key = rtp::digit_for_code(code);
        if (key && *key == digit) return code;
    }
    return std::nullopt;
}

// Wraps the agent's number in the engine's type. Brace initialisation rejects narrowing, so a
// wider agent id would fail to compile instead of being cut.
AccountId account_of(::brenvo::agent::AccountId id) { return AccountId{id}; }
CallHandle call_of(::brenvo::agent::CallHandle id) { return CallHandle{id}; }

}  // namespace

AgentEvent read_agent_event(::brenvo::agent::AgentEvent event) {
    // The event moves into shared, constant storage first, and the visit below reads it from
    // there.
    auto source = std::make_shared<const ::brenvo::agent::AgentEvent>(std::move(event));
    // The variant's index becomes the kind, so the agent's alternatives must be declared in
    // AgentEventKind's order. Kinds without a branch below keep this plain event.
    AgentEvent out = AgentEvent::plain(static_cast<AgentEventKind>(source->index()));
    std::visit(
        [&](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            // Branches for other types are discarded at compile time, so each may use members that
            // only its own event type has.
            if constexpr (std::is_same_v<T, ua_ev::Registered>) {
                out = AgentEvent::of(events::Registered{account_of(e.account), e.expires, e.refresh_in});
            } else if constexpr (std::is_same_v<T, ua_ev::RegistrationFailed>) {
                std::optional<std::uint16_t> status;
                if (e.status) status = static_cast<std::uint16_t>(*e.status);
                // The reason is cast by number, so both enums need the same order; a reordering
                // would compile and report the wrong reason.
                out = AgentEvent::of(events::RegistrationFailed{
                    account_of(e.account), static_cast<RegistrationFailure>(e.reason), status, e.retry_in});
            } else if constexpr (std::is_same_v<T, ua_ev::Unregistered>) {
                out = AgentEvent::of(events::Unregistered{account_of(e.account)});
            } else if constexpr (std::is_same_v<T, ua_ev::IncomingCall>) {
                std::optional<AccountId> account;
                if (e.account) account = account_of(*e.account);
                out = AgentEvent::of(events::IncomingCall{call_of(e.call), account});
            } else if constexpr (std::is_same_v<T, ua_ev::CallerVerified>) {
                // The verdict record is the caller-verification layer's; until
                // the agent carries a readable one the engine sees no verdict.
                out = AgentEvent::of(events::CallerVerified{call_of(e.call), CallerVerification{}});
            } else if constexpr (std::is_same_v<T, ua_ev::CallConfirmed>) {
                out = AgentEvent::of(events::CallConfirmed{call_of(e.call)});
            } else if constexpr (std::is_same_v<T, ua_ev::CallEnded>) {
                std::optional<std::uint16_t> status;
                if (e.status) status = static_cast<std::uint16_t>(*e.status);
                // EndReason is also carried over by number and depends on matching order.
                out = AgentEvent::of(events::CallEnded{call_of(e.call), static_cast<EndReason>(e.reason), status});
            } else if constexpr (std::is_same_v<T, ua_ev::DtmfReceived>) {
                // Going through unsigned char avoids sign extension: where char is signed, byte
                // 0xE9 would otherwise become 0xFFFFFFE9. A missing hold time becomes 0, so the
                // two look the same afterwards.
                out = AgentEvent::of(events::DtmfReceived{call_of(e.call),
                                                          static_cast<char32_t>(static_cast<unsigned char>(e.digit)),
                                                          event_code_of(e.digit), e.held_ms.value_or(0)});
            }
        },
        *source);
    // Set last, because each branch replaces out with a new event whose source is null.
    out.source = std::move(source);
    return out;
}

// The bytes are spelled out case by case, so reordering the agent's enum doesn't change the values
// the engine reports.
std::uint8_t registration_state_byte(::brenvo::agent::RegistrationState state) noexcept {
    using S = ::brenvo::agent::RegistrationState;
    switch (state) {
        case S::Idle: return 1;
        case S::Registering: return 2;
        case S::Registered: return 3;
        case S::Refreshing: return 4;
        case S::Retrying: return 5;
        case S::Unregistered: return 6;
        case S::Failed: return 7;
        case S::Unverified: return 8;
        case S::Restored: return 9;
        case S::NotRegistering: return 10;
    }
    return kUnknownState;
}

// An empty queue gives none. The qualified call reaches the agent's free function; the bare name
// would find this method instead. The event has left the queue by the time it is converted.
std::optional<AgentEvent> UserAgentView::pop_event() {
    std::optional<::brenvo::agent::AgentEvent> event = ::brenvo::agent::pop_event(agent_);
    if (!event) return std::nullopt;
    return read_agent_event(std::move(*event));
}

std::vector<std::uint32_t> UserAgentView::call_handles() const {
    std::vector<std::uint32_t> out;
    out.reserve(agent_.calls.size());
    // Nothing is sorted here, so the ascending order AgentView promises rests on the iteration
    // order of the agent's map.
    for (const auto& [handle, record] : agent_.calls) out.push_back(handle);
    return out;
}

std::uint8_t UserAgentView::call_state(std::uint32_t) const { return kUnknownState; }

std::vector<std::uint32_t> UserAgentView::account_handles() const {
    std::vector<std::uint32_t> out;
    out.reserve(agent_.accounts.size());
    // Keys are copied in map order, as for calls.
    for (const auto& [id, record] : agent_.accounts) out.push_back(id);
    return out;
}

// Null means there is no such account. The text is copied into its own string, so the result stays
// usable after the account record is removed.
std::shared_ptr<const std::string> UserAgentView::account_text(std::uint32_t account) const {
    const auto found = agent_.accounts.find(account);
    if (found == agent_.accounts.end()) return nullptr;
    return std::make_shared<const std::string>(std::string(found->second.address_of_record().text()));
}

// The account is checked first, so a registration entry without an account reads as 255. An
// existing entry then decides the state; without one, the account reads as Idle (1) if it
// registers and as NotRegistering (10) if not.
std::uint8_t UserAgentView::registration_state(std::uint32_t account) const {
    const auto record = agent_.accounts.find(account);
    if (record == agent_.accounts.end()) return kUnknownState;
    const auto found = agent_.registrations.find(account);
    if (found != agent_.registrations.end()) return registration_state_byte(found->second.state);
    return registration_state_byte(record->second.registers ? ::brenvo::agent::RegistrationState::Idle
                                                            : ::brenvo::agent::RegistrationState::NotRegistering);
}

// Not null in this view, though the interface allows it. The caller gets a borrowed pointer and
// must not delete it.
const diag::DiagnosticRecorder* UserAgentView::diagnostics() const { return &agent_.endpoint.recorder(); }

}  // namespace brenvo::engine::agent
