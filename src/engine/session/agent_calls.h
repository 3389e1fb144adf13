#pragma once
// The media sessions over the stack's own user agent: CallOperations carried
// out by the call logic, each agent event read into the call event the media
// sessions follow, and the engine's poll step that shows them every event.

#include <cstdint>
#include <optional>

#include "base/time.h"
#include "engine/agent_view.h"
#include "engine/session/call_ops.h"
#include "engine/session/events.h"
#include "ua/call/record.h"

namespace brenvo::agent {
struct Agent;
}

namespace brenvo::engine {
struct Engine;
}

namespace brenvo::engine::session {

// The agent's error as the media sessions carry it: its kind and its sentence.
AgentError agent_error_of(const ::brenvo::agent::UaError& error);

// CallOperations carried out by the call logic of one user agent. Made for one
// export or one poll and dropped after it; it holds nothing of the agent's.
class AgentCalls final : public CallOperations {
public:
    explicit AgentCalls(::brenvo::agent::Agent& agent) noexcept : agent_(agent) {}

    // Where the next place() sends its INVITE: target, destination, forks,
    // focus, redirects and the application's header fields. place() adds the
    // offer, the recording metadata and the options' own header fields. Without
    // one, place() refuses (the call logic has no target to call).
    std::optional<::brenvo::agent::PlaceRequest> place_request;

    Result<std::uint32_t, AgentError> place(std::uint32_t account, CallOptions options, Instant now) override;
    Result<std::uint32_t, AgentError> accept_transfer(std::uint32_t referral, CallOptions options,
                                                      Instant now) override;
    std::optional<std::uint32_t> referral_call(std::uint32_t referral) const override;
    std::optional<std::uint32_t> referral_account(std::uint32_t referral) const override;
    Result<void, AgentError> answer(std::uint32_t call, std::optional<std::string> body, Instant now) override;
    Result<void, AgentError> ring(std::uint32_t call, std::string body, Instant now) override;
    Result<void, AgentError> reject(std::uint32_t call, std::uint16_t status, Instant now) override;
    bool has_offer(std::uint32_t call) const override;
    AgentError wrong_state(std::uint32_t call) const override;
    bool peer_supports_100rel(std::uint32_t call) const override;
    bool call_signalling_secure(std::uint32_t call) const override;
    bool account_signalling_secure(std::uint32_t account) const override;
    Result<void, AgentError> accept_session(std::uint32_t call, std::string body, Instant now) override;
    Result<void, AgentError> reject_session(std::uint32_t call, std::uint16_t status, Instant now) override;
    Result<void, AgentError> reoffer(std::uint32_t call, std::string body, Instant now) override;
    Result<void, AgentError> reoffer_for_recording(std::uint32_t leg, std::string body, Instant now) override;
    Result<void, AgentError> send_recording_metadata(std::uint32_t leg, const RecordingMetadata& metadata,
                                                     Instant now) override;
    Result<void, AgentError> hangup_for(std::uint32_t call, SipReason reason, Instant now) override;
    Result<void, AgentError> hangup(std::uint32_t call, Instant now) override;
    std::optional<CallIdentity> identity(std::uint32_t call) const override;
    std::uint8_t direction(std::uint32_t call) const override;
    std::optional<std::uint32_t> account_of(std::uint32_t call) const override;
    Result<bool, AgentError> publish_quality_report(std::uint32_t call, const quality_report::QualitySummary& summary,
                                                    Instant now) override;
    // A generator seeded, on first use, by one draw of the agent's own, so a
    // recorded run draws the same session numbers again.
    endpoint::IdentifierGenerator& identifiers() override;

private:
    ::brenvo::agent::Agent& agent_;
    std::optional<endpoint::IdentifierGenerator> identifiers_;
};

// The call event an agent event is for the media sessions; none for the
// kinds they do not follow, or an event that carries no agent record.
std::optional<CallEvent> call_event_of(const agent::AgentEvent& event);

// Everything the media sessions do with one agent event: the call's session
// follows it (handle_agent_event), then the recordings that lean on the call.
void on_agent_event(Engine& engine, const agent::AgentEvent& event, CallOperations& calls, Instant now);

// Installs the poll step that hands each agent event to on_agent_event with
// the call logic of `agent`, which must outlive the engine's polls.
void wire_media_sessions(Engine& engine, ::brenvo::agent::Agent& agent);

}  // namespace brenvo::engine::session
