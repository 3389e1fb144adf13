#pragma once
// An account's registration with its registrar (RFC 3261 section 10): the
// REGISTER with its Contact, GRUU and push parameters, the reading of the
// registrar's answers (RFC 3608 Service-Route, RFC 5627 GRUUs, RFC 3455
// P-Associated-URI, RFC 8599 Feature-Caps), refresh, back-off and giving up,
// snapshots that let a new stack resume a binding, and time to ready.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/message/builder.h"
#include "ua/give_up.h"
#include "ua/pump.h"
#include "ua/text.h"

namespace brenvo::registration {

using agent::AccountId;
using agent::AccountRecord;
using agent::Agent;
using agent::RawMessage;
using agent::RegistrarInfo;
using agent::RegistrationRecord;
using agent::StatusCode;
using agent::UaError;

// A request's destination: transport number and address.
struct Destination {
    agent::TransportId transport = 0;
    SocketAddress address;
};

// Sends the account's REGISTER (expiry 0 for an unregister), or arranges for
// it to go once location or the account's flow allows. Leaves the record as
// it was on failure.
Result<void, UaError> send_register(Agent& agent, AccountId account, bool unregister, Instant now);
void note_intent(Agent& agent, AccountId account, bool unregister);
// The binding, when a request to `destination` (none: the account's server)
// goes to the account's own server and the binding has not run out.
std::optional<RegistrarInfo> live_binding_for(const Agent& agent, AccountId account,
                                              std::optional<Destination> destination, Instant now);

// The REGISTER of an account with the given expiry (zero: de-registration).
builder::RequestSpec build_register(const AccountRecord& account, const RegistrationRecord& registration,
                                    Duration expiry);
// The Contact of the account's other requests: a GRUU of the binding (the
// temporary one when anonymity is asked), else its own contact.
std::string contact_header(const AccountRecord& account, const RegistrarInfo* binding, bool anonymous);

// The pump's first stage: claims the events of REGISTER transactions.
agent::Passed on_endpoint_event(Agent& agent, endpoint::EndpointEvent event, Instant now);
// A challenged REGISTER went out again with credentials under `resent`: the
// registration follows it (its responses, its CSeq).
void follow_resend(Agent& agent, AccountId account, const agent::RequestKey& challenged,
                   const agent::RequestKey& resent);
// After the pump's loop: every registration left with an unanswered challenge gives up.
void settle_challenges(Agent& agent);
// The flows' requests to register again, taken from the flow layer (by the timer pass).
void send_flow_requests(Agent& agent, Instant now);

// Back-off: failures + 1, wait W = min(30 s * 2^min(n, 16), 1800 s) drawn in [W/2, W], not below Retry-After.
void schedule_retry(Agent& agent, AccountId account, std::optional<StatusCode> status,
                    std::optional<RawMessage> response, std::optional<std::uint32_t> retry_after, Instant now);
void on_send_failure(Agent& agent, AccountId account, const UaError& error, Instant now);
void resend_if_active(Agent& agent, AccountId account, Instant now);

// The application's operations. (`register` is a keyword, hence the name.)
Result<void, UaError> register_account(Agent& agent, AccountId account, Instant now);
Result<void, UaError> unregister(Agent& agent, AccountId account, Instant now);
Result<void, UaError> retarget(Agent& agent, AccountId account, const SocketAddress& server, Instant now);
Result<void, UaError> refresh_now(Agent& agent, AccountId account, Instant now);
// The state byte, 255 without a record.
std::uint8_t state(const Agent& agent, AccountId account);

// The timer pass: every registration whose deadline came sends its REGISTER.
void run_due(Agent& agent, Instant now);
std::optional<Instant> next_deadline(const Agent& agent);

// The refresh delay of a grant of `granted` seconds with lead `lead`.
std::uint64_t refresh_seconds(std::uint64_t granted, std::uint64_t lead) noexcept;

// Snapshots.
std::optional<std::vector<std::uint8_t>> freeze(const Agent& agent, AccountId account, Instant now);
Result<void, agent::SnapshotError> thaw(Agent& agent, AccountId account, ByteView bytes, Duration passed,
                                        Instant now);
void cold_start(Agent& agent, Instant now);
std::optional<Duration> time_to_ready(const Agent& agent, AccountId account);
struct PushEcho {
    std::uint64_t lead = 0;
    RegistrationRecord::LeadState state = RegistrationRecord::LeadState::NothingHeard;
    bool accepted = false;
};
PushEcho push_echo(const Agent& agent, AccountId account);

// A CSeq at or above this starts a fresh Call-ID at 1 (RFC 3261 section 8.1.1.5).
inline constexpr std::uint32_t kCseqCeiling = 0x80000000u;

}  // namespace brenvo::registration

namespace brenvo::gruu {

struct ContactParam {
    enum class Kind : std::uint8_t { Absent, Invalid, Found };
    Kind kind = Kind::Absent;
    std::optional<uri::Uri> uri;
};
// One GRUU parameter ("pub-gruu" or "temp-gruu") of a Contact's parameter text.
ContactParam contact_param(std::string_view params, std::string_view name);

}  // namespace brenvo::gruu

namespace brenvo::custom_headers {

// A header field an application puts on a REGISTER: its name must be a token
// the stack does not write itself, its value free of control bytes.
Result<void, agent::HeaderRefusal> check_register(std::string_view name, std::string_view value);

}  // namespace brenvo::custom_headers
