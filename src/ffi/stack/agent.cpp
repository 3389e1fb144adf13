/*
 * Translates between the signalling agent and the forms the stack's exports use. Outgoing writes
 * are polled one at a time, and their destination is dropped when the transport is a connected
 * stream. Recording start and stop pass through to the agent's capture; on stop, a finished
 * capture is converted input by input into the diag types and rendered as text, while a capture
 * error becomes its message. Everything works on the Agent passed in, and nothing is kept here
 * between calls.
 */
#include "ffi/stack/agent.h"

#include <type_traits>
#include <variant>

#include "core/endpoint/capture.h"
#include "diag/recording.h"

namespace brenvo::stack {
namespace {

std::vector<std::uint8_t> bytes_of(const std::string& text) { return std::vector<std::uint8_t>(text.begin(), text.end()); }

// The capture as the recording text writes it: the same inputs at the same
// offsets from the first.
diag::InputRecording recording_of(const capture::FinishedCapture& done) {
    diag::InputRecording out;
    // The copy below runs over the whole source seed, so a source larger than the destination
    // would write past its end; unequal sizes stop the build instead.
    static_assert(sizeof out.seed == sizeof done.seed);
    std::copy(done.seed.begin(), done.seed.end(), out.seed.begin());
    out.note = done.label;
    for (const capture::CapturedInput& in : done.events) {
        // Times are rebuilt as a default Instant plus the offset, so an input with offset zero
        // lands exactly on that base. Wake only fills the variant until the visit assigns the real
        // input.
        diag::RecordedInput recorded{Instant().saturating_add(in.offset), diag::recorded::Wake{}};
        std::visit(
            [&](const auto& e) {
                using T = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<T, capture::captured::Datagram>) {
                    recorded.input = diag::recorded::Datagram{e.transport, e.source, e.local, bytes_of(e.text)};
                } else if constexpr (std::is_same_v<T, capture::captured::Stream>) {
                    recorded.input = diag::recorded::Stream{e.transport, bytes_of(e.text)};
                } else if constexpr (std::is_same_v<T, capture::captured::Closed>) {
                    recorded.input = diag::recorded::Closed{e.transport};
                } else if constexpr (std::is_same_v<T, capture::captured::Bound>) {
                    recorded.input = diag::recorded::Bound{e.transport, e.protocol, e.local, e.remote};
                } else if constexpr (std::is_same_v<T, capture::captured::Failed>) {
                    // The failure is always written as Other, so the recording text does not tell
                    // one transport failure from another.
                    recorded.input = diag::recorded::Failed{e.transport, diag::TransportFailure::Other};
                } else if constexpr (std::is_same_v<T, capture::captured::Wake>) {
                    recorded.input = diag::recorded::Wake{};
                } else {
                    // The last branch takes whatever alternative is left, a resolution. A new
                    // capture type needs its own branch above, or it must happen to have these
                    // same members to compile.
                    diag::recorded::Resolved r;
                    r.slot = e.dialog.slot.index;
                    r.generation = e.dialog.slot.generation;
                    r.protocol = e.protocol;
                    r.addresses = e.addresses;
                    recorded.input = std::move(r);
                }
            },
            in.event);
        out.inputs.push_back(std::move(recorded));
    }
    return out;
}

}  // namespace

std::optional<AgentTransmit> next_transmit(Agent& agent) {
    auto q = agent::poll_transmit(agent);
    if (!q) return std::nullopt;
    AgentTransmit out;
    const endpoint::TransportEntry* entry = agent.endpoint.transport(q->transport);
    const bool connected = entry != nullptr && endpoint::is_stream_protocol(entry->protocol);
    // A transport the endpoint no longer finds counts as not connected, so its write keeps the
    // address.
    if (!connected) out.destination = q->address;
    out.bytes = std::move(q->bytes);
    out.transport = q->transport;
    out.protocol = q->protocol;
    return out;
}

void recording_start(Agent& agent, std::optional<std::string_view> note) {
    std::optional<ByteView> label;
    if (note) label = as_bytes(*note);
    agent::recording_start(agent, label);
}

std::optional<StoppedRecording> recording_stop(Agent& agent) {
    const agent::FinishedSlot* slot = agent::recording_stop(agent);
    if (slot == nullptr) return std::nullopt;
    // The slot is only read, never moved from, so the text can be produced again while the agent
    // keeps the result.
    if (const auto* error = std::get_if<capture::CaptureError>(slot)) return StoppedRecording{false, error->message()};
    if (const auto* done = std::get_if<capture::FinishedCapture>(slot)) {
        return StoppedRecording{true, diag::recording_text(recording_of(*done))};
    }
    return std::nullopt;
}

}  // namespace brenvo::stack
