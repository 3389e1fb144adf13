/*
 * Checks raw arguments from the C interface and carries a reported transport failure into the user
 * agent. The fallible functions return a Result whose ApiError holds the status and text for the
 * caller, and the read and check functions leave the stack untouched. report_failure is the one
 * that changes it: it drives the agent or wakes waiting requests, then writes the same failure to
 * the last-failure map and to the queue.
 */
#include "ffi/transport.h"

#include <fmt/format.h>

#include "ffi/abi.h"
#include "ffi/stack/call_config.h"
#include "ffi/stack/stack.h"
#include "ua/flow.h"
#include "ua/oversize.h"

namespace brenvo::stack {

namespace {
constexpr std::uint32_t kLinkNumbers = 5;  // 0 no link, 1 to 4 the application's kinds
}

Result<NetworkSide, ffi::ApiError> read_network_change(const NetworkSideArguments& side) {
    NetworkSide out;
    // The range test comes before the cast to eight bits below, where 256 would otherwise turn
    // into 0 and read as no link.
    if (side.link >= kLinkNumbers) {
        return fail(ffi::ApiError(BRENVO_STATUS_INVALID_ARGUMENT,
                                  fmt::format("{} is {}, which is not a BRENVO_LINK this library names",
                                              side.link_name, side.link)));
    }
    out.link = static_cast<std::uint8_t>(side.link);
    auto address = abi::read_text(side.address, side.address_len, side.address_name);
    if (!address) return fail(std::move(address.error()));
    // The result has two levels: the outer one fails on an unreadable argument, while an empty
    // inner value means no address was given and leaves out.address at its default. The interface
    // name below follows the same pattern.
    if (*address) {
        auto ip = IpAddress::parse(**address);
        if (!ip) {
            return fail(ffi::ApiError(BRENVO_STATUS_INVALID_ARGUMENT,
                                      fmt::format("{} is {}, which is not an IPv4 or IPv6 literal", side.address_name,
                                                  abi::quote_text(**address))));
        }
        out.address = *ip;
    }
    auto interface_text = abi::read_text(side.interface_name, side.interface_len, side.interface_field);
    if (!interface_text) return fail(std::move(interface_text.error()));
    if (*interface_text) out.interface = std::string(**interface_text);
    out.resolves = side.flag != 0;
    return out;
}

}  // namespace brenvo::stack

namespace brenvo::transport {

Result<Protocol, ffi::ApiError> check_bound(const stack::Stack& stack, std::uint32_t number) {
    auto found = stack.transports.find(number);
    if (found == stack.transports.end()) return fail(stack::unbound_transport(number));
    return found->second;
}

ffi::ApiError error_status(const stack::AgentTransportError& error) {
    switch (error.kind) {
        case stack::AgentTransportError::Kind::NoSuchTransport:
            return ffi::ApiError::literal(BRENVO_STATUS_WRONG_STATE, kRetiredTransportText);
        case stack::AgentTransportError::Kind::Malformed:
        case stack::AgentTransportError::Kind::WrongTransportKind:
            break;
    }
    return ffi::ApiError(BRENVO_STATUS_INVALID_ARGUMENT, error.message());
}

ua::TransportFailureKind failure_kind(std::uint32_t error) noexcept {
    using F = ua::TransportFailureKind;
    switch (error) {
        case 1: return F::Refused;
        case 2: return F::Reset;
        case 3: return F::Unreachable;
        case 4: return F::TimedOut;
        case 5: return F::Closed;
        // Number 0 and anything above 5 land here, so an unknown number needs no error path.
        default: return F::Other;
    }
}

Result<void, ffi::ApiError> report_failure(stack::Stack& stack, std::uint32_t number, std::uint32_t error,
                                           std::uint32_t tls, std::string detail, Instant now) {
    // Taken before the agent is driven, so both paths below act on what was waiting at entry.
    const bool waiting = oversize::has_waiting(stack.agent);
    auto bound = stack.transports.find(number);
    if (bound != stack.transports.end()) {
        // Whether the endpoint knew the transport before the failure decides
        // whether the requests that waited for a stream counted on this one.
        const bool known = stack.agent.endpoint.transport_info(number).has_value();
        auto driven = agent::drive(stack.agent, stack::agent_input::Failed{number, failure_kind(error)}, now);
        if (!driven) return fail(error_status(driven.error()));
        if (waiting && !known) oversize::retry_after_failure(stack.agent, now);
        // Adding one keeps 0 free for the unbound path below, which has no protocol to give: a
        // stored value of 0 is queued as 1.
        const auto protocol = static_cast<std::uint32_t>(bound->second) + 1;
        // The map entry is built from detail before the next line moves the string away; in the
        // other order it would hold a moved-from text.
        stack.last_failures.insert_or_assign(number, stack::TransportFailureRecord{error, detail});
        stack.transport_failures.push_back({std::move(detail), tls, error, number, protocol});
        return {};
    }
    // A number without a binding is still accepted while the agent has flow failures on record or
    // requests waiting for a stream. A null flow state counts as no flow failures, and the agent
    // itself is not driven on this path.
    const flow::FlowState* flows = flow::find_state(stack.agent);
    const bool flow_failures = flows != nullptr && (!flows->failure_times.empty() || !flows->lost.empty());
    if (flow_failures || waiting) {
        if (waiting) oversize::retry_after_failure(stack.agent, now);
        stack.last_failures.insert_or_assign(number, stack::TransportFailureRecord{error, detail});
        stack.transport_failures.push_back({std::move(detail), tls, error, number, 0});
        return {};
    }
    return fail(stack::unbound_transport(number));
}

}  // namespace brenvo::transport
