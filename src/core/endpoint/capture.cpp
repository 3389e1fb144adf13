/*
 * Gathers signalling inputs and timer passes into a SignallingCapture and turns it into a
 * FinishedCapture or an error. open() makes the capture, the record_ functions add to it in the
 * order they are called, and finish() consumes it. A refused label or a non-text input does not
 * stop recording: it is kept in capture.state, and finish() is where it reaches the caller as an
 * error.
 */
#include "core/endpoint/capture.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace brenvo::capture {

namespace {

// In valid UTF-8 the C0 controls and U+007F are single bytes and U+0080 to
// U+009F are C2 80 to C2 9F, so no decoding is needed to find them.
bool holds_control(std::string_view text, bool allow_line_characters) noexcept {
    // The C2 test relies on valid UTF-8, where the byte after C2 is at least 80: C2 85 (U+0085) is
    // refused, while C2 A0 (U+00A0) passes. Callers therefore test validity first.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x20) {
            if (allow_line_characters && (b == '\t' || b == '\n' || b == '\r')) continue;
            return true;
        }
        if (b == 0x7F) return true;
        if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return true;
    }
    return false;
}

void append(SignallingCapture& capture, CapturedEvent event, Instant now) {
    // The start is set before the subtraction, so the first event gets offset zero. An input that
    // was refused does not reach this point and so does not start the clock.
    if (!capture.start) capture.start = now;
    capture.events.push_back(CapturedInput{std::move(event), now.duration_since(*capture.start)});
}

}  // namespace

std::string CaptureError::message() const {
    switch (kind) {
        case Kind::LabelRefused: return "a note and a cue label are one line of text";
        case Kind::Incomplete: return fmt::format("frame {} is not text, and a recording is text", index);
    }
    return {};
}

bool is_clean_text(ByteView bytes) noexcept {
    const std::string_view text = as_text(bytes);
    return utf8::is_valid(text) && !holds_control(text, true);
}

bool is_clean_label(std::string_view text) noexcept { return utf8::is_valid(text) && !holds_control(text, false); }

std::optional<std::string> clean_text(ByteView bytes) {
    if (!is_clean_text(bytes)) return std::nullopt;
    return std::string(as_text(bytes));
}

SignallingCapture open(const Identifier& seed, std::optional<ByteView> label) {
    SignallingCapture capture;
    capture.seed = seed;
    if (label) {
        const std::string_view text = as_text(*label);
        if (is_clean_label(text)) {
            capture.label = std::string(text);
        } else {
            // The capture stays usable, and record_input leaves this state in place, so finish()
            // reports the label even if an input fails later.
            capture.state.kind = CaptureState::Kind::LabelRefused;
        }
    }
    return capture;
}

std::optional<CapturedEvent> input_event(const endpoint::TransportInput& input) {
    return std::visit(
        [](const auto& in) -> std::optional<CapturedEvent> {
            using T = std::decay_t<decltype(in)>;
            if constexpr (std::is_same_v<T, endpoint::input::Datagram>) {
                auto text = clean_text(in.data);
                if (!text) return std::nullopt;
                return captured::Datagram{in.source, in.local, std::move(*text), in.transport};
            } else if constexpr (std::is_same_v<T, endpoint::input::Stream>) {
                auto text = clean_text(in.data);
                if (!text) return std::nullopt;
                return captured::Stream{std::move(*text), in.transport};
            } else {
                // The remaining kinds are aliases of the endpoint's own input types, so they are
                // stored as they are. A new kind carrying bytes needs its own branch to be checked
                // as text.
                return CapturedEvent{in};
            }
        },
        input);
}

void record_input(SignallingCapture& capture, const endpoint::TransportInput& input, Instant now) {
    auto event = input_event(input);
    if (!event) {
        // The first failure is the one kept. With three events captured before it, timer passes
        // included, the index is 3. Later good inputs are still appended, but finish() refuses the
        // capture.
        if (capture.state.kind == CaptureState::Kind::Complete) {
            capture.state = CaptureState{CaptureState::Kind::Incomplete, capture.events.size()};
        }
        return;
    }
    append(capture, std::move(*event), now);
}

void record_wake(SignallingCapture& capture, Instant now) { append(capture, captured::Wake{}, now); }

void record_resolved(SignallingCapture& capture, captured::Resolved answer, Instant now) {
    append(capture, std::move(answer), now);
}

Result<FinishedCapture, CaptureError> finish(SignallingCapture capture) {
    switch (capture.state.kind) {
        case CaptureState::Kind::Complete: break;
        case CaptureState::Kind::LabelRefused: return fail(CaptureError{CaptureError::Kind::LabelRefused, 0});
        case CaptureState::Kind::Incomplete:
            return fail(CaptureError{CaptureError::Kind::Incomplete, capture.state.index});
    }
    return FinishedCapture{capture.seed, std::move(capture.label), std::move(capture.events)};
}

}  // namespace brenvo::capture
