/*
 * Connects the WebSocket layer to the agent, so that the rest of the agent deals in plain SIP
 * messages. Inputs, timer passes and reported failures first change the layer; hand_on then drains
 * what that produced, frames to the agent's queue and messages or ends to flow::transport_input. A
 * function that changes the layer this way has to drain it in the same call, or frames and
 * deliveries stay behind. Outgoing items take the other path, through frame_outgoing, which needs
 * no drain.
 */
#include "ua/websocket.h"

#include <utility>
#include <vector>

#include "ua/flow.h"

namespace brenvo::websocket {

namespace {

// The account fields the handshake and the Contact rewrite read, where the
// account record carries them.
template <typename Account>
std::optional<std::string> websocket_host_of(const Account& a) {
    // Tested at compile time: for an account type without this field the other branch is compiled,
    // and the handshake then uses its default Host.
    if constexpr (requires { a.websocket_host; }) {
        return a.websocket_host;
    } else {
        return std::nullopt;
    }
}
template <typename Account>
std::optional<std::string> websocket_resource_of(const Account& a) {
    if constexpr (requires { a.websocket_resource; }) {
        return a.websocket_resource;
    } else {
        return std::nullopt;
    }
}

// Copies what the layer matches on, in the order of agent.accounts. That order matters, because
// the first match decides the Host and resource of the handshake.
std::vector<AccountTarget> targets_of(const agent::Agent& agent) {
    std::vector<AccountTarget> out;
    out.reserve(agent.accounts.size());
    for (const auto& [id, a] : agent.accounts) {
        out.push_back(AccountTarget{id, a.flow_transport(), a.stream_protocol, a.server_address, websocket_host_of(a),
                                    websocket_resource_of(a)});
    }
    return out;
}

// Frames onto the agent's queue; messages and ends to the transport input.
Result<void, endpoint::ReceiveError> hand_on(agent::Agent& agent, Layer& layer, Instant now) {
    while (auto f = layer.pop_frame()) agent.frames.push_back(std::move(*f));
    // Keeps the first error and goes on, so one refused message doesn't hold up the messages and
    // ends behind it. Results for ends are dropped.
    Result<void, endpoint::ReceiveError> result;
    while (auto d = layer.pop_delivery()) {
        if (auto* m = std::get_if<delivered::Message>(&*d)) {
            // The view points into d, which lives until the end of this pass of the loop.
            auto r = flow::transport_input(
                agent, ua::input::Datagram{m->source, m->local, ByteView(m->bytes), m->transport}, now);
            if (!r && result) result = std::move(r);
            continue;
        }
        const auto& ended = std::get<delivered::Ended>(*d);
        if (ended.kind == TransportFailureKind::Closed) {
            (void)flow::transport_input(agent, ua::input::Closed{ended.transport}, now);
        } else {
            (void)flow::transport_input(agent, ua::input::Failed{ended.transport, ended.kind}, now);
        }
        agent.events.push(agent::ev::FlowFailed{ended.transport});
    }
    return result;
}

}  // namespace

Layer& layer_of(agent::Agent& agent) {
    if (!agent.websocket) agent.websocket = agent::hold(std::make_unique<WebSocketState>());
    return agent.websocket->layer;
}

const Layer* find_layer(const agent::Agent& agent) { return agent.websocket ? &agent.websocket->layer : nullptr; }

InputTaken on_input(agent::Agent& agent, const ua::TransportInput& input, Instant now) {
    Layer& layer = layer_of(agent);
    const bool bound = std::holds_alternative<ua::input::Bound>(input);
    // The account list is built just for a bind, the one input for which the layer reads it.
    const InputOutcome outcome =
        layer.on_input(input, now, agent.endpoint, bound ? targets_of(agent) : std::vector<AccountTarget>{});
    if (bound) {
        // No connection is found after a bind of another protocol or one without a far end, and
        // contacts then stay as they are.
        if (const Connection* c = layer.connection(std::get<ua::input::Bound>(input).transport)) {
            for (const Member& m : layer.last_members()) {
                const auto& accounts = std::as_const(agent.accounts);
                const auto a = accounts.find(m.account);
                if (a == accounts.end()) continue;
                if (auto moved = contact_on_connection(a->second.contact_uri(), *c, m.by_server)) {
                    agent.accounts.set_contact_uri(m.account, std::move(*moved));
                }
            }
        }
    }
    InputTaken taken;
    taken.passed = outcome == InputOutcome::Pass;
    taken.result = hand_on(agent, layer, now);
    return taken;
}

void on_timer(agent::Agent& agent, Instant now) {
    if (!agent.websocket) return;
    Layer& layer = agent.websocket->layer;
    layer.on_timer(now);
    (void)hand_on(agent, layer, now);
}

std::optional<Instant> next_deadline(const agent::Agent& agent) {
    const Layer* layer = find_layer(agent);
    return layer ? layer->next_deadline() : std::nullopt;
}

std::optional<endpoint::QueuedTransmit> frame_outgoing(agent::Agent& agent, endpoint::QueuedTransmit item) {
    // Without a layer no transport carries a WebSocket, so the item goes out unchanged.
    if (!agent.websocket) return item;
    return agent.websocket->layer.outgoing(std::move(item), agent.clock);
}

void connection_down(agent::Agent& agent, TransportId transport, std::string text, TransportFailureKind kind,
                     Instant now) {
    Layer& layer = layer_of(agent);
    layer.connection_down(transport, std::move(text), kind);
    (void)hand_on(agent, layer, now);
}

const End* last_end(const agent::Agent& agent, TransportId transport) {
    const Layer* layer = find_layer(agent);
    return layer ? layer->last_end(transport) : nullptr;
}

}  // namespace brenvo::websocket
