#pragma once
// Session-timer values (RFC 4028) the call logic shares: the Session-Expires
// value with its refresher, whether a peer lists the timer option, and the
// deadline of a session interval.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/time.h"
#include "core/message/header_name.h"
#include "core/message/raw_message.h"
#include "ua/call/record.h"

namespace brenvo::timers {

// Who refreshes the session, as a call records it.
inline constexpr std::uint8_t kRefresherHere = 0;
inline constexpr std::uint8_t kRefresherPeer = 1;
inline constexpr std::uint8_t kRefresherUnstated = 2;

// "1800;refresher=uac": the interval, and the refresher named from the roles
// (this end is the UAC or the UAS of the dialog); nothing more when unstated.
std::string refresher_token(std::uint64_t interval_seconds, std::uint8_t refresher, bool uac);

// The first Session-Expires (or x) of the message: the interval and the
// refresher as seen from this end; none when absent or its number does not read.
std::optional<std::pair<std::uint32_t, std::uint8_t>> read_session_expires(const message::RawMessage& message,
                                                                           bool uac);

// Whether an element of the named header (Supported or Require) is "timer".
bool peer_lists_timer(const message::RawMessage& message, const message::HeaderName& header);

// The next deadline of a session interval from `now`, also stored in the
// timer: half the interval for the refresher; for the side that does not
// refresh, the interval less a third of it, at most 32 s (RFC 4028 section 10).
Instant session_deadline(Duration interval, bool not_refresher, Instant now) noexcept;
Instant arm_session_deadline(agent::SessionTimer& timer, Instant now) noexcept;

}  // namespace brenvo::timers
