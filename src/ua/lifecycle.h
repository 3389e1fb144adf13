#pragma once
// What the application tells the stack about the machine (suspend, resume, a
// changed network, a lost interface or name resolution, an account moved to
// another transport, a learnt public address) and the recovery ladders it
// starts: a short list of rungs, the first withdrawing trust from bindings
// and subscriptions, the later ones registering again, waiting for a
// transport or for addresses, the last giving up with a reason. Calls are
// never touched.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ua/agent.h"

namespace brenvo::lifecycle {

using agent::AccountId;
using agent::LifecyclePhase;
using agent::RecoveryFailure;
using agent::RecoveryRung;
using agent::SubscriptionHandle;

// Which ladder a change starts (and the state it runs in).
enum class ChangeKind : std::uint8_t {
    Nothing = 0,           // a network change that changed nothing
    LinkOrResolution = 1,  // same path, another link kind, or name resolution back
    Resume = 2,
    PathChanged = 3,
    ResolutionLost = 4,
    InterfaceLost = 5,
};

std::span<const RecoveryRung> rungs_of(ChangeKind kind) noexcept;
LifecyclePhase phase_of(ChangeKind kind) noexcept;

// What the rungs ask of the registration, subscription and location layers,
// installed by them. Each answers whether something now runs (a REGISTER or
// SUBSCRIBE went out, a lookup is in progress); an absent one does nothing.
struct Hooks {
    std::function<bool(agent::Agent&, AccountId, Instant)> send_register;
    std::function<bool(agent::Agent&, SubscriptionHandle, Instant)> send_subscribe;
    std::function<bool(agent::Agent&, AccountId, Instant)> start_locate;
};

struct Ladder {
    std::vector<RecoveryRung> rungs;  // of the running ladder; empty when none
    std::size_t next = 0;             // position of the next rung
    bool evidence = false;            // a rebind or an answered lookup while waiting
    LifecyclePhase phase = LifecyclePhase::Running;
    std::vector<AccountId> address_wait;
    bool address_answered = false;
    Hooks hooks;
};

Ladder& state_of(agent::Agent& agent);
LifecyclePhase phase(const agent::Agent& agent);

// One side of a network change.
struct Network {
    std::uint8_t link = 0;  // 0: no link
    std::optional<IpAddress> address;
    std::optional<std::string> interface;
    bool resolves = true;
};
ChangeKind choose_kind(const Network& from, const Network& to) noexcept;

struct Distrusted {
    std::uint64_t unverified = 0;     // bindings that read as live and do not any more
    std::uint64_t subscriptions = 0;  // subscriptions reset to retrying
    std::uint64_t calls = 0;          // left untouched
    friend bool operator==(const Distrusted&, const Distrusted&) = default;
};

Distrusted distrust(agent::Agent& agent);
Distrusted suspending(agent::Agent& agent, Instant now);
void resumed(agent::Agent& agent, Instant now);
void interface_lost(agent::Agent& agent, Instant now);
void name_resolution_lost(agent::Agent& agent, Instant now);
ChangeKind network_changed(agent::Agent& agent, const Network& from, const Network& to, Instant now);
// False for an unknown account.
bool rebind_account(agent::Agent& agent, AccountId account, ua::TransportId transport, const SocketAddress& server,
                    std::string contact, Instant now);
void address_looked_up(agent::Agent& agent, Instant now);
// The number of accounts whose contact moved to the mapped address.
std::size_t apply_mapped_address(agent::Agent& agent, ua::TransportId transport, const SocketAddress& local,
                                 const SocketAddress& mapped, Instant now);
// A registration succeeded: the recovery, if any, ends in Running.
void recovered(agent::Agent& agent);

void begin(agent::Agent& agent, ChangeKind kind, Instant now);
void step(agent::Agent& agent, Instant now);

}  // namespace brenvo::lifecycle
