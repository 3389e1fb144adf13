/*
 * Keeps the client's list of permitted peers in step with the server. want_permission adds an
 * entry that is due at once, permissions_due gathers due entries into one CreatePermission
 * request, and the outcome comes back through install_permission or permission_failed. While a
 * request names a peer, no second one is started for it. Revoking sends nothing to the server, so
 * channel numbers go on cooldown and the peer is remembered against late answers.
 */
#include "nat/turn/permission.h"

#include <algorithm>

#include "nat/turn/channel.h"
#include "nat/turn/transaction.h"

namespace brenvo::turn {
namespace {

bool permission_in_flight(const TurnClient& client, const IpAddress& peer) {
    return std::ranges::any_of(client.transactions, [&](const TurnTransaction& t) {
        return t.request.kind == TurnRequestKind::CreatePermission &&
               std::ranges::find(t.request.peers, peer) != t.request.peers.end();
    });
}

bool channel_in_flight(const TurnClient& client, std::uint16_t channel) {
    return std::ranges::any_of(client.transactions, [&](const TurnTransaction& t) {
        return t.request.kind == TurnRequestKind::ChannelBind && t.request.channel == channel;
    });
}

}  // namespace

// A peer that is only wanted does not count. The time is not checked here: a lapsed entry still
// counts until permissions_due clears its expiry.
bool permission_installed(const TurnClient& client, const IpAddress& peer) noexcept {
    return std::ranges::any_of(client.permissions,
                               [&](const TurnPermission& p) { return p.peer == peer && p.expiry.has_value(); });
}

void want_permission(TurnClient& client, const IpAddress& peer, Instant now) {
    // Without this, install_permission would ignore the answer to the request about to be made.
    std::erase(client.revoked_peers, peer);
    // An existing entry keeps its timing, so wanting the same peer repeatedly does not cause extra
    // requests.
    if (std::ranges::find(client.permissions, peer, &TurnPermission::peer) == client.permissions.end()) {
        client.permissions.push_back({now, std::nullopt, peer});
    }
    due_work(client, now);
}

void install_permission(TurnClient& client, const IpAddress& peer, Instant now) {
    // The answer may belong to a request sent before the peer was revoked.
    if (std::ranges::find(client.revoked_peers, peer) != client.revoked_peers.end()) return;
    auto it = std::ranges::find(client.permissions, peer, &TurnPermission::peer);
    if (it == client.permissions.end()) {
        client.permissions.push_back({now, std::nullopt, peer});
        it = client.permissions.end() - 1;
    }
    // The 60 seconds between refresh and expiry leave room for the default 39.5 second
    // retransmission schedule. If the clock value would overflow, expiry saturates and the refresh
    // falls due at once.
    it->expiry = now.saturating_add(kPermissionLifetime);
    it->refresh_at = now.checked_add(kPermissionRefresh).value_or(now);
    client.event_queue.push_back({TurnEvent::PermissionCreated{peer}});
}

void revoke_peer(TurnClient& client, const IpAddress& peer, Instant now) {
    std::erase_if(client.permissions, [&](const TurnPermission& p) { return p.peer == peer; });
    if (std::ranges::find(client.revoked_peers, peer) == client.revoked_peers.end()) client.revoked_peers.push_back(peer);
    // The server keeps a revoked binding until it lapses: hold its number that long.
    for (const TurnChannel& c : client.channels) {
        if (c.peer.ip() != peer) continue;
        // An unconfirmed bind may still have reached the server, so the longest possible lifetime
        // is counted from now.
        const Instant end = c.expiry ? *c.expiry : now.checked_add(kChannelLifetime).value_or(now);
        client.cooldowns.push_back({end.checked_add(kChannelCooldown).value_or(now), c.peer, c.channel});
    }
    std::erase_if(client.channels, [&](const TurnChannel& c) { return c.peer.ip() == peer; });
}

void give_up_peers(TurnClient& client, Instant now) {
    std::erase_if(client.transactions, [](const TurnTransaction& t) {
        return t.request.kind == TurnRequestKind::CreatePermission || t.request.kind == TurnRequestKind::ChannelBind;
    });
    // Peers are collected before revoking because revoke_peer erases from both lists being walked.
    // One with a permission and a channel is noted once.
    std::vector<IpAddress> peers;
    const auto note = [&](const IpAddress& ip) {
        if (std::ranges::find(peers, ip) == peers.end()) peers.push_back(ip);
    };
    for (const TurnPermission& p : client.permissions) note(p.peer);
    for (const TurnChannel& c : client.channels) note(c.peer.ip());
    for (const IpAddress& ip : peers) revoke_peer(client, ip, now);
    // No answer can install them now that nothing is in flight for them, so
    // the list need not grow with every owner's peers.
    client.revoked_peers.clear();
}

void permissions_due(TurnClient& client, Instant now) {
    std::vector<IpAddress> due;
    for (TurnPermission& p : client.permissions) {
        // A lapsed permission goes back to being merely wanted and is due immediately.
        if (p.expiry && *p.expiry <= now) {
            p.expiry.reset();
            p.refresh_at = now;
        }
        if (p.refresh_at <= now && !permission_in_flight(client, p.peer)) due.push_back(p.peer);
    }
    if (due.empty()) return;
    TurnRequest request{TurnRequestKind::CreatePermission, std::nullopt, std::move(due), {}, 0};
    // Not sent (pool empty): the entries stay due and the next pass tries again.
    send_request(client, request, now);
}

void permission_failed(TurnClient& client, const TurnRequest& request, const TurnError& error) {
    // The request fails as a whole, so each peer it named loses its entry and is not asked for
    // again until want_permission is called.
    for (const IpAddress& ip : request.peers) {
        std::erase_if(client.permissions, [&](const TurnPermission& p) { return p.peer == ip; });
        client.event_queue.push_back({TurnEvent::PermissionFailed{error, ip}});
    }
}

std::optional<Instant> peer_deadline(const TurnClient& client) {
    std::optional<Instant> best;
    auto consider = [&](Instant i) {
        if (!best || i < *best) best = i;
    };
    for (const auto& p : client.permissions) {
        // Expiry counts even with a refresh in flight, since the lapse must be noticed on time.
        if (p.expiry) consider(*p.expiry);
        // A refresh already in flight is left out: its refresh_at has passed and would keep waking
        // the owner for nothing.
        if (!permission_in_flight(client, p.peer)) consider(p.refresh_at);
    }
    for (const auto& c : client.channels) {
        if (c.expiry) consider(*c.expiry);
        if (!channel_in_flight(client, c.channel)) consider(c.refresh_at);
    }
    for (const auto& c : client.cooldowns) consider(c.until);
    return best;
}

}  // namespace brenvo::turn
