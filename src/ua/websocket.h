#pragma once
// The agent's WebSocket layer: the connection layer of src/ua/websocket/
// wired to the agent. It sees every input first, hands each SIP message it
// unwraps and each end it finds to the transport input (flow), queues
// FlowFailed for its ends, puts its own frames on the agent frame queue, and
// frames what the agent sends on its transports.

#include <optional>
#include <string>

#include "base/result.h"
#include "ua/agent.h"
#include "ua/transport_input.h"
#include "ua/websocket/connection.h"

namespace brenvo::websocket {

struct WebSocketState {
    Layer layer;
};

// The agent's layer, made on first use.
Layer& layer_of(agent::Agent& agent);
const Layer* find_layer(const agent::Agent& agent);

struct InputTaken {
    bool passed = true;  // the caller hands the same input to the transport input
    Result<void, endpoint::ReceiveError> result;  // the transport input's error for a message carried here
};
InputTaken on_input(agent::Agent& agent, const ua::TransportInput& input, Instant now);
void on_timer(agent::Agent& agent, Instant now);
std::optional<Instant> next_deadline(const agent::Agent& agent);
// For agent::poll_transmit: the endpoint's and the keep-alive items. None when
// it is kept back for the handshake or dropped for an ended WebSocket.
std::optional<endpoint::QueuedTransmit> frame_outgoing(agent::Agent& agent, endpoint::QueuedTransmit item);
void connection_down(agent::Agent& agent, TransportId transport, std::string text, TransportFailureKind kind,
                     Instant now);
const End* last_end(const agent::Agent& agent, TransportId transport);

}  // namespace brenvo::websocket
