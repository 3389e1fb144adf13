#pragma once
// The capture behind the input recording: every signalling input and timer
// pass between recording start and stop, each with its offset from the first,
// and the seed the identifier generator was restarted with. The same inputs
// at the same offsets into an endpoint seeded alike give the same messages.
// The finished capture is written out as text, so every byte string it keeps
// must be clean text; the first input that is not makes it incomplete.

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

namespace brenvo::capture {

using endpoint::Identifier;
using endpoint::Protocol;
using endpoint::TransportId;

// The inputs as captured: the receive path's kinds with their byte strings as
// text, a timer pass, and an answered lookup.
namespace captured {
struct Datagram {
    SocketAddress source;
    SocketAddress local;
    std::string text;
    TransportId transport = 0;
};
struct Stream {
    std::string text;
    TransportId transport = 0;
};
using Closed = endpoint::input::Closed;
using Bound = endpoint::input::Bound;
using Failed = endpoint::input::Failed;
struct Wake {};
// The addresses the application found for a dialog's next hop: what
// Endpoint::target_resolved takes.
struct Resolved {
    endpoint::DialogId dialog;
    std::vector<SocketAddress> addresses;
    std::optional<Protocol> protocol;
};
}  // namespace captured

using CapturedEvent = std::variant<captured::Datagram, captured::Stream, captured::Closed, captured::Bound,
                                   captured::Failed, captured::Wake, captured::Resolved>;

struct CapturedInput {
    CapturedEvent event;
    Duration offset;  // from the capture's first event
};

struct CaptureState {
    enum class Kind : std::uint8_t { Complete, LabelRefused, Incomplete };
    Kind kind = Kind::Complete;
    std::uint64_t index = 0;  // Incomplete: events captured before the input that failed
    friend bool operator==(const CaptureState&, const CaptureState&) = default;
};

struct SignallingCapture {
    CaptureState state;
    std::vector<CapturedInput> events;
    std::optional<Instant> start;  // the time of the first event
    Identifier seed{};
    std::optional<std::string> label;
};

struct FinishedCapture {
    Identifier seed{};
    std::optional<std::string> label;
    std::vector<CapturedInput> events;
};

struct CaptureError {
    enum class Kind : std::uint8_t { LabelRefused, Incomplete };
    Kind kind = Kind::Incomplete;
    std::uint64_t index = 0;  // Incomplete only
    // "frame 3 is not text, and a recording is text",
    // "a note and a cue label are one line of text".
    std::string message() const;
    friend bool operator==(const CaptureError&, const CaptureError&) = default;
};

// A capture on `seed`; the label is refused unless it is UTF-8 without any
// control character (tab, CR and LF included).
SignallingCapture open(const Identifier& seed, std::optional<ByteView> label);
void record_input(SignallingCapture& capture, const endpoint::TransportInput& input, Instant now);
// One timer pass.
void record_wake(SignallingCapture& capture, Instant now);
// One answered lookup, from the path that hands lookup answers to the endpoint.
void record_resolved(SignallingCapture& capture, captured::Resolved answer, Instant now);
// The events, seed and label of a complete capture; a failed one is released.
Result<FinishedCapture, CaptureError> finish(SignallingCapture capture);

// The input as captured, or none when a byte string in it is not clean text.
std::optional<CapturedEvent> input_event(const endpoint::TransportInput& input);
// The bytes as text when they are UTF-8 with no control character but tab, LF
// and CR (U+0000-U+001F otherwise and U+007F-U+009F are refused).
std::optional<std::string> clean_text(ByteView bytes);
// What clean_text admits, without the copy.
bool is_clean_text(ByteView bytes) noexcept;
// One line of text: UTF-8 without any control character, tab, CR and LF included.
bool is_clean_label(std::string_view text) noexcept;

}  // namespace brenvo::capture
