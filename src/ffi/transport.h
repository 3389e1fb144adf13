#pragma once
// What the transport and network exports share: one side of a network change
// read from its arguments, the test that a transport number is bound, a
// transport error as a status, and the body that reports a transport failure
// to the user agent and queues it for the poll.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/time.h"
#include "core/transport/protocol.h"
#include "ffi/error.h"
#include "ffi/stack/agent.h"
#include "ua/lifecycle.h"

namespace brenvo::stack {

struct Stack;

// One side of brenvo_stack_network_changed; the names are the argument names
// ("from_link", "from_address", "from_interface").
struct NetworkSideArguments {
    std::uint32_t link = 0;
    std::string_view link_name;
    const char* address = nullptr;
    std::size_t address_len = 0;
    std::string_view address_name;
    const char* interface_name = nullptr;
    std::size_t interface_len = 0;
    std::string_view interface_field;
    std::uint32_t flag = 0;
};

using NetworkSide = lifecycle::Network;

// The link number, then the address (an IP literal without port), then the
// interface name; status 1 naming the field that failed.
Result<NetworkSide, ffi::ApiError> read_network_change(const NetworkSideArguments& side);

}  // namespace brenvo::stack

namespace brenvo::transport {

inline constexpr std::string_view kRetiredTransportText =
    "this stack's transport has been retired, and nothing arrives on it until brenvo_stack_transport_bind brings "
    "one back";

// The protocol transport `number` speaks, or status 1 when the stack never
// bound it (0, the main transport, is bound from creation).
Result<Protocol, ffi::ApiError> check_bound(const stack::Stack& stack, std::uint32_t number);

// Status 9 for a retired transport, else status 1 with the error's own text.
ffi::ApiError error_status(const stack::AgentTransportError& error);

// The user agent's transport-failure kind of a BrenvoTransportError number (0 to 5).
ua::TransportFailureKind failure_kind(std::uint32_t error) noexcept;

// Under the stack's lock, after the export's own checks: hands the failure to
// the agent, dispatches again the requests that waited for a stream, and
// queues a transport-failed record for the poll. A number neither bound nor
// awaited is refused with check_bound's text and the detail dropped.
Result<void, ffi::ApiError> report_failure(stack::Stack& stack, std::uint32_t number, std::uint32_t error,
                                           std::uint32_t tls, std::string detail, Instant now);

}  // namespace brenvo::transport
