/*
 * Sends one OPTIONS request to an account's server and records it under its transaction key, so
 * that the answer can be matched to the handle returned. Nothing in the agent's probe table
 * changes unless the endpoint accepts the request.
 */
#include "ua/probe.h"

#include <memory>

#include "core/message/builder.h"
#include "ua/pump.h"

namespace brenvo::agent {

Result<ProbeHandle, UaError> network_test(Agent& agent, AccountId account, Instant now) {
    const auto found = agent.accounts.find(account);
    if (found == agent.accounts.end()) return fail(UaError{UaError::NoSuchAccount{}});
    const AccountRecord& a = found->second;
    if (!a.flow_transport() || !a.server_address) return fail(UaError{UaError::NotLocated{}});

    const uri::Uri& target = a.registrar ? *a.registrar : a.address_of_record();
    auto spec = builder::request_new(*message::parse_method("OPTIONS"), target, *a.flow_transport(), *a.server_address);
    spec = builder::request_with_to(std::move(spec), "<" + std::string(target.text()) + ">");
    spec = builder::request_with_from(std::move(spec), a.from);
    spec = builder::request_with_call_id(std::move(spec),
                                         std::make_shared<const std::string>(agent.endpoint.new_identifier()));
    auto sent = agent.endpoint.send_request(spec, now);
    if (!sent) return fail(UaError{UaError::Send{sent.error()}});

    // OPTIONS is not an INVITE, so its transaction is keyed as a non-INVITE client one.
    const RequestKey key{endpoint::TransactionId::Kind::NonInviteClient, *sent};
    const ProbeHandle probe = take(agent.next.probes);
    // The send instant is stored with the probe because the round trip is measured from it.
    agent.probes.insert_or_assign(key, Probe{probe, account, now});
    pump_endpoint(agent, now);
    return probe;
}

}  // namespace brenvo::agent
