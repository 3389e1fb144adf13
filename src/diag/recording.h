#pragma once
// The text form of an input recording: every input a stack received between
// recording start and stop, with the identifier generator's seed, so that a
// run can be replayed. Nothing in it is redacted: the text is secret.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/ip.h"
#include "base/time.h"
#include "core/transport/protocol.h"

namespace brenvo::diag {

enum class TransportFailure : std::uint8_t { Refused, Reset, Unreachable, TimedOut, Closed, Other };
// "refused", "reset", "unreachable", "timed-out", "closed", "other".
std::string_view transport_failure_name(TransportFailure reason) noexcept;

namespace recorded {
struct Datagram {
    std::uint32_t transport = 0;
    SocketAddress source;
    SocketAddress destination;
    std::vector<std::uint8_t> payload;
};
struct Stream {
    std::uint32_t transport = 0;
    std::vector<std::uint8_t> payload;
};
struct Closed {
    std::uint32_t transport = 0;
};
struct Bound {
    std::uint32_t transport = 0;
    transport::Protocol protocol = transport::Protocol::Udp;
    SocketAddress local;
    std::optional<SocketAddress> remote;
};
struct Failed {
    std::uint32_t transport = 0;
    TransportFailure reason = TransportFailure::Other;
};
struct Wake {};
struct Resolved {
    std::uint32_t slot = 0;
    std::uint32_t generation = 0;
    std::optional<transport::Protocol> protocol;
    std::vector<SocketAddress> addresses;
};
struct Cue {
    std::string label;
};
}  // namespace recorded

struct RecordedInput {
    Instant at;  // when the stack received it
    std::variant<recorded::Datagram, recorded::Stream, recorded::Closed, recorded::Bound, recorded::Failed,
                 recorded::Wake, recorded::Resolved, recorded::Cue>
        input;
};

struct InputRecording {
    std::array<std::uint8_t, 32> seed{};
    std::optional<std::string> note;
    std::vector<RecordedInput> inputs;
};

// What the recorder accepts is what the signalling capture admits:
// capture::is_clean_text for payloads, capture::is_clean_label for a note or
// cue label.

// Appends `payload` as "| " lines, one per payload line, with \\, \r, \n and \t
// escaped; an empty payload writes nothing.
void write_text_block(std::string& out, ByteView payload);

// The whole recording text, format version 3. Times count from the first input.
std::string recording_text(const InputRecording& recording);

}  // namespace brenvo::diag
