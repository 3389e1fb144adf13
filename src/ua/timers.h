#pragma once
// Session-timer values (RFC 4028) the call logic shares: the Session-Expires
// value with its refresher, whether a peer lists the timer option, and the
// deadline of a session interval.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "core/message/builder.h"
#include "core/message/header_name.h"
#include "core/message/raw_message.h"
#include "ua/call/record.h"
#include "ua/text.h"

namespace brenvo::timers {

// Who refreshes the session, as a call records it.
inline constexpr std::uint8_t kRefresherHere = 0;
inline constexpr std::uint8_t kRefresherPeer = 1;
inline constexpr std::uint8_t kRefresherUnstated = 2;

// "1800;refresher=uac": the interval, and the refresher named from the roles
// of the request the value goes in or answers (this end is its UAC or its
// UAS, whoever placed the call); nothing more when unstated.
std::string refresher_token(std::uint64_t interval_seconds, std::uint8_t refresher, bool uac);

// The first Session-Expires (or x) of the message: the interval and the
// refresher as seen from this end; none when absent or its number does not read.
std::optional<std::pair<std::uint32_t, std::uint8_t>> read_session_expires(const message::RawMessage& message,
                                                                           bool uac);

// The message's Min-SE in seconds; none when absent or its number does not read.
std::optional<std::uint64_t> read_min_se(const message::RawMessage& message);

// Whether an element of the named header (Supported or Require) is "timer".
bool peer_lists_timer(const message::RawMessage& message, const message::HeaderName& header);

// The next deadline of a session interval from `now`, also stored in the
// timer: half the interval for the refresher; for the side that does not
// refresh, the interval less a third of it, at most 32 s (RFC 4028 section 10).
Instant session_deadline(Duration interval, bool not_refresher, Instant now) noexcept;
Instant arm_session_deadline(agent::SessionTimer& timer, Instant now) noexcept;

// RFC 4028 section 5's floor of a session interval (Min-SE), seconds.
inline constexpr std::uint64_t kMinimumInterval = 90;

// The calls' session-timer deadlines are kept in the agent's index
// (`session_deadlines`) so that the next deadline is read, not searched: every
// change of a call's timer goes through these.
// Arms the call's timer from `now` (`arm_session_deadline`) and indexes it.
void arm(agent::Agent& agent, agent::CallHandle call, Instant now);
// Puts the call's next action off to `now` plus a quarter of its interval.
void put_off(agent::Agent& agent, agent::CallHandle call, Instant now);
// Stores the call's timer, replacing any, and arms it.
void set(agent::Agent& agent, agent::CallHandle call, std::uint64_t interval_seconds, bool refresher_here,
         Instant now);
// Removes the call's timer and its index entry.
void clear(agent::Agent& agent, agent::CallHandle call);

// The Session-Expires value of the call's timer for a response ("1800;refresher=uas"),
// or none when the call has no timer.
std::optional<std::string> refresher_of(const agent::Agent& agent, agent::CallHandle call);

// A 2xx's Session-Expires with `value` (a `refresher_token`), and Require
// "timer" when it leaves the refreshes to the request's UAC, which must then
// read it (RFC 4028 section 9).
builder::ResponseSpec add_session_expires(builder::ResponseSpec spec, const std::string& value);

// The session-timer header fields of a request of the call, in order: Supported
// "timer, replaces"; Session-Expires when an interval is given (with the
// refresher when the call has a timer); Min-SE when the call's timer honours a
// minimum above 90 s.
std::vector<agent::HeaderField> session_expires_value(const agent::Agent& agent, agent::CallHandle call,
                                                      std::optional<std::uint64_t> interval_seconds);
// Appends ", gruu" to the first Supported field of the list when the call's
// account has an instance identifier (RFC 5627).
void add_gruu_tag(const agent::Agent& agent, agent::CallHandle call, std::vector<agent::HeaderField>& fields);

// Answering an incoming call: agrees the interval and the refresher from the
// INVITE and the account, stores and arms the call's timer, and gives the
// Session-Expires value for the 2xx; none when the call gets no timer.
std::optional<std::string> negotiate_on_answer(agent::Agent& agent, agent::CallHandle call,
                                               const message::RawMessage& invite, Instant now);

// The 2xx to this end's INVITE: the timer it settles (or the one the INVITE
// asked for when it settles none). An interval below 90 s is raised to 90 s,
// so that a far end saying 0 or 1 does not make refreshes fall due at once.
void on_confirm(agent::Agent& agent, agent::CallHandle call, const message::RawMessage& ok, Instant now);

// A re-INVITE or UPDATE of the far end's that this end answers with a 2xx
// (a refusal changes nothing): a call with a timer takes the requested
// interval (at least 90 s) and refresher, and its deadline starts again from `now`.
void on_incoming_refresh(agent::Agent& agent, agent::CallHandle call, const message::RawMessage& request,
                         Instant now);

// This end's refresh falls due: an UPDATE without body when the far end allows
// UPDATE, else a re-INVITE with the current local description, kept as the
// call's pending offer of kind 2. When it cannot go now (no dialog, an
// exchange open, the call not confirmed, the send refused) it is put off by a
// quarter of the interval and the reason is given: NoSuchCall, NoSession (no
// timer), ChangeInProgress, CannotRenegotiate (no dialog, not confirmed) or Send.
Result<void, agent::UaError> on_expiry(agent::Agent& agent, agent::CallHandle call, bool retried, Instant now);

// The far end was to refresh and did not: the timer goes, a BYE goes in the
// dialog (or waits for a transport) and the call ends `Expired`.
void lapse(agent::Agent& agent, agent::CallHandle call, Instant now);

// The timer pass's session-timer phase: every call whose deadline is due
// refreshes or lapses.
void run_due(agent::Agent& agent, Instant now);
// The earliest session-timer deadline of any call.
std::optional<Instant> next_deadline(const agent::Agent& agent);

}  // namespace brenvo::timers
