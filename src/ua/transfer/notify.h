#pragma once
// The implicit subscription a REFER this end accepted opens (RFC 3515 section
// 2.4.4): NOTIFYs with a message/sipfrag status line (RFC 3420) reporting the
// call placed for the transfer, the referrer's SUBSCRIBE refreshes, and the
// end of the subscription on a final status, an unsubscribe or its expiry.
// A subscription lives on a call (a REFER inside its dialog) or on a referral
// (a REFER outside any dialog); both are named by one handle, calls first.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"
#include "core/message/raw_message.h"
#include "ua/agent.h"

namespace brenvo::transfer {

using agent::Agent;
using agent::CallHandle;
using agent::CallRecord;
using agent::DialogId;
using agent::StatusCode;
using agent::TransferRecord;

inline constexpr std::uint32_t kSubscriptionSeconds = 3600;
inline constexpr std::string_view kEndedNoResource = "terminated;reason=noresource";
inline constexpr std::string_view kEndedTimeout = "terminated;reason=timeout";
inline constexpr std::string_view kSipfrag = "message/sipfrag;version=2.0";

// "SIP/2.0 180 Ringing\r\n": the code's standard phrase, "Unknown" when it has none.
std::string status_line(StatusCode status);

// The record of a call, else of a referral; null when neither holds one.
TransferRecord* subscription(Agent& agent, CallHandle handle);
const TransferRecord* state_of(const Agent& agent, CallHandle handle);

// The dialog a NOTIFY of the handle's subscription goes on, and its Contact.
struct NotifyRoute {
    DialogId dialog;
    std::string contact;
    bool referral = false;
};
std::optional<NotifyRoute> new_notify(const Agent& agent, CallHandle handle, Instant now);

// Keeps the record's expiry and the agent's index of expiries in step.
void set_expiry(Agent& agent, CallHandle handle, TransferRecord& record, std::optional<Instant> at);

// One NOTIFY of the subscription; nothing when it has no dialog.
void send_notify(Agent& agent, CallHandle handle, std::string_view body, std::string_view state, Instant now);

// A status the call placed for a transfer reached: a provisional one is
// reported "active", a final one ends the subscription.
void report_progress(Agent& agent, CallHandle linked_call, StatusCode status, Instant now);

// The final NOTIFY (unless the record already ended) and the end of the subscription.
void end_subscription(Agent& agent, CallHandle handle, StatusCode status, std::string_view state, Instant now);

// Drops a referral whose REFER is answered and whose subscription has ended
// with nothing of it in flight, and the dialog its 202 made.
void forget_referral(Agent& agent, CallHandle handle);

// The referrer's in-dialog SUBSCRIBE for the refer event: refresh or unsubscribe.
void on_subscribe(Agent& agent, DialogId dialog, agent::SlotHandle transaction, const message::RawMessage& request,
                  Instant now);

// What `call::end` tells the transfer layer: a call placed for a transfer
// reports its end (the status, 408 when there is none).
void on_call_end(Agent& agent, CallHandle call, std::optional<StatusCode> status, Instant now);

// Timer pass: subscriptions whose expiry passed end with their last status.
void run_due(Agent& agent, Instant now);
// Inline, for the poll that asks for its next deadline again and again.
inline std::optional<Instant> next_deadline(const Agent& agent) {
    std::optional<Instant> best;
    for (const auto& [handle, at] : agent.transfer_expiries) {
        if (!best || at < *best) best = at;
    }
    return best;
}

}  // namespace brenvo::transfer
