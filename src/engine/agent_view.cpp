#include "engine/agent_view.h"

#include <array>

#include <fmt/format.h>

namespace brenvo::engine::agent {

namespace {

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

constexpr std::array<std::string_view, 5> kFailureNames = {"Rejected", "BadCredentials", "Unreachable", "Redirected",
                                                           "UnreachableContact"};
constexpr std::array<std::string_view, 8> kEndNames = {"LocalHangup", "RemoteHangup", "Refused",  "Cancelled",
                                                       "Unreachable", "ForkLost",     "Abandoned", "Expired"};

}  // namespace

std::string_view agent_event_kind_name(AgentEventKind kind) noexcept {
    return kKindNames[static_cast<std::size_t>(kind)];
}

std::string_view registration_failure_name(RegistrationFailure reason) noexcept {
    return kFailureNames[static_cast<std::size_t>(reason)];
}

std::string_view end_reason_name(EndReason reason) noexcept { return kEndNames[static_cast<std::size_t>(reason)]; }

std::string AccountId::debug() const { return fmt::format("AccountId({})", value); }
std::string CallHandle::debug() const { return fmt::format("CallHandle({})", value); }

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
