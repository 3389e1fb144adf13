/*
 * Ties each transport input to the accounts that depend on the connection it concerns.
 * transport_input updates the bind records, sets agent.input, hands the input to the endpoint,
 * then notes the accounts an ended transport leaves without a flow, or lists the REGISTERs a bind
 * makes possible. check runs one account's wait for a connection, and pump_step later turns the
 * noted losses into new connection requests or REGISTERs. All of them share the agent's FlowState,
 * which state_of creates on first use.
 */
#include "ua/flow.h"

#include <algorithm>
#include <utility>

#include "ua/admission.h"
#include "ua/websocket.h"

namespace brenvo::flow {

namespace {

using agent::RegistrationState;

// If a transport id is bound again without a remote address, the earlier remote is removed;
// otherwise later stream input on it would be given the old peer as its source.
void record_bind(FlowState& st, const ua::TransportInput& input) {
    if (const auto* b = std::get_if<ua::input::Bound>(&input)) {
        st.bound_local.insert_or_assign(b->transport, BoundLocal{b->local, b->protocol});
        if (b->remote) {
            st.bound_remote.insert_or_assign(b->transport, *b->remote);
        } else {
            st.bound_remote.erase(b->transport);
        }
    }
}

// The context is built from empty for each input, so one that is neither datagram nor stream
// clears what the previous input left. Stream addresses come from the bind records and keep their
// defaults when there is no record.
void set_context(agent::Agent& agent, const FlowState& st, const ua::TransportInput& input) {
    agent::InputContext ctx;
    if (const auto* d = std::get_if<ua::input::Datagram>(&input)) {
        ctx.source = d->source;
        ctx.transport = d->transport;
        ctx.local = d->local;
        const auto it = st.bound_local.find(d->transport);
        // A datagram on a transport without a bind record counts as UDP.
        ctx.local_protocol = it == st.bound_local.end() ? Protocol::Udp : it->second.protocol;
    } else if (const auto* s = std::get_if<ua::input::Stream>(&input)) {
        if (const auto r = st.bound_remote.find(s->transport); r != st.bound_remote.end()) ctx.source = r->second;
        ctx.stream_transport = s->transport;
        ctx.transport = s->transport;
        if (const auto l = st.bound_local.find(s->transport); l != st.bound_local.end()) {
            ctx.local = l->second.local;
            ctx.local_protocol = l->second.protocol;
        }
    }
    agent.input = ctx;
}

}  // namespace

FlowState& state_of(agent::Agent& agent) {
    if (!agent.flow) agent.flow = agent::hold(std::make_unique<FlowState>());
    return *agent.flow;
}

const FlowState* find_state(const agent::Agent& agent) { return agent.flow.get(); }

Result<void, endpoint::ReceiveError> transport_input(agent::Agent& agent, const ua::TransportInput& input,
                                                     Instant now) {
    FlowState& st = state_of(agent);
    const TransportId transport = ua::transport_of(input);
    const bool ended = std::holds_alternative<ua::input::Closed>(input) || std::holds_alternative<ua::input::Failed>(input);
    record_bind(st, input);
    if (ended) {
        // Erasing comes before the lookup of the local address below, so the endpoint gets an
        // ended transport's input without one.
        st.bound_local.erase(transport);
        st.bound_remote.erase(transport);
        admission::forget_transport(agent.admission, transport);
    }
    set_context(agent, st, input);

    std::optional<SocketAddress> local;
    if (const auto l = st.bound_local.find(transport); l != st.bound_local.end()) local = l->second.local;
    // The result is held until the end, because the follow-up for losses and binds runs even when
    // the endpoint reports an error.
    auto result = agent.endpoint.receive(ua::to_endpoint_input(input, local), now);

    if (ended) {
        for (const auto& [id, a] : std::as_const(agent.accounts)) {
            if (a.stream_protocol && a.flow_transport() && *a.flow_transport() == transport) {
                // Dropping an earlier failure time makes the next check start a full wait and ask
                // again, instead of continuing an old wait.
                st.failure_times.erase(id);
                st.lost.push_back(id);
            }
        }
    }
    if (std::holds_alternative<ua::input::Bound>(input)) {
        if (const auto* layer = websocket::find_layer(agent)) {
            if (const auto* c = layer->connection(transport)) agent.endpoint.set_sent_by_host(transport, c->host_name);
        }
        // Must run before the loop below: its checks point waiting accounts at a transport that
        // now exists, so the loop can also find those accounts by their flow transport.
        std::vector<Reregister> again = reregister_after_bind(agent, now);
        for (const auto& [id, a] : std::as_const(agent.accounts)) {
            if (!a.flow_transport() || *a.flow_transport() != transport) continue;
            const auto r = agent.registrations.find(id);
            if (r != agent.registrations.end() && r->second.refresh_now) again.push_back(Reregister{id, false, true});
        }
        FlowState& after = state_of(agent);
        after.register_again.insert(after.register_again.end(), again.begin(), again.end());
    }
    return result;
}

// Asks for a connection once per wait. If an account is first found without one at 100 s,
// TransportWanted is queued and 110 s returned; a check at 104 s returns 110 s again without a new
// event; a check at 110 s returns Expired and forgets the wait, so the one after it asks anew. An
// unknown account, or one without a stream protocol or server address, has nothing to wait for.
CheckResult check(agent::Agent& agent, AccountId account, Instant now) {
    const auto found = agent.accounts.find(account);
    if (found == agent.accounts.end()) return std::monostate{};
    agent::AccountRecord& a = found->second;
    if (!a.stream_protocol || !a.server_address) return std::monostate{};
    FlowState& st = state_of(agent);
    // The endpoint is asked first, so a connection that came up ends the wait even after the 10 s
    // have passed.
    if (const auto t = agent.endpoint.find_transport(*a.stream_protocol, *a.server_address)) {
        agent.accounts.set_flow_transport(account, *t);
        st.failure_times.erase(account);
        return std::monostate{};
    }
    if (const auto failed = st.failure_times.find(account); failed != st.failure_times.end()) {
        const Instant until = failed->second.saturating_add(kFlowWait);
        if (now >= until) {
            st.failure_times.erase(failed);
            return Expired{};
        }
        return until;
    }
    st.failure_times.emplace(account, now);
    agent.events.push(agent::ev::TransportWanted{*a.stream_protocol, *a.server_address, 0, 0});
    return now.saturating_add(kFlowWait);
}

std::vector<Reregister> reregister_after_bind(agent::Agent& agent, Instant now) {
    // The ids are copied out because check erases entries from failure_times, which would
    // invalidate an iterator over it.
    std::vector<AccountId> waiting;
    if (const FlowState* st = find_state(agent)) {
        for (const auto& [id, t] : st->failure_times) waiting.push_back(id);
    }
    std::vector<Reregister> out;
    for (AccountId id : waiting) {
        if (!std::holds_alternative<std::monostate>(check(agent, id, now))) continue;
        const auto r = agent.registrations.find(id);
        // With a REGISTER already in flight, listing the account would send a second one beside
        // it.
        if (r == agent.registrations.end() || r->second.in_flight) continue;
        const RegistrationState s = r->second.state;
        if (r->second.unregister || s == RegistrationState::Registering || s == RegistrationState::Retrying) {
            out.push_back(Reregister{id, r->second.unregister});
        }
    }
    return out;
}

// Accounts that are unregistering are passed over, as are those still registering or retrying;
// only a registration that was up is listed.
std::vector<Reregister> reregister_after_loss(const agent::Agent& agent, const std::vector<AccountId>& lost) {
    std::vector<Reregister> out;
    for (AccountId id : lost) {
        const auto a = agent.accounts.find(id);
        if (a == agent.accounts.end() || !a->second.registers) continue;
        const auto r = agent.registrations.find(id);
        if (r == agent.registrations.end() || r->second.in_flight || r->second.unregister) continue;
        const RegistrationState s = r->second.state;
        if (s == RegistrationState::Registered || s == RegistrationState::Refreshing ||
            s == RegistrationState::Restored) {
            out.push_back(Reregister{id, false});
        }
    }
    return out;
}

void pump_step(agent::Agent& agent, Instant now) {
    FlowState& st = state_of(agent);
    std::vector<AccountId> noted;
    // Without a reader this is false, so the first pump scans all accounts. It also scans them all
    // when take_changes returns false.
    const bool by_key = st.accounts_reader && agent.accounts.take_changes(*st.accounts_reader, noted);
    if (!st.accounts_reader) st.accounts_reader = agent.accounts.watch();
    if (by_key && noted.empty() && st.lost.empty()) return;
    std::vector<AccountId> ask;
    const std::set<AccountId> lost(st.lost.begin(), st.lost.end());
    // Accounts that register are left out, since their REGISTER runs the check. The others are
    // asked for once, and again only after a loss.
    const auto asks = [&](AccountId id, const agent::AccountRecord& a) {
        if (!a.stream_protocol || !a.server_address || a.registers) return false;
        return st.asked.count(id) == 0 || lost.count(id) != 0;
    };
    if (by_key) {
        // Changed and lost accounts are merged, sorted and made unique, so an account that is both
        // is asked for once.
        noted.insert(noted.end(), lost.begin(), lost.end());
        std::sort(noted.begin(), noted.end());
        noted.erase(std::unique(noted.begin(), noted.end()), noted.end());
        for (AccountId id : noted) {
            const auto a = std::as_const(agent.accounts).find(id);
            if (a != agent.accounts.end() && asks(id, a->second)) ask.push_back(id);
        }
    } else {
        for (const auto& [id, a] : std::as_const(agent.accounts)) {
            if (asks(id, a)) ask.push_back(id);
        }
    }
    // Has to read st.lost before the next line empties it.
    const std::vector<Reregister> again = reregister_after_loss(agent, st.lost);
    st.lost.clear();
    for (AccountId id : ask) {
        state_of(agent).asked.insert(id);
        (void)check(agent, id, now);
    }
    // Their REGISTER runs the check and so asks for the connection.
    FlowState& after = state_of(agent);
    after.register_again.insert(after.register_again.end(), again.begin(), again.end());
    // What the checks reached is settled: each of those accounts was just asked for.
    noted.clear();
    (void)agent.accounts.take_changes(*after.accounts_reader, noted);
}

void rebind(agent::Agent& agent, AccountId account) {
    const auto found = agent.accounts.find(account);
    if (found == agent.accounts.end()) return;
    agent::AccountRecord& a = found->second;
    if (!a.stream_protocol) return;
    // The flow is kept only while the endpoint still knows the transport and its protocol is the
    // account's stream protocol.
    const bool kept = a.flow_transport() && [&] {
        const auto info = agent.endpoint.transport_info(*a.flow_transport());
        return info && info->protocol == *a.stream_protocol;
    }();
    if (kept) return;
    std::optional<TransportId> found_transport;
    if (a.server_address) found_transport = agent.endpoint.find_transport(*a.stream_protocol, *a.server_address);
    agent.accounts.set_flow_transport(account, found_transport);
    if (!found_transport) {
        FlowState& st = state_of(agent);
        // Forgetting the failure time gives the next check a full wait, and leaving asked lets
        // pump_step request the connection again for an account that never registers.
        st.failure_times.erase(account);
        st.asked.erase(account);
    }
}

}  // namespace brenvo::flow
