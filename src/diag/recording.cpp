/*
 * Renders an input recording as line-based text: a version line, the seed, an optional note, then
 * the inputs in stored order, each with its time since the first. Each input becomes one line of
 * keyword and fields, and datagram and stream inputs are followed by their payload as a block of
 * prefixed lines. All helpers append to the one output string.
 */
#include "diag/recording.h"

#include <array>
#include <iterator>

#include <fmt/format.h>

#include "base/hex.h"
#include "base/utf8.h"

namespace brenvo::diag {

namespace {

// Indexed by the enumerator's value without a range check, so the order must match
// TransportFailure.
constexpr std::array<std::string_view, 6> kFailureNames = {"refused", "reset", "unreachable", "timed-out", "closed", "other"};


void write_stamp(std::string& out, Duration elapsed) {
    // A negative duration is clamped, since its remainder would print a second sign. The
    // nanoseconds are padded to nine digits: 1 s and 5 ms gives "+1.005000000 ".
    const std::int64_t ns = elapsed.nanos() < 0 ? 0 : elapsed.nanos();
    fmt::format_to(std::back_inserter(out), "+{}.{:09} ", ns / 1'000'000'000, ns % 1'000'000'000);
}

}  // namespace

std::string_view transport_failure_name(TransportFailure reason) noexcept {
    return kFailureNames[static_cast<std::uint8_t>(reason)];
}

// Invalid UTF-8 is replaced before escaping, so such bytes cannot be recovered from the text. A
// payload of a, CR, LF, b becomes the lines "| a\r\n" and "| b", with the escapes spelled out.
void write_text_block(std::string& out, ByteView payload) {
    const std::string text = utf8::decode_lossy(payload);
    std::size_t start = 0;
    while (start < text.size()) {
        out += "| ";
        std::size_t i = start;
        for (; i < text.size(); ++i) {
            const char c = text[i];
            // Escaping the backslash keeps a literal backslash and n in the payload distinct from
            // a line feed.
            if (c == '\\') {
                out += "\\\\";
            } else if (c == '\r') {
                out += "\\r";
            } else if (c == '\t') {
                out += "\\t";
            } else if (c == '\n') {
                out += "\\n";
                // Steps past the line feed; without this the next round would start on the same
                // character and never end.
                ++i;
                break;
            } else {
                out.push_back(c);
            }
        }
        // Ends the output line even when the payload line had no line feed; the missing \n escape
        // shows the difference.
        out.push_back('\n');
        start = i;
    }
}

std::string recording_text(const InputRecording& recording) {
    std::string out = "brenvo-recording 3\nseed ";
    out += hex_lower(ByteView(recording.seed.data(), recording.seed.size()));
    out.push_back('\n');
    if (recording.note) {
        out += "note ";
        // Written unescaped, so a line feed in the note would break the line format.
        out += *recording.note;
        out.push_back('\n');
    }
    // Also guards the front() call below, which needs at least one input.
    if (recording.inputs.empty()) {
        return out;
    }
    const Instant origin = recording.inputs.front().at;
    // The iterator only refers to the string and holds no position, so formatting through it can
    // be mixed with direct appends.
    auto it = std::back_inserter(out);
    for (const RecordedInput& r : recording.inputs) {
        // An input stamped earlier than the first is written with time zero, not a negative one.
        write_stamp(out, r.at > origin ? r.at.duration_since(origin) : Duration());
        std::visit(
            [&](const auto& in) {
                using T = std::decay_t<decltype(in)>;
                if constexpr (std::is_same_v<T, recorded::Datagram>) {
                    fmt::format_to(it, "datagram {} {} {}\n", in.transport, in.source, in.destination);
                    write_text_block(out, ByteView(in.payload.data(), in.payload.size()));
                } else if constexpr (std::is_same_v<T, recorded::Stream>) {
                    fmt::format_to(it, "stream {}\n", in.transport);
                    write_text_block(out, ByteView(in.payload.data(), in.payload.size()));
                } else if constexpr (std::is_same_v<T, recorded::Closed>) {
                    fmt::format_to(it, "closed {}\n", in.transport);
                } else if constexpr (std::is_same_v<T, recorded::Bound>) {
                    // A dash stands for an absent remote address, so the line keeps its number of
                    // fields.
                    fmt::format_to(it, "bound {} {} {} {}\n", in.transport, transport::protocol_name(in.protocol), in.local,
                                   in.remote ? in.remote->to_string() : std::string("-"));
                } else if constexpr (std::is_same_v<T, recorded::Failed>) {
                    fmt::format_to(it, "failed {} {}\n", in.transport, transport_failure_name(in.reason));
                } else if constexpr (std::is_same_v<T, recorded::Wake>) {
                    out += "wake\n";
                } else if constexpr (std::is_same_v<T, recorded::Resolved>) {
                    fmt::format_to(it, "resolved {}.{} {}", in.slot, in.generation,
                                   in.protocol ? transport::protocol_name(*in.protocol) : std::string_view("-"));
                    // An empty address list adds nothing, and the line ends after the protocol
                    // field.
                    for (const SocketAddress& a : in.addresses) {
                        fmt::format_to(it, " {}", a);
                    }
                    out.push_back('\n');
                } else {
                    // A new variant alternative without a branch here fails to compile instead of
                    // being written as a cue.
                    static_assert(std::is_same_v<T, recorded::Cue>);
                    fmt::format_to(it, "cue {}\n", in.label);
                }
            },
            r.input);
    }
    return out;
}

}  // namespace brenvo::diag
