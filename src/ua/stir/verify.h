#pragma once
// The verification road of an incoming INVITE (RFC 8224 section 6.2): the
// Identity fields are read, the application is asked for the certificate, and
// the verdict is published. The state lives in VerificationState; everything the
// call logic owns is reached through the CallSide seam.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "core/message/raw_message.h"
#include "ua/stir/chain.h"
#include "ua/stir/passport.h"
#include "ua/stir/verdict.h"

namespace brenvo::stir {

enum class StirVerificationMode : std::uint8_t { Off, Report, Refuse };

// The account's stir_verification member: 0 default (report), 1 off, 2 report, 3 refuse.
Result<StirVerificationMode, std::string> verification_mode(std::uint32_t value);

struct Verstat {
    enum class Kind : std::uint8_t { Passed, Failed, NotValidated, Other };
    Kind kind = Kind::Other;
    std::string other;  // the value as received, for Other
    friend bool operator==(const Verstat&, const Verstat&) = default;
};

// The network's verdict from one P-Asserted-Identity or From value. Only the
// URI is read (a display name is the caller's to write), and only when the
// INVITE came from a trusted peer.
std::optional<Verstat> read_verstat(std::string_view identity_value, bool trusted);

using CallId = std::uint64_t;
using SharedInvite = std::shared_ptr<const message::RawMessage>;
using SharedVerdict = std::shared_ptr<const CallerVerification>;

struct ReceivingAccount {
    std::uint32_t id = 0;
    StirVerificationMode mode = StirVerificationMode::Report;
};

struct VerificationRequest {
    std::vector<RequestDestination> request_destinations;
    std::optional<std::string> request_orig;
    std::optional<std::uint32_t> receiving_account;
    SharedInvite invite;
    bool has_caller_identity = false;
    StirVerificationMode mode = StirVerificationMode::Report;

    RequestParties parties() const { return {request_destinations, request_orig}; }
};

struct PendingVerification {
    Passport passport;
    VerificationRequest request;
    Instant deadline;
};

// What the verification needs of the call logic and the agent.
class CallSide {
public:
    virtual ~CallSide() = default;
    // The three agent events, queued in this order when they come.
    virtual void queue_certificate_wanted(CallId call, std::string_view certificate_url) = 0;
    virtual void queue_caller_verified(CallId call, std::optional<std::uint32_t> account, const SharedInvite& invite,
                                       const SharedVerdict& verdict) = 0;
    virtual void queue_incoming_call(CallId call, std::optional<std::uint32_t> account) = 0;
    // The call's caller-identity record replaced by a copy carrying the verdict.
    virtual void replace_identity(CallId call, const SharedVerdict& verdict) = 0;
    // Whether the call still holds its INVITE's unanswered server transaction.
    virtual bool has_unanswered_invite(CallId call) = 0;
    virtual void respond(CallId call, std::uint16_t code, std::string_view reason, Instant now) = 0;
    virtual void end_call(CallId call, std::uint16_t code, Instant now) = 0;
    // Lets the endpoint queue what was just sent.
    virtual void pump_endpoint(Instant now) = 0;
};

class VerificationState {
public:
    // A successful brenvo_stack_stir: the whole configuration is replaced; the
    // replay cache stays.
    void install_config(StirConfig config) { config_ = std::move(config); }
    void set_wall_clock(std::uint64_t unix_seconds, Instant now) { clock_ = std::make_pair(unix_seconds, now); }
    bool knows_wall_clock() const noexcept { return clock_.has_value(); }
    const std::optional<StirConfig>& config() const noexcept { return config_; }

    // The anchor's seconds plus the whole seconds since, saturating; 0 without one.
    std::uint64_t wall_clock(Instant now) const noexcept;
    std::optional<Instant> next_deadline() const noexcept;
    bool is_pending(CallId call) const noexcept { return pending_.contains(call); }
    // call::end drops a wait; no verdict is published for it.
    void drop(CallId call) { pending_.erase(call); }

private:
    friend void start_verification(VerificationState&, CallSide&, CallId, const SharedInvite&,
                                   std::optional<ReceivingAccount>, const std::optional<std::vector<std::string>>&,
                                   Instant);
    friend Result<void, std::string_view> take_certificate(VerificationState&, CallSide&, CallId,
                                                           std::optional<ByteView>, Instant);
    friend void expire_waits(VerificationState&, CallSide&, Instant);

    std::optional<StirConfig> config_;
    std::optional<std::pair<std::uint64_t, Instant>> clock_;
    ReplayCache replay_{kReplayLimit};
    std::map<CallId, PendingVerification> pending_;
};

// asserted: the caller identity's asserted URIs (none when the call has no
// caller-identity record; empty for an untrusted peer).
void start_verification(VerificationState& state, CallSide& side, CallId call, const SharedInvite& invite,
                        std::optional<ReceivingAccount> account, const std::optional<std::vector<std::string>>& asserted,
                        Instant now);
// The error is "no such call" when the call has no pending verification.
Result<void, std::string_view> take_certificate(VerificationState& state, CallSide& side, CallId call,
                                                std::optional<ByteView> bytes, Instant now);
void expire_waits(VerificationState& state, CallSide& side, Instant now);
void publish_verdict(CallSide& side, CallId call, const VerificationRequest& request, CallerVerification verdict,
                     Instant now);

// The pieces of the start, for the call logic and tests.
std::optional<std::string> request_orig_of(const message::RawMessage& invite,
                                           const std::optional<std::vector<std::string>>& asserted);
std::vector<RequestDestination> request_destinations_of(const message::RawMessage& invite);
// Call-ID, From tag and CSeq number joined by LF; none when one cannot be read.
std::optional<std::string> request_key_text(const message::RawMessage& invite);

}  // namespace brenvo::stir
