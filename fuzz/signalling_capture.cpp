// Bytes from outside into a signalling capture, as a datagram, as stream bytes
// and as a label. What the capture admits must agree with a plain code-point
// reading of the rule, and admitted text must be the bytes unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/endpoint/capture.h"
#include "base/utf8.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

// The rule decoded one code point at a time: valid UTF-8, no C0 control (but
// tab, LF and CR when `lines`), no DEL, no C1 control.
bool reference(std::string_view text, bool lines) {
    if (!brenvo::utf8::is_valid(text)) return false;
    for (std::size_t i = 0; i < text.size();) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        const std::size_t n = b0 < 0x80 ? 1 : (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : 4;
        std::uint32_t cp = n == 1 ? b0 : n == 2 ? (b0 & 0x1Fu) : n == 3 ? (b0 & 0x0Fu) : (b0 & 0x07u);
        for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
        const bool line = cp == '\t' || cp == '\n' || cp == '\r';
        if ((cp < 0x20 && !(lines && line)) || (cp >= 0x7F && cp <= 0x9F)) return false;
        i += n;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace brenvo;
    const ByteView bytes(data, size);
    const std::string_view text = as_text(bytes);

    const auto clean = capture::clean_text(bytes);
    check(clean.has_value() == reference(text, true));
    check(clean.has_value() == capture::is_clean_text(bytes));
    if (clean) check(*clean == text);

    capture::SignallingCapture cap = capture::open(capture::Identifier{}, bytes);
    const bool label_ok = reference(text, false);
    check(label_ok == capture::is_clean_label(text));
    check((cap.state.kind == capture::CaptureState::Kind::LabelRefused) == !label_ok);

    capture::SignallingCapture run = capture::open(capture::Identifier{}, std::nullopt);
    const auto local = SocketAddress::parse("192.0.2.1:5060");
    const auto remote = SocketAddress::parse("198.51.100.1:5060");
    check(local && remote);
    capture::record_wake(run, Instant::from_millis(5));
    capture::record_input(run, endpoint::input::Datagram{*remote, *local, bytes, 0}, Instant::from_millis(10));
    capture::record_input(run, endpoint::input::Stream{bytes, 1}, Instant::from_millis(20));
    check(run.events.size() == (clean ? 3u : 1u));
    auto done = capture::finish(std::move(run));
    check(done.has_value() == clean.has_value());
    if (!done) check(done.error().kind == capture::CaptureError::Kind::Incomplete && done.error().index == 1);
    return 0;
}
