#include "core/message/validate.h"

#include <utility>

#include <fmt/core.h>

#include "core/message/header_grammar.h"
#include "core/message/typed.h"
#include "core/message/uri.h"

namespace brenvo::message {
namespace {

using Tag = HeaderName::Tag;

InvalidField invalid(FieldError error, Tag tag) { return {error, header::canonical_text(tag)}; }
InvalidField invalid_uri(const char* why) { return {FieldError::malformed(why), "Request-URI"}; }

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
    auto field = contacts(m);
    if (!field) return fail(field.error());
    auto* walk = std::get_if<HeaderElements>(&*field);
    if (walk == nullptr) return {};  // the lone *
    while (auto na = next_name_addr(*walk)) {
        if (!*na) return fail(na->error());
    }
    return {};
}

// An optional single-valued header: its absence (the getter's Missing, which no
// grammar gives) is no failure.
template <auto read>
Result<void, FieldError> check_optional(const RawMessage& m) {
    const auto r = read(m);
    if (!r && r.error().kind != FieldError::Kind::Missing) return fail(r.error());
    return {};
}

Result<void, InvalidField> check_request_uri(const RawMessage& m) {
    // request_uri's reading, in place for the usual plain text (its result is
    // not copied out).
    uri::UriView in_place;
    const uri::UriView* uri = &in_place;
    std::optional<Result<uri::UriView, RequestUriError>> read;
    if (const std::string_view text = m.request_uri_text(); m.is_request() && uri::is_plain_text(text)) {
        if (uri::read_view_plain(text, in_place)) return fail(invalid_uri("URI"));
    } else {
        read.emplace(request_uri(m));
        if (!*read) return fail(invalid_uri("URI"));
        uri = &**read;
    }
    if (const auto* sip = uri->sip(); sip != nullptr && !sip->headers.empty()) {
        return fail(invalid_uri("a Request-URI carries no headers"));
    }
    return {};
}

}  // namespace

std::string to_string(const InvalidField& f) { return fmt::format("{}: {}", f.field, to_string(f.error)); }

Result<void, InvalidField> validate_request(const RawMessage& request) {
    if (auto r = check_request(request); !r) return fail(r.error());
    return {};
}

Result<RequestFields, InvalidField> check_request(const RawMessage& request) {
    if (auto r = check_request_uri(request); !r) return fail(r.error());

    RequestFields fields;
    {
        HeaderElements vias(request, Tag::Via);
        bool any = false;
        while (auto element = next_header_element(vias)) {
            const auto via = header::parse_via(*element);
            if (!via) return fail(invalid(via.error(), Tag::Via));
            if (!any) fields.top_via = *via;
            any = true;
        }
        if (!any) return fail(invalid(FieldError::missing(), Tag::Via));
        // The walk found a Via element, so there is a Via line.
        fields.top_via_line = header_value(request, Tag::Via).value_or(std::string_view());
    }

    if (const auto id = call_id(request); !id) {
        return fail(invalid(id.error(), Tag::CallId));
    } else {
        fields.call_id = *id;
    }
    {
        const auto number = cseq(request);
        if (!number) return fail(invalid(number.error(), Tag::CSeq));
        // Methods compare as their texts: a known method has only its one text.
        if (!request.is_request() || request.method_text() != number->method.text()) {
            return fail(invalid(FieldError::malformed("CSeq names a different method than the start line"), Tag::CSeq));
        }
        fields.cseq = *number;
    }
    // The tag getters make from()'s and to()'s checks in the same order, with
    // the same failures, and look the tag up once where those getters and
    // tag_param after them would look it up twice.
    if (auto r = from_tag(request); !r) {
        return fail(invalid(r.error(), Tag::From));
    } else {
        fields.from_tag = std::move(*r);
    }
    if (auto r = to_tag(request); !r) {
        return fail(invalid(r.error(), Tag::To));
    } else {
        fields.to_tag = std::move(*r);
    }

    // From here on every header is optional.
    if (request.may_have(Tag::Contact)) {
        if (auto r = check_contacts(request); !r) return fail(invalid(r.error(), Tag::Contact));
    }
    for (Tag tag : {Tag::Route, Tag::RecordRoute}) {
        if (!request.may_have(tag)) continue;
        if (auto r = check_routes(request, tag); !r) return fail(invalid(r.error(), tag));
    }
    for (Tag tag : {Tag::WwwAuthenticate, Tag::ProxyAuthenticate, Tag::Authorization, Tag::ProxyAuthorization}) {
        if (!request.may_have(tag)) continue;
        if (auto r = check_challenges(request, tag); !r) return fail(invalid(r.error(), tag));
    }
    using Getter = Result<void, FieldError> (*)(const RawMessage&);
    const std::pair<Tag, Getter> typed[] = {
        {Tag::MaxForwards, check_optional<max_forwards>},   {Tag::Expires, check_optional<expires>},
        {Tag::ContentLength, check_optional<content_length>}, {Tag::ContentType, check_optional<content_type>},
        {Tag::Date, check_optional<date>},
    };
    for (const auto& [tag, check] : typed) {
        if (!request.may_have(tag)) continue;
        if (auto r = check(request); !r) return fail(invalid(r.error(), tag));
    }
    return fields;
}

std::optional<Result<header::NameAddr, FieldError>> next_name_addr(HeaderElements& elements) {
    // Read in place, as every Contact of a REGISTER and its answer comes through here.
    std::optional<Result<header::NameAddr, FieldError>> out;
    if (const auto element = next_header_element(elements)) {
        out.emplace(header::NameAddr{});
        if (auto error = header::read_name_addr(*element, **out)) *out = fail(*error);
    }
    return out;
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
