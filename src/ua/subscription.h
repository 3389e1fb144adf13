#pragma once
// This end's side of RFC 6665 event subscriptions: the SUBSCRIBE that starts
// one and the refreshes inside its dialog, the NOTIFY handling with the
// documents each package carries, and the ends, expiries and retries. The
// operations the pump's outcome stages call are declared in ua/owners.h.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ua/conference/state.h"
#include "ua/dialog_info.h"
#include "ua/message_summary.h"
#include "ua/owners.h"
#include "ua/presence.h"
#include "ua/text.h"

namespace brenvo::agent {

// The documents events carry, shared.
struct NotifyInfo {
    DialogInfo document;
};
struct Presence {
    brenvo::Presence document;
};

}  // namespace brenvo::agent

namespace brenvo::subscription {

using agent::AccountId;

// What the application asked for, kept for the subscription's life.
struct SubscribeRequest {
    std::vector<std::pair<std::string, std::string>> headers;
    uri::Uri target;
    Duration expires = Duration::from_secs(3600);
    std::string package;
    std::optional<std::string> accept;
    std::optional<std::pair<agent::TransportId, SocketAddress>> destination;
};

struct Details {
    SubscribeRequest request;
    bool ending = false;  // this end sent Expires 0
    WatchedDialogs dialogs;
    conference::ConferenceInfo conference;
    std::shared_ptr<const MessageSummary> summary;
    std::shared_ptr<const agent::Presence> presence;
};

SubscribeRequest request_new(uri::Uri target, std::string_view package);
SubscribeRequest request_with_accept(SubscribeRequest request, std::string_view accept);

Result<SubscriptionHandle, agent::UaError> subscribe(Agent& agent, AccountId account, SubscribeRequest request,
                                                     Instant now);
Result<SubscriptionHandle, agent::UaError> create(Agent& agent, AccountId account, SubscribeRequest request);
void send_subscribe(Agent& agent, SubscriptionHandle s, Instant now);
Result<void, agent::UaError> send_in_dialog(Agent& agent, SubscriptionHandle s, agent::DialogId dialog,
                                            std::uint32_t expires_seconds, Instant now);
void refresh(Agent& agent, SubscriptionHandle s, Instant now);
Result<void, agent::UaError> end(Agent& agent, SubscriptionHandle s, Instant now);
std::optional<agent::SubscriptionState> state(const Agent& agent, SubscriptionHandle s);
// Asks for a full state unless a SUBSCRIBE is already out.
void resync(Agent& agent, SubscriptionHandle s, Instant now);
const WatchedDialogs* watched_dialogs_of(const Agent& agent, SubscriptionHandle s);
const conference::ConferenceInfo* conference_of(const Agent& agent, SubscriptionHandle s);

// The timer pass: expiries, then due timers.
void run_due(Agent& agent, Instant now);
// Inline, for the poll that asks for its next deadline again and again.
inline std::optional<Instant> next_deadline(const Agent& agent) { return agent.subscriptions.earliest(); }

// The refresh interval of a grant of g seconds (0 for a zero grant).
std::uint64_t refresh_seconds(std::uint64_t g) noexcept;

}  // namespace brenvo::subscription

namespace brenvo::conference {

// The request a call makes to its own conference focus.
subscription::SubscribeRequest subscribe_spec(uri::Uri focus);
// Adds the subscription for the call's account and sends its SUBSCRIBE.
Result<agent::SubscriptionHandle, agent::UaError> subscribe_focus(agent::Agent& agent, agent::AccountId account,
                                                                  uri::Uri focus, Instant now);

}  // namespace brenvo::conference
