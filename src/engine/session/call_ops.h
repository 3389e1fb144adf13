#pragma once
// The call operations the media sessions need of the call logic, and no more.
// The media sessions reach calls only through CallOperations, so they run
// against a test double until the call layer plugs its own implementation in
// (each member names the call-layer operation it stands for).

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "base/time.h"
#include "core/endpoint/identifier.h"
#include "engine/agent_view.h"
#include "ua/call_options.h"
#include "ua/quality_report.h"
#include "ua/recording_metadata.h"

namespace brenvo::engine::session {

using agent::AgentError;

// The call's From and To as call::identity gives them.
struct CallIdentity {
    std::string from_uri;
    std::string from_display;
    std::string to_uri;
};

// A Reason header value (protocol SIP), as reason::sip builds it.
struct SipReason {
    std::uint16_t cause = 0;
    std::string text;
    friend bool operator==(const SipReason&, const SipReason&) = default;
};

class CallOperations {
public:
    virtual ~CallOperations() = default;

    // call::place: the INVITE with the options' body; the new call's id.
    virtual Result<std::uint32_t, AgentError> place(std::uint32_t account, CallOptions options, Instant now) = 0;
    // transfer::accept: the new INVITE of an accepted transfer; the new call's id.
    virtual Result<std::uint32_t, AgentError> accept_transfer(std::uint32_t referral, CallOptions options,
                                                              Instant now) = 0;
    // The call that received the transfer request, and the account the referral belongs to.
    virtual std::optional<std::uint32_t> referral_call(std::uint32_t referral) const = 0;
    virtual std::optional<std::uint32_t> referral_account(std::uint32_t referral) const = 0;
    // call::answer with an optional body; call::ring with a provisional body; call::reject.
    virtual Result<void, AgentError> answer(std::uint32_t call, std::optional<std::string> body, Instant now) = 0;
    virtual Result<void, AgentError> ring(std::uint32_t call, std::string body, Instant now) = 0;
    virtual Result<void, AgentError> reject(std::uint32_t call, std::uint16_t status, Instant now) = 0;
    // call::has_offer: this end already sent a description on the call.
    virtual bool has_offer(std::uint32_t call) const = 0;
    // The call logic's WrongState error for the call in its present state (a
    // call it no longer knows reads as early media).
    virtual AgentError wrong_state(std::uint32_t call) const = 0;
    virtual bool peer_supports_100rel(std::uint32_t call) const = 0;
    // call::signalling_secure and accounts::signalling_secure.
    virtual bool call_signalling_secure(std::uint32_t call) const = 0;
    virtual bool account_signalling_secure(std::uint32_t account) const = 0;
    // call::accept_session (200 with the answer) and call::reject_session (488 with its Warning).
    virtual Result<void, AgentError> accept_session(std::uint32_t call, std::string body, Instant now) = 0;
    virtual Result<void, AgentError> reject_session(std::uint32_t call, std::uint16_t status, Instant now) = 0;
    // renegotiate::reoffer.
    virtual Result<void, AgentError> reoffer(std::uint32_t call, std::string body, Instant now) = 0;
    // renegotiate::reoffer_for_recording: a new offer on a recording leg's dialog, its directions kept.
    virtual Result<void, AgentError> reoffer_for_recording(std::uint32_t leg, std::string body, Instant now) = 0;
    // renegotiate::send_recording_metadata: the document in a re-INVITE or UPDATE
    // on a recording leg's dialog (ChangeInProgress while another offer is under way).
    virtual Result<void, AgentError> send_recording_metadata(std::uint32_t leg, const RecordingMetadata& metadata,
                                                             Instant now) = 0;
    // call::hangup_for with one Reason, and call::hangup.
    virtual Result<void, AgentError> hangup_for(std::uint32_t call, SipReason reason, Instant now) = 0;
    virtual Result<void, AgentError> hangup(std::uint32_t call, Instant now) = 0;
    // call::identity, call::direction (0 placed here, 1 incoming, 2 gone), call::account_of.
    virtual std::optional<CallIdentity> identity(std::uint32_t call) const = 0;
    virtual std::uint8_t direction(std::uint32_t call) const = 0;
    virtual std::optional<std::uint32_t> account_of(std::uint32_t call) const = 0;
    // quality_report::publish: the end-of-call report to the call's account's
    // collector; true when a report went, false when none was due.
    virtual Result<bool, AgentError> publish_quality_report(std::uint32_t call,
                                                            const quality_report::QualitySummary& summary,
                                                            Instant now) = 0;
    // The agent's identifier generator (seeded from entropy): session ids and RTP starting values.
    virtual endpoint::IdentifierGenerator& identifiers() = 0;
};

// Kinds of the agent's error the media sessions tell apart.
inline constexpr std::uint8_t kNoSuchAccount = 0;
inline constexpr std::uint8_t kWrongState = 3;
inline constexpr std::uint8_t kChangeInProgress = 9;

}  // namespace brenvo::engine::session
