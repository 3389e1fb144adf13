/*
 * Fills the records that describe outgoing messages and turns a request record into the ordered
 * header list of an OutgoingRequest. A record starts in one of the _new functions or a
 * constructor, then passes by value through the setters, which copy the texts they are given, so
 * it depends on none of the caller's buffers. request_from_spec goes the other way: it borrows
 * from record and context rather than copying, so both must outlive its result. Missing fields
 * come to light there, not in the setters.
 */
#include "core/message/builder.h"

#include <utility>

#include "core/message/address.h"

namespace brenvo::builder {
namespace {

using Tag = HeaderName::Tag;

// Both strings are copies, because an extension HeaderName may merely borrow its text and the
// record can outlive that text.
ExtraHeader extra(const HeaderName& name, std::string_view value) {
    return {std::string(name.text()), std::string(value)};
}

}  // namespace

HeaderName header_name_of(std::string_view text) noexcept {
    return message::header::classify_name(text).value_or(HeaderName::extension_named(text));
}

// A value that does not parse as a name-addr counts as untagged, the same as one that parses
// without a tag.
bool carries_tag(std::string_view value) {
    const auto na = message::header::parse_name_addr(value);
    return na && message::header::tag_param(*na).has_value();
}

// The method is kept as text rather than as a Method; request_from_spec parses it back, which is
// why that step can still fail.
RequestSpec request_new(const Method& method, uri::Uri request_uri, TransportId transport,
                        const SocketAddress& destination) {
    RequestSpec spec;
    spec.method = std::string(method.text());
    spec.request_uri = std::move(request_uri);
    spec.transport = transport;
    spec.destination = destination;
    return spec;
}

DialogRequestSpec dialog_request_new(const Method& method) {
    DialogRequestSpec spec;
    spec.method = std::string(method.text());
    return spec;
}

// Once set, even an empty text counts as present: request_from_spec tests for the optional, not
// for its content.
RequestSpec request_with_to(RequestSpec spec, std::string_view to) {
    spec.to = std::string(to);
    return spec;
}

RequestSpec request_with_from(RequestSpec spec, std::string_view from) {
    spec.from = std::string(from);
    return spec;
}

RequestSpec request_with_contact(RequestSpec spec, std::string_view contact) {
    spec.contact = std::string(contact);
    return spec;
}

// Shares the string instead of copying it. A null pointer is accepted and later treated like an
// absent Call-ID.
RequestSpec request_with_call_id(RequestSpec spec, SharedText call_id) {
    spec.call_id = std::move(call_id);
    return spec;
}

// Appends where the with-setters replace, so Route lines are written in the order of the calls.
RequestSpec request_add_route(RequestSpec spec, std::string_view route) {
    spec.route_set.emplace_back(route);
    return spec;
}

RequestSpec request_add_header(RequestSpec spec, const HeaderName& name, std::string_view value) {
    spec.extra_headers.push_back(extra(name, value));
    return spec;
}

// Type and body are set together since request_from_spec writes neither unless both are there.
RequestSpec request_with_body(RequestSpec spec, std::string_view content_type, SharedBytes body) {
    spec.content_type = std::string(content_type);
    spec.body = std::move(body);
    return spec;
}

DialogRequestSpec dialog_request_add_header(DialogRequestSpec spec, const HeaderName& name, std::string_view value) {
    spec.extra_headers.push_back(extra(name, value));
    return spec;
}

DialogRequestSpec dialog_request_with_contact(DialogRequestSpec spec, std::string_view contact) {
    spec.contact = std::string(contact);
    return spec;
}

DialogRequestSpec dialog_request_with_body(DialogRequestSpec spec, std::string_view content_type, SharedBytes body) {
    spec.content_type = std::string(content_type);
    spec.body = std::move(body);
    return spec;
}

ResponseSpec response_add_header(ResponseSpec spec, const HeaderName& name, std::string_view value) {
    spec.extra_headers.push_back(extra(name, value));
    return spec;
}

ResponseSpec response_with_reason(ResponseSpec spec, std::string_view reason) {
    spec.reason_phrase = std::string(reason);
    return spec;
}

ResponseSpec response_with_contact(ResponseSpec spec, std::string_view contact) {
    spec.contact = std::string(contact);
    return spec;
}

ResponseSpec response_with_body(ResponseSpec spec, std::string_view content_type, SharedBytes body) {
    spec.content_type = std::string(content_type);
    spec.body = std::move(body);
    return spec;
}

Result<OutgoingRequest, BuildError> request_from_spec(const RequestSpec& spec, const RequestContext& context) {
    if (!spec.to) return fail(BuildError::missing_field("To"));
    if (!spec.from) return fail(BuildError::missing_field("From"));
    const auto method = message::parse_method(spec.method);
    if (!method) return fail(BuildError::missing_field("method"));

    OutgoingRequest out;
    out.method = *method;
    out.request_uri = spec.request_uri.text();
    // The 8 covers Via, From, To, Call-ID, CSeq, Max-Forwards and the optional Supported and
    // Contact. With 2 routes, 1 own header and 3 extra ones, room for 14 is taken at once.
    out.headers.reserve(8 + spec.route_set.size() + context.own_headers.size() + spec.extra_headers.size());
    out.headers.push_back(OutgoingHeader::text(Tag::Via, context.via));
    // The endpoint's tag goes on only when From has none, so a second tag is never added to a
    // value that reads as tagged. Without a context tag, From is written as given, tagged or not.
    if (context.from_tag && !carries_tag(*spec.from)) {
        out.headers.push_back(
            {Tag::From, TextWithTagValue{BorrowedOrOwned(std::string_view(*spec.from)), *context.from_tag}});
    } else {
        out.headers.push_back(OutgoingHeader::text(Tag::From, *spec.from));
    }
    out.headers.push_back(OutgoingHeader::text(Tag::To, *spec.to));
    // Two tests: the first asks whether the optional is set, the second whether the shared pointer
    // in it is non-null. Failing either, the context's Call-ID is used.
    out.headers.push_back(OutgoingHeader::text(
        Tag::CallId, spec.call_id && *spec.call_id ? std::string_view(**spec.call_id) : context.call_id));
    out.headers.push_back(OutgoingHeader::cseq(spec.cseq.value_or(1), *method));
    out.headers.push_back(OutgoingHeader::number(Tag::MaxForwards, spec.max_forwards));
    if (context.supported) out.headers.push_back(OutgoingHeader::text(Tag::Supported, *context.supported));
    for (const auto& route : spec.route_set) out.headers.push_back(OutgoingHeader::text(Tag::Route, route));
    if (spec.contact) out.headers.push_back(OutgoingHeader::text(Tag::Contact, *spec.contact));

    // Collects the names written from own_headers. An extension name here borrows from the
    // context, which lives through the call.
    std::vector<HeaderName> excluded;
    excluded.reserve(context.own_headers.size());
    for (const auto& own : context.own_headers) {
        const HeaderName name = header_name_of(own.name);
        out.headers.push_back(OutgoingHeader::text(name, own.value));
        excluded.push_back(name);
    }
    // Has to follow the endpoint's own headers, since the list of excluded names is complete only
    // now. With an Authorization in both own_headers and extra_headers, just the endpoint's goes
    // out.
    if (auto r = append_given_headers(out, spec.extra_headers, context.supported.has_value(), excluded); !r) {
        return fail(r.error());
    }
    if (spec.content_type && spec.body) {
        out.content_type = *spec.content_type;
        out.body = spec.body->view();
    }
    return out;
}

}  // namespace brenvo::builder
