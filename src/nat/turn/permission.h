#pragma once
// Permissions of the TURN client: one per peer IP, created and kept alive with
// CreatePermission (five minutes on the server, refreshed a minute early).

#include <optional>

#include "base/ip.h"
#include "base/time.h"
#include "nat/turn/client.h"

namespace brenvo::turn {

inline constexpr Duration kPermissionLifetime = Duration::from_secs(300);
inline constexpr Duration kPermissionRefresh = Duration::from_secs(240);

void want_permission(TurnClient& client, const IpAddress& peer, Instant now);
void install_permission(TurnClient& client, const IpAddress& peer, Instant now);
void revoke_peer(TurnClient& client, const IpAddress& peer, Instant now);
bool permission_installed(const TurnClient& client, const IpAddress& peer) noexcept;
// Every peer given up at once, as when the allocation passes to a new owner:
// the CreatePermission and ChannelBind requests in flight are dropped (a
// retransmission would install or refresh them on the server), and nothing is
// refreshed for those peers again, so the server lets them lapse. Their channel
// numbers stay held until the server has forgotten them.
void give_up_peers(TurnClient& client, Instant now);

// Used by the due-work pass and the transaction layer.
void permissions_due(TurnClient& client, Instant now);
void permission_failed(TurnClient& client, const TurnRequest& request, const TurnError& error);
// Earliest permission or channel work not already in flight.
std::optional<Instant> peer_deadline(const TurnClient& client);

}  // namespace brenvo::turn
