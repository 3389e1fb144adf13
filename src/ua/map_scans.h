#pragma once
// Scans of the agent's maps that pick what the event pump and the transfer
// NOTIFY sender act on. Both keep map order.

#include <map>
#include <set>
#include <span>
#include <vector>

#include "ua/call/record.h"
#include "ua/records.h"

namespace brenvo::agent {

// The accounts that have no registrar, are bound to a transport (a flow
// transport and a server address known) and have a transport kind set, and
// whose number is not in `skip` or is in `keep`.
std::vector<AccountId> registrarless_accounts(const std::map<AccountId, AccountRecord>& accounts,
                                              const std::set<AccountId>& skip, std::span<const AccountId> keep);

}  // namespace brenvo::agent

namespace brenvo::transfer {

// The keys of the call's NOTIFY requests in the request-to-call map that are not in `skip`.
std::vector<agent::RequestKey> pending_notifies(const std::map<agent::RequestKey, agent::CallRequest>& requests,
                                                agent::CallHandle call, const std::set<agent::RequestKey>& skip);

}  // namespace brenvo::transfer
