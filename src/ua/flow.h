#pragma once
// Outbound flows (RFC 5626 with the application owning the sockets) and the
// transport input: every input after the WebSocket layer's look is recorded
// here (binds, the input context), handed to the endpoint, and read for the
// accounts' own stream connections: an account with a stream protocol asks
// for its connection with TransportWanted, waits up to 10 s for a bind, and
// asks again when the connection closes or fails.

#include <map>
#include <optional>
#include <set>
#include <variant>
#include <vector>

#include "base/result.h"
#include "ua/agent.h"
#include "ua/transport_input.h"

namespace brenvo::flow {

using agent::AccountId;
using transport::Protocol;
using ua::TransportId;

inline constexpr Duration kFlowWait = Duration::from_secs(10);

// A REGISTER a flow wants sent: again (as an unregister when the flag is
// set), or an immediate refresh of the binding.
struct Reregister {
    AccountId account = 0;
    bool unregister = false;
    bool refresh = false;
    friend bool operator==(const Reregister&, const Reregister&) = default;
};

struct BoundLocal {
    SocketAddress local;
    Protocol protocol = Protocol::Udp;
};

struct FlowState {
    std::map<TransportId, BoundLocal> bound_local;
    std::map<TransportId, SocketAddress> bound_remote;
    // When each account was first found without its flow connection.
    std::map<AccountId, Instant> failure_times;
    // Accounts whose flow connection closed or failed since the last pump.
    std::vector<AccountId> lost;
    // Accounts that never register and whose connection was already asked for.
    std::set<AccountId> asked;
    // REGISTERs the flows want sent (after a bind brought a flow back, after a
    // registered account lost its flow, or an immediate refresh on a new bind),
    // in order, for the registration layer to send and take.
    std::vector<Reregister> register_again;
    // Where the pump step reads the accounts map's notes, once it first looked
    // at every account: an account not noted since, and not lost, that it
    // would ask for was asked for.
    std::optional<std::size_t> accounts_reader;
};

FlowState& state_of(agent::Agent& agent);
const FlowState* find_state(const agent::Agent& agent);

// The flow's wait ran out: the caller gives up this attempt.
struct Expired {
    friend bool operator==(const Expired&, const Expired&) = default;
};
// None: nothing to wait for (or the flow is up). A time: wait until then.
using CheckResult = std::variant<std::monostate, Instant, Expired>;

// Records the input, sets the input context, hands the input to the endpoint
// and follows up binds, closes and failures; the endpoint's error is returned.
Result<void, endpoint::ReceiveError> transport_input(agent::Agent& agent, const ua::TransportInput& input,
                                                     Instant now);
CheckResult check(agent::Agent& agent, AccountId account, Instant now);
// At the end of every pump: accounts that never register ask for their lost
// (or never asked) connection; registered accounts that lost theirs are
// listed to register again.
void pump_step(agent::Agent& agent, Instant now);


// The accounts a bind has brought back (steps run on every Bound).
std::vector<Reregister> reregister_after_bind(agent::Agent& agent, Instant now);
// The flow-lost accounts whose registration was up (state registered, refreshing or restored).
std::vector<Reregister> reregister_after_loss(const agent::Agent& agent, const std::vector<AccountId>& lost);

// brenvo_account_rebind's flow step: the flow transport follows the endpoint's
// transport of the account's stream protocol to its server; with none, the
// account forgets its wait and will ask again at the next pump.
void rebind(agent::Agent& agent, AccountId account);

}  // namespace brenvo::flow
