/*
 * Brings registrations and subscriptions back after a suspension or a network change. A change is
 * sorted into a kind, which selects a phase and a ladder of recovery rungs; the ladder is then
 * climbed until a rung has to wait, and a deadline is set for going on. A new transport or a
 * looked-up address cuts such a wait short, and a recovery puts the phase back to Running and
 * drops the remaining rungs. The ladder and phase live in one state held by the agent, and the
 * phase must be set before records are distrusted or keep-alives rescheduled, as both read it.
 */
#include "ua/lifecycle.h"

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "ua/contact_uri.h"
#include "ua/flow.h"
#include "ua/keepalive.h"
#include "ua/locate.h"
#include "ua/pump.h"
#include "ua/registration.h"
#include "ua/subscription.h"
#include "ua/text.h"

namespace brenvo::lifecycle {

namespace {

using agent::RegistrationState;
using agent::SubscriptionState;
using R = RecoveryRung;

// Every ladder starts by distrusting what was known. Where GiveUp appears it is the last rung,
// since step returns there and the ladder is emptied.
constexpr std::array<R, 4> kLinkLadder{R::Distrust, R::Reregister, R::Reregister, R::GiveUp};
constexpr std::array<R, 5> kResumeLadder{R::Distrust, R::Reregister, R::WantTransport, R::Reregister, R::GiveUp};
constexpr std::array<R, 6> kPathLadder{R::Distrust,   R::WantTransport, R::Reregister,
                                       R::WantAddress, R::Reregister,    R::GiveUp};
constexpr std::array<R, 6> kResolutionLadder{R::Distrust,   R::WantAddress, R::Reregister,
                                             R::WantAddress, R::Reregister, R::GiveUp};
// Has nothing to wait for and no GiveUp: after the one rung the phase stays InterfaceLost until
// something else changes it.
constexpr std::array<R, 1> kInterfaceLadder{R::Distrust};

// False for a host given as an address and for a URI without a SIP layout; such servers need no
// lookup.
bool host_is_name(const uri::Uri& u) {
    const auto* sip = std::get_if<uri::UriSipLayout>(&u.layout());
    return sip != nullptr && sip->host_kind == uri::UriHost::Kind::Name;
}

std::uint32_t count_unverified(const agent::Agent& agent) {
    std::uint32_t n = 0;
    for (const auto& [id, r] : agent.registrations) n += r.state == RegistrationState::Unverified ? 1 : 0;
    return n;
}

// step moves `next` on before it runs a rung, so the rung at work or being waited on is the one
// before `next`. Zero means that none has started.
std::optional<RecoveryRung> current_rung(const Ladder& l) {
    if (l.next == 0 || l.next > l.rungs.size()) return std::nullopt;
    return l.rungs[l.next - 1];
}

// Clears the deadline along with the rungs so that no timer goes on with an ended ladder. The
// phase is left to the caller, and the hooks stay for the next ladder.
void end_ladder(agent::Agent& agent, Ladder& l) {
    agent.lifecycle_deadline.reset();
    l.rungs.clear();
    l.next = 0;
    l.evidence = false;
}

// Must run while the rungs are still there and `next` is past GiveUp. On the path ladder `next` is
// 6, so the last rung reported is Reregister at index 4.
void give_up(agent::Agent& agent, Ladder& l) {
    const std::size_t at = l.next - 1;  // the GiveUp rung
    const RecoveryRung last = at > 0 ? l.rungs[at - 1] : RecoveryRung::GiveUp;
    RecoveryFailure reason = RecoveryFailure::Unreachable;
    // The first rung that wanted something decides the reason: without evidence the path ladder
    // reports NoTransport and the resolution ladder Unresolved. With evidence, or on the link
    // ladder, which wants nothing, it stays Unreachable.
    for (RecoveryRung r : l.rungs) {
        if (r != R::WantTransport && r != R::WantAddress) continue;
        if (!l.evidence) reason = r == R::WantTransport ? RecoveryFailure::NoTransport : RecoveryFailure::Unresolved;
        break;
    }
    const std::uint32_t unverified = count_unverified(agent);
    end_ladder(agent, l);
    l.phase = LifecyclePhase::GaveUp;
    agent.events.push(agent::ev::RecoveryGaveUp{last, reason, unverified});
}

// The Reregister rung; whether there is something to wait for.
bool reregister(agent::Agent& agent, Ladder& l, Instant now) {
    bool went = false;
    // The accounts are gathered before any request goes out, because sending and pumping can
    // change the registrations during the walk.
    std::vector<AccountId> unverified;
    for (const auto& [id, r] : std::as_const(agent.registrations)) {
        if (r.state == RegistrationState::Unverified) unverified.push_back(id);
    }
    for (AccountId id : unverified) {
        if (l.hooks.send_register && l.hooks.send_register(agent, id, now)) {
            went = true;
            agent::pump_endpoint(agent, now);
        }
    }
    std::vector<SubscriptionHandle> retry;
    for (const auto& [h, s] : std::as_const(agent.subscriptions)) {
        // Takes the subscriptions that have no retry time of their own, which is how distrust
        // leaves them; one with a time set waits for it.
        if (s.state == SubscriptionState::Retrying && !s.action_at) retry.push_back(h);
    }
    for (SubscriptionHandle h : retry) {
        // Looked up again for each handle, as an earlier send may have removed it.
        auto s = agent.subscriptions.find(h);
        if (s == agent.subscriptions.end()) continue;
        // A fresh dialog: new Call-ID and From tag.
        s->second.call_id = std::make_shared<const std::string>(agent.endpoint.new_identifier());
        s->second.local_tag = agent.endpoint.new_identifier();
        if (l.hooks.send_subscribe) (void)l.hooks.send_subscribe(agent, h, now);
    }
    // A subscription that still exists after its send counts as something to wait for, whatever
    // state it is in.
    bool left = false;
    for (SubscriptionHandle h : retry) left = left || agent.subscriptions.count(h) != 0;
    return went || left;
}

// Starts a lookup for each account whose server is given by name, and lists those whose lookup is
// running. The pending retry time is dropped because the lookup is asked for now.
void want_address(agent::Agent& agent, Ladder& l, Instant now) {
    l.address_wait.clear();
    l.address_answered = false;
    std::vector<AccountId> named;
    for (const auto& [id, a] : agent.accounts) {
        if (a.server_uri && host_is_name(*a.server_uri)) named.push_back(id);
    }
    for (AccountId id : named) {
        if (auto loc = agent.locate.find(id); loc != agent.locate.end()) loc->second.retry_at.reset();
        if (l.hooks.start_locate && l.hooks.start_locate(agent, id, now)) l.address_wait.push_back(id);
    }
}

// Draws a wait between half and all of the transaction timeout. For 32000 ms the half is 16000 and
// r mod 16001 adds 0 to 16000, giving 16000 to 32000 ms. A timeout of zero or less gives no wait,
// and step then goes straight to the next rung.
Duration rung_wait(agent::Agent& agent) {
    const std::int64_t t = agent.transaction_timeout.millis();
    if (t <= 0) return Duration::zero();
    const std::int64_t h = t / 2;
    const std::uint32_t r = jitter::hex_value(agent.endpoint.new_identifier());
    return Duration::from_millis(h + static_cast<std::int64_t>(r % static_cast<std::uint64_t>(t - h + 1)));
}

// Whether a call's session can be renegotiated now, as far as its record tells.
template <typename Call>
bool renegotiable(const Call& c) {
    // Tested at compile time: a call record lacking either member takes the other branch, which
    // needs the function to be a template to compile.
    if constexpr (requires { c.state; c.peer_allows_update; }) {
        using S = agent::CallState;
        switch (c.state) {
            case S::Confirmed:
            case S::Consulting: return true;
            case S::Calling:
            case S::Incoming:
            case S::Ringing:
            // Before the call is confirmed a re-INVITE is not possible, so it depends on whether
            // the peer takes UPDATE.
            case S::EarlyMedia: return c.peer_allows_update;
            case S::Terminating:
            case S::Terminated: return false;
        }
        return false;
    } else {
        (void)c;
        return false;
    }
}

}  // namespace

// The spans point at constant arrays with static lifetime, so they stay valid after the return. An
// empty one means there is nothing to climb.
std::span<const RecoveryRung> rungs_of(ChangeKind kind) noexcept {
    switch (kind) {
        case ChangeKind::Nothing: return {};
        case ChangeKind::LinkOrResolution: return kLinkLadder;
        case ChangeKind::Resume: return kResumeLadder;
        case ChangeKind::PathChanged: return kPathLadder;
        case ChangeKind::ResolutionLost: return kResolutionLadder;
        case ChangeKind::InterfaceLost: return kInterfaceLadder;
    }
    return {};
}

LifecyclePhase phase_of(ChangeKind kind) noexcept {
    switch (kind) {
        case ChangeKind::Nothing: return LifecyclePhase::Running;
        case ChangeKind::LinkOrResolution:
        case ChangeKind::Resume:
        case ChangeKind::PathChanged: return LifecyclePhase::Recovering;
        case ChangeKind::ResolutionLost: return LifecyclePhase::ResolutionLost;
        case ChangeKind::InterfaceLost: return LifecyclePhase::InterfaceLost;
    }
    return LifecyclePhase::Running;
}

namespace {

// The rungs' work, done by the registration, subscription and location layers.
Hooks layer_hooks() {
    // The ladder reaches the other layers through these functions alone, and each one reports
    // whether work is really under way, which decides if a rung waits.
    Hooks h;
    h.send_register = [](agent::Agent& agent, AccountId id, Instant now) {
        if (!registration::send_register(agent, id, false, now)) return false;
        // A successful send is not enough: the record must still exist and have a request in
        // flight, or there is no answer to wait for.
        const auto r = agent.registrations.find(id);
        return r != agent.registrations.end() && r->second.in_flight.has_value();
    };
    h.send_subscribe = [](agent::Agent& agent, SubscriptionHandle s, Instant now) {
        subscription::send_subscribe(agent, s, now);
        const auto r = agent.subscriptions.find(s);
        return r != agent.subscriptions.end() && r->second.state == SubscriptionState::Requesting;
    };
    h.start_locate = [](agent::Agent& agent, AccountId id, Instant now) {
        const auto running = [&agent, id] {
            const auto e = agent.locate.find(id);
            return e != agent.locate.end() && e->second.machine != nullptr;
        };
        // A lookup already running is left to finish. The question is asked again after the start,
        // which may leave nothing running.
        if (!running()) locate::start(agent, id, now);
        return running();
    };
    return h;
}

}  // namespace

Ladder& state_of(agent::Agent& agent) {
    if (!agent.lifecycle) {
        agent.lifecycle = agent::hold(std::make_unique<Ladder>());
        agent.lifecycle->hooks = layer_hooks();
    }
    return *agent.lifecycle;
}

// Reads without creating the state; an agent that has none yet counts as Running.
LifecyclePhase phase(const agent::Agent& agent) {
    return agent.lifecycle ? agent.lifecycle->phase : LifecyclePhase::Running;
}

// The order of the tests sets the priority: no link outranks everything, and a new address or
// interface outranks lost resolution. With the path unchanged, a different link or a resolution
// that came back gives LinkOrResolution.
ChangeKind choose_kind(const Network& from, const Network& to) noexcept {
    if (to.link == 0) return ChangeKind::InterfaceLost;
    const bool same_address = (!from.address && !to.address) || (from.address && to.address && *from.address == *to.address);
    const bool same_interface =
        (!from.interface && !to.interface) || (from.interface && to.interface && *from.interface == *to.interface);
    if (!same_address || !same_interface) return ChangeKind::PathChanged;
    if (!to.resolves) return ChangeKind::ResolutionLost;
    if (from.link != to.link) return ChangeKind::LinkOrResolution;
    return from.resolves ? ChangeKind::Nothing : ChangeKind::LinkOrResolution;
}

// Drops what was known of the registrations and subscriptions concerned. In the ResolutionLost
// phase that means the accounts whose registrar is a name; in any other phase it means all
// accounts, even one whose record is gone.
Distrusted distrust(agent::Agent& agent) {
    const bool names_only = phase(agent) == LifecyclePhase::ResolutionLost;
    const auto concerned = [&](AccountId id) {
        const auto a = agent.accounts.find(id);
        if (a == agent.accounts.end()) return !names_only;
        return !names_only || (a->second.registrar && host_is_name(*a->second.registrar));
    };
    Distrusted out;
    std::vector<AccountId> noted;
    for (auto& [id, r] : agent.registrations) {
        if (!concerned(id)) continue;
        r.deadline.reset();
        r.in_flight.reset();
        r.registrar.reset();
        // Just a live binding turns Unverified and is announced. A registration in another state
        // keeps it, though its deadline, request and registrar are cleared all the same.
        if (binding_live(r.state)) {
            r.state = RegistrationState::Unverified;
            ++out.unverified;
            noted.push_back(id);
        }
    }
    for (AccountId id : noted) agent.events.push(agent::ev::Unverified{id});
    for (auto& [h, s] : agent.subscriptions) {
        // A subscription without an account is left as it is.
        if (!s.account || !concerned(*s.account)) continue;
        s.state = SubscriptionState::Retrying;
        s.expires_at.reset();
        // With no action time set, the Reregister rung picks this subscription up.
        s.action_at.reset();
        s.action_second.reset();
        ++out.subscriptions;
    }
    // Calls are counted for the caller and otherwise left alone.
    out.calls = agent.calls.size();
    return out;
}

Distrusted suspending(agent::Agent& agent, Instant now) {
    Ladder& l = state_of(agent);
    end_ladder(agent, l);
    // Set before the two calls below: distrust then takes in every account even if resolution was
    // lost before, and the rescheduling finds a phase in which keep-alives stop.
    l.phase = LifecyclePhase::Suspending;
    const Distrusted counts = distrust(agent);
    agent.events.push(agent::ev::Lifecycle{LifecyclePhase::Suspending, RecoveryRung::Distrust, std::nullopt});
    keepalive::reschedule(agent, now);
    return counts;
}

// Replaces any ladder still being climbed and starts the new one at its first rung, with no
// evidence carried over.
void begin(agent::Agent& agent, ChangeKind kind, Instant now) {
    Ladder& l = state_of(agent);
    const LifecyclePhase previous = l.phase;
    agent.lifecycle_deadline.reset();
    const auto rungs = rungs_of(kind);
    l.rungs.assign(rungs.begin(), rungs.end());
    l.next = 0;
    l.evidence = false;
    // Set before the rescheduling and the first step, since keep-alives and the Distrust rung both
    // go by the phase.
    l.phase = phase_of(kind);
    keepalive::reschedule(agent, now);
    if (!l.rungs.empty()) {
        // With rungs, step announces the phase together with each rung. Without any, an event is
        // pushed only if the phase really changed.
        step(agent, now);
    } else if (l.phase != previous) {
        agent.events.push(agent::ev::Lifecycle{l.phase, std::nullopt, std::nullopt});
    }
}

// Runs rungs one after another until one has to wait. On the resume ladder Distrust never waits,
// so Reregister follows at once; if that sent nothing and left no subscription, WantTransport is
// reached in the same call.
void step(agent::Agent& agent, Instant now) {
    for (;;) {
        Ladder& l = state_of(agent);
        // Reached when a ladder without GiveUp has run out, or when there is no ladder at all.
        if (l.next >= l.rungs.size()) {
            agent.lifecycle_deadline.reset();
            return;
        }
        // Moved on before the rung's work, so that code reached from that work sees this rung as
        // the current one.
        const RecoveryRung rung = l.rungs[l.next++];
        const LifecyclePhase remembered = l.phase;
        bool wait = false;
        switch (rung) {
            case R::Distrust: (void)distrust(agent); break;
            case R::Reregister: wait = reregister(agent, l, now); break;
            case R::WantTransport: wait = true; break;
            case R::WantAddress:
                want_address(agent, l, now);
                wait = true;
                break;
            // Pushes its own RecoveryGaveUp event, so no Lifecycle event follows for this rung.
            case R::GiveUp: give_up(agent, l); return;
        }
        // The rung's work may pump the endpoint and so end the ladder through `recovered`. Going
        // on would announce an outdated phase and set a deadline for a ladder that is gone.
        Ladder& after = state_of(agent);
        if (after.phase != remembered) return;  // a registration succeeded meanwhile
        const Duration wait_for = wait ? rung_wait(agent) : Duration::zero();
        agent.events.push(agent::ev::Lifecycle{remembered, rung, wait_for});
        if (!wait_for.is_zero()) {
            agent.lifecycle_deadline = now.saturating_add(wait_for);
            return;
        }
    }
}

void resumed(agent::Agent& agent, Instant now) { begin(agent, ChangeKind::Resume, now); }
void interface_lost(agent::Agent& agent, Instant now) { begin(agent, ChangeKind::InterfaceLost, now); }
void name_resolution_lost(agent::Agent& agent, Instant now) { begin(agent, ChangeKind::ResolutionLost, now); }

ChangeKind network_changed(agent::Agent& agent, const Network& from, const Network& to, Instant now) {
    const ChangeKind kind = choose_kind(from, to);
    if (kind != ChangeKind::PathChanged) {
        begin(agent, kind, now);
        return kind;
    }
    begin(agent, kind, now);
    // Walked after the ladder has started, so the calls are those that still exist then, and their
    // events follow the ladder's own. A call needs a dialog before its address can be
    // renegotiated.
    for (const auto& [handle, call] : agent.calls) {
        if (call.dialog && renegotiable(call)) agent.events.push(agent::ev::CallAddressWanted{handle});
    }
    return kind;
}

// Gives an account a new transport, server and contact, and returns false without changing
// anything if the account is unknown. flow::rebind is handed just the account, so the record has
// to be complete before it is called.
bool rebind_account(agent::Agent& agent, AccountId account, ua::TransportId transport, const SocketAddress& server,
                    std::string contact, Instant now) {
    const auto found = agent.accounts.find(account);
    if (found == agent.accounts.end()) return false;
    found->second.server_address = server;
    agent.accounts.set_flow_transport(account, transport);
    agent.accounts.set_contact_uri(account, std::move(contact));
    flow::rebind(agent, account);
    Ladder& l = state_of(agent);
    const auto rung = current_rung(l);
    // Both waiting rungs are satisfied by this, and step goes on at once instead of at the
    // deadline. The evidence makes a later give-up report Unreachable and not a missing transport
    // or address. On other rungs the ladder keeps its own time.
    if (rung == R::WantTransport || rung == R::WantAddress) {
        l.evidence = true;
        agent.lifecycle_deadline.reset();
        step(agent, now);
    }
    return true;
}

void address_looked_up(agent::Agent& agent, Instant now) {
    Ladder& l = state_of(agent);
    // A set deadline shows that step has finished the rung's work and is waiting. Without this
    // test, an answer arriving while the lookups are being started could enter step from inside
    // itself.
    if (current_rung(l) != R::WantAddress || !agent.lifecycle_deadline) return;
    l.evidence = true;
    agent.lifecycle_deadline.reset();
    step(agent, now);
}

// Rewrites the contacts on this transport that name the local address to the mapped one, and
// returns how many were rewritten. A contact that cannot be read or names another address is left
// alone and not counted.
std::size_t apply_mapped_address(agent::Agent& agent, ua::TransportId transport, const SocketAddress& local,
                                 const SocketAddress& mapped, Instant now) {
    std::vector<AccountId> changed;
    std::vector<std::string> contacts;  // the new contact of each changed account
    for (const auto& [id, a] : std::as_const(agent.accounts)) {
        if (!a.flow_transport() || *a.flow_transport() != transport) continue;
        const auto hp = contact_uri::locate(a.contact_uri());
        if (!hp || !contact_uri::names_address(*hp, local)) continue;
        auto moved = contact_uri::replace_host_port(a.contact_uri(), *hp, mapped.to_string());
        if (!moved) continue;
        changed.push_back(id);
        contacts.push_back(std::move(*moved));
    }
    // The new contacts are written after the walk, so that the map is not changed while it is
    // being read.
    for (std::size_t i = 0; i < changed.size(); ++i) agent.accounts.set_contact_uri(changed[i], std::move(contacts[i]));
    // Taken through state_of so that the next sweep works out keep-alives from the changed NAT
    // set.
    keepalive::KeepaliveState& ka = keepalive::state_of(agent);
    const auto info = agent.endpoint.transport_info(transport);
    for (AccountId id : changed) {
        // A mapped address that differs from the transport's own means a NAT lies between. If they
        // are equal, or the transport is unknown, the account leaves the set.
        if (info && info->local != mapped) {
            ka.nat.insert(id);
        } else {
            ka.nat.erase(id);
        }
    }
    Ladder& l = state_of(agent);
    for (AccountId id : changed) {
        const auto r = agent.registrations.find(id);
        if (r == agent.registrations.end()) continue;
        // A registration in use is sent again so that the registrar learns the new contact. One
        // that is idle, or whose pending request is of another kind, is passed over.
        const bool active = r->second.in_flight || r->second.deadline;
        if (active && r->second.pending == agent::RegisterKind::Register && l.hooks.send_register) {
            (void)l.hooks.send_register(agent, id, now);
        }
    }
    agent::pump_endpoint(agent, now);
    return changed.size();
}

// Does nothing when already Running, so repeated calls push one event. It also brings an agent
// back from GaveUp. Keep-alives are not rescheduled here: the phase is part of their basis, so the
// next sweep notices the change.
void recovered(agent::Agent& agent) {
    if (!agent.lifecycle || agent.lifecycle->phase == LifecyclePhase::Running) return;
    Ladder& l = *agent.lifecycle;
    end_ladder(agent, l);
    l.phase = LifecyclePhase::Running;
    agent.events.push(agent::ev::Lifecycle{LifecyclePhase::Running, std::nullopt, std::nullopt});
}

}  // namespace brenvo::lifecycle
