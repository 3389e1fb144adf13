#pragma once
// How the stack drives its user agent: the inputs the signalling exports hand
// over, the next write in the form brenvo_stack_poll_transmit hands it out, and
// the input recording the agent's capture keeps, written as the recording text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/ip.h"
#include "base/result.h"
#include "base/time.h"
#include "core/endpoint/endpoint.h"
#include "ua/agent.h"
#include "ua/timer_pass.h"
#include "ua/transport_input.h"

namespace brenvo::stack {

using Agent = agent::Agent;
namespace agent_input = ua::input;
using AgentInput = ua::TransportInput;
using AgentTransportError = endpoint::ReceiveError;

// One signalling write: where it goes (none for a connected stream), the bytes
// and the transport it leaves on.
struct AgentTransmit {
    std::optional<SocketAddress> destination;
    endpoint::SharedBuffer bytes;
    std::uint32_t transport = 0;
    transport::Protocol protocol = transport::Protocol::Udp;
};

// The agent's next write: its own frames, the endpoint's queue, keep-alives.
std::optional<AgentTransmit> next_transmit(Agent& agent);

// Reseeds the identifier generator and opens a capture on the new seed;
// drops a running capture and an uncollected result.
void recording_start(Agent& agent, std::optional<std::string_view> note);
struct StoppedRecording {
    bool has_text = false;
    std::string text;  // the recording, or the reason it cannot be produced
};
// None when nothing runs and nothing is kept; else the kept result (finishing
// a running capture first, and reseeding), which stays kept until discarded.
std::optional<StoppedRecording> recording_stop(Agent& agent);

}  // namespace brenvo::stack
