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
// per message.
struct ReparseScratch {
    std::vector<message::HeaderSpan> spans;
};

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
    if (const auto* tagged = std::get_if<TextWithTagValue>(&header.value)) {
        if (tagged->tag.empty() || !message::header::is_token(tagged->tag)) {
            return fail(BuildError::illegal_value("a tag is a token"));
        }
    }
    out.append(header.name.text());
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
    out.append("\r\n");
    return {};
}

Result<void, BuildError> write_headers_and_body(std::string& out, std::span<const OutgoingHeader> headers,
                                                std::optional<std::string_view> content_type,
                                                std::optional<ByteView> body) {
    for (Tag tag : kLeading) {
        for (const auto& h : headers) {
            if (h.name.tag != tag) continue;
            if (auto r = write_header_line(out, h); !r) return r;
        }
    }
    for (const auto& h : headers) {
        if (is_leading(h.name.tag)) continue;
        if (auto r = write_header_line(out, h); !r) return r;
    }
    if (content_type) {
        if (auto r = write_header_line(out, OutgoingHeader::text(Tag::ContentType, *content_type)); !r) return r;
    }
    const std::size_t length = body ? body->size() : 0;
    if (length > std::numeric_limits<std::uint32_t>::max()) {
        return fail(BuildError::illegal_value("body does not fit in 32 bits"));
    }
    out.append("Content-Length: ");
    ascii::append_decimal(out, length);
    out.append("\r\n\r\n");
    if (body) out.append(as_text(*body));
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

Result<RawMessage, BuildError> write_request(OutgoingRequest request) {
    std::string out;
    out.reserve(kInitialCapacity);
    if (auto r = serialize_request(request, out); !r) return fail(r.error());
    return reparse_built(out);
}

Result<RawMessage, BuildError> write_response(OutgoingResponse response) {
    std::string out;
    out.reserve(kInitialCapacity);
    if (auto r = serialize_response(response, out); !r) return fail(r.error());
    return reparse_built(out);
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
