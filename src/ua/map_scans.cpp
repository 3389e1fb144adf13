/*
 * Walks whole maps and returns the matching keys by value, so a caller can change the maps while
 * acting on the result.
 */
#include "ua/map_scans.h"

#include <algorithm>

namespace brenvo::agent {

std::vector<AccountId> registrarless_accounts(const std::map<AccountId, AccountRecord>& accounts,
                                              const std::set<AccountId>& skip, std::span<const AccountId> keep) {
    std::vector<AccountId> out;
    for (const auto& [id, account] : accounts) {
        if (account.registrar) continue;
        if (!account.flow_transport() || !account.server_address || !account.stream_protocol) continue;
        // keep overrides skip: with skip {1, 2} and keep {2}, account 1 is left out and account 2
        // is returned.
        if (skip.count(id) != 0 && std::find(keep.begin(), keep.end(), id) == keep.end()) continue;
        out.push_back(id);
    }
    return out;
}

}  // namespace brenvo::agent

namespace brenvo::transfer {

// The map holds the requests of all calls, so the cost grows with their total, not with this
// call's share. An empty result means nothing is left to act on.
std::vector<agent::RequestKey> pending_notifies(const std::map<agent::RequestKey, agent::CallRequest>& requests,
                                                agent::CallHandle call, const std::set<agent::RequestKey>& skip) {
    std::vector<agent::RequestKey> out;
    for (const auto& [key, request] : requests) {
        if (request.call == call && request.method == message::Method::Tag::Notify && skip.count(key) == 0) {
            out.push_back(key);
        }
    }
    return out;
}

}  // namespace brenvo::transfer
