/*
 * Runs one location per account and turns its outcome into the address REGISTERs go to. start
 * builds a machine, advance publishes the lookups it wants, and account_looked_up feeds each
 * answer back and calls advance again until nothing is pending. The outcome lands in the account's
 * entry in agent.locate, which the functions share, and in the server address of its record.
 * fail_over then walks the stored targets, and run_due locates again once an entry's deadline has
 * come. An entry holds a machine only while lookups are outstanding.
 */
#include "ua/locate.h"

#include <algorithm>

#include "ua/accounts.h"
#include "ua/lifecycle.h"
#include "ua/owners.h"
#include "ua/pump.h"
#include "ua/registration.h"
#include "ua/text.h"

namespace brenvo::locate {
namespace {

agent::LocateState& entry_of(Agent& agent, AccountId id) { return agent.locate[id]; }

agent::LocateFailure failure_of(LocateFailure f) noexcept {
    switch (f) {
        case LocateFailure::NotFound: return agent::LocateFailure::NotFound;
        case LocateFailure::Unanswered: return agent::LocateFailure::Unanswered;
        case LocateFailure::Unsupported: return agent::LocateFailure::Unsupported;
    }
    return agent::LocateFailure::NotFound;
}

std::vector<agent::LocatedTarget> located_list(const Agent& agent, AccountId id) {
    std::vector<agent::LocatedTarget> out;
    for (const SocketAddress& a : targets(agent, id)) out.push_back({a, false});
    return out;
}

// Done when a location ends, found or failed, so that one failing account cannot hold up the
// ladder waiting for addresses.
void take_off_waiting_list(Agent& agent, AccountId id) {
    if (!agent.lifecycle) return;
    std::erase(agent.lifecycle->address_wait, id);
}

// The family to locate in: the one of the transport the account sends on, its
// own or else the main one. An account named by a URI holds 0.0.0.0 as its
// server address until it is located, so that address cannot tell.
bool locates_ipv6(const Agent& agent, const agent::AccountRecord& a) {
    std::optional<endpoint::TransportInfo> info;
    if (a.flow_transport()) info = agent.endpoint.transport_info(*a.flow_transport());
    if (!info) info = agent.endpoint.transport_info(0);
    // An IPv4-mapped local address counts as IPv4 here, so the lookups ask for the family really
    // used.
    if (info) return info->local.ip().unmapped().is_v6();
    return a.server_address && a.server_address->is_v6() && !a.server_address->ip().is_unspecified();
}

Duration backoff(Agent& agent, std::uint32_t failures) {
    const std::uint32_t draw = jitter::hex_value(agent.endpoint.new_identifier());
    return Duration::from_secs(static_cast<std::int64_t>(subscription::retry_wait_seconds(failures, draw, std::nullopt)));
}

}  // namespace

// The account's own stream protocol wins over that of its transport. Without a usable flow
// transport the answer needs both that setting and transport 0; otherwise it is empty and start
// does nothing.
std::optional<Protocol> transport_for(const Agent& agent, AccountId id) {
    const agent::AccountRecord* a = accounts::find(agent, id);
    if (a == nullptr) return std::nullopt;
    if (a->flow_transport()) {
        if (const auto info = agent.endpoint.transport_info(*a->flow_transport())) {
            return a->stream_protocol.value_or(info->protocol);
        }
    }
    if (!a->stream_protocol || !agent.endpoint.transport_info(0)) return std::nullopt;
    return a->stream_protocol;
}

void start(Agent& agent, AccountId id, Instant now) {
    const agent::AccountRecord* a = accounts::find(agent, id);
    if (a == nullptr || !a->server_uri) return;
    const auto protocol = transport_for(agent, id);
    if (!protocol) return;
    const std::uint64_t high = jitter::hex_value(agent.endpoint.new_identifier());
    const std::uint64_t low = jitter::hex_value(agent.endpoint.new_identifier());
    // The first draw fills the upper 32 bits of the seed, the second the lower.
    const std::uint64_t seed = (high << 32) | low;
    const bool ipv6 = locates_ipv6(agent, *a);
    // Only the machine is replaced: the failure count and a waiting REGISTER survive in the entry,
    // so a repeated location goes on backing off and still serves the REGISTER. A machine still
    // running loses its progress.
    agent::LocateState& e = entry_of(agent, id);
    e.machine = std::make_shared<Locator>(new_locator(a->server_uri->text(), *protocol, ipv6, a->ask_naptr, seed));
    advance(agent, id, now);
}

void advance(Agent& agent, AccountId id, Instant now) {
    const auto found = agent.locate.find(id);
    if (found == agent.locate.end() || !found->second.machine) return;
    agent::LocateState& e = found->second;
    // The queue is drained before pending() is asked, so every lookup that can run now is
    // published at once; the function then returns and the next answer brings it back.
    while (auto lookup = take_lookup(*e.machine)) {
        agent.events.push(agent::ev::LookupWanted{
            id, std::make_shared<const agent::DnsQuery>(agent::DnsQuery{std::move(lookup->name), lookup->type})});
    }
    if (e.machine->pending()) return;
    // Moving the machine out marks the entry idle, so a wait_for_target call from here on starts a
    // new location. The local pointer keeps the machine alive, as located below points into its
    // result.
    const std::shared_ptr<Locator> machine = std::move(e.machine);
    take_off_waiting_list(agent, id);
    if (const auto failure = machine->failure()) {
        // The count sticks at its maximum; wrapping to 0 would restart the backoff from its
        // shortest wait.
        e.failures = e.failures == UINT32_MAX ? e.failures : e.failures + 1;
        const Duration delay = backoff(agent, e.failures);
        // Exactly one side retries. With no REGISTER waiting the entry sets its own deadline;
        // otherwise that deadline is cleared and registration schedules the retry.
        const auto waiting = e.waiting_register;
        if (!waiting) {
            e.retry_at = now.saturating_add(delay);
            agent.events.push(agent::ev::LocateFailed{id, failure_of(*failure), delay});
        } else {
            e.waiting_register.reset();
            e.retry_at.reset();
            agent.events.push(agent::ev::LocateFailed{id, failure_of(*failure), delay});
            registration::schedule_retry(agent, id, std::nullopt, std::nullopt, std::nullopt, now);
        }
        return;
    }
    const LocateTargets* located = machine->located();
    e.failures = 0;
    e.retry_at.reset();
    // The answers' lifetime is clamped to 60..86400 seconds: 5 seconds left gives a new location
    // after 60, three days gives one after 86400. Without an expiry no deadline is set.
    if (machine->expires) {
        const Duration ttl = machine->expires->checked_duration_since(now).value_or(Duration::zero());
        e.retry_at = now.saturating_add(std::clamp(ttl, kShortestTtl, kLongestTtl));
    }
    agent::AccountRecord* a = accounts::find(agent, id);
    if (a == nullptr) return;
    // A server in use that is still among the new targets is kept, whatever its rank, so a refresh
    // does not move the account. In use B with new targets A, B, C gives index 1 and changed
    // false. An account not yet located starts at index 0.
    std::size_t index = 0;
    bool changed = true;
    if (a->located && a->server_address) {
        for (std::size_t i = 0; i < located->addresses.size(); ++i) {
            if (agent::same_socket(located->addresses[i], *a->server_address)) {
                index = i;
                changed = false;
                break;
            }
        }
    }
    e.targets.clear();
    for (const SocketAddress& address : located->addresses) e.targets.push_back({address, false});
    e.index = index;
    if (e.targets.empty()) return;
    a->server_address = e.targets[index].address;
    a->target_in_use = a->server_address;
    a->located = true;
    agent.events.push(agent::ev::Located{id, located_list(agent, id)});
    // Tests whether a REGISTER waits, not its value: false is a plain one, true one that
    // unregisters. It is sent even if the target stayed the same, and the entry is cleared first
    // so that the send can queue it anew.
    if (const auto waiting = e.waiting_register) {
        e.waiting_register.reset();
        if (auto sent = registration::send_register(agent, id, *waiting, now); !sent) {
            registration::on_send_failure(agent, id, sent.error(), now);
        }
    } else if (changed) {
        registration::resend_if_active(agent, id, now);
    }
}

Result<void, agent::UaError> account_looked_up(Agent& agent, AccountId id, std::string_view name, DnsRecordType type,
                                               DnsAnswer answer, Instant now) {
    if (accounts::find(agent, id) == nullptr) return fail(agent::UaError{agent::UaError::NoSuchAccount{}});
    const auto found = agent.locate.find(id);
    if (found == agent.locate.end() || !found->second.machine) return {};
    // An answer the machine does not take changes nothing and is no error to the application, just
    // like one arriving when no location runs.
    if (!locate::answer(*found->second.machine, name, type, std::move(answer))) return {};
    advance(agent, id, now);
    // advance may just have removed the last waiting account, so the list is checked only after
    // it.
    if (agent.lifecycle && agent.lifecycle->address_wait.empty()) lifecycle::address_looked_up(agent, now);
    agent::pump_endpoint(agent, now);
    return {};
}

// False means that no REGISTER went out, either because the targets ran out or because the send
// failed.
bool fail_over(Agent& agent, AccountId id, Instant now) {
    const auto found = agent.locate.find(id);
    if (found == agent.locate.end()) return false;
    agent::LocateState& e = found->second;
    const std::size_t next = e.index + 1;
    // With three targets and index 2, next is 3 and the list is used up. Clearing located makes
    // advance skip its search for the server in use, so the next location begins at its first
    // target.
    if (next >= e.targets.size()) {
        e.targets.clear();
        e.index = 0;
        if (agent::AccountRecord* a = accounts::find(agent, id); a != nullptr && a->server_uri) a->located = false;
        return false;
    }
    e.index = next;
    agent::AccountRecord* a = accounts::find(agent, id);
    if (a == nullptr) return false;
    a->server_address = e.targets[next].address;
    a->target_in_use = a->server_address;
    // The unregister wish is carried over, so a removal stays a removal at the next server. The
    // request in flight is forgotten before the new one is sent.
    const auto r = agent.registrations.find(id);
    const bool unregister = r != agent.registrations.end() && r->second.unregister;
    if (r != agent.registrations.end()) r->second.in_flight.reset();
    return registration::send_register(agent, id, unregister, now).has_value();
}

// Rotates the list without changing the entry: A, B, C with index 1 gives B, C, A.
std::vector<SocketAddress> targets(const Agent& agent, AccountId id) {
    std::vector<SocketAddress> out;
    const auto found = agent.locate.find(id);
    if (found == agent.locate.end()) return out;
    const agent::LocateState& e = found->second;
    for (std::size_t i = 0; i < e.targets.size(); ++i) out.push_back(e.targets[(e.index + i) % e.targets.size()].address);
    return out;
}

void wait_for_target(Agent& agent, AccountId id, bool unregister, Instant now) {
    agent::LocateState& e = entry_of(agent, id);
    // Stored before start, because a location that needs no lookup ends inside that call and must
    // find the REGISTER. If a machine already runs, advance sends it at the end; a later call
    // overwrites the wish.
    e.waiting_register = unregister;
    if (!e.machine) start(agent, id, now);
}

void run_due(Agent& agent, Instant now) {
    // Works on a sorted copy of the due accounts, since start changes agent.locate, and handles
    // them in account order. Each deadline is cleared first, so an entry that start leaves alone
    // is not due again on the next pass.
    std::vector<AccountId> due = agent.locate.due(now);
    std::sort(due.begin(), due.end());
    for (AccountId id : due) {
        agent.locate[id].retry_at.reset();
        start(agent, id, now);
    }
}


}  // namespace brenvo::locate
