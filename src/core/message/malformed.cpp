/*
 * Builds an answer to a request the parser refused, and works out where to send it.
 * answer_for_malformed drives the work: salvage_for_reply rescans the raw bytes for the few
 * headers a response needs, malformed_answer_status turns the parse error into a status and
 * reason, write_answer produces the response, and via_reply_target picks the destination from the
 * top Via. If the salvage, the checks on method and Via, or the writing fails, no answer is given.
 */
#include "core/message/malformed.h"

#include <fmt/core.h>

#include "base/ascii.h"
#include "core/message/address.h"
#include "core/message/grammar_text.h"
#include "core/message/response.h"

namespace brenvo::message {
namespace {

using Tag = HeaderName::Tag;

// Used when the Via names no port; 5060 is the standard SIP port.
constexpr std::uint16_t kDefaultSipPort = 5060;

bool keeps_for_reply(Tag tag) noexcept {
    return tag == Tag::Via || tag == Tag::From || tag == Tag::To || tag == Tag::CallId || tag == Tag::CSeq;
}

// A CR that does not start a CRLF.
bool has_bare_cr(std::string_view text) noexcept {
    // A CR as the last byte counts as bare too. The CRLF inside a folded header passes.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n')) return true;
    }
    return false;
}

// The name of an over-long header, read where the parser saw it; only a
// plain short name is repeated back to the sender.
std::string_view too_long_name(ByteView bytes, std::uint32_t at) noexcept {
    // The result borrows from `bytes` or is a literal. The accepted characters are narrower than
    // header::is_token, which also takes % and `, and an unsuitable name becomes the word "Header"
    // so that odd bytes stay out of the reason phrase.
    const std::string_view text = as_text(bytes);
    if (at >= text.size()) return "Header";
    std::string_view name = text.substr(at);
    name = name.substr(0, name.find_first_of(": \t"));
    if (name.empty() || name.size() > 64) return "Header";
    for (char c : name) {
        if (!ascii::is_alnum(c) && std::string_view("!'*+-._~").find(c) == std::string_view::npos) return "Header";
    }
    return name;
}

std::optional<IpAddress> ip_literal(std::string_view text) {
    // IPv6 literals may stand in brackets, so "[::1]" is parsed as "::1".
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    return IpAddress::parse(text);
}

// On transports other than datagram the source stands. For datagrams, maddr is tried first, then
// rport, then the source IP with the Via port. With source port 40000, a Via without port, maddr
// or rport gives port 5060 on the source IP; adding rport gives 40000. `given` may be null, and
// then the top Via is read from the message; if that is missing or unreadable, the source stands.
SocketAddress reply_address(const RawMessage& message, const SocketAddress& source, std::uint8_t transport_kind,
                            const header::Via* given) {
    if (transport_kind != kDatagramTransport) return source;
    // Declared out here because `via` may point into it until the function returns.
    std::optional<header::Via> parsed;
    const header::Via* via = given;
    if (via == nullptr) {
        HeaderElements vias(message, Tag::Via);
        const auto top = next_header_element(vias);
        if (!top) return source;
        auto read = header::parse_via(*top);
        if (!read) return source;
        parsed = std::move(*read);
        via = &*parsed;
    }
    const std::uint16_t port = via->port.value_or(kDefaultSipPort);
    if (const auto maddr = header::via_maddr(*via)) {
        // A name is not looked up here: without a literal the source stands.
        if (const auto ip = ip_literal(maddr->view())) return SocketAddress(*ip, port);
        return source;
    }
    if (const auto rport = header::via_rport(*via); rport && rport->kind != header::ViaRport::Kind::Absent) {
        return source;
    }
    return SocketAddress(source.ip(), port, source.scope_id());
}

// The response the parser-refused request gets: its Via lines, then the first
// From, To (tagged), Call-ID and CSeq, written and parsed back. Only Via is
// required: whatever else did not survive the salvage is simply absent.
Result<RawMessage, BuildError> write_answer(const RawMessage& request, StatusCode status, std::string_view reason,
                                            std::string_view to_tag, const SocketAddress& source) {
    auto response = builder::response_headers_from_request(request, status, source);
    builder::response_set_to_tag(response, to_tag);
    response.reason_phrase = reason;
    return builder::write_response(std::move(response));
}

}  // namespace

// The size tests keep an out-of-range span from being read. An all-blank span ends with start
// equal to end, at the old end.
std::pair<std::uint32_t, std::uint32_t> trim_span(ByteView bytes, std::uint32_t start, std::uint32_t end) noexcept {
    while (start < end && start < bytes.size() && grammar::is_wsp(static_cast<char>(bytes[start]))) ++start;
    while (end > start && end <= bytes.size() && grammar::is_wsp(static_cast<char>(bytes[end - 1]))) --end;
    return {start, end};
}

// Makes a reduced message holding just the Via, From, To, Call-ID and CSeq lines, in their
// received order. `spans` is emptied first and may hold a partial list when the result is none.
// Lines that cannot be read as a header are skipped, but a bad start line or a Via with a bare CR
// ends the attempt.
std::optional<RawMessage> salvage_for_reply(ByteView bytes, std::vector<HeaderSpan>& spans, std::uint16_t max_headers) {
    spans.clear();
    const std::string_view text = as_text(bytes);
    // Header spans store 32-bit offsets, so a longer text could not be described.
    if (text.size() > UINT32_MAX) return std::nullopt;
    // [start, content end) of the physical line at `at`; `next` is past its LF.
    struct Line {
        std::size_t start, end, next;
    };
    const auto line_at = [&](std::size_t at) -> std::optional<Line> {
        if (at >= text.size()) return std::nullopt;
        const std::size_t lf = text.find('\n', at);
        if (lf == std::string_view::npos) return Line{at, text.size(), text.size()};
        // The `lf > at` test keeps an empty line from looking at the byte before its own start.
        const std::size_t end = lf > at && text[lf - 1] == '\r' ? lf - 1 : lf;
        return Line{at, end, lf + 1};
    };

    const std::size_t first_lf = text.find('\n');
    // Past this point the text is not empty, so line_at(0) has a value to dereference.
    if (first_lf == std::string_view::npos) return std::nullopt;
    const auto start_line = *line_at(0);
    if (text.substr(0, start_line.end).find('\r') != std::string_view::npos) return std::nullopt;
    const auto kind = parse_start_line(bytes, 0, static_cast<std::uint32_t>(start_line.end));
    // A status line is refused here, so a malformed response is not answered with another
    // response.
    if (!kind || !std::holds_alternative<RequestStart>(*kind)) return std::nullopt;

    std::size_t at = start_line.next;
    while (auto first = line_at(at)) {
        if (first->end == first->start) {  // the empty line
            at = first->next;
            break;
        }
        // The line with its continuation lines.
        std::size_t end = first->end;
        std::size_t next = first->next;
        while (auto more = line_at(next)) {
            // A line starting with a space or tab continues the header, even if it holds nothing
            // else; a truly empty line ends the header section and is left for the outer loop.
            if (more->end == more->start || (text[more->start] != ' ' && text[more->start] != '\t')) break;
            end = more->end;
            next = more->next;
        }
        at = next;
        const std::string_view whole = text.substr(first->start, end - first->start);
        const std::size_t colon = whole.find(':');
        if (colon == std::string_view::npos) continue;
        // Blanks before the colon are dropped, so "Via : x" is still classified as Via.
        std::size_t name_end = first->start + colon;
        while (name_end > first->start && (text[name_end - 1] == ' ' || text[name_end - 1] == '\t')) --name_end;
        const auto name = header::classify_name(text.substr(first->start, name_end - first->start));
        if (!name || !keeps_for_reply(name->tag)) continue;
        if (has_bare_cr(whole)) {
            // The Via lines form the response's return path, so losing one would misroute it;
            // another damaged header is just left out.
            if (name->tag == Tag::Via) return std::nullopt;
            continue;
        }
        // Counts kept headers only, so a request refused for too many headers can still be
        // answered when these few fit the limit.
        if (spans.size() >= max_headers) return std::nullopt;
        const auto [value_start, value_end] = trim_span(bytes, static_cast<std::uint32_t>(first->start + colon + 1),
                                                        static_cast<std::uint32_t>(end));
        spans.push_back({static_cast<std::uint32_t>(first->start), static_cast<std::uint32_t>(name_end), value_start,
                         value_end});
    }
    const auto past = static_cast<std::uint32_t>(std::min(at, text.size()));
    return RawMessage(bytes, spans, past, past, *kind);
}

// `bytes` is read just for an over-long header, to name it: a Subject over a limit of 8192 gives
// "Subject Too Long (limit 8192 bytes)". Only an oversized message gets 513; the rest get 400.
MalformedAnswer malformed_answer_status(ByteView bytes, const ParseError& error) {
    using Kind = ParseError::Kind;
    switch (error.kind) {
        case Kind::Empty: return {{400}, "Empty Message"};
        case Kind::BadStartLine: return {{400}, "Malformed Request Line"};
        case Kind::BadHeaderLine: return {{400}, "Malformed Header Line"};
        case Kind::UnterminatedHeaders: return {{400}, "Headers Not Terminated"};
        case Kind::BodyTruncated: return {{400}, "Content-Length Exceeds Message"};
        case Kind::ConflictingContentLength: return {{400}, "Conflicting Content-Length"};
        case Kind::HeaderValueTooLong:
            return {{400}, fmt::format("{} Too Long (limit {} bytes)", too_long_name(bytes, error.at), error.limit)};
        case Kind::TooManyHeaders: return {{400}, fmt::format("Too Many Header Fields (limit {})", error.limit)};
        case Kind::MessageTooLarge: return {{513}, fmt::format("Message Too Large (limit {} bytes)", error.limit)};
        case Kind::MissingContentLength: return {{400}, "Missing Content-Length"};
    }
    return {{400}, "Bad Request"};
}

// `source` is both input and output: it comes in as the address the message arrived from and is
// overwritten with the reply address. A null `top_via` makes the message's own top Via be parsed.
ReplyTarget via_reply_target(const RawMessage& message, TransportId transport, SocketAddress& source,
                             const SocketAddress& local, std::uint8_t transport_kind, const header::Via* top_via) {
    source = reply_address(message, source, transport_kind, top_via);
    return ReplyTarget{source, local, transport, transport_kind};
}

std::optional<MalformedReply> answer_for_malformed(ByteView bytes, const ParseError& error, const ParseLimits& limits,
                                                   std::string_view to_tag, TransportId transport,
                                                   const SocketAddress& source, const SocketAddress& local,
                                                   std::uint8_t transport_kind) {
    std::vector<HeaderSpan> spans;
    const auto request = salvage_for_reply(bytes, spans, limits.max_headers);
    if (!request) return std::nullopt;
    const auto method = request->method();
    // SIP sends no response to an ACK, however broken it is.
    if (!method || method->tag == Method::Tag::Ack) return std::nullopt;
    HeaderCursor cursor;
    const auto top_line = find_header(*request, cursor, Tag::Via);
    if (!top_line || top_line->value.size() > limits.max_header_value_bytes) return std::nullopt;
    HeaderElements vias(*request, Tag::Via);
    const auto top = next_header_element(vias);
    // reply_address would quietly fall back to the source on an unreadable Via, so the top one is
    // checked first and the answer dropped instead.
    if (!top || !header::parse_via(*top)) return std::nullopt;

    const auto answer = malformed_answer_status(bytes, error);
    auto response = write_answer(*request, answer.status, answer.reason, to_tag, source);
    if (!response) return std::nullopt;
    // A copy, because via_reply_target overwrites its argument. The response above was written
    // with the real source address, which may differ from where it is sent.
    SocketAddress remote = source;
    ReplyTarget target = via_reply_target(*request, transport, remote, local, transport_kind);
    return MalformedReply{std::move(*response), target};
}

}  // namespace brenvo::message
