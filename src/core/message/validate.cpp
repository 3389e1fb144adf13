#include "core/message/validate.h"

#include <fmt/core.h>

#include "core/message/header_grammar.h"
#include "core/message/uri.h"

namespace brenvo::message {
namespace {

using Tag = HeaderName::Tag;

InvalidField invalid(FieldError error, Tag tag) { return {error, header::canonical_text(tag)}; }
InvalidField invalid_uri(const char* why) { return {FieldError::malformed(why), "Request-URI"}; }

// The value of the only line of that name: Missing without one, UnexpectedRepeat
// with a second (whose value is not read).
Result<std::string_view, FieldError> single_value(const RawMessage& m, Tag tag) {
    HeaderCursor cursor;
    const auto first = find_header(m, cursor, tag);
    if (!first) return fail(FieldError::missing());
    if (find_header(m, cursor, tag)) return fail(FieldError::repeated());
    return first->value;
}

// A From or To: one line, a name-addr, and a token tag when there is one.
Result<void, FieldError> check_party(const RawMessage& m, Tag tag) {
    const auto value = single_value(m, tag);
    if (!value) return fail(value.error());
    const auto na = header::parse_name_addr(*value);
    if (!na) return fail(na.error());
    const auto tagged = header::check_tag(*na);
    if (!tagged) return fail(tagged.error());
    return {};
}

// Every element of every line of the name reads as a bracketed route entry.
Result<void, FieldError> check_routes(const RawMessage& m, Tag tag) {
    HeaderElements walk(m, tag);
    while (auto element = next_header_element(walk)) {
        const auto entry = header::parse_route_entry(*element);
        if (!entry) return fail(entry.error());
    }
    return {};
}

// Every line of the name reads as a challenge (a value holds commas of its own).
Result<void, FieldError> check_challenges(const RawMessage& m, Tag tag) {
    HeaderCursor cursor;
    while (auto line = find_header(m, cursor, tag)) {
        const auto c = header::parse_challenge(line->value);
        if (!c) return fail(c.error());
    }
    return {};
}

Result<void, FieldError> check_contacts(const RawMessage& m) {
    HeaderElements walk(m, Tag::Contact);
    std::size_t count = 0;
    bool star = false;
    while (auto element = next_header_element(walk)) {
        ++count;
        if (header::trim_lws(*element) == "*") star = true;
    }
    if (star && count > 1) return fail(FieldError::malformed("Contact: * is the whole field or nothing"));
    if (star) return {};
    HeaderElements again(m, Tag::Contact);
    while (auto na = next_name_addr(again)) {
        if (!*na) return fail(na->error());
    }
    return {};
}

// Optional single-valued headers with their typed reading.
template <typename Read>
Result<void, FieldError> check_optional(const RawMessage& m, Tag tag, Read read) {
    HeaderCursor cursor;
    if (!find_header(m, cursor, tag)) return {};
    const auto value = single_value(m, tag);
    if (!value) return fail(value.error());
    const auto r = read(*value);
    if (!r) return fail(r.error());
    return {};
}

Result<void, InvalidField> check_request_uri(const RawMessage& m) {
    const auto uri = uri::parse_view_bytes(as_bytes(m.request_uri_text()));
    if (!uri) return fail(invalid_uri("URI"));
    if (const auto* sip = uri->sip(); sip != nullptr && !sip->headers.empty()) {
        return fail(invalid_uri("a Request-URI carries no headers"));
    }
    return {};
}

}  // namespace

std::string to_string(const InvalidField& f) { return fmt::format("{}: {}", f.field, to_string(f.error)); }

Result<void, InvalidField> validate_request(const RawMessage& request) {
    if (auto r = check_request_uri(request); !r) return r;

    {
        HeaderElements vias(request, Tag::Via);
        bool any = false;
        while (auto element = next_header_element(vias)) {
            any = true;
            const auto via = header::parse_via(*element);
            if (!via) return fail(invalid(via.error(), Tag::Via));
        }
        if (!any) return fail(invalid(FieldError::missing(), Tag::Via));
    }

    if (const auto id = single_value(request, Tag::CallId); !id) return fail(invalid(id.error(), Tag::CallId));
    {
        const auto value = single_value(request, Tag::CSeq);
        if (!value) return fail(invalid(value.error(), Tag::CSeq));
        const auto cseq = header::parse_cseq(*value);
        if (!cseq) return fail(invalid(cseq.error(), Tag::CSeq));
        const auto method = request.method();
        if (!method || !method_eq(*method, cseq->method)) {
            return fail(invalid(FieldError::malformed("CSeq names a different method than the start line"), Tag::CSeq));
        }
    }
    for (Tag tag : {Tag::From, Tag::To}) {
        if (auto r = check_party(request, tag); !r) return fail(invalid(r.error(), tag));
    }
    if (auto r = check_contacts(request); !r) return fail(invalid(r.error(), Tag::Contact));
    for (Tag tag : {Tag::Route, Tag::RecordRoute}) {
        if (auto r = check_routes(request, tag); !r) return fail(invalid(r.error(), tag));
    }
    for (Tag tag : {Tag::WwwAuthenticate, Tag::ProxyAuthenticate, Tag::Authorization, Tag::ProxyAuthorization}) {
        if (auto r = check_challenges(request, tag); !r) return fail(invalid(r.error(), tag));
    }
    for (Tag tag : {Tag::MaxForwards, Tag::Expires, Tag::ContentLength}) {
        if (auto r = check_optional(request, tag, header::parse_digits); !r) return fail(invalid(r.error(), tag));
    }
    if (auto r = check_optional(request, Tag::ContentType, header::parse_media_type); !r) {
        return fail(invalid(r.error(), Tag::ContentType));
    }
    if (auto r = check_optional(request, Tag::Date, header::parse_date); !r) return fail(invalid(r.error(), Tag::Date));
    return {};
}

std::optional<Result<header::NameAddr, FieldError>> next_name_addr(HeaderElements& elements) {
    const auto element = next_header_element(elements);
    if (!element) return std::nullopt;
    return header::parse_name_addr(*element);
}

Result<std::string, FieldError> header::via_branch_for_match(const Via& via) {
    const auto branch = via_branch(via);
    if (!branch) return fail(FieldError::malformed("Via has no branch to match on"));
    return branch->into_string();
}

Result<MethodAndBranch, FieldError> request_method_and_branch(const RawMessage& message) {
    if (!message.is_request()) return fail(FieldError::malformed("not a request"));
    const auto method = message.method();
    if (!method) return fail(FieldError::malformed("not a request"));
    HeaderElements vias(message, Tag::Via);
    const auto top = next_header_element(vias);
    if (!top) return fail(FieldError::missing());
    const auto via = header::parse_via(*top);
    if (!via) return fail(via.error());
    auto branch = header::via_branch_for_match(*via);
    if (!branch) return fail(branch.error());
    return MethodAndBranch{std::move(*branch), std::string(method->text())};
}

}  // namespace brenvo::message
