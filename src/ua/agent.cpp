#include "ua/agent.h"

#include "ua/challenges.h"
#include "ua/flow.h"
#include "ua/pump.h"
#include "ua/websocket.h"

namespace brenvo::agent {

Duration transaction_timeout_of(const endpoint::Timers& timers) noexcept {
    return timers.t1.checked_mul(64).value_or(Duration::max());
}

namespace {

// The agent made inside the result it is returned in, its one return letting
// that result be the caller's: an agent moved is an endpoint moved and a
// moved-from one torn down, a fifth of what creating a stack costs.
Result<Agent, endpoint::EndpointConfigError> agent_on(endpoint::Endpoint&& ep, const AgentConfig& config) {
    Result<Agent, endpoint::EndpointConfigError> agent(std::move(ep));
    agent->transaction_timeout = transaction_timeout_of(config.endpoint.timers);
    agent->description_limits = config.description_limits;
    return agent;
}

}  // namespace

Result<Agent, endpoint::EndpointConfigError> create(const AgentConfig& config, const endpoint::Identifier& entropy) {
    auto ep = endpoint::Endpoint::create(config.endpoint, entropy);
    if (!ep) return fail(ep.error());
    return agent_on(std::move(*ep), config);
}

Result<void, endpoint::ReceiveError> drive(Agent& agent, const TransportInput& input, Instant now) {
    if (agent.capture) capture::record_input(*agent.capture, ua::to_endpoint_input(input, std::nullopt), now);
    agent.clock = now;
    Result<void, endpoint::ReceiveError> result;
    auto taken = websocket::on_input(agent, input, now);
    if (taken.passed) {
        result = flow::transport_input(agent, input, now);
    } else {
        result = std::move(taken.result);
    }
    pump_endpoint(agent, now);
    // What waits, waits for a stream transport, and only a bound one can carry it:
    // parked challenges and waiting sends get their chance then. Retried after
    // every input, each would ask the application for the same stream again.
    if (std::holds_alternative<ua::input::Bound>(input) && credentials::has_parked_or_waiting(agent)) {
        credentials::retry_challenged(agent, now);
        pump_endpoint(agent, now);
    }
    return result;
}

std::optional<AgentEvent> pop_event(Agent& agent) { return agent.events.pop(); }

std::optional<QueuedTransmit> poll_transmit(Agent& agent) {
    if (!agent.frames.empty()) {
        QueuedTransmit t = std::move(agent.frames.front());
        agent.frames.pop_front();
        return t;
    }
    // Messages for a WebSocket transport are framed, held back while its handshake is pending,
    // or dropped once its connection ended; the next one is taken then.
    while (auto t = agent.endpoint.pop_transmit()) {
        if (auto framed = websocket::frame_outgoing(agent, std::move(*t))) return framed;
    }
    while (!agent.keepalive_writes.empty()) {
        QueuedTransmit t = std::move(agent.keepalive_writes.front());
        agent.keepalive_writes.pop_front();
        if (auto framed = websocket::frame_outgoing(agent, std::move(t))) return framed;
    }
    return std::nullopt;
}

void recording_start(Agent& agent, std::optional<ByteView> label) {
    const endpoint::Identifier seed = agent.endpoint.reseed_identifiers();
    agent.capture = capture::open(seed, label);
    agent.finished = std::monostate{};
}

const FinishedSlot* recording_stop(Agent& agent) {
    if (std::holds_alternative<std::monostate>(agent.finished)) {
        if (!agent.capture) return nullptr;
        capture::SignallingCapture running = std::move(*agent.capture);
        agent.capture.reset();
        auto done = capture::finish(std::move(running));
        if (done) {
            agent.finished = std::move(*done);
        } else {
            agent.finished = done.error();
        }
        (void)agent.endpoint.reseed_identifiers();
    }
    return &agent.finished;
}

void recording_discard(Agent& agent) { agent.finished = std::monostate{}; }

std::optional<SubscriptionHandle> fork_subscription(Agent& agent, SubscriptionHandle from) {
    const auto found = agent.subscriptions.find(from);
    if (found == agent.subscriptions.end()) return std::nullopt;
    const SubscriptionRecord& old = found->second;
    SubscriptionRecord fresh;
    fresh.account = old.account;
    fresh.event = old.event;
    fresh.event_id = old.event_id;
    fresh.call_id = old.call_id;  // the same shared text
    fresh.local_tag = old.local_tag;
    fresh.requested = old.requested;
    fresh.sequence = old.sequence;
    const SubscriptionHandle handle = take(agent.next.subscriptions);
    agent.subscriptions.insert_or_assign(handle, std::move(fresh));
    return handle;
}

void respond_status(Agent& agent, SlotHandle transaction, StatusCode status, Instant now) {
    // A response that cannot go is the endpoint's to report; the pump goes on.
    (void)agent.endpoint.respond(transaction, builder::ResponseSpec(message::StatusCode{status}), now);
}

}  // namespace brenvo::agent
