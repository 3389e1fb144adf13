#include "ffi/stack/agent.h"

#include "core/endpoint/capture.h"

namespace brenvo::stack {
namespace {

std::vector<std::uint8_t> copy_of(ByteView b) { return std::vector<std::uint8_t>(b.begin(), b.end()); }

}  // namespace

std::string AgentTransportError::message() const {
    switch (kind) {
        case Kind::Malformed: return "malformed message: " + parse.message();
        case Kind::NoSuchTransport: return "no such transport";
        case Kind::WrongKind: return "wrong kind of transport";
    }
    return "no such transport";
}

Result<Agent, endpoint::EndpointConfigError> Agent::create(const endpoint::EndpointConfig& config,
                                                           const endpoint::Identifier& entropy) {
    auto e = endpoint::Endpoint::create(config, entropy);
    if (!e) return fail(e.error());
    return Agent(std::move(*e));
}

void Agent::record(diag::RecordedInput input) {
    if (!capture_ || capture_->failure) return;
    const auto payload_clean = [](const auto& in) {
        using T = std::decay_t<decltype(in)>;
        if constexpr (std::is_same_v<T, diag::recorded::Datagram> || std::is_same_v<T, diag::recorded::Stream>) {
            return capture::is_clean_text(ByteView(in.payload.data(), in.payload.size()));
        } else {
            return true;
        }
    };
    if (!std::visit(payload_clean, input.input)) {
        capture::CaptureError error{capture::CaptureError::Kind::Incomplete, capture_->recording.inputs.size()};
        capture_->failure = error.message();
        return;
    }
    capture_->recording.inputs.push_back(std::move(input));
}

Result<void, AgentTransportError> Agent::drive(const AgentInput& input, Instant now) {
    endpoint::TransportInput forwarded;
    diag::RecordedInput recorded{now, diag::recorded::Wake{}};
    std::visit(
        [&](const auto& in) {
            using T = std::decay_t<decltype(in)>;
            if constexpr (std::is_same_v<T, agent_input::Datagram>) {
                forwarded = endpoint::input::Datagram{in.source, in.local, in.bytes, in.transport};
                recorded.input = diag::recorded::Datagram{in.transport, in.source, in.local, copy_of(in.bytes)};
            } else if constexpr (std::is_same_v<T, agent_input::Stream>) {
                forwarded = endpoint::input::Stream{in.bytes, in.transport};
                recorded.input = diag::recorded::Stream{in.transport, copy_of(in.bytes)};
            } else if constexpr (std::is_same_v<T, agent_input::Closed>) {
                forwarded = endpoint::input::Closed{in.transport};
                recorded.input = diag::recorded::Closed{in.transport};
            } else if constexpr (std::is_same_v<T, agent_input::Bound>) {
                forwarded = endpoint::input::Bound{in.local, in.remote, in.transport, in.protocol};
                recorded.input = diag::recorded::Bound{in.transport, in.protocol, in.local, in.remote};
            } else {
                forwarded = endpoint::input::Failed{in.transport};
                recorded.input = diag::recorded::Failed{in.transport, in.kind};
            }
        },
        input);
    record(std::move(recorded));
    auto received = endpoint_.receive(forwarded, now);
    drain_events();
    if (!received) {
        AgentTransportError error;
        switch (received.error().kind) {
            case endpoint::ReceiveError::Kind::Malformed: error.kind = AgentTransportError::Kind::Malformed; break;
            case endpoint::ReceiveError::Kind::NoSuchTransport:
                error.kind = AgentTransportError::Kind::NoSuchTransport;
                break;
            case endpoint::ReceiveError::Kind::WrongTransportKind: error.kind = AgentTransportError::Kind::WrongKind; break;
        }
        error.parse = received.error().error;
        return fail(error);
    }
    return {};
}

void Agent::handle_timeout(Instant now) {
    record(diag::RecordedInput{now, diag::recorded::Wake{}});
    endpoint_.handle_timeout(now);
    drain_events();
}

// Nothing above the endpoint takes its events yet; leaving them queued would
// only grow the queue.
void Agent::drain_events() {
    while (endpoint_.pop_event()) {
    }
}

std::optional<Instant> Agent::next_deadline() const { return endpoint_.next_deadline(); }

std::optional<AgentTransmit> Agent::poll_transmit() {
    auto q = endpoint_.pop_transmit();
    if (!q) return std::nullopt;
    AgentTransmit out;
    const endpoint::TransportEntry* entry = endpoint_.transport(q->transport);
    const bool connected = entry != nullptr && endpoint::is_stream_protocol(entry->protocol);
    if (!connected) out.destination = q->address;
    out.bytes = std::move(q->bytes);
    out.transport = q->transport;
    out.protocol = q->protocol;
    return out;
}

void Agent::recording_start(std::optional<std::string_view> note) {
    held_.reset();
    Capture capture;
    capture.recording.seed = endpoint_.reseed_identifiers();
    if (note) {
        if (!capture::is_clean_label(*note)) {
            capture.failure = capture::CaptureError{capture::CaptureError::Kind::LabelRefused, 0}.message();
        }
        capture.recording.note = std::string(*note);
    }
    capture_ = std::move(capture);
}

std::optional<Agent::Stopped> Agent::recording_stop() {
    if (!held_) {
        if (!capture_) return std::nullopt;
        Capture finished = std::move(*capture_);
        capture_.reset();
        (void)endpoint_.reseed_identifiers();
        if (finished.failure) {
            held_ = Stopped{false, std::move(*finished.failure)};
        } else {
            held_ = Stopped{true, diag::recording_text(finished.recording)};
        }
    }
    return held_;
}

}  // namespace brenvo::stack
