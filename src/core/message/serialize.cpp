#include "core/message/serialize.h"

#include <array>
#include <charconv>
#include <limits>

#include "base/ascii.h"
#include "base/thread_local.h"
#include "core/message/line_scan.h"
#include "core/message/parser.h"

namespace brenvo::builder {
namespace {

using Tag = HeaderName::Tag;

constexpr const char* kNoCrLf = "a header value cannot hold CR or LF";
constexpr std::size_t kInitialCapacity = 512;

// Written first, in this order; every other header follows in list order.
constexpr std::array<Tag, 9> kLeading = {Tag::Via, Tag::Route,  Tag::RecordRoute, Tag::MaxForwards, Tag::From,
                                         Tag::To,  Tag::CallId, Tag::CSeq,        Tag::Contact};

bool is_leading(Tag tag) noexcept {
    for (Tag t : kLeading) {
        if (t == tag) return true;
    }
    return false;
}

bool has_cr_or_lf(std::string_view text) noexcept { return message::find_cr_or_lf(text) != std::string_view::npos; }

// The parser's span list, kept per thread so parsing back does not allocate one
// per message; the writer notes its own lines in it too.
struct ReparseScratch {
    std::vector<message::HeaderSpan> spans;
};

// The value offsets of a written line need no check against the value limit:
// no value is longer than the whole message may be.
static_assert(message::kBuiltParseLimits.max_header_value_bytes >= message::kBuiltParseLimits.max_message_bytes);

// Where the writer put each header line, noted as it writes, so that a message
// it wrote can be read without parsing it back. `plain` stays true while every
// line is one the parser reads exactly as noted: a name that is a token other
// than Content-Length, then ": ", then a value free of CR and LF. Anything else
// goes through reparse_built, whose verdict the caller gets.
struct Layout {
    std::vector<message::HeaderSpan>& spans;
    bool plain = true;
};

constexpr bool is_lws(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The line at `line_start` has its name of `name_size` bytes, a colon, and a
// value up to the end of `out` (its CRLF not yet written). The value is
// trimmed as the parser trims it.
void note_line(const std::string& out, std::size_t line_start, std::size_t name_size, Layout& layout) {
    const std::size_t name_end = line_start + name_size;
    std::size_t value_start = name_end + 1;
    std::size_t value_end = out.size();
    while (value_start < value_end && is_lws(out[value_start])) ++value_start;
    while (value_end > value_start && is_lws(out[value_end - 1])) --value_end;
    // Offsets past 32 bits are never used: such a message goes through the parser.
    layout.spans.push_back(message::HeaderSpan{static_cast<std::uint32_t>(line_start),
                                               static_cast<std::uint32_t>(name_end),
                                               static_cast<std::uint32_t>(value_start),
                                               static_cast<std::uint32_t>(value_end)});
}

bool reads_as_noted(const HeaderName& name) noexcept {
    if (!name.is_extension()) return name.tag != Tag::ContentLength;
    return !name.extension.empty() && message::header::is_token(name.extension) &&
           !message::is_content_length_name(name.extension);
}

Result<void, BuildError> write_line(std::string& out, const OutgoingHeader& header, Layout* layout) {
    if (const auto* tagged = std::get_if<TextWithTagValue>(&header.value)) {
        if (tagged->tag.empty() || !message::header::is_token(tagged->tag)) {
            return fail(BuildError::illegal_value("a tag is a token"));
        }
    }
    const std::size_t line_start = out.size();
    const std::string_view name = header.name.text();
    out.append(name);
    out.append(": ");
    if (const auto* text = std::get_if<TextValue>(&header.value)) {
        if (auto r = write_header_value(out, text->text.view()); !r) return r;
    } else if (const auto* number = std::get_if<NumberValue>(&header.value)) {
        ascii::append_decimal(out, number->value);
    } else if (const auto* cseq = std::get_if<CSeqValue>(&header.value)) {
        ascii::append_decimal(out, cseq->number);
        out.push_back(' ');
        out.append(cseq->method.text());
    } else {
        const auto& tagged = std::get<TextWithTagValue>(header.value);
        if (auto r = write_header_value(out, tagged.text.view()); !r) return r;
        out.append(";tag=");
        out.append(tagged.tag);
    }
    if (layout != nullptr) {
        if (reads_as_noted(header.name)) {
            note_line(out, line_start, name.size(), *layout);
        } else {
            layout->plain = false;
        }
    }
    out.append("\r\n");
    return {};
}

// Header section, Content-Type, Content-Length, empty line and body; the
// offset where the body starts.
Result<std::size_t, BuildError> write_section(std::string& out, std::span<const OutgoingHeader> headers,
                                              std::optional<std::string_view> content_type,
                                              std::optional<ByteView> body, Layout* layout) {
    for (Tag tag : kLeading) {
        for (const auto& h : headers) {
            if (h.name.tag != tag) continue;
            if (auto r = write_line(out, h, layout); !r) return fail(r.error());
        }
    }
    for (const auto& h : headers) {
        if (is_leading(h.name.tag)) continue;
        if (auto r = write_line(out, h, layout); !r) return fail(r.error());
    }
    if (content_type) {
        if (auto r = write_line(out, OutgoingHeader::text(Tag::ContentType, *content_type), layout); !r) {
            return fail(r.error());
        }
    }
    const std::size_t length = body ? body->size() : 0;
    if (length > std::numeric_limits<std::uint32_t>::max()) {
        return fail(BuildError::illegal_value("body does not fit in 32 bits"));
    }
    constexpr std::string_view kLength = "Content-Length";
    const std::size_t line_start = out.size();
    out.append(kLength);
    out.append(": ");
    ascii::append_decimal(out, length);
    if (layout != nullptr) note_line(out, line_start, kLength.size(), *layout);
    out.append("\r\n\r\n");
    const std::size_t body_start = out.size();
    if (body) out.append(as_text(*body));
    return body_start;
}

// The message the writer just put in `out`, read from the offsets it noted:
// the same view parse_with_limits gives of those bytes with the built limits.
// The start line ends at `start_line_end`, where the writer put its CRLF.
Result<RawMessage, BuildError> written_message(const std::string& out, std::size_t start_line_end,
                                               std::size_t body_start, const Layout& layout) {
    constexpr message::ParseLimits limits = message::kBuiltParseLimits;
    if (!layout.plain || out.size() > limits.max_message_bytes || layout.spans.size() > limits.max_headers) {
        return reparse_built(out);
    }
    // The parser's start line runs to the first CR or LF; a method or phrase
    // holding one, or a line parse_start_line refuses, is the parser's to judge.
    if (message::find_cr_or_lf(out) != start_line_end) return reparse_built(out);
    const ByteView bytes = as_bytes(out);
    const auto kind = message::parse_start_line(bytes, 0, static_cast<std::uint32_t>(start_line_end));
    if (!kind) return reparse_built(out);
    return to_shared(RawMessage(bytes, std::span<const message::HeaderSpan>(layout.spans),
                                static_cast<std::uint32_t>(body_start), static_cast<std::uint32_t>(out.size()),
                                *kind));
}

// The writers' span list: the thread's scratch, or a fresh one during teardown.
template <typename Write>
Result<RawMessage, BuildError> write_with_layout(Write write) {
    std::vector<message::HeaderSpan> fallback;
    auto* scratch = TeardownSafeThreadLocal<ReparseScratch>::get();
    auto& spans = scratch ? scratch->spans : fallback;
    spans.clear();
    Layout layout{spans, true};
    std::string out;
    out.reserve(kInitialCapacity);
    return write(out, layout);
}

Result<void, BuildError> write_request_line(const OutgoingRequest& request, std::string& out) {
    for (Tag tag : {Tag::Via, Tag::MaxForwards, Tag::From, Tag::To, Tag::CallId, Tag::CSeq}) {
        if (auto r = require_header(request.headers, tag); !r) return r;
    }
    const std::string_view uri = request.request_uri;
    if (uri.empty()) return fail(BuildError::missing_field("Request-URI"));
    if (has_cr_or_lf(uri)) return fail(BuildError::illegal_value(kNoCrLf));
    if (uri.find_first_of(" \t") != std::string_view::npos) {
        return fail(BuildError::illegal_value("the Request-URI holds whitespace"));
    }
    out.append(request.method.text());
    out.push_back(' ');
    out.append(uri);
    out.append(" SIP/2.0\r\n");
    return {};
}

Result<void, BuildError> write_status_line(const OutgoingResponse& response, std::string& out) {
    if (auto r = require_header(response.headers, Tag::Via); !r) return r;
    std::string_view phrase;
    if (response.reason_phrase) {
        if (has_cr_or_lf(*response.reason_phrase)) return fail(BuildError::illegal_value(kNoCrLf));
        phrase = *response.reason_phrase;
    } else {
        phrase = message::default_reason_phrase(response.status).value_or(std::string_view());
    }
    out.append("SIP/2.0 ");
    ascii::append_decimal(out, response.status.value);
    out.push_back(' ');
    out.append(phrase);
    out.append("\r\n");
    return {};
}

}  // namespace

bool is_owned_name(Tag tag) noexcept {
    switch (tag) {
        case Tag::CallId:
        case Tag::Contact:
        case Tag::ContentLength:
        case Tag::ContentType:
        case Tag::CSeq:
        case Tag::From:
        case Tag::MaxForwards:
        case Tag::RecordRoute:
        case Tag::Route:
        case Tag::To:
        case Tag::Via: return true;
        case Tag::Accept:
        case Tag::AcceptContact:
        case Tag::Allow:
        case Tag::AllowEvents:
        case Tag::Authorization:
        case Tag::ContentEncoding:
        case Tag::Date:
        case Tag::Event:
        case Tag::Expires:
        case Tag::Identity:
        case Tag::MinExpires:
        case Tag::MinSe:
        case Tag::ProxyAuthenticate:
        case Tag::ProxyAuthorization:
        case Tag::ProxyRequire:
        case Tag::RAck:
        case Tag::ReferTo:
        case Tag::ReferredBy:
        case Tag::RejectContact:
        case Tag::Replaces:
        case Tag::RequestDisposition:
        case Tag::Require:
        case Tag::RetryAfter:
        case Tag::RSeq:
        case Tag::SessionExpires:
        case Tag::Subject:
        case Tag::SubscriptionState:
        case Tag::Supported:
        case Tag::Unsupported:
        case Tag::UserAgent:
        case Tag::Warning:
        case Tag::WwwAuthenticate:
        case Tag::Extension: return false;
    }
    return false;
}

Result<void, BuildError> write_header_value(std::string& out, std::string_view value) {
    const auto is_blank = [](char c) { return c == ' ' || c == '\t'; };
    std::size_t i = 0;
    while (i < value.size()) {
        // Copy the run up to the next CR or LF in one go.
        const std::size_t stop = message::find_cr_or_lf(value, i);
        if (stop == std::string_view::npos) {
            out.append(value.substr(i));
            return {};
        }
        out.append(value.substr(i, stop - i));
        std::size_t after = stop + 1;
        if (value[stop] == '\r') {
            if (after >= value.size() || value[after] != '\n') return fail(BuildError::illegal_value(kNoCrLf));
            ++after;
        }
        if (after >= value.size() || !is_blank(value[after])) return fail(BuildError::illegal_value(kNoCrLf));
        while (after < value.size() && is_blank(value[after])) ++after;
        out.push_back(' ');
        i = after;
    }
    return {};
}

Result<void, BuildError> write_header_line(std::string& out, const OutgoingHeader& header) {
    return write_line(out, header, nullptr);
}

Result<void, BuildError> write_headers_and_body(std::string& out, std::span<const OutgoingHeader> headers,
                                                std::optional<std::string_view> content_type,
                                                std::optional<ByteView> body) {
    if (auto r = write_section(out, headers, content_type, body, nullptr); !r) return fail(r.error());
    return {};
}

Result<RawMessage, BuildError> reparse_built(std::string_view bytes) {
    std::vector<message::HeaderSpan> fallback;
    auto* scratch = TeardownSafeThreadLocal<ReparseScratch>::get();
    auto& spans = scratch ? scratch->spans : fallback;
    const auto parsed = message::parse_with_limits(as_bytes(bytes), spans, true, message::kBuiltParseLimits);
    if (!parsed) return fail(BuildError::not_well_formed(parsed.error()));
    return to_shared(*parsed);
}

Result<void, BuildError> serialize_request(const OutgoingRequest& request, std::string& out) {
    out.clear();
    if (auto r = write_request_line(request, out); !r) return r;
    return write_headers_and_body(out, request.headers, request.content_type, request.body);
}

Result<void, BuildError> serialize_response(const OutgoingResponse& response, std::string& out) {
    out.clear();
    if (auto r = write_status_line(response, out); !r) return r;
    return write_headers_and_body(out, response.headers, response.content_type, response.body);
}

namespace {

// A request or a response written with its view: the start line by `start_line`,
// then the headers and body, the view made from the offsets noted while writing.
template <typename Message, typename StartLine>
Result<RawMessage, BuildError> write_message(const Message& message, StartLine start_line) {
    return write_with_layout([&](std::string& out, Layout& layout) -> Result<RawMessage, BuildError> {
        if (auto r = start_line(message, out); !r) return fail(r.error());
        const std::size_t start_line_end = out.size() - 2;
        auto body_start = write_section(out, message.headers, message.content_type, message.body, &layout);
        if (!body_start) return fail(body_start.error());
        return written_message(out, start_line_end, *body_start, layout);
    });
}

}  // namespace

Result<RawMessage, BuildError> write_request(OutgoingRequest request) {
    return write_message(request, [](const OutgoingRequest& m, std::string& out) { return write_request_line(m, out); });
}

Result<RawMessage, BuildError> write_response(OutgoingResponse response) {
    return write_message(response, [](const OutgoingResponse& m, std::string& out) { return write_status_line(m, out); });
}

Result<RawMessage, BuildError> build_response(OutgoingResponse response) {
    for (Tag tag : {Tag::Via, Tag::From, Tag::To, Tag::CallId, Tag::CSeq}) {
        if (auto r = require_header(response.headers, tag); !r) return fail(r.error());
    }
    return write_response(std::move(response));
}

Result<OutgoingHeader, BuildError> check_given_header(std::string_view name, std::string_view value) {
    const auto classified = message::header::classify_name(name);
    if (!classified) return fail(BuildError::illegal_value("a header field name is a token"));
    if (is_owned_name(classified->tag)) {
        // Canonical texts are literals, so the pointer outlives the error.
        return fail(BuildError::owned_field(message::header::canonical_text(classified->tag).data()));
    }
    return OutgoingHeader::text(*classified, value);
}

Result<void, BuildError> append_given_headers(OutgoingRequest& request, std::span<const ExtraHeader> given,
                                              bool skip_supported, std::span<const HeaderName> excluded) {
    for (const auto& pair : given) {
        auto header = check_given_header(pair.name, pair.value);
        if (!header) return fail(header.error());
        if (skip_supported && header->name.tag == Tag::Supported) continue;
        bool skip = false;
        for (const auto& name : excluded) {
            if (message::header::name_eq(header->name, name)) {
                skip = true;
                break;
            }
        }
        if (!skip) request.headers.push_back(std::move(*header));
    }
    return {};
}

Result<void, BuildError> require_header(std::span<const OutgoingHeader> headers, const HeaderName& name) {
    for (const auto& h : headers) {
        if (message::header::name_eq(h.name, name)) return {};
    }
    // Error texts are static; an extension name cannot be carried, so it is
    // named generically (no caller requires one today).
    return fail(BuildError::missing_field(name.is_extension() ? "extension header"
                                                              : message::header::canonical_text(name.tag).data()));
}

}  // namespace brenvo::builder
