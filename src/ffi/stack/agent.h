#pragma once
// What the stack asks of its user agent, behind one narrow class: the inputs
// the signalling exports hand over, the timer pass and its deadline, the next
// write to send, the input recording and the endpoint's counters. Until the
// user agent lands this is a stand-in over the endpoint alone: its events are
// taken and dropped (nothing answers or raises them yet).

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/ip.h"
#include "base/result.h"
#include "base/time.h"
#include "core/endpoint/endpoint.h"
#include "diag/recording.h"

namespace brenvo::stack {

namespace agent_input {
struct Datagram {
    SocketAddress source;
    SocketAddress local;
    ByteView bytes;
    std::uint32_t transport = 0;
};
struct Stream {
    std::uint32_t transport = 0;
    ByteView bytes;
};
struct Closed {
    std::uint32_t transport = 0;
};
struct Bound {
    SocketAddress local;
    std::optional<SocketAddress> remote;
    std::uint32_t transport = 0;
    transport::Protocol protocol = transport::Protocol::Udp;
};
struct Failed {
    std::uint32_t transport = 0;
    diag::TransportFailure kind = diag::TransportFailure::Other;
};
}  // namespace agent_input
using AgentInput =
    std::variant<agent_input::Datagram, agent_input::Stream, agent_input::Closed, agent_input::Bound, agent_input::Failed>;

struct AgentTransportError {
    enum class Kind : std::uint8_t { Malformed, NoSuchTransport, WrongKind };
    Kind kind = Kind::Malformed;
    message::ParseError parse;
    std::string message() const;
};

// One signalling write: where it goes (none for a connected stream), the bytes
// and the transport it leaves on.
struct AgentTransmit {
    std::optional<SocketAddress> destination;
    endpoint::SharedBuffer bytes;
    std::uint32_t transport = 0;
    transport::Protocol protocol = transport::Protocol::Udp;
};

class Agent {
public:
    static Result<Agent, endpoint::EndpointConfigError> create(const endpoint::EndpointConfig& config,
                                                               const endpoint::Identifier& entropy);

    Result<void, AgentTransportError> drive(const AgentInput& input, Instant now);
    void handle_timeout(Instant now);
    std::optional<Instant> next_deadline() const;
    std::optional<AgentTransmit> poll_transmit();

    // Reseeds the identifier generator and opens a capture on the new seed;
    // drops a running capture and an uncollected result.
    void recording_start(std::optional<std::string_view> note);
    // None when nothing runs and nothing is held; else the held result
    // (finishing a running capture first, and reseeding).
    struct Stopped {
        bool has_text;
        std::string text;  // the recording, or the reason it cannot be produced
    };
    std::optional<Stopped> recording_stop();
    void recording_discard() { held_.reset(); }

    const endpoint::Counters& counters() const noexcept { return endpoint_.counters(); }
    const endpoint::Endpoint& endpoint() const noexcept { return endpoint_; }
    // Copies of the messages framed from stream bytes, for the SIP trace.
    void keep_stream_messages(bool on) { endpoint_.set_stream_trace(on); }
    std::vector<endpoint::StreamTraceRecord> take_stream_messages() { return endpoint_.take_stream_trace(); }

private:
    explicit Agent(endpoint::Endpoint e) : endpoint_(std::move(e)) {}
    void record(diag::RecordedInput input);
    void drain_events();

    struct Capture {
        diag::InputRecording recording;
        std::optional<std::string> failure;  // the first reason it cannot be written
    };

    endpoint::Endpoint endpoint_;
    std::optional<Capture> capture_;
    std::optional<Stopped> held_;
};

}  // namespace brenvo::stack
