// The log lines of agent events, media events and diagnostic decisions, and the
// SDES warnings the media sessions write. Each line's level is chosen from the
// event alone; its text is built only once the sink has admitted it.

#include <array>
#include <iterator>

#include <fmt/format.h>

#include "engine/engine.h"

namespace brenvo::engine {

namespace {

// Indexed by a verification's failure number, so the order of the texts is part of their meaning.
// agent_line_text adds no text for a number of 8 or more.
constexpr std::array<std::string_view, 8> kVerificationFailures = {
    "no Identity header field",
    "only unsupported PASSporT extensions",
    "a malformed Identity header field",
    "an algorithm other than ES256",
    "a stale PASSporT",
    "the certificate could not be fetched",
    "the certificate could not be read",
    "a certificate no trust anchor issued",
};
// Indexed by the verdict number; agent_line_text prints a verdict past the end as "Absent".
constexpr std::array<std::string_view, 3> kVerdicts = {"Valid", "Invalid", "Absent"};

// A negative duration becomes 0, because casting it straight to unsigned would wrap to an enormous
// count.
std::uint64_t whole_seconds(Duration d) noexcept { return d.is_negative() ? 0 : static_cast<std::uint64_t>(d.secs()); }

// The leading run of letters, digits and underscores of a debug text: the kind's name.
std::string_view leading_name(std::string_view debug) noexcept {
    std::size_t n = 0;
    while (n < debug.size()) {
        const char c = debug[n];
        const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!word) {
            break;
        }
        ++n;
    }
    // The result is a view into debug and lives no longer than that text, so agent_line_text
    // copies it into a string in the same expression. A text that starts with any other character
    // gives an empty name; "Foo { a: 1 }" gives "Foo".
    return debug.substr(0, n);
}

// What the sink needs to know before any text exists. The targets are string literals, so the view
// stays valid after the choice is returned.
struct LineChoice {
    std::uint32_t level;
    std::string_view target;
};

// Level 2 is the lowest number returned here, and log_agent_event tests admits(2) before calling;
// a branch with a lower number would need that test changed too.
LineChoice agent_line_choice(const agent::AgentEvent& event) noexcept {
    using agent::AgentEventKind;
    switch (event.kind) {
        case AgentEventKind::Registered:
        case AgentEventKind::Unregistered: return {3, "registration"};
        case AgentEventKind::RegistrationFailed: return {2, "registration"};
        case AgentEventKind::IncomingCall:
        case AgentEventKind::CallConfirmed:
        case AgentEventKind::CallEnded: return {3, "call"};
        case AgentEventKind::CallerVerified: {
            const auto* e = event.get<agent::events::CallerVerified>();
            // A caller is raised to level 2 when refused is exactly 1; any other value, or a
            // missing payload, leaves the line at 3.
            return {e != nullptr && e->verification.refused == 1 ? 2U : 3U, "identity"};
        }
        default: return {4, "signalling"};
    }
}

// Tries the payload types one after another: get gives null unless the event holds that type, so
// one branch at most builds the line. Optional fields add their own leading comma, which keeps the
// line well formed when they are absent.
std::string agent_line_text(const agent::AgentEvent& event) {
    namespace ev = agent::events;
    // Keeps every digit of the id's debug text, so "Id(7)" becomes "7"; a digit in the type's own
    // name would end up in the number as well.
    auto number = [](const auto& id) { return digits_only(id.debug()); };
    if (const auto* e = event.get<ev::Registered>()) {
        return fmt::format("account {}: registered for {} s, refreshing in {} s", number(e->account),
                           whole_seconds(e->expires), whole_seconds(e->refresh_in));
    }
    if (const auto* e = event.get<ev::RegistrationFailed>()) {
        std::string line = fmt::format("account {}: registration failed, {}", number(e->account),
                                       agent::registration_failure_name(e->reason));
        if (e->status) {
            fmt::format_to(std::back_inserter(line), ", status {}", *e->status);
        }
        if (e->retry_in) {
            fmt::format_to(std::back_inserter(line), ", retrying in {} s", whole_seconds(*e->retry_in));
        } else {
            // A missing retry time is spelled out, so a reader can tell a final failure from one
            // that will be tried again.
            line += ", not retrying";
        }
        return line;
    }
    if (const auto* e = event.get<ev::Unregistered>()) {
        return fmt::format("account {}: unregistered", number(e->account));
    }
    if (const auto* e = event.get<ev::IncomingCall>()) {
        if (e->account) {
            return fmt::format("call {}: incoming on account {}", number(e->call), number(*e->account));
        }
        return fmt::format("call {}: incoming", number(e->call));
    }
    if (const auto* e = event.get<ev::CallerVerified>()) {
        const agent::CallerVerification& v = e->verification;
        std::string line = fmt::format("call {}: caller {}", number(e->call),
                                       v.verdict < kVerdicts.size() ? kVerdicts[v.verdict] : std::string_view("Absent"));
        if (v.attestation <= 2) {
            // 0, 1 and 2 become A, B and C. The cast is needed because 'A' + 1 is an int and would
            // print as 66 instead of B.
            fmt::format_to(std::back_inserter(line), ", attestation {}", static_cast<char>('A' + v.attestation));
        }
        if (v.failure < kVerificationFailures.size()) {
            fmt::format_to(std::back_inserter(line), ", {}", kVerificationFailures[v.failure]);
        }
        // The status is printed under the same refused test that raises the line to level 2.
        if (v.status && v.refused == 1) {
            fmt::format_to(std::back_inserter(line), ", refused {}", *v.status);
        }
        return line;
    }
    if (const auto* e = event.get<ev::CallConfirmed>()) {
        return fmt::format("call {}: confirmed", number(e->call));
    }
    if (const auto* e = event.get<ev::CallEnded>()) {
        std::string line = fmt::format("call {}: ended, {}", number(e->call), agent::end_reason_name(e->reason));
        if (e->status) {
            fmt::format_to(std::back_inserter(line), ", status {}", *e->status);
        }
        return line;
    }
    // Kinds without wording of their own log just their name; the fields in the debug text are
    // left out.
    return std::string(leading_name(event.debug()));
}

// As with agent events, 2 is the lowest level returned, which the admits(2) test in
// log_media_event depends on.
std::uint32_t media_line_level(MediaEventKind kind) noexcept {
    switch (kind) {
        case MediaEventKind::Stalled: return 2;
        case MediaEventKind::Started:
        case MediaEventKind::Resumed:
        case MediaEventKind::Ended: return 3;
        default: return 4;
    }
}

std::string media_line_text(std::uint32_t call_id, const MediaEvent& event) {
    const std::string call = digits_only(fmt::format("{}", call_id));
    const MediaEventKind kind = media_event_kind(event);
    switch (kind) {
        case MediaEventKind::Started: return fmt::format("call {}: media started", call);
        case MediaEventKind::Stalled: return fmt::format("call {}: inbound audio stopped arriving", call);
        case MediaEventKind::Resumed: return fmt::format("call {}: inbound audio resumed", call);
        case MediaEventKind::Ended: {
            // The pointer needs no null test: the kind is the variant's own index, so in this case
            // the event does hold an Ended.
            const call_media::StreamStatistics& s = event.get<MediaEventKinds::Ended>()->statistics;
            return fmt::format("call {}: media ended, {}, sent {}, received {}, lost {}", call,
                               codec_log_name(s.codec), s.packets_sent, s.quality.received, s.quality.lost);
        }
        default: return fmt::format("call {}: {}", call, media_event_kind_name(kind));
    }
}

}  // namespace

// Joins all the digits it finds, dropping what lies between them: "a1b2" gives "12", and a text
// without digits gives an empty string.
std::string digits_only(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c >= '0' && c <= '9') {
            out.push_back(c);
        }
    }
    return out;
}

void log_agent_event(diag::LogSink* sink, const agent::AgentEvent& event, Instant now) {
    // A null sink means there is no logging. Testing the lowest level used here first spares the
    // choice of level and target when no line could be written.
    if (sink == nullptr || !sink->admits(2)) {
        return;
    }
    const LineChoice choice = agent_line_choice(event);
    // The lambda holds the event by reference, so the text has to be built before write returns;
    // poll moves the event out to its caller soon afterwards.
    sink->write(choice.level, choice.target, now, [&] { return agent_line_text(event); });
}

void log_media_event(diag::LogSink* sink, std::uint32_t call_id, const MediaEvent& event, Instant now) {
    if (sink == nullptr || !sink->admits(2)) {
        return;
    }
    sink->write(media_line_level(media_event_kind(event)), "media", now,
                [&] { return media_line_text(call_id, event); });
}

// Splits a decision into a head, naming its kind and the record it belongs to, and a rest with the
// details. Every part of the rest brings its own leading space, so absent parts leave no gap and
// decision_line can join the two without a separator.
std::pair<std::string, std::string> decision_line_parts(const std::optional<std::string>& record_key,
                                                        const diag::DiagnosticEntry& decision) {
    std::string head(diag::decision_kind_name(decision.kind));
    if (record_key) {
        head += " call-id ";
        head += *record_key;
    } else {
        // No key means the recorder's general record, which write_decision_lines passes with an
        // empty optional.
        head += " endpoint";
    }
    std::string rest;
    // The inserter refers to the string itself and not to a position in it, so appends through it
    // and direct appends to rest can be mixed.
    auto out = std::back_inserter(rest);
    if (decision.message) {
        rest += decision.message->outgoing ? " out " : " in ";
        if (const auto* status = std::get_if<std::uint16_t>(&decision.message->subject)) {
            fmt::format_to(out, "{}", *status);
        } else {
            // The subject is taken as a string once it is known not to be a status number;
            // std::get would throw if it held a third type.
            rest += std::get<std::string>(decision.message->subject);
        }
        fmt::format_to(out, " {} bytes", decision.message->bytes);
    }
    if (decision.address) {
        rest.push_back(' ');
        rest += decision.address->to_string();
    }
    if (decision.protocol) {
        rest.push_back(' ');
        rest += transport::protocol_name(*decision.protocol);
    }
    if (decision.size_limit) {
        fmt::format_to(out, " size {} limit {}", decision.size_limit->size, decision.size_limit->limit);
    }
    return {std::move(head), std::move(rest)};
}

std::string decision_line(const std::optional<std::string>& record_key, const diag::DiagnosticEntry& decision) {
    auto [head, rest] = decision_line_parts(record_key, decision);
    return head + rest;
}

std::string sdes_warning_line(std::uint32_t call_id) {
    return fmt::format(
        "call {}: its SDES keys travel in signalling that is not encrypted, readable on every hop that carries it "
        "(RFC 4568 8.3)",
        call_id);
}

std::string recording_sdes_line(std::uint32_t recording_id, std::uint32_t call_id) {
    return fmt::format(
        "recording {} of call {}: its SDES keys travel in signalling that is not encrypted, readable on every hop "
        "that carries it (RFC 4568 8.3)",
        recording_id, call_id);
}

// An empty error means the re-offer is under way; otherwise the line says that it did not go and
// ends with the error's message.
std::string forked_sdes_lines(const std::optional<CallMediaError>& error, std::uint32_t call_id) {
    if (!error) {
        return fmt::format("call {}: its INVITE forked; offering the branch that answered a key of its own (RFC 4568 7.3)",
                           call_id);
    }
    return fmt::format("call {}: its INVITE forked, and the re-offer with a key of its own did not go: {}", call_id,
                       error->message());
}

}  // namespace brenvo::engine
