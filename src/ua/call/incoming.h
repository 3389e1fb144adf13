#pragma once
// A dialog-creating INVITE becomes a call here, or is refused with a final
// response on its own transaction and leaves nothing behind. A call made here
// is Incoming, holds the caller information and the offer, and is reported to
// the application at once, or, when its caller's Identity has to be checked
// against a certificate the application fetches, once the verdict is in.

#include <optional>

#include "base/time.h"
#include "core/endpoint/endpoint.h"
#include "ua/agent.h"
#include "ua/stir/verify.h"

namespace brenvo::call {

// Takes IncomingInvite (consumed whatever became of it); every other event is
// handed back unchanged.
std::optional<endpoint::EndpointEvent> accept_invite(agent::Agent& agent, endpoint::EndpointEvent event, Instant now);

// "<" + the To URI + ">", or empty when the INVITE has no readable To.
std::string local_address_text(const message::RawMessage& request);

// Whether an Accept header, when there is one, admits application/sdp: the
// most specific matching range decides (RFC 3261 section 20.1, RFC 7231
// section 5.3.2).
bool accepts_sdp(const message::RawMessage& request);

// What caller verification needs of the calls: the events it queues, the
// call's identity with the verdict, and the refusal and end of a call it
// refuses. Built on the agent for each use (the timer pass's expired waits,
// the application's certificate).
class VerificationSide final : public stir::CallSide {
public:
    explicit VerificationSide(agent::Agent& agent) : agent_(agent) {}
    void queue_certificate_wanted(stir::CallId call, std::string_view certificate_url) override;
    void queue_caller_verified(stir::CallId call, std::optional<std::uint32_t> account, const stir::SharedInvite& invite,
                               const stir::SharedVerdict& verdict) override;
    void queue_incoming_call(stir::CallId call, std::optional<std::uint32_t> account) override;
    void replace_identity(stir::CallId call, const stir::SharedVerdict& verdict) override;
    bool has_unanswered_invite(stir::CallId call) override;
    void respond(stir::CallId call, std::uint16_t code, std::string_view reason, Instant now) override;
    void end_call(stir::CallId call, std::uint16_t code, Instant now) override;
    void pump_endpoint(Instant now) override;

private:
    agent::Agent& agent_;
};

}  // namespace brenvo::call
