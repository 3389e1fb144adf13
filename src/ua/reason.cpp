/*
 * Builds, writes and reads the values of the SIP Reason header, each a protocol with an optional
 * cause and text. write and parse convert a single value to and from its header form; join and
 * from_message do so for a whole list. Both list functions keep only the first value for a
 * protocol, so order decides which one survives.
 */
#include "ua/reason.h"

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/utf8.h"
#include "core/message/header_name.h"
#include "core/message/header_text.h"

namespace brenvo::reason {
namespace {

Reason make(ReasonProtocol::Kind kind, std::uint16_t cause, std::string_view text) {
    Reason r;
    r.protocol.kind = kind;
    r.cause = cause;
    // Empty text is stored as no text at all, so write leaves the parameter out instead of writing
    // text="".
    if (!text.empty()) r.text = std::string(text);
    return r;
}

// Decimal 0 to 65535 with one optional leading "+".
std::optional<std::uint16_t> read_cause(std::string_view v) {
    // "+16" reads as 16, while "+" alone, "-1" and "16a" give none.
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    std::uint32_t n = 0;
    for (const char c : v) {
        if (!ascii::is_digit(c)) return std::nullopt;
        n = n * 10 + static_cast<std::uint32_t>(c - '0');
        // Tested after every digit, so `n` is at most 65535 before the next step and the 32-bit
        // sum cannot overflow, however long the input. Leading zeros do no harm.
        if (n > 0xFFFF) return std::nullopt;
    }
    return static_cast<std::uint16_t>(n);
}

// For Other the view points into `p`, so it must not outlive it.
std::string_view protocol_text(const ReasonProtocol& p) noexcept {
    switch (p.kind) {
        case ReasonProtocol::Kind::Sip: return "SIP";
        case ReasonProtocol::Kind::Q850: return "Q.850";
        case ReasonProtocol::Kind::Other: return p.token;
    }
    return p.token;
}

}  // namespace

// Gives for example "Reason { Q.850, cause: 16 }"; an Other token and the text are shown quoted
// and escaped.
std::string Reason::debug() const {
    std::string out = fmt::format("Reason {{ {}", protocol.kind == ReasonProtocol::Kind::Other
                                                      ? fmt::format("Other({:?})", protocol.token)
                                                      : std::string(protocol_text(protocol)));
    if (cause) out += fmt::format(", cause: {}", *cause);
    if (text) out += fmt::format(", text: {:?}", *text);
    return out + " }";
}

Reason sip(std::uint16_t cause, std::string_view text) { return make(ReasonProtocol::Kind::Sip, cause, text); }
Reason q850(std::uint16_t cause, std::string_view text) { return make(ReasonProtocol::Kind::Q850, cause, text); }

// A Q.850 value with cause 16 and text "busy" becomes Q.850;cause=16;text="busy". Absent parts are
// left out with their semicolon.
std::string write(const Reason& value) {
    std::string out(protocol_text(value.protocol));
    if (value.cause) out += fmt::format(";cause={}", *value.cause);
    if (value.text) {
        out += ";text=\"";
        for (const char c : *value.text) {
            // Read as unsigned because plain char may be signed, and then the bytes of non-ASCII
            // UTF-8 would be negative, fail the 0x20 test and be lost.
            const auto b = static_cast<unsigned char>(c);
            if (c == '"' || c == '\\') {
                out += '\\';
                out += c;
            } else if (c == '\t') {
                out += ' ';
            } else if (b >= 0x20 && b != 0x7F) {
                out += c;
            }
            // Other control bytes would end the header line or break its quoting: left out.
        }
        out += '"';
    }
    return out;
}

// Q.850 with 16, SIP with 487 and Q.850 with 31 give "Q.850;cause=16, SIP;cause=487". An empty
// list gives none, so no empty header is written.
std::optional<std::string> join(std::span<const Reason> values) {
    std::string out;
    // These point into `values`, which outlives them, so no protocol is copied.
    std::vector<const ReasonProtocol*> written;
    for (const Reason& v : values) {
        bool seen = false;
        for (const ReasonProtocol* p : written) seen = seen || *p == v.protocol;
        if (seen) continue;
        if (!written.empty()) out += ", ";
        out += write(v);
        written.push_back(&v.protocol);
    }
    if (written.empty()) return std::nullopt;
    return out;
}

// Only a bad protocol name makes the whole element fail. A cause or text that cannot be read is
// left unset and the rest is kept.
std::optional<Reason> parse(std::string_view element) {
    const auto split = message::header::split_params(element);
    const std::string_view head = message::header::trim_lws(split.head);
    Reason r;
    if (ascii::iequals(head, "SIP")) {
        r.protocol.kind = ReasonProtocol::Kind::Sip;
    } else if (ascii::iequals(head, "Q.850")) {
        r.protocol.kind = ReasonProtocol::Kind::Q850;
    } else {
        // Unknown protocols are accepted if the name is a proper token, and it is kept in the case
        // it was written in.
        if (head.empty() || !utf8::is_valid(head) || !message::header::is_token(head)) return std::nullopt;
        r.protocol.kind = ReasonProtocol::Kind::Other;
        r.protocol.token = std::string(head);
    }
    using Lookup = message::header::ParamLookup;
    const Lookup cause = message::header::param_value(split.params, "cause");
    if (cause.kind == Lookup::Kind::Value && utf8::is_valid(cause.value.view())) r.cause = read_cause(cause.value.view());
    const Lookup text = message::header::param_value(split.params, "text");
    if (text.kind != Lookup::Kind::Absent) {
        // A text parameter without a value counts as present but empty, unlike a missing one,
        // which leaves the field unset.
        const std::string_view t = text.kind == Lookup::Kind::Value ? text.value.view() : std::string_view{};
        if (utf8::is_valid(t)) r.text = std::string(utf8::trim_white_space(t));
    }
    return r;
}

std::vector<Reason> from_message(const message::RawMessage& message) {
    std::vector<Reason> out;
    message::HeaderElements elements(message, message::HeaderName::extension_named("Reason"));
    while (auto element = message::next_header_element(elements)) {
        auto value = parse(*element);
        // An unreadable element is skipped without giving up on those after it.
        if (!value) continue;
        bool seen = false;
        for (const Reason& taken : out) seen = seen || taken.protocol == value->protocol;
        if (!seen) out.push_back(std::move(*value));
    }
    return out;
}

}  // namespace brenvo::reason
