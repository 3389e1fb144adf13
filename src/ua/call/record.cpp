#include "ua/call/record.h"

#include "ua/agent.h"

namespace brenvo::call {

using agent::RequestKey;
using Kind = endpoint::TransactionId::Kind;

CallRecord* find(Agent& agent, CallHandle call) noexcept {
    const auto found = agent.calls.find(call);
    return found == agent.calls.end() ? nullptr : &found->second;
}

const CallRecord* find(const Agent& agent, CallHandle call) noexcept {
    const auto found = agent.calls.find(call);
    return found == agent.calls.end() ? nullptr : &found->second;
}

std::uint8_t state(const Agent& agent, CallHandle call) noexcept {
    const CallRecord* c = find(agent, call);
    return c ? static_cast<std::uint8_t>(c->state) : 255;
}

std::pair<std::uint8_t, std::uint8_t> hold_state(const Agent& agent, CallHandle call) noexcept {
    const CallRecord* c = find(agent, call);
    if (!c) return {2, 0};
    return {static_cast<std::uint8_t>(c->held_here), static_cast<std::uint8_t>(c->held_there)};
}

std::uint8_t direction(const Agent& agent, CallHandle call) noexcept {
    const CallRecord* c = find(agent, call);
    return c ? static_cast<std::uint8_t>(c->incoming) : 2;
}

std::optional<agent::AccountId> account_of(const Agent& agent, CallHandle call) noexcept {
    const CallRecord* c = find(agent, call);
    return c ? c->account : std::nullopt;
}

bool has_offer(const Agent& agent, CallHandle call) noexcept {
    const CallRecord* c = find(agent, call);
    return c && c->local_description.has_value();
}

std::optional<agent::DialogId> transport_key(const Agent& agent, CallHandle call) noexcept {
    const CallRecord* c = find(agent, call);
    return c ? c->dialog : std::nullopt;
}

std::uint8_t signalling_secure(const Agent& agent, CallHandle call) noexcept {
    const CallRecord* c = find(agent, call);
    if (!c) return 2;
    // The dialog's own target when it lives, else the INVITE's transaction.
    std::optional<endpoint::TransactionId> invite;
    if (c->invite_server_transaction) {
        invite = endpoint::TransactionId{Kind::InviteServer, *c->invite_server_transaction};
    } else if (c->invite_transaction) {
        invite = *c->invite_transaction;
    }
    std::optional<endpoint::Destination> where;
    if (invite) {
        where = agent.endpoint.destination_of(c->dialog, *invite);
    } else if (c->dialog) {
        // No transaction to fall back on: ask for the dialog alone.
        where = agent.endpoint.destination_of(c->dialog, endpoint::TransactionId{Kind::InviteServer, {}});
    }
    if (!where) return 2;
    return where->protocol == endpoint::Protocol::Tls || where->protocol == endpoint::Protocol::Wss ? 1 : 0;
}

std::vector<agent::HeaderField> copy_headers(const Agent& agent, CallHandle call) {
    const CallRecord* c = find(agent, call);
    return c ? c->headers : std::vector<agent::HeaderField>{};
}

std::optional<RawMessage> copy_invite(const CallRecord& record) {
    if (!record.invite) return std::nullopt;
    return message::to_shared(*record.invite);
}

void store_local_description(CallRecord& record, sdp::SessionDescription description) {
    if (!record.local_description) {
        record.stream_directions.clear();
        for (const auto& m : description.media) {
            record.stream_directions.push_back(static_cast<std::uint8_t>(sdp::media_direction(description, m)));
        }
    }
    if (description.origin.session_version > record.session_version) {
        record.session_version = description.origin.session_version;
    }
    record.local_description = std::move(description);
}

std::vector<CallHandle> handles(const Agent& agent) {
    std::vector<CallHandle> out;
    out.reserve(agent.calls.size());
    for (const auto& entry : agent.calls) out.push_back(entry.first);
    return out;
}

}  // namespace brenvo::call
